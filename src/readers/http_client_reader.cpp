#include "tavrin/readers/http_client_reader.h"

#include <apr_errno.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "readers/reader_access.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

namespace {

// The largest response (header block + body) the reader holds: the read
// position is a signed 32-bit count.
const std::uint64_t kMaxResponse = INT_MAX;

// The `length` bytes at `text` are the name `name`, ignoring ASCII case.
bool sameName(const char* text, size_t length, const char* name) {
  return http_head::sameNoCase(std::string_view(text, length), name);
}

// The first byte of [from, to) that is one of `a`, `b` or NUL; `to` when none.
// Each search is bounded by the hits before it: the bytes are looked at by
// memchr, not one by one.
const char* findStop(const char* from, const char* to, char a, char b) {
  if (from >= to) {
    return to;
  }
  std::size_t length = static_cast<std::size_t>(to - from);
  for (const char stop : {a, b, '\0'}) {
    const void* hit = std::memchr(from, stop, length);
    if (hit != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(hit) - from);
    }
  }
  return from + length;
}

} // namespace

// The reader's state and its private steps. `r` is the reader: its buffer,
// read position and events.
struct HttpClientReader::Impl {
  explicit Impl(HttpClientReader& reader) : r(reader), m_allocator(&theExtBufMgrAllocator()) {}

  /// Outcome of reading a status line at the start of the buffer.
  enum _status {
    STATUS_WAIT,  ///< The line is not complete yet.
    STATUS_BAD,   ///< Syntax error.
    STATUS_OK,    ///< 200; *lineEnd is the offset after its CR LF.
    STATUS_OTHER, ///< Another status; *lineEnd is the offset of its end.
  };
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

  _status parseStatusLine(std::uint32_t* lineEnd);
  /// Parses what the buffer holds at offset 0 after a receive, response
  /// after response, until it needs more bytes.
  void parseBuffered();
  /// One new response at offset 0. True when a complete response was taken
  /// off the front of the buffer and more bytes follow it.
  bool parseNewResponse();
  /// The status line at offset 0: an answer other than 200 is reported, a
  /// line that does not parse (or cannot fit) too.
  _status takeStatusLine();
  /// The body of a 200 answer whose head was read (`declared`: its
  /// Content-Length, ABSENT_LENGTH when none): the buffer for it, the child
  /// run on what arrived. True as parseNewResponse.
  bool startBody(std::uint64_t declared);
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

  HttpClientReader& r;
  ChildList m_children;               ///< Slots SLOT_XML and SLOT_MIME; owned.
  int m_statusCode = 0;               ///< The status code of the last status line read.
  std::uint32_t m_contentLength = 0;  ///< The current response's; NO_CONTENT_LENGTH: none.
  _type m_bodyType = TYPE_NONE;       ///< The current response's body type.
  char* m_bodyStart = nullptr;        ///< Start of the body; null between responses.
  int m_missing = 0;                  ///< Body bytes missing when the head was parsed.
  bool m_inBody = false;              ///< The body is still arriving.
  std::uint32_t m_headerLength = 0;   ///< Status line and header block, blank line included.
  TcpConnect* m_connection = nullptr; ///< ATTACH_CONNECTION's; not owned.
  /// theExtBufMgrAllocator(): where the held buffer is freed.
  IAllocator* m_allocator;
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
  /// The fields of an error answer's head, kept from answer to answer so
  /// that reading them allocates nothing once it has room.
  http_head::HeaderBlock m_errorFields;
};

HttpClientReader::HttpClientReader(BaseProtocol* protocol)
    : StreamReader(protocol, "http"), m_impl(new Impl(*this)) {}

HttpClientReader::~HttpClientReader() {
  deleteChildren(m_impl->m_children);
  if (m_buffer != nullptr) {
    m_impl->m_allocator->free(reinterpret_cast<unsigned char*>(m_buffer));
    m_buffer = nullptr;
  }
}

