// A scheduler on its own, without the task manager: life cycle of its thread,
// the order in which requested tasks start, the order of the callbacks of a
// turn and how long the loop waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "task_test_support.h"
#include "tavrin/task/task_scheduler.h"

using task_test::DestructionProbe;
using task_test::pushTurns;
using task_test::Record;
using task_test::RecordingTask;
using task_test::waitFor;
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

TEST(TaskSchedulerTest, StartRecordsPolicyAndPriority) {
  TaskScheduler scheduler(0);
  scheduler.start(AprThread::POLICY_REALTIME, 20);
  ASSERT_TRUE(waitFor([&] { return scheduler.getTurnCount() >= 1; }));
  EXPECT_TRUE(scheduler.isRunning());
  EXPECT_EQ(AprThread::POLICY_REALTIME, scheduler.threadPolicy());
  EXPECT_EQ(20, scheduler.threadPriority());
  scheduler.stop();
  scheduler.wait();
  EXPECT_FALSE(scheduler.isRunning());
}

TEST(TaskSchedulerTest, DestructorStopsAndJoinsARunningThread) {
  std::unique_ptr<TaskScheduler> scheduler(new TaskScheduler(3));
  scheduler->start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return scheduler->getTurnCount() >= 1; }));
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
  ASSERT_TRUE(pushTurns(&scheduler, 10));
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
    ASSERT_TRUE(pushTurns(&scheduler, 5));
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
  EXPECT_TRUE(pushTurns(&scheduler, 3));
}

TEST(TaskSchedulerTest, ClockIsMonotonicMicroseconds) {
  const std::int64_t first = TaskScheduler::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::int64_t second = TaskScheduler::now();
  EXPECT_GE(second - first, 2000);
}

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A UDP socket on 127.0.0.1 with a datagram waiting: readable on every poll
// until read, which nobody does.
struct ReadableSocket {
  task_test::TestPool pool;
  task_test::UdpSocket socket;
  task_test::UdpSocket sender;
  bool open() {
    apr_size_t length = 1;
    return socket.open(pool.get()) && sender.open(pool.get()) &&
           apr_socket_sendto(sender.socket, socket.address, 0, "x", &length) == APR_SUCCESS;
  }
};

// A started scheduler whose loop has begun its first turn; with nothing to do
// it then waits in its poll.
void startIdle(TaskScheduler* scheduler) {
  scheduler->start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return scheduler->getTurnCount() >= 1; }));
}

void idleLoopDoesNotTurn() {
  TaskScheduler scheduler(0);
  startIdle(&scheduler);
  const std::uint64_t before = scheduler.getTurnCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(scheduler.getTurnCount() - before, 5u);
}

void timeEventFromAnotherThreadFiresOnTime() {
  RecordingTask task;
  TaskScheduler scheduler(0);
  task.home = &scheduler;
  task.onExpires = [](RecordingTask& self, const apr_pollfd_t*) {
    self.unregisterTimeEvent();
    return true;
  };
  startIdle(&scheduler);
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // blocked in its poll
  const std::uint64_t before = scheduler.getTurnCount();
  task.registerTimeEvent(50000);
  ASSERT_TRUE(waitFor([&] { return task.count("expires") == 1; }));
  const Record fired = task.recordsOf("expires")[0];
  EXPECT_GE(fired.time, task.requestTime());           // never early
  EXPECT_LT(fired.time - task.requestTime(), 1000000); // generous: a loaded machine
  // One turn for the wake-up, one for the expiry: the loop waited, it did
  // not turn every millisecond.
  EXPECT_LE(fired.turn - before, 5u);
  scheduler.stop();
  scheduler.wait();
}

void requestFromAnotherThreadStartsAtOnce() {
  RecordingTask task;
  TaskScheduler scheduler(0);
  startIdle(&scheduler);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t before = scheduler.getTurnCount();
  const std::int64_t requestedAt = TaskScheduler::now();
  scheduler.requestTask(&task);
  ASSERT_TRUE(waitFor([&] { return task.count("start") == 1; }));
  const Record start = task.recordsOf("start")[0];
  EXPECT_LT(start.time - requestedAt, 1000000); // generous; nothing else would end the wait
  EXPECT_EQ(before, start.turn);                // the turn that was waiting
  scheduler.stop();
  scheduler.wait();
}

