#include "tavrin/task/task_scheduler.h"

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_time.h>
#if defined(__linux__)
#include <sys/timerfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "task/timer_heap.h"
#include "tavrin/common/log.h"

namespace Tavrin {

namespace {

// Statuses of the original platform's socket layer that the loop treats like
// their APR counterparts.
constexpr apr_status_t kSystemSocketInterrupted = 730004;
constexpr apr_status_t kSystemSocketTimedOut = 730060;
constexpr apr_status_t kSystemWaitTimeout = 720258;

constexpr std::size_t kErrorTextSize = 4096;

// The scheduler whose loop runs on this thread.
thread_local TaskScheduler* t_current = nullptr;
// Of the loop on this thread: when its last expiry pass began, and whether the
// task its last request served requested itself again from that start.
thread_local std::int64_t t_expiryPass = INT64_MIN;
thread_local bool t_requestedAgain = false;

// Every scheduler alive, for the look whether any of them is still calling a
// task about to be deleted. Never torn down: a scheduler may outlive the
// static objects of the library.
std::mutex& registryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::vector<TaskScheduler*>& registry() {
  static std::vector<TaskScheduler*>* schedulers = new std::vector<TaskScheduler*>;
  return *schedulers;
}

bool isInterrupted(apr_status_t status) {
  return APR_STATUS_IS_EINTR(status) || status == kSystemSocketInterrupted;
}

bool isTimeout(apr_status_t status) {
  return APR_STATUS_IS_TIMEUP(status) || status == kSystemSocketTimedOut ||
         status == kSystemWaitTimeout;
}

} // namespace

// Holds the poll lock. The loop holds it for every poll, which may last until
// the next wake-up: a thread other than the loop's own wakes the poll first
// and, until it holds the lock, keeps the loop's polls short (the loop may
// take the lock again before this thread gets it).
class TaskScheduler::PollLockGuard {
public:
  explicit PollLockGuard(TaskScheduler& scheduler) : m_scheduler(scheduler) {
    const bool otherThread = t_current != &scheduler;
    if (otherThread) {
      m_scheduler.m_pollWaiters.fetch_add(1, std::memory_order_acq_rel);
      if (m_scheduler.m_pollset != nullptr) {
        apr_pollset_wakeup(m_scheduler.m_pollset);
      }
    }
    m_scheduler.m_pollLock.Lock();
    if (otherThread) {
      m_scheduler.m_pollWaiters.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  ~PollLockGuard() { m_scheduler.m_pollLock.Unlock(); }
  PollLockGuard(const PollLockGuard&) = delete;
  PollLockGuard& operator=(const PollLockGuard&) = delete;

private:
  TaskScheduler& m_scheduler;
};

TaskScheduler::TaskScheduler(unsigned int index) : TaskScheduler(index, POLLSET_CAPACITY) {}

TaskScheduler::TaskScheduler(unsigned int index, unsigned int capacity)
    : m_timeEvents(new detail::TimerHeap<Task*>), m_timeoutDeadlines(new detail::TimerHeap<Task*>),
      m_index(index),
      m_capacity(capacity >= 1 && capacity <= MAX_POLLSET_CAPACITY ? capacity : POLLSET_CAPACITY),
      m_thread(new AprThread(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT)) {
  // epoll: a wake-up costs the ready descriptors, not a scan of all of them.
  // Level-triggered like poll, with the same events (hang-up and error are
  // always reported); APR falls back to its default method where epoll is
  // missing. The capacity is kept here (registerNetworkEvent), since the
  // epoll method does not bound the set itself.
  // One more place for the wake-up timer.
  if (m_pool.guts() == nullptr ||
      apr_pollset_create_ex(&m_pollset, m_capacity + 1, m_pool.guts(), APR_POLLSET_WAKEABLE,
                            APR_POLLSET_EPOLL) != APR_SUCCESS) {
    m_pollset = nullptr;
  }
#if defined(__linux__)
  if (m_pollset != nullptr) {
    // Without it (no descriptor left, say) the poll's time-out alone times
    // the events, to the next whole millisecond.
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    apr_file_t* file = nullptr;
    apr_os_file_t fd = m_timerFd;
    if (m_timerFd >= 0 &&
        apr_os_file_put(&file, &fd, APR_FOPEN_READ, m_pool.guts()) == APR_SUCCESS) {
      m_timerDescriptor.p = nullptr;
      m_timerDescriptor.desc_type = APR_POLL_FILE;
      m_timerDescriptor.reqevents = APR_POLLIN;
      m_timerDescriptor.desc.f = file;
      m_timerDescriptor.client_data = &m_timerDescriptor;
      if (apr_pollset_add(m_pollset, &m_timerDescriptor) != APR_SUCCESS) {
        close(m_timerFd);
        m_timerFd = -1;
      }
    } else if (m_timerFd >= 0) {
      close(m_timerFd);
      m_timerFd = -1;
    }
  }
#endif
  m_ready.reserve(m_capacity + 2);
  std::lock_guard<std::mutex> guard(registryLock());
  registry().push_back(this);
}

TaskScheduler::~TaskScheduler() {
  // A thread that never started joins at once.
  stop();
  wait();
  {
    std::lock_guard<std::mutex> guard(registryLock());
    std::vector<TaskScheduler*>& schedulers = registry();
    schedulers.erase(std::remove(schedulers.begin(), schedulers.end(), this), schedulers.end());
  }
  {
    MutexLock guard(m_pollLock);
    if (m_pollset != nullptr) {
      apr_pollset_destroy(m_pollset);
      m_pollset = nullptr;
    }
  }
#if defined(__linux__)
  if (m_timerFd >= 0) {
    close(m_timerFd);
    m_timerFd = -1;
  }
#endif
  delete m_thread;
  m_thread = nullptr;
}

void TaskScheduler::start(AprThread::Policy policy, int priority) {
  if (m_pollset == nullptr) {
    return;
  }
  m_thread->start(&TaskScheduler::run, this, policy, priority);
}

void TaskScheduler::stop() {
  m_thread->stop();
  if (m_pollset != nullptr) {
    apr_pollset_wakeup(m_pollset);
  }
}

void TaskScheduler::wait() { m_thread->wait(); }

std::int64_t TaskScheduler::now() { return platform::monotonicMicros(); }

TaskScheduler* TaskScheduler::current() { return t_current; }

void TaskScheduler::requestTask(Task* task) {
  if (task == nullptr) {
    return;
  }
  {
    SpinLockHolder guard(m_requestLock);
    m_requests.insert(task);
  }
  wakeFromOtherThread();
}

void TaskScheduler::wakeFromOtherThread() {
  if (t_current != this && m_pollset != nullptr) {
    apr_pollset_wakeup(m_pollset);
  }
}

void TaskScheduler::destroyTask(Task* task) {
  if (task == nullptr) {
    return;
  }
  {
    MutexLock guard(m_deletionLock);
    // Handed over twice before its deletion, it must still be deleted once.
    if (std::find(m_deletions.begin(), m_deletions.end(), task) == m_deletions.end()) {
      m_deletions.push_back(task);
    }
  }
  {
    MutexLock guard(m_timeEventLock);
    m_timeEvents->erase(task);
  }
  {
    MutexLock guard(m_timeoutLock);
    m_timeouts.erase(task);
    m_timeoutDeadlines->erase(task);
  }
  if (t_current == this) {
    // Waiting here would wait for this very thread: the task goes at the end
    // of the current turn.
    return;
  }
  // The deletion comes at the end of the turn this wake-up ends.
  wakeFromOtherThread();
  for (;;) {
    bool empty;
    {
      MutexLock guard(m_deletionLock);
      if (!m_deletions.empty() && !m_thread->isRunning()) {
        // No loop will come for them: nothing else runs callbacks of this
        // scheduler now, so the caller may delete them itself.
        DelNoUseTask();
      }
      empty = m_deletions.empty();
    }
    apr_sleep(DESTROY_CHECK_INTERVAL);
    if (empty) {
      return;
    }
  }
}

// ---- Registrations ---------------------------------------------------------

apr_status_t TaskScheduler::registerNetworkEvent(Task* task) {
  PollLockGuard guard(*this);
  if (m_pollset == nullptr) {
    return APR_EINVAL;
  }
  removeDescriptor(task);
  const apr_status_t status = m_registered.size() >= m_capacity
                                  ? APR_ENOMEM
                                  : apr_pollset_add(m_pollset, task->getDescriptor());
  if (status == APR_SUCCESS) {
    task->m_inPollSet.store(true, std::memory_order_relaxed);
    m_registered.insert(task);
  } else {
    char text[256];
    apr_strerror(status, text, sizeof text);
    log_warnx("Scheduler[%u]: poll set refused the socket %p of task %s (it holds at most %u): "
              "%s; the task gets no network events\n",
              m_index, static_cast<void*>(task->getDescriptor()->desc.s), task->getName(),
              m_capacity, text);
  }
  return status;
}

apr_status_t TaskScheduler::setNetworkEvent(Task* task, apr_socket_t* socket, int events,
                                            bool keepSocket) {
  // From another thread this wakes the poll: the new registration is polled
  // from the turn that follows.
  PollLockGuard guard(*this);
  apr_pollfd_t* descriptor = task->getDescriptor();
  if (task->m_inPollSet.load(std::memory_order_relaxed)) {
    removeDescriptor(task);
  }
  if (socket == nullptr && keepSocket && descriptor->desc_type == APR_POLL_SOCKET) {
    socket = descriptor->desc.s;
  }
  if (socket == nullptr) {
    log_warnx("Scheduler[%u]: task %s registered no socket for its network event\n", m_index,
              task->getName());
    return APR_EINVAL;
  }
  descriptor->p = nullptr;
  descriptor->desc_type = APR_POLL_SOCKET;
  descriptor->reqevents = static_cast<apr_int16_t>(events);
  descriptor->rtnevents = 0;
  descriptor->desc.s = socket;
  descriptor->client_data = task;
  return registerNetworkEvent(task);
}

void TaskScheduler::unregisterNetworkEvent(Task* task, apr_socket_t* keep) {
  if (m_pollset == nullptr ||
      (!task->m_inPollSet.load(std::memory_order_relaxed) && keep == nullptr)) {
    return;
  }
  PollLockGuard guard(*this);
  removeDescriptor(task);
  apr_pollfd_t* descriptor = task->getDescriptor();
  if (keep != nullptr && descriptor->desc_type == APR_POLL_SOCKET) {
    descriptor->desc.s = keep;
  }
}

void TaskScheduler::removeDescriptor(Task* task) {
  if (m_pollset != nullptr && m_registered.erase(task) != 0) {
    // A socket closed while registered has already left the kernel's set
    // (the removal then reports it not found); its place is free either way.
    apr_pollset_remove(m_pollset, task->getDescriptor());
  }
  task->m_inPollSet.store(false, std::memory_order_relaxed);
}

void TaskScheduler::registerTimeEvent(Task* task) {
  {
    MutexLock guard(m_timeEventLock);
    m_timeEvents->set(task, task->getRequestTime());
  }
  // The loop may be waiting for a later time, or for nothing.
  wakeFromOtherThread();
}

void TaskScheduler::unregisterTimeEvent(Task* task) {
  MutexLock guard(m_timeEventLock);
  m_timeEvents->erase(task);
}

void TaskScheduler::refileTimeEvent(Task* task) {
  bool armed;
  {
    MutexLock guard(m_timeEventLock);
    armed = m_timeEvents->contains(task);
    if (armed) {
      m_timeEvents->set(task, task->getRequestTime());
    }
  }
  if (armed) {
    wakeFromOtherThread();
  }
}

void TaskScheduler::RegisterTimeoutEvent(Task* task) {
  bool wake = false;
  {
    MutexLock guard(m_timeoutLock);
    if (m_timeouts.count(task) == 0 && !m_timeoutDeadlines->contains(task)) {
      const std::int64_t due = task->getTimeoutDeadline();
      if (due == Task::PERIODIC_TIMEOUT_CHECK) {
        // With no task in the periodic check the loop does not wait for it.
        wake = m_timeouts.empty();
        m_timeouts.insert(task);
      } else {
        // The loop waits for the earliest deadline only.
        wake = due < m_timeoutDeadlines->earliest();
        m_timeoutDeadlines->set(task, due);
      }
    }
  }
  if (wake) {
    wakeFromOtherThread();
  }
}

void TaskScheduler::UnregisterTimeoutEvent(Task* task) {
  MutexLock guard(m_timeoutLock);
  m_timeouts.erase(task);
  m_timeoutDeadlines->erase(task);
}

bool TaskScheduler::fileTimeoutCheck(Task* task) {
  const bool periodic = m_timeouts.count(task) != 0;
  if (!periodic && !m_timeoutDeadlines->contains(task)) {
    // Not in the check: the deadline waits for RegisterTimeoutEvent.
    return false;
  }
  const std::int64_t due = task->getTimeoutDeadline();
  if (due == Task::PERIODIC_TIMEOUT_CHECK) {
    if (periodic) {
      return false;
    }
    m_timeoutDeadlines->erase(task);
    const bool first = m_timeouts.empty();
    m_timeouts.insert(task);
    return first;
  }
  if (periodic) {
    m_timeouts.erase(task);
  }
  // A deadline moved later needs no wake-up: the loop wakes at the earlier
  // one, finds nothing due and waits again.
  const bool earlier = due < m_timeoutDeadlines->earliest();
  m_timeoutDeadlines->set(task, due);
  return earlier;
}

// ---- The loop --------------------------------------------------------------

void TaskScheduler::run(AprThread::StopFlag* stop, void* argument) {
  TaskScheduler* self = static_cast<TaskScheduler*>(argument);
  if (self == nullptr || stop == nullptr || stop->load(std::memory_order_acquire) ||
      self->m_pollset == nullptr) {
    return;
  }
  t_current = self;
  self->m_turns.store(0, std::memory_order_release);
  int countdown = TURNS_PER_TIMEOUT_CHECK;
  std::int64_t nextCheck = now() + TIMEOUT_CHECK_INTERVAL;
  for (;;) {
    self->m_turns.fetch_add(1, std::memory_order_acq_rel);
    apr_int32_t count = 0;
    const apr_pollfd_t* events = nullptr;
    apr_status_t status;
    {
      // Computed before the poll lock is taken: an operation of another
      // thread that comes after this look wakes the poll (the wake-up stays
      // pending until the poll drains it), so nothing is missed.
      const apr_interval_time_t wait = self->nextWait(nextCheck);
      MutexLock guard(self->m_pollLock);
      status = apr_pollset_poll(self->m_pollset, wait, &count, &events);
      // Taken while the poll lock is still held: a task that leaves this
      // scheduler (leave() takes the poll lock first) finds its entry here.
      MutexLock ready(self->m_readyLock);
      self->m_ready.clear();
      if (status == APR_SUCCESS && events != nullptr) {
        for (apr_int32_t i = 0; i < count; ++i) {
          if (events[i].client_data == &self->m_timerDescriptor) {
            // The wake-up timer: no task to call; the turn's expiry pass
            // follows, and the next wait sets the timer again.
            self->wakeTimerFired();
            self->m_ready.push_back(nullptr);
          } else {
            self->m_ready.push_back(static_cast<Task*>(events[i].client_data));
          }
        }
      }
    }
    if (isInterrupted(status)) {
      self->executeRequest();
      self->notifyExpires();
    } else if (isTimeout(status)) {
      self->notifyExpires();
      self->executeRequest();
    } else if (status == APR_SUCCESS) {
      self->executeNetworkEvent(events, count);
      self->notifyExpires();
      self->executeRequest();
    } else {
      char text[kErrorTextSize];
      apr_strerror(status, text, sizeof text);
      std::fprintf(stderr, "TaskScheduler::run => %s\n", text);
      // A poll that fails at once would otherwise make the loop spin (and
      // flood stderr); the turn keeps about the length of a poll time-out.
      apr_sleep(POLL_TIMEOUT);
    }
    self->DelNoUseTask();
    if (--countdown == 0 || now() >= nextCheck) {
      self->CheckTimeout();
      countdown = TURNS_PER_TIMEOUT_CHECK;
      nextCheck = now() + TIMEOUT_CHECK_INTERVAL;
    }
    self->checkTimeoutDeadlines();
    if (stop->load(std::memory_order_acquire)) {
      break;
    }
  }
  t_current = nullptr;
}

apr_interval_time_t TaskScheduler::nextWait(std::int64_t nextCheck) {
  const apr_interval_time_t wait = computeWait(nextCheck);
  // A wait that did not set the expired timer again: it would end the poll
  // at once.
  clearFiredWakeTimer();
  return wait;
}

apr_interval_time_t TaskScheduler::computeWait(std::int64_t nextCheck) {
  {
    SpinLockHolder guard(m_requestLock);
    if (!m_requests.empty()) {
      // Served on the next turn, without a pause; a task that requests itself
      // again from its start gets a poll's pause, not a spinning loop.
      return t_requestedAgain ? POLL_TIMEOUT : 0;
    }
  }
  if (m_pollWaiters.load(std::memory_order_acquire) > 0) {
    return POLL_TIMEOUT;
  }
  {
    // A deletion put off until another scheduler has left the task's
    // callback is tried again on the next turn.
    MutexLock guard(m_deletionLock);
    if (!m_deletions.empty()) {
      return POLL_TIMEOUT;
    }
  }
  // INT64_MAX: nothing to wait for (a request time that far away never comes).
  std::int64_t due;
  std::int64_t wakeAt;
  {
    MutexLock guard(m_timeEventLock);
    due = m_timeEvents->earliest();
    // The events due within WAKE_COALESCE of the earliest are notified in
    // the turn of the latest of them: one wake-up, not one each.
    wakeAt =
        due > INT64_MAX - WAKE_COALESCE ? due : m_timeEvents->latestWithin(due + WAKE_COALESCE);
  }
  std::int64_t checkDue;
  bool periodic;
  {
    MutexLock guard(m_timeoutLock);
    checkDue = m_timeoutDeadlines->earliest();
    periodic = !m_timeouts.empty();
  }
  const std::int64_t current = now();
  if (due <= current) {
    // A fired event still armed: notified again on the next turn, after a
    // poll. One that came due after the last pass began has not fired yet:
    // at once (a pause here would make it late, and the events after it).
    return due <= t_expiryPass ? POLL_TIMEOUT : 0;
  }
  if (checkDue <= current) {
    // A deadline set in the past: checked at the end of the next turn.
    return 0;
  }
  if (checkDue < due) {
    // The deadline comes first. One after the earliest event but within its
    // coalesced window is checked at the end of that window's turn; a later
    // one gets a wake-up of its own.
    wakeAt = checkDue;
    due = checkDue;
  }
  if (setWakeTimer(wakeAt) && due - current <= MAX_WAIT) {
    // The timer wakes the poll for the event (a wait longer than MAX_WAIT is
    // still cut by the poll).
    due = INT64_MAX;
  }
  if (periodic) {
    due = std::min(due, nextCheck);
  }
  if (due == INT64_MAX) {
    return -1;
  }
  if (due <= current) {
    return 0;
  }
  // The poll counts whole milliseconds and drops a remainder: round up.
  const std::int64_t wait = std::min<std::int64_t>(due - current, MAX_WAIT);
  return (wait + 999) / 1000 * 1000;
}

bool TaskScheduler::setWakeTimer(std::int64_t due) {
#if defined(__linux__)
  if (m_timerFd < 0) {
    return false;
  }
  if (due == m_timerDue) {
    return true;
  }
  itimerspec expiry{};
  if (due != INT64_MAX) {
    // 0 would disarm: a due time at the clock's origin is long past anyway.
    const std::int64_t at = std::max<std::int64_t>(due, 1);
    expiry.it_value.tv_sec = static_cast<time_t>(at / 1000000);
    expiry.it_value.tv_nsec = static_cast<long>(at % 1000000) * 1000;
  }
  // Setting the timer also clears an expiry not read yet: it is no longer
  // ready.
  if (timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) {
    if (m_timerDue == TIMER_FIRED) {
      std::uint64_t expirations = 0;
      if (read(m_timerFd, &expirations, sizeof expirations) < 0) {
        // Nothing to read (already cleared): nothing to do.
      }
    }
    m_timerDue = INT64_MAX;
    return false;
  }
  m_timerDue = due;
  return true;
#else
  (void)due;
  return false;
#endif
}

void TaskScheduler::wakeTimerFired() { m_timerDue = TIMER_FIRED; }

void TaskScheduler::clearFiredWakeTimer() {
  if (m_timerDue == TIMER_FIRED) {
    setWakeTimer(INT64_MAX);
  }
}

void TaskScheduler::executeNetworkEvent(const apr_pollfd_t* events, int count) {
  if (events == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    Task* task = nullptr;
    {
      // Taken and marked as called in one step: a task leaving meanwhile
      // either finds its entry cleared here or sees that it is being called.
      MutexLock guard(m_readyLock);
      if (static_cast<std::size_t>(i) < m_ready.size()) {
        task = m_ready[static_cast<std::size_t>(i)];
        m_ready[static_cast<std::size_t>(i)] = nullptr;
      }
      m_calling.store(task, std::memory_order_seq_cst);
    }
    if (task != nullptr && !task->execute(&events[i])) {
      task->notifyError();
    }
    m_calling.store(nullptr, std::memory_order_seq_cst);
  }
}

void TaskScheduler::executeRequest() {
  Task* task = nullptr;
  {
    SpinLockHolder guard(m_requestLock);
    if (!m_requests.empty()) {
      task = *m_requests.begin();
      m_requests.erase(m_requests.begin());
      m_calling.store(task, std::memory_order_seq_cst);
    }
  }
  if (task != nullptr && !task->execute(nullptr)) {
    task->notifyError();
  }
  m_calling.store(nullptr, std::memory_order_seq_cst);
  if (t_current == this) {
    SpinLockHolder guard(m_requestLock);
    t_requestedAgain = task != nullptr && m_requests.count(task) != 0;
  }
}

void TaskScheduler::notifyExpires() {
  MutexLock guard(m_timeEventLock);
  // The tasks due when the pass begins, copied since callbacks may arm and
  // disarm events, and called in address order. The heap hands out only the
  // due ones; the copy is kept between turns so that a pass allocates
  // nothing once it has grown.
  const std::int64_t begin = now();
  if (t_current == this) {
    t_expiryPass = begin;
  }
  m_timeEvents->collectDue(begin, m_expiring);
  if (m_expiring.empty()) {
    return;
  }
  std::sort(m_expiring.begin(), m_expiring.end(), std::less<Task*>());
  for (Task* task : m_expiring) {
    // Disarmed by an earlier callback of this pass: it must not fire.
    if (!m_timeEvents->contains(task)) {
      continue;
    }
    if (task->getRequestTime() <= now() && !task->notifyExpires()) {
      task->notifyError();
    }
  }
}

void TaskScheduler::CheckTimeout() {
  MutexLock guard(m_timeoutLock);
  m_checking.assign(m_timeouts.begin(), m_timeouts.end());
  for (Task* task : m_checking) {
    if (m_timeouts.count(task) != 0) {
      task->CheckTimeoutEvent();
    }
  }
}

void TaskScheduler::checkTimeoutDeadlines() {
  MutexLock guard(m_timeoutLock);
  const std::int64_t current = now();
  // As in an expiry pass: the tasks due when the pass begins, in address
  // order; a callback may set deadlines or leave the check.
  m_timeoutDeadlines->collectDue(current, m_deadlineDue);
  if (m_deadlineDue.empty()) {
    return;
  }
  std::sort(m_deadlineDue.begin(), m_deadlineDue.end(), std::less<Task*>());
  for (Task* task : m_deadlineDue) {
    // Gone from the check, or given a later deadline, by an earlier callback.
    if (m_timeoutDeadlines->timeOf(task) > current) {
      continue;
    }
    // Checked once per deadline: the task sets the next one.
    m_timeoutDeadlines->set(task, Task::NO_TIMEOUT_DUE);
    task->CheckTimeoutEvent();
  }
}

void TaskScheduler::DelNoUseTask() {
  MutexLock guard(m_deletionLock);
  // A destructor may hand over more tasks (appended; the walk reaches them).
  for (auto it = m_deletions.begin(); it != m_deletions.end();) {
    Task* task = *it;
    if (task != nullptr && calledAnywhere(task)) {
      // A scheduler it has left is still in a callback of it (begun before
      // the move): deleted on a later turn, once that has returned.
      ++it;
      continue;
    }
    it = m_deletions.erase(it);
    if (task == nullptr) {
      continue;
    }
    removeTask(task);
    {
      // A destructor that forgets to unregister must not leave the task's
      // address in the poll set.
      PollLockGuard pollGuard(*this);
      removeDescriptor(task);
    }
    delete task;
    // Callbacks that ran after destroyTask (or the destructor) may have armed
    // events again; the address must not stay in any set.
    forgetTask(task);
  }
}

bool TaskScheduler::calledAnywhere(const Task* task) {
  std::lock_guard<std::mutex> guard(registryLock());
  for (const TaskScheduler* scheduler : registry()) {
    if (scheduler->m_calling.load(std::memory_order_seq_cst) == task) {
      return true;
    }
  }
  return false;
}

void TaskScheduler::leave(Task* task) {
  forgetTask(task);
  {
    PollLockGuard guard(*this);
    removeDescriptor(task);
  }
  // After the poll lock: the ready list of the poll that may have found the
  // task was filled before this thread got the lock.
  MutexLock guard(m_readyLock);
  std::replace(m_ready.begin(), m_ready.end(), task, static_cast<Task*>(nullptr));
}

void TaskScheduler::removeTask(Task* task) {
  SpinLockHolder guard(m_requestLock);
  m_requests.erase(task);
}

void TaskScheduler::forgetTask(Task* task) {
  removeTask(task);
  {
    MutexLock guard(m_timeEventLock);
    m_timeEvents->erase(task);
  }
  {
    MutexLock guard(m_timeoutLock);
    m_timeouts.erase(task);
    m_timeoutDeadlines->erase(task);
  }
}

} // namespace Tavrin
