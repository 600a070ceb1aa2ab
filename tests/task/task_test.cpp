// Tasks placed by the task manager: time events, the time-out check, network
// events on loopback sockets, the full poll set and destruction.
#include <apr_errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "task_test_support.h"

using task_test::DestructionProbe;
using task_test::LoopbackPair;
using task_test::pushTurns;
using task_test::Record;
using task_test::RecordingTask;
using task_test::TaskMgrTest;
using task_test::TestPool;
using task_test::UdpSocket;
using task_test::waitFor;
using Tavrin::Task;
using Tavrin::TaskMgr;
using Tavrin::TaskScheduler;

namespace {

// Starts `task` on scheduler `index` and waits for its first execute.
void place(RecordingTask* task, int index = 0) {
  TaskMgr::instance()->request(task, index);
  ASSERT_TRUE(waitFor([&] { return task->count("start") >= 1; }));
}

} // namespace

TEST(TaskTest, NameIsCopiedTruncatedAndZeroFilled) {
  const std::string longName(100, 'x');
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, ""}, {"", ""}, {"tcp", "tcp"}, {longName.c_str(), longName.substr(0, 63)}};
  for (const Case& c : cases) {
    RecordingTask task(c.name);
    EXPECT_EQ(c.expected, task.getName());
    EXPECT_EQ(nullptr, task.getScheduler());
    EXPECT_EQ(0, task.requestTime());
  }
}

TEST(TaskTest, RegistrationBeforePlacementIsRefusedAndLogged) {
  task_test::LogCollector log;
  TestPool pool;
  UdpSocket udp;
  ASSERT_TRUE(udp.open(pool.get()));
  RecordingTask task("loose");
  EXPECT_EQ(APR_EINVAL, task.registerNetworkEvent(udp.socket, APR_POLLIN));
  EXPECT_EQ(APR_EINVAL, task.updateNetworkEvent(udp.socket, APR_POLLIN));
  task.registerTimeEvent(0);
  task.unregisterNetworkEvent(udp.socket);
  EXPECT_EQ(0, task.requestTime());
  EXPECT_EQ(4u, log.countOf("before the task was placed on a scheduler"));
}

TEST_F(TaskMgrTest, RequestTimeNeverMovesEarlierAndDisarmingKeepsIt) {
  // Steps run in the task's first execute; delays in microseconds.
  enum Op { ARM, DISARM };
  struct Step {
    Op op;
    std::int64_t delay;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t firesAfter; // -1: never fires
  };
  const std::vector<Case> cases = {
      {"shorter delay keeps the later time", {{ARM, 300000}, {ARM, 100000}}, 300000},
      {"longer delay moves it later", {{ARM, 100000}, {ARM, 300000}}, 300000},
      {"disarming does not reset it", {{ARM, 400000}, {DISARM, 0}, {ARM, 100000}}, 400000},
      {"disarmed event never fires", {{ARM, 0}, {DISARM, 0}}, -1},
  };
  std::vector<std::unique_ptr<RecordingTask>> tasks;
  std::vector<std::int64_t> armedAt(cases.size(), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tasks.emplace_back(new RecordingTask(cases[i].name));
    tasks.back()->onExecute = [&, i](RecordingTask& self, const apr_pollfd_t*) {
      armedAt[i] = TaskScheduler::now();
      for (const Step& step : cases[i].steps) {
        if (step.op == ARM) {
          self.registerTimeEvent(step.delay);
        } else {
          self.unregisterTimeEvent();
        }
      }
      return true;
    };
    tasks.back()->onExpires = [](RecordingTask& self, const apr_pollfd_t*) {
      self.unregisterTimeEvent();
      return true;
    };
  }
  for (auto& task : tasks) {
    manager->request(task.get(), 0);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RecordingTask& task = *tasks[i];
    if (cases[i].firesAfter < 0) {
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return task.count("expires") == 1; })) << cases[i].name;
    const std::int64_t fired = task.recordsOf("expires")[0].time;
    EXPECT_GE(fired - armedAt[i], cases[i].firesAfter) << cases[i].name;
    EXPECT_GE(task.requestTime() - armedAt[i], cases[i].firesAfter) << cases[i].name;
    EXPECT_LT(task.requestTime() - armedAt[i], cases[i].firesAfter + 1000000) << cases[i].name;
  }
  // Every task has had its first execute and many turns since.
  ASSERT_TRUE(pushTurns(tasks[0]->getScheduler(), 20));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].firesAfter < 0) {
      EXPECT_EQ(1u, tasks[i]->count("start")) << cases[i].name;
      EXPECT_EQ(0u, tasks[i]->count("expires")) << cases[i].name;
    }
    manager->destroyTask(tasks[i].release());
  }
}

