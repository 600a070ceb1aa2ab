#include "tavrin/common/spin_lock.h"

#include "platform/platform.h"

namespace Tavrin {

// Zero-initialised; library start-up sets the spin count (library.cpp).
std::atomic<int> SpinLock::s_spinCount{0};
std::atomic<std::uint64_t> SpinLock::s_backoffState{0};

int SpinLock::SpinLoop() {
  int c = s_spinCount.load(std::memory_order_relaxed);
  while (m_lockword.load(std::memory_order_relaxed) != 0 && --c > 0) {
  }
  int expected = 0;
  m_lockword.compare_exchange_strong(expected, 2, std::memory_order_acquire,
                                     std::memory_order_relaxed);
  return expected;
}

void SpinLock::SlowLock() {
  int value = SpinLoop();
  int waits = 0;
  while (value != 0) {
    if (value == 1) {
      int expected = 1;
      if (m_lockword.compare_exchange_strong(expected, 2, std::memory_order_relaxed)) {
        value = 2;
      } else if (expected == 0) {
        // Freed meanwhile: take it marked, and test again without sleeping.
        expected = 0;
        m_lockword.compare_exchange_strong(expected, 2, std::memory_order_acquire,
                                           std::memory_order_relaxed);
        value = expected;
        continue;
      } else {
        value = expected;
      }
    }
    ++waits;
    BackOff(waits);
    value = SpinLoop();
  }
}

// Sleepers wake by their own timed back-off: there is nobody to wake here.
void SpinLock::SlowUnlock() {}

void SpinLock::BackOff(int n) {
  if (n == 0) {
    return;
  }
  if (n == 1) {
    platform::sleepMilliseconds(0);
    return;
  }
  // drand48's multiplier and increment; the state is shared and updated
  // without a lock (relaxed), as any value serves as noise.
  std::uint64_t r = s_backoffState.load(std::memory_order_relaxed);
  r = r * 0x5DEECE66DULL + 0xB;
  s_backoffState.store(r, std::memory_order_relaxed);
  if (n < 0 || n > 32) {
    n = 32;
  }
  const int shift = 44 - n / 8;
  const std::int32_t nanos = static_cast<std::int32_t>((r << 16) >> shift);
  platform::sleepMilliseconds(static_cast<unsigned int>(nanos / 1000000));
}

} // namespace Tavrin