void stopEndsABlockedLoopAtOnce() {
  TaskScheduler scheduler(0);
  startIdle(&scheduler);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t before = scheduler.getTurnCount();
  const Clock::time_point start = Clock::now();
  scheduler.stop();
  scheduler.wait();
  EXPECT_LT(millisSince(start), 1000);
  EXPECT_LE(scheduler.getTurnCount() - before, 1u);
  EXPECT_FALSE(scheduler.isRunning());
}

void destroyTaskFromAnotherThreadReturnsAtOnce() {
  TaskScheduler scheduler(0);
  task_test::DestructionProbe probe;
  RecordingTask* task = new RecordingTask;
  task->probe = &probe;
  task->home = &scheduler;
  startIdle(&scheduler);
  scheduler.requestTask(task);
  ASSERT_TRUE(waitFor([&] { return task->count("start") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t before = scheduler.getTurnCount();
  const Clock::time_point start = Clock::now();
  scheduler.destroyTask(task);
  EXPECT_LT(millisSince(start), 1000);
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(probe.onSchedulerThread);
  // Deleted at the end of the turn whose wait the call ended (a turn begins
  // with its wait).
  EXPECT_EQ(before, probe.turn.load());
}

void networkEventFromAnotherThreadIsPolledAtOnce() {
  ReadableSocket readable;
  ASSERT_TRUE(readable.open());
  RecordingTask task;
  TaskScheduler scheduler(0);
  task.home = &scheduler;
  startIdle(&scheduler);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int64_t registeredAt = TaskScheduler::now();
  // The blocked poll holds the poll lock: the registration wakes it.
  ASSERT_EQ(APR_SUCCESS, task.registerNetworkEvent(readable.socket.socket, APR_POLLIN));
  ASSERT_TRUE(waitFor([&] { return task.count("network") >= 1; }));
  EXPECT_LT(task.recordsOf("network")[0].time - registeredAt, 1000000);
  // The loop now turns without a pause (the socket stays readable) and takes
  // the poll lock again at once; taking it from here must still succeed.
  const Clock::time_point start = Clock::now();
  task.unregisterNetworkEvent(nullptr);
  EXPECT_LT(millisSince(start), 1000);
  ASSERT_TRUE(pushTurns(&scheduler, 2));
  const std::size_t after = task.count("network");
  ASSERT_TRUE(pushTurns(&scheduler, 10));
  EXPECT_EQ(after, task.count("network"));
  scheduler.stop();
  scheduler.wait();
}

void idleTimeoutCheckRunsEvery500Ms() {
  RecordingTask task;
  TaskScheduler scheduler(0);
  task.home = &scheduler;
  startIdle(&scheduler);
  task.RegisterTimeoutEvent(); // from this thread, on a blocked loop
  ASSERT_TRUE(waitFor([&] { return task.count("timeout") >= 3; }));
  const std::vector<Record> checks = task.recordsOf("timeout");
  for (std::size_t i = 1; i < checks.size(); ++i) {
    const std::int64_t interval = checks[i].time - checks[i - 1].time;
    EXPECT_GE(interval, TaskScheduler::TIMEOUT_CHECK_INTERVAL) << i;
    EXPECT_LT(interval, 3 * TaskScheduler::TIMEOUT_CHECK_INTERVAL) << i;
    // About one turn per check: the loop waited for it.
    EXPECT_LE(checks[i].turn - checks[i - 1].turn, 5u) << i;
  }
  // No task in the check: the loop no longer wakes for it.
  task.UnregisterTimeoutEvent();
  ASSERT_TRUE(pushTurns(&scheduler, 1));
  const std::uint64_t before = scheduler.getTurnCount();
  const std::size_t checksBefore = task.count("timeout");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_LT(scheduler.getTurnCount() - before, 5u);
  EXPECT_EQ(checksBefore, task.count("timeout"));
  scheduler.stop();
  scheduler.wait();
}

void busyTimeoutCheckRunsEvery500Turns() {
  ReadableSocket readable;
  ASSERT_TRUE(readable.open());
  RecordingTask task;
  TaskScheduler scheduler(0);
  task.home = &scheduler;
  task.onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
    if (event == nullptr) {
      self.RegisterTimeoutEvent();
      // Readable on every turn: the loop turns without waiting.
      return self.registerNetworkEvent(readable.socket.socket, APR_POLLIN) == APR_SUCCESS;
    }
    return true;
  };
  scheduler.requestTask(&task);
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return task.count("timeout") >= 3; }));
  task.UnregisterTimeoutEvent();
  task.unregisterNetworkEvent(nullptr);
  scheduler.stop();
  scheduler.wait();

  const std::vector<Record> records = task.records();
  std::vector<std::uint64_t> checks;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].what != "timeout") {
      continue;
    }
    checks.push_back(records[i].turn);
    // Last callback of its turn, after the network event of the same turn.
    ASSERT_GT(i, 0u);
    EXPECT_EQ("network", records[i - 1].what);
    EXPECT_EQ(records[i].turn, records[i - 1].turn);
    if (i + 1 < records.size()) {
      EXPECT_GT(records[i + 1].turn, records[i].turn);
    }
  }
  ASSERT_GE(checks.size(), 3u);
  for (std::size_t i = 1; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i - 1] + TaskScheduler::TURNS_PER_TIMEOUT_CHECK, checks[i]) << i;
  }
}

} // namespace

