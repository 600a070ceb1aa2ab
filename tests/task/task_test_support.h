// Helpers of the task scheduling tests: a task that records every callback
// with the scheduler turn it ran on, a log collector, loopback sockets and a
// fixture that holds a reference to the task manager.
#ifndef TAVRIN_TESTS_TASK_TASK_TEST_SUPPORT_H
#define TAVRIN_TESTS_TASK_TASK_TEST_SUPPORT_H

#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/log.h"
#include "tavrin/task/task.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

namespace task_test {

// Polls `condition` every millisecond for at most `timeoutMs`.
template <class Condition> bool waitFor(Condition condition, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until `scheduler` has begun `turns` more turns. An idle scheduler
// does not turn: use pushTurns to make it.
inline bool waitTurns(Tavrin::TaskScheduler* scheduler, std::uint64_t turns) {
  const std::uint64_t target = scheduler->getTurnCount() + turns;
  return waitFor([&] { return scheduler->getTurnCount() >= target; });
}

// A task that only counts its starts.
class NopTask : public Tavrin::Task {
public:
  NopTask() : Task("nop") {}
  bool execute(const apr_pollfd_t*) override {
    starts.fetch_add(1);
    return true;
  }
  bool notifyExpires() override { return true; }
  void notifyError() override {}
  bool CheckTimeoutEvent() override { return false; }
  std::atomic<int> starts{0};
};

// Makes a running `scheduler` go through at least `turns` more turns, idle or
// not: a task is requested `turns` times, one start after the other (requests
// start one per turn).
inline bool pushTurns(Tavrin::TaskScheduler* scheduler, int turns) {
  NopTask* nop = new NopTask;
  bool ok = true;
  for (int i = 0; i < turns && ok; ++i) {
    scheduler->requestTask(nop);
    ok = waitFor([&] { return nop->starts.load() > i; });
  }
  scheduler->destroyTask(nop);
  return ok;
}

// Orders records across tasks.
inline std::uint64_t nextSequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1) + 1;
}

struct Record {
  std::string what;   // start, network, expires, error, timeout, destroyed
  std::uint64_t turn; // turn of the calling scheduler thread, 0 off it
  std::int64_t time;  // scheduler clock
  bool onSchedulerThread;
  apr_int16_t rtnevents;
  const void* clientData;
  std::uint64_t seq; // order of all records of all tasks
};

// What a destructor saw; outlives the task.
struct DestructionProbe {
  std::atomic<bool> done{false};
  std::atomic<bool> onSchedulerThread{false};
  std::atomic<std::uint64_t> turn{0};
};

class RecordingTask : public Tavrin::Task {
public:
  using Hook = std::function<bool(RecordingTask&, const apr_pollfd_t*)>;

  explicit RecordingTask(const char* name = "recording") : Task(name) {}
  ~RecordingTask() override {
    if (onDestroy) {
      onDestroy(*this);
    }
    if (probe != nullptr) {
      Tavrin::TaskScheduler* current = Tavrin::TaskScheduler::current();
      probe->turn.store(current != nullptr ? current->getTurnCount() : 0);
      probe->onSchedulerThread.store(current != nullptr && current == getScheduler());
      probe->done.store(true);
    }
  }

  bool execute(const apr_pollfd_t* event) override {
    record(event != nullptr ? "network" : "start", event);
    return onExecute ? onExecute(*this, event) : true;
  }
  bool notifyExpires() override {
    record("expires", nullptr);
    return onExpires ? onExpires(*this, nullptr) : true;
  }
  void notifyError() override { record("error", nullptr); }
  bool CheckTimeoutEvent() override {
    record("timeout", nullptr);
    if (onTimeout) {
      onTimeout(*this);
    }
    return false;
  }
  // `home` when set (a task on a scheduler without the task manager), else
  // the scheduler the manager placed it on.
  Tavrin::TaskScheduler* getScheduler() override {
    return home != nullptr ? home : Task::getScheduler();
  }

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
  }
  std::vector<Record> recordsOf(const std::string& what) const {
    std::vector<Record> result;
    for (const Record& r : records()) {
      if (r.what == what) {
        result.push_back(r);
      }
    }
    return result;
  }
  std::size_t count(const std::string& what) const { return recordsOf(what).size(); }
  std::int64_t requestTime() const { return getRequestTime(); }

  // Set before the task is placed.
  Hook onExecute;
  Hook onExpires;
  std::function<void(RecordingTask&)> onTimeout;
  std::function<void(RecordingTask&)> onDestroy;
  DestructionProbe* probe = nullptr;
  Tavrin::TaskScheduler* home = nullptr;

