// The writers' send loop, shared by HttpStreamWriter and ZoProtocolStreamWriter.
#ifndef TAVRIN_SRC_PROTOCOL_SEND_ALL_H
#define TAVRIN_SRC_PROTOCOL_SEND_ALL_H

#include <cstddef>
#include <cstdint>

namespace Tavrin {

class TcpConnect;

// Sends `total` bytes from `data` through the connection's SocketSend,
// sleeping `sleepStep` microseconds whenever the socket would block, and gives
// up when `stallTimeout` microseconds pass without a byte moving (the budget
// starts again after every call that moved one). Returns `total` once all is
// sent, -1 on a send error or a stall; bytes already sent stay sent.
// REQUIRES: total <= INT_MAX (the writers refuse larger requests first).
int sendAll(TcpConnect* connection, const char* data, std::size_t total, std::int64_t stallTimeout,
            std::int64_t sleepStep);

} // namespace Tavrin

#endif
