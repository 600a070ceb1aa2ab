// The task manager: sizing, placement, growth, reference counting, and
// destruction and re-creation of the singleton.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "task_test_support.h"
#include "tavrin/client/capacity.h"

using task_test::LogCollector;
using task_test::RecordingTask;
using task_test::TaskMgrTest;
using task_test::waitFor;
using Tavrin::AprThread;
using Tavrin::TaskMgr;
using Tavrin::TaskScheduler;

namespace {

unsigned int processors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned int>(n) : 1;
}

std::string initiatesMessage(unsigned int count) {
  char text[64];
  std::snprintf(text, sizeof text, "TaskMgr initiates %u TaskSchedulers\n", count);
  return text;
}

// Places `count` tasks with `index` and returns the scheduler index of each,
// once it has started. The tasks are destroyed through the manager.
std::vector<unsigned int> placeAndDestroy(TaskMgr* manager, const std::vector<int>& indices) {
  std::vector<unsigned int> placed;
  for (int index : indices) {
    RecordingTask* task = new RecordingTask;
    manager->request(task, index);
    EXPECT_TRUE(waitFor([&] { return task->count("start") == 1; })) << "index " << index;
    placed.push_back(task->getScheduler()->getIndex());
    EXPECT_TRUE(task->recordsOf("start")[0].onSchedulerThread);
    manager->destroyTask(task);
  }
  return placed;
}

} // namespace

TEST_F(TaskMgrTest, BuildsTwoRunningSchedulersPerProcessor) {
  const unsigned int expected = 2 * processors();
  EXPECT_EQ(processors(), manager->numOfCPUs());
  ASSERT_EQ(expected, manager->numOfSchedulers());
  EXPECT_EQ(1u, log.countOf(initiatesMessage(expected)));
  EXPECT_EQ(manager, &Tavrin::theTaskMgr());
  EXPECT_EQ(manager, TaskMgr::instance());

  for (unsigned int i = 0; i < expected; ++i) {
    RecordingTask* task = new RecordingTask;
    manager->request(task, static_cast<int>(i));
    ASSERT_TRUE(waitFor([&] { return task->count("start") == 1; }));
    TaskScheduler* scheduler = task->getScheduler();
    EXPECT_EQ(i, scheduler->getIndex());
    EXPECT_TRUE(scheduler->isRunning());
    EXPECT_EQ(AprThread::POLICY_REALTIME, scheduler->threadPolicy());
    EXPECT_EQ(20, scheduler->threadPriority());
    manager->destroyTask(task);
  }
}

TEST_F(TaskMgrTest, RoundRobinWrapsAndAffinityLeavesTheCounterAlone) {
  const int n = static_cast<int>(manager->numOfSchedulers());
  std::vector<int> indices(n + 1, -1);
  std::vector<unsigned int> expected;
  for (int i = 0; i <= n; ++i) {
    expected.push_back(static_cast<unsigned int>(i % n));
  }
  EXPECT_EQ(expected, placeAndDestroy(manager, indices));
  // The counter now points at scheduler 1; an affinity request in between
  // does not move it.
  EXPECT_EQ((std::vector<unsigned int>{static_cast<unsigned int>(n - 1), 1u % n, 2u % n}),
            placeAndDestroy(manager, {n - 1, -1, -1}));
}

TEST_F(TaskMgrTest, OutOfRangeIndexIsLoggedAndPlacedByRoundRobin) {
  const int n = static_cast<int>(manager->numOfSchedulers());
  struct Case {
    int index;
    unsigned int expected; // round-robin position after the earlier cases
  };
  const Case cases[] = {{n, 0}, {-2, 1u % n}, {1000000, 2u % n}};
  for (const Case& c : cases) {
    EXPECT_EQ(std::vector<unsigned int>{c.expected}, placeAndDestroy(manager, {c.index}))
        << c.index;
  }
  EXPECT_EQ(3u, log.countOf("out of range"));
}

