#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fd_capture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "tavrin/buffer/buffer_mgr.h"

using Tavrin::BufferMgr;
using tavrin_test::FdCapture;
using tavrin_test::LogCapture;

namespace {

constexpr unsigned kMiB = 1024 * 1024;
using ListHead = BufferMgr::ListHead;

// A manager of its own per test (address space only: untouched slabs cost no
// memory), built with its progress lines kept out of the test output.
std::unique_ptr<BufferMgr> newManager() {
  FdCapture quiet(1);
  return std::unique_ptr<BufferMgr>(new BufferMgr());
}

std::uintptr_t headerOf(const unsigned char* buffer) {
  std::uintptr_t header;
  std::memcpy(&header, buffer - 8, sizeof header);
  return header;
}

BufferMgr::BufferInfo infoOf(BufferMgr& manager, const unsigned char* buffer) {
  BufferMgr::BufferInfo info{0, 0, false, 0};
  EXPECT_TRUE(manager.bufferInfo(buffer, &info));
  return info;
}

// Runs f on a thread of its own and waits for it.
template <class F> void onOtherThread(F f) { std::thread(f).join(); }

std::string report(BufferMgr& manager) {
  FdCapture out(1);
  manager.dumpBufferList();
  return out.finish();
}

// ---- ListHead --------------------------------------------------------------

struct Node : ListHead {
  explicit Node(int v) : value(v) {}
  int value;
};

std::vector<int> valuesOf(ListHead& list) {
  std::vector<int> values;
  for (ListHead* n = list.begin(); n != list.end(); n = list.next(n)) {
    values.push_back(static_cast<Node*>(n)->value);
  }
  return values;
}

TEST(BufferMgrList, PushEraseMoveAndSingular) {
  ListHead list;
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.isSingular());
  EXPECT_EQ(list.front(), list.end());
  Node a(1), b(2), c(3);
  list.push_back(&a);
  EXPECT_TRUE(list.isSingular());
  list.push_back(&b);
  list.push_front(&c);
  EXPECT_FALSE(list.isSingular());
  EXPECT_EQ(valuesOf(list), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(list.size(), 3u);

  ListHead other;
  list.move(&a, &other);     // to the front of other
  list.moveTail(&c, &other); // to its back
  EXPECT_EQ(valuesOf(list), (std::vector<int>{2}));
  EXPECT_EQ(valuesOf(other), (std::vector<int>{1, 3}));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(other.size(), 2u);
  other.erase(&a);
  EXPECT_EQ(valuesOf(other), (std::vector<int>{3}));
  EXPECT_EQ(other.size(), 1u);
}

TEST(BufferMgrList, SpliceKeepsOrderAndCounts) {
  Node a(1), b(2), c(3), d(4), e(5);
  for (bool tail : {false, true}) {
    ListHead to, from, none;
    to.push_back(&a);
    to.push_back(&b);
    from.push_back(&c);
    from.push_back(&d);
    from.push_back(&e);
    if (tail) {
      none.spliceTail(&to);
      from.spliceTail(&to);
      EXPECT_EQ(valuesOf(to), (std::vector<int>{1, 2, 3, 4, 5}));
    } else {
      none.splice(&to);
      from.splice(&to);
      EXPECT_EQ(valuesOf(to), (std::vector<int>{3, 4, 5, 1, 2}));
    }
    EXPECT_EQ(to.size(), 5u);
    EXPECT_EQ(from.size(), 0u);
    EXPECT_TRUE(none.empty());
    // The list runs the same way backwards.
    ListHead* last = to.end();
    int steps = 0;
    for (ListHead* n = to.begin(); n != to.end(); n = to.next(n)) {
      last = n;
      ++steps;
    }
    EXPECT_EQ(steps, 5);
    EXPECT_EQ(static_cast<Node*>(last)->value, tail ? 5 : 2);
  }
}

// ---- Size classes and layout -----------------------------------------------

TEST(BufferMgr, SizeClassTable) {
  auto manager = newManager();
  struct Case {
    unsigned size;
    unsigned classSize; // 0: refused
    bool large;
  };
  const Case cases[] = {
      {0, 32, false},       {1, 32, false},          {32, 32, false},
      {33, 64, false},      {2048, 2048, false},     {2049, 4096, true},
      {4096, 4096, true},   {4097, 8192, true},      {8 * kMiB - 1, 8 * kMiB, true},
      {8 * kMiB, 0, false}, {0xFFFFFFFFu, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    unsigned char* buffer = manager->alloc(c.size);
    if (c.classSize == 0) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    const BufferMgr::BufferInfo info = infoOf(*manager, buffer);
    EXPECT_EQ(info.classSize, c.classSize);
    EXPECT_EQ(info.largeSlab, c.large);
    std::memset(buffer, 0xA5, c.size); // the whole request is usable
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
    manager->free(buffer);
  }
}

TEST(BufferMgr, BuffersLieSizePlusEightApartBehindTheSlabAddress) {
  auto manager = newManager();
  for (unsigned size : {32u, 1000u, 4096u, kMiB}) {
    SCOPED_TRACE(size);
    unsigned char* first = manager->alloc(size);
    unsigned char* second = manager->alloc(size);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const unsigned classSize = infoOf(*manager, first).classSize;
    EXPECT_EQ(second - first, static_cast<std::ptrdiff_t>(classSize + 8));
    EXPECT_NE(headerOf(first), 0u);
    EXPECT_EQ(headerOf(first), headerOf(second));                      // both name their slab
    unsigned char* other = manager->alloc(size == 32 ? 64 : size * 2); // another slab
    ASSERT_NE(other, nullptr);
    EXPECT_NE(headerOf(other), headerOf(first));
    manager->free(other);
    manager->free(second);
    manager->free(first);
  }
}

// ---- Holders -----------------------------------------------------------------

// A thread keeps its holder while the holder serves buffers (whoever frees
// them); once a free leaves the holder with none, the thread claims again:
// the lowest-numbered free holder.
TEST(BufferMgr, ThreadKeepsItsHolderUntilTheHolderIsFree) {
  auto manager = newManager();
  EXPECT_EQ(manager->currentHolderIndex(), -1);
  unsigned char* a = manager->alloc(100);
  EXPECT_EQ(manager->currentHolderIndex(), 0);
  unsigned char* b = manager->alloc(100);
  EXPECT_EQ(infoOf(*manager, b).holderIndex, 0u);
  manager->free(nullptr); // changes nothing
  manager->free(a);
  EXPECT_EQ(manager->currentHolderIndex(), 0);
  unsigned char* c = nullptr;
  onOtherThread([&] {
    c = manager->alloc(100); // holder 0 is taken: holder 1
    EXPECT_EQ(manager->currentHolderIndex(), 1);
  });
  manager->free(c); // holder 1 is free again; this thread keeps holder 0
  EXPECT_EQ(manager->currentHolderIndex(), 0);
  unsigned char* d = manager->alloc(100);
  EXPECT_EQ(infoOf(*manager, d).holderIndex, 0u);
  manager->free(b);
  manager->free(d); // holder 0 free: the next alloc claims the lowest, 0 again
  onOtherThread([&] {
    unsigned char* e = manager->alloc(100);
    EXPECT_EQ(infoOf(*manager, e).holderIndex, 0u); // holder 0 was free
    unsigned char* f = nullptr;
    onOtherThread([&] {
      f = manager->alloc(100);
      EXPECT_EQ(infoOf(*manager, f).holderIndex, 1u);
    });
    manager->free(f);
    manager->free(e);
  });
  unsigned char* g = manager->alloc(100); // released: claims again
  EXPECT_EQ(infoOf(*manager, g).holderIndex, 0u);
  manager->free(g);
}

// A free that leaves the holder with no buffer out releases it: the thread's
// next alloc claims again, so that the holder is not counted free while the
// thread goes on working with it (another thread would be given it too).
TEST(BufferMgr, FreeThatLeavesTheHolderFreeMakesItsThreadClaimAgain) {
  auto manager = newManager();
  manager->free(manager->alloc(64)); // holder 0 free
  unsigned char* mine = manager->alloc(64);
  EXPECT_EQ(infoOf(*manager, mine).holderIndex, 0u);
  onOtherThread([&] {
    unsigned char* other = manager->alloc(64);
    EXPECT_EQ(infoOf(*manager, other).holderIndex, 1u); // 0 is claimed again
    manager->free(other);
  });
  manager->free(mine);
}

// A thread whose alloc fails with no buffer out (every large slab is taken)
// gives its holder back. After as many such threads as there are holders,
// and every buffer back, new threads still find holders.
TEST(BufferMgr, ThreadWhoseAllocFailsGivesItsHolderBack) {
  auto manager = newManager();
  std::vector<unsigned char*> big;
  for (unsigned i = 0; i < BufferMgr::kLargeSlabCount; ++i) {
    big.push_back(manager->alloc(8 * kMiB - 1));
    ASSERT_NE(big.back(), nullptr) << i;
  }
  int failed = 0;
  int keptHolder = 0;
  {
    FdCapture out(1);
    LogCapture log;
    for (unsigned i = 0; i < BufferMgr::kHolderCount; ++i) {
      onOtherThread([&] {
        failed += manager->alloc(4096) == nullptr;
        keptHolder += manager->currentHolderIndex() != -1;
      });
    }
  }
  EXPECT_EQ(failed, static_cast<int>(BufferMgr::kHolderCount));
  EXPECT_EQ(keptHolder, 0);
  for (unsigned char* buffer : big) {
    manager->free(buffer);
  }
  // Two threads at once, each keeping a buffer, each with a holder.
  onOtherThread([&] {
    unsigned char* first = manager->alloc(32);
    ASSERT_NE(first, nullptr);
    onOtherThread([&] {
      unsigned char* second = manager->alloc(32);
      ASSERT_NE(second, nullptr);
      EXPECT_NE(infoOf(*manager, second).holderIndex, infoOf(*manager, first).holderIndex);
      manager->free(second);
    });
    manager->free(first);
  });
}

// The single-thread pattern that used to exhaust the large slabs: 1,000 4 KiB
// buffers outstanding (one slab's worth), the oldest freed before each new
// one. Every free sent the thread to another holder, and each holder took a
// slab of its own.
TEST(BufferMgr, OutstandingBuffersStayInOneSlab) {
  auto manager = newManager();
  std::deque<unsigned char*> out;
  for (int i = 0; i < 5000; ++i) {
    if (out.size() == 1000) {
      manager->free(out.front());
      out.pop_front();
    }
    unsigned char* buffer = manager->alloc(4096);
    ASSERT_NE(buffer, nullptr) << i;
    out.push_back(buffer);
  }
  EXPECT_EQ(manager->poolListSize(), BufferMgr::kLargeSlabCount - 1);
  for (unsigned char* buffer : out) {
    manager->free(buffer);
  }
}

TEST(BufferMgr, HolderOfAFinishedThreadIsClaimedAgain) {
  auto manager = newManager();
  unsigned char* kept = nullptr;
  onOtherThread([&] {
    unsigned char* scratch = manager->alloc(64);
    kept = manager->alloc(64);
    manager->free(scratch);
    EXPECT_EQ(infoOf(*manager, kept).holderIndex, 0u);
  });
  // Holder 0 still serves `kept`: a new thread gets holder 1.
  onOtherThread([&] {
    unsigned char* buffer = manager->alloc(64);
    EXPECT_EQ(infoOf(*manager, buffer).holderIndex, 1u);
    manager->free(buffer);
  });
  manager->free(kept); // the last buffer of holder 0, freed by another thread
  onOtherThread([&] {
    unsigned char* buffer = manager->alloc(64);
    EXPECT_EQ(infoOf(*manager, buffer).holderIndex, 0u);
    manager->free(buffer);
  });
}

// Every holder claimed by a thread that keeps a buffer out; the next new
// thread has no holder to work with.
TEST(BufferMgr, NoFreeHolderForAThreadWithoutOneGivesNull) {
  auto manager = newManager();
  std::vector<unsigned char*> kept(BufferMgr::kHolderCount, nullptr);
  for (unsigned i = 0; i < BufferMgr::kHolderCount; ++i) {
    onOtherThread([&] { kept[i] = manager->alloc(32); });
    ASSERT_NE(kept[i], nullptr) << i;
  }
  LogCapture log;
  FdCapture out(1);
  onOtherThread([&] { EXPECT_EQ(manager->alloc(32), nullptr); });
  EXPECT_EQ(out.finish(), "Pool List:30Small List:0\n\n"); // the report
  EXPECT_EQ(log.count("no bucket holder is free"), 1);
  manager->free(kept.back()); // holder 1023 is free again
  kept.pop_back();
  onOtherThread([&] {
    unsigned char* again = manager->alloc(32);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(infoOf(*manager, again).holderIndex, BufferMgr::kHolderCount - 1);
    manager->free(again);
  });
  for (unsigned char* buffer : kept) {
    manager->free(buffer);
  }
}

// ---- Slabs: reuse, exhaustion, parking, borrowing ------------------------------

TEST(BufferMgr, TheThirtyFirstEightMegabyteBufferFails) {
  auto manager = newManager();
  std::vector<unsigned char*> buffers;
  for (unsigned i = 0; i < BufferMgr::kLargeSlabCount; ++i) {
    buffers.push_back(manager->alloc(8 * kMiB - 1));
    ASSERT_NE(buffers.back(), nullptr) << i;
  }
  EXPECT_EQ(manager->poolListSize(), 0u);
  FdCapture out(1);
  EXPECT_EQ(manager->alloc(8 * kMiB - 1), nullptr);
  EXPECT_EQ(manager->alloc(4096), nullptr); // every large slab is taken
  EXPECT_EQ(out.finish(), "Memory Exhaustion\nMemory Exhaustion\n");
  unsigned char* small = manager->alloc(2048); // the small kind is untouched
  EXPECT_NE(small, nullptr);
  manager->free(small);
  for (unsigned char* buffer : buffers) {
    manager->free(buffer);
  }
}

// Drains the large slabs into holder 0 (29 full 8 MiB slabs and the 30th
// serving `keep`), so that every later large request must reuse parked slabs.
struct DrainedLarge {
  explicit DrainedLarge(BufferMgr& m) : manager(m) {
    for (unsigned i = 0; i + 1 < BufferMgr::kLargeSlabCount; ++i) {
      big.push_back(manager.alloc(8 * kMiB - 1));
    }
  }
  ~DrainedLarge() {
    for (unsigned char* buffer : big) {
      manager.free(buffer);
    }
  }
  BufferMgr& manager;
  std::vector<unsigned char*> big;
};

TEST(BufferMgr, ReturnedBuffersAreReusedLastInFirstOut) {
  auto manager = newManager();
  unsigned char* a = manager->alloc(300);
  unsigned char* b = manager->alloc(300);
  unsigned char* c = manager->alloc(300);
  ASSERT_NE(c, nullptr);
  manager->free(a);
  manager->free(b);
  EXPECT_EQ(manager->alloc(300), b);
  EXPECT_EQ(manager->alloc(260), a); // same class
  unsigned char* d = manager->alloc(300);
  EXPECT_EQ(d, c + 512 + 8); // carved next
  for (unsigned char* buffer : {a, b, c, d}) {
    manager->free(buffer);
  }
}

// A wholly free slab is parked on its holder; with the central list dry, the
// holder reuses the most recently parked slab first, formatted for the class
// asked for, so the same class gets the same address back.
TEST(BufferMgr, ParkedSlabsAreReusedByTheirHolderLastInFirstOut) {
  auto manager = newManager();
  DrainedLarge drained(*manager);
  unsigned char* x = manager->alloc(16 * 1024); // the 30th slab
  ASSERT_NE(x, nullptr);
  unsigned char* big = drained.big.front();
  drained.big.erase(drained.big.begin());
  manager->free(big); // parked first
  manager->free(x);   // parked last
  EXPECT_EQ(manager->parkedSlabs(0, true), 2u);
  unsigned char* again = manager->alloc(16 * 1024);
  EXPECT_EQ(again, x);
  EXPECT_EQ(infoOf(*manager, again).holderIndex, 0u);
  unsigned char* bigAgain = manager->alloc(8 * kMiB - 1);
  EXPECT_EQ(bigAgain, big);
  EXPECT_EQ(manager->parkedSlabs(0, true), 0u);
  FdCapture out(1);
  EXPECT_EQ(manager->alloc(8 * kMiB - 1), nullptr);
  EXPECT_EQ(out.finish(), "Memory Exhaustion\n");
  manager->free(again);
  // Parked again, for another class of the same kind.
  unsigned char* other = manager->alloc(2 * kMiB);
  EXPECT_EQ(other, x);
  EXPECT_EQ(infoOf(*manager, other).classSize, 2 * kMiB);
  manager->free(other);
  manager->free(bigAgain);
}

TEST(BufferMgr, ParkingAndBorrowingBetweenTwoThreads) {
  auto manager = newManager();
  DrainedLarge drained(*manager);
  // Another thread (holder 1) takes the 30th slab and gives it back: parked
  // on holder 1.
  unsigned slab = 0;
  onOtherThread([&] {
    unsigned char* buffer = manager->alloc(64 * 1024);
    ASSERT_NE(buffer, nullptr);
    slab = infoOf(*manager, buffer).slabIndex;
    EXPECT_EQ(infoOf(*manager, buffer).holderIndex, 1u);
    manager->free(buffer);
  });
  EXPECT_EQ(manager->parkedSlabs(1, true), 1u);
  // This thread still keeps holder 0 (no free since its allocations): its
  // holder has nothing parked and the central list is dry, so it borrows.
  ASSERT_EQ(manager->currentHolderIndex(), 0);
  unsigned char* borrowed = manager->alloc(256 * 1024);
  ASSERT_NE(borrowed, nullptr);
  const BufferMgr::BufferInfo info = infoOf(*manager, borrowed);
  EXPECT_EQ(info.holderIndex, 0u);
  EXPECT_EQ(info.slabIndex, slab);
  EXPECT_EQ(manager->parkedSlabs(1, true), 0u);
  // Nothing left anywhere.
  std::vector<unsigned char*> rest;
  FdCapture out(1);
  for (unsigned char* b = manager->alloc(256 * 1024); b != nullptr;
       b = manager->alloc(256 * 1024)) {
    rest.push_back(b);
  }
  EXPECT_EQ(rest.size(), 31u); // the slab holds 32
  EXPECT_EQ(manager->alloc(4096), nullptr);
  EXPECT_EQ(out.finish(), "Memory Exhaustion\nMemory Exhaustion\n");
  manager->free(borrowed);
  for (unsigned char* b : rest) {
    manager->free(b);
  }
}

// ---- Faults: foreign pointers, double frees, other threads ---------------------

TEST(BufferMgr, ForeignPointersAndDoubleFreesAreLoggedAndIgnored) {
  auto manager = newManager();
  unsigned char* a = manager->alloc(100);
  unsigned char* b = manager->alloc(100);
  ASSERT_NE(b, nullptr);
  LogCapture log;
  unsigned char local[64] = {};
  manager->free(local + 16); // not ours at all
  manager->free(a + 8);      // inside a buffer
  manager->free(a);
  manager->free(a); // twice
  int outside = 0;
  manager->free(reinterpret_cast<unsigned char*>(&outside));
  EXPECT_EQ(log.count("is not a buffer handed out by this manager"), 4);
  // The slab's free stack holds a once: b and a new buffer are distinct, and
  // the manager keeps serving.
  std::vector<unsigned char*> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(manager->alloc(100));
    ASSERT_NE(more.back(), nullptr);
  }
  for (unsigned char* m : more) {
    EXPECT_NE(m, b);
  }
  std::sort(more.begin(), more.end());
  EXPECT_EQ(std::unique(more.begin(), more.end()), more.end());
  manager->free(b);
  for (unsigned char* m : more) {
    manager->free(m);
  }
  manager->free(b); // b again
  EXPECT_EQ(log.count("is not a buffer handed out by this manager"), 5);
}

// Frames allocated on one thread and released on another, a few in flight:
// the normal use. Run under ThreadSanitizer (make tsan) as well.
TEST(BufferMgr, BuffersFreedOnAnotherThread) {
  auto manager = newManager();
  constexpr int kFrames = 20000;
  constexpr unsigned kInFlight = 40;
  std::atomic<unsigned char*> slots[kInFlight] = {};
  std::atomic<int> failures{0};
  std::thread consumer([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::atomic<unsigned char*>& slot = slots[i % kInFlight];
      unsigned char* frame;
      while ((frame = slot.exchange(nullptr, std::memory_order_acquire)) == nullptr) {
        std::this_thread::yield();
      }
      if (frame[0] != static_cast<unsigned char>(i)) {
        ++failures;
      }
      manager->free(frame);
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    const unsigned size = 16 * 1024 + static_cast<unsigned>(i % 7) * 8000;
    unsigned char* frame = manager->alloc(size);
    if (frame == nullptr) {
      ++failures;
      frame = manager->alloc(size);
    }
    ASSERT_NE(frame, nullptr) << i;
    frame[0] = static_cast<unsigned char>(i);
    frame[size - 1] = 1;
    std::atomic<unsigned char*>& slot = slots[i % kInFlight];
    while (slot.load(std::memory_order_acquire) != nullptr) {
      std::this_thread::yield();
    }
    slot.store(frame, std::memory_order_release);
  }
  consumer.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Reservation failure ---------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_SANITIZED 1
#endif

#ifndef TAVRIN_SANITIZED
std::size_t virtualSize() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) {
      pages = 0;
    }
    std::fclose(f);
  }
  return pages * 4096;
}

