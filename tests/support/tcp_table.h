// Asks the kernel about IPv4 TCP sockets, for tests that must not touch a
// server's single accept (is a port listening?) or that pace a sender by what
// the receiving socket has read.
#ifndef TAVRIN_TESTS_SUPPORT_TCP_TABLE_H
#define TAVRIN_TESTS_SUPPORT_TCP_TABLE_H

namespace tavrin_test {

// True when a socket listens on 127.0.0.1:`port` or 0.0.0.0:`port`.
bool tcpListening(unsigned short port);

constexpr long kNoSuchSocket = -1;
constexpr long kCannotTell = -2;

// Bytes waiting in the receive queue of the socket connected from
// 127.0.0.1:`localPort` to 127.0.0.1:`remotePort` (asked of the kernel's
// socket-diagnostics netlink for that one socket); kNoSuchSocket when there
// is no such socket, kCannotTell when the kernel did not answer.
long tcpReceiveQueue(unsigned short localPort, unsigned short remotePort);

// Waits (up to timeoutMs) until that socket has read everything it received
// (or is gone); true when that happened in time, false at once when the
// kernel cannot tell. With `senderFd`, the sending end of the connection,
// first waits until everything sent on it reached the peer's queue: on a
// loaded machine a segment sent over loopback may reach it after send()
// returned, and an empty queue before then means nothing.
bool tcpWaitDrained(unsigned short localPort, unsigned short remotePort, int timeoutMs = 2000,
                    int senderFd = -1);

} // namespace tavrin_test

#endif