TEST_F(TaskMgrTest, FiredTaskIsNotifiedOnEveryTurnUntilItDisarms) {
  RecordingTask* task = new RecordingTask;
  task->onExecute = [](RecordingTask& self, const apr_pollfd_t*) {
    self.registerTimeEvent(0);
    return true;
  };
  task->onExpires = [](RecordingTask& self, const apr_pollfd_t*) {
    if (self.count("expires") == 5) {
      self.unregisterTimeEvent();
    }
    return true;
  };
  place(task);
  ASSERT_TRUE(waitFor([&] { return task->count("expires") == 5; }));
  ASSERT_TRUE(pushTurns(task->getScheduler(), 20));
  const std::vector<Record> fired = task->recordsOf("expires");
  ASSERT_EQ(5u, fired.size());
  for (std::size_t i = 1; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i - 1].turn + 1, fired[i].turn);
    EXPECT_TRUE(fired[i].onSchedulerThread);
  }
  EXPECT_EQ(0u, task->count("error"));
  manager->destroyTask(task);
}

TEST_F(TaskMgrTest, FalseFromNotifyExpiresIsFollowedByNotifyErrorInTheSameTurn) {
  RecordingTask* task = new RecordingTask;
  task->onExecute = [](RecordingTask& self, const apr_pollfd_t*) {
    self.registerTimeEvent(0);
    return true;
  };
  task->onExpires = [](RecordingTask& self, const apr_pollfd_t*) {
    self.unregisterTimeEvent();
    return false;
  };
  place(task);
  ASSERT_TRUE(waitFor([&] { return task->count("error") == 1; }));
  const std::vector<Record> records = task->records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("expires", records[1].what);
  EXPECT_EQ("error", records[2].what);
  EXPECT_EQ(records[1].turn, records[2].turn);
  manager->destroyTask(task);
}

TEST_F(TaskMgrTest, DestroyTaskReturnsAfterTheDestructorRanOnTheSchedulerThread) {
  DestructionProbe probe;
  RecordingTask* task = new RecordingTask;
  task->probe = &probe;
  task->onExecute = [](RecordingTask& self, const apr_pollfd_t*) {
    self.registerTimeEvent(0);
    self.RegisterTimeoutEvent();
    return true;
  };
  place(task, 1);
  manager->destroyTask(task);
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(probe.onSchedulerThread);
}

TEST_F(TaskMgrTest, DestroyTaskWaitsForTasksHandedOverEarlier) {
  DestructionProbe firstProbe;
  std::atomic<bool> release{false};
  RecordingTask* first = new RecordingTask("first");
  first->probe = &firstProbe;
  std::atomic<bool> firstInDestructor{false};
  first->onDestroy = [&](RecordingTask&) {
    firstInDestructor = true;
    waitFor([&] { return release.load(); });
  };
  RecordingTask* second = new RecordingTask("second");
  place(first, 0);
  place(second, 0);

  std::thread firstThread([&] { manager->destroyTask(first); });
  ASSERT_TRUE(waitFor([&] { return firstInDestructor.load(); }));
  std::atomic<bool> secondReturned{false};
  std::atomic<bool> firstDoneWhenSecondReturned{false};
  std::thread secondThread([&] {
    manager->destroyTask(second);
    firstDoneWhenSecondReturned = firstProbe.done.load();
    secondReturned = true;
  });
  // Give the second call time to be waiting while the first deletion blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(secondReturned);
  release = true;
  firstThread.join();
  secondThread.join();
  EXPECT_TRUE(firstDoneWhenSecondReturned);
}