void taskRequestingItselfDoesNotSpinTheLoop() {
  RecordingTask task;
  TaskScheduler scheduler(0);
  task.home = &scheduler;
  std::atomic<bool> again{true};
  task.onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
    if (event == nullptr && again.load()) {
      scheduler.requestTask(&self);
    }
    return true;
  };
  startIdle(&scheduler);
  scheduler.requestTask(&task);
  ASSERT_TRUE(waitFor([&] { return task.count("start") >= 3; }));
  const std::uint64_t before = scheduler.getTurnCount();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t turns = scheduler.getTurnCount() - before;
  const std::int64_t elapsed = millisSince(start);
  again.store(false);
  // About one turn per POLL_TIMEOUT; a loop that did not pause would turn
  // hundreds of times per millisecond.
  EXPECT_LE(turns, static_cast<std::uint64_t>(elapsed) * 2 + 20);
  EXPECT_GE(turns, 10u);
  scheduler.stop();
  scheduler.wait();
}

// The rules of the loop's wait, each observed through the turn counter. (Three
// requests on three successive turns: RequestsStartOnePerTurnInAddressOrder.)
TEST(TaskSchedulerTest, LoopWaitsForExactlyAsLongAsNothingCanBeDue) {
  struct Rule {
    const char* name;
    void (*check)();
  };
  const Rule rules[] = {
      {"an idle loop does not turn", idleLoopDoesNotTurn},
      {"a time event armed from another thread fires on time",
       timeEventFromAnotherThreadFiresOnTime},
      {"a request from another thread starts at once", requestFromAnotherThreadStartsAtOnce},
      {"stop ends a blocked loop at once", stopEndsABlockedLoopAtOnce},
      {"destroyTask from another thread returns at once",
       destroyTaskFromAnotherThreadReturnsAtOnce},
      {"a network event registered from another thread is polled at once",
       networkEventFromAnotherThreadIsPolledAtOnce},
      {"idle, the time-out check runs every 500 ms, and not without a task",
       idleTimeoutCheckRunsEvery500Ms},
      {"busy, the time-out check runs every 500 turns", busyTimeoutCheckRunsEvery500Turns},
      {"a task that requests itself again from its start does not make the loop spin",
       taskRequestingItselfDoesNotSpinTheLoop},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    rule.check();
  }
}

