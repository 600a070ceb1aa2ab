#include "tavrin/buffer/ext_buf_mgr.h"

#include <cstring>
#include <new>
#include <string>

namespace Tavrin {

namespace {

// A set of slot indices below a capacity, kept as a hierarchy of 64-bit
// words: level 0 has one bit per index, and each bit of level l+1 tells
// whether the matching word of level l has any bit set. insert, erase and
// lowest cost one word per level (at most five levels for 2^28 indices).
// Not synchronised: the owning pool's lock guards it.
class SlotBitmap {
public:
  SlotBitmap() = default;
  ~SlotBitmap() { freeLevels(m_words, m_levels); }
  SlotBitmap(const SlotBitmap&) = delete;
  SlotBitmap& operator=(const SlotBitmap&) = delete;

  // Makes room for indices below `capacity`, keeping the members. False, and
  // nothing changed, when out of memory.
  bool grow(std::uint32_t capacity) {
    if (capacity <= m_capacity) {
      return true;
    }
    std::uint64_t* words[kMaxLevels] = {};
    std::uint32_t counts[kMaxLevels] = {};
    int levels = 0;
    std::uint32_t n = capacity;
    do {
      n = (n + 63) / 64;
      words[levels] = new (std::nothrow) std::uint64_t[n]();
      counts[levels] = n;
      if (words[levels] == nullptr) {
        freeLevels(words, levels);
        return false;
      }
      ++levels;
    } while (n > 1);
    if (m_levels > 0) {
      std::memcpy(words[0], m_words[0], m_counts[0] * sizeof(std::uint64_t));
      for (int l = 1; l < levels; ++l) {
        for (std::uint32_t j = 0; j < counts[l - 1]; ++j) {
          if (words[l - 1][j] != 0) {
            words[l][j / 64] |= std::uint64_t(1) << (j % 64);
          }
        }
      }
    }
    freeLevels(m_words, m_levels);
    for (int l = 0; l < kMaxLevels; ++l) {
      m_words[l] = words[l];
      m_counts[l] = counts[l];
    }
    m_levels = levels;
    m_capacity = capacity;
    return true;
  }

  // REQUIRES: i < capacity.
  void insert(std::uint32_t i) {
    for (int l = 0; l < m_levels; ++l) {
      std::uint64_t& word = m_words[l][i / 64];
      const bool wasEmpty = word == 0;
      word |= std::uint64_t(1) << (i % 64);
      if (!wasEmpty) {
        return;
      }
      i /= 64;
    }
  }

  // REQUIRES: i < capacity.
  void erase(std::uint32_t i) {
    for (int l = 0; l < m_levels; ++l) {
      std::uint64_t& word = m_words[l][i / 64];
      word &= ~(std::uint64_t(1) << (i % 64));
      if (word != 0) {
        return;
      }
      i /= 64;
    }
  }

  // The lowest member, or -1 when the set is empty.
  std::int64_t lowest() const {
    if (m_levels == 0 || m_words[m_levels - 1][0] == 0) {
      return -1;
    }
    std::uint64_t i = 0;
    for (int l = m_levels - 1; l >= 0; --l) {
      i = i * 64 + static_cast<std::uint64_t>(__builtin_ctzll(m_words[l][i]));
    }
    return static_cast<std::int64_t>(i);
  }

private:
  static constexpr int kMaxLevels = 6; // 64^6 > 2^32

  static void freeLevels(std::uint64_t* (&words)[kMaxLevels], int levels) {
    for (int l = 0; l < levels; ++l) {
      delete[] words[l];
      words[l] = nullptr;
    }
  }

