/// @file
/// @brief The HTTP response reader: root reader of request/response exchanges.
#ifndef TAVRIN_READERS_HTTP_CLIENT_READER_H
#define TAVRIN_READERS_HTTP_CLIENT_READER_H

#include <cstdint>

#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

class IAllocator;
class TcpConnect;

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

  /// @name State of the current response, for callers and tests
  /// Read them on the connection's thread (in a read event) or while no
  /// parse() can run.
  ///@{

  /// The status code of the last status line read (0 before one).
  int getStatusCode() const { return m_statusCode; }
  /// The Content-Length of the current response (at most 2^32 - 1);
  /// NO_CONTENT_LENGTH when it had none; 0 before the first header block
  /// and after ATTACH_RESET.
  std::uint32_t getContentLength() const { return m_contentLength; }
  /// The body type of the current response.
  _type getBodyType() const { return m_bodyType; }
  /// Bytes of the status line and header block, blank line included.
  std::uint32_t getHeaderLength() const { return m_headerLength; }
  /// True while the body of the current response is still arriving.
  bool isInBody() const { return m_inBody; }
  /// Body bytes still missing when the header block was parsed (0 when none).
  int getMissing() const { return m_missing; }
  /// Start of the body in the buffer; null between responses.
  char* getBodyStart() const { return m_bodyStart; }
  /// The connection attached with ATTACH_CONNECTION (not owned); null before.
  TcpConnect* getConnection() const { return m_connection; }
  /// True while the reader discards the body of an answer it dropped.
  bool isSkipping() const { return m_skipRemaining != 0; }

  ///@}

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

  ChildList m_children;               ///< Slots SLOT_XML and SLOT_MIME; owned.
  int m_statusCode = 0;               ///< See getStatusCode().
  std::uint32_t m_contentLength = 0;  ///< See getContentLength().
  _type m_bodyType = TYPE_NONE;       ///< See getBodyType().
  char* m_bodyStart = nullptr;        ///< See getBodyStart().
  int m_missing = 0;                  ///< See getMissing().
  bool m_inBody = false;              ///< See isInBody().
  std::uint32_t m_headerLength = 0;   ///< See getHeaderLength().
  TcpConnect* m_connection = nullptr; ///< See getConnection(); not owned.
  /// theExtBufMgrAllocator(): where the held buffer is freed.
  IAllocator* m_allocator;

private:
  /// Outcome of reading a status line at the start of the buffer.
  enum _status {
    STATUS_WAIT,  ///< The line is not complete yet.
    STATUS_BAD,   ///< Syntax error.
    STATUS_OK,    ///< 200; *lineEnd is the offset after its CR LF.
    STATUS_OTHER, ///< Another status; *lineEnd is the offset of its end.
  };
  _status parseStatusLine(std::uint32_t* lineEnd);
  /// Parses what the buffer holds at offset 0 after a receive, response
  /// after response, until it needs more bytes.
  void parseBuffered();
  /// One new response at offset 0. True when a complete response was taken
  /// off the front of the buffer and more bytes follow it.
  bool parseNewResponse();
  /// The header block of an answer other than 200. True as parseNewResponse.
  bool skipErrorAnswer();
  /// A body that continues in this read.
  void parseBody();
  /// Points the child of the body type at the body and runs it when due.
  void runChild(std::uint32_t bodyLength, std::uint32_t received, bool complete);
  /// Ends a response taken from the front of the buffer: moves the `rest`
  /// bytes that follow its `total` bytes to the front. With `report`,
  /// READ_PARSE_DONE is reported (read position 0 during the call).
  bool finishResponse(std::uint64_t total, bool report);
  /// Drops the current bytes and state and asks for a fresh buffer
  /// (READ_RENEW_BUFFER with release true).
  void releaseBuffer();
  /// Sends the children a ControlMessage with command
  /// CONTROL_EXPECT_BOUNDARY: a body starts (the MIME child walks it from
  /// its first byte).
  void restartChildren();
  /// Forgets the current response.
  void resetResponse();
  /// ATTACH_RESET: a new byte stream starts (see notify).
  void startStream();

  /// Asks for a buffer of INITIAL_BUFFER_SIZE bytes keeping the bytes
  /// received, when the buffer is smaller (a body may have left a small one).
  /// True when the buffer now has room.
  bool growSmallBuffer();

  /// How far a head arriving in pieces has been read, as offsets from the
  /// start of the text scanned, so that each parse goes on where the last one
  /// stopped: lines already taken are not looked at again.
  struct HeadScan {
    std::uint32_t line = 0;    ///< The first line not taken yet.
    std::uint32_t checked = 0; ///< Bytes before this were looked at.
    std::uint32_t colon = 0;   ///< The line's ':' when haveColon.
    bool haveColon = false;
    bool first = true;                    ///< `line` is the block's first line.
    bool bad = false;                     ///< A line did not parse (logged once).
    _type type = TYPE_NONE;               ///< From a Content-Type line.
    std::uint64_t length = ABSENT_LENGTH; ///< From a Content-Length line.
  };
  /// parseHeader on `base` from where `scan` stopped; `end` bounds the bytes.
  _headers scanHeader(HeadScan& scan, char* base, const char* end, char** bodyStart);
  /// One complete field line: its type or length into `scan`; false (cause
  /// logged) when the block does not parse.
  bool takeField(HeadScan& scan, const char* line, const char* colon, const char* cr);
  /// Whether the header block of an answer other than 200 is complete: looks
  /// for its empty line from where the last look stopped.
  bool errorHeadComplete();
  /// An incomplete header block of such an answer: a larger buffer when the
  /// buffer is full, else it is released. False.
  bool waitForErrorHead();
  /// Forgets how far the current head was read.
  void forgetScan();

  /// An answer other than 200 has been reported; its header block is awaited.
  bool m_errorAnswer = false;
  /// Where the header block of the current answer begins; 0 while its status
  /// line has not been taken.
  std::uint32_t m_statusLineEnd = 0;
  /// Bytes of a dropped answer's body still to be read and discarded.
  std::uint64_t m_skipRemaining = 0;
  /// How far the header block at m_statusLineEnd has been read.
  HeadScan m_scan;
  /// Bytes of an incomplete status line looked at for its end.
  std::uint32_t m_statusChecked = 0;
};

} // namespace Tavrin

#endif