// The callbacks of one turn come in the order set by why its poll returned.
// Two tasks are requested before the loop starts: X (lower address) arms a
// time event that stays fired, and, in the second case, a socket that stays
// readable; Y is the second request. Turn 1 is a wake-up (the requests),
// turn 2 a time-out or ready descriptors.
TEST(TaskSchedulerTest, PhaseOrderOfATurnFollowsWhyThePollReturned) {
  struct Case {
    const char* name;
    bool readable;
    std::vector<std::string> turn1;
    std::vector<std::string> turn2;
  };
  const Case cases[] = {
      {"timed out", false, {"X start", "X expires"}, {"X expires", "Y start"}},
      {"descriptors ready", true, {"X start", "X expires"}, {"X network", "X expires", "Y start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadableSocket readable;
    ASSERT_TRUE(readable.open());
    std::array<RecordingTask, 2> tasks;
    RecordingTask& x = tasks[0];
    RecordingTask& y = tasks[1];
    TaskScheduler scheduler(0);
    x.home = &scheduler;
    x.onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
      if (event == nullptr) {
        self.registerTimeEvent(0);
        if (c.readable) {
          return self.registerNetworkEvent(readable.socket.socket, APR_POLLIN) == APR_SUCCESS;
        }
      }
      return true;
    };
    scheduler.requestTask(&y);
    scheduler.requestTask(&x);
    scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
    ASSERT_TRUE(waitFor([&] { return y.count("start") == 1; }));
    x.unregisterTimeEvent();
    x.unregisterNetworkEvent(nullptr);
    scheduler.stop();
    scheduler.wait();

    // The records of both tasks by turn, in the order they were made.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> seen; // seq, turn, label
    for (const RecordingTask* task : {&x, &y}) {
      for (const Record& r : task->records()) {
        seen.emplace_back(r.seq, r.turn, std::string(task == &x ? "X " : "Y ") + r.what);
      }
    }
    std::sort(seen.begin(), seen.end());
    std::map<std::uint64_t, std::vector<std::string>> byTurn;
    for (const auto& entry : seen) {
      byTurn[std::get<1>(entry)].push_back(std::get<2>(entry));
    }
    EXPECT_EQ(c.turn1, byTurn[1]);
    EXPECT_EQ(c.turn2, byTurn[2]);
  }
}

// A task whose time event an earlier callback of the same expiry pass has
// disarmed is not notified, though its request time had passed.
TEST(TaskSchedulerTest, TimeEventDisarmedEarlierInThePassDoesNotFire) {
  std::array<RecordingTask, 2> tasks; // tasks[0] comes first in the pass
  TaskScheduler scheduler(0);
  RecordingTask& first = tasks[0];
  RecordingTask& second = tasks[1];
  first.home = &scheduler;
  second.home = &scheduler;
  first.onExecute = [&](RecordingTask&, const apr_pollfd_t*) {
    first.registerTimeEvent(0);
    second.registerTimeEvent(0);
    return true;
  };
  first.onExpires = [&](RecordingTask&, const apr_pollfd_t*) {
    second.unregisterTimeEvent();
    first.unregisterTimeEvent();
    return true;
  };
  scheduler.requestTask(&first);
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return first.count("expires") == 1; }));
  ASSERT_TRUE(pushTurns(&scheduler, 5));
  scheduler.stop();
  scheduler.wait();
  EXPECT_LE(second.requestTime(), first.recordsOf("expires")[0].time);
  EXPECT_EQ(0u, second.count("expires"));
  EXPECT_EQ(1u, first.count("expires"));
}

// Tasks due in one expiry pass are notified in address order, whatever the
// order of their request times.
TEST(TaskSchedulerTest, DueTimeEventsFireInAddressOrderInOnePass) {
  std::array<RecordingTask, 4> tasks; // increasing addresses
  TaskScheduler scheduler(0);
  for (RecordingTask& task : tasks) {
    task.home = &scheduler;
    task.onExpires = [](RecordingTask& self, const apr_pollfd_t*) {
      self.unregisterTimeEvent();
      return true;
    };
  }
  // Armed before the loop runs, the latest address with the earliest time.
  for (std::size_t i = tasks.size(); i-- > 0;) {
    tasks[i].registerTimeEvent(0);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ASSERT_LT(tasks[3].requestTime(), tasks[0].requestTime());
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  ASSERT_TRUE(waitFor([&] { return tasks[0].count("expires") == 1; }));
  ASSERT_TRUE(pushTurns(&scheduler, 3));
  scheduler.stop();
  scheduler.wait();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::vector<Record> fired = tasks[i].recordsOf("expires");
    ASSERT_EQ(1u, fired.size()) << "task " << i;
    EXPECT_EQ(tasks[0].recordsOf("expires")[0].turn, fired[0].turn) << "task " << i;
    if (i > 0) {
      EXPECT_LT(tasks[i - 1].recordsOf("expires")[0].seq, fired[0].seq) << "task " << i;
    }
  }
}