TEST_F(TaskMgrTest, NullTaskAndUnplacedTaskAreLeftAlone) {
  manager->request(nullptr, -1);
  EXPECT_EQ(1u, log.countOf("null task"));
  RecordingTask unplaced;
  manager->destroyTask(&unplaced); // never placed: nothing happens to it
  manager->destroyTask(nullptr);
  EXPECT_EQ(nullptr, unplaced.getScheduler());
}

TEST_F(TaskMgrTest, AdjustSchedulerNumAddsStartedSchedulers) {
  const unsigned int n = manager->numOfSchedulers();
  EXPECT_FALSE(manager->adjustSchedulerNum(n));
  EXPECT_FALSE(manager->adjustSchedulerNum(n - 1));
  EXPECT_EQ(n, manager->numOfSchedulers());

  ASSERT_TRUE(manager->adjustSchedulerNum(n + 2));
  EXPECT_EQ(n + 2, manager->numOfSchedulers());
  EXPECT_EQ(processors(), manager->numOfCPUs());
  // Tasks on the added schedulers run: their threads were started.
  const int added = static_cast<int>(n);
  EXPECT_EQ((std::vector<unsigned int>{n, n + 1}), placeAndDestroy(manager, {added, added + 1}));
  RecordingTask* task = new RecordingTask;
  manager->request(task, added + 1);
  ASSERT_TRUE(waitFor([&] { return task->count("start") == 1; }));
  EXPECT_EQ(AprThread::POLICY_REALTIME, task->getScheduler()->threadPolicy());
  EXPECT_EQ(20, task->getScheduler()->threadPriority());
  manager->destroyTask(task);
}

TEST(TaskMgrLifeTest, DestroyWaitsForTheLastReferenceAndInstanceRebuilds) {
  LogCollector log;
  TaskMgr::destroy();
  ASSERT_EQ(0u, TaskMgr::reference_count());
  const std::string built = initiatesMessage(2 * processors());

  TaskMgr* first = TaskMgr::instance();
  TaskMgr::increase_reference_count();
  EXPECT_EQ(1u, TaskMgr::reference_count());
  TaskMgr::destroy(); // a reference remains: nothing happens
  EXPECT_EQ(first, TaskMgr::instance());
  EXPECT_EQ(1u, log.countOf(built));

  TaskMgr::decrease_reference_count();
  EXPECT_EQ(0u, TaskMgr::reference_count());
  TaskMgr::destroy();
  TaskMgr* second = TaskMgr::instance(); // built again
  EXPECT_EQ(2u, log.countOf(built));
  EXPECT_EQ(2 * processors(), second->numOfSchedulers());
  // The new manager works.
  RecordingTask* task = new RecordingTask;
  second->request(task, -1);
  ASSERT_TRUE(waitFor([&] { return task->count("start") == 1; }));
  second->destroyTask(task);

  // One decrement too many is logged and the count stays 0.
  TaskMgr::decrease_reference_count();
  EXPECT_EQ(0u, TaskMgr::reference_count());
  EXPECT_EQ(1u, log.countOf("below 0"));
  TaskMgr::destroy();
}

TEST(TaskMgrLifeTest, DestroyOnASchedulerThreadDoesNothing) {
  LogCollector log;
  TaskMgr::destroy();
  ASSERT_EQ(0u, TaskMgr::reference_count());
  TaskMgr* manager = TaskMgr::instance();
  std::atomic<bool> called{false};
  RecordingTask* task = new RecordingTask;
  task->onExecute = [&](RecordingTask&, const apr_pollfd_t*) {
    TaskMgr::destroy(); // would join this very thread
    called = true;
    return true;
  };
  manager->request(task, 0);
  ASSERT_TRUE(waitFor([&] { return called.load(); }));
  EXPECT_EQ(1u, log.countOf("scheduler thread"));
  manager->destroyTask(task);
  TaskMgr::destroy();
}