void HttpClientReader::compose(StreamReader* child) {
  if (child == nullptr) {
    return;
  }
  if (sameType(child->getType(), "xml")) {
    composeChildReader(SLOT_XML, m_impl->m_children, child);
  } else if (sameType(child->getType(), "mime")) {
    composeChildReader(SLOT_MIME, m_impl->m_children, child);
  }
}

void HttpClientReader::notify(Message* message) {
  if (message == nullptr) {
    return;
  }
  handleBaseNotification(message);
  if (message->code == MSG_ATTACH && message->subCode == ATTACH_BUFFER) {
    // Other bytes may stand in the new buffer: the head is read again (an
    // error answer's status line was reported already).
    const std::uint32_t statusLineEnd = m_impl->m_statusLineEnd;
    m_impl->forgetScan();
    if (m_impl->m_errorAnswer) {
      m_impl->m_statusLineEnd = statusLineEnd;
    }
  } else if (message->code == MSG_ATTACH && message->subCode == ATTACH_CONNECTION) {
    m_impl->m_connection = static_cast<TcpConnect*>(message->data);
  } else if (message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
    m_impl->startStream();
  }
  if (message->code != 0) {
    forwardToChildren(m_impl->m_children, message);
  }
}

TcpConnect* HttpClientReader::getConnection() const { return m_impl->m_connection; }

const char* HttpClientReader::skip(const char* text, const char* end, const char* set) {
  while (text < end && *text != '\0' && std::strchr(set, *text) != nullptr) {
    ++text;
  }
  return text;
}

// ---- Events -----------------------------------------------------------------

void HttpClientReader::handleReadEvent(_error event, void* data) {
  if (m_protocol != nullptr) {
    m_protocol->notifyReadEvent(this, event, data);
  }
}

void HttpClientReader::handleParsedone() {
  m_readPos = 0;
  handleReadEvent(READ_PARSE_DONE, nullptr);
}

void HttpClientReader::handleRenewBuf(unsigned char* buffer, unsigned int used,
                                      unsigned int required, bool release) {
  RenewBufferRequest request;
  request.buffer = reinterpret_cast<char*>(buffer);
  request.used = used;
  request.required = required;
  request.release = release;
  handleReadEvent(READ_RENEW_BUFFER, &request);
}

void HttpClientReader::handleSyntaxError() {
  // The event's data is the received bytes as text: terminate them (in the
  // last byte when the buffer is full; the bytes are dropped anyway).
  std::uint32_t length = m_readPos > 0 ? static_cast<std::uint32_t>(m_readPos) : 0;
  if (m_buffer != nullptr && m_bufferLength > 0) {
    length = std::min(length, m_bufferLength - 1);
    m_buffer[length] = '\0';
  } else {
    length = 0;
  }
  m_readPos = 0;
  m_impl->resetResponse();
  const std::string text = readers::peerText(m_buffer, length);
  log_msgx("HTTP parser Incorrect Message:%s\n", text.c_str());
  reportStop(Stop::Malformed, "not an HTTP answer: %s", text.c_str());
  handleReadEvent(READ_SYNTAX_ERROR, m_buffer);
}

void HttpClientReader::handleHTTPError(int status) {
  int code = status;
  handleReadEvent(READ_HTTP_ERROR, &code);
}

// ---- Receiving ----------------------------------------------------------------

