/*
 * Pushes a byte range through a connection's SocketSend until all of it has gone, giving up on an
 * error or a stall.
 */
#include "protocol/send_all.h"

#include <apr_errno.h>
#include <apr_time.h>

#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

int sendAll(TcpConnect* connection, const char* data, std::size_t total, std::int64_t stallTimeout,
            std::int64_t sleepStep) {
  std::size_t sent = 0;
  std::int64_t budget = stallTimeout;
  while (sent < total) {
    std::size_t length = total - sent;
    const int status = connection->SocketSend(data + sent, &length);
    // Bytes taken count before the status is checked, and they refill the stall budget.
    if (length > 0) {
      sent += length;
      budget = stallTimeout;
    }
    if (status != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(status)) {
      return -1;
    }
    // With a 1 s timeout and 10 ms steps, 100 empty tries in a row end the send.
    if (length == 0) {
      apr_sleep(sleepStep);
      budget -= sleepStep;
      if (budget <= 0) {
        return -1;
      }
    }
  }
  return static_cast<int>(total);
}

} // namespace Tavrin
