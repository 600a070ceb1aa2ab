#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

#include "tavrin/common/apr_cond.h"
#include "tavrin/common/apr_thread.h"

using Tavrin::AprCond;
using Tavrin::AprThread;
using Clock = std::chrono::steady_clock;

namespace {

struct Gate {
  AprCond entered{true};
  AprCond release{true};
  std::atomic<int> runs{0};
  std::atomic<bool> sawStop{false};
};

// Runs until released or asked to stop.
void gatedBody(AprThread::StopFlag* stop, void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  gate->runs++;
  gate->entered.set();
  while (!stop->load() && !gate->release.timedwait(1000)) {
  }
  gate->sawStop = stop->load();
}

} // namespace

TEST(AprCond, AutomaticResetIsConsumedByOneWaiter) {
  AprCond cond(false);
  cond.set();
  EXPECT_TRUE(cond.wait()); // returns at once
  std::atomic<bool> secondReturned{false};
  std::thread waiter([&] {
    cond.wait();
    secondReturned = true;
  });
  ASSERT_TRUE(tavrin_test::eventually([&] { return cond.is_waiting_status(); }));
  EXPECT_FALSE(secondReturned.load());
  cond.set();
  waiter.join();
  EXPECT_TRUE(secondReturned.load());
  EXPECT_FALSE(cond.is_waiting_status());
  EXPECT_FALSE(cond.timedwait(1000)); // consumed
}

TEST(AprCond, ManualResetStaysSetUntilReset) {
  AprCond cond(true);
  cond.set();
  EXPECT_TRUE(cond.wait());
  EXPECT_TRUE(cond.wait());
  EXPECT_TRUE(cond.timedwait(1000));
  cond.reset();
  EXPECT_FALSE(cond.timedwait(1000));
}

TEST(AprCond, TimedwaitTimesOutAndReturnsAtOnceWhenSignalled) {
  AprCond cond(false);
  const auto start = Clock::now();
  EXPECT_FALSE(cond.timedwait(20000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(19));
  cond.set();
  EXPECT_TRUE(cond.timedwait(60 * 1000000LL)); // would take a minute if it waited
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cond.set();
  });
  EXPECT_TRUE(cond.timedwait(60 * 1000000LL));
  setter.join();
}

TEST(AprThread, RunsBodyStopsAndJoins) {
  Gate gate;
  AprThread thread;
  EXPECT_FALSE(thread.isRunning());
  thread.start(gatedBody, &gate, AprThread::POLICY_REALTIME, 20);
  ASSERT_TRUE(gate.entered.timedwait(10 * 1000000LL));
  EXPECT_TRUE(thread.isRunning());
  EXPECT_FALSE(thread.isFinished());
  EXPECT_EQ(thread.policy(), AprThread::POLICY_REALTIME);
  EXPECT_EQ(thread.priority(), 20);
  // A second start while running does nothing.
  thread.start(gatedBody, &gate);
  thread.stop();
  EXPECT_TRUE(thread.wait());
  EXPECT_EQ(gate.runs.load(), 1);
  EXPECT_TRUE(gate.sawStop.load());
  EXPECT_FALSE(thread.isRunning());
  EXPECT_TRUE(thread.isFinished());
  EXPECT_EQ(thread.policy(), AprThread::POLICY_NONE);
  EXPECT_EQ(thread.priority(), AprThread::PRIO_INHERIT);
  EXPECT_TRUE(thread.wait()); // nothing left to join

  // Restart after wait: a new run.
  gate.release.set();
  thread.start(gatedBody, &gate);
  ASSERT_TRUE(thread.wait());
  EXPECT_EQ(gate.runs.load(), 2);
  EXPECT_FALSE(gate.sawStop.load());
}

TEST(AprThread, NullBodyOrArgumentIsRefused) {
  Gate gate;
  AprThread thread;
  thread.start(gatedBody, nullptr);
  EXPECT_FALSE(thread.isRunning());
  thread.start(nullptr, &gate);
  EXPECT_FALSE(thread.isRunning());
  EXPECT_TRUE(thread.wait());
  EXPECT_EQ(gate.runs.load(), 0);
}

// A thread that sees the end of a run through isFinished() or isRunning()
// sees everything the body wrote, before any wait(): the flags publish the
// body's work (a caller may poll them instead of joining).
TEST(AprThread, EndOfRunFlagsPublishTheBodysWrites) {
  struct Case {
    const char* name;
    bool (*ended)(const AprThread&);
  };
  const Case cases[] = {
      {"isFinished", [](const AprThread& t) { return t.isFinished(); }},
      {"not isRunning", [](const AprThread& t) { return !t.isRunning(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0; // plain on purpose: only the flags order it
    AprThread thread;
    thread.start([](AprThread::StopFlag*, void* argument) { *static_cast<int*>(argument) = 42; },
                 &result);
    ASSERT_TRUE(tavrin_test::eventually([&] { return c.ended(thread); }));
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(thread.wait());
  }
}