  std::uint64_t* m_words[kMaxLevels] = {};
  std::uint32_t m_counts[kMaxLevels] = {};
  int m_levels = 0;
  std::uint32_t m_capacity = 0;
};

unsigned log2Exact(std::uint32_t powerOfTwo) {
  return static_cast<unsigned>(__builtin_ctz(powerOfTwo));
}

} // namespace

// One size range: a growing table of slots, each holding at most one block of
// a power-of-two size from the pool's minimum to its maximum block size.
//
// Beside the table, free slots are indexed so that a request finds the slot a
// scan from slot 0 would find without scanning: m_freeBySize[k] holds the
// free slots whose block is the minimum block size times 2^k, m_freeAny every
// free slot (with a block or without). Slots above the highest used slot
// never have a block, so the size-indexed sets cover "slots 0 to the highest
// used slot" by themselves.
class ExtBufMgr::ZoExtendableBufferPool {
public:
  ZoExtendableBufferPool(int maxSlotCount, int initialSlotCount, std::uint32_t minBlockSize,
                         std::uint32_t maxBlockSize, unsigned int poolIndex)
      : m_maxSlotCount(maxSlotCount), m_slotCount(0), m_minBlockSize(minBlockSize),
        m_maxBlockSize(maxBlockSize), m_slots(nullptr), m_highestUsedSlot(0),
        m_poolIndex(poolIndex), m_buffersInUse(0), m_totalSize(0),
        m_sizeClassCount(log2Exact(maxBlockSize) - log2Exact(minBlockSize) + 1) {
    MutexLock lock(m_lock);
    growTable(initialSlotCount); // on failure the table stays absent: alloc gives null
  }

  virtual ~ZoExtendableBufferPool() {
    MutexLock lock(m_lock);
    for (int i = 0; i < m_slotCount; ++i) {
      delete[] m_slots[i].block;
      m_slots[i] = Slot();
    }
    delete[] m_slots;
    m_slots = nullptr;
    m_slotCount = 0;
    m_highestUsedSlot = 0;
    m_totalSize.store(0, std::memory_order_relaxed);
  }

  ZoExtendableBufferPool(const ZoExtendableBufferPool&) = delete;
  ZoExtendableBufferPool& operator=(const ZoExtendableBufferPool&) = delete;

  // REQUIRES: size + 4 does not overflow (the manager refuses large sizes).
  unsigned char* alloc(unsigned int size) {
    const std::uint32_t need = size + kHeaderSize;
    MutexLock lock(m_lock);
    if (m_slots == nullptr || need > m_maxBlockSize) {
      return nullptr;
    }
    std::uint32_t blockSize = m_minBlockSize;
    while (blockSize < need) {
      blockSize <<= 1;
    }
    if (blockSize > m_maxBlockSize) {
      return nullptr;
    }

    // a. the lowest free slot with a block of exactly this size;
    // b. else the lowest free slot with a larger block;
    // c. else the lowest free slot;
    // d. else the first slot of a table grown to twice its size.
    const unsigned sizeClass = sizeClassOf(blockSize);
    std::int64_t chosen = m_freeBySize[sizeClass].lowest();
    if (chosen < 0) {
      // The lowest slot over all larger sizes, not the first size that has one.
      for (unsigned k = sizeClass + 1; k < m_sizeClassCount; ++k) {
        const std::int64_t candidate = m_freeBySize[k].lowest();
        if (candidate >= 0 && (chosen < 0 || candidate < chosen)) {
          chosen = candidate;
        }
      }
    }
    if (chosen < 0) {
      chosen = m_freeAny.lowest();
    }
    if (chosen < 0) {
      const int oldCount = m_slotCount;
      if (!growTable(static_cast<std::int64_t>(oldCount) * 2)) {
        return nullptr;
      }
      chosen = oldCount;
    }

    const std::uint32_t index = static_cast<std::uint32_t>(chosen);
    Slot& slot = m_slots[index];
    if (slot.blockSize < blockSize) {
      if (slot.block != nullptr) {
        m_freeBySize[sizeClassOf(slot.blockSize)].erase(index);
        delete[] slot.block;
        slot.block = nullptr;
      }
      slot.block = new (std::nothrow) unsigned char[blockSize];
      if (slot.block == nullptr) {
        // The slot stays free and empty.
        m_totalSize.fetch_sub(slot.blockSize, std::memory_order_relaxed);
        slot.blockSize = 0;
        return nullptr;
      }
      m_totalSize.fetch_add(blockSize - slot.blockSize, std::memory_order_relaxed);
      slot.blockSize = blockSize;
    } else {
      m_freeBySize[sizeClassOf(slot.blockSize)].erase(index);
    }

    slot.inUse = true;
    m_freeAny.erase(index);
    if (chosen > m_highestUsedSlot) {
      m_highestUsedSlot = static_cast<int>(chosen);
    }
    ++m_buffersInUse;

    const std::uint32_t header = (static_cast<std::uint32_t>(m_poolIndex) << kPoolShift) | index;
    std::memcpy(slot.block, &header, sizeof header);
    return slot.block + kHeaderSize;
  }

