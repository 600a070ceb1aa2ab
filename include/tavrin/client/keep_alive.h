/// @file
/// @brief A recorder's keep-alive channel held from a URL.
#ifndef TAVRIN_CLIENT_KEEP_ALIVE_H
#define TAVRIN_CLIENT_KEEP_ALIVE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief Called with each heartbeat record's number (1, 2, ...) and the
/// seconds since the channel was opened, on a scheduler thread.
using HeartbeatHandler = std::function<void(long count, double seconds)>;

/// @brief Holds the keep-alive channel at `url` for `duration`, or until
/// `stop` (when given) becomes true.
///
/// One connection and one request, with the same credentials, headers and
/// authentication as a stream (a 401's challenge is answered on a new
/// connection; redirects are not followed: a keep-alive channel stays where it
/// was opened), then KeepAliveClientReader's records: the answer line, then a
/// heartbeat each interval. Blocks the calling thread; any thread but a
/// scheduler thread. Returns the failure that ended the channel early (None
/// when it lasted): the answer's status, refused, closed by the server, or
/// Timeout ("no keep-alive answer") when nothing came.
TAVRIN_API Failure holdKeepAlive(const std::string& url, const StreamOptions& options,
                                 std::chrono::milliseconds duration,
                                 const HeartbeatHandler& heartbeat,
                                 const std::atomic<bool>* stop = nullptr);

/// @brief As holdKeepAlive() above, and the channel fails with
/// FailureReason::NoHeartbeat when, once answered, it gets no heartbeat
/// record within two `interval`s (from the answer, or from the heartbeat
/// before); an `interval` of 0 turns the check off. The answer itself must
/// be the keep-alive line: another 200 answer (a frame stream, a page) fails
/// as FailureReason::MalformedStream at once.
TAVRIN_API Failure holdKeepAlive(const std::string& url, const StreamOptions& options,
                                 std::chrono::milliseconds duration,
                                 std::chrono::milliseconds interval,
                                 const HeartbeatHandler& heartbeat,
                                 const std::atomic<bool>* stop = nullptr);

} // namespace Tavrin

#endif
