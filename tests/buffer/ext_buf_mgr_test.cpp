#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/buffer/ext_buf_mgr.h"

using Tavrin::ExtBufMgr;

namespace {

constexpr unsigned kMiB = 1024 * 1024;

std::uint32_t headerOf(const unsigned char* buffer) {
  std::uint32_t header;
  std::memcpy(&header, buffer - 4, sizeof header);
  return header;
}

unsigned poolOf(const unsigned char* buffer) { return headerOf(buffer) >> 28; }
unsigned slotOf(const unsigned char* buffer) { return headerOf(buffer) & 0x0FFFFFFFu; }

ExtBufMgr::PoolStats statsOf(const ExtBufMgr& manager, unsigned pool) {
  ExtBufMgr::PoolStats stats{-1, -1, -1, 0};
  EXPECT_TRUE(manager.getPoolStats(pool, &stats));
  return stats;
}

// The slot choice done the plain way: scans from slot 0 over a table that
// doubles when full. The manager must choose exactly the same slots.
class LinearScanPool {
public:
  LinearScanPool(std::uint32_t minBlock, std::uint32_t maxBlock)
      : m_min(minBlock), m_max(maxBlock), m_slots(1) {}

  int alloc(unsigned size) {
    const std::uint32_t need = size + 4;
    std::uint32_t block = m_min;
    while (block < need) {
      block <<= 1;
    }
    int chosen = -1;
    for (int i = 0; chosen < 0 && i <= m_highest; ++i) {
      const Slot& s = m_slots[i];
      if (!s.inUse && s.size >= block && s.size - block < s.size / 2) {
        chosen = i;
      }
    }
    for (int i = 0; chosen < 0 && i <= m_highest; ++i) {
      if (!m_slots[i].inUse && m_slots[i].size >= block) {
        chosen = i;
      }
    }
    for (int i = 0; chosen < 0 && i < static_cast<int>(m_slots.size()); ++i) {
      if (!m_slots[i].inUse) {
        chosen = i;
      }
    }
    if (chosen < 0) {
      chosen = static_cast<int>(m_slots.size());
      m_slots.resize(m_slots.size() * 2);
    }
    Slot& slot = m_slots[chosen];
    if (slot.size < block) {
      m_total += block - slot.size;
      slot.size = block;
    }
    slot.inUse = true;
    m_highest = std::max(m_highest, chosen);
    ++m_inUse;
    return chosen;
  }

  void free(int index) {
    if (index <= m_highest && m_slots[index].inUse) {
      m_slots[index].inUse = false;
      --m_inUse;
    }
  }

  void expectSameAs(const ExtBufMgr::PoolStats& stats, const std::string& where) const {
    EXPECT_EQ(stats.slotCount, static_cast<int>(m_slots.size())) << where;
    EXPECT_EQ(stats.highestUsedSlot, m_highest) << where;
    EXPECT_EQ(stats.buffersInUse, m_inUse) << where;
    EXPECT_EQ(stats.totalSize, m_total) << where;
  }

private:
  struct Slot {
    std::uint32_t size = 0;
    bool inUse = false;
  };
  std::uint32_t m_min;
  std::uint32_t m_max;
  std::vector<Slot> m_slots;
  int m_highest = 0;
  int m_inUse = 0;
  std::uint32_t m_total = 0;
};

} // namespace

