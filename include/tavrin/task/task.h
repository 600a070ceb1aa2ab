/// @file
/// @brief A unit of network and timer work run by one TaskScheduler.
#ifndef TAVRIN_TASK_TASK_H
#define TAVRIN_TASK_TASK_H

#include <apr_network_io.h>
#include <apr_poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin/common/export.h"

namespace Tavrin {

class TaskScheduler;
class TaskMgr;

/// A Task lives on exactly one TaskScheduler: the task manager places it there
/// (TaskMgr::request) and from then on every callback of the task (execute,
/// notifyExpires, notifyError, CheckTimeoutEvent) and its destructor run on
/// that scheduler's thread, one at a time.
///
/// Life cycle: constructed by the client -> placed and requested by TaskMgr ->
/// first execute(nullptr) on the scheduler thread -> registrations and
/// callbacks -> TaskMgr::destroyTask (or TaskScheduler::destroyTask) from a
/// client thread -> deleted through the virtual destructor by the scheduler
/// thread. A placed task must not be deleted in any other way. Before it is
/// deleted, the task's destructor should unregister its network event (the
/// scheduler also drops a registration that is still in its poll set, so a
/// forgotten one cannot outlive the task).
///
/// Thread-safety: the registration operations may be called from any thread
/// (including from the task's own callbacks: the scheduler's locks are
/// re-entrant); they REQUIRE the task to have been placed on a scheduler and
/// log a warning and do nothing otherwise.
class TAVRIN_API Task {
public:
  /// Bytes of the name, NUL included.
  static constexpr std::size_t NAME_SIZE = 64;

  /// Copies at most NAME_SIZE - 1 characters of `name` (null: empty name).
  /// The task is not placed: no scheduler, no registration, request time 0.
  explicit Task(const char* name);
  /// A task with an empty name (see Task(const char*)).
  Task();
  /// Copies every field: name, request time, descriptor, scheduler. The copy
  /// is in no poll set and no scheduler set, but counts as placed on the
  /// same scheduler: its registrations act there.
  Task(const Task& other);
  /// Copies the same fields as the copy constructor. REQUIRES: this task is
  /// not registered in a poll set (that registration would stay there, no
  /// longer known to the task).
  Task& operator=(const Task& other);
  /// Does nothing itself. A placed task is deleted on its scheduler thread
  /// (see the class).
  virtual ~Task();

  /// @name Callbacks, run on the scheduler thread
  ///@{

  /// Does the task's work. `event` is null for a requested start (TaskMgr::request,
  /// TaskScheduler::requestTask), otherwise the poll result for the task's socket
  /// (rtnevents holds what fired). False makes the scheduler call notifyError()
  /// at once, in the same turn.
  virtual bool execute(const apr_pollfd_t* event) = 0;
  /// The armed time event's request time has passed. Called on every turn until
  /// the task disarms it (unregisterTimeEvent) or moves the request time later.
  /// False makes the scheduler call notifyError() at once.
  virtual bool notifyExpires() = 0;
  /// The previous callback (execute or notifyExpires) returned false.
  virtual void notifyError() = 0;
  ///@}

  /// The scheduler the task was placed on; null before placement. Any thread.
  virtual TaskScheduler* getScheduler();

  /// @name Registrations, any thread
  ///@{

  /// Arms the time event `delay` microseconds from now on the scheduler clock
  /// (TaskScheduler::now()). It fires on the first turn that begins at or after
  /// that request time (never before, and within about a millisecond of it). The request time never
  /// moves earlier: arming with a shorter delay while a later time is armed keeps the later time.
  /// Arming twice keeps one event.
  virtual void registerTimeEvent(std::int64_t delay);
  /// Disarms the time event; the request time stays as it was, so a later
  /// registerTimeEvent with a shorter delay still keeps it. Once it returns,
  /// notifyExpires() is not called for the event (from another thread it
  /// waits for an expiry pass under way).
  virtual void unregisterTimeEvent();

  /// Starts polling `socket` for `events` (APR_POLLIN, APR_POLLOUT, ...). The
  /// scheduler thread polls the new registration from its next turn on (a call
  /// from another thread wakes its poll for that).
  /// Registering again replaces the earlier registration.
  ///
  /// Result: APR_SUCCESS when the socket is now in the scheduler's poll set.
  /// A poll set holds at most TaskScheduler::getPollsetCapacity() descriptors
  /// (TaskScheduler::POLLSET_CAPACITY, 54, unless raised);
  /// beyond that it refuses the socket (APR_ENOMEM). That failure, and any other
  /// refusal (APR_EINVAL when the task is not placed or the socket is null), is
  /// logged through log_warnx and returned: the task then gets no network events
  /// for this socket (its time events and time-out checks still run), so a caller
  /// that needs the socket must treat a non-success result as a failed
  /// connection.
  virtual apr_status_t registerNetworkEvent(apr_socket_t* socket, int events);
  /// Stops polling the registered socket and keeps `socket` (when not null) in
  /// the descriptor for a later updateNetworkEvent(nullptr, events). Wakes the
  /// scheduler's poll first so that a caller on another thread does not wait
  /// for a whole poll. Polls nothing new when the task is not in the poll set.
  virtual void unregisterNetworkEvent(apr_socket_t* socket);
  /// Replaces the polled socket (when `socket` is not null) and the events.
  /// Same result as registerNetworkEvent. On a task that never registered it
  /// behaves as registerNetworkEvent(socket, events) (APR_EINVAL for a null
  /// socket).
  virtual apr_status_t updateNetworkEvent(apr_socket_t* socket, int events);

