/// @file
/// @brief The armed time events of one scheduler: a binary min-heap on the
/// request time with a position index, so that arming, moving and disarming
/// cost O(log n), the earliest time O(1), and an expiry pass only the events
/// that are due. Grown storage is kept: once as large as it has ever been,
/// nothing allocates.
#ifndef TAVRIN_SRC_TASK_TIMER_HEAP_H
#define TAVRIN_SRC_TASK_TIMER_HEAP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Tavrin {
namespace detail {

/// Not thread-safe: the owner holds its lock around every call. `P` is a
/// pointer type; the pointers are keys only, never dereferenced, and null is
/// not a valid key.
template <class P> class TimerHeap {
public:
  TimerHeap() { m_index.resize(kMinIndexSize); }

  bool empty() const { return m_heap.empty(); }
  std::size_t size() const { return m_heap.size(); }
  bool contains(P item) const { return item != nullptr && find(item) != kNone; }

  /// The earliest time held; INT64_MAX when empty.
  std::int64_t earliest() const { return m_heap.empty() ? INT64_MAX : m_heap.front().time; }

  /// The time of `item`; INT64_MAX when it is not held.
  std::int64_t timeOf(P item) const {
    const std::size_t slot = find(item);
    return slot == kNone ? INT64_MAX : m_heap[m_index[slot].position].time;
  }

  /// Adds `item` at `time`, or moves it there when it is held already.
  void set(P item, std::int64_t time) {
    if (item == nullptr) {
      return;
    }
    const std::size_t slot = find(item);
    if (slot != kNone) {
      const std::size_t position = m_index[slot].position;
      const std::int64_t old = m_heap[position].time;
      m_heap[position].time = time;
      if (time < old) {
        siftUp(position);
      } else if (time > old) {
        siftDown(position);
      }
      return;
    }
    if ((m_count + 1) * 2 > m_index.size()) {
      growIndex();
    }
    m_heap.push_back(Entry{time, item});
    insertIndex(item, m_heap.size() - 1);
    siftUp(m_heap.size() - 1);
  }

  /// Removes `item`; false when it was not held.
  bool erase(P item) {
    const std::size_t slot = item == nullptr ? kNone : find(item);
    if (slot == kNone) {
      return false;
    }
    const std::size_t position = m_index[slot].position;
    eraseIndex(slot);
    const std::size_t last = m_heap.size() - 1;
    if (position != last) {
      m_heap[position] = m_heap[last];
      m_index[find(m_heap[position].item)].position = position;
      m_heap.pop_back();
      // The moved entry may belong above or below its new place.
      siftUp(position);
      siftDown(position);
    } else {
      m_heap.pop_back();
    }
    return true;
  }

  /// Appends to `out` (cleared first) every item whose time is at or before
  /// `now`, in no particular order. Visits only those items and their
  /// children: a child is never earlier than its parent.
  void collectDue(std::int64_t now, std::vector<P>& out) {
    out.clear();
    m_work.clear();
    if (m_heap.empty() || m_heap.front().time > now) {
      return;
    }
    m_work.push_back(0);
    while (!m_work.empty()) {
      const std::size_t position = m_work.back();
      m_work.pop_back();
      out.push_back(m_heap[position].item);
      for (std::size_t child = position * 2 + 1; child <= position * 2 + 2; ++child) {
        if (child < m_heap.size() && m_heap[child].time <= now) {
          m_work.push_back(child);
        }
      }
    }
  }

  /// The latest time at or before `limit` (INT64_MIN when none); visits the
  /// same items as collectDue(limit).
  std::int64_t latestWithin(std::int64_t limit) {
    std::int64_t latest = INT64_MIN;
    m_work.clear();
    if (m_heap.empty() || m_heap.front().time > limit) {
      return latest;
    }
    m_work.push_back(0);
    while (!m_work.empty()) {
      const std::size_t position = m_work.back();
      m_work.pop_back();
      latest = std::max(latest, m_heap[position].time);
      for (std::size_t child = position * 2 + 1; child <= position * 2 + 2; ++child) {
        if (child < m_heap.size() && m_heap[child].time <= limit) {
          m_work.push_back(child);
        }
      }
    }
    return latest;
  }

  /// Every item held, in no particular order (for walks that are not per turn).
  template <class F> void forEach(F f) const {
    for (const Entry& entry : m_heap) {
      f(entry.item, entry.time);
    }
  }

  /// Checks the heap order and the index; for tests.
  bool consistent() const {
    std::size_t indexed = 0;
    for (std::size_t slot = 0; slot < m_index.size(); ++slot) {
      if (m_index[slot].item == nullptr) {
        continue;
      }
      ++indexed;
      const std::size_t position = m_index[slot].position;
      if (position >= m_heap.size() || m_heap[position].item != m_index[slot].item) {
        return false;
      }
    }
    if (indexed != m_heap.size() || indexed != m_count) {
      return false;
    }
    for (std::size_t position = 1; position < m_heap.size(); ++position) {
      if (m_heap[(position - 1) / 2].time > m_heap[position].time) {
        return false;
      }
    }
    return true;
  }

private:
  struct Entry {
    std::int64_t time;
    P item;
  };
  struct IndexEntry {
    P item = nullptr;
    std::size_t position = 0;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMinIndexSize = 16; // a power of two

  std::size_t home(P item) const {
    // Fibonacci hashing of the address: its low bits are alignment.
    const std::uint64_t bits =
        static_cast<std::uint64_t>(std::hash<P>()(item)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(bits >> 32) & (m_index.size() - 1);
  }

  std::size_t find(P item) const {
    const std::size_t mask = m_index.size() - 1;
    for (std::size_t slot = home(item);; slot = (slot + 1) & mask) {
      if (m_index[slot].item == item) {
        return slot;
      }
      if (m_index[slot].item == nullptr) {
        return kNone;
      }
    }
  }

  void insertIndex(P item, std::size_t position) {
    const std::size_t mask = m_index.size() - 1;
    std::size_t slot = home(item);
    while (m_index[slot].item != nullptr) {
      slot = (slot + 1) & mask;
    }
    m_index[slot].item = item;
    m_index[slot].position = position;
    ++m_count;
  }

  // Linear probing without tombstones: the entries after the freed slot that
  // could no longer be found are shifted back into it.
  void eraseIndex(std::size_t slot) {
    const std::size_t mask = m_index.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; m_index[next].item != nullptr;
         next = (next + 1) & mask) {
      const std::size_t wanted = home(m_index[next].item);
      // The entry stays when its home lies cyclically in (hole, next].
      const bool stays =
          hole <= next ? (wanted > hole && wanted <= next) : (wanted > hole || wanted <= next);
      if (!stays) {
        m_index[hole] = m_index[next];
        hole = next;
      }
    }
    m_index[hole] = IndexEntry();
    --m_count;
  }

  void growIndex() {
    std::vector<IndexEntry> old(m_index.size() * 2);
    old.swap(m_index);
    m_count = 0;
    for (const IndexEntry& entry : old) {
      if (entry.item != nullptr) {
        insertIndex(entry.item, entry.position);
      }
    }
  }

  void place(std::size_t position, const Entry& entry) {
    m_heap[position] = entry;
    m_index[find(entry.item)].position = position;
  }

  void siftUp(std::size_t position) {
    const Entry moving = m_heap[position];
    while (position > 0) {
      const std::size_t parent = (position - 1) / 2;
      if (m_heap[parent].time <= moving.time) {
        break;
      }
      place(position, m_heap[parent]);
      position = parent;
    }
    place(position, moving);
  }

  void siftDown(std::size_t position) {
    const Entry moving = m_heap[position];
    const std::size_t size = m_heap.size();
    for (;;) {
      std::size_t child = position * 2 + 1;
      if (child >= size) {
        break;
      }
      if (child + 1 < size && m_heap[child + 1].time < m_heap[child].time) {
        ++child;
      }
      if (moving.time <= m_heap[child].time) {
        break;
      }
      place(position, m_heap[child]);
      position = child;
    }
    place(position, moving);
  }

  std::vector<Entry> m_heap;
  // Open addressing, a power of two in size, at most half full.
  std::vector<IndexEntry> m_index;
  std::size_t m_count = 0;
  std::vector<std::size_t> m_work; // collectDue's positions still to visit
};

} // namespace detail
} // namespace Tavrin

#endif
