// Socket wrappers on loopback: failure lines, connect resolution rules,
// stream and datagram transfer, multicast membership.
#include "tavrin/common/apr_socket.h"

#include <gtest/gtest.h>

#include <apr_errno.h>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "support/fd_capture.h"

namespace {

using Tavrin::AprMCastSocket;
using Tavrin::AprSocket;
using Tavrin::AprTcpSocket;
using Tavrin::AprUdpSocket;
using tavrin_test::FdCapture;

// A host text the resolver rejects locally (an empty label), so the test
// never asks a name server.
const char* const kUnresolvable = "bad..host";

// Counts newline characters only, so a report without its trailing newline counts as zero lines
// and fails the check below.
int countLines(const std::string& text) {
  int lines = 0;
  for (char c : text) {
    lines += c == '\n';
  }
  return lines;
}

// One failure line of the wrappers for `operation`: relative source name,
// line number, operation, error text.
void expectOneReport(const std::string& text, const std::string& operation) {
  EXPECT_EQ(countLines(text), 1) << text;
  // rfind with start position 0 can only match at the very beginning, making this a starts-with
  // test on the relative source name.
  EXPECT_EQ(text.rfind("common/apr_socket.cpp:", 0), 0u) << text;
  // The colon before and ": " after make the name match whole: ":Tavrin::AprSocket::bind: " is not
  // found in a line for bindAddr.
  EXPECT_NE(text.find(":" + operation + ": "), std::string::npos) << text;
  // Rejects a line that carries an absolute build path instead of the relative source name.
  EXPECT_EQ(text.find("/work/"), std::string::npos) << text;
}

// 0 doubles as the failure value; callers assert the port is non-zero.
unsigned short localPort(AprSocket& socket) {
  apr_sockaddr_t* address = nullptr;
  if (!socket.getLocalSockAddr(address)) {
    return 0;
  }
  return address->port;
}

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  AprTcpSocket socket;
  unsigned short port = 0;
  Listener() {
    // Port 0 asks the kernel for a free port; if bind or listen fails, port stays 0, which each
    // test asserts against before use.
    if (socket.bind("127.0.0.1", 0) && socket.listen(8)) {
      port = localPort(socket);
    }
  }
};

// A port nothing listens on: bound and released again.
unsigned short closedPort() {
  AprTcpSocket probe;
  if (!probe.bind("127.0.0.1", 0)) {
    return 0;
  }
  return localPort(probe);
}

TEST(AprSocketTest, SocketsCannotBeCopied) {
  // These are compile-time traits; the test fails if a checked wrapper gains a copy constructor or
  // copy assignment.
  EXPECT_FALSE(std::is_copy_constructible<AprTcpSocket>::value);
  EXPECT_FALSE(std::is_copy_assignable<AprTcpSocket>::value);
  EXPECT_FALSE(std::is_copy_constructible<AprUdpSocket>::value);
  EXPECT_FALSE(std::is_copy_constructible<AprMCastSocket>::value);
}

TEST(AprSocketTest, ProtocolsAndOptions) {
  AprTcpSocket tcp;
  AprUdpSocket udp;
  AprMCastSocket mcast;
  EXPECT_EQ(tcp.getProto(), APR_PROTO_TCP);
  EXPECT_EQ(udp.getProto(), APR_PROTO_UDP);
  EXPECT_EQ(mcast.getProto(), APR_PROTO_UDP);

  // Any failure line written by the option calls below lands in the capture, so the last check
  // fails on it.
  FdCapture err(2);
  EXPECT_TRUE(tcp.setOption(APR_SO_KEEPALIVE, 1));
  EXPECT_EQ(tcp.getOption(APR_SO_KEEPALIVE), 1);
  // In APR a timeout of 0 means nonblocking, a positive one is in microseconds (250000 is 0.25 s)
  // and a negative one means blocking with no limit; the APR_SO_NONBLOCK reads check that mapping.
  EXPECT_TRUE(tcp.setTimeOut(0));
  EXPECT_EQ(tcp.getTimeOut(), 0);
  EXPECT_EQ(tcp.getOption(APR_SO_NONBLOCK), 1);
  EXPECT_TRUE(tcp.setTimeOut(250000));
  EXPECT_EQ(tcp.getTimeOut(), 250000);
  EXPECT_TRUE(tcp.setTimeOut(-1));
  EXPECT_EQ(tcp.getOption(APR_SO_NONBLOCK), 0);
  EXPECT_EQ(err.finish(), "");
}

