/// @file
/// @brief One poll-driven thread that runs the callbacks of its tasks.
#ifndef TAVRIN_TASK_TASK_SCHEDULER_H
#define TAVRIN_TASK_TASK_SCHEDULER_H

#include <apr_poll.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "tavrin/common/apr_pool.h"
#include "tavrin/common/apr_thread.h"
#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"
#include "tavrin/common/spin_lock.h"
#include "tavrin/task/task.h"

namespace Tavrin {

namespace detail {
template <class P> class TimerHeap;
} // namespace detail

/// A scheduler owns a wakeable poll set (epoll where the system has it) of
/// getPollsetCapacity() descriptors, POLLSET_CAPACITY unless raised (see
/// TaskMgr::setPollsetCapacity), and one thread. Each turn of its loop:
///   1. polls (holding the poll lock) for as long as nothing can be due, by the
///      wait rule below;
///   2. depending on why the poll returned:
///      - interrupted (a wake-up): one requested start, then expired time
///        events;
///      - timed out: expired time events, then one requested start;
///      - descriptors ready: their execute(event), expired time events, one
///        requested start;
///      - other failure: "TaskScheduler::run => %s\n" on stderr, and the turn
///        is stretched to about POLL_TIMEOUT;
///   3. deletes the tasks handed over with destroyTask (a task that another
///      scheduler is still calling, see below, waits for a later turn);
///   4. calls CheckTimeoutEvent() on each task registered for it without a
///      deadline (address order) when TURNS_PER_TIMEOUT_CHECK turns or
///      TIMEOUT_CHECK_INTERVAL have passed since the last check, whichever
///      comes first; then on each registered task whose deadline
///      (Task::setTimeoutDeadline) has come (address order), once per
///      deadline set;
///   5. leaves the loop when the stop flag is set.
///
/// Requests are served one per turn, lowest task address first; a task requested
/// again before it was served is served once. An expired time event fires on
/// every turn until the task disarms it or moves it later. An expiry pass
/// notifies the tasks whose request time has come when it begins, lowest
/// address first; the armed events are kept in a heap by request time, so a
/// pass and the wait rule look at the due events only, and a pass allocates
/// nothing once its buffers have grown. A callback returning
/// false is followed by notifyError() on the same task in the same turn.
///
/// The wait rule (step 1): the poll waits
///   - not at all, when a request is waiting (unless the task served last
///     requested itself again from that start) or a time event came due
///     after the last expiry pass began;
///   - POLL_TIMEOUT, when a request is waiting that the task served last
///     made again, a fired time event is still armed (it is notified on
///     every turn), another thread waits for the poll lock, or a deletion
///     was put off;
///   - else until the earliest armed time event's request time, the earliest
///     time-out check deadline or, while a task without a deadline takes part
///     in the time-out check, the next periodic check, whichever is first
///     (rounded up to whole milliseconds: a time event never fires early);
///   - with neither, until woken.
/// Where the system has timer descriptors (Linux), a timer in the poll set
/// ends the wait at the microsecond the earliest time event is due (or the
/// latest due within WAKE_COALESCE of it), instead of at the next whole
/// millisecond; the poll's own time-out then covers only
/// the periodic time-out check (and cuts waits longer than MAX_WAIT). The timer takes
/// one place in the poll set beyond getPollsetCapacity().
///
/// Every operation that can make something due sooner from another thread
/// (requestTask, destroyTask, stop, registering a time event, joining the
/// time-out check, registering, updating or unregistering a network event)
/// wakes the poll; from the scheduler's own thread (a callback) none is needed,
/// since the next wait is computed after the callback has returned. An idle
/// scheduler therefore sleeps in its poll and costs no CPU.
///
/// A task placed on another scheduler (TaskMgr::request) leaves this one's
/// sets, including the ready descriptors of a turn under way that have not
/// been handed out yet (leave()). A callback of it that this scheduler has
/// already begun finishes here; until it has returned (and the notifyError()
/// that may follow it), no scheduler deletes the task.
///
/// Life cycle: constructed (poll set created; createOk() false when that failed,
/// and start() then does nothing) -> start() -> running -> stop() +
/// wait() -> destroyed. The destructor stops and joins a running thread itself.
/// Tasks still registered or waiting for deletion at destruction are not deleted.
///
/// Thread-safety: requestTask, destroyTask, stop and the Task registration
/// operations may be called from any thread; wait() from any thread but this
/// scheduler's own (it would join itself). Callbacks may call any registration
/// operation of their own scheduler: its locks are re-entrant.
class TAVRIN_API TaskScheduler {
public:
  /// Descriptors the poll set holds by default (the wake-up pipe comes on top).
  static constexpr unsigned int POLLSET_CAPACITY = 54;
  /// The largest capacity a poll set may be given.
  static constexpr unsigned int MAX_POLLSET_CAPACITY = 65536;
  /// The poll of a turn while something is due at once (see the wait rule),
  /// microseconds.
  static constexpr apr_interval_time_t POLL_TIMEOUT = 1000;
  /// Time events due within this many microseconds of the earliest one are
  /// notified together in one turn when the wake-up timer ends the wait (see
  /// the wait rule): the earliest waits that much longer at most.
  static constexpr std::int64_t WAKE_COALESCE = 250;
  /// Longest single wait of an idle loop, microseconds (a longer wait is cut
  /// into several turns).
  static constexpr apr_interval_time_t MAX_WAIT = 3600000000LL;
  /// Turns between two passes of the time-out check...
  static constexpr int TURNS_PER_TIMEOUT_CHECK = 500;
  /// ...or time between them, microseconds, whichever comes first.
  static constexpr std::int64_t TIMEOUT_CHECK_INTERVAL = 500000;
  /// Sleep between two looks at the deletion list in destroyTask, microseconds.
  static constexpr apr_interval_time_t DESTROY_CHECK_INTERVAL = 1000;