// In a child process: with room for about 100 MiB more address space (not the
// 252 MiB of large slabs), the manager keeps what it could reserve, says so
// in the log and serves exactly that. Exits with the number of failed checks.
void reserveWithShortAddressSpace() {
  rlimit limit{};
  limit.rlim_cur = virtualSize() + 100 * kMiB;
  limit.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &limit);
  LogCapture log;
  FdCapture quiet(1);
  BufferMgr manager;
  const unsigned large = manager.largeSlabCount();
  int fails = 0;
  std::vector<unsigned char*> out;
  for (unsigned i = 0; i <= large; ++i) {
    out.push_back(manager.alloc(8 * kMiB - 1));
  }
  fails += (large == 0 || large >= BufferMgr::kLargeSlabCount);
  fails += out.back() != nullptr; // one more than reserved
  fails += log.count("cannot reserve 30 large slabs") != 1;
  fails += manager.alloc(100) == nullptr && manager.smallSlabCount() > 0;
  std::exit(fails);
}
#endif

TEST(BufferMgrDeathTest, ShortAddressSpaceKeepsWhatCouldBeReserved) {
#ifdef TAVRIN_SANITIZED
  GTEST_SKIP() << "sanitizers reserve the address space this test limits";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reserveWithShortAddressSpace(), ::testing::ExitedWithCode(0), "");
