// The tool's keep-alive channel: one connection, the request, then a count
// of heartbeat records until the time is up or the channel ends.
#ifndef TAVRIN_TOOLS_TAVRIN_KEEPALIVE_H
#define TAVRIN_TOOLS_TAVRIN_KEEPALIVE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/client/client.h"

namespace tavrin_tool {

struct KeepAliveOptions {
  Tavrin::Auth auth = Tavrin::Auth::None;
  std::string user;
  std::string password;
  std::vector<Tavrin::Header> headers;
  std::string userAgent;
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds duration{10000};
  std::string caFile;    // https
  std::string pinSha256; // https
  bool insecure = false; // https
  // The server's heartbeat interval: none within two fails; 0: no check.
  std::chrono::milliseconds interval{0};
};

// Holds the channel to `url` for options.duration (or until `stop` is set),
// calling `heartbeat` with the record number (1, 2, ...) and the time since
// the start, on a scheduler thread. Returns the failure that ended the channel
// early (None when it lasted).
Tavrin::Failure holdKeepAlive(const std::string& url, const KeepAliveOptions& options,
                              const std::function<void(long count, double seconds)>& heartbeat,
                              const std::atomic<bool>& stop);

} // namespace tavrin_tool

#endif
