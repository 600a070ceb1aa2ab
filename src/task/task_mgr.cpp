#include "tavrin/task/task_mgr.h"

#include <apr_atomic.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "readers/own_load.h"
#include "tavrin/common/log.h"

namespace Tavrin {

// Constant-initialised: valid before any static constructor has run.
std::atomic<TaskMgr*> TaskMgr::m_instance{nullptr};
volatile apr_uint32_t TaskMgr::m_reference_count = 0;

TaskMgr& theTaskMgr() { return *TaskMgr::instance(); }

namespace {

// The capacity set by the program; 0: none set.
std::atomic<unsigned int> g_pollsetCapacity{0};

// Whether the manager alive holds a share in the library's load of itself
// (the singleton is made and deleted under the singleton mutex).
bool g_holdsOwnLoad = false;

} // namespace

bool TaskMgr::setPollsetCapacity(unsigned int capacity) {
  if (capacity > TaskScheduler::MAX_POLLSET_CAPACITY) {
    log_warnx("TaskMgr: poll set capacity %u refused (at most %u)\n", capacity,
              TaskScheduler::MAX_POLLSET_CAPACITY);
    return false;
  }
  g_pollsetCapacity.store(capacity, std::memory_order_release);
  return true;
}

unsigned int TaskMgr::pollsetCapacity() {
  const unsigned int set = g_pollsetCapacity.load(std::memory_order_acquire);
  if (set != 0) {
    return set;
  }
  const char* text = std::getenv("TAVRIN_POLLSET_CAPACITY");
  if (text == nullptr || *text == '\0') {
    return TaskScheduler::POLLSET_CAPACITY;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 ||
      value > static_cast<long>(TaskScheduler::MAX_POLLSET_CAPACITY)) {
    log_warnx("TaskMgr: TAVRIN_POLLSET_CAPACITY=\"%.32s\" is not a number from 1 to %u; the poll "
              "sets hold %u\n",
              text, TaskScheduler::MAX_POLLSET_CAPACITY, TaskScheduler::POLLSET_CAPACITY);
    return TaskScheduler::POLLSET_CAPACITY;
  }
  return static_cast<unsigned int>(value);
}

TaskMgr* TaskMgr::instance() {
  TaskMgr* manager = m_instance.load(std::memory_order_acquire);
  if (manager != nullptr) {
    return manager;
  }
  MutexLock guard(m_singletonMutex);
  manager = m_instance.load(std::memory_order_acquire);
  if (manager == nullptr) {
    manager = new TaskMgr();
    m_instance.store(manager, std::memory_order_release);
  }
  return manager;
}

// Under the singleton mutex: destroy() reads the count and deletes the
// manager in one critical section, so an increment cannot fall between the
// two and leave its caller with the manager being deleted.
void TaskMgr::increase_reference_count() {
  MutexLock guard(m_singletonMutex);
  apr_atomic_inc32(&m_reference_count);
}

void TaskMgr::decrease_reference_count() {
  // Never below 0: a wrapped count would keep the manager alive for ever.
  for (;;) {
    const apr_uint32_t count = apr_atomic_read32(&m_reference_count);
    if (count == 0) {
      log_warnx("TaskMgr: reference count decreased below 0; kept at 0\n");
      return;
    }
    if (apr_atomic_cas32(&m_reference_count, count - 1, count) == count) {
      return;
    }
  }
}

unsigned int TaskMgr::reference_count() { return apr_atomic_read32(&m_reference_count); }

void TaskMgr::destroy() {
  if (TaskScheduler::current() != nullptr) {
    log_warnx("TaskMgr::destroy called on a scheduler thread; the manager stays\n");
    return;
  }
  MutexLock guard(m_singletonMutex);
  if (apr_atomic_read32(&m_reference_count) != 0) {
    return;
  }
  TaskMgr* manager = m_instance.load(std::memory_order_acquire);
  if (manager != nullptr) {
    m_instance.store(nullptr, std::memory_order_release);
    delete manager;
  }
}

TaskMgr::TaskMgr() {
  // While the schedulers run, the frame holders they make share this load
  // instead of opening the library for each frame.
  g_holdsOwnLoad = readers::acquireOwnLoad();
  unsigned int count = static_cast<unsigned int>(platform::processorCount()) * SCHEDULERS_PER_CPU;
  if (count == 0) {
    count = DEFAULT_SCHEDULERS;
    log_msgx("Warning! TaskMgr can't reach CPU number, set to %d\n", DEFAULT_SCHEDULERS);
  }
  m_cpuCount = count / SCHEDULERS_PER_CPU;
  for (unsigned int index = 0; index < count; ++index) {
    TaskScheduler* scheduler = createScheduler(index);
    if (scheduler == nullptr) {
      // The position of a scheduler must equal its index: stop here.
      log_warnx("TaskMgr: no poll set for scheduler %u; running %u schedulers\n", index, index);
      break;
    }
    m_schedulers.push_back(scheduler);
  }
  log_msgx("TaskMgr initiates %d TaskSchedulers\n", static_cast<int>(m_schedulers.size()));
  for (TaskScheduler* scheduler : m_schedulers) {
    scheduler->start(THREAD_POLICY, THREAD_PRIORITY);
  }
}

TaskMgr::~TaskMgr() {
  for (TaskScheduler* scheduler : m_schedulers) {
    scheduler->stop();
    scheduler->wait();
    delete scheduler;
  }
  m_schedulers.clear();
  if (g_holdsOwnLoad) {
    g_holdsOwnLoad = false;
    readers::releaseOwnLoad();
  }
}

TaskScheduler* TaskMgr::createScheduler(unsigned int index) {
  const unsigned int capacity = pollsetCapacity();
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    TaskScheduler* scheduler = new TaskScheduler(index, capacity);
    if (scheduler->createOk()) {
      return scheduler;
    }
    delete scheduler;
  }
  return nullptr;
}