#endif
}

// ---- Frame rates -------------------------------------------------------------------

std::string streamLine(void* key, const char* rate) {
  std::ostringstream line;
  line << "Stream: " << key << "FrameRate: " << rate << "\n";
  return line.str();
}

std::string evaluate(BufferMgr& manager) {
  FdCapture out(1);
  manager.frameRateEvaluate();
  return out.finish();
}

TEST(BufferMgrFrameRate, RatesPerPeriod) {
  auto manager = newManager();
  int streams[3];
  void* a = &streams[0];
  void* b = &streams[1];
  void* unknown = &streams[2];
  manager->frameRateRegister(b, 0);
  manager->frameRateRegister(a, 10);
  manager->frameRateRegister(a, 50);                                      // kept: the first entry
  manager->frameCountUpdate(unknown, 7);                                  // not registered: nothing
  manager->frameRateUnregister(unknown);                                  // nothing
  EXPECT_EQ(evaluate(*manager), streamLine(a, "2") + streamLine(b, "0")); // key order
  EXPECT_EQ(evaluate(*manager), streamLine(a, "0") + streamLine(b, "0"));
  manager->frameCountUpdate(b, 12);
  EXPECT_EQ(evaluate(*manager), streamLine(a, "0") + streamLine(b, "2.4"));
  manager->frameRateUnregister(a);
  EXPECT_EQ(evaluate(*manager), streamLine(b, "0"));
}

