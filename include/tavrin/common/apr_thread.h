/// @file
/// @brief A joinable thread with a cooperative stop flag.
#ifndef TAVRIN_COMMON_APR_THREAD_H
#define TAVRIN_COMMON_APR_THREAD_H

#include <apr_thread_proc.h>

#include <atomic>

#include "tavrin/common/apr_object.h"
#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"

namespace Tavrin {

/// @brief A joinable APR thread that runs one body function.
///
/// Life cycle: idle -> start() -> running -> body returns -> finished ->
/// wait() joins -> idle. The owner calls stop() and wait() before destroying
/// the object or starting it again; the destructor neither stops nor joins.
///
/// The body receives the address of the stop flag and should return soon after
/// it becomes true. The flag is atomic because another thread sets it.
///
/// Thread-safety: start(), wait(), stop() and the getters may be called from
/// any thread; start() and wait() are serialised by an internal lock (a
/// wait() that blocks in the join holds it).
class TAVRIN_API AprThread : public AprObject {
public:
  /// Recorded with the thread but not applied to it.
  enum Policy {
    POLICY_NONE = -1,   ///< No policy asked for (the default).
    POLICY_OTHER = 0,   ///< The normal time-sharing policy.
    POLICY_REALTIME = 1 ///< A real-time policy.
  };
  /// Priority value meaning "inherit the creating thread's priority".
  static constexpr int PRIO_INHERIT = -1;

  /// The stop flag handed to the body; true once stop() was called.
  using StopFlag = std::atomic<bool>;
  /// The thread's body: runs on the new thread with the stop flag (owned by
  /// the AprThread) and the argument given to start().
  using Body = void (*)(StopFlag* stop, void* argument);

  /// An idle thread object with POLICY_NONE and PRIO_INHERIT.
  AprThread();
  /// An idle thread object recording `policy` and `priority`.
  AprThread(Policy policy, int priority);
  /// Releases the pool. The thread must have been joined (wait()): the
  /// destructor neither stops nor joins it.
  virtual ~AprThread();

  /// Starts a joinable thread that runs `body(stop flag, argument)`; the
  /// stop flag is cleared first and the policy and priority are recorded.
  /// `argument` is not owned and must outlive the run.
  /// Does nothing when already running or when body or argument is null.
  /// A failed creation prints "Create thread(%p) failed\n" on standard error
  /// and leaves the object idle.
  void start(Body body, void* argument, Policy policy = POLICY_NONE, int priority = PRIO_INHERIT);
  /// Asks the body to return; neither locks nor waits.
  void stop() { m_stop.store(true, std::memory_order_relaxed); }
  /// Joins the thread and releases it; true at once when there is none,
  /// false when the join fails (the handle is kept).
  bool wait();

  /// True from start() until the body has returned.
  /// Acquire: a caller that sees the run ended (isFinished() true, or
  /// isRunning() false after a start) also sees everything the body wrote.
  bool isRunning() const { return m_running.load(std::memory_order_acquire); }
  /// True once the body has returned, until the next start().
  bool isFinished() const { return m_finished.load(std::memory_order_acquire); }
  /// The policy recorded by start() (or the constructor); POLICY_NONE again
  /// after the body returns.
  Policy policy() const { return m_policy.load(std::memory_order_relaxed); }
  /// The priority recorded by start() (or the constructor); PRIO_INHERIT
  /// again after the body returns.
  int priority() const { return m_priority.load(std::memory_order_relaxed); }

private:
  bool setPolicyPriority(Policy policy, int priority);
  static void* APR_THREAD_FUNC threadStart(apr_thread_t* thread, void* self);

  std::atomic<Policy> m_policy;
  std::atomic<int> m_priority;
  Mutex m_lock;
  apr_thread_t* m_thread = nullptr;
  apr_threadattr_t* m_attr = nullptr;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_finished{false};
  Body m_body = nullptr;
  void* m_argument = nullptr;
  StopFlag m_stop{false};
};

} // namespace Tavrin

#endif