int HttpClientReader::recvResponse() {
  if (m_buffer == nullptr || m_readPos < 0 ||
      static_cast<std::uint32_t>(m_readPos) >= m_bufferLength) {
    return 0;
  }
  std::uint64_t room = m_bufferLength - static_cast<std::uint32_t>(m_readPos);
  if (m_impl->m_inBody) {
    // Never past the end of the body: what follows is the next response.
    const std::uint64_t total = std::uint64_t(m_impl->m_headerLength) + m_impl->m_contentLength;
    if (total > static_cast<std::uint64_t>(m_readPos)) {
      room = std::min(room, total - static_cast<std::uint64_t>(m_readPos));
    }
  } else if (m_impl->m_skipRemaining != 0) {
    room = std::min(room, m_impl->m_skipRemaining);
  }
  if (m_impl->m_connection == nullptr) {
    return READ_FAILED;
  }
  size_t length = static_cast<size_t>(room);
  const int status = m_impl->m_connection->SocketRecv(m_buffer + m_readPos, &length);
  if (APR_STATUS_IS_EAGAIN(status)) {
    return READ_AGAIN;
  }
  if (status == APR_EOF || (status == APR_SUCCESS && length == 0)) {
    m_impl->m_connection->changeState(TcpConnect::STATE_CLOSED);
    return READ_CLOSED;
  }
  if (status != APR_SUCCESS) {
    m_impl->m_connection->changeState(TcpConnect::STATE_FAILED);
    return READ_FAILED;
  }
  m_impl->m_connection->updateLastSignal();
  return static_cast<int>(std::min<size_t>(length, static_cast<size_t>(room)));
}

// ---- Parsing ------------------------------------------------------------------

void HttpClientReader::parse() {
  if (m_baseBuffer == nullptr) {
    handleRenewBuf(nullptr, 0, INITIAL_BUFFER_SIZE, false);
    m_readPos = 0;
    if (m_buffer == nullptr) {
      return;
    }
  }
  const int received = recvResponse();
  if (received == READ_AGAIN) {
    return;
  }
  if (received <= 0) {
    if (received != 0) {
      m_impl->m_skipRemaining = 0; // the connection ended: the next one starts afresh
    }
    m_impl->releaseBuffer();
    return;
  }
  m_readPos += received;
  if (m_impl->m_skipRemaining != 0) {
    m_impl->m_skipRemaining -=
        std::min<std::uint64_t>(m_impl->m_skipRemaining, std::uint64_t(received));
    m_readPos = 0;
    return;
  }
  m_impl->parseBuffered();
}

void HttpClientReader::Impl::parseBuffered() {
  for (;;) {
    if (r.m_readPos <= 0 || r.m_buffer == nullptr) {
      return;
    }
    if (static_cast<std::uint32_t>(r.m_readPos) > r.m_bufferLength) {
      // The buffer was replaced outside the handshake by one that cannot
      // hold what was received.
      log_msgx("HTTP parser: %d bytes do not fit in the buffer of %u bytes; dropped\n", r.m_readPos,
               r.m_bufferLength);
      releaseBuffer();
      return;
    }
    if (m_inBody) {
      parseBody();
      return;
    }
    const bool more = m_errorAnswer ? skipErrorAnswer() : parseNewResponse();
    if (!more) {
      return;
    }
  }
}

HttpClientReader::Impl::_status HttpClientReader::Impl::parseStatusLine(std::uint32_t* lineEnd) {
  const char* p = r.m_buffer;
  const std::uint32_t n = static_cast<std::uint32_t>(r.m_readPos);
  if (!http_head::mayBeStatusLine(p, n, http_head::kHttpReaderStatus)) {
    return STATUS_BAD;
  }
  // The bytes looked at before hold no line end: only the new ones are.
  if (m_statusChecked != 0 && m_statusChecked <= n &&
      findStop(p + m_statusChecked, p + n, '\r', '\n') == p + n) {
    m_statusChecked = n;
    return STATUS_WAIT;
  }
  const http_head::StatusLine line = http_head::scanStatusLine(p, n, http_head::kHttpReaderStatus);
  // The line ends at its CR (whose LF must have come too), its LF, or a NUL
  // byte (which no status line holds).
  const std::uint32_t end = static_cast<std::uint32_t>(line.lineEnd);
  if (!line.complete || (p[end] == '\r' && end + 1 == n)) {
    m_statusChecked = line.complete ? end : n;
    return STATUS_WAIT;
  }
  if (!line.valid) {
    return STATUS_BAD;
  }
  const bool crlf = p[end] == '\r' && p[end + 1] == '\n';
  m_statusCode = line.code;
  if (m_statusCode != 200) {
    *lineEnd = crlf ? end + 2 : (p[end] == '\0' ? end : end + 1);
    return STATUS_OTHER;
  }
  if (!crlf) {
    return STATUS_BAD;
  }
  *lineEnd = end + 2;
  return STATUS_OK;
}