TEST_F(TaskMgrTest, DestroyTaskFromTheTasksOwnCallbackDeletesItAtTheEndOfTheTurn) {
  DestructionProbe probe;
  std::atomic<std::uint64_t> callbackTurn{0};
  std::atomic<bool> returned{false};
  RecordingTask* task = new RecordingTask;
  task->probe = &probe;
  task->onExecute = [&](RecordingTask& self, const apr_pollfd_t*) {
    callbackTurn = TaskScheduler::current()->getTurnCount();
    TaskMgr::instance()->destroyTask(&self); // must not wait for its own thread
    returned = !probe.done.load();           // still alive after the call
    return true;
  };
  manager->request(task, 0);
  ASSERT_TRUE(waitFor([&] { return probe.done.load(); }));
  EXPECT_TRUE(returned);
  EXPECT_TRUE(probe.onSchedulerThread);
  EXPECT_EQ(callbackTurn.load(), probe.turn.load());
}

TEST_F(TaskMgrTest, NetworkEventsOnALoopbackPair) {
  TestPool pool;
  LoopbackPair pair;
  ASSERT_TRUE(pair.open(pool.get()));
  RecordingTask* task = new RecordingTask("tcp");
  task->onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
    if (event == nullptr) {
      return self.registerNetworkEvent(pair.server, APR_POLLIN) == APR_SUCCESS;
    }
    return true; // the bytes stay unread: the socket stays readable
  };
  place(task);
  TaskScheduler* scheduler = task->getScheduler();
  ASSERT_TRUE(task_test::sendBytes(pair.client, "ping"));
  ASSERT_TRUE(waitFor([&] { return task->count("network") >= 3; }));
  const Record readable = task->recordsOf("network")[0];
  EXPECT_TRUE(readable.rtnevents & APR_POLLIN);
  EXPECT_EQ(task, readable.clientData);
  EXPECT_TRUE(readable.onSchedulerThread);

  // Unregistered from this thread: no more events although still readable.
  task->unregisterNetworkEvent(pair.server);
  ASSERT_TRUE(pushTurns(scheduler, 3));
  const std::size_t afterUnregister = task->count("network");
  ASSERT_TRUE(pushTurns(scheduler, 20));
  EXPECT_EQ(afterUnregister, task->count("network"));
  task->unregisterNetworkEvent(pair.server); // a second time: nothing

  // Update with a null socket keeps the socket and changes the events.
  ASSERT_EQ(APR_SUCCESS, task->updateNetworkEvent(nullptr, APR_POLLOUT));
  ASSERT_TRUE(waitFor([&] { return task->count("network") > afterUnregister; }));
  EXPECT_TRUE(task->recordsOf("network").back().rtnevents & APR_POLLOUT);
  EXPECT_EQ(0u, task->count("error"));
  task->unregisterNetworkEvent(pair.server);
  manager->destroyTask(task);
}

TEST_F(TaskMgrTest, UpdateOrUnregisterWithoutEarlierRegistration) {
  TestPool pool;
  UdpSocket udp;
  UdpSocket sender;
  ASSERT_TRUE(udp.open(pool.get()));
  ASSERT_TRUE(sender.open(pool.get()));
  RecordingTask* task = new RecordingTask("udp");
  place(task);
  task->unregisterNetworkEvent(udp.socket); // never registered: nothing
  EXPECT_EQ(APR_EINVAL, task->updateNetworkEvent(nullptr, APR_POLLIN));
  EXPECT_EQ(1u, log.countOf("registered no socket"));
  // With a socket, a first update registers it.
  ASSERT_EQ(APR_SUCCESS, task->updateNetworkEvent(udp.socket, APR_POLLIN));
  apr_size_t length = 3;
  ASSERT_EQ(APR_SUCCESS, apr_socket_sendto(sender.socket, udp.address, 0, "abc", &length));
  ASSERT_TRUE(waitFor([&] { return task->count("network") >= 1; }));
  EXPECT_TRUE(task->recordsOf("network")[0].rtnevents & APR_POLLIN);
  // Registering again replaces the registration: one event per turn, not two.
  ASSERT_EQ(APR_SUCCESS, task->registerNetworkEvent(udp.socket, APR_POLLIN));
  const std::size_t before = task->count("network");
  ASSERT_TRUE(waitFor([&] { return task->count("network") >= before + 10; }));
  const std::vector<Record> events = task->recordsOf("network");
  for (std::size_t i = before + 1; i < events.size(); ++i) {
    EXPECT_NE(events[i - 1].turn, events[i].turn);
  }
  manager->destroyTask(task);
}

