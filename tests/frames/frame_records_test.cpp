/*
 * Checks the frame records and their reference-counted byte holders: copies of a FrameDescriptor
 * share one IHolder per buffer, and the bytes go back to the allocator that gave them once, after
 * the last record lets go. Each test counts allocations and frees through a CountingAllocator, and
 * refsOf reads a holder's count through an addRef/release pair. Further tests cover
 * FrameReader::IBlock, which owns its records and buffer, releases them when destroyed, and can be
 * moved but not copied. The reader's type and the playback attribute record are checked last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/counting_allocator.h"
#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/frame_reader.h"
#include "tavrin/readers/playback_reader_orvik.h"
#include "tavrin/readers/refcnt_pointer.h"

using Tavrin::FrameDescriptor;
using Tavrin::FrameReader;
using Tavrin::IHolder;
using Tavrin::PlaybackReaderOrvik;
using Tavrin::RefcntPointer;
using tavrin_test::CountingAllocator;

namespace {

// The holder's reference count, read without changing it.
unsigned refsOf(IHolder* holder) {
  // The addRef/release pair leaves the count as it was; the tests expect 1 for a holder made by
  // one reset, so the value read is the number of references held outside this call.
  const unsigned count = holder->addRef();
  holder->release();
  return count;
}

// A record holding `size` fresh bytes from `allocator`, filled with `fill`.
FrameDescriptor frameWithData(CountingAllocator& allocator, unsigned size, unsigned char fill) {
  FrameDescriptor frame;
  unsigned char* bytes = allocator.alloc(size);
  std::memset(bytes, fill, size);
  // reset hands the bytes and their allocator to a new holder, which returns them through that
  // allocator when the last reference goes, so the caller must not free them itself.
  frame.data.reset(bytes, &allocator);
  frame.size = size;
  return frame;
}

} // namespace

TEST(FrameDescriptor, DefaultsAreEmpty) {
  const FrameDescriptor frame;
  EXPECT_EQ(frame.isAudio, 0);
  EXPECT_EQ(frame.reserved, 0u);
  EXPECT_EQ(frame.time, 0);
  EXPECT_EQ(frame.duration, 0);
  EXPECT_EQ(frame.data.holder, nullptr);
  EXPECT_EQ(frame.data.module, nullptr);
  EXPECT_EQ(frame.size, 0u);
  EXPECT_EQ(frame.isKeyFrame, 0);
  const FrameDescriptor::otherattr& attr = frame.attr;
  EXPECT_EQ(attr.isFlip, 0);
  // The two immervision ids start at -1, while every other numeric field checked here starts at 0.
  EXPECT_EQ(attr.immervisionSetting, -1);
  EXPECT_EQ(attr.immervisionSDKId, -1);
  EXPECT_EQ(attr.length, 0);
  EXPECT_TRUE(attr.contentType.empty());
  EXPECT_TRUE(attr.reservedText.empty());
  EXPECT_EQ(attr.sourceServerId, 0u);
  EXPECT_EQ(attr.sourceDeviceId, 0u);
  EXPECT_EQ(attr.lineInfoCount, 0u);
  EXPECT_EQ(attr.lineInfo.holder, nullptr);
  EXPECT_TRUE(attr.configType.empty());
  EXPECT_EQ(attr.serverId, 0u);
  EXPECT_EQ(attr.isLast, 0);
  EXPECT_EQ(attr.reservedId, 0u);
  EXPECT_EQ(attr.reservedFlag, 0);
}

TEST(FrameDescriptor, CopiesEveryFieldAndShareTheHolders) {
  CountingAllocator allocator;
  FrameDescriptor source = frameWithData(allocator, 64, 0x5A);
  source.isAudio = 1;
  source.reserved = 7;
  source.time = -1234567890123;
  source.duration = 40;
  source.isKeyFrame = 1;
  source.attr.isFlip = 1;
  source.attr.immervisionSetting = 3;
  source.attr.immervisionSDKId = 4;
  source.attr.length = 64;
  source.attr.contentType = "video/jpeg";
  source.attr.reservedText = "r";
  source.attr.sourceServerId = 1ull << 40;
  source.attr.sourceDeviceId = 9;
  source.attr.configType = "server";
  source.attr.serverId = 77;
  source.attr.isLast = 1;
  source.attr.reservedId = 5;
  source.attr.reservedFlag = 1;
  source.attr.lineInfoCount = 2;
  // A second allocation from the same allocator; with the data bytes that makes the two
  // allocations expected below.
  source.attr.lineInfo.reset(allocator.alloc(32), &allocator);

  const FrameDescriptor copy(source);
  FrameDescriptor assigned;
  assigned = source;
  // One set of expectations runs over both results, so the copy constructor and copy assignment
  // are held to the same rules.
  for (const FrameDescriptor* frame : {&copy, static_cast<const FrameDescriptor*>(&assigned)}) {
    EXPECT_EQ(frame->isAudio, 1);
    EXPECT_EQ(frame->reserved, 7u);
    EXPECT_EQ(frame->time, -1234567890123);
    EXPECT_EQ(frame->duration, 40);
    EXPECT_EQ(frame->size, 64u);
    EXPECT_EQ(frame->isKeyFrame, 1);
    EXPECT_EQ(frame->data.holder, source.data.holder);
    EXPECT_EQ(frame->attr.isFlip, 1);
    EXPECT_EQ(frame->attr.immervisionSetting, 3);
    EXPECT_EQ(frame->attr.immervisionSDKId, 4);
    EXPECT_EQ(frame->attr.length, 64);
    EXPECT_EQ(frame->attr.contentType, "video/jpeg");
    EXPECT_EQ(frame->attr.reservedText, "r");
    EXPECT_EQ(frame->attr.sourceServerId, 1ull << 40);
    EXPECT_EQ(frame->attr.sourceDeviceId, 9u);
    EXPECT_EQ(frame->attr.configType, "server");
    EXPECT_EQ(frame->attr.serverId, 77u);
    EXPECT_EQ(frame->attr.isLast, 1);
    EXPECT_EQ(frame->attr.reservedId, 5u);
    EXPECT_EQ(frame->attr.reservedFlag, 1);
    EXPECT_EQ(frame->attr.lineInfoCount, 2u);
    // lineInfo is shared, not duplicated.
    EXPECT_EQ(frame->attr.lineInfo.holder, source.attr.lineInfo.holder);
  }
  // Three references per holder, from source, copy and assigned; nothing is freed while all three
  // live.
  EXPECT_EQ(refsOf(source.data.holder), 3u);
  EXPECT_EQ(refsOf(source.attr.lineInfo.holder), 3u);
  EXPECT_EQ(allocator.allocs(), 2);
  EXPECT_EQ(allocator.frees(), 0);
}

TEST(RefcntPointer, ResetTakesOwnershipAndLoadsTheLibrary) {
  CountingAllocator allocator;
  {
    RefcntPointer pointer;
    unsigned char* bytes = allocator.alloc(16);
    pointer.reset(bytes, &allocator);
    ASSERT_NE(pointer.holder, nullptr);
    // A non-null module shows that reset loaded the library and kept its handle in the pointer.
    EXPECT_NE(pointer.module, nullptr);
    EXPECT_EQ(pointer.holder->getData(), bytes);
    EXPECT_EQ(pointer.holder->getAllocator(), &allocator);
    EXPECT_EQ(refsOf(pointer.holder), 1u);

    // A second reset lets go of the first bytes.
    pointer.reset(allocator.alloc(16), &allocator);
    // The first 16 bytes go back at the second reset, and the second 16 when the pointer leaves
    // the scope, giving two frees in all.
    EXPECT_EQ(allocator.frees(), 1);
  }
  EXPECT_EQ(allocator.frees(), 2);
  EXPECT_EQ(allocator.badFrees(), 0);
}

TEST(RefcntPointer, BytesOutliveTheSourceAndReturnOnceWithTheLastCopy) {
  CountingAllocator allocator;
  // Records are made on the heap so each one can be destroyed at a chosen moment.
  auto* source = new FrameDescriptor(frameWithData(allocator, 100, 0x11));
  IHolder* holder = source->data.holder;
  auto* copy1 = new FrameDescriptor(*source);
  auto* copy2 = new FrameDescriptor(*copy1);
  delete source;
  EXPECT_EQ(allocator.frees(), 0);
  EXPECT_EQ(copy2->data.holder->getData()[99], 0x11); // still readable (ASan checks)
  // Two references remain, copy1's and copy2's; deleting the source released its own.
  EXPECT_EQ(refsOf(holder), 2u);
  delete copy1;
  EXPECT_EQ(allocator.frees(), 0);
  delete copy2;
  // Only destroying the last record returns the 100 bytes.
  EXPECT_EQ(allocator.frees(), 1);
  EXPECT_EQ(allocator.badFrees(), 0);
}

TEST(RefcntPointer, AssignmentWithinOneHolderChangesNoCount) {
  CountingAllocator allocator;
  FrameDescriptor a = frameWithData(allocator, 8, 1);
  FrameDescriptor b = a;
  EXPECT_EQ(refsOf(a.data.holder), 2u);
  // Assigning between records that share a holder, and self-assignment, must leave the count
  // alone: releasing the old reference before taking the new one would let a count of one reach
  // zero and free bytes still in use.
  b = a;
  a = b;
  a = a;
  EXPECT_EQ(refsOf(a.data.holder), 2u);
  EXPECT_EQ(allocator.frees(), 0);
}

TEST(RefcntPointer, AssignmentOverTheLastReferenceFreesThatHolder) {
  CountingAllocator first;
  CountingAllocator second;
  FrameDescriptor a = frameWithData(first, 8, 1);
  FrameDescriptor b = frameWithData(second, 8, 2);
  FrameDescriptor c = b; // b's holder has two references
  b = a;                 // drops one of them: nothing returns
  EXPECT_EQ(second.frees(), 0);
  c = a; // the last one: the holder returns its bytes
  EXPECT_EQ(second.frees(), 1);
  EXPECT_EQ(first.frees(), 0);
  // a, b and c now all share first's holder.
  EXPECT_EQ(refsOf(a.data.holder), 3u);

  FrameDescriptor empty;
  a = empty; // assigning an empty record drops the reference too
  EXPECT_EQ(a.data.holder, nullptr);
  EXPECT_EQ(a.data.module, nullptr);
  // b's holder is first's; after a let go of it, only b and c still hold it.
  EXPECT_EQ(refsOf(b.data.holder), 2u);
}

TEST(RefcntPointer, HolderWithNullAllocatorFreesNothing) {
  unsigned char local[4] = {9, 9, 9, 9};
  {
    RefcntPointer pointer;
    // A null allocator gives a holder that frees nothing, so bytes the holder does not own can be
    // wrapped.
    pointer.reset(local, nullptr);
    ASSERT_NE(pointer.holder, nullptr);
    RefcntPointer copy = pointer;
  } // would crash under ASan if the stack bytes were freed
  EXPECT_EQ(local[3], 9);
}

// Copies made and destroyed on two threads at once: the count stays exact,
// and the bytes return exactly once, after the last copy.
TEST(RefcntPointer, CopiesOnTwoThreadsReturnTheBytesOnce) {
  CountingAllocator allocator;
  constexpr int kRounds = 200;
  constexpr int kCopiesPerThread = 500;
  for (int round = 0; round < kRounds; ++round) {
    // A new source each round, so the frees count rises by exactly one per round.
    auto* source = new FrameDescriptor(frameWithData(allocator, 32, 0x22));
    std::atomic<int> ready{0};
    std::atomic<int> badBytes{0};
    auto work = [&] {
      // Each thread spins until both have started, so their copies and releases overlap in time.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      std::vector<FrameDescriptor> copies;
      copies.reserve(kCopiesPerThread);
      // Each thread makes 500 copies and drops those made at i = 0, 3, ..., 498 (167 of them),
      // leaving 333 that are released together when the vector dies at the lambda's end.
      for (int i = 0; i < kCopiesPerThread; ++i) {
        copies.push_back(*source);
        // Reading the last byte through every copy would catch a holder freed too early.
        if (copies.back().data.holder->getData()[31] != 0x22) {
          badBytes.fetch_add(1);
        }
        if (i % 3 == 0) {
          copies.pop_back();
        }
      }
      // The last copies of this thread may be the last references of all.
    };
    std::thread one(work);
    std::thread two(work);
    one.join();
    two.join();
    // After both threads have ended only the source still holds this round's bytes, so only
    // earlier rounds' frees are counted.
    EXPECT_EQ(allocator.frees(), round);
    // The remaining references: one in a thread's closure, one here; either
    // may turn out to be the last.
    std::thread dropper;
    {
      const FrameDescriptor last = *source;
      delete source;
      // The closure keeps its own copy of last, and gone makes another inside the thread, while
      // last itself dies on this thread as the scope closes, racing the dropper's releases.
      dropper = std::thread([last] { const FrameDescriptor gone(last); });
    }
    dropper.join();
    ASSERT_EQ(badBytes.load(), 0);
    ASSERT_EQ(allocator.frees(), round + 1) << "round " << round;
  }
  EXPECT_EQ(allocator.badFrees(), 0);
  // Nothing allocated over all 200 rounds is left unreturned.
  EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(FrameBlock, DefaultsUseTheProcessWideAllocator) {
  const FrameReader::IBlock block;
  EXPECT_EQ(block.userData, 0u);
  EXPECT_EQ(block.buffer, nullptr);
  EXPECT_EQ(block.userWord1, 0u);
  EXPECT_EQ(block.userWord2, 0u);
  EXPECT_TRUE(block.frames.empty());
  // A block's allocator defaults to the process-wide ExtBufMgr allocator, which the next test
  // relies on to get its buffer back.
  EXPECT_EQ(block.allocator, &Tavrin::theExtBufMgrAllocator());
}

TEST(FrameBlock, DestructorDeletesRecordsAndReturnsBuffer) {
  CountingAllocator allocator;
  auto* block = new FrameReader::IBlock;
  block->allocator = &allocator;
  block->buffer = allocator.alloc(256);
  for (int i = 0; i < 3; ++i) {
    // Each record holds bytes of its own: they return when it is deleted.
    block->frames.push_back(new FrameDescriptor(frameWithData(allocator, 8, 3)));
  }
  block->current = block->frames.begin();
  EXPECT_EQ(allocator.frees(), 0);
  delete block;
  // Four frees: the 256-byte buffer and each record's 8 bytes.
  EXPECT_EQ(allocator.frees(), 4);
  EXPECT_EQ(allocator.badFrees(), 0);
  EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST(FrameBlock, BufferFromTheProcessWideAllocatorGoesBack) {
  // Stats are read before and after, so buffers held elsewhere in pool 8 cancel out of the
  // comparison.
  Tavrin::ExtBufMgr::PoolStats before{};
  ASSERT_TRUE(Tavrin::theExtBufMgr().getPoolStats(8, &before));
  {
    FrameReader::IBlock block;
    block.buffer = block.allocator->alloc(10 * 1024 * 1024); // pool 8: nobody else uses it
    ASSERT_NE(block.buffer, nullptr);
  }
  Tavrin::ExtBufMgr::PoolStats after{};
  ASSERT_TRUE(Tavrin::theExtBufMgr().getPoolStats(8, &after));
  // Equal counts show that destroying the block returned its buffer to the pool.
  EXPECT_EQ(after.buffersInUse, before.buffersInUse);
}

TEST(FrameBlock, MovingTransfersOwnershipAndCopyingIsRefused) {
  // Copying is refused at compile time, so a block's records and buffer have only one owner.
  static_assert(!std::is_copy_constructible<FrameReader::IBlock>::value, "no copies");
  static_assert(!std::is_copy_assignable<FrameReader::IBlock>::value, "no copies");
  CountingAllocator allocator;
  FrameReader::IBlock source;
  source.allocator = &allocator;
  source.buffer = allocator.alloc(16);
  source.userData = 42;
  source.frames.push_back(new FrameDescriptor);
  source.frames.push_back(new FrameDescriptor);
  source.current = std::next(source.frames.begin());
  FrameDescriptor* second = *source.current;

  FrameReader::IBlock moved(std::move(source));
  // The moved-from block is left empty with current at its own end, so destroying it releases
  // nothing.
  EXPECT_EQ(source.buffer, nullptr);
  EXPECT_TRUE(source.frames.empty());
  EXPECT_TRUE(source.current == source.frames.end());
  EXPECT_EQ(moved.frames.size(), 2u);
  // current still points at the second record after the move, not back at the start.
  EXPECT_EQ(*moved.current, second);
  EXPECT_EQ(moved.userData, 42u);
  EXPECT_EQ(moved.allocator, &allocator);

  FrameReader::IBlock target;
  target.allocator = &allocator;
  target.buffer = allocator.alloc(16);
  target.frames.push_back(new FrameDescriptor);
  target = std::move(moved); // the target's own buffer and record go first
  // One free, the target's own 16 bytes; its default record held no bytes, and the moved buffer
  // now belongs to target.
  EXPECT_EQ(allocator.frees(), 1);
  EXPECT_EQ(target.frames.size(), 2u);
  EXPECT_EQ(*target.current, second);
  EXPECT_TRUE(moved.current == moved.frames.end());

  FrameReader::IBlock atEnd;
  atEnd = std::move(target);
  // An iterator at end must come through a move as the new block's own end, not as the old
  // block's.
  atEnd.current = atEnd.frames.end();
  FrameReader::IBlock fromEnd(std::move(atEnd));
  EXPECT_TRUE(fromEnd.current == fromEnd.frames.end());
  // Destroying all five blocks frees the one remaining buffer once.
}

TEST(FrameBlock, ReaderStaysAStreamReaderOfTypeFrame) {
  struct MyFrameReader : FrameReader {
    // A null protocol is enough here, since the reader is only asked for its type and buffer.
    MyFrameReader() : FrameReader(nullptr) {}
    void parse() override {}
    void compose(Tavrin::StreamReader*) override {}
    void notify(Message*) override {}
  };
  MyFrameReader reader;
  EXPECT_STREQ(reader.getType(), "frame");
  char bytes[4] = {};
  reader.setBuffer(bytes, sizeof bytes);
  // The copy keeps the same buffer pointer and length rather than duplicating the bytes.
  MyFrameReader copy(reader);
  EXPECT_EQ(copy.getBuffer(), bytes);
  EXPECT_EQ(copy.getBufferLength(), 4u);
}

TEST(PlaybackAttr, ZeroedAndCopiedField) {
  // The playback attribute record starts zeroed, and assignment and copy construction both carry
  // its fields.
  PlaybackReaderOrvik::otherattr attr;
  EXPECT_EQ(attr.time, 0);
  EXPECT_EQ(attr.isKeyFrame, 0);
  EXPECT_EQ(attr.isFlip, 0);
  PlaybackReaderOrvik::otherattr other;
  other.time = 99;
  other.isKeyFrame = 1;
  other.isFlip = 1;
  attr = other;
  EXPECT_EQ(attr.time, 99);
  EXPECT_EQ(attr.isKeyFrame, 1);
  EXPECT_EQ(attr.isFlip, 1);
  const PlaybackReaderOrvik::otherattr copy(attr);
  EXPECT_EQ(copy.time, 99);
}