  // Frees the slot named by `header` when it is in use and holds exactly the
  // block in front of `buffer`; otherwise does nothing.
  void release(unsigned char* buffer, std::uint32_t header) {
    const std::uint32_t index = header & kSlotMask;
    MutexLock lock(m_lock);
    if (m_slots == nullptr || static_cast<std::int64_t>(index) > m_highestUsedSlot) {
      return;
    }
    Slot& slot = m_slots[index];
    if (!slot.inUse || slot.block == nullptr || slot.block + kHeaderSize != buffer) {
      return;
    }
    slot.inUse = false;
    m_freeAny.insert(index);
    m_freeBySize[sizeClassOf(slot.blockSize)].insert(index);
    --m_buffersInUse;
  }

  std::uint32_t totalSize() const { return m_totalSize.load(std::memory_order_relaxed); }

  PoolStats stats() {
    MutexLock lock(m_lock);
    return PoolStats{m_slotCount, m_highestUsedSlot, m_buffersInUse, totalSize()};
  }

private:
  struct Slot {
    unsigned char* block = nullptr;
    std::uint32_t blockSize = 0; // 0 when there is no block
    bool inUse = false;
  };

  static constexpr unsigned kMaxSizeClasses = 32;

  unsigned sizeClassOf(std::uint32_t blockSize) const {
    return log2Exact(blockSize) - log2Exact(m_minBlockSize);
  }

