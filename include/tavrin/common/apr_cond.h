/// @file
/// @brief A settable event on an APR mutex and condition variable.
#ifndef TAVRIN_COMMON_APR_COND_H
#define TAVRIN_COMMON_APR_COND_H

#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>

#include "tavrin/common/apr_object.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief An event that threads wait for and another thread sets.
///
/// Clear or signalled. A manual-reset event stays signalled after waiters
/// return, until reset(); an automatic-reset one is consumed by the one waiter
/// that returns. set() wakes at most one waiter in either mode.
///
/// Thread-safety: all operations may be called from any thread.
class TAVRIN_API AprCond : public AprObject {
public:
  /// A clear event. `manualReset` true: it stays signalled until reset();
  /// false: each successful wait consumes the signal. The mutex and condition
  /// live in the object's pool.
  explicit AprCond(bool manualReset);
  /// Destroys the condition and mutex. No thread may still wait on it.
  virtual ~AprCond();

  /// Signals the event and wakes at most one waiting thread. A set on an
  /// already signalled event changes nothing (signals do not count up).
  void set();
  /// Blocks until signalled; always true.
  bool wait();
  /// Waits at most `timeout` microseconds for each wake-up; false on time-out.
  /// A signal that arrives after the time-out stays set for the next waiter.
  bool timedwait(apr_interval_time_t timeout);
  /// Clears the event; later waits block until the next set().
  void reset();
  /// True while a thread blocks in wait() (not timedwait()).
  bool is_waiting_status();

private:
  apr_thread_mutex_t* m_mutex = nullptr;
  apr_thread_cond_t* m_cond = nullptr;
  bool m_signalled = false;
  bool m_manualReset;
  bool m_waiting = false;
};

} // namespace Tavrin

#endif
