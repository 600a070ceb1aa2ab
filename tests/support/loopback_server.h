// A small TCP server on 127.0.0.1 for connection tests: it accepts on its own
// thread and, by mode, reads and records everything, reads nothing, or
// closes each connection at once.
#ifndef TAVRIN_TESTS_SUPPORT_LOOPBACK_SERVER_H
#define TAVRIN_TESTS_SUPPORT_LOOPBACK_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin_test {

class LoopbackServer {
public:
  enum Mode {
    READ_ALL,      // record every byte received, keep connections open
    READ_NOTHING,  // accept and never read (the peer's sends stall)
    CLOSE_AT_ONCE, // close each connection right after accepting it
  };

  // Listens on 127.0.0.1:`port` (0: a port the kernel chooses). A non-zero
  // receiveBuffer sets SO_RCVBUF of the listening socket (inherited by the
  // accepted ones). ok() tells whether listening worked.
  explicit LoopbackServer(Mode mode = READ_ALL, unsigned short port = 0, int receiveBuffer = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return m_listener >= 0; }
  unsigned short port() const { return m_port; }

  int acceptedCount() const { return m_accepted.load(); }
  // Every byte received so far, over all connections, in arrival order per
  // connection (connections are read one after another per turn).
  std::string received();
  // Waits (up to timeoutMs) for the condition; true when it held.
  bool waitForAccepted(int count, int timeoutMs = 10000);
  bool waitForBytes(size_t count, int timeoutMs = 10000);
  // Sends `bytes` to every open connection.
  void sendToClients(const std::string& bytes);
  // Closes every accepted connection (the clients see the peer close);
  // returns once they are closed.
  void closeClients();

  // A port on 127.0.0.1 that nothing listens on at the time of the call.
  static unsigned short freePort();

private:
  void run();

  Mode m_mode;
  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<int> m_clients;    // m_mutex
  bool m_closeRequested = false; // m_mutex
  std::string m_received;        // m_mutex
  std::thread m_thread;
};

} // namespace tavrin_test

#endif
