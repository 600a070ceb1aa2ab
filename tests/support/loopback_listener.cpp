/*
 * Opens bare loopback listening sockets and builds a listener whose accept queue is full of its
 * own non-blocking connects.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin_test {

int listenOnLoopback(int backlog, unsigned short* port, unsigned short requested,
                     int receiveBuffer) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return -1;
  }
  const int on = 1;
  // SO_RCVBUF is set before listen so that the accepted sockets inherit it.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (receiveBuffer > 0) {
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(requested);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname reads back the port the kernel chose when `requested` is 0. Any failure closes the
  // socket, so no descriptor leaks.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

FullBacklog::FullBacklog() {
  unsigned short port = 0;
  m_listener = listenOnLoopback(0, &port);
  if (m_listener < 0) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A backlog of 0 holds one connection (the kernel allows backlog + 1);
  // three fill it and any queue of half-open ones.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so each connect returns at once instead of waiting for an accept that never
    // comes.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (client < 0) {
      return;
    }
    (void)connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Sockets made before a failure stay in m_clients, and the destructor closes them.
    m_clients.push_back(client);
  }
  // Set only after all three connects, so port() stays 0 when setup stopped partway.
  m_port = port;
}

FullBacklog::~FullBacklog() {
  for (int client : m_clients) {
    ::close(client);
  }
  if (m_listener >= 0) {
    ::close(m_listener);
  }
}

} // namespace tavrin_test
