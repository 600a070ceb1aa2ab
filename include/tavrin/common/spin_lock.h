/// @file
/// @brief A spin lock with adaptive spinning and randomised back-off.
#ifndef TAVRIN_COMMON_SPIN_LOCK_H
#define TAVRIN_COMMON_SPIN_LOCK_H

#include <atomic>
#include <cstdint>

#include "tavrin/common/export.h"

namespace Tavrin {

namespace base {
/// Tag for locks in static storage: their constructor touches nothing, so they
/// may be used before static construction has reached them.
enum LinkerInitialized {
  LINKER_INITIALIZED = 0 ///< The only value.
};
} // namespace base

/// @brief A non-recursive lock for short critical sections.
///
/// Lock word: 0 free, 1 held, 2 held and at least one waiter has slept. A
/// waiter spins (spinCount reads of the word) and then backs off with growing
/// randomised sleeps; there is no kernel wait queue and no fairness.
///
/// Thread-safety: all operations may be called from any thread.
class TAVRIN_API SpinLock {
public:
  /// The tag of the static-storage constructor.
  static constexpr base::LinkerInitialized LINKER_INITIALIZED = base::LINKER_INITIALIZED;

  /// A free lock.
  SpinLock() : m_lockword(0) {}
  /// For static storage: relies on the zero-initialised word.
  explicit SpinLock(base::LinkerInitialized) {}

  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  /// Blocks (spinning, then sleeping) until the calling thread holds the
  /// lock. Not re-entrant: a thread that holds it must not lock it again.
  void Lock() {
    int expected = 0;
    if (!m_lockword.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      SlowLock();
    }
  }
  /// Takes the lock without waiting; true when the caller now holds it.
  bool TryLock() {
    int expected = 0;
    return m_lockword.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
  }
  /// Releases the lock held by the caller. Sleeping waiters are not woken:
  /// they retry after their back-off.
  void Unlock() {
    if (m_lockword.exchange(0, std::memory_order_release) != 1) {
      SlowUnlock();
    }
  }
  /// True while some thread holds the lock (a snapshot, for assertions).
  bool IsHeld() const { return m_lockword.load(std::memory_order_relaxed) != 0; }

  /// The lock word, for diagnostics and tests.
  int lockWord() const { return m_lockword.load(std::memory_order_relaxed); }

  /// Process-wide number of reads of the word before a waiter backs off: set to
  /// 1000 at library start-up on a multi-processor machine, else 0.
  static int spinCount() { return s_spinCount.load(std::memory_order_relaxed); }
  /// Sets the process-wide spin count (see spinCount()).
  static void setSpinCount(int count) { s_spinCount.store(count, std::memory_order_relaxed); }

  /// Sleeps for the back-off of the given wait count (see spin_lock.cpp).
  static void BackOff(int waits);

private:
  int SpinLoop();
  void SlowLock();
  void SlowUnlock();

  std::atomic<int> m_lockword;
  static std::atomic<int> s_spinCount;
  static std::atomic<std::uint64_t> s_backoffState;
};

/// @brief Scoped holder of a SpinLock: locks on construction, unlocks on
/// destruction. Header-only (not exported).
class SpinLockHolder {
public:
  /// Locks `lock`, which must outlive the holder.
  explicit SpinLockHolder(SpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
  /// Unlocks the lock.
  ~SpinLockHolder() { m_lock.Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

private:
  SpinLock& m_lock;
};

} // namespace Tavrin

#endif
