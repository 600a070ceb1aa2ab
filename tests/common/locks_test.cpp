#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

#include "tavrin/common/mutex.h"
#include "tavrin/common/spin_lock.h"

using Tavrin::Mutex;
using Tavrin::SpinLock;

TEST(SpinLock, TryLockOnFreeAndHeldLocks) {
  SpinLock lock;
  EXPECT_EQ(lock.lockWord(), 0);
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_TRUE(lock.TryLock());
  EXPECT_EQ(lock.lockWord(), 1);
  EXPECT_FALSE(lock.TryLock());
  EXPECT_EQ(lock.lockWord(), 1);
  lock.Unlock();
  EXPECT_EQ(lock.lockWord(), 0);
}

TEST(SpinLock, ContendedAcquisitionMarksSleeperAndUnlockClears) {
  SpinLock lock;
  lock.Lock();
  std::atomic<bool> acquired{false};
  std::atomic<int> wordWhileHeld{-1};
  std::thread waiter([&] {
    lock.Lock();
    wordWhileHeld = lock.lockWord();
    acquired = true;
    lock.Unlock();
  });
  // The waiter marks the word 2 before it backs off.
  ASSERT_TRUE(tavrin_test::eventually([&] { return lock.lockWord() == 2; }));
  EXPECT_FALSE(acquired.load());
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(wordWhileHeld.load(), 2);
  EXPECT_EQ(lock.lockWord(), 0);
}

TEST(SpinLock, SpinCountFollowsProcessorCount) {
  const int expected = std::thread::hardware_concurrency() > 1 ? 1000 : 0;
  EXPECT_EQ(SpinLock::spinCount(), expected);
}

TEST(SpinLock, ExcludesUnderContention) {
  SpinLock lock;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      Tavrin::SpinLockHolder hold(lock);
      ++counter;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000);
  EXPECT_EQ(lock.lockWord(), 0);
}

TEST(SpinLock, StaticLockBeforeConstructionIsUsable) {
  static SpinLock lock(SpinLock::LINKER_INITIALIZED);
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

TEST(Mutex, IsReentrantAndExcludesOtherThreads) {
  Mutex mutex;
  EXPECT_TRUE(mutex.isSafe());
  mutex.Lock();
  mutex.ReaderLock();
  EXPECT_TRUE(mutex.TryLock());
  std::atomic<int> otherTry{-1};
  std::thread([&] { otherTry = mutex.TryLock() ? 1 : 0; }).join();
  EXPECT_EQ(otherTry.load(), 0);
  mutex.Unlock();
  mutex.ReaderUnlock();
  mutex.Unlock();
  std::thread([&] {
    otherTry = mutex.TryLock() ? 1 : 0;
    if (otherTry) {
      mutex.Unlock();
    }
  }).join();
  EXPECT_EQ(otherTry.load(), 1);
}

TEST(Mutex, UnconstructedMutexIsANoOp) {
  // Zero-filled storage stands for a static Mutex whose constructor has not
  // run yet: every operation returns at once and TryLock reports success.
  alignas(Mutex) unsigned char storage[sizeof(Mutex)] = {};
  Mutex* mutex = reinterpret_cast<Mutex*>(storage);
  EXPECT_FALSE(mutex->isSafe());
  EXPECT_TRUE(mutex->TryLock());
  mutex->Lock();
  mutex->Lock();
  mutex->Unlock();
  std::atomic<bool> other{false};
  std::thread([&] {
    mutex->Lock();
    other = true;
    mutex->Unlock();
  }).join();
  EXPECT_TRUE(other.load());
}

TEST(Mutex, LinkerInitializedMutexLocks) {
  static Mutex mutex(Mutex::LINKER_INITIALIZED);
  EXPECT_TRUE(mutex.isSafe());
  Tavrin::MutexLock guard(mutex);
  std::atomic<int> otherTry{-1};
  std::thread([&] { otherTry = mutex.TryLock() ? 1 : 0; }).join();
  EXPECT_EQ(otherTry.load(), 0);
}
