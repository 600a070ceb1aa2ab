/// @file
/// @brief The HTTP response reader: root reader of request/response exchanges.
#ifndef TAVRIN_READERS_HTTP_CLIENT_READER_H
#define TAVRIN_READERS_HTTP_CLIENT_READER_H

#include <cstdint>
#include <memory>

#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

class TcpConnect;
namespace readers {
class ReaderAccess;
}

/// @brief Reads HTTP responses from its connection and hands bodies to its
/// children.
///
/// Reads HTTP responses from its TcpConnect: one receive per parse(), then the
/// status line and the header block, a buffer large enough for the whole body
/// asked for with the renew-buffer handshake, and the body handed to a child
/// reader as a region of the same buffer (never copied):
///   slot 0 "xml"  (Content-Type containing "xml"): parsed once, when the
///                 whole body has arrived;
///   slot 1 "mime" (Content-Type containing "Multipart" or "multipart"):
///                 parsed on every read that brings body bytes.
///
/// Read events (notifyReadEvent, `reader` = this reader):
///   READ_RENEW_BUFFER  RenewBufferRequest*. The caller answers before
///                      returning, always with an ATTACH_BUFFER message to this
///                      reader (see stream_reader.h), and attaches buffers at
///                      no other time. Buffers must come from
///                      theExtBufMgrAllocator(): the reader frees the one it
///                      holds there when destroyed. Asked for: a first buffer
///                      (4096 bytes); a buffer for header + whole body (`used`
///                      bytes received so far); 4096 bytes keeping `used` when
///                      a small body buffer is left and a header does not fit.
///                      `release` true: the reader gives `buffer` up
///                      (connection closed or failed, a header block larger
///                      than the buffer, or a body buffer handed back too
///                      small, whose answer is then skipped) and wants a fresh
///                      buffer of `required` bytes.
///   READ_PARSE_DONE    null. A 200 response is complete (the read position
///                      is 0 during the call).
///   READ_SYNTAX_ERROR  the buffer, as NUL-terminated text of the bytes
///                      received. The status line does not parse (or does not
///                      fit in the buffer), or the Content-Length cannot be
///                      held (header + body beyond 2^31 - 1 bytes). The bytes
///                      are dropped; a too large body is skipped by its length.
///   READ_HTTP_ERROR    int*: the status code, reported as soon as a status
///                      line other than 200 is complete (the bytes are still
///                      buffered during the call). The answer's header block
///                      and its body (by its Content-Length; none for 1xx,
///                      204 and 304) are then skipped; without a
///                      Content-Length the bytes of the read that completes its
///                      header block are dropped. No READ_PARSE_DONE follows.
///
/// Framing. A response is complete when header length + Content-Length bytes
/// have arrived; receives never read past the end of the current body, so a
/// following response stays in the socket, and bytes of a following response
/// that arrived with the first read of this one are parsed right after it. A
/// response without Content-Length is complete with the read that completes
/// its header block; its child sees only the bytes received. Content-Length: 0
/// is a complete response with an empty body. The status line and the header
/// block may arrive split at any byte: the reader waits for their line ends.
/// Every 200 response restarts the children (a ControlMessage with command
/// CONTROL_EXPECT_BOUNDARY): at each Content-Length line as it is read, and
/// once more when its header block is complete.
/// A header block that does not parse (no ':' in a line's first 256 bytes, an
/// unknown Content-Type, a Content-Length that is not a number, a line not
/// ending in CR LF) is not reported: the reader keeps the bytes and waits
/// (logging the cause once, with the byte that shows it), until the buffer is
/// full, when it releases the buffer. A head arriving in pieces is read on
/// from where the last read stopped: each of its bytes is looked at a bounded
/// number of times, however it is split.
/// A header value longer than 255 bytes is judged by its first 255 bytes.
/// Every scan is bounded by the bytes received: buffers need not be
/// zero-filled. A skipped body ends early when the connection ends.
///
/// Threads: parse() and notify() run on the connection's scheduler thread
/// (see StreamReader). Not copyable: the reader owns its children and buffer.
///
/// Ownership: the client creates the reader, hands it to its TcpConnect as
/// the root reader and deletes it after the connection is destroyed.
class TAVRIN_API HttpClientReader : public StreamReader {
public:
  /// Read events and receive results.
  enum _error {
    /// Event: a keep-alive answer or heartbeat was consumed (null data;
    /// KeepAliveClientReader only).
    READ_KEEPALIVE = -101,
    READ_PARSE_DONE = -100, ///< Event: a 200 response is complete (see above).
    READ_AGAIN = -99,       ///< Receive result: the receive would block.
    READ_CLOSED = -98,      ///< Receive result: peer closed (the connection moved to STATE_CLOSED).
    READ_FAILED = -97, ///< Receive result: receive failed (the connection moved to STATE_FAILED).
    READ_RENEW_BUFFER = -96, ///< Event: a buffer is wanted (see above).
    READ_SYNTAX_ERROR = -95, ///< Event: the answer cannot be read (see above).
    READ_HTTP_ERROR = -94,   ///< Event: a status other than 200 (see above).
  };
  /// Body types, from the Content-Type header.
  enum _type {
    TYPE_XML = 0,       ///< Content-Type containing "xml": slot 0.
    TYPE_MULTIPART = 1, ///< Content-Type containing "Multipart" or "multipart": slot 1.
    TYPE_NONE = 3,      ///< No (or no recognised) Content-Type yet.
  };