// The capacity of new schedulers: a program's setting, else the environment
// variable when it holds a number in range (anything else is logged and
// ignored), else 54; schedulers already made keep theirs.
TEST(TaskMgrCapacityTest, SettingThenEnvironmentThenDefault) {
  LogCollector log;
  ASSERT_EQ(nullptr, std::getenv("TAVRIN_POLLSET_CAPACITY"));
  struct Case {
    const char* value;
    unsigned int capacity;
    bool logged;
  } cases[] = {
      {"", 54, false},
      {"100", 100, false},
      {"1", 1, false},
      {"65536", 65536, false},
      {"0", 54, true},
      {"-3", 54, true},
      {"65537", 54, true},
      {"12x", 54, true},
      {"abc", 54, true},
      {" 80", 80, false},
      {"99999999999999999999", 54, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, setenv("TAVRIN_POLLSET_CAPACITY", c.value, 1));
    const std::size_t before = log.countOf("TAVRIN_POLLSET_CAPACITY");
    EXPECT_EQ(c.capacity, TaskMgr::pollsetCapacity()) << '"' << c.value << '"';
    EXPECT_EQ(c.logged ? 1u : 0u, log.countOf("TAVRIN_POLLSET_CAPACITY") - before)
        << '"' << c.value << '"';
  }
  ASSERT_EQ(0, setenv("TAVRIN_POLLSET_CAPACITY", "100", 1));
  ASSERT_TRUE(TaskMgr::setPollsetCapacity(70));
  EXPECT_EQ(70u, TaskMgr::pollsetCapacity());
  EXPECT_FALSE(TaskMgr::setPollsetCapacity(TaskScheduler::MAX_POLLSET_CAPACITY + 1));
  EXPECT_EQ(70u, TaskMgr::pollsetCapacity());

  // The manager's schedulers, and those added later, take the capacity of
  // the time they are made.
  TaskMgr::destroy();
  TaskMgr* manager = TaskMgr::instance();
  TaskMgr::increase_reference_count();
  ASSERT_TRUE(TaskMgr::setPollsetCapacity(0));
  EXPECT_EQ(100u, TaskMgr::pollsetCapacity());
  ASSERT_EQ(0, unsetenv("TAVRIN_POLLSET_CAPACITY"));
  EXPECT_EQ(54u, TaskMgr::pollsetCapacity());
  const unsigned int made = manager->numOfSchedulers();
  ASSERT_TRUE(manager->adjustSchedulerNum(made + 1));
  std::vector<unsigned int> capacities;
  for (unsigned int index = 0; index <= made; ++index) {
    RecordingTask* task = new RecordingTask;
    manager->request(task, static_cast<int>(index));
    ASSERT_TRUE(waitFor([&] { return task->count("start") == 1; }));
    capacities.push_back(task->getScheduler()->getPollsetCapacity());
    manager->destroyTask(task);
  }
  std::vector<unsigned int> expected(made, 70u);
  expected.push_back(54u);
  EXPECT_EQ(expected, capacities);
  TaskMgr::decrease_reference_count();
  TaskMgr::destroy();
}

// The client layer's sizing: twice a scheduler's share plus 8, never lower
// than the capacity already set, refused beyond the largest capacity.
TEST(TaskMgrCapacityTest, ReserveStreamsRaisesTheCapacityOnly) {
  ASSERT_TRUE(TaskMgr::setPollsetCapacity(0));
  const unsigned int schedulers = 2 * processors();
  ASSERT_TRUE(Tavrin::reserveStreams(1000));
  EXPECT_EQ(2 * ((1000 + schedulers - 1) / schedulers) + 8, TaskMgr::pollsetCapacity());
  const unsigned int raised = TaskMgr::pollsetCapacity();
  ASSERT_TRUE(Tavrin::reserveStreams(10));
  EXPECT_EQ(raised, TaskMgr::pollsetCapacity());
  EXPECT_FALSE(Tavrin::reserveStreams(4000000000u));
  EXPECT_EQ(raised, TaskMgr::pollsetCapacity());
  ASSERT_TRUE(TaskMgr::setPollsetCapacity(0));
}