TEST(AprSocketTest, BindToAPortInUseFailsWithOneLine) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  // A successful bind keeps its address where bindAddr() returns it.
  EXPECT_NE(listener.socket.bindAddr(), nullptr);

  AprTcpSocket second;
  FdCapture err(2);
  // The listener holds the port, so this bind must fail and print exactly one line naming bind.
  EXPECT_FALSE(second.bind("127.0.0.1", listener.port));
  expectOneReport(err.finish(), "Tavrin::AprSocket::bind");
}

TEST(AprSocketTest, NonBlockingConnectReturnsInProgressSilently) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  AprTcpSocket client;
  // Nonblocking with timeout 0 makes connect return before the handshake ends; on loopback it may
  // also finish at once, so both statuses pass.
  ASSERT_TRUE(client.setOption(APR_SO_NONBLOCK, 1));
  ASSERT_TRUE(client.setTimeOut(0));

  FdCapture err(2);
  const int status = client.connect("127.0.0.1", listener.port);
  EXPECT_TRUE(status == APR_SUCCESS || APR_STATUS_IS_EINPROGRESS(status)) << status;
  // An in-progress connect is not a failure and must print nothing.
  EXPECT_EQ(err.finish(), "");
  // Host and port are kept even though the connection may not be complete yet.
  EXPECT_EQ(client.host(), "127.0.0.1");
  EXPECT_EQ(client.port(), listener.port);
}

TEST(AprSocketTest, UnresolvableHostReportsAndKeepsTheStoredHost) {
  const unsigned short port = closedPort();
  ASSERT_NE(port, 0);
  AprTcpSocket client;
  {
    FdCapture err(2);
    EXPECT_NE(client.connect("127.0.0.1", port), APR_SUCCESS); // refused
    expectOneReport(err.finish(), "Tavrin::AprTcpSocket::connect");
  }
  ASSERT_EQ(client.host(), "127.0.0.1");

  FdCapture err(2);
  // The name fails to resolve locally; the status must not look like EINPROGRESS, which a
  // nonblocking caller would wait on.
  const int status = client.connect(kUnresolvable, port);
  EXPECT_NE(status, APR_SUCCESS);
  EXPECT_FALSE(APR_STATUS_IS_EINPROGRESS(status));
  expectOneReport(err.finish(), "Tavrin::AprTcpSocket::connect");
  EXPECT_EQ(client.host(), "127.0.0.1");
  EXPECT_EQ(client.port(), port);
}

TEST(AprSocketTest, SameHostAndPortReuseTheResolvedAddress) {
  const unsigned short port = closedPort();
  ASSERT_NE(port, 0);
  AprTcpSocket client;
  FdCapture err(2);
  // Statuses are ignored: both connects are refused, and only whether the second reuses the first
  // resolved address matters.
  client.connect("127.0.0.1", port);
  apr_sockaddr_t* first = client.remoteAddr();
  ASSERT_NE(first, nullptr);
  client.connect("127.0.0.1", port);
  // The same pointer means no new resolution happened for an unchanged host and port.
  EXPECT_EQ(client.remoteAddr(), first);
  err.finish();
}

// The kept address belongs to host *and* port: a new port must be resolved
// again, or the connect goes to the old port.
TEST(AprSocketTest, SameHostWithAnotherPortConnectsToTheNewPort) {
  const unsigned short refused = closedPort();
  Listener listener;
  ASSERT_NE(refused, 0);
  ASSERT_NE(listener.port, 0);

  // Blocking, so each connect returns only once it has succeeded or been refused.
  AprTcpSocket client; // blocking
  {
    FdCapture err(2);
    EXPECT_NE(client.connect("127.0.0.1", refused), APR_SUCCESS);
    err.finish();
  }
  FdCapture err(2);
  EXPECT_EQ(client.connect("127.0.0.1", listener.port), APR_SUCCESS);
  EXPECT_EQ(err.finish(), "");
  ASSERT_NE(client.remoteAddr(), nullptr);
  // The kept address must carry the listener's port, not the refused one.
  EXPECT_EQ(client.remoteAddr()->port, listener.port);
  EXPECT_EQ(client.port(), listener.port);

  // Takes the queued connection; the unique_ptr owns and deletes the accepted socket.
  std::unique_ptr<AprTcpSocket> server(listener.socket.accept());
  ASSERT_NE(server, nullptr);
}