private:
  void record(const char* what, const apr_pollfd_t* event) {
    Tavrin::TaskScheduler* current = Tavrin::TaskScheduler::current();
    Record r{what,
             current != nullptr ? current->getTurnCount() : 0,
             Tavrin::TaskScheduler::now(),
             current != nullptr && (getScheduler() == nullptr || current == getScheduler()),
             event != nullptr ? event->rtnevents : static_cast<apr_int16_t>(0),
             event != nullptr ? event->client_data : nullptr,
             0};
    // Numbered under the lock: a task's records are in the order of their
    // numbers even when two threads record at once.
    std::lock_guard<std::mutex> guard(m_lock);
    r.seq = nextSequence();
    m_records.push_back(r);
  }

  mutable std::mutex m_lock;
  std::vector<Record> m_records;
};

// Collects the library's log messages while it lives (one at a time).
class LogCollector {
public:
  LogCollector() {
    {
      std::lock_guard<std::mutex> guard(lock());
      sink().clear();
    }
    trace_set_log_callback(&LogCollector::callback);
  }
  ~LogCollector() { trace_set_log_callback(nullptr); }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> guard(lock());
    return sink();
  }
  std::size_t countOf(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& m : messages()) {
      if (m.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

private:
  static void callback(int, const char* message) {
    std::lock_guard<std::mutex> guard(lock());
    sink().push_back(message != nullptr ? message : "");
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& sink() {
    static std::vector<std::string> s;
    return s;
  }
};

// Holds a reference to a freshly built task manager for the test; a log
// collector is installed before the manager is built.
class TaskMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    Tavrin::TaskMgr::destroy(); // a manager left by an earlier test
    manager = Tavrin::TaskMgr::instance();
    Tavrin::TaskMgr::increase_reference_count();
  }
  void TearDown() override {
    Tavrin::TaskMgr::decrease_reference_count();
    Tavrin::TaskMgr::destroy();
  }

  LogCollector log;
  Tavrin::TaskMgr* manager = nullptr;
};

// An APR pool of the test.
class TestPool {
public:
  TestPool() { apr_pool_create(&m_pool, nullptr); }
  ~TestPool() { apr_pool_destroy(m_pool); }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;
  apr_pool_t* get() { return m_pool; }

private:
  apr_pool_t* m_pool = nullptr;
};

// A connected TCP pair on 127.0.0.1 (kernel-chosen port).
struct LoopbackPair {
  apr_socket_t* client = nullptr;
  apr_socket_t* server = nullptr;

  bool open(apr_pool_t* pool) {
    apr_sockaddr_t* address = nullptr;
    apr_socket_t* listener = nullptr;
    if (apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, 0, 0, pool) != APR_SUCCESS ||
        apr_socket_create(&listener, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) != APR_SUCCESS ||
        apr_socket_bind(listener, address) != APR_SUCCESS ||
        apr_socket_listen(listener, 4) != APR_SUCCESS) {
      return false;
    }
    apr_sockaddr_t* bound = nullptr;
    if (apr_socket_addr_get(&bound, APR_LOCAL, listener) != APR_SUCCESS ||
        apr_socket_create(&client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) != APR_SUCCESS ||
        apr_socket_connect(client, bound) != APR_SUCCESS ||
        apr_socket_accept(&server, listener, pool) != APR_SUCCESS) {
      return false;
    }
    apr_socket_close(listener);
    return true;
  }
};

// A UDP socket bound to 127.0.0.1 (kernel-chosen port) and its address.
struct UdpSocket {
  apr_socket_t* socket = nullptr;
  apr_sockaddr_t* address = nullptr;

  bool open(apr_pool_t* pool) {
    apr_sockaddr_t* any = nullptr;
    return apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, pool) == APR_SUCCESS &&
           apr_socket_create(&socket, APR_INET, SOCK_DGRAM, APR_PROTO_UDP, pool) == APR_SUCCESS &&
           apr_socket_bind(socket, any) == APR_SUCCESS &&
           apr_socket_addr_get(&address, APR_LOCAL, socket) == APR_SUCCESS;
  }
};

inline bool sendBytes(apr_socket_t* socket, const char* text) {
  apr_size_t length = std::char_traits<char>::length(text);
  return apr_socket_send(socket, text, &length) == APR_SUCCESS;
}

} // namespace task_test

#endif