bool HttpClientReader::Impl::growSmallBuffer() {
  if (r.m_bufferLength >= INITIAL_BUFFER_SIZE) {
    return false;
  }
  const std::uint32_t used = static_cast<std::uint32_t>(r.m_readPos);
  // The bytes received move to the new buffer: what was read of them holds.
  const HeadScan scan = m_scan;
  const std::uint32_t statusLineEnd = m_statusLineEnd;
  const std::uint32_t statusChecked = m_statusChecked;
  r.handleRenewBuf(reinterpret_cast<unsigned char*>(r.m_baseBuffer), used, INITIAL_BUFFER_SIZE,
                   false);
  if (r.m_buffer == nullptr || r.m_bufferLength < INITIAL_BUFFER_SIZE) {
    return false;
  }
  if (static_cast<std::uint32_t>(r.m_readPos) == used) {
    m_scan = scan;
    m_statusLineEnd = statusLineEnd;
    m_statusChecked = statusChecked;
  }
  return true;
}

bool HttpClientReader::Impl::parseNewResponse() {
  if (std::uint64_t(m_statusLineEnd) + std::max(m_scan.line, m_scan.checked) >
      static_cast<std::uint32_t>(r.m_readPos)) {
    forgetScan(); // fewer bytes than were read: start again
  }
  if (m_statusLineEnd == 0) {
    const _status status = takeStatusLine();
    if (status != STATUS_OK) {
      return status == STATUS_OTHER;
    }
  }
  char* text = r.m_buffer + m_statusLineEnd;
  const char* end = r.m_buffer + r.m_readPos;
  if (end - text >= 2 && text[0] == '\r' && text[1] == '\n') {
    r.handleSyntaxError(); // a status line without header lines
    return false;
  }
  char* bodyStart = nullptr;
  if (scanHeader(m_scan, text, end, &bodyStart) != HEADERS_DONE) {
    if (static_cast<std::uint32_t>(r.m_readPos) >= r.m_bufferLength && !growSmallBuffer()) {
      log_msgx("HTTP parser: the response header does not fit in %u bytes\n", r.m_bufferLength);
      releaseBuffer();
    }
    return false;
  }
  const _type type = m_scan.type;
  const std::uint64_t declared = m_scan.length;
  forgetScan();
  // The body starts: the children walk it from its first byte (its
  // Content-Length lines restarted them already, as they were read).
  restartChildren();
  m_bodyType = type;
  m_headerLength = static_cast<std::uint32_t>(bodyStart - r.m_buffer);
  r.reportHead(m_statusCode, r.m_buffer, m_headerLength);
  return startBody(declared);
}

HttpClientReader::Impl::_status HttpClientReader::Impl::takeStatusLine() {
  std::uint32_t lineEnd = 0;
  const _status status = parseStatusLine(&lineEnd);
  switch (status) {
  case STATUS_WAIT:
    // A status line that cannot fit in the buffer never completes.
    if (static_cast<std::uint32_t>(r.m_readPos) >= r.m_bufferLength && !growSmallBuffer()) {
      r.handleSyntaxError();
    }
    break;
  case STATUS_BAD:
    r.handleSyntaxError();
    break;
  case STATUS_OTHER:
    m_errorAnswer = true;
    m_statusLineEnd = lineEnd;
    m_scan = HeadScan();
    r.handleHTTPError(m_statusCode);
    break;
  case STATUS_OK:
    m_statusLineEnd = lineEnd;
    m_scan = HeadScan();
    break;
  }
  return status;
}

