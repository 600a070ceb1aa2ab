// The time-out check by deadline: a task that tells its scheduler when its
// CheckTimeoutEvent() can first matter is checked then, once, instead of
// every half second; the loop sleeps until that deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "task_test_support.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

using task_test::pushTurns;
using task_test::Record;
using task_test::RecordingTask;
using task_test::TaskMgrTest;
using task_test::waitFor;
using Tavrin::AprThread;
using Tavrin::Task;
using Tavrin::TaskScheduler;

namespace {

// Generous bound on how late a check may come on a loaded (or sanitized) run.
constexpr std::int64_t kLateBound = 2000000;

void startIdle(TaskScheduler* scheduler) {
  scheduler->start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return scheduler->getTurnCount() >= 1; }));
}

} // namespace

// Each case joins one task to the check of an idle scheduler from the test
// thread, with the deadline the case gives it.
TEST(TimeoutDeadlineTest, CheckedOnceWhenTheDeadlineComes) {
  struct Case {
    const char* name;
    std::int64_t delay; // deadline from now
    bool setAfterJoining;
  };
  const Case cases[] = {
      {"set before joining", 150000, false},
      {"set after joining, woken for it", 150000, true},
      {"already past when joining", -1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTask task;
    TaskScheduler scheduler(0);
    task.home = &scheduler;
    startIdle(&scheduler);
    const std::int64_t joined = TaskScheduler::now();
    const std::int64_t due = joined + c.delay;
    if (c.setAfterJoining) {
      // Joined without a deadline (periodic), then a later one that never
      // comes, then the real one: each change wakes the loop as needed.
      task.RegisterTimeoutEvent();
      task.setTimeoutDeadline(Task::NO_TIMEOUT_DUE);
      task.setTimeoutDeadline(due);
    } else {
      task.setTimeoutDeadline(due);
      task.RegisterTimeoutEvent();
    }
    EXPECT_EQ(due, task.getTimeoutDeadline());
    ASSERT_TRUE(waitFor([&] { return task.count("timeout") == 1; }));
    const Record check = task.recordsOf("timeout")[0];
    EXPECT_GE(check.time, due);
    EXPECT_LT(check.time - std::max(due, joined), kLateBound);
    EXPECT_TRUE(check.onSchedulerThread);
    // More turns than the periodic check needs, and more than its interval:
    // a deadline is checked once.
    ASSERT_TRUE(pushTurns(&scheduler, TaskScheduler::TURNS_PER_TIMEOUT_CHECK + 20));
    const std::int64_t rest =
        check.time + TaskScheduler::TIMEOUT_CHECK_INTERVAL + 50000 - TaskScheduler::now();
    if (rest > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rest));
    }
    ASSERT_TRUE(pushTurns(&scheduler, 2));
    EXPECT_EQ(1u, task.count("timeout"));
    scheduler.stop();
    scheduler.wait();
  }
}

// The lazy pattern: the task moves its time-out later without telling the
// scheduler, and from the check sets the next deadline; the loop wakes only
// for those deadlines. A task with NO_TIMEOUT_DUE is never checked, while a
// task without a deadline on the same scheduler still is, periodically.
TEST(TimeoutDeadlineTest, RecheckedAtTheDeadlineTheCheckSets) {
  RecordingTask lazy("lazy");
  RecordingTask never("never");
  RecordingTask periodic("periodic");
  TaskScheduler scheduler(0);
  lazy.home = never.home = periodic.home = &scheduler;
  constexpr std::int64_t kStep = 120000;
  constexpr int kChecks = 4;
  std::atomic<std::int64_t> lastDeadline{0};
  lazy.onTimeout = [&](RecordingTask& self) {
    if (self.count("timeout") < kChecks) {
      const std::int64_t next = TaskScheduler::now() + kStep;
      lastDeadline.store(next);
      self.setTimeoutDeadline(next);
    }
  };
  startIdle(&scheduler);
  const std::int64_t first = TaskScheduler::now() + kStep;
  lastDeadline.store(first);
  lazy.setTimeoutDeadline(first);
  lazy.RegisterTimeoutEvent();
  never.setTimeoutDeadline(Task::NO_TIMEOUT_DUE);
  never.RegisterTimeoutEvent();
  const std::uint64_t turnsBefore = scheduler.getTurnCount();
  ASSERT_TRUE(waitFor([&] { return lazy.count("timeout") == kChecks; }));
  const std::vector<Record> checks = lazy.recordsOf("timeout");
  EXPECT_GE(checks[0].time, first);
  for (std::size_t i = 1; i < checks.size(); ++i) {
    EXPECT_GE(checks[i].time - checks[i - 1].time, kStep) << i;
  }
  // A few turns per deadline: the loop slept in between.
  EXPECT_LE(scheduler.getTurnCount() - turnsBefore, 5u * kChecks);

  // Back to the periodic check for `periodic`; `never` stays out of it.
  periodic.RegisterTimeoutEvent();
  ASSERT_TRUE(waitFor([&] { return periodic.count("timeout") >= 2; }));
  ASSERT_TRUE(pushTurns(&scheduler, TaskScheduler::TURNS_PER_TIMEOUT_CHECK + 20));
  EXPECT_EQ(0u, never.count("timeout"));
  EXPECT_EQ(static_cast<std::size_t>(kChecks), lazy.count("timeout"));

  // Set back to the periodic check, `never` joins it.
  never.setTimeoutDeadline(Task::PERIODIC_TIMEOUT_CHECK);
  ASSERT_TRUE(waitFor([&] { return never.count("timeout") >= 2; }));
  scheduler.stop();
  scheduler.wait();
}