TEST(AprSocketTest, AcceptedSocketsCarryStreamBytes) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  AprTcpSocket client;
  // A blocking connect completes on loopback before accept, because the listen backlog queues it.
  ASSERT_EQ(client.connect("127.0.0.1", listener.port), APR_SUCCESS);
  std::unique_ptr<AprTcpSocket> server(listener.socket.accept());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->getProto(), APR_PROTO_TCP);

  apr_sockaddr_t* peer = nullptr;
  ASSERT_TRUE(server->getRemoteSockAddr(peer));
  // 32 bytes hold any dotted IPv4 address (at most 15 characters plus the terminator).
  char ip[32];
  ASSERT_TRUE(AprSocket::getSockAddrIP(peer, ip, sizeof ip));
  EXPECT_STREQ(ip, "127.0.0.1");
  // The server sees the client's kernel-chosen local port as its peer port.
  EXPECT_EQ(peer->port, localPort(client));

  const char hello[] = "hello, server";
  // sizeof counts the terminator, so 14 - 1 = 13 bytes of text are sent; length is in/out and
  // comes back as the count sent.
  size_t length = sizeof hello - 1;
  ASSERT_EQ(client.send(hello, &length), APR_SUCCESS);
  EXPECT_EQ(length, sizeof hello - 1);

  std::string received;
  char buffer[64];
  // TCP keeps no message borders: one send may arrive over several recv calls, so the loop gathers
  // until 13 bytes are in.
  while (received.size() < sizeof hello - 1) {
    size_t room = sizeof buffer;
    ASSERT_EQ(server->recv(buffer, &room), APR_SUCCESS);
    // recv sets room to the number of bytes it read.
    received.append(buffer, room);
  }
  EXPECT_EQ(received, hello);

  EXPECT_EQ(client.disconnect(), APR_SUCCESS);
  size_t room = sizeof buffer;
  // Once the client has disconnected, the server's next recv reports end of file with zero bytes.
  EXPECT_TRUE(APR_STATUS_IS_EOF(server->recv(buffer, &room)));
  EXPECT_EQ(room, 0u);
}

TEST(AprSocketTest, AcceptWithoutAPendingConnectionFailsWithOneLine) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  // Timeout 0 makes accept return at once instead of blocking the test when no client waits.
  ASSERT_TRUE(listener.socket.setTimeOut(0));
  FdCapture err(2);
  EXPECT_EQ(listener.socket.accept(), nullptr);
  expectOneReport(err.finish(), "Tavrin::AprTcpSocket::accept");
}