  /// Creates the poll set (capacity POLLSET_CAPACITY, wakeable, the EPOLL
  /// method, or the system's default where epoll is missing) in a pool that
  /// lives as long as this scheduler, and the (not started) thread.
  explicit TaskScheduler(unsigned int index);
  /// The same with a poll set of `capacity` descriptors (1 to
  /// MAX_POLLSET_CAPACITY; a value outside is taken as POLLSET_CAPACITY).
  TaskScheduler(unsigned int index, unsigned int capacity);
  virtual ~TaskScheduler();

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  /// Starts the thread running the loop. Does nothing when the poll set does
  /// not exist or the thread already runs. Policy and priority are recorded
  /// with the thread, not applied.
  void start(AprThread::Policy policy, int priority);
  /// Sets the stop flag and wakes the poll: the loop ends at the end of the
  /// current turn (or of the next one, when the flag was set just after its
  /// check). Does not wait.
  void stop();
  /// Joins the thread (nothing when it never started).
  void wait();

  /// The index given at construction (its position in the task manager).
  unsigned int getIndex() const { return m_index; }
  /// True when the poll set exists.
  bool createOk() const { return m_pollset != nullptr; }
  /// Descriptors the poll set holds at most; a registration beyond them is
  /// refused (APR_ENOMEM) and logged.
  unsigned int getPollsetCapacity() const { return m_capacity; }

  /// Queues `task` for one execute(nullptr) on this thread and wakes the poll.
  /// Does not set the task's scheduler (TaskMgr::request does).
  void requestTask(Task* task);
  /// Hands `task` over for deletion and waits until this scheduler's thread has
  /// deleted it and every task handed over before it (the wait ends when no
  /// task is left to delete, about 1 to 2 ms after the deletion; null is
  /// ignored). Handed over again before its deletion, a task is still deleted
  /// once. A task that a scheduler it has left is still calling (a callback
  /// begun before TaskMgr::request placed it here) is deleted on the first
  /// turn after that callback has returned; meanwhile the loop polls in
  /// POLL_TIMEOUT steps. So a caller on a scheduler thread must not destroy
  /// the task whose callback it is running, on any scheduler.
  /// The task is taken out of the time-event and time-out sets at once;
  /// until its deletion its other callbacks may still run. When the thread is
  /// not running, the waiting caller deletes the pending tasks itself. Called
  /// from this scheduler's own thread (a callback), it hands the task over and
  /// returns at once: the task is deleted at the end of the current turn,
  /// after the calling callback has returned.
  void destroyTask(Task* task);

