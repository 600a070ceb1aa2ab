/*
 * Copies the tool's keep-alive options field by field into the library's stream options and hands
 * the channel to the library's holdKeepAlive, which connects, counts heartbeat records and keeps
 * the time.
 */
#include "keepalive.h"

#include "tavrin/client/keep_alive.h"

namespace tavrin_tool {

Tavrin::Failure holdKeepAlive(const std::string& url, const KeepAliveOptions& options,
                              const std::function<void(long, double)>& heartbeat,
                              const std::atomic<bool>& stop) {
  Tavrin::StreamOptions stream;
  stream.auth = options.auth;
  stream.user = options.user;
  stream.password = options.password;
  stream.headers = options.headers;
  stream.userAgent = options.userAgent;
  stream.connectTimeout = options.connectTimeout;
  stream.caFile = options.caFile;
  stream.pinSha256 = options.pinSha256;
  stream.insecure = options.insecure;
  // The stop flag goes by address, so a Ctrl-C stored into it is seen by the library while the
  // channel is held.
  return Tavrin::holdKeepAlive(url, stream, options.duration, options.interval, heartbeat, &stop);
}

} // namespace tavrin_tool
