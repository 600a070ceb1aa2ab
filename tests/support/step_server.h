// A TCP listener on 127.0.0.1 that the test thread drives one step at a time:
// accept the next connection, read a request, send bytes, close, or reset
// (SO_LINGER 0, so that the client sees a connection reset). For tests that
// need several connections in a row, each ended in its own way.
#ifndef TAVRIN_TESTS_SUPPORT_STEP_SERVER_H
#define TAVRIN_TESTS_SUPPORT_STEP_SERVER_H

#include <string>
#include <vector>

namespace tavrin_test {

class StepServer {
public:
  // Listens on a port the kernel chooses; ok() tells whether that worked.
  StepServer();
  // Closes every connection still open, then the listener.
  ~StepServer();
  StepServer(const StepServer&) = delete;
  StepServer& operator=(const StepServer&) = delete;

  bool ok() const { return m_listener >= 0; }
  unsigned short port() const { return m_port; }

  // Accepts the next connection, waiting up to timeoutMs; its descriptor, or
  // -1. The server owns it until close() or reset().
  int accept(int timeoutMs = 10000);
  // Reads from `fd` until the bytes read end with an empty line (a request
  // head), waiting up to timeoutMs in all; the bytes, or "" when the peer
  // closed or the time ran out first.
  std::string readRequest(int fd, int timeoutMs = 10000);
  // Sends every byte (blocking); false on an error.
  bool send(int fd, const std::string& bytes);
  // The client's port of connection `fd` (0 when unknown).
  unsigned short peerPort(int fd) const;
  // Waits up to timeoutMs until the client has read every byte sent on
  // `fd` (its receive queue is empty); true when it has.
  bool waitClientDrained(int fd, int timeoutMs = 10000) const;
  // An orderly close: the client sees the end of the stream.
  void close(int fd);
  // An abortive close: the client's next poll or receive sees a reset.
  void reset(int fd);

private:
  void forget(int fd);

  int m_listener = -1;
  unsigned short m_port = 0;
  std::vector<int> m_open;
};

} // namespace tavrin_test

#endif