TEST_F(TaskMgrTest, FullPollSetRefusesThe55thSocketVisibly) {
  const unsigned int capacity = TaskScheduler::POLLSET_CAPACITY;
  ASSERT_EQ(54u, capacity);
  TestPool pool;
  UdpSocket sender;
  ASSERT_TRUE(sender.open(pool.get()));
  std::vector<UdpSocket> sockets(capacity + 1);
  std::vector<RecordingTask*> tasks;
  for (unsigned int i = 0; i <= capacity; ++i) {
    ASSERT_TRUE(sockets[i].open(pool.get()));
    tasks.push_back(new RecordingTask("udp"));
    manager->request(tasks[i], 0);
  }
  for (unsigned int i = 0; i < capacity; ++i) {
    ASSERT_EQ(APR_SUCCESS, tasks[i]->registerNetworkEvent(sockets[i].socket, APR_POLLIN)) << i;
  }
  RecordingTask* refused = tasks[capacity];
  const apr_status_t status = refused->registerNetworkEvent(sockets[capacity].socket, APR_POLLIN);
  EXPECT_NE(APR_SUCCESS, status);
  EXPECT_TRUE(APR_STATUS_IS_ENOMEM(status)) << status;
  EXPECT_EQ(1u, log.countOf("poll set refused the socket"));

  auto send = [&](unsigned int i) {
    apr_size_t length = 1;
    return apr_socket_sendto(sender.socket, sockets[i].address, 0, "x", &length) == APR_SUCCESS;
  };
  // The registered sockets work; the refused one is not polled.
  ASSERT_TRUE(send(0) && send(capacity - 1) && send(capacity));
  ASSERT_TRUE(waitFor(
      [&] { return tasks[0]->count("network") > 0 && tasks[capacity - 1]->count("network") > 0; }));
  ASSERT_TRUE(pushTurns(tasks[0]->getScheduler(), 20));
  EXPECT_EQ(0u, refused->count("network"));

  // A freed place takes the refused socket.
  tasks[0]->unregisterNetworkEvent(sockets[0].socket);
  ASSERT_EQ(APR_SUCCESS, refused->registerNetworkEvent(sockets[capacity].socket, APR_POLLIN));
  ASSERT_TRUE(waitFor([&] { return refused->count("network") > 0; }));

  // Their destructors do not unregister: the scheduler drops the registrations.
  for (RecordingTask* task : tasks) {
    manager->destroyTask(task);
  }
}