TEST(BufferMgrFrameRate, CountWrapsAround) {
  auto manager = newManager();
  int stream;
  manager->frameRateRegister(&stream, 0xFFFFFFF0u);
  evaluate(*manager);
  manager->frameCountUpdate(&stream, 0x20); // past 2^32
  EXPECT_EQ(evaluate(*manager), streamLine(&stream, "6.4"));
  manager->frameRateUnregister(&stream);
}

// ---- Report and monitoring ----------------------------------------------------------

const std::string kRule(52, '=');

TEST(BufferMgrReport, FreshManager) {
  auto manager = newManager();
  EXPECT_EQ(report(*manager), "Pool List:30Small List:1024\n\n");
}

TEST(BufferMgrReport, HolderWithAParkedSlab) {
  auto manager = newManager();
  unsigned char* small = manager->alloc(32); // holder 0, a small slab
  std::vector<unsigned char*> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back(manager->alloc(8 * kMiB - 1)); // holder 0, full slabs
  }
  unsigned char* four = manager->alloc(4096);
  manager->free(four); // parked: holder 0 now prints
  EXPECT_EQ(report(*manager), "Pool List:26Small List:1023\n"
                              "BucketHolder[0]\n"
                              "    EmptyList:1Slab\n"
                              "    EmptySmallList:0Slab\n"
                              "Bucket[32]\n" +
                                  kRule +
                                  "\n"
                                  "    [Inuse0]AvailSize:65504/64(KB)Bytes\n"
                                  "    Total Available:65504Bytes\n"
                                  "    Total Usage0MB\n"
                                  "Bucket[8192K]\n" +
                                  kRule +
                                  "\n"
                                  "    Total Available:0Bytes\n"
                                  "    Total Usage24MB\n"
                                  "\n");
  // A holder with slabs but nothing parked prints nothing.
  onOtherThread([&] {
    unsigned char* other = manager->alloc(64);
    EXPECT_EQ(infoOf(*manager, other).holderIndex, 1u);
    EXPECT_EQ(report(*manager).find("BucketHolder[1]"), std::string::npos);
    manager->free(other);
  });
  manager->free(small);
  for (unsigned char* b : big) {
    manager->free(b);
  }
}

