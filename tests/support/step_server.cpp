/*
 * Wraps a loopback listener and records each accepted descriptor in m_open until close() or
 * reset() removes it, so the destructor closes whatever a test left open. Every call runs on the
 * caller's thread and blocks for at most its timeout. waitClientDrained joins peerPort to
 * tcpWaitDrained to learn when the client has read all bytes sent.
 */
#include "support/step_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/tcp_table.h"

namespace tavrin_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll returns at once instead of receiving a
// negative timeout, which would mean waiting forever.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

StepServer::StepServer() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  m_port = ntohs(address.sin_port);
  m_listener = fd;
}

StepServer::~StepServer() {
  for (int fd : m_open) {
    ::close(fd);
  }
  if (m_listener >= 0) {
    ::close(m_listener);
  }
}

int StepServer::accept(int timeoutMs) {
  if (m_listener < 0) {
    return -1;
  }
  pollfd ready{m_listener, POLLIN, 0};
  // A timeout or a poll error gives -1, as does a failed accept4; only descriptors that were
  // accepted are recorded.
  if (poll(&ready, 1, timeoutMs) <= 0) {
    return -1;
  }
  const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    m_open.push_back(fd);
  }
  return fd;
}

std::string StepServer::readRequest(int fd, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The deadline covers the whole request, not each recv: each poll is given only the time that
    // is left.
    if (poll(&ready, 1, remainingMs(deadline)) <= 0) {
      return "";
    }
    char buffer[4096];
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) {
      return "";
    }
    bytes.append(buffer, static_cast<size_t>(count));
    // The head counts as complete only when the bytes read so far end with CRLF CRLF; bytes after
    // the empty line in the same read keep the loop waiting.
    if (bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") == 0) {
      return bytes;
    }
  }
}

bool StepServer::send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count < 0) {
      // A signal interrupting send is retried. MSG_NOSIGNAL turns a closed peer into an error
      // return instead of SIGPIPE.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

unsigned short StepServer::peerPort(int fd) const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool StepServer::waitClientDrained(int fd, int timeoutMs) const {
  const unsigned short client = peerPort(fd);
  // An unknown client port (getpeername failed) counts as not drained, without asking the kernel.
  return client != 0 && tcpWaitDrained(client, m_port, timeoutMs, fd);
}

void StepServer::close(int fd) {
  // Forgetting before closing keeps the destructor from closing this number again after it may
  // have been reused for another descriptor.
  forget(fd);
  ::close(fd);
}

void StepServer::reset(int fd) {
  // SO_LINGER on with 0 seconds makes close() drop unsent data and send a RST instead of a FIN.
  linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
}

void StepServer::forget(int fd) {
  // Erase-remove drops every entry equal to fd; an fd never recorded leaves the list unchanged.
  m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
}

} // namespace tavrin_test
