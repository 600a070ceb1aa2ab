/*
 * Tests the two allocator entry points and the holder factory. CreateAllocator and
 * theExtBufMgrAllocator each return one lasting object of their own, and both take buffers from
 * the process-wide ExtBufMgr. That sharing is seen through pool 9's buffersInUse count, read
 * before, during and after one allocation. The holder tests use CountingAllocator to show that a
 * holder hands its data back to its allocator on delete and not on release.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/counting_allocator.h"
#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_holder.h"

using Tavrin::ExtBufMgr;
using Tavrin::IAllocator;
using Tavrin::IHolder;
using tavrin_test::CountingAllocator;

TEST(Allocators, CreateAllocatorReturnsOneObject) {
  IAllocator* first = CreateAllocator();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CreateAllocator(), first);
  EXPECT_EQ(&Tavrin::theExtBufMgrAllocator(), &Tavrin::theExtBufMgrAllocator());
  EXPECT_NE(&Tavrin::theExtBufMgrAllocator(), first); // a second static object
}

TEST(Allocators, BothServeFromTheProcessWideManager) {
  for (IAllocator* allocator : {CreateAllocator(), &Tavrin::theExtBufMgrAllocator()}) {
    ExtBufMgr::PoolStats before{};
    // Taking a snapshot first means the checks compare counts instead of assuming the pool starts
    // empty.
    ASSERT_TRUE(Tavrin::theExtBufMgr().getPoolStats(9, &before));
    unsigned char* buffer = allocator->alloc(40 * 1024 * 1024); // pool 9: nobody else uses it
    ASSERT_NE(buffer, nullptr);
    ExtBufMgr::PoolStats during{};
    ASSERT_TRUE(Tavrin::theExtBufMgr().getPoolStats(9, &during));
    EXPECT_EQ(during.buffersInUse, before.buffersInUse + 1);
    allocator->free(buffer);
    // Freeing null must leave the count alone, and the after snapshot checks that.
    allocator->free(nullptr);
    ExtBufMgr::PoolStats after{};
    ASSERT_TRUE(Tavrin::theExtBufMgr().getPoolStats(9, &after));
    EXPECT_EQ(after.buffersInUse, before.buffersInUse);
    // A request of 128 MiB less 4 bytes gets null, with no buffer taken.
    EXPECT_EQ(allocator->alloc(128 * 1024 * 1024 - 4), nullptr);
  }
}

TEST(Holder, CountsReferencesAndReturnsTheDataOnDelete) {
  CountingAllocator allocator;
  unsigned char* data = allocator.alloc(32);
  IHolder* holder = CreateHolder(data, &allocator);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->getData(), data);
  EXPECT_EQ(holder->getAllocator(), &allocator);
  EXPECT_EQ(holder->addRef(), 0u); // the count as it was before
  EXPECT_EQ(holder->addRef(), 1u);
  // After two addRefs the first release still reports a nonzero count.
  EXPECT_NE(holder->release(), 0);
  EXPECT_EQ(allocator.frees(), 0);
  EXPECT_EQ(holder->release(), 0);
  EXPECT_EQ(allocator.frees(), 0); // release never deletes
  // Only delete passes the data to the allocator's free, and it does so exactly once.
  delete holder;
  EXPECT_EQ(allocator.frees(), 1);
  EXPECT_EQ(allocator.badFrees(), 0);
}

TEST(Holder, WithoutAllocatorFreesNothing) {
  unsigned char local[8] = {1, 2, 3};
  IHolder* holder = CreateHolder(local, nullptr);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->getAllocator(), nullptr);
  holder->addRef();
  // After one addRef, a single release brings the count back to zero.
  EXPECT_EQ(holder->release(), 0);
  delete holder; // would crash under ASan if it freed the stack array
  EXPECT_EQ(local[2], 3);
}
