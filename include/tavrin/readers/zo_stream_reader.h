/// @file
/// @brief The live stream reader: a root reader that receives straight from
/// its connection and reports status codes, frames, part ends and file names.
#ifndef TAVRIN_READERS_ZO_STREAM_READER_H
#define TAVRIN_READERS_ZO_STREAM_READER_H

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

/// Looks for the header field `name` anywhere in text[0, length) (not only at
/// line starts), comparing case-insensitively. After a match, blanks (space,
/// tab, CR, LF, VT, FF) are skipped and the next byte must be ':' (else -2 at
/// once, so "Last" first met as "Last-Modified" fails the lookup); after the
/// ':' blanks are skipped again and the value runs to the next CR or LF. A
/// match followed only by blanks is skipped. Results: the offset of the CR or
/// LF ending the value (> 0) with the value in `out`; -1 when the name is not
/// found or the text ends before the line does; -2 as above or when the value
/// starts with a byte of 0x80 or more. Never reads outside the text.
/// Any thread (no state).
TAVRIN_API int findHeaderValue(const char* text, std::size_t length, const char* name,
                               std::string& out);

/// @brief Root reader of a live stream connection: status codes, frames and
/// file names.
///
/// Reads everything a live-stream server sends on one connection: the HTTP
/// response header, a multipart stream of media parts (every block of text
/// ending with an empty line is a header; the body length is the header's
/// Content-Length), XML bodies and framed-protocol bodies ("application/json",
/// handed to the child in slot 0: an "xml" or "zoprotocol" reader, whichever
/// was composed last), and "application/octet-stream" bodies. Media and
/// octet-stream bodies become FrameDescriptor records whose bytes come from
/// the allocator (theExtBufMgrAllocator() unless set); the buffer they were received into is handed
/// to the frame's holder, not copied.
///
/// Events reported to the protocol (reader = this, type "http"):
///   LIVE_HTTP_CODE  int*: a status line was read (0 when the code is not
///                   three digits); every code, 200 included.
///   LIVE_FRAME      FrameDescriptor*: a media (Content-Type containing
///                   "audio/", "video/", "image/") or octet-stream body, or a
///                   piece of one, is complete. A body without bytes gives a
///                   frame of size 0 with empty `data`.
///   LIVE_PART_DONE  null: follows every LIVE_FRAME.
///   LIVE_FILE_NAME  std::string*: a media-kind header carries "File-Name".
///   LIVE_SOCKET_ERROR null: the connection closed or failed while reading, or
///                   the input cannot be read on (header over 500 bytes, a
///                   Content-Length that is negative, over 2^31 - 1 or that no
///                   buffer can be had for, broken chunk framing, a chunked
///                   message ending inside a part, a body for the child larger
///                   than the maximum frame size). The reader then moves the
///                   connection to STATE_FAILED and starts over.
/// While the connection is STATE_DISCONNECTED nothing but LIVE_FILE_NAME is
/// reported. `data` is valid only during the call.
///
/// Framing rules beyond the header/body alternation:
/// - A header whose Content-Type starts with "multipart/" (the response header
///   of a part stream) has no body of its own: a Content-Length it carries is
///   the length of the whole part stream, not read as a body.
/// - A part header without Content-Length inside a part stream: the part runs
///   to the next "\r\n--boundary" (RFC 2046), the boundary being the one of
///   the part's own delimiter line, else the one the response header
///   declared. The delimiter is looked for as the bytes arrive, from where
///   the last look stopped (each byte is looked at once), and must be
///   followed by CR, LF, '-', space or tab ("\r\n--boundaryX" is data). The
///   end of the enclosing chunked or length-framed answer also ends such a
///   part (one CR LF before it dropped), and so does the server's close when
///   the part ends with CR LF (a close elsewhere drops the part, with a log
///   line). Such a part is never split: one longer than the maximum frame
///   size (kDefaultEndPiece without one) fails the stream (LIVE_SOCKET_ERROR
///   and a log line naming both sizes).
/// - Other headers without Content-Length outside a chunked response have an
///   empty body (a media part without one, in a stream with no boundary
///   known, gives a frame of size 0).
/// - A header without a usable Content-Type (an error answer often has none)
///   has the body its Content-Length announces read and dropped.
/// - A response header with "Transfer-Encoding: chunked" (ffmpeg's HTTP server
///   always sends one) has its chunk framing removed in the receive layer until
///   the last chunk, so the header and body steps see the bytes of an
///   unchunked stream. In such a response a body that is not multipart runs to
///   the end of the chunked message. A header still incomplete when the
///   message ends (a closing boundary) is dropped; a part body that is cut
///   short is an error.
/// - A framed-protocol body ("application/json") not already unchunked as the
///   response body carries its own chunk framing (size line, data, "0" chunk);
///   it is decoded the same way and the body runs to its last chunk.
/// - With setMaxFrameSize(n > 0), media and octet-stream bodies longer than n
///   are delivered as pieces of n bytes and a last piece of the rest, each a
///   LIVE_FRAME followed by LIVE_PART_DONE. XML and framed-protocol bodies are
///   never split: one longer than n is refused (LIVE_SOCKET_ERROR). Without
///   a maximum frame size, bodies read to the end of a chunked message are
///   split (or, for the child, refused) at kDefaultEndPiece bytes all the
///   same, so that a body that never ends cannot grow without bound.
/// - A multipart response header with Content-Length (a static file server's
///   answer) gives the extent of the part stream: once that many bytes are
///   read, what is left of a header (the closing boundary) is dropped and the
///   next response is read, as at the end of a chunked message.
/// - An XML or framed-protocol body while slot 0 is empty, and a body whose
///   Content-Type is neither of those nor a frame type, is read and dropped
///   (the former with one log line per body).
///
/// Receiving: header bytes and small bodies are taken from a 16 KiB staging
/// area filled by one receive; the rest of a large body is received straight
/// into the frame buffer, whose last receive may read on into 4 KiB of spare
/// room behind the body (those bytes go to the staging area). Frame bytes are
/// never copied once in their buffer. parse() returns once the socket would
/// block, after an error, or after 32 bodies when no received bytes are left
/// over (the next readable event continues).
///
/// Threads: parse() and every event run on the connection's scheduler thread;
/// reset() takes `lock`, also when the destructor calls it. Stop the
/// connection (TcpConnect::disconnect, destroy) before destroying the reader.
///
/// Ownership: the client creates the reader, hands it to its TcpConnect as
/// the root reader and deletes it after the connection is destroyed; the
/// reader owns its child and its content buffer (until a frame's holder takes
/// it).
class TAVRIN_API ZoStreamReader : public StreamReader {
public:
  /// Read events (see above).
  enum _event {
    LIVE_SOCKET_ERROR = 4, ///< Null: the connection ended or the stream failed.
    LIVE_FRAME = 5,        ///< FrameDescriptor*: a frame (or piece) is complete.
    LIVE_HTTP_CODE = 6,    ///< int*: the status code of a status line.
    LIVE_PART_DONE = 8,    ///< Null: follows every LIVE_FRAME.
    LIVE_FILE_NAME = 9,    ///< std::string*: the header's "File-Name".
    /// Null: the server finished its answer (only with setReportEnd(true)):
    /// the last chunk of a chunked answer, the last byte of a part stream
    /// whose response header gave its Content-Length, or the closing
    /// delimiter ("--boundary--") of a part stream that runs to the close.
    /// Reported as soon as that end is read, not when the server closes the
    /// idle connection. The connection stays as it is: another answer may
    /// follow on it (it is read as usual), and a close that follows is still
    /// reported as LIVE_SOCKET_ERROR.
    LIVE_END_OF_STREAM = 10,
  };
  /// What the body of the current header is, from its Content-Type.
  enum _content {
    CONTENT_NONE = 0,       ///< No header handled yet.
    CONTENT_XML = 1,        ///< Contains "xml": for the child in slot 0.
    CONTENT_MEDIA = 2,      ///< Frames, a part stream header, or a body to drop.
    CONTENT_ZOPROTOCOL = 3, ///< "application/json": for the child in slot 0.
  };
  /// Results of the receive steps (a step that finds its delimiter returns 0,
  /// a raw receive its positive byte count).
  enum _recv {
    RECV_AGAIN = -1,  ///< Would block; go on at the next readable event.
    RECV_FAILED = -2, ///< Closed, failed, or a limit was exceeded.
    RECV_DONE = -3,   ///< The awaited body (or piece) is complete.
  };

