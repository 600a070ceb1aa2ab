// Helpers of the connection and writer tests: a protocol that records every
// state it is told, and a root reader that receives from its connection.
#ifndef TAVRIN_TESTS_PROTOCOL_CONNECTION_FIXTURE_H
#define TAVRIN_TESTS_PROTOCOL_CONNECTION_FIXTURE_H

#include <apr_errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"

namespace tavrin_test {

using Clock = std::chrono::steady_clock;

// Records the connection's state at every notifyStateChanged, with the time.
class RecordingProtocol : public Tavrin::BaseProtocol {
public:
  struct Change {
    int state;
    Clock::time_point when;
  };

  explicit RecordingProtocol(bool needRWTimeout = false) : BaseProtocol(needRWTimeout) {}

  void attach(Tavrin::TcpConnect* connection) { m_connection.store(connection); }

  void notifyStateChanged() override {
    Tavrin::TcpConnect* connection = m_connection.load();
    const int state = connection != nullptr ? connection->state() : -1;
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_changes.push_back({state, Clock::now()});
      hook = m_hook;
    }
    m_changed.notify_all();
    if (hook) {
      hook(state);
    }
  }
  void notifyReadEvent(Tavrin::StreamReader*, int, void*) override {}

  // Called after recording, on the scheduler thread, inside the callback.
  void onState(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_hook = std::move(hook);
  }

  std::vector<int> states() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<int> states;
    for (const Change& change : m_changes) {
      states.push_back(change.state);
    }
    return states;
  }
  std::vector<Change> changes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_changes;
  }
  int count(int state) {
    int n = 0;
    for (int s : states()) {
      n += s == state;
    }
    return n;
  }
  // Waits (up to timeoutMs) until `state` has been told `times` times.
  bool waitFor(int state, int times = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      int n = 0;
      for (const Change& change : m_changes) {
        n += change.state == state;
      }
      return n >= times;
    });
  }

private:
  std::atomic<Tavrin::TcpConnect*> m_connection{nullptr};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Change> m_changes;
  std::function<void(int)> m_hook;
};

// A root reader that receives whatever the socket has, one receive of at
// most `room` bytes per parse: bytes are kept, end of stream moves the
// connection to STATE_CLOSED, a receive error to STATE_FAILED, as the HTTP
// family does.
class SocketReader : public Tavrin::StreamReader {
public:
  explicit SocketReader(Tavrin::BaseProtocol* protocol, size_t room = 4096)
      : StreamReader(protocol, "test"), m_buffer(room) {}

  void parse() override {
    Tavrin::TcpConnect* connection = m_connection.load();
    if (connection == nullptr) {
      return;
    }
    size_t length = m_buffer.size();
    const int status = connection->SocketRecv(m_buffer.data(), &length);
    if (status == APR_SUCCESS && length > 0) {
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_received.append(m_buffer.data(), length);
      }
      m_changed.notify_all();
      connection->updateLastSignal();
    } else if (APR_STATUS_IS_EAGAIN(status)) {
      return;
    } else if (APR_STATUS_IS_EOF(status) || status == APR_SUCCESS) {
      connection->changeState(Tavrin::TcpConnect::STATE_CLOSED);
    } else {
      connection->changeState(Tavrin::TcpConnect::STATE_FAILED);
    }
  }
  void compose(Tavrin::StreamReader*) override {}
  void notify(Message* message) override {
    handleBaseNotification(message);
    if (message->code == MSG_ATTACH && message->subCode == ATTACH_CONNECTION) {
      m_connection.store(static_cast<Tavrin::TcpConnect*>(message->data));
    }
  }

  Tavrin::TcpConnect* connection() const { return m_connection.load(); }
  std::string received() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
  }
  bool waitForBytes(size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_received.size() >= count; });
  }

private:
  std::atomic<Tavrin::TcpConnect*> m_connection{nullptr};
  std::vector<char> m_buffer; // parse() only (the scheduler thread)
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_received;
};

// Owns the end of a connection's life: destroy() when the test leaves.
class ConnectionHolder {
public:
  ConnectionHolder(Tavrin::BaseProtocol* protocol, Tavrin::StreamReader* reader,
                   const char* name = "test")
      : m_connection(new Tavrin::TcpConnect(protocol, reader, name)) {}
  ~ConnectionHolder() { destroy(); }
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  Tavrin::TcpConnect* operator->() const { return m_connection; }
  Tavrin::TcpConnect* get() const { return m_connection; }
  void destroy() {
    if (m_connection != nullptr) {
      m_connection->destroy();
      m_connection = nullptr;
    }
  }

private:
  Tavrin::TcpConnect* m_connection;
};

// Polls `condition` every millisecond for up to timeoutMs.
template <typename Condition> bool eventually(Condition condition, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace tavrin_test

#endif
