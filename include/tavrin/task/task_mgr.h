/// @file
/// @brief The process-wide task manager: owner of the task schedulers.
#ifndef TAVRIN_TASK_TASK_MGR_H
#define TAVRIN_TASK_TASK_MGR_H

#include <apr.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tavrin/common/apr_thread.h"
#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"
#include "tavrin/task/task.h"
#include "tavrin/task/task_scheduler.h"

namespace Tavrin {

/// A reference-counted singleton. The first instance() builds it: two
/// schedulers per processor (4 when the processor count cannot be read), each
/// thread started with policy 1 and priority 20 (recorded only), and logs
/// "TaskMgr initiates %d TaskSchedulers\n". Scheduler i sits at position i.
///
/// Users (every connection task) call instance() and increase_reference_count()
/// when they are built, and at the end destroyTask(task),
/// decrease_reference_count() and destroy(). destroy() deletes the manager only
/// when the count is 0; a later instance() builds a new one. Every task handed
/// to request must be destroyed through destroyTask before the manager goes: it
/// deletes no task.
///
/// Thread-safety: every operation may be called from any thread, except that
/// destroyTask and destroy must not be called from a scheduler thread (both wait
/// for scheduler threads).
class TAVRIN_API TaskMgr {
public:
  /// Schedulers made per processor at construction.
  static constexpr unsigned int SCHEDULERS_PER_CPU = 2;
  /// Schedulers made when the processor count reads as 0.
  static constexpr unsigned int DEFAULT_SCHEDULERS = 4;
  /// Policy recorded with every scheduler thread (recorded, not applied).
  static constexpr AprThread::Policy THREAD_POLICY = AprThread::POLICY_REALTIME;
  /// Priority recorded with every scheduler thread (recorded, not applied).
  static constexpr int THREAD_PRIORITY = 20;
  /// Attempts to create one scheduler whose poll set cannot be created.
  static constexpr int CREATE_ATTEMPTS = 8;

  /// The singleton, built on first use (double-checked under m_singletonMutex;
  /// the first call starts the scheduler threads). Any thread. The manager
  /// is owned by the library; the pointer stays valid while the caller holds
  /// a reference (increase_reference_count()).
  static TaskMgr* instance();
  /// Atomic increment of the reference count; it creates nothing. Serialised
  /// with destroy() (singleton mutex): once it returns, instance() gives a
  /// manager that stays until the count is back at 0. A pointer taken from
  /// instance() before the increment may be one that a concurrent destroy()
  /// deleted. Any thread.
  static void increase_reference_count();
  /// Atomic decrement of the reference count; it destroys nothing (destroy()
  /// does). A decrement at 0 is logged and leaves the count at 0. Any thread.
  static void decrease_reference_count();
  /// The reference count at the time of the call. Any thread.
  static unsigned int reference_count();
  /// Deletes the singleton (stopping and joining every scheduler thread) when
  /// the reference count is 0; does nothing while references remain. Called on
  /// a scheduler thread (where it would join itself) it logs and does nothing.
  static void destroy();

  /// Places `task` on a scheduler and requests its first execute(nullptr) there.
  /// schedulerIndex -1: round robin (0, 1, 2, ... wrapping after the last).
  /// 0 <= schedulerIndex < numOfSchedulers(): that scheduler; the round-robin
  /// counter is left alone. Any other index is a caller error: it is logged
  /// (log_warnx) and the task is placed by round robin instead. A null task is
  /// logged and ignored.
  /// A task placed again on another scheduler leaves everything the old one
  /// held for it (pending request, time event, time-out check, poll set); a
  /// callback of it already running on the old scheduler still finishes
  /// there, so a task whose callbacks must not overlap waits for that
  /// (TcpConnect's connect() does).
  void request(Task* task, int schedulerIndex);
  /// Hands the task to its scheduler for deletion and waits until it has been
  /// deleted (TaskScheduler::destroyTask). A task never placed is left alone.
  void destroyTask(Task* task);
  /// Grows the pool of schedulers to `count` and starts the new threads as
  /// construction does (policy 1, priority 20); false, changing nothing, when
  /// `count` is not larger than numOfSchedulers(). False also when a poll set
  /// cannot be created (logged; the schedulers added before it stay). Schedulers
  /// are never removed.
  bool adjustSchedulerNum(unsigned int count);
  /// The processor count read at construction (2 when it could not be
  /// read). Any thread.
  unsigned int numOfCPUs();
  /// The number of schedulers, taken under the array lock; they sit at
  /// positions 0 to numOfSchedulers() - 1. Fewer than SCHEDULERS_PER_CPU per
  /// processor when a poll set could not be created. Any thread.
  unsigned int numOfSchedulers();

  /// Sets the poll set capacity of the schedulers made from now on (at the
  /// manager's construction and by adjustSchedulerNum); those already made
  /// keep theirs, so a program calls it before the first instance(). 0 goes
  /// back to the default: the environment variable TAVRIN_POLLSET_CAPACITY
  /// when it holds a number from 1 to TaskScheduler::MAX_POLLSET_CAPACITY,
  /// else TaskScheduler::POLLSET_CAPACITY (54). False, changing nothing, for a
  /// value above TaskScheduler::MAX_POLLSET_CAPACITY. Any thread.
  static bool setPollsetCapacity(unsigned int capacity);
  /// The capacity the next scheduler made gets, by the rule above; an
  /// environment value that is not such a number is logged and ignored. Any
  /// thread.
  static unsigned int pollsetCapacity();

  /// Serialises creation and destruction of the singleton; a static object of
  /// the library (library.cpp).
  static Mutex m_singletonMutex;

private:
  TaskMgr();
  virtual ~TaskMgr();
  TaskMgr(const TaskMgr&) = delete;
  TaskMgr& operator=(const TaskMgr&) = delete;

  /// The next scheduler of the round robin (counter modulo count, then the
  /// counter is incremented); null when there is no scheduler.
  TaskScheduler* roundrobinShedule();
  /// The scheduler at `index`, which must be below numOfSchedulers().
  TaskScheduler* affinitySchedule(unsigned int index);
  /// A scheduler with a poll set, or null after CREATE_ATTEMPTS failures.
  static TaskScheduler* createScheduler(unsigned int index);

  static std::atomic<TaskMgr*> m_instance;
  static volatile apr_uint32_t m_reference_count;

  /// Guards the array, so that adjustSchedulerNum may grow it while other
  /// threads request; the schedulers themselves are never moved or removed.
  Mutex m_schedulersLock;
  std::vector<TaskScheduler*> m_schedulers;
  std::atomic<std::uint32_t> m_roundRobin{0};
  unsigned int m_cpuCount = 0;
};

/// The singleton TaskMgr::instance() points to, built on first use. Any
/// thread; the reference stays valid while the caller holds a reference count.
TAVRIN_API TaskMgr& theTaskMgr();

} // namespace Tavrin

#endif
