/// @file
/// @brief A recorded span read from a URL, frame after frame, to its end.
#ifndef TAVRIN_CLIENT_PLAYBACK_STREAM_H
#define TAVRIN_CLIENT_PLAYBACK_STREAM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tavrin/client/failure.h"
#include "tavrin/client/live_stream.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/common/export.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

/// @brief Reads a recorded span (a recorder's playback answer: multipart parts
/// with the boundary "myboundary" and a closing delimiter) from an http:// URL.
///
/// Built on TcpConnect, HttpStreamWriter (ZoProtocolStreamWriter for
/// Auth::Signed) and PlaybackReaderOrvik. The same shape as LiveStream:
/// push (onFrame()) or pull (next() from a bounded queue that drops the
/// oldest frame when full), then the state Ended once the closing delimiter
/// came, or Failed with a failure. A span is read once:
/// StreamOptions::autoReconnect is ignored.
///
/// Frames are FrameDescriptor records whose bytes are shared with the
/// reader's buffer, never copied (see LiveStream).
///
/// Threads: set handlers before open(). Handlers run on the connection's
/// scheduler thread, one at a time. open(), next(), close() and the getters
/// may be called from any thread; close() also from a handler; the
/// destructor not from a handler.
///
/// Lifetime: the destructor closes. After close() returns no handler runs
/// (when called from a handler: none after that handler returns).
class TAVRIN_API PlaybackStream {
public:
  /// Called with each frame; the record is valid during the call.
  using FrameHandler = std::function<void(const FrameDescriptor& frame)>;
  /// Called with the recorded file name a part names ("File-Name"), each time it comes.
  using FileNameHandler = std::function<void(const std::string& fileName)>;
  /// Called with the status code of the answer (200 included).
  using StatusHandler = std::function<void(int status)>;
  /// Called on each state change.
  using StateHandler = std::function<void(const StateChange& change)>;

  /// Result of next().
  enum class Pull {
    Frame,    ///< A frame was stored in the argument.
    TimedOut, ///< No frame within the time-out; the span goes on.
    Ended,    ///< The span ended (state() Ended) or failed (failure()) and the queue is empty.
  };

  /// An unopened stream (state Idle); nothing connects before open().
  PlaybackStream();
  /// Closes the stream (see close()). Not from a handler of this stream.
  ~PlaybackStream();
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;

  /// Sets the frame handler (push form). Call before open().
  void onFrame(FrameHandler handler);
  /// Sets the file name handler. Call before open().
  void onFileName(FileNameHandler handler);
  /// Sets the status handler. Call before open().
  void onStatus(StatusHandler handler);
  /// Sets the state handler. Call before open().
  void onStateChange(StateHandler handler);

  /// @brief Parses `url`, resolves its host and starts connecting.
  ///
  /// Returns at once; the returned failure covers what can be known now
  /// (InvalidUrl, NameNotResolved, or a second open()). Later failures come
  /// through the state handler, failure() and next(). Blocks only for the
  /// name lookup, made once here; the connection goes to the address found.
  /// Once per object.
  Failure open(const std::string& url, const StreamOptions& options = StreamOptions());

  /// @brief Stops the stream and releases the connection. Idempotent
  /// (same rules as LiveStream::close()).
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
  /// The last file name a part named (empty when none did).
  std::string fileName() const;
  /// The URL opened, without its password.
  std::string url() const;

  class Impl; ///< Internal.

private:
  std::shared_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