bool HttpClientReader::Impl::startBody(std::uint64_t declared) {
  const std::uint64_t readPos = static_cast<std::uint32_t>(r.m_readPos);
  const std::uint64_t received = readPos - m_headerLength;
  // Without a Content-Length the body is what this read brought.
  const std::uint64_t bodyLength = declared == ABSENT_LENGTH ? received : declared;
  m_contentLength =
      declared == ABSENT_LENGTH
          ? NO_CONTENT_LENGTH
          : static_cast<std::uint32_t>(std::min<std::uint64_t>(declared, 0xFFFFFFFFu));
  if (bodyLength > kMaxResponse - m_headerLength) {
    // Cannot be held: report it and read past the body.
    log_msgx("HTTP parser Content-Length too large: %llu\n",
             static_cast<unsigned long long>(bodyLength));
    m_skipRemaining = bodyLength - received;
    r.handleSyntaxError();
    return false;
  }
  const std::uint64_t total = m_headerLength + bodyLength;
  m_bodyStart = r.m_buffer + m_headerLength;
  m_inBody = total > readPos;
  m_missing = m_inBody ? static_cast<int>(total - readPos) : 0;
  if (m_inBody) {
    r.handleRenewBuf(reinterpret_cast<unsigned char*>(r.m_baseBuffer),
                     static_cast<std::uint32_t>(readPos), static_cast<std::uint32_t>(total), false);
    if (r.m_buffer == nullptr || r.m_bufferLength < total ||
        static_cast<std::uint64_t>(r.m_readPos) != readPos) {
      log_msgx("HTTP parser: no buffer of %llu bytes for the body; the response is dropped\n",
               static_cast<unsigned long long>(total));
      m_skipRemaining = total - readPos;
      resetResponse();
      r.m_readPos = 0;
      r.handleRenewBuf(reinterpret_cast<unsigned char*>(r.m_baseBuffer), 0, INITIAL_BUFFER_SIZE,
                       true);
      r.m_readPos = 0;
      return false;
    }
    m_bodyStart = r.m_buffer + m_headerLength;
  }
  runChild(static_cast<std::uint32_t>(bodyLength),
           static_cast<std::uint32_t>(std::min(readPos, total) - m_headerLength), !m_inBody);
  if (m_inBody) {
    return false;
  }
  return finishResponse(total, true);
}

void HttpClientReader::Impl::parseBody() {
  const std::uint64_t total = std::uint64_t(m_headerLength) + m_contentLength;
  const std::uint64_t readPos = static_cast<std::uint32_t>(r.m_readPos);
  const bool complete = readPos >= total;
  if (r.m_buffer == nullptr || r.m_bufferLength < total) {
    // The buffer was replaced by one that cannot hold the body.
    log_msgx("HTTP parser: the body buffer shrank below %llu bytes; the response is dropped\n",
             static_cast<unsigned long long>(total));
    if (!complete) {
      m_skipRemaining = total - readPos;
    }
    releaseBuffer();
    return;
  }
  m_bodyStart = r.m_buffer + m_headerLength;
  runChild(m_contentLength, static_cast<std::uint32_t>(std::min(readPos, total) - m_headerLength),
           complete);
  if (!complete) {
    return;
  }
  finishResponse(total, true);
  // A body that needed a larger buffer leaves the next response the usual
  // room (never more than the buffer has).
  const std::uint32_t held = r.m_buffer == r.m_baseBuffer ? r.m_baseLength : r.m_bufferLength;
  r.m_bufferLength = std::min(INITIAL_BUFFER_SIZE, held);
}

void HttpClientReader::Impl::runChild(std::uint32_t bodyLength, std::uint32_t received,
                                      bool complete) {
  int slot = -1;
  if (m_bodyType == TYPE_XML) {
    slot = SLOT_XML;
  } else if (m_bodyType == TYPE_MULTIPART) {
    slot = SLOT_MIME;
  }
  if (slot < 0 || static_cast<size_t>(slot) >= m_children.size() ||
      m_children[static_cast<size_t>(slot)] == nullptr) {
    return;
  }
  StreamReader* child = m_children[static_cast<size_t>(slot)];
  child->setBuffer(r.m_buffer + m_headerLength, bodyLength);
  child->setReadPos(static_cast<int>(received));
  // An XML body is parsed once, whole; a multipart body as it arrives.
  if (m_bodyType == TYPE_MULTIPART || complete) {
    child->parse();
  }
}

