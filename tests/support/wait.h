// Waiting on a condition in tests: polls every millisecond up to a generous
// bound instead of sleeping and hoping.
#ifndef TAVRIN_TESTS_SUPPORT_WAIT_H
#define TAVRIN_TESTS_SUPPORT_WAIT_H

#include <chrono>
#include <thread>

namespace tavrin_test {

// True as soon as cond() is; false when it still is not after `ms`.
template <class Cond> bool eventually(Cond cond, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return cond();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace tavrin_test

#endif
