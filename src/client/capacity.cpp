/*
 * Reserves poll-set room for a number of streams spread over the task manager's schedulers: two
 * slots per stream of each scheduler's share plus eight, refused past the scheduler maximum, never
 * lowering the current capacity.
 */
#include "tavrin/client/capacity.h"

#include <algorithm>

#include "platform/platform.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

namespace Tavrin {

bool reserveStreams(unsigned int streams) {
  // As many schedulers as the task manager makes.
  unsigned int schedulers =
      static_cast<unsigned int>(platform::processorCount()) * TaskMgr::SCHEDULERS_PER_CPU;
  if (schedulers == 0) {
    schedulers = TaskMgr::DEFAULT_SCHEDULERS;
  }
  // Rounds up: 100 streams over 8 schedulers give 13 each, so 34 slots are wanted.
  const unsigned long long share =
      (static_cast<unsigned long long>(streams) + schedulers - 1) / schedulers;
  const unsigned long long wanted = 2 * share + 8;
  if (wanted > TaskScheduler::MAX_POLLSET_CAPACITY) {
    return false;
  }
  const unsigned int capacity =
      std::max(static_cast<unsigned int>(wanted), TaskMgr::pollsetCapacity());
  return TaskMgr::setPollsetCapacity(capacity);
}

} // namespace Tavrin