void TaskMgr::request(Task* task, int schedulerIndex) {
  if (task == nullptr) {
    log_warnx("TaskMgr::request: null task ignored\n");
    return;
  }
  TaskScheduler* scheduler;
  {
    MutexLock guard(m_schedulersLock);
    if (schedulerIndex == -1) {
      scheduler = roundrobinShedule();
    } else if (schedulerIndex >= 0 &&
               static_cast<std::size_t>(schedulerIndex) < m_schedulers.size()) {
      scheduler = affinitySchedule(static_cast<unsigned int>(schedulerIndex));
    } else {
      log_warnx("TaskMgr::request: scheduler index %d out of range (%u schedulers); task %s "
                "placed by round robin\n",
                schedulerIndex, static_cast<unsigned int>(m_schedulers.size()), task->getName());
      scheduler = roundrobinShedule();
    }
  }
  if (scheduler == nullptr) {
    log_warnx("TaskMgr::request: no scheduler for task %s\n", task->getName());
    return;
  }
  TaskScheduler* previous = task->getScheduler();
  task->attachScheduler(scheduler);
  if (previous != nullptr && previous != scheduler) {
    // Placed elsewhere: left in the old scheduler's sets, the task would be
    // served there too (and by address after its deletion by the new one).
    task->leaveScheduler(previous);
  }
  scheduler->requestTask(task);
}

void TaskMgr::destroyTask(Task* task) {
  if (task == nullptr) {
    return;
  }
  TaskScheduler* scheduler = task->getScheduler();
  if (scheduler != nullptr) {
    scheduler->destroyTask(task);
  }
}

bool TaskMgr::adjustSchedulerNum(unsigned int count) {
  MutexLock guard(m_schedulersLock);
  if (count <= m_schedulers.size()) {
    return false;
  }
  while (m_schedulers.size() < count) {
    const unsigned int index = static_cast<unsigned int>(m_schedulers.size());
    TaskScheduler* scheduler = createScheduler(index);
    if (scheduler == nullptr) {
      log_warnx("TaskMgr: no poll set for scheduler %u; running %u schedulers\n", index, index);
      return false;
    }
    // Started at once: round robin may place a task on it right away.
    scheduler->start(THREAD_POLICY, THREAD_PRIORITY);
    m_schedulers.push_back(scheduler);
  }
  return true;
}

unsigned int TaskMgr::numOfCPUs() { return m_cpuCount; }

unsigned int TaskMgr::numOfSchedulers() {
  MutexLock guard(m_schedulersLock);
  return static_cast<unsigned int>(m_schedulers.size());
}

TaskScheduler* TaskMgr::roundrobinShedule() {
  MutexLock guard(m_schedulersLock);
  if (m_schedulers.empty()) {
    return nullptr;
  }
  const std::uint32_t turn = m_roundRobin.fetch_add(1, std::memory_order_relaxed);
  return m_schedulers[turn % m_schedulers.size()];
}

TaskScheduler* TaskMgr::affinitySchedule(unsigned int index) {
  MutexLock guard(m_schedulersLock);
  return index < m_schedulers.size() ? m_schedulers[index] : nullptr;
}

} // namespace Tavrin