  /// Header blocks (including their empty line) must be shorter than this.
  static constexpr int kHeaderLimit = 500;
  /// Size of the staging area for header bytes and small bodies.
  static constexpr std::size_t kStageSize = 16384;
  /// Without a maximum frame size (setMaxFrameSize), a body that runs to the
  /// end of its chunked message (which may never come: an endless
  /// octet-stream) is still delivered in pieces of at most this many bytes,
  /// and a body for the child longer than this is refused.
  static constexpr std::uint32_t kDefaultEndPiece = 12582912;

  /// A reader of type "http" reporting to `protocol` (not owned; may be
  /// null), without buffer or connection, allocating from
  /// theExtBufMgrAllocator(), with no maximum frame size.
  explicit ZoStreamReader(BaseProtocol* protocol);
  /// Returns the buffer to the allocator and deletes the child.
  ~ZoStreamReader() override;

  ZoStreamReader(const ZoStreamReader&) = delete;
  ZoStreamReader& operator=(const ZoStreamReader&) = delete;

  /// Receives and handles what the connection has (see above).
  void parse() override;
  /// Adopts a child of type "xml" or "zoprotocol" into slot 0 (deleting the
  /// one there); any other child is ignored.
  void compose(StreamReader* child) override;
  /// ATTACH_BUFFER: base handling only. ATTACH_CONNECTION: keeps the
  /// connection to receive from and drops whatever was held from an earlier
  /// one. ATTACH_RESET (a new connection starts): drops the header or body in
  /// progress (the frame buffer goes back to the allocator), the staged bytes
  /// and the chunk decoding, and waits for a header. Nothing is forwarded to
  /// the child.
  void notify(Message* message) override;
  /// Largest body piece for media and octet-stream bodies, and largest body
  /// for the child; 0 or negative: no limit. May be called from any thread;
  /// applies from the next header on.
  virtual void setMaxFrameSize(int size);

