#include "tavrin/task/task.h"

#include <cstring>

#include "task/timer_heap.h"
#include "tavrin/common/log.h"
#include "tavrin/task/task_scheduler.h"

namespace Tavrin {

Task::Task(const char* name) : m_requestTime(0), m_scheduler(nullptr), m_inPollSet(false) {
  std::memset(m_name, 0, sizeof m_name);
  if (name != nullptr) {
    std::memcpy(m_name, name, strnlen(name, NAME_SIZE - 1));
  }
  std::memset(&m_descriptor, 0, sizeof m_descriptor);
}

Task::Task() : Task(nullptr) {}

Task::Task(const Task& other) : Task(nullptr) { copyFrom(other); }

Task& Task::operator=(const Task& other) {
  if (this != &other) {
    copyFrom(other);
  }
  return *this;
}

Task::~Task() {}

// The copy's descriptor is a copy of the other's, but the copy itself was never
// added to a poll set.
void Task::copyFrom(const Task& other) {
  TaskScheduler* const previous = m_scheduler.load(std::memory_order_acquire);
  std::memcpy(m_name, other.m_name, sizeof m_name);
  m_requestTime.store(other.m_requestTime.load(std::memory_order_acquire),
                      std::memory_order_release);
  m_descriptor = other.m_descriptor;
  m_scheduler.store(other.m_scheduler.load(std::memory_order_acquire), std::memory_order_release);
  m_inPollSet.store(false, std::memory_order_relaxed);
  // An armed time event is filed under its request time, which has changed.
  if (previous != nullptr) {
    previous->refileTimeEvent(this);
  }
  setTimeoutDeadline(other.getTimeoutDeadline());
}

TaskScheduler* Task::getScheduler() { return m_scheduler.load(std::memory_order_acquire); }

namespace {

TaskScheduler* placedScheduler(Task* task, const char* operation) {
  TaskScheduler* scheduler = task->getScheduler();
  if (scheduler == nullptr) {
    log_warnx("Task %s: %s before the task was placed on a scheduler\n", task->getName(),
              operation);
  }
  return scheduler;
}

} // namespace

void Task::registerTimeEvent(std::int64_t delay) {
  TaskScheduler* scheduler = placedScheduler(this, "registerTimeEvent");
  if (scheduler == nullptr) {
    return;
  }
  // Placed elsewhere meanwhile (TaskMgr::request places the task before it
  // takes it out of the old scheduler's sets, under this lock): the event
  // goes to the new scheduler, else the old one would keep it after that
  // removal and fire it for a task it no longer holds.
  for (;;) {
    MutexLock guard(scheduler->m_timeEventLock);
    TaskScheduler* const placed = getScheduler();
    if (placed != scheduler) {
      if (placed == nullptr) {
        return;
      }
      scheduler = placed;
      continue;
    }
    const std::int64_t now = TaskScheduler::now();
    std::int64_t target;
    if (__builtin_add_overflow(now, delay, &target)) {
      target = delay > 0 ? INT64_MAX : INT64_MIN;
    }
    if (m_requestTime.load(std::memory_order_relaxed) < target) {
      m_requestTime.store(target, std::memory_order_release);
    }
    scheduler->registerTimeEvent(this);
    return;
  }
}

void Task::unregisterTimeEvent() {
  TaskScheduler* scheduler = placedScheduler(this, "unregisterTimeEvent");
  if (scheduler != nullptr) {
    scheduler->unregisterTimeEvent(this);
  }
}

apr_status_t Task::registerNetworkEvent(apr_socket_t* socket, int events) {
  TaskScheduler* scheduler = placedScheduler(this, "registerNetworkEvent");
  if (scheduler == nullptr) {
    return APR_EINVAL;
  }
  return scheduler->setNetworkEvent(this, socket, events, false);
}

void Task::unregisterNetworkEvent(apr_socket_t* socket) {
  TaskScheduler* scheduler = placedScheduler(this, "unregisterNetworkEvent");
  if (scheduler == nullptr) {
    return;
  }
  scheduler->unregisterNetworkEvent(this, socket);
}

apr_status_t Task::updateNetworkEvent(apr_socket_t* socket, int events) {
  TaskScheduler* scheduler = placedScheduler(this, "updateNetworkEvent");
  if (scheduler == nullptr) {
    return APR_EINVAL;
  }
  return scheduler->setNetworkEvent(this, socket, events, true);
}

void Task::RegisterTimeoutEvent() {
  TaskScheduler* scheduler = placedScheduler(this, "RegisterTimeoutEvent");
  if (scheduler != nullptr) {
    scheduler->RegisterTimeoutEvent(this);
  }
}

void Task::setTimeoutDeadline(std::int64_t due) {
  // From a callback of a scheduler that holds the task in its check (above
  // all the check itself, setting the next deadline): filed there, under
  // that scheduler's own lock, which its thread may hold already. Another
  // scheduler's lock is not taken from inside a check pass: that one may be
  // in a pass of its own, waiting for this one's. Placed elsewhere
  // meanwhile, the task is taken out of this check by the placement.
  if (TaskScheduler* running = TaskScheduler::current()) {
    MutexLock guard(running->m_timeoutLock);
    if (running->m_timeouts.count(this) != 0 || running->m_timeoutDeadlines->contains(this)) {
      m_timeoutDeadline.store(due, std::memory_order_release);
      running->fileTimeoutCheck(this);
      return;
    }
  }
  TaskScheduler* scheduler = getScheduler();
  // As in registerTimeEvent: stored under the lock of the scheduler the task
  // is placed on, so that a placement elsewhere meanwhile (which takes the
  // task out of the old one's check under that lock) cannot leave the old
  // scheduler filing it.
  while (scheduler != nullptr) {
    bool wake;
    {
      MutexLock guard(scheduler->m_timeoutLock);
      TaskScheduler* const placed = getScheduler();
      if (placed != scheduler) {
        scheduler = placed;
        continue;
      }
      m_timeoutDeadline.store(due, std::memory_order_release);
      wake = scheduler->fileTimeoutCheck(this);
    }
    if (wake) {
      scheduler->wakeFromOtherThread();
    }
    return;
  }
  m_timeoutDeadline.store(due, std::memory_order_release);
}

void Task::leaveScheduler(TaskScheduler* previous) {
  if (previous == nullptr) {
    return;
  }
  previous->leave(this);
}

void Task::UnregisterTimeoutEvent() {
  TaskScheduler* scheduler = placedScheduler(this, "UnregisterTimeoutEvent");
  if (scheduler != nullptr) {
    scheduler->UnregisterTimeoutEvent(this);
  }
}

} // namespace Tavrin