TEST(AprSocketTest, AddressHelpersReportBadInput) {
  AprTcpSocket unbound;
  // Captureless lambdas convert to plain function pointers, so each row can hold one.
  const struct {
    const char* operation;
    bool (*call)(AprTcpSocket&);
  } cases[] = {
      {"Tavrin::AprSocket::getRemoteSockAddr",
       [](AprTcpSocket& s) {
         apr_sockaddr_t* address = nullptr;
         return s.getRemoteSockAddr(address); // not connected
       }},
      {"Tavrin::AprSocket::createSockAddrInfo",
       [](AprTcpSocket& s) {
         apr_sockaddr_t* address = nullptr;
         // The unresolvable host makes resolution fail; the socket's pool is passed as the place
         // the address is allocated from.
         return AprSocket::createSockAddrInfo(&address, kUnresolvable, 80, s.thePool().guts());
       }},
      {"Tavrin::AprSocket::getSockAddrIP",
       [](AprTcpSocket&) {
         char ip[32];
         // A null address must give false and one report line.
         return AprSocket::getSockAddrIP(nullptr, ip, sizeof ip);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    FdCapture err(2);
    // The capture is finished before the checks so its text is complete and the descriptor
    // restored.
    const bool ok = c.call(unbound);
    const std::string text = err.finish();
    EXPECT_FALSE(ok);
    expectOneReport(text, c.operation);
  }
  apr_sockaddr_t* address = nullptr;
  // The same helper on a literal address succeeds and keeps 8080 as the port.
  ASSERT_TRUE(AprSocket::createSockAddrInfo(&address, "127.0.0.1", 8080, unbound.thePool().guts()));
  char ip[32];
  ASSERT_TRUE(AprSocket::getSockAddrIP(address, ip, sizeof ip));
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(address->port, 8080);
}

TEST(AprSocketTest, UdpDatagramsTravelBothWays) {
  AprUdpSocket a;
  AprUdpSocket b;
  ASSERT_TRUE(a.bind("127.0.0.1", 0));
  ASSERT_TRUE(b.bind("127.0.0.1", 0));
  const unsigned short portA = localPort(a);
  const unsigned short portB = localPort(b);
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);

  apr_sockaddr_t* toB = nullptr;
  ASSERT_TRUE(AprSocket::createSockAddrInfo(&toB, "127.0.0.1", portB, a.thePool().guts()));
  const char datagram[] = "datagram one";
  // sizeof includes the terminator, so the receiver gets a NUL-terminated 13-byte datagram it can
  // compare with STREQ.
  size_t length = sizeof datagram;
  // Neither socket is connected; each datagram names its destination.
  ASSERT_EQ(a.sendto(datagram, &length, toB), APR_SUCCESS);
  EXPECT_EQ(length, sizeof datagram);

  // 5 s (APR microseconds) bounds the wait so a lost datagram fails the test instead of hanging
  // it.
  ASSERT_TRUE(b.setTimeOut(5000000));
  apr_sockaddr_t* from = nullptr;
  ASSERT_TRUE(AprSocket::createSockAddrInfo(&from, "0.0.0.0", 0, b.thePool().guts()));
  char buffer[64];
  size_t room = sizeof buffer;
  ASSERT_EQ(b.recvfrom(buffer, &room, from), APR_SUCCESS);
  // UDP keeps message borders: one recvfrom returns the whole 13-byte datagram.
  ASSERT_EQ(room, sizeof datagram);
  EXPECT_STREQ(buffer, datagram);
  // The sender's port shows that from was filled in.
  EXPECT_EQ(from->port, portA);

  // The answer goes back to the address the datagram came from; the
  // receiver does not ask for the sender this time.
  const char reply[] = "reply";
  length = sizeof reply;
  ASSERT_EQ(b.sendto(reply, &length, from), APR_SUCCESS);
  ASSERT_TRUE(a.setTimeOut(5000000));
  room = sizeof buffer;
  ASSERT_EQ(a.recvfrom(buffer, &room, nullptr), APR_SUCCESS);
  ASSERT_EQ(room, sizeof reply);
  EXPECT_STREQ(buffer, reply);
}

TEST(AprSocketTest, MulticastJoinAndLeaveOnLoopback) {
  AprMCastSocket receiver;
  // Bound to any address with a kernel-chosen port; the group datagram below is sent to this port.
  ASSERT_TRUE(receiver.bind("0.0.0.0", 0));
  const unsigned short port = localPort(receiver);
  ASSERT_NE(port, 0);
  {
    FdCapture err(2);
    // Joins the group on the loopback interface with no source filter.
    const bool joined = receiver.join("239.255.77.1", "127.0.0.1", nullptr);
    const std::string text = err.finish();
    if (!joined) {
      expectOneReport(text, "Tavrin::AprMCastSocket::join");
      // Skips rather than fails where the kernel refuses, but only after the refusal produced its
      // one line.
      GTEST_SKIP() << "the kernel refuses multicast on the loopback interface: " << text;
    }
    EXPECT_EQ(text, "");
  }
  apr_sockaddr_t* group = receiver.groupAddr();
  apr_sockaddr_t* iface = receiver.interfaceAddr();
  ASSERT_NE(group, nullptr);
  ASSERT_NE(iface, nullptr);
  // No source was given, so none is kept.
  EXPECT_EQ(receiver.sourceAddr(), nullptr);
  char ip[32];
  ASSERT_TRUE(AprSocket::getSockAddrIP(group, ip, sizeof ip));
  EXPECT_STREQ(ip, "239.255.77.1");

  // A datagram to the group on the loopback interface comes back to us.
  AprMCastSocket sender;
  bool delivered = false;
  // Loopback interface, loopback delivery and one hop keep the datagram on this host; if any step
  // is refused, delivery is simply not tested.
  if (sender.setInterface("127.0.0.1") && sender.setLoopback(1) && sender.hops(1)) {
    apr_sockaddr_t* to = nullptr;
    ASSERT_TRUE(AprSocket::createSockAddrInfo(&to, "239.255.77.1", port, sender.thePool().guts()));
    const char datagram[] = "to the group";
    size_t length = sizeof datagram;
    if (sender.sendto(datagram, &length, to) == APR_SUCCESS) {
      // A 2 s bound; a datagram that never arrives only leaves delivered false.
      ASSERT_TRUE(receiver.setTimeOut(2000000));
      char buffer[64];
      size_t room = sizeof buffer;
      if (receiver.recvfrom(buffer, &room, nullptr) == APR_SUCCESS) {
        delivered = true;
        ASSERT_EQ(room, sizeof datagram);
        EXPECT_STREQ(buffer, datagram);
      }
    }
  }
  if (!delivered) {
    // Goes to stdout as a note; the test still passes.
    std::printf("note: multicast datagrams are not looped back on this kernel\n");
  }

  FdCapture err(2);
  EXPECT_TRUE(receiver.leave());
  // leave() used the addresses of the join, which stay kept.
  EXPECT_EQ(receiver.groupAddr(), group);
  EXPECT_EQ(receiver.interfaceAddr(), iface);
  EXPECT_EQ(err.finish(), "");
}

TEST(AprSocketTest, FailedJoinLeavesNoAddresses) {
  AprMCastSocket socket;
  ASSERT_TRUE(socket.bind("0.0.0.0", 0));
  const struct {
    const char* group;
    const char* iface;
    const char* source;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", nullptr}, // not a multicast group
      {"239.255.77.2", kUnresolvable, nullptr},
      {"239.255.77.2", nullptr, kUnresolvable},
      {kUnresolvable, nullptr, nullptr},
  };
  // All cases run on one socket, so each must also leave nothing behind for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + (c.iface ? c.iface : "-") + " " +
                 (c.source ? c.source : "-"));
    FdCapture err(2);
    // Each row fails at a different step: a group that is not multicast, an unresolvable
    // interface, an unresolvable source, an unresolvable group.
    EXPECT_FALSE(socket.join(c.group, c.iface, c.source));
    expectOneReport(err.finish(), "Tavrin::AprMCastSocket::join");
    // None of the three addresses may stay kept after a failed join, even when the group had
    // resolved first.
    EXPECT_EQ(socket.groupAddr(), nullptr);
    EXPECT_EQ(socket.interfaceAddr(), nullptr);
    EXPECT_EQ(socket.sourceAddr(), nullptr);
  }
}

