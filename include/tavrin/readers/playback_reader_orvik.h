/// @file
/// @brief The playback stream reader: a root reader for recorded-video
/// playback connections that receives straight from its connection.
#ifndef TAVRIN_READERS_PLAYBACK_READER_ORVIK_H
#define TAVRIN_READERS_PLAYBACK_READER_ORVIK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/export.h"
#include "tavrin/common/log.h"
#include "tavrin/common/mutex.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

class ReaderProbe;

/// @brief Root reader of a playback connection: recorded frames and XML
/// answers.
///
/// Reads what a playback server sends on one connection, answer after answer:
/// a response header (status line "HTTP/..." or "Status: ..."), then either
/// - a multipart body with the fixed boundary "myboundary": parts one after
///   another, each a part header ("--myboundary" line, fields, empty line)
///   and its "content-Length" bytes, or, for a part header without
///   "content-Length", the bytes up to the next "\r\n--myboundary" followed by
///   CR, LF, '-', space or tab (looked for as they arrive, from where the
///   last look stopped; the end of a chunked or length-framed answer, or the
///   server's close after a CR LF, also ends such a part; over kPieceSize
///   bytes it fails the span), ended by the closing delimiter
///   "--myboundary--". Text before the first boundary line is skipped as
///   preamble; after a part's body only line ends may come before the next
///   "--myboundary"; or
/// - an XML body, sent with Content-Length or chunked transfer encoding,
///   handed whole to the "xml" child in slot 0 (an XmlReader).
/// Media parts ("audio/", "video/", "image/") and "application/octet-stream"
/// parts become FrameDescriptor records whose bytes come from the allocator
/// (theExtBufMgrAllocator() unless set); the buffer received into is handed to
/// the frame's holder, not copied. A part longer than kPieceSize bytes is
/// delivered in pieces of kPieceSize and a last piece of the rest, each its own
/// frame. A "text/xml" part goes to the child.
///
/// Events reported to the protocol (reader = this, type "http"):
///   PLAYBACK_HTTP_CODE    int*: a response header was handled (0 when its
///                         status line holds no three-digit code).
///   PLAYBACK_FILE_NAME    std::string*: a part header carries "File-Name".
///   PLAYBACK_FRAME        FrameDescriptor*: a media or octet-stream part (or
///                         piece) is complete.
///   PLAYBACK_END_OF_PARTS null: the closing delimiter was read.
///   PLAYBACK_SOCKET_ERROR null: the connection closed or failed, or a body
///                         cannot be read (no Content-Length nor chunked
///                         encoding for XML, a length that is negative or over
///                         2^31 - 1, an XML body over kPieceSize, broken chunk
///                         framing, a part without "content-Length" over
///                         kPieceSize or cut by a close, a
///                         part body not followed by a line end and
///                         "--myboundary" (a part longer than its
///                         content-Length),
///                         a header of kHeaderLimit bytes, no buffer from the
///                         allocator). The reader logs why (for all but the
///                         connection's end), moves the connection to
///                         STATE_FAILED and starts over.
///   PLAYBACK_WAIT         null: ends every parse pass that ended without an
///                         error (waiting for more bytes).
/// Nothing is reported while the connection is STATE_DISCONNECTED. `data` is
/// valid only during the call. After a receive moved the connection to
/// STATE_CLOSED or STATE_FAILED the protocol's notifyStateChanged() is called.
///
/// Between answers, empty lines are skipped (the line end after a closing
/// delimiter); a header whose first line starts with neither "HTTP/" nor
/// "Status:" is dropped without an event. A response whose Content-Type is
/// neither multipart nor XML is logged and its body (by Content-Length or
/// chunked encoding) skipped. A multipart response with Content-Length or
/// chunked encoding ends there: what follows the closing delimiter inside it
/// is dropped.
///
/// Receiving: header bytes come from a staging area filled by one receive
/// (never one socket call per byte); part bodies go straight into their
/// buffer. A chunked body that stalls is kept and resumed at the next
/// readable event.
///
/// Threads: parse() and every event run on the connection's scheduler thread;
/// reset() takes `lock`, also when the destructor calls it. Stop the
/// connection before destroying the reader.
///
/// Ownership: the client creates the reader, hands it to its TcpConnect as
/// the root reader and deletes it after the connection is destroyed; the
/// reader owns its child and its content buffer (until a frame's holder takes
/// it).
class TAVRIN_API PlaybackReaderOrvik : public StreamReader {
public:
  /// @brief A small attribute record; no operation of the library uses it.
  struct TAVRIN_API otherattr {
    /// All three fields 0.
    otherattr();
    /// Copies all three fields.
    otherattr(const otherattr& other) = default;
    /// Copies all three fields.
    otherattr& operator=(const otherattr& other);