  // Grows the table to n slots (new slots empty and free). Fails when n
  // exceeds the maximum slot count or memory runs out; the table is then
  // unchanged.
  bool growTable(std::int64_t n) {
    if (n > m_maxSlotCount) {
      return false;
    }
    if (n <= m_slotCount) {
      return true;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(n);
    // A bitmap grown before a later failure keeps its members; being larger
    // than the table does no harm.
    if (!m_freeAny.grow(count)) {
      return false;
    }
    for (unsigned k = 0; k < m_sizeClassCount; ++k) {
      if (!m_freeBySize[k].grow(count)) {
        return false;
      }
    }
    Slot* table = new (std::nothrow) Slot[count];
    if (table == nullptr) {
      return false;
    }
    for (int i = 0; i < m_slotCount; ++i) {
      table[i] = m_slots[i];
    }
    delete[] m_slots;
    m_slots = table;
    for (std::uint32_t i = static_cast<std::uint32_t>(m_slotCount); i < count; ++i) {
      m_freeAny.insert(i);
    }
    m_slotCount = static_cast<int>(count);
    return true;
  }

  Mutex m_lock;
  const int m_maxSlotCount;
  int m_slotCount;
  const std::uint32_t m_minBlockSize;
  const std::uint32_t m_maxBlockSize;
  Slot* m_slots;
  int m_highestUsedSlot;
  const unsigned int m_poolIndex;
  int m_buffersInUse;
  // Read by getTotalBufferSizeLog without the lock.
  std::atomic<std::uint32_t> m_totalSize;

  const unsigned m_sizeClassCount;
  SlotBitmap m_freeAny;
  SlotBitmap m_freeBySize[kMaxSizeClasses];
};

const std::uint32_t ExtBufMgr::kBounds[ExtBufMgr::kPoolCount + 1] = {
    1,        16,       256,      4096,      0x10000,   0x40000,
    0x100000, 0x400000, 0x800000, 0x1000000, 0x4000000, 0x8000000};

std::atomic<ExtBufMgr*> ExtBufMgr::m_pInstance{nullptr};

ExtBufMgr* ExtBufMgr::instance() {
  ExtBufMgr* manager = m_pInstance.load(std::memory_order_acquire);
  if (manager != nullptr) {
    return manager;
  }
  MutexLock lock(m_MutexSingleton);
  manager = m_pInstance.load(std::memory_order_relaxed);
  if (manager == nullptr) {
    // Static storage, never destroyed: the library never tears the manager
    // down, and creating it cannot fail.
    alignas(ExtBufMgr) static unsigned char storage[sizeof(ExtBufMgr)];
    manager = new (storage) ExtBufMgr();
    m_pInstance.store(manager, std::memory_order_release);
  }
  return manager;
}

ExtBufMgr& theExtBufMgr() { return *ExtBufMgr::instance(); }

ExtBufMgr::ExtBufMgr() {
  for (unsigned i = 0; i < kPoolCount; ++i) {
    // A pool that cannot be created serves nothing: its requests give null.
    m_pools[i] =
        new (std::nothrow) ZoExtendableBufferPool(kMaxSlotCount, 1, kBounds[i], kBounds[i + 1], i);
  }
}

ExtBufMgr::~ExtBufMgr() {
  for (unsigned i = 0; i < kPoolCount; ++i) {
    delete m_pools[i];
    m_pools[i] = nullptr;
  }
}

unsigned char* ExtBufMgr::alloc(unsigned int size) {
  if (size >= kMaxRequest) {
    return nullptr;
  }
  const std::uint32_t need = size + kHeaderSize;
  for (unsigned i = 0; i < kPoolCount; ++i) {
    if (kBounds[i] <= need && need < kBounds[i + 1]) {
      return m_pools[i] != nullptr ? m_pools[i]->alloc(size) : nullptr;
    }
  }
  return nullptr;
}

void ExtBufMgr::free(unsigned char* buffer) {
  if (buffer == nullptr) {
    return;
  }
  std::uint32_t header;
  std::memcpy(&header, buffer - kHeaderSize, sizeof header);
  const std::uint32_t pool = header >> kPoolShift;
  // Four bits name up to 16 pools; a header naming none of the 11 is not ours.
  if (pool >= kPoolCount || m_pools[pool] == nullptr) {
    return;
  }
  m_pools[pool]->release(buffer, header);
}

bool ExtBufMgr::getTotalBufferSizeLog(char* out, int len) {
  static const char* const kLabels[9] = {
      "1   B ~ 16  B  : ", "16  B ~ 256  B : ", "256 B ~ 4   KB : ",
      "4  KB ~ 64  KB : ", "64 KB ~ 256 KB : ", "256KB ~ 1   MB : ",
      "1  MB ~ 4   MB : ", "4  MB ~ 8   MB : ", "8  MB ~ 16  MB : ",
  };
  std::string text = "Pool size:\n";
  for (unsigned i = 0; i < 9; ++i) {
    const std::uint32_t total = m_pools[i] != nullptr ? m_pools[i]->totalSize() : 0;
    text += kLabels[i];
    // Shown as a signed 32-bit number, as the totals have always been shown.
    text += std::to_string(static_cast<std::int32_t>(total));
    text += '\n';
  }
  if (out == nullptr || len < 0 || static_cast<std::size_t>(len) < text.size()) {
    return false;
  }
  std::memcpy(out, text.data(), text.size());
  return true;
}

bool ExtBufMgr::getPoolStats(unsigned int poolIndex, PoolStats* out) const {
  if (poolIndex >= kPoolCount || out == nullptr) {
    return false;
  }
  if (m_pools[poolIndex] == nullptr) {
    *out = PoolStats{0, 0, 0, 0};
    return true;
  }
  *out = m_pools[poolIndex]->stats();
  return true;
}

} // namespace Tavrin