  /// The scheduler clock: monotonic microseconds. Request times of time events
  /// are on this clock.
  static std::int64_t now();
  /// The scheduler whose thread is calling (from inside a callback), else null.
  static TaskScheduler* current();
  /// Number of loop turns begun since the thread started; a callback sees the
  /// number of its own turn (the first turn is 1). For diagnostics and tests.
  std::uint64_t getTurnCount() const { return m_turns.load(std::memory_order_acquire); }
  /// True from start() until the loop has ended (stop() seen); any thread.
  bool isRunning() const { return m_thread->isRunning(); }
  /// Policy recorded with the running thread (-1 when idle).
  AprThread::Policy threadPolicy() const { return m_thread->policy(); }
  /// Priority recorded with the running thread (-1 when idle).
  int threadPriority() const { return m_thread->priority(); }

protected:
  friend class Task;

  /// Adds the task's descriptor to the poll set (poll lock); the add's status,
  /// logged when it is not APR_SUCCESS.
  apr_status_t registerNetworkEvent(Task* task);
  /// When the task registered: removes its descriptor (poll lock). The
  /// descriptor keeps its type and, when `keep` is not null and the type is a
  /// socket, takes `keep` as its socket.
  void unregisterNetworkEvent(Task* task, apr_socket_t* keep);
  /// Adds the task to the time-event set (time-event lock; once only) and
  /// wakes the poll from another thread. The request time is set by
  /// Task::registerTimeEvent, which holds the time-event lock around both.
  void registerTimeEvent(Task* task);
  /// Removes the task from the time-event set (time-event lock).
  void unregisterTimeEvent(Task* task);
  /// Files an armed task again under its request time, which was changed
  /// otherwise than by registerTimeEvent (an assignment); time-event lock.
  void refileTimeEvent(Task* task);
  /// Adds the task to the time-out check set (time-out lock); the first task
  /// to join wakes the poll from another thread.
  void RegisterTimeoutEvent(Task* task);
  /// Removes the task from the time-out check set (time-out lock).
  void UnregisterTimeoutEvent(Task* task);
  /// Files a task that has joined the time-out check by its deadline: in the
  /// periodic set without one, else in the deadline heap; nothing for a task
  /// that has not joined. True when the loop must be woken from another
  /// thread to see it (its wait may end later). REQUIRES the time-out lock.
  bool fileTimeoutCheck(Task* task);

  /// Takes `task` out of everything this scheduler holds for it (request,
  /// time-event, time-out and poll sets, and the ready descriptors of a turn
  /// under way not yet handed out), once it has been placed elsewhere. A
  /// callback of it already begun still runs to its end: deletions wait for
  /// it (see calledAnywhere). Any thread, including this scheduler's own.
  void leave(Task* task);
  /// True while a scheduler (any one alive) is inside execute() or the
  /// notifyError() after it for `task`.
  static bool calledAnywhere(const Task* task);

  /// The thread body; does nothing for a null scheduler or a set stop flag.
  static void run(AprThread::StopFlag* stop, void* scheduler);

private:
  class PollLockGuard;

