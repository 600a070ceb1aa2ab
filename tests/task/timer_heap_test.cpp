// The scheduler's heap of armed time events, against a plain map doing the
// same: arming, moving either way, disarming, and the due items of a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "task/timer_heap.h"

using Tavrin::detail::TimerHeap;

namespace {

int g_items[600];

std::vector<const int*> dueByMap(const std::map<const int*, std::int64_t>& reference,
                                 std::int64_t now) {
  std::vector<const int*> due;
  for (const auto& entry : reference) {
    if (entry.second <= now) {
      due.push_back(entry.first);
    }
  }
  return due;
}

} // namespace

TEST(TimerHeapTest, EmptyHeapHasNothingDue) {
  TimerHeap<const int*> heap;
  std::vector<const int*> due{&g_items[0]};
  heap.collectDue(INT64_MAX, due);
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(INT64_MAX, heap.earliest());
  EXPECT_FALSE(heap.contains(&g_items[0]));
  EXPECT_FALSE(heap.contains(nullptr));
  EXPECT_FALSE(heap.erase(&g_items[0]));
  heap.set(nullptr, 5); // refused
  EXPECT_TRUE(heap.empty());
}

TEST(TimerHeapTest, MovesEitherWayAndDisarmsInAnyPlace) {
  TimerHeap<const int*> heap;
  heap.set(&g_items[0], 30);
  heap.set(&g_items[1], 10);
  heap.set(&g_items[2], 20);
  EXPECT_EQ(10, heap.earliest());
  heap.set(&g_items[1], 40); // later: the next one comes first
  EXPECT_EQ(20, heap.earliest());
  heap.set(&g_items[0], 5); // earlier
  EXPECT_EQ(5, heap.earliest());
  EXPECT_EQ(3u, heap.size()); // set again, held once
  EXPECT_TRUE(heap.erase(&g_items[0]));
  EXPECT_FALSE(heap.erase(&g_items[0]));
  EXPECT_EQ(20, heap.earliest());
  EXPECT_EQ(40, heap.timeOf(&g_items[1]));
  EXPECT_EQ(INT64_MAX, heap.timeOf(&g_items[0]));
  EXPECT_TRUE(heap.consistent());
  // Times at the ends of the clock's range.
  heap.set(&g_items[3], INT64_MIN);
  heap.set(&g_items[4], INT64_MAX);
  EXPECT_EQ(INT64_MIN, heap.earliest());
  std::vector<const int*> due;
  heap.collectDue(INT64_MIN, due);
  EXPECT_EQ(std::vector<const int*>{&g_items[3]}, due);
  heap.collectDue(INT64_MAX, due);
  EXPECT_EQ(4u, due.size());
}

// Random operations, many items hashing into the same index region and the
// index growing and shrinking its occupancy: after each step the heap and a
// map agree on everything a scheduler asks.
TEST(TimerHeapTest, AgreesWithAMapOverRandomOperations) {
  std::mt19937 random(26);
  TimerHeap<const int*> heap;
  std::map<const int*, std::int64_t> reference;
  std::vector<const int*> due;
  for (int step = 0; step < 40000; ++step) {
    const int* item = &g_items[random() % 600];
    const int what = static_cast<int>(random() % 10);
    if (what < 5) {
      const std::int64_t time = static_cast<std::int64_t>(random() % 1000);
      heap.set(item, time);
      reference[item] = time;
    } else if (what < 9) {
      EXPECT_EQ(reference.erase(item) != 0, heap.erase(item));
    } else {
      const std::int64_t now = static_cast<std::int64_t>(random() % 1000);
      heap.collectDue(now, due);
      std::sort(due.begin(), due.end());
      const std::vector<const int*> expected = dueByMap(reference, now);
      ASSERT_EQ(expected, due) << "step " << step;
      std::int64_t latest = INT64_MIN;
      for (const int* item : expected) {
        latest = std::max(latest, reference[item]);
      }
      ASSERT_EQ(latest, heap.latestWithin(now)) << "step " << step;
    }
    ASSERT_EQ(reference.size(), heap.size());
    const std::int64_t earliest =
        reference.empty()
            ? INT64_MAX
            : std::min_element(reference.begin(), reference.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; })
                  ->second;
    ASSERT_EQ(earliest, heap.earliest()) << "step " << step;
    ASSERT_EQ(reference.count(item) != 0, heap.contains(item));
    if (step % 997 == 0) {
      ASSERT_TRUE(heap.consistent()) << "step " << step;
    }
  }
  // Emptied again, then filled: the grown index is reused.
  for (const int& item : g_items) {
    heap.erase(&item);
  }
  EXPECT_TRUE(heap.empty());
  EXPECT_TRUE(heap.consistent());
  for (const int& item : g_items) {
    heap.set(&item, &item - g_items);
  }
  EXPECT_TRUE(heap.consistent());
  heap.collectDue(9, due);
  EXPECT_EQ(10u, due.size());
}