TEST(ExtBufMgr, RequestSizeChoosesPoolAndBlock) {
  struct Case {
    unsigned size;
    bool served;
    unsigned pool;
    std::uint32_t block;
  };
  const Case cases[] = {
      {0, true, 0, 4},
      {1, true, 0, 8},
      {4, true, 0, 8},
      {11, true, 0, 16},
      {12, true, 1, 16},
      {13, true, 1, 32},
      {252, true, 2, 256},
      {4091, true, 2, 4096},
      {4092, true, 3, 4096},
      {65531, true, 3, 65536},
      {65532, true, 4, 65536},
      {64 * kMiB - 5, true, 9, 64 * kMiB},
      {64 * kMiB - 4, true, 10, 64 * kMiB},
      {128 * kMiB - 5, true, 10, 128 * kMiB},
      {128 * kMiB - 4, false, 0, 0},
      {0xFFFFFFFFu, false, 0, 0},
      {0xFFFFFFFCu, false, 0, 0}, // size + 4 would wrap to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("alloc(" + std::to_string(c.size) + ")");
    ExtBufMgr manager;
    unsigned char* buffer = manager.alloc(c.size);
    if (!c.served) {
      EXPECT_EQ(buffer, nullptr);
      for (unsigned pool = 0; pool < ExtBufMgr::kPoolCount; ++pool) {
        EXPECT_EQ(statsOf(manager, pool).totalSize, 0u);
      }
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(poolOf(buffer), c.pool);
    EXPECT_EQ(slotOf(buffer), 0u);
    const ExtBufMgr::PoolStats stats = statsOf(manager, c.pool);
    EXPECT_EQ(stats.totalSize, c.block);
    EXPECT_EQ(stats.buffersInUse, 1);
    if (c.size > 0) {
      buffer[0] = 1; // the whole request fits behind the header (ASan checks)
      buffer[c.size - 1] = 1;
    }
    manager.free(buffer);
    EXPECT_EQ(statsOf(manager, c.pool).buffersInUse, 0);
    EXPECT_EQ(statsOf(manager, c.pool).totalSize, c.block); // kept for reuse
  }
}

TEST(ExtBufMgr, HeaderNamesPoolAndSlot) {
  ExtBufMgr manager;
  std::vector<unsigned char*> buffers;
  for (int i = 0; i < 6; ++i) {
    buffers.push_back(manager.alloc(4092)); // pool 3
    ASSERT_NE(buffers.back(), nullptr);
  }
  EXPECT_EQ(headerOf(buffers[5]), 3u * (1u << 28) + 5u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(slotOf(buffers[i]), static_cast<unsigned>(i));
    manager.free(buffers[i]);
  }
}

TEST(ExtBufMgr, FreedBufferIsHandedOutAgain) {
  ExtBufMgr manager;
  unsigned char* first = manager.alloc(100);
  ASSERT_NE(first, nullptr);
  manager.free(first);
  EXPECT_EQ(manager.alloc(100), first);
  EXPECT_EQ(statsOf(manager, 1).totalSize, 128u);
  EXPECT_EQ(statsOf(manager, 1).slotCount, 1);
}

TEST(ExtBufMgr, SlotChoicePrefersExactThenLargerThenAnyFreeSlot) {
  ExtBufMgr manager;
  // Pool 2 (blocks 256 to 4096): slot 0 gets 1024, slot 1 gets 512, slot 2 256.
  unsigned char* b1024 = manager.alloc(1000);
  unsigned char* b512 = manager.alloc(500);
  unsigned char* b256 = manager.alloc(252);
  ASSERT_EQ(slotOf(b256), 2u);
  manager.free(b1024);
  manager.free(b512);
  manager.free(b256);
  EXPECT_EQ(statsOf(manager, 2).totalSize, 1024u + 512u + 256u);

  // A 512-byte block exists: the exact size wins over the lower slot 0.
  unsigned char* a = manager.alloc(300);
  EXPECT_EQ(slotOf(a), 1u);
  // No free 512 left: the lowest free larger block (slot 0, 1024) is reused.
  unsigned char* b = manager.alloc(300);
  EXPECT_EQ(b, b1024);
  // Only slot 2 (256) is free: its block is replaced by a 2048-byte one.
  unsigned char* c = manager.alloc(2000);
  EXPECT_EQ(slotOf(c), 2u);
  EXPECT_EQ(statsOf(manager, 2).totalSize, 1024u + 512u + 2048u);
  EXPECT_EQ(statsOf(manager, 2).slotCount, 4);
  // Every slot of the table in use or empty: the empty slot 3 is next.
  unsigned char* d = manager.alloc(252);
  EXPECT_EQ(slotOf(d), 3u);
  EXPECT_EQ(statsOf(manager, 2).slotCount, 4);
  for (unsigned char* p : {a, b, c, d}) {
    manager.free(p);
  }
  EXPECT_EQ(statsOf(manager, 2).buffersInUse, 0);
}

TEST(ExtBufMgr, SlotTableDoublesWhenFull) {
  ExtBufMgr manager;
  const int expected[] = {1, 2, 4, 4, 8};
  std::vector<unsigned char*> buffers;
  EXPECT_EQ(statsOf(manager, 5).slotCount, 1);
  EXPECT_EQ(statsOf(manager, 5).totalSize, 0u); // a fresh pool holds no memory
  for (int count : expected) {
    buffers.push_back(manager.alloc(300000)); // pool 5
    ASSERT_NE(buffers.back(), nullptr);
    EXPECT_EQ(statsOf(manager, 5).slotCount, count) << buffers.size() << " buffers";
  }
  for (unsigned char* p : buffers) {
    manager.free(p);
  }
  EXPECT_EQ(statsOf(manager, 5).slotCount, 8); // tables never shrink
  EXPECT_EQ(statsOf(manager, 5).highestUsedSlot, 4);
}

TEST(ExtBufMgr, FreeIgnoresWhatIsNotAnInUseBlockOfItsSlot) {
  ExtBufMgr manager;
  unsigned char* mine = manager.alloc(100); // pool 1, slot 0
  ASSERT_NE(mine, nullptr);
  manager.free(nullptr);

  struct Case {
    const char* what;
    std::uint32_t header;
  };
  const Case cases[] = {
      {"pool 11", 0xB0000000u},
      {"pool 15", 0xF0000000u},
      {"slot 0 of pool 1, another block", 0x10000000u},
      {"slot above the highest used", 0x10000007u},
      {"largest slot number", 0x1FFFFFFFu},
      {"a pool never used", 0x70000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char foreign[16] = {};
    std::memcpy(foreign, &c.header, sizeof c.header);
    manager.free(foreign + 4);
    EXPECT_EQ(statsOf(manager, 1).buffersInUse, 1);
  }
  // The buffer is still out: the next request gets another one.
  unsigned char* other = manager.alloc(100);
  EXPECT_NE(other, mine);

  // A second free of the same buffer changes nothing.
  manager.free(mine);
  manager.free(mine);
  EXPECT_EQ(statsOf(manager, 1).buffersInUse, 1);
  EXPECT_EQ(manager.alloc(100), mine);
  EXPECT_NE(manager.alloc(100), mine);
  EXPECT_EQ(statsOf(manager, 1).buffersInUse, 3);
}

TEST(ExtBufMgr, SizeTextListsPoolsZeroToEight) {
  ExtBufMgr manager;
  const std::string fresh = "Pool size:\n"
                            "1   B ~ 16  B  : 0\n"
                            "16  B ~ 256  B : 0\n"
                            "256 B ~ 4   KB : 0\n"
                            "4  KB ~ 64  KB : 0\n"
                            "64 KB ~ 256 KB : 0\n"
                            "256KB ~ 1   MB : 0\n"
                            "1  MB ~ 4   MB : 0\n"
                            "4  MB ~ 8   MB : 0\n"
                            "8  MB ~ 16  MB : 0\n";
  std::vector<char> out(fresh.size() + 8, '#');
  ASSERT_TRUE(manager.getTotalBufferSizeLog(out.data(), static_cast<int>(fresh.size())));
  EXPECT_EQ(std::string(out.data(), fresh.size()), fresh);
  EXPECT_EQ(out[fresh.size()], '#'); // no terminating zero

  std::vector<char> untouched(fresh.size(), '#');
  EXPECT_FALSE(manager.getTotalBufferSizeLog(untouched.data(), static_cast<int>(fresh.size()) - 1));
  EXPECT_EQ(std::string(untouched.begin(), untouched.end()), std::string(fresh.size(), '#'));
  EXPECT_FALSE(manager.getTotalBufferSizeLog(untouched.data(), -1));
  EXPECT_FALSE(manager.getTotalBufferSizeLog(nullptr, 4096));

  // Pools 9 and 10 are not listed; numbers are the block totals.
  unsigned char* a = manager.alloc(0);
  unsigned char* b = manager.alloc(3 * kMiB);
  unsigned char* c = manager.alloc(20 * kMiB);
  char text[512];
  ASSERT_TRUE(manager.getTotalBufferSizeLog(text, sizeof text));
  const std::string expected = "Pool size:\n"
                               "1   B ~ 16  B  : 4\n"
                               "16  B ~ 256  B : 0\n"
                               "256 B ~ 4   KB : 0\n"
                               "4  KB ~ 64  KB : 0\n"
                               "64 KB ~ 256 KB : 0\n"
                               "256KB ~ 1   MB : 0\n"
                               "1  MB ~ 4   MB : 4194304\n"
                               "4  MB ~ 8   MB : 0\n"
                               "8  MB ~ 16  MB : 0\n";
  EXPECT_EQ(std::string(text, expected.size()), expected);
  manager.free(a);
  manager.free(b);
  manager.free(c);
}

// Random requests and frees, checked slot by slot against the plain scan.
TEST(ExtBufMgr, ChoosesTheSameSlotsAsALinearScan) {
  struct Case {
    unsigned pool;
    unsigned minSize;
    unsigned maxSize;
    int steps;
  };
  const Case cases[] = {
      {0, 0, 11, 20000},
      {2, 252, 4091, 20000},
      {3, 4092, 65531, 5000},
      {7, 4 * kMiB, 4 * kMiB + 1, 400}, // two block sizes, little memory churn
  };
  std::mt19937 random(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE("pool " + std::to_string(c.pool));
    ExtBufMgr manager;
    LinearScanPool model(ExtBufMgr::kBounds[c.pool], ExtBufMgr::kBounds[c.pool + 1]);
    std::vector<unsigned char*> out;
    std::uniform_int_distribution<unsigned> size(c.minSize, c.maxSize);
    for (int step = 0; step < c.steps; ++step) {
      const unsigned action = random() % 100;
      if (out.empty() || action < 52) {
        const unsigned request = size(random);
        unsigned char* buffer = manager.alloc(request);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(poolOf(buffer), c.pool);
        ASSERT_EQ(static_cast<int>(slotOf(buffer)), model.alloc(request)) << "step " << step;
        out.push_back(buffer);
      } else {
        const std::size_t pick = random() % out.size();
        unsigned char* buffer = out[pick];
        const int slot = static_cast<int>(slotOf(buffer));
        manager.free(buffer);
        model.free(slot);
        if (action >= 97) { // a double free now and then: ignored by both
          manager.free(buffer);
          model.free(slot);
        }
        out[pick] = out.back();
        out.pop_back();
      }
      if (step % 1000 == 0) {
        model.expectSameAs(statsOf(manager, c.pool), "step " + std::to_string(step));
      }
    }
    model.expectSameAs(statsOf(manager, c.pool), "end");
    for (unsigned char* buffer : out) {
      manager.free(buffer);
    }
    EXPECT_EQ(statsOf(manager, c.pool).buffersInUse, 0);
  }
}

// Threads sharing pools never get the same buffer twice: each writes its own
// pattern into what it holds and finds it intact before giving it back.
TEST(ExtBufMgr, ThreadsNeverShareABuffer) {
  ExtBufMgr manager;
  constexpr int kThreads = 4;
  constexpr int kSteps = 20000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&manager, &failures, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      std::vector<std::pair<unsigned char*, unsigned>> held;
      const unsigned char mark = static_cast<unsigned char>(0x10 + t);
      for (int step = 0; step < kSteps; ++step) {
        if (held.size() < 64 && (held.empty() || random() % 2 == 0)) {
          const unsigned size = 1 + random() % 5000; // pools 0 to 3
          unsigned char* buffer = manager.alloc(size);
          if (buffer == nullptr) {
            ++failures[t];
            continue;
          }
          std::memset(buffer, mark, size);
          held.emplace_back(buffer, size);
        } else {
          const std::size_t pick = random() % held.size();
          const auto [buffer, size] = held[pick];
          if (buffer[0] != mark || buffer[size - 1] != mark) {
            ++failures[t];
          }
          manager.free(buffer);
          held[pick] = held.back();
          held.pop_back();
        }
      }
      for (const auto& entry : held) {
        manager.free(entry.first);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
  for (unsigned pool = 0; pool < ExtBufMgr::kPoolCount; ++pool) {
    EXPECT_EQ(statsOf(manager, pool).buffersInUse, 0) << "pool " << pool;
  }
}

TEST(ExtBufMgr, SingletonIsOneManager) {
  ExtBufMgr* seen[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = ExtBufMgr::instance(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (ExtBufMgr* manager : seen) {
    EXPECT_EQ(manager, &Tavrin::theExtBufMgr());
  }
  EXPECT_FALSE(Tavrin::theExtBufMgr().getPoolStats(11, nullptr));
}
