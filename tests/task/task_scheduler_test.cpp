// A scheduler on its own, without the task manager: life cycle of its thread
// and the order in which requested tasks start.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "task_test_support.h"
#include "tavrin/task/task_scheduler.h"

using task_test::DestructionProbe;
using task_test::Record;
using task_test::RecordingTask;
using task_test::waitFor;
using task_test::waitTurns;
using Tavrin::AprThread;
using Tavrin::TaskScheduler;

TEST(TaskSchedulerTest, ConstructionCreatesThePollSetButNoThread) {
  TaskScheduler scheduler(7);
  EXPECT_TRUE(scheduler.createOk());
  EXPECT_EQ(7u, scheduler.getIndex());
  EXPECT_FALSE(scheduler.isRunning());
  EXPECT_EQ(0u, scheduler.getTurnCount());
  EXPECT_EQ(AprThread::POLICY_NONE, scheduler.threadPolicy());
  EXPECT_EQ(AprThread::PRIO_INHERIT, scheduler.threadPriority());
  EXPECT_EQ(nullptr, TaskScheduler::current());
}

TEST(TaskSchedulerTest, StopEndsAnIdleLoopWithinOneTurn) {
  TaskScheduler scheduler(0);
  scheduler.start(AprThread::POLICY_REALTIME, 20);
  ASSERT_TRUE(waitTurns(&scheduler, 5));
  EXPECT_TRUE(scheduler.isRunning());
  EXPECT_EQ(AprThread::POLICY_REALTIME, scheduler.threadPolicy());
  EXPECT_EQ(20, scheduler.threadPriority());

  scheduler.stop();
  const std::uint64_t turnAtStop = scheduler.getTurnCount();
  scheduler.wait();
  // The turn under way ends the loop, or at most one more that begins
  // right after the flag check.
  EXPECT_LE(scheduler.getTurnCount() - turnAtStop, 1u);
  EXPECT_FALSE(scheduler.isRunning());
}

TEST(TaskSchedulerTest, DestructorStopsAndJoinsARunningThread) {
  std::unique_ptr<TaskScheduler> scheduler(new TaskScheduler(3));
  scheduler->start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitTurns(scheduler.get(), 2));
  scheduler.reset(); // must return (and leave nothing behind for the sanitizers)
  SUCCEED();
}

TEST(TaskSchedulerTest, RequestsStartOnePerTurnInAddressOrderAndOnlyOnce) {
  // Array elements have increasing addresses.
  std::array<RecordingTask, 3> tasks;
  TaskScheduler scheduler(0);
  // Requested before the thread runs, out of address order, one of them twice.
  scheduler.requestTask(&tasks[2]);
  scheduler.requestTask(&tasks[0]);
  scheduler.requestTask(&tasks[1]);
  scheduler.requestTask(&tasks[2]);
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return tasks[2].count("start") == 1; }));
  ASSERT_TRUE(waitTurns(&scheduler, 10));
  scheduler.stop();
  scheduler.wait();

  std::uint64_t previousTurn = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::vector<Record> starts = tasks[i].recordsOf("start");
    ASSERT_EQ(1u, starts.size()) << "task " << i;
    EXPECT_TRUE(starts[0].onSchedulerThread);
    if (i > 0) {
      EXPECT_EQ(previousTurn + 1, starts[0].turn) << "task " << i;
    }
    previousTurn = starts[0].turn;
  }
}

TEST(TaskSchedulerTest, FalseFromExecuteIsFollowedByNotifyErrorInTheSameTurn) {
  struct Case {
    bool result;
    std::vector<std::string> expected;
  };
  const Case cases[] = {{true, {"start"}}, {false, {"start", "error"}}};
  for (const Case& c : cases) {
    RecordingTask task;
    task.onExecute = [&](RecordingTask&, const apr_pollfd_t*) { return c.result; };
    TaskScheduler scheduler(0);
    scheduler.requestTask(&task);
    scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
    ASSERT_TRUE(waitFor([&] { return task.count("start") == 1; }));
    ASSERT_TRUE(waitTurns(&scheduler, 5));
    scheduler.stop();
    scheduler.wait();

    const std::vector<Record> records = task.records();
    ASSERT_EQ(c.expected.size(), records.size()) << "result " << c.result;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(c.expected[i], records[i].what);
      EXPECT_EQ(records[0].turn, records[i].turn);
    }
  }
}

TEST(TaskSchedulerTest, DestroyTaskWithoutARunningThreadDeletesOnTheCallersThread) {
  TaskScheduler scheduler(0);
  DestructionProbe probe;
  RecordingTask* task = new RecordingTask;
  task->probe = &probe;
  scheduler.requestTask(task);
  scheduler.destroyTask(task); // would wait for ever for a loop that never comes
  EXPECT_TRUE(probe.done);
  EXPECT_FALSE(probe.onSchedulerThread);
  // The deleted task left the request set: starting the loop runs nothing.
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  EXPECT_TRUE(waitTurns(&scheduler, 3));
}

TEST(TaskSchedulerTest, ClockIsMonotonicMicroseconds) {
  const std::int64_t first = TaskScheduler::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::int64_t second = TaskScheduler::now();
  EXPECT_GE(second - first, 2000);
}
