// Bare loopback listeners for connection tests that need the kernel's own
// behaviour rather than a server: a listener to accept from by hand, and one
// whose accept queue is full, so that a connect to it stays in progress.
#ifndef TAVRIN_TESTS_SUPPORT_LOOPBACK_LISTENER_H
#define TAVRIN_TESTS_SUPPORT_LOOPBACK_LISTENER_H

#include <vector>

namespace tavrin_test {

// A listening socket on 127.0.0.1:`requested` (0: a port the kernel
// chooses) with `backlog`, close-on-exec and SO_REUSEADDR, its port in *port;
// a non-zero `receiveBuffer` sets SO_RCVBUF (inherited by the accepted
// sockets). -1 when none can be had.
int listenOnLoopback(int backlog, unsigned short* port, unsigned short requested = 0,
                     int receiveBuffer = 0);

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect stays in progress until its time-out. port() is 0 when it could
// not be set up.
class FullBacklog {
public:
  FullBacklog();
  ~FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  unsigned short port() const { return m_port; }

private:
  int m_listener = -1;
  unsigned short m_port = 0;
  std::vector<int> m_clients;
};

} // namespace tavrin_test

#endif