bool HttpClientReader::Impl::finishResponse(std::uint64_t total, bool report) {
  const std::uint64_t readPos = r.m_readPos > 0 ? static_cast<std::uint32_t>(r.m_readPos) : 0;
  const std::uint32_t rest = readPos > total ? static_cast<std::uint32_t>(readPos - total) : 0;
  if (rest != 0) {
    std::memmove(r.m_buffer, r.m_buffer + total, rest);
  }
  resetResponse();
  r.m_readPos = 0;
  char* const buffer = r.m_buffer;
  if (report) {
    r.handleReadEvent(READ_PARSE_DONE, nullptr);
  }
  if (rest == 0) {
    return false;
  }
  if (r.m_buffer != buffer || r.m_bufferLength < rest) {
    log_msgx("HTTP parser: %u bytes after a response dropped (buffer replaced)\n", rest);
    return false;
  }
  r.m_readPos = static_cast<int>(rest);
  return true;
}

bool HttpClientReader::Impl::skipErrorAnswer() {
  const char* p = r.m_buffer;
  const char* end = p + r.m_readPos;
  const char* line =
      p + std::min<std::uint32_t>(m_statusLineEnd, static_cast<std::uint32_t>(r.m_readPos));
  if (!errorHeadComplete()) {
    return waitForErrorHead();
  }
  // Its fields are only looked at for the length: lines that are not
  // fields are passed over.
  http_head::HeaderBlock& block = m_errorFields;
  const std::size_t length = static_cast<std::size_t>(end - line);
  if (block.parse(line, length, http_head::kLookupFields) != http_head::BlockResult::Complete) {
    return waitForErrorHead();
  }
  const char* blockEnd = line + block.consumed();
  r.reportHead(m_statusCode, p, static_cast<std::size_t>(blockEnd - p));
  std::uint64_t declared = ABSENT_LENGTH;
  switch (http_head::contentLength(block.values("Content-Length"), ABSENT_LENGTH - 1, &declared)) {
  case http_head::LengthResult::Absent:
    declared = ABSENT_LENGTH;
    break;
  case http_head::LengthResult::Ok:
  case http_head::LengthResult::TooLarge:
    break;
  default:
    log_msgx("HTTP parser: Content-Length of a %d answer is not a number\n", m_statusCode);
    declared = ABSENT_LENGTH;
  }
  m_errorAnswer = false;
  forgetScan();
  if ((m_statusCode >= 100 && m_statusCode < 200) || m_statusCode == 204 || m_statusCode == 304) {
    declared = 0; // answers that never have a body
  }
  if (declared == ABSENT_LENGTH) {
    // Without a length the answer ends with this read.
    r.m_readPos = 0;
    return false;
  }
  const std::uint64_t headerLength = std::uint64_t(blockEnd - p);
  const std::uint64_t total =
      declared > ABSENT_LENGTH - 1 - headerLength ? ABSENT_LENGTH - 1 : headerLength + declared;
  const std::uint64_t readPos = static_cast<std::uint32_t>(r.m_readPos);
  if (total > readPos) {
    m_skipRemaining = total - readPos;
    r.m_readPos = 0;
    return false;
  }
  return finishResponse(total, false);
}

bool HttpClientReader::Impl::waitForErrorHead() {
  if (static_cast<std::uint32_t>(r.m_readPos) >= r.m_bufferLength && !growSmallBuffer()) {
    log_msgx("HTTP parser: the header of a %d answer does not fit in %u bytes\n", m_statusCode,
             r.m_bufferLength);
    releaseBuffer();
  }
  return false;
}

HttpClientReader::_headers HttpClientReader::parseHeader(char* text, const char* end, _type& type,
                                                         std::uint64_t& contentLength,
                                                         char** bodyStart) {
  Impl::HeadScan scan;
  scan.type = type;
  const _headers result = m_impl->scanHeader(scan, text, end, bodyStart);
  type = scan.type;
  contentLength = scan.length;
  return result;
}