// Raised before the manager is made, the capacity holds far more than 54
// sockets on one scheduler, all of them polled; one more is refused with a log
// line, and a place freed by a closed, unregistered socket takes it.
TEST_F(TaskMgrTest, RaisedCapacityHoldsMoreSocketsAndRefusesOneMoreVisibly) {
  TaskMgr::decrease_reference_count();
  TaskMgr::destroy();
  const unsigned int capacity = 3 * TaskScheduler::POLLSET_CAPACITY + 1; // 163
  ASSERT_TRUE(TaskMgr::setPollsetCapacity(capacity));
  manager = TaskMgr::instance();
  TaskMgr::increase_reference_count();
  ASSERT_TRUE(TaskMgr::setPollsetCapacity(0)); // later managers: the default again

  TestPool pool;
  UdpSocket sender;
  ASSERT_TRUE(sender.open(pool.get()));
  std::vector<UdpSocket> sockets(capacity + 1);
  std::vector<RecordingTask*> tasks;
  for (unsigned int i = 0; i <= capacity; ++i) {
    ASSERT_TRUE(sockets[i].open(pool.get()));
    tasks.push_back(new RecordingTask("udp"));
    manager->request(tasks[i], 1);
  }
  ASSERT_EQ(capacity, tasks[0]->getScheduler()->getPollsetCapacity());
  for (unsigned int i = 0; i < capacity; ++i) {
    ASSERT_EQ(APR_SUCCESS, tasks[i]->registerNetworkEvent(sockets[i].socket, APR_POLLIN)) << i;
  }
  RecordingTask* refused = tasks[capacity];
  const apr_status_t status = refused->registerNetworkEvent(sockets[capacity].socket, APR_POLLIN);
  EXPECT_TRUE(APR_STATUS_IS_ENOMEM(status)) << status;
  EXPECT_EQ(1u, log.countOf("poll set refused the socket"));
  EXPECT_EQ(1u, log.countOf("(it holds at most 163)"));

  auto send = [&](unsigned int i) {
    apr_size_t length = 1;
    return apr_socket_sendto(sender.socket, sockets[i].address, 0, "x", &length) == APR_SUCCESS;
  };
  // Every registered socket is polled, the refused one is not.
  for (unsigned int i = 0; i <= capacity; ++i) {
    ASSERT_TRUE(send(i)) << i;
  }
  ASSERT_TRUE(waitFor([&] {
    for (unsigned int i = 0; i < capacity; ++i) {
      if (tasks[i]->count("network") == 0) {
        return false;
      }
    }
    return true;
  }));
  ASSERT_TRUE(pushTurns(tasks[0]->getScheduler(), 20));
  EXPECT_EQ(0u, refused->count("network"));

  // Registering an already registered socket again keeps one place.
  ASSERT_EQ(APR_SUCCESS, tasks[1]->registerNetworkEvent(sockets[1].socket, APR_POLLIN));
  EXPECT_EQ(1u, log.countOf("poll set refused the socket"));

  // A socket closed and unregistered frees its place.
  ASSERT_EQ(APR_SUCCESS, apr_socket_close(sockets[0].socket));
  tasks[0]->unregisterNetworkEvent(sockets[0].socket);
  sockets[0].socket = nullptr;
  ASSERT_EQ(APR_SUCCESS, refused->registerNetworkEvent(sockets[capacity].socket, APR_POLLIN));
  ASSERT_TRUE(waitFor([&] { return refused->count("network") > 0; }));

  for (RecordingTask* task : tasks) {
    manager->destroyTask(task);
  }
}

TEST_F(TaskMgrTest, DeletedTaskThatForgotToUnregisterGetsNoMoreEvents) {
  TestPool pool;
  UdpSocket udp;
  UdpSocket sender;
  ASSERT_TRUE(udp.open(pool.get()));
  ASSERT_TRUE(sender.open(pool.get()));
  RecordingTask* forgetful = new RecordingTask("forgetful");
  place(forgetful);
  ASSERT_EQ(APR_SUCCESS, forgetful->registerNetworkEvent(udp.socket, APR_POLLIN));
  TaskScheduler* scheduler = forgetful->getScheduler();
  manager->destroyTask(forgetful);

  apr_size_t length = 1;
  ASSERT_EQ(APR_SUCCESS, apr_socket_sendto(sender.socket, udp.address, 0, "x", &length));
  ASSERT_TRUE(pushTurns(scheduler, 20)); // a dangling registration would be used here

  RecordingTask* next = new RecordingTask("next");
  place(next, static_cast<int>(scheduler->getIndex()));
  ASSERT_EQ(APR_SUCCESS, next->registerNetworkEvent(udp.socket, APR_POLLIN));
  ASSERT_TRUE(waitFor([&] { return next->count("network") >= 5; }));
  for (const Record& r : next->recordsOf("network")) {
    EXPECT_EQ(next, r.clientData);
  }
  manager->destroyTask(next);
}