  /// Reports LIVE_END_OF_STREAM when an answer ends (see the event); off by
  /// default, when the end is only seen as the connection's close. Set it
  /// before the connection starts.
  void setReportEnd(bool report);
  /// With a maximum frame size (setMaxFrameSize), a media or octet-stream
  /// part whose Content-Length is over it fails the stream at once
  /// (LIVE_SOCKET_ERROR and a log line naming both sizes) instead of being
  /// delivered in pieces; off by default. Set it before the connection starts.
  void setRefuseLongParts(bool refuse);
  /// Reads the body of a response whose Content-Type is not multipart (such
  /// as "application/octet-stream", which ffmpeg's HTTP server sends) as a
  /// part stream when the body starts with "--": its first line is then the
  /// delimiter of its parts. Off by default (such a body is one octet-stream
  /// body). Set it before the connection starts.
  void setSniffMultipart(bool sniff);

  /// True during a LIVE_SOCKET_ERROR event when the stream failed because a
  /// part is over the maximum frame size: a declared Content-Length refused
  /// by setRefuseLongParts(true), or a part without Content-Length that
  /// reached it; false for every other failure. Scheduler thread only,
  /// inside that event.
  bool getFrameTooLarge() const;
  /// During that event: the Content-Length the refused part announced (0
  /// for a part without one that grew past the maximum).
  std::uint32_t getFrameTooLargeLength() const;

  /// True once the closing delimiter ("--boundary--") of a part stream that
  /// runs to the close has been read: the close that follows ends the answer
  /// rather than cutting it. Scheduler thread only: inside the protocol's
  /// notifyStateChanged() or notifyReadEvent().
  bool getClosingDelimiterRead() const;

  /// Source of the content buffers (null: theExtBufMgrAllocator()); not
  /// owned, must outlive every frame taken from it. A buffer held is returned
  /// to the old allocator first. Set it before the connection starts.
  void setAllocator(IAllocator* allocator);

  /// The "Content-Type" value of the header read last on this connection: a
  /// response header's (already set when its LIVE_HTTP_CODE is reported) or
  /// a part header's; empty when that header had none or no header came yet.
  /// It stays when the body ends (a caller can still name the answer's type
  /// once the connection closes after it) and is emptied when a new
  /// connection starts. Scheduler thread only: call it inside the protocol's
  /// notifyReadEvent() or notifyStateChanged(), or from a child's parse().
  const std::string& getContentType() const;
  /// The response header being handled: during a LIVE_HTTP_CODE event, its status
  /// line and field lines as received (each ended by CR LF), so that a caller
  /// can read fields the reader does not keep (WWW-Authenticate, Location).
  /// Scheduler thread only, inside that event.
  const std::string& getHeader() const;

private:
  /// The reader's state and steps (defined with the reader).
  class Impl;
  /// The library's own probes for tests and measurements.
  friend class ReaderProbe;

  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