HttpClientReader::_headers HttpClientReader::Impl::scanHeader(HeadScan& scan, char* base,
                                                              const char* end, char** bodyStart) {
  if (scan.bad) {
    return HEADERS_BAD; // logged when it was found
  }
  for (;;) {
    char* line = base + scan.line;
    // Whether the block ends here needs the next two bytes (or a byte that
    // cannot begin "\r\n"); the first line is a field in any case.
    if (!scan.first && !scan.haveColon) {
      if (end - line < 2 && (line == end || line[0] == '\r')) {
        return HEADERS_INCOMPLETE;
      }
      if (end - line >= 2 && line[0] == '\r' && line[1] == '\n') {
        *bodyStart = line + 2;
        return HEADERS_DONE;
      }
    }
    const char* from = base + std::max(scan.checked, scan.line);
    if (!scan.haveColon) {
      // Name: the bytes before the line's ':', which must come within
      // MAX_NAME bytes.
      const char* limit = end - line > MAX_NAME ? line + MAX_NAME : end;
      const char* colon = findStop(from, limit, ':', ':');
      if (colon == end && end - line < MAX_NAME) {
        scan.checked = static_cast<std::uint32_t>(end - base);
        return HEADERS_INCOMPLETE;
      }
      if (colon == limit || *colon == '\0') {
        log_msgx("HTML parse error. Incorrect header name\n");
        scan.bad = true;
        return HEADERS_BAD;
      }
      scan.haveColon = true;
      scan.colon = static_cast<std::uint32_t>(colon - base);
      from = colon + 1;
    }
    // Value: from the ':' to the line's CR, which must be followed by LF.
    const char* cr = findStop(from, end, '\r', '\r');
    if (cr == end || (*cr == '\r' && end - cr < 2)) {
      scan.checked = static_cast<std::uint32_t>(cr - base);
      return HEADERS_INCOMPLETE;
    }
    if (*cr == '\0' || cr[1] != '\n') {
      log_msgx("HTML parse error. Incorrect ending\n");
      scan.bad = true;
      return HEADERS_BAD;
    }
    if (!takeField(scan, line, base + scan.colon, cr)) {
      scan.bad = true;
      return HEADERS_BAD;
    }
    scan.line = static_cast<std::uint32_t>(cr + 2 - base);
    scan.checked = scan.line;
    scan.haveColon = false;
    scan.first = false;
  }
}

bool HttpClientReader::Impl::takeField(HeadScan& scan, const char* line, const char* colon,
                                       const char* cr) {
  const char* value = colon + 1;
  const size_t nameLength = size_t(colon - line);
  const size_t valueLength = std::min<size_t>(size_t(cr - value), MAX_VALUE);
  if (sameName(line, nameLength, "content-type")) {
    const http_head::AnswerKind kind = http_head::answerKind(std::string_view(value, valueLength));
    if (kind == http_head::AnswerKind::Multipart) {
      scan.type = TYPE_MULTIPART;
    } else if (kind == http_head::AnswerKind::Xml) {
      scan.type = TYPE_XML;
    } else {
      log_msgx("HTML parse error. Type unknown (%s)\n",
               readers::peerText(value, valueLength).c_str());
      return false;
    }
  } else if (sameName(line, nameLength, "content-length")) {
    std::uint64_t length = 0;
    const http_head::LengthResult result =
        http_head::contentLength(std::string_view(value, valueLength), ABSENT_LENGTH - 1, &length);
    if (result != http_head::LengthResult::Ok && result != http_head::LengthResult::TooLarge) {
      log_msgx("HTML parse error. Incorrect Content-Length (%s)\n",
               readers::peerText(value, valueLength).c_str());
      return false;
    }
    scan.length = length;
    restartChildren();
  }
  return true;
}