  /// Joins the time-out check. Without a deadline (setTimeoutDeadline()) it
  /// is the periodic one: CheckTimeoutEvent every
  /// TaskScheduler::TURNS_PER_TIMEOUT_CHECK turns or
  /// TaskScheduler::TIMEOUT_CHECK_INTERVAL, whichever comes first. With a
  /// deadline, CheckTimeoutEvent runs once when the deadline has come (see
  /// setTimeoutDeadline()). Joining twice changes nothing.
  virtual void RegisterTimeoutEvent();
  /// Leaves the time-out check. Once it returns, CheckTimeoutEvent()
  /// is not called again (from another thread it waits for a check pass
  /// under way).
  virtual void UnregisterTimeoutEvent();
  ///@}

  /// @name Time-out check deadline, any thread
  ///@{

  /// No deadline: the task takes part in the periodic time-out check.
  static constexpr std::int64_t PERIODIC_TIMEOUT_CHECK = INT64_MIN;
  /// A deadline that never comes: the check does not call the task until it
  /// is given another deadline.
  static constexpr std::int64_t NO_TIMEOUT_DUE = INT64_MAX;

  /// Tells the scheduler the earliest time (scheduler clock, microseconds) at
  /// which CheckTimeoutEvent() can find a time-out. A task that has joined the
  /// time-out check (RegisterTimeoutEvent) and has a deadline is not checked
  /// periodically: its CheckTimeoutEvent() runs once, in the first turn that
  /// ends at or after `due` (a wake-up is timed for it), and then not again
  /// until the task sets a deadline anew (typically from that very
  /// CheckTimeoutEvent, when the time-out has moved later meanwhile). So a
  /// task whose time-out moves later on every received message need not tell
  /// the scheduler each time: it looks again at the deadline it set.
  /// NO_TIMEOUT_DUE: never checked; PERIODIC_TIMEOUT_CHECK (the initial
  /// value): the periodic check. The deadline belongs to the task and is kept
  /// while it is not in the check and when it is placed on another scheduler;
  /// it takes effect at once where the task has joined the check. A task that
  /// is not placed keeps it for later (no warning).
  void setTimeoutDeadline(std::int64_t due);
  /// The deadline last set (PERIODIC_TIMEOUT_CHECK when none).
  std::int64_t getTimeoutDeadline() const {
    return m_timeoutDeadline.load(std::memory_order_acquire);
  }
  ///@}

  /// Periodic time-out check, on the scheduler thread; the result is ignored by
  /// the scheduler (true conventionally means "timed out, acted on it").
  virtual bool CheckTimeoutEvent() = 0;

  /// The NUL-terminated name given at construction.
  const char* getName() const { return m_name; }

protected:
  /// The time (scheduler clock, microseconds) from which the time event fires;
  /// 0 before the first registerTimeEvent.
  std::int64_t getRequestTime() const { return m_requestTime.load(std::memory_order_acquire); }

private:
  friend class TaskScheduler;
  friend class TaskMgr;

  void attachScheduler(TaskScheduler* scheduler) {
    m_scheduler.store(scheduler, std::memory_order_release);
  }
  /// Takes this task out of every set of `previous` (requests, time events,
  /// time-out check, poll set), once the task has been placed elsewhere.
  void leaveScheduler(TaskScheduler* previous);
  apr_pollfd_t* getDescriptor() { return &m_descriptor; }
  void copyFrom(const Task& other);

  char m_name[NAME_SIZE];
  /// Written by registerTimeEvent on any thread, read by the scheduler thread.
  std::atomic<std::int64_t> m_requestTime;
  /// Written by setTimeoutDeadline under the time-out lock of the scheduler
  /// the task is placed on (when placed), read by that scheduler.
  std::atomic<std::int64_t> m_timeoutDeadline{PERIODIC_TIMEOUT_CHECK};
  /// Handed to the poll set; the pool is always null, client_data is this task.
  /// Written and read under the scheduler's poll lock.
  apr_pollfd_t m_descriptor;
  std::atomic<TaskScheduler*> m_scheduler;
  /// True while the descriptor is in the poll set; changed under the poll lock,
  /// read without it for a quick look.
  std::atomic<bool> m_inPollSet;
};

} // namespace Tavrin

#endif