// Deadlines set, changed, joined and left from several threads at once on one
// running scheduler; afterwards every task, given a last deadline, is checked
// exactly once, and a task that left is not checked.
TEST(TimeoutDeadlineTest, DeadlinesSetFromSeveralThreadsAtOnce) {
  constexpr int kTasks = 24;
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::vector<RecordingTask> tasks(kTasks);
  TaskScheduler scheduler(0);
  for (RecordingTask& task : tasks) {
    task.home = &scheduler;
  }
  startIdle(&scheduler);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      for (int round = 0; round < kRounds; ++round) {
        RecordingTask& task = tasks[random() % kTasks];
        switch (random() % 4) {
        case 0:
          task.setTimeoutDeadline(TaskScheduler::now() +
                                  static_cast<std::int64_t>(random() % 3000));
          break;
        case 1:
          task.setTimeoutDeadline(Task::NO_TIMEOUT_DUE);
          break;
        case 2:
          task.RegisterTimeoutEvent();
          break;
        default:
          task.UnregisterTimeoutEvent();
          break;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Settle: every task out of the check, with no deadline.
  for (RecordingTask& task : tasks) {
    task.UnregisterTimeoutEvent();
    task.setTimeoutDeadline(Task::NO_TIMEOUT_DUE);
  }
  std::vector<std::size_t> before;
  for (RecordingTask& task : tasks) {
    before.push_back(task.count("timeout"));
  }
  const std::int64_t due = TaskScheduler::now() + 100000;
  for (int i = 0; i < kTasks; ++i) {
    tasks[static_cast<std::size_t>(i)].setTimeoutDeadline(due);
    if (i % 2 == 0) {
      tasks[static_cast<std::size_t>(i)].RegisterTimeoutEvent();
    }
  }
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < kTasks; i += 2) {
      if (tasks[static_cast<std::size_t>(i)].count("timeout") ==
          before[static_cast<std::size_t>(i)]) {
        return false;
      }
    }
    return true;
  }));
  ASSERT_TRUE(pushTurns(&scheduler, 20));
  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    const std::vector<Record> checks = tasks[static_cast<std::size_t>(i)].recordsOf("timeout");
    EXPECT_EQ(before[static_cast<std::size_t>(i)] + (i % 2 == 0 ? 1u : 0u), checks.size());
    if (i % 2 == 0) {
      EXPECT_GE(checks.back().time, due);
    }
  }
  scheduler.stop();
  scheduler.wait();
}

// A task placed on another scheduler keeps its deadline: joined again there
// (as a connection does when it connects), it is checked there at that
// deadline, and never by the scheduler it left.
TEST_F(TaskMgrTest, TaskMovedToAnotherSchedulerKeepsItsDeadline) {
  ASSERT_GE(manager->numOfSchedulers(), 2u);
  RecordingTask* task = new RecordingTask("moving");
  std::atomic<TaskScheduler*> checkedOn{nullptr};
  task->onExecute = [](RecordingTask& self, const apr_pollfd_t* event) {
    if (event == nullptr) {
      self.RegisterTimeoutEvent();
    }
    return true;
  };
  task->onTimeout = [&](RecordingTask&) { checkedOn.store(TaskScheduler::current()); };
  const std::int64_t due = TaskScheduler::now() + 300000;
  task->setTimeoutDeadline(due);
  manager->request(task, 0);
  ASSERT_TRUE(waitFor([&] { return task->count("start") == 1; }));
  manager->request(task, 1);
  ASSERT_TRUE(waitFor([&] { return task->count("start") == 2; }));
  EXPECT_EQ(due, task->getTimeoutDeadline());
  ASSERT_TRUE(waitFor([&] { return task->count("timeout") == 1; }));
  const Record check = task->recordsOf("timeout")[0];
  EXPECT_GE(check.time, due);
  EXPECT_LT(check.time - due, kLateBound);
  EXPECT_TRUE(check.onSchedulerThread);
  TaskScheduler* second = task->getScheduler();
  EXPECT_EQ(second, checkedOn.load());
  // Neither scheduler checks it again.
  ASSERT_TRUE(pushTurns(second, TaskScheduler::TURNS_PER_TIMEOUT_CHECK + 20));
  EXPECT_EQ(1u, task->count("timeout"));
  manager->destroyTask(task);
}