bool HttpClientReader::Impl::errorHeadComplete() {
  const std::uint32_t readPos = static_cast<std::uint32_t>(r.m_readPos);
  const char* base = r.m_buffer + std::min(m_statusLineEnd, readPos);
  const std::size_t length = readPos - std::min(m_statusLineEnd, readPos);
  // m_scan.line is a line start (the block's first line, or after a LF);
  // the bytes before m_scan.checked hold no LF.
  std::size_t at = std::min<std::size_t>(m_scan.line, length);
  for (;;) {
    if (at < length &&
        (base[at] == '\n' || (base[at] == '\r' && at + 1 < length && base[at + 1] == '\n'))) {
      m_scan.line = static_cast<std::uint32_t>(at);
      return true;
    }
    const std::size_t from =
        std::max<std::size_t>(at, std::min<std::size_t>(m_scan.checked, length));
    const char* lf = static_cast<const char*>(std::memchr(base + from, '\n', length - from));
    if (lf == nullptr) {
      m_scan.line = static_cast<std::uint32_t>(at);
      m_scan.checked = static_cast<std::uint32_t>(length);
      return false;
    }
    at = static_cast<std::size_t>(lf - base) + 1;
  }
}

void HttpClientReader::Impl::forgetScan() {
  m_scan = HeadScan();
  m_statusLineEnd = 0;
  m_statusChecked = 0;
}

void HttpClientReader::Impl::restartChildren() {
  ControlMessage control;
  control.data = nullptr;
  control.length = 0;
  control.code = MSG_CONTROL;
  control.subCode = 1;
  control.command = CONTROL_EXPECT_BOUNDARY;
  r.notify(&control);
}

void HttpClientReader::Impl::resetResponse() {
  m_inBody = false;
  m_bodyStart = nullptr;
  m_errorAnswer = false;
  forgetScan();
}

void HttpClientReader::Impl::startStream() {
  if (r.m_buffer != nullptr && r.m_readPos > 0) {
    // The keep-alive reader keeps zeros behind its unconsumed bytes.
    std::memset(r.m_buffer, 0,
                std::min<std::uint32_t>(static_cast<std::uint32_t>(r.m_readPos), r.m_bufferLength));
  }
  resetResponse();
  r.m_readPos = 0;
  m_skipRemaining = 0;
  m_missing = 0;
  m_headerLength = 0;
  m_contentLength = 0;
  m_bodyType = TYPE_NONE;
  if (r.m_buffer != nullptr) {
    // As after a body that needed a larger buffer: the usual room.
    const std::uint32_t held = r.m_buffer == r.m_baseBuffer ? r.m_baseLength : r.m_bufferLength;
    r.m_bufferLength = std::min(INITIAL_BUFFER_SIZE, held);
  }
}

void HttpClientReader::Impl::releaseBuffer() {
  resetResponse();
  r.m_readPos = 0;
  r.handleRenewBuf(reinterpret_cast<unsigned char*>(r.m_baseBuffer), 0, INITIAL_BUFFER_SIZE, true);
  r.m_readPos = 0;
}

// ---- What the tests look at -----------------------------------------------------

namespace readers {

int ReaderAccess::statusCode(const HttpClientReader& reader) { return reader.m_impl->m_statusCode; }
std::uint32_t ReaderAccess::contentLength(const HttpClientReader& reader) {
  return reader.m_impl->m_contentLength;
}
HttpClientReader::_type ReaderAccess::bodyType(const HttpClientReader& reader) {
  return reader.m_impl->m_bodyType;
}
std::uint32_t ReaderAccess::headerLength(const HttpClientReader& reader) {
  return reader.m_impl->m_headerLength;
}
bool ReaderAccess::inBody(const HttpClientReader& reader) { return reader.m_impl->m_inBody; }
int ReaderAccess::missing(const HttpClientReader& reader) { return reader.m_impl->m_missing; }
char* ReaderAccess::bodyStart(const HttpClientReader& reader) { return reader.m_impl->m_bodyStart; }
TcpConnect* ReaderAccess::connection(const HttpClientReader& reader) {
  return reader.m_impl->m_connection;
}
bool ReaderAccess::skipping(const HttpClientReader& reader) {
  return reader.m_impl->m_skipRemaining != 0;
}

} // namespace readers

} // namespace Tavrin