TEST(AprSocketTest, LeaveWithoutAJoinFailsWithOneLine) {
  AprMCastSocket socket;
  FdCapture err(2);
  EXPECT_FALSE(socket.leave());
  expectOneReport(err.finish(), "Tavrin::AprMCastSocket::leave");
}

TEST(AprSocketTest, SetInterfaceNullSelectsTheDefault) {
  AprMCastSocket socket;
  FdCapture err(2);
  ASSERT_TRUE(socket.setInterface("127.0.0.1"));
  EXPECT_NE(socket.interfaceAddr(), nullptr);
  // Null selects the default interface and drops the kept address.
  EXPECT_TRUE(socket.setInterface(nullptr));
  EXPECT_EQ(socket.interfaceAddr(), nullptr);
  EXPECT_EQ(err.finish(), "");

  FdCapture bad(2);
  EXPECT_FALSE(socket.setInterface(kUnresolvable));
  // The report names the resolver helper rather than setInterface, since resolution is where it
  // fails.
  expectOneReport(bad.finish(), "Tavrin::AprSocket::createSockAddrInfo");
}

// A send to a peer that has gone must come back as a status, not as the
// SIGPIPE that would end the process.
TEST(AprSocketTest, SendToAClosedPeerReturnsAStatus) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  AprTcpSocket client;
  ASSERT_EQ(client.connect("127.0.0.1", listener.port), APR_SUCCESS);
  {
    // The scope ends here, deleting the accepted socket and so closing the server end.
    std::unique_ptr<AprTcpSocket> server(listener.socket.accept());
    ASSERT_NE(server, nullptr);
  } // closed
  char chunk[4096] = {};
  int status = APR_SUCCESS;
  // The first sends can succeed into kernel buffers before the peer's reset arrives; up to 1000 ×
  // 4096 bytes (about 4 MB) are tried, stopping at the first failing status.
  for (int i = 0; i < 1000 && status == APR_SUCCESS; ++i) {
    size_t length = sizeof chunk;
    status = client.send(chunk, &length);
  }
  // Reaching this check shows the process survived; a non-success status is the expected result.
  EXPECT_NE(status, APR_SUCCESS);
}

} // namespace