// A task placed on another scheduler leaves everything the old one held for
// it: a readable socket, a fired time event and the time-out check. Left
// there, the old scheduler would go on calling it (and by address once the
// new scheduler has deleted it).
TEST_F(TaskMgrTest, TaskPlacedElsewhereLeavesTheOldSchedulersSets) {
  ASSERT_GE(TaskMgr::instance()->numOfSchedulers(), 2u);
  TestPool pool;
  LoopbackPair pair;
  ASSERT_TRUE(pair.open(pool.get()));
  RecordingTask* task = new RecordingTask("moved");
  task->onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
    if (event == nullptr && TaskScheduler::current()->getIndex() == 0) {
      self.registerTimeEvent(0); // fires on every turn until disarmed
      self.RegisterTimeoutEvent();
      return self.registerNetworkEvent(pair.server, APR_POLLIN) == APR_SUCCESS;
    }
    return true; // the bytes stay unread: the socket stays readable
  };
  // A second task on the old scheduler shows when its time-out check ran.
  RecordingTask* witness = new RecordingTask("witness");
  witness->onExecute = [](RecordingTask& self, const apr_pollfd_t*) {
    self.RegisterTimeoutEvent();
    return true;
  };
  place(witness, 0);
  place(task, 0);
  TaskScheduler* old = task->getScheduler();
  ASSERT_TRUE(task_test::sendBytes(pair.client, "ping"));
  ASSERT_TRUE(waitFor([&] {
    return task->count("network") >= 1 && task->count("expires") >= 1 &&
           task->count("timeout") >= 1;
  }));

  TaskMgr::instance()->request(task, 1);
  ASSERT_TRUE(waitFor([&] { return task->count("start") == 2; }));
  ASSERT_TRUE(pushTurns(old, 3)); // the turn under way when it moved ends
  const std::uint64_t moved = task->records().back().seq;
  const std::size_t checks = witness->count("timeout");
  ASSERT_TRUE(pushTurns(old, 20));
  ASSERT_TRUE(waitFor([&] { return witness->count("timeout") > checks; }));
  for (const Record& r : task->records()) {
    if (r.seq > moved) {
      EXPECT_TRUE(r.onSchedulerThread) << r.what << " from the old scheduler after the move";
    }
  }
  task->unregisterNetworkEvent(pair.server);
  task->unregisterTimeEvent();
  task->UnregisterTimeoutEvent();
  manager->destroyTask(task);
  manager->destroyTask(witness);
}