// The time-event and time-out registrations are callable from any thread:
// several threads arm, move and disarm the time events of the same tasks and
// take them in and out of the time-out check while the loop fires them and
// the tasks re-arm themselves. Afterwards a task left armed fires, and one
// left disarmed is never notified again.
TEST(TaskSchedulerTest, TimeEventsArmedAndDisarmedFromSeveralThreadsAtOnce) {
  constexpr int kTasks = 24;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::array<RecordingTask, kTasks> tasks;
  TaskScheduler scheduler(0);
  std::atomic<bool> selfRearm{true};
  for (RecordingTask& task : tasks) {
    task.home = &scheduler;
    task.onExpires = [&](RecordingTask& self, const apr_pollfd_t*) {
      if (selfRearm.load()) {
        self.registerTimeEvent(200);
      }
      return true;
    };
  }
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      unsigned int state = 2654435761u * static_cast<unsigned int>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        state = state * 1103515245u + 12345u;
        RecordingTask& task = tasks[(state >> 8) % kTasks];
        switch ((state >> 20) % 5) {
        case 0:
          task.registerTimeEvent(0);
          break;
        case 1:
          task.registerTimeEvent(static_cast<std::int64_t>((state >> 4) % 3000));
          break;
        case 2:
          task.unregisterTimeEvent();
          break;
        case 3:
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
  selfRearm.store(false);
  // The even tasks are left armed, the odd ones disarmed.
  for (int i = 0; i < kTasks; ++i) {
    if (i % 2 == 0) {
      tasks[static_cast<std::size_t>(i)].registerTimeEvent(0);
    } else {
      tasks[static_cast<std::size_t>(i)].unregisterTimeEvent();
    }
    tasks[static_cast<std::size_t>(i)].UnregisterTimeoutEvent();
  }
  std::array<std::size_t, kTasks> before{};
  for (int i = 0; i < kTasks; ++i) {
    before[static_cast<std::size_t>(i)] = tasks[static_cast<std::size_t>(i)].count("expires");
  }
  for (int i = 0; i < kTasks; i += 2) {
    // Armed (at the latest a few milliseconds ahead), not re-armed: it fires.
    RecordingTask& task = tasks[static_cast<std::size_t>(i)];
    EXPECT_TRUE(waitFor([&] {
      return task.count("expires") > before[static_cast<std::size_t>(i)];
    })) << "task "
        << i;
  }
  ASSERT_TRUE(pushTurns(&scheduler, 5));
  for (int i = 1; i < kTasks; i += 2) {
    EXPECT_EQ(before[static_cast<std::size_t>(i)],
              tasks[static_cast<std::size_t>(i)].count("expires"))
        << "task " << i;
  }
  for (RecordingTask& task : tasks) {
    task.unregisterTimeEvent();
  }
  scheduler.stop();
  scheduler.wait();
}

// requestTask is callable from any thread: four threads request the same
// tasks at once while the loop serves them. Every task starts, on the
// scheduler thread, and never more often than it was requested (a request
// made again before it was served is served once).
TEST(TaskSchedulerTest, RequestsFromSeveralThreadsAtOnceAreEachServed) {
  constexpr int kTasks = 16;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::array<RecordingTask, kTasks> tasks;
  TaskScheduler scheduler(0);
  for (RecordingTask& task : tasks) {
    task.home = &scheduler;
  }
  std::array<std::atomic<std::size_t>, kTasks> requests{};
  scheduler.start(AprThread::POLICY_NONE, AprThread::PRIO_INHERIT);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t i = static_cast<std::size_t>((round + t * 5) % kTasks);
        requests[i].fetch_add(1);
        scheduler.requestTask(&tasks[i]);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (RecordingTask& task : tasks) {
    EXPECT_TRUE(waitFor([&] { return task.count("start") >= 1; }));
  }
  ASSERT_TRUE(pushTurns(&scheduler, 3));
  scheduler.stop();
  scheduler.wait();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::vector<Record> starts = tasks[i].recordsOf("start");
    EXPECT_LE(starts.size(), requests[i].load()) << "task " << i;
    for (const Record& start : starts) {
      EXPECT_TRUE(start.onSchedulerThread) << "task " << i;
    }
  }
}
