/// @file
/// @brief A live frame stream opened from a URL.
#ifndef TAVRIN_CLIENT_LIVE_STREAM_H
#define TAVRIN_CLIENT_LIVE_STREAM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/common/export.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

/// @brief Where a stream is in its life.
enum class StreamState {
  Idle,         ///< Not opened yet.
  Connecting,   ///< A connect is in progress.
  Connected,    ///< Connected; the request went out.
  Streaming,    ///< The server answered 200; frames flow.
  Reconnecting, ///< An attempt failed (see the failure); the next one is pending.
  Failed,       ///< The stream ended with a failure (see the failure).
  /// The stream ended without failure: a playback span completed, or a live
  /// answer of finite length (a recorded clip) was read to its end.
  Ended,
  Closed, ///< close() was called.
};

/// @brief A short name for `state` ("connecting", "streaming", ...).
TAVRIN_API const char* streamStateName(StreamState state);

/// @brief A frame as the client layer hands it out: the reader's record and
/// what the client layer knows about it besides.
struct TAVRIN_API Frame {
  /// The reader's record; its holder keeps the bytes alive (see LiveStream).
  FrameDescriptor descriptor;
  /// When the frame's last byte was received, in microseconds: on the
  /// monotonic clock (std::chrono::steady_clock) and on the wall clock
  /// (since the epoch). Set for every frame, whatever the server's own
  /// `time` (descriptor.time, 0 when the server sent none).
  std::int64_t arrivalSteady = 0;
  std::int64_t arrivalWall = 0; ///< See arrivalSteady.
  /// A key frame: the server said so (descriptor.isKeyFrame), or the part is
  /// a JPEG picture, every one of which stands alone.
  bool keyFrame = false;
  /// 1 for the stream's first frame, counting on over reconnects.
  std::uint64_t number = 0;
};

/// @brief A state change as reported to StateHandler.
struct TAVRIN_API StateChange {
  StreamState state = StreamState::Idle; ///< The new state.
  /// Why: set for Reconnecting and Failed, None otherwise.
  Failure failure;
  int tcpState = 0; ///< The TcpConnect state number underneath (see tcpStateName()).
};

/// @brief Reads a live multipart frame stream (a camera's or recorder's MJPEG
/// or media stream) from an http:// URL.
///
/// Built on TcpConnect, HttpStreamWriter and ZoStreamReader. Two ways to
/// take frames, chosen by whether a frame handler is set before open():
/// - push: onFrame() gets every frame on a scheduler thread;
/// - pull: next() returns frames from a bounded queue; when the consumer is
///   slower than the stream the oldest frame is dropped and counted
///   (framesDropped()), so memory stays bounded by queueCapacity frames.
///
/// Frames are FrameDescriptor records whose bytes are shared with the
/// reader's buffer (`frame.data.holder->getData()`, `frame.size` bytes), never
/// copied: copy the record to keep the bytes alive, drop the copy to give
/// them back to their pool.
///
/// Threads: set handlers before open(). Handlers run on the connection's
/// scheduler thread, one at a time, and must not block for long (they hold up
/// the other connections of that thread). open(), next(), close() and the
/// getters may be called from any thread. close() may be called from a
/// handler; the destructor must not run in a handler.
///
/// Lifetime: the destructor closes. After close() returns no handler runs
/// (when called from a handler: none after that handler returns).
class TAVRIN_API LiveStream {
public:
  /// Called with each frame; the record is valid during the call (copy it to keep it).
  using FrameHandler = std::function<void(const FrameDescriptor& frame)>;
  /// Called with the status code of each answer (200 included).
  using StatusHandler = std::function<void(int status)>;
  /// Called on each state change.
  using StateHandler = std::function<void(const StateChange& change)>;

  /// Result of next().
  enum class Pull {
    Frame,    ///< A frame was stored in the argument.
    TimedOut, ///< No frame within the time-out; the stream goes on.
    Ended,    ///< The stream ended (failure() tells why) and the queue is empty.
  };

  /// An unopened stream (state Idle). Cheap: nothing connects before open().
  LiveStream();
  /// Closes the stream (see close()). Not from a handler of this stream.
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  /// Sets the frame handler (push form). Call before open().
  void onFrame(FrameHandler handler);
  /// Sets the status handler. Call before open().
  void onStatus(StatusHandler handler);
  /// Sets the state handler. Call before open().
  void onStateChange(StateHandler handler);

  /// @brief Parses `url`, resolves its host and starts connecting.
  ///
  /// Returns at once: the connect, the request and the frames follow on a
  /// scheduler thread. The returned failure covers what can be known now
  /// (InvalidUrl, NameNotResolved, NotSupported, or a second open()); later
  /// failures come through the state handler, failure() and next().
  /// Blocks only for the name lookup, which is made once: every connection
  /// and reconnection goes to the address found then (a scheduler thread
  /// never waits for the resolver). Once per object.
  Failure open(const std::string& url, const StreamOptions& options = StreamOptions());

  /// @brief Stops the stream and releases the connection. Idempotent.
  ///
  /// From another thread it waits for a running handler to return; from a
  /// handler it stops the stream at once and the connection is released by a
  /// later close() or the destructor.
  void close();

  /// @brief The next frame of the queue (pull form), waiting up to `timeout`.
  Pull next(FrameDescriptor& frame, std::chrono::milliseconds timeout);
  /// @brief As next(FrameDescriptor&, ...), with the frame's arrival time,
  /// key-frame mark and number.
  Pull next(Frame& frame, std::chrono::milliseconds timeout);

  /// The current state.
  StreamState state() const;
  /// The last failure (None when none happened).
  Failure failure() const;
  /// Frames received (delivered or queued).
  std::uint64_t framesReceived() const;
  /// Frames dropped from a full queue (pull form only).
  std::uint64_t framesDropped() const;
  /// https: TLS handshakes completed (one per connection made), and of those
  /// the ones that resumed the session of an earlier connection (reconnects,
  /// which then skip the certificate exchange). 0 for http.
  std::uint64_t tlsHandshakes() const;
  /// See tlsHandshakes().
  std::uint64_t tlsResumptions() const;
  /// The URL opened, without its password.
  std::string url() const;

  class Impl; ///< Internal.

private:
  std::shared_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