// What this process has written to standard output while it is captured
// (standard output is then the capture file).
std::string capturedSoFar() {
  std::fflush(stdout);
  std::string text;
  FILE* f = std::fopen("/proc/self/fd/1", "r");
  if (f != nullptr) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      text.append(chunk, n);
    }
    std::fclose(f);
  }
  return text;
}

TEST(BufferMgrMonitor, StartsReportsAndStopsWithoutWaitingOutThePeriod) {
  auto manager = newManager();
  int stream;
  manager->frameRateRegister(&stream, 5);
  FdCapture out(1);
  manager->startMonitoring();
  manager->startMonitoring(); // already running: nothing
  // The first pass runs at once; then the loop waits five seconds.
  const std::string firstPass = "Start Buffer Monitoring ... \n" + streamLine(&stream, "1") +
                                "Pool List:30Small List:1024\n\n";
  ASSERT_TRUE(tavrin_test::eventually([&] { return capturedSoFar() == firstPass; }));
  const auto stopped = std::chrono::steady_clock::now();
  manager->stop();
  ASSERT_TRUE(manager->wait());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  EXPECT_FALSE(manager->isRunning());
  // And again after a stop.
  manager->startMonitoring();
  const std::string secondPass = "Start Buffer Monitoring ... \n" + streamLine(&stream, "0") +
                                 "Pool List:30Small List:1024\n\n";
  ASSERT_TRUE(tavrin_test::eventually([&] { return capturedSoFar() == firstPass + secondPass; }));
  manager->stop();
  ASSERT_TRUE(manager->wait());
  EXPECT_EQ(out.finish(), firstPass + secondPass);
  manager->frameRateUnregister(&stream);
}

TEST(BufferMgrMonitor, DestructorEndsARunningLoop) {
  auto manager = newManager();
  FdCapture out(1);
  manager->startMonitoring();
  ASSERT_TRUE(tavrin_test::eventually([&] { return manager->isRunning(); }));
  const auto started = std::chrono::steady_clock::now();
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(BufferMgrSingleton, InstanceAndDestroy) {
  FdCapture quiet(1);
  BufferMgr* first = BufferMgr::instance();
  EXPECT_EQ(&Tavrin::theBufferMgr(), first);
  BufferMgr::destroy();
  BufferMgr::destroy(); // none: nothing happens
  BufferMgr* second = BufferMgr::instance();
  EXPECT_NE(second, nullptr);
  BufferMgr::destroy();
}

} // namespace