    std::int64_t time;       ///< 0; a frame time.
    std::uint8_t isKeyFrame; ///< 0; 1 for a key frame.
    std::uint8_t isFlip;     ///< 0; 1 for a flipped frame.
  };

  /// Read events (see above).
  enum _event {
    PLAYBACK_FILE_NAME = -90,    ///< std::string*: the part's "File-Name".
    PLAYBACK_END_OF_PARTS = -91, ///< Null: the closing delimiter was read.
    PLAYBACK_HTTP_CODE = -93,    ///< int*: the status code of a response header.
    PLAYBACK_FRAME = -94,        ///< FrameDescriptor*: a frame (or piece) is complete.
    PLAYBACK_SOCKET_ERROR = -95, ///< Null: the connection ended or the stream failed.
    PLAYBACK_WAIT = -100,        ///< Null: the pass ended waiting for more bytes.
  };
  /// The body kind of the current response, from its Content-Type.
  enum _content {
    CONTENT_NONE = 0,      ///< No body kind known yet (or neither of the others).
    CONTENT_XML = 1,       ///< An XML body for the child.
    CONTENT_MULTIPART = 2, ///< A multipart body of frames.
  };
  /// Results of the internal receive steps (besides byte counts and other
  /// failure codes).
  enum _recv {
    RECV_AGAIN = -1,  ///< More bytes are needed; the socket would block.
    RECV_FAILED = -2, ///< The connection closed or failed.
    RECV_DONE = -3,   ///< The step is complete.
  };

  /// Response and part headers (with their empty line) stay below this.
  static constexpr int kHeaderLimit = 500;
  /// Largest part piece, and largest XML body.
  static constexpr std::uint32_t kPieceSize = 12582912;

  /// A reader of type "http" reporting to `protocol` (not owned; may be
  /// null, and is also told the connection's state changes after a failed
  /// receive), with no buffer yet, allocating from theExtBufMgrAllocator().
  explicit PlaybackReaderOrvik(BaseProtocol* protocol);
  /// Returns the content buffer to its allocator and deletes the child.
  ~PlaybackReaderOrvik() override;
  PlaybackReaderOrvik(const PlaybackReaderOrvik&) = delete;
  PlaybackReaderOrvik& operator=(const PlaybackReaderOrvik&) = delete;

  /// Receives and handles what the connection has (see above).
  void parse() override;
  /// Adopts a child of type "xml" into slot 0 (deleting the one there); any
  /// other child is ignored.
  void compose(StreamReader* child) override;
  /// ATTACH_BUFFER: base handling. ATTACH_CONNECTION: keeps the connection.
  /// ATTACH_RESET (a new byte stream) and ATTACH_CONNECTION: drop what was
  /// half read, return the content buffer and wait for a response header.
  /// Nothing is forwarded.
  void notify(Message* message) override;

  /// Source of the content buffers (null: theExtBufMgrAllocator()); not
  /// owned, must outlive every frame taken from it. A buffer held is returned
  /// to the old allocator first. Set it before the connection starts.
  void setAllocator(IAllocator* allocator);

  /// The "Content-Type" value of the header read last on this connection: a
  /// response header's (already set when its PLAYBACK_HTTP_CODE is reported)
  /// or a part header's; empty when that header had none or no header came
  /// yet. It stays when the body ends (a caller can still name the answer's
  /// type once the connection closes after it) and is emptied when a new
  /// connection starts. Scheduler thread only: call it inside the protocol's
  /// notifyReadEvent() or notifyStateChanged(), or from a child's parse().
  const std::string& getContentType() const;
  /// The response header being handled: during a PLAYBACK_HTTP_CODE event, its status
  /// line and field lines as received (each ended by CR LF), so that a caller
  /// can read fields the reader does not keep (WWW-Authenticate, Location).
  /// Scheduler thread only, inside that event.
  const std::string& getHeader() const;
  /// Bytes of the current part that follow the piece just reported: 0 for a
  /// whole part and for a part's last piece, more while a part longer than
  /// kPieceSize is still coming. Scheduler thread only, inside a
  /// PLAYBACK_FRAME event.
  std::uint32_t getPartBytesLeft() const;
  /// The content-Length of the part whose body is being read: known from its
  /// header on, before any of the body came; 0 for a part without
  /// content-Length and between parts. Scheduler thread only, inside an
  /// event.
  std::uint32_t getPartLength() const;

private:
  /// The reader's state and steps (defined with the reader).
  class Impl;
  /// The library's own probes for tests and measurements.
  friend class ReaderProbe;

  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
