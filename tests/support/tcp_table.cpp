/*
 * Answers questions about loopback IPv4 TCP sockets by asking the kernel. tcpListening scans the
 * text table /proc/net/tcp, and tcpReceiveQueue asks the sock_diag netlink interface about one
 * exact connection. tcpWaitDrained polls the sender's own queue and then tcpReceiveQueue every 20
 * microseconds, until the bytes are read or a deadline passes. Both sentinels are negative, so
 * neither can be mistaken for a queue length.
 */
#include "support/tcp_table.h"

#include <cerrno>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tavrin_test {

namespace {

// Calls `visit(localAddress, localPort, state, receiveQueue)` for each row;
// stops when it returns true. True when a visit returned true.
template <typename Visit> bool forEachSocket(Visit visit) {
  // An unreadable table counts as no match.
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) {
    return false;
  }
  char line[512];
  bool found = false;
  // The first fgets takes the column-header row; a table with no rows after it gives false.
  if (std::fgets(line, sizeof line, table) != nullptr) { // header row
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
      unsigned address = 0, port = 0, state = 0;
      unsigned long transmitQueue = 0, receiveQueue = 0;
      // Each row gives the local address and port in hex, the remote pair (skipped), the state,
      // then the transmit and receive queues as tx:rx. A row that does not parse into all five
      // fields is skipped.
      if (std::sscanf(line, " %*u: %8X:%4X %*8X:%*4X %2X %8lX:%8lX", &address, &port, &state,
                      &transmitQueue, &receiveQueue) == 5) {
        found = visit(address, static_cast<unsigned short>(port), state, receiveQueue);
      }
    }
  }
  std::fclose(table);
  return found;
}

constexpr unsigned kLoopback = 0x0100007F; // 127.0.0.1 as the table prints it
// The kernel's TCP_LISTEN state number, as the table's state column shows it.
constexpr unsigned kListen = 0x0A;

} // namespace

bool tcpListening(unsigned short port) {
  return forEachSocket([&](unsigned address, unsigned short local, unsigned state, unsigned long) {
    return local == port && state == kListen && (address == kLoopback || address == 0);
  });
}

long tcpReceiveQueue(unsigned short localPort, unsigned short remotePort) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return kCannotTell;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The request names both ports and both loopback addresses, has no cookie, sets every state bit
  // and has no NLM_F_DUMP, so it asks for exactly one socket. The reply is one message: that
  // socket's inet_diag_msg or an error.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(localPort);
  message.request.id.idiag_dport = htons(remotePort);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  long queue = kCannotTell;
  if (send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    // One recv reads the single reply; anything other than a well-formed diag message or an ENOENT
    // error leaves kCannotTell.
    const ssize_t length = recv(fd, answer, sizeof answer, 0);
    const nlmsghdr* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (length > 0 && NLMSG_OK(reply, static_cast<unsigned>(length)) &&
        reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const inet_diag_msg* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
      // For a connected socket, idiag_rqueue is the bytes received but not yet read by the
      // application.
      queue = static_cast<long>(socket->idiag_rqueue);
    } else if (length > 0 && NLMSG_OK(reply, static_cast<unsigned>(length)) &&
               reply->nlmsg_type == NLMSG_ERROR &&
               reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
               static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == -ENOENT) {
      queue = kNoSuchSocket;
    }
  }
  close(fd);
  return queue;
}

bool tcpWaitDrained(unsigned short localPort, unsigned short remotePort, int timeoutMs,
                    int senderFd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Bytes not yet acknowledged by the peer are still on their way to its
  // queue.
  for (int unacknowledged = 1; senderFd >= 0;) {
    // SIOCOUTQ gives the bytes still in the sender's send queue, whether unsent or not yet
    // acknowledged; this first phase runs only when senderFd is given.
    if (ioctl(senderFd, SIOCOUTQ, &unacknowledged) != 0) {
      return false; // cannot tell
    }
    if (unacknowledged == 0) {
      break;
    }
    // A peer that closed or reset will acknowledge nothing more.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(senderFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)) {
      break;
    }
    // A receiving socket that is already gone has nothing left to read, which counts as drained.
    if (tcpReceiveQueue(localPort, remotePort) == kNoSuchSocket) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // The second phase, and the only one when senderFd is -1. A missing socket counts as drained
  // because nothing remains for it to read.
  for (;;) {
    const long queue = tcpReceiveQueue(localPort, remotePort);
    if (queue == 0 || queue == kNoSuchSocket) {
      return true;
    }
    if (queue == kCannotTell) {
      return false; // never taken for "drained"
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

} // namespace tavrin_test