  /// @name Child slots
  ///@{
  static constexpr int SLOT_XML = 0;  ///< The "xml" child.
  static constexpr int SLOT_MIME = 1; ///< The "mime" child.
  ///@}

  /// Size asked for when the reader has no buffer, and the buffer length the
  /// reader limits itself to again after a body that needed a larger buffer.
  static constexpr std::uint32_t INITIAL_BUFFER_SIZE = 4096;
  /// The content length while no Content-Length header was seen.
  static constexpr std::uint32_t NO_CONTENT_LENGTH = 0xFFFFFFFFu;

  /// A reader named "http" reporting to `protocol` (not owned; may be null):
  /// no buffer, no children, no connection. Buffers come from and go back to
  /// theExtBufMgrAllocator().
  explicit HttpClientReader(BaseProtocol* protocol);
  /// Deletes the children and frees the buffer held (theExtBufMgrAllocator()).
  ~HttpClientReader() override;
  HttpClientReader(const HttpClientReader&) = delete;
  HttpClientReader& operator=(const HttpClientReader&) = delete;

  /// One receive, then everything the buffer now allows (see above).
  void parse() override;
  /// "xml" goes to slot 0, "mime" to slot 1; other children are ignored.
  void compose(StreamReader* child) override;
  /// ATTACH_BUFFER: base handling; ATTACH_CONNECTION: keeps the connection;
  /// ATTACH_RESET: forgets the answer in progress (a half-read answer, an
  /// error answer being skipped, the bytes received), as between two answers:
  /// read position 0, the buffer kept (its bytes received zeroed, its length
  /// back to INITIAL_BUFFER_SIZE at most). Every message except code 0 is then
  /// forwarded to the children.
  void notify(Message* message) override;

  /// The connection attached with ATTACH_CONNECTION (not owned); null before.
  TcpConnect* getConnection() const;

  /// The first position in [text, end) whose byte is not one of the bytes of
  /// `set` (end when there is none); a NUL byte is never skipped.
  static const char* skip(const char* text, const char* end, const char* set);

protected:
  /// One receive into buffer + read position through the connection, never
  /// past the end of the current body. Bytes received (> 0); 0 without
  /// receiving when there is no room (no buffer, or a full one); READ_AGAIN;
  /// READ_CLOSED after changeState(STATE_CLOSED) (end of stream or zero
  /// bytes); READ_FAILED after changeState(STATE_FAILED) (any other error),
  /// or without a state change when no connection is attached. Each success
  /// calls updateLastSignal().
  int recvResponse();
  /// Reports `event` with `data` through the protocol's notifyReadEvent
  /// (reader = this); nothing without a protocol.
  void handleReadEvent(_error event, void* data);
  /// Read position 0, then READ_PARSE_DONE.
  void handleParsedone();
  /// Reports READ_RENEW_BUFFER with a RenewBufferRequest of the arguments.
  void handleRenewBuf(unsigned char* buffer, unsigned int used, unsigned int required,
                      bool release);
  /// Terminates the received bytes, logs "HTTP parser Incorrect Message:%s\n"
  /// with them, sets the read position to 0 and reports READ_SYNTAX_ERROR.
  void handleSyntaxError();
  /// Reports READ_HTTP_ERROR with a pointer to `status`.
  void handleHTTPError(int status);

  /// Outcome of parseHeader.
  enum _headers {
    HEADERS_DONE = 0,       ///< The block ended; *bodyStart set.
    HEADERS_INCOMPLETE = 1, ///< The bytes end inside the block.
    HEADERS_BAD = 2,        ///< The block does not parse (cause logged).
  };
  /// Parses the header lines in [text, end) up to the blank line that ends the
  /// block. contentLength: ABSENT_LENGTH unless a Content-Length line was read
  /// (each one also sends the children a ControlMessage with command
  /// CONTROL_EXPECT_BOUNDARY; values beyond 2^32 - 1 are kept as they are, up
  /// to ABSENT_LENGTH - 1); type: left alone unless a Content-Type line was
  /// read. Lines are interpreted only once their CR LF has arrived. A value
  /// longer than MAX_VALUE bytes is judged by its first MAX_VALUE bytes.
  _headers parseHeader(char* text, const char* end, _type& type, std::uint64_t& contentLength,
                       char** bodyStart);
  /// parseHeader()'s content length when no Content-Length line was read.
  static constexpr std::uint64_t ABSENT_LENGTH = ~std::uint64_t(0);

  /// A header line must show its ':' within this many bytes.
  static constexpr int MAX_NAME = 256;
  /// Header values are judged by at most this many bytes.
  static constexpr int MAX_VALUE = 255;

private:
  friend class readers::ReaderAccess; // what the tests look at (not installed)
  /// The reader's state and its private steps (http_client_reader.cpp).
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