// A task placed elsewhere while the old scheduler is inside its callback (a
// requested start or a network event), then destroyed on the new scheduler:
// the deletion waits until that callback and the notifyError() after it have
// returned. Deleted at once, the old scheduler went on in a freed task.
TEST_F(TaskMgrTest, DeletionAfterAMoveWaitsForTheOldSchedulersCallback) {
  ASSERT_GE(TaskMgr::instance()->numOfSchedulers(), 2u);
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network event" : "requested start");
    TestPool pool;
    LoopbackPair pair;
    ASSERT_TRUE(pair.open(pool.get()));
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> deletedAfterTheError{false};
    DestructionProbe probe;
    RecordingTask* task = new RecordingTask("moving");
    task->probe = &probe;
    task->onDestroy = [&](RecordingTask& self) {
      deletedAfterTheError.store(self.count("error") == 1);
    };
    task->onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
      if (TaskScheduler::current()->getIndex() != 0) {
        return true; // its start on the new scheduler
      }
      if (network && event == nullptr) {
        return self.registerNetworkEvent(pair.server, APR_POLLIN) == APR_SUCCESS;
      }
      inside.store(true);
      EXPECT_TRUE(waitFor([&] { return release.load(); }, 30000));
      return false; // notifyError() follows on the old scheduler
    };
    place(task, 0);
    if (network) {
      ASSERT_TRUE(task_test::sendBytes(pair.client, "ping"));
    }
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    TaskScheduler* old = task->getScheduler();

    TaskMgr::instance()->request(task, 1);
    ASSERT_TRUE(waitFor([&] { return task->count("start") == 2; }));
    TaskScheduler* next = task->getScheduler();
    // Handed over on the new scheduler's own thread (destroyTask returns at
    // once there); the turns that follow would have deleted it.
    RecordingTask* destroyer = new RecordingTask("destroyer");
    destroyer->onExecute = [task](RecordingTask&, const apr_pollfd_t*) {
      TaskScheduler::current()->destroyTask(task);
      return true;
    };
    place(destroyer, 1);
    // Turns of the new scheduler (pushTurns would wait in destroyTask for
    // the deletion itself).
    task_test::NopTask* ticker = new task_test::NopTask;
    for (int i = 0; i < 5; ++i) {
      next->requestTask(ticker);
      ASSERT_TRUE(waitFor([&] { return ticker->starts.load() > i; }));
    }
    EXPECT_FALSE(probe.done.load()) << "deleted while the old scheduler was in its callback";

    release.store(true);
    ASSERT_TRUE(waitFor([&] { return probe.done.load(); }));
    EXPECT_TRUE(deletedAfterTheError.load());
    EXPECT_TRUE(probe.onSchedulerThread.load());
    ASSERT_TRUE(pushTurns(old, 3));
    next->destroyTask(ticker);
    manager->destroyTask(destroyer);
  }
}

// Two tasks whose sockets one poll found ready: the first one's callback is
// running when the second is placed elsewhere. The old scheduler must not
// hand the second its event after that (the new one may already have
// deleted it).
TEST_F(TaskMgrTest, ReadyEventOfATaskPlacedElsewhereIsDropped) {
  ASSERT_GE(TaskMgr::instance()->numOfSchedulers(), 2u);
  TestPool pool;
  LoopbackPair pairs[2];
  RecordingTask* tasks[2];
  std::atomic<RecordingTask*> blocked{nullptr};
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pairs[i].open(pool.get()));
    ASSERT_TRUE(task_test::sendBytes(pairs[i].client, "ping"));
    tasks[i] = new RecordingTask(i == 0 ? "first" : "second");
    tasks[i]->onExecute = [&](RecordingTask& self, const apr_pollfd_t* event) {
      RecordingTask* none = nullptr;
      if (event != nullptr && blocked.compare_exchange_strong(none, &self)) {
        EXPECT_TRUE(waitFor([&] { return release.load(); }, 30000));
      }
      return true; // the bytes stay unread
    };
    place(tasks[i], 0);
  }
  // Both registered from one callback of the scheduler: its next poll finds
  // both sockets ready.
  RecordingTask* setup = new RecordingTask("setup");
  setup->onExecute = [&](RecordingTask&, const apr_pollfd_t*) {
    EXPECT_EQ(APR_SUCCESS, tasks[0]->registerNetworkEvent(pairs[0].server, APR_POLLIN));
    EXPECT_EQ(APR_SUCCESS, tasks[1]->registerNetworkEvent(pairs[1].server, APR_POLLIN));
    return true;
  };
  place(setup, 0);
  ASSERT_TRUE(waitFor([&] { return blocked.load() != nullptr; }));
  RecordingTask* moved = blocked.load() == tasks[0] ? tasks[1] : tasks[0];
  TaskScheduler* old = moved->getScheduler();
  ASSERT_EQ(0u, moved->count("network"));

  TaskMgr::instance()->request(moved, 1);
  ASSERT_TRUE(waitFor([&] { return moved->count("start") == 2; }));
  release.store(true);
  ASSERT_TRUE(pushTurns(old, 3));
  EXPECT_EQ(0u, moved->count("network")) << "the old scheduler's ready event reached it";

  blocked.load()->unregisterNetworkEvent(nullptr);
  for (RecordingTask* task : {tasks[0], tasks[1], setup}) {
    manager->destroyTask(task);
  }
}