  /// The poll's time-out for the coming turn by the wait rule (-1: until
  /// woken); `nextCheck` is when the time-out check is due by time.
  apr_interval_time_t nextWait(std::int64_t nextCheck);
  /// The wait of nextWait(), which also clears an expired wake-up timer.
  apr_interval_time_t computeWait(std::int64_t nextCheck);
  /// Wakes the poll when called from another thread than this scheduler's.
  void wakeFromOtherThread();
  /// Sets the wake-up timer to `due` (scheduler clock; INT64_MAX: off) unless
  /// it is set there already; false when there is no timer or setting it
  /// failed (the poll's own time-out must then cover `due`). Loop thread.
  bool setWakeTimer(std::int64_t due);
  /// Notes that the wake-up timer expired: it stays ready in the poll set
  /// until the next setWakeTimer() sets it again (which also clears the
  /// expiry, so no read is needed) or, when none comes, clearFiredWakeTimer().
  void wakeTimerFired();
  /// Disarms an expired wake-up timer that was not set again, so that it is
  /// no longer ready. Loop thread.
  void clearFiredWakeTimer();
  void executeNetworkEvent(const apr_pollfd_t* events, int count);
  void executeRequest();
  void notifyExpires();
  void CheckTimeout();
  /// Calls CheckTimeoutEvent() on the tasks whose deadline has come, each
  /// once per deadline set (time-out lock).
  void checkTimeoutDeadlines();
  void DelNoUseTask();
  void removeTask(Task* task);
  /// Fills the task's descriptor with `socket` (or, when `keepSocket` and
  /// `socket` is null, the socket registered before) and `events`, replacing a
  /// registration still in the poll set, and adds it; logs a refusal.
  apr_status_t setNetworkEvent(Task* task, apr_socket_t* socket, int events, bool keepSocket);
  /// Takes the task's descriptor out of the poll set; REQUIRES the poll lock.
  void removeDescriptor(Task* task);
  /// Erases a deleted task's address from every set.
  void forgetTask(Task* task);

  /// Declared first so that it is destroyed last: the poll set lives in it.
  AprPool m_pool;
  apr_pollset_t* m_pollset = nullptr;
  std::set<Task*> m_requests; // request lock
  // The armed time events by request time (time-event lock): the wait and the
  // expiry pass look at the due ones only.
  std::unique_ptr<detail::TimerHeap<Task*>> m_timeEvents;
  std::list<Task*> m_deletions; // deletion lock
  std::set<Task*> m_timeouts;   // timeout lock
  // The tasks of the time-out check that set a deadline, by deadline (timeout
  // lock); a task is either here or in m_timeouts. A checked deadline stays
  // filed as Task::NO_TIMEOUT_DUE until the task sets another.
  std::unique_ptr<detail::TimerHeap<Task*>> m_timeoutDeadlines;
  // The tasks whose descriptor is in the poll set (poll lock): their number
  // is held to m_capacity, and a task is removed from the set it is in.
  std::unordered_set<Task*> m_registered;
  // The due tasks of one expiry pass (time-event lock) and of one time-out check
  // (timeout lock), kept so that the passes allocate nothing.
  std::vector<Task*> m_expiring;
  std::vector<Task*> m_checking;
  std::vector<Task*> m_deadlineDue;
  unsigned int m_index;
  unsigned int m_capacity = POLLSET_CAPACITY;
  SpinLock m_requestLock;
  Mutex m_timeEventLock;
  Mutex m_deletionLock;
  Mutex m_timeoutLock;
  Mutex m_pollLock;
  AprThread* m_thread = nullptr;
  std::atomic<std::uint64_t> m_turns{0};
  /// Other threads waiting for the poll lock: the loop keeps its polls short
  /// until they have it.
  std::atomic<int> m_pollWaiters{0};

  /// The tasks of the descriptors the last poll found ready, in the poll's
  /// order; an entry is cleared when it is handed out or when its task leaves
  /// (ready lock).
  std::vector<Task*> m_ready;
  Mutex m_readyLock;
  /// A timer descriptor in the poll set (-1 where the system has none): the
  /// poll counts whole milliseconds, the timer wakes it at the microsecond a
  /// time event is due. Set by the loop thread only.
  int m_timerFd = -1;
  apr_pollfd_t m_timerDescriptor{};
  /// When the timer is set to expire; INT64_MAX: off; TIMER_FIRED: expired
  /// and still ready.
  static constexpr std::int64_t TIMER_FIRED = INT64_MIN;
  std::int64_t m_timerDue = INT64_MAX;
  /// The task whose execute() (and the notifyError() after it) this
  /// scheduler's thread is running from the network or request phase; set
  /// under the ready or request lock together with taking the task.
  std::atomic<const Task*> m_calling{nullptr};
};

} // namespace Tavrin

#endif
