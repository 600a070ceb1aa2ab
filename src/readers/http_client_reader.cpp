#include "tavrin/readers/http_client_reader.h"

#include <apr_errno.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "readers/http_head.h"
#include "readers/peer_text.h"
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

// A Content-Length value by the one grammar; saturates at `limit`.
bool parseLength(const char* text, size_t length, std::uint64_t limit, std::uint64_t* value) {
  const http_head::LengthResult result =
      http_head::contentLength(std::string_view(text, length), limit, value);
  return result == http_head::LengthResult::Ok || result == http_head::LengthResult::TooLarge;
}

// Whether `text` holds an empty line (LF, or CR LF, at its start or right
// after a line feed): a header block cannot be complete without one. Looks at
// the line feeds only, so that an answer's head arriving in pieces is not
// parsed field by field again at every piece.
bool hasEmptyLine(const char* text, std::size_t length) {
  const char* end = text + length;
  for (const char* at = text; at < end;) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at)));
    if (lf == nullptr) {
      return false;
    }
    const char* lineStart = lf > text && lf[-1] == '\r' ? lf - 1 : lf;
    if (lineStart == text || lineStart[-1] == '\n') {
      return true;
    }
    at = lf + 1;
  }
  return false;
}

} // namespace

HttpClientReader::HttpClientReader(BaseProtocol* protocol)
    : StreamReader(protocol, "http"), m_allocator(&theExtBufMgrAllocator()) {}

HttpClientReader::~HttpClientReader() {
  deleteChildren(m_children);
  if (m_buffer != nullptr) {
    m_allocator->free(reinterpret_cast<unsigned char*>(m_buffer));
    m_buffer = nullptr;
  }
}

void HttpClientReader::compose(StreamReader* child) {
  if (child == nullptr) {
    return;
  }
  if (sameType(child->getType(), "xml")) {
    composeChildReader(SLOT_XML, m_children, child);
  } else if (sameType(child->getType(), "mime")) {
    composeChildReader(SLOT_MIME, m_children, child);
  }
}

void HttpClientReader::notify(Message* message) {
  if (message == nullptr) {
    return;
  }
  handleBaseNotification(message);
  if (message->code == MSG_ATTACH && message->subCode == ATTACH_CONNECTION) {
    m_connection = static_cast<TcpConnect*>(message->data);
  } else if (message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
    startStream();
  }
  if (message->code != 0) {
    forwardToChildren(m_children, message);
  }
}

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
  resetResponse();
  log_msgx("HTTP parser Incorrect Message:%s\n", readers::peerText(m_buffer, length).c_str());
  reportStop(Stop::Malformed, "not an HTTP answer: %s",
             readers::peerText(m_buffer, length).c_str());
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
  if (m_inBody) {
    // Never past the end of the body: what follows is the next response.
    const std::uint64_t total = std::uint64_t(m_headerLength) + m_contentLength;
    if (total > static_cast<std::uint64_t>(m_readPos)) {
      room = std::min(room, total - static_cast<std::uint64_t>(m_readPos));
    }
  } else if (m_skipRemaining != 0) {
    room = std::min(room, m_skipRemaining);
  }
  if (m_connection == nullptr) {
    return READ_FAILED;
  }
  size_t length = static_cast<size_t>(room);
  const int status = m_connection->SocketRecv(m_buffer + m_readPos, &length);
  if (APR_STATUS_IS_EAGAIN(status)) {
    return READ_AGAIN;
  }
  if (status == APR_EOF || (status == APR_SUCCESS && length == 0)) {
    m_connection->changeState(TcpConnect::STATE_CLOSED);
    return READ_CLOSED;
  }
  if (status != APR_SUCCESS) {
    m_connection->changeState(TcpConnect::STATE_FAILED);
    return READ_FAILED;
  }
  m_connection->updateLastSignal();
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
      m_skipRemaining = 0; // the connection ended: the next one starts afresh
    }
    releaseBuffer();
    return;
  }
  m_readPos += received;
  if (m_skipRemaining != 0) {
    m_skipRemaining -= std::min<std::uint64_t>(m_skipRemaining, std::uint64_t(received));
    m_readPos = 0;
    return;
  }
  parseBuffered();
}

void HttpClientReader::parseBuffered() {
  for (;;) {
    if (m_readPos <= 0 || m_buffer == nullptr) {
      return;
    }
    if (static_cast<std::uint32_t>(m_readPos) > m_bufferLength) {
      // The buffer was replaced outside the handshake by one that cannot
      // hold what was received.
      log_msgx("HTTP parser: %d bytes do not fit in the buffer of %u bytes; dropped\n", m_readPos,
               m_bufferLength);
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

HttpClientReader::_status HttpClientReader::parseStatusLine(std::uint32_t* lineEnd) {
  const char* p = m_buffer;
  const std::uint32_t n = static_cast<std::uint32_t>(m_readPos);
  if (!http_head::mayBeStatusLine(p, n, http_head::kHttpReaderStatus)) {
    return STATUS_BAD;
  }
  const http_head::StatusLine line = http_head::scanStatusLine(p, n, http_head::kHttpReaderStatus);
  // The line ends at its CR (whose LF must have come too), its LF, or a NUL
  // byte (which no status line holds).
  const std::uint32_t end = static_cast<std::uint32_t>(line.lineEnd);
  if (!line.complete || (p[end] == '\r' && end + 1 == n)) {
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

bool HttpClientReader::growSmallBuffer() {
  if (m_bufferLength >= INITIAL_BUFFER_SIZE) {
    return false;
  }
  const std::uint32_t used = static_cast<std::uint32_t>(m_readPos);
  handleRenewBuf(reinterpret_cast<unsigned char*>(m_baseBuffer), used, INITIAL_BUFFER_SIZE, false);
  return m_buffer != nullptr && m_bufferLength >= INITIAL_BUFFER_SIZE;
}

bool HttpClientReader::parseNewResponse() {
  std::uint32_t lineEnd = 0;
  switch (parseStatusLine(&lineEnd)) {
  case STATUS_WAIT:
    // A status line that cannot fit in the buffer never completes.
    if (static_cast<std::uint32_t>(m_readPos) >= m_bufferLength && !growSmallBuffer()) {
      handleSyntaxError();
    }
    return false;
  case STATUS_BAD:
    handleSyntaxError();
    return false;
  case STATUS_OTHER:
    m_errorAnswer = true;
    m_statusLineEnd = lineEnd;
    handleHTTPError(m_statusCode);
    return true;
  case STATUS_OK:
    break;
  }

  char* text = m_buffer + lineEnd;
  const char* end = m_buffer + m_readPos;
  if (end - text >= 2 && text[0] == '\r' && text[1] == '\n') {
    handleSyntaxError(); // a status line without header lines
    return false;
  }
  _type type = TYPE_NONE;
  std::uint64_t declared = ABSENT_LENGTH;
  char* bodyStart = nullptr;
  if (parseHeader(text, end, type, declared, &bodyStart) != HEADERS_DONE) {
    if (static_cast<std::uint32_t>(m_readPos) >= m_bufferLength && !growSmallBuffer()) {
      log_msgx("HTTP parser: the response header does not fit in %u bytes\n", m_bufferLength);
      releaseBuffer();
    }
    return false;
  }

  if (declared == ABSENT_LENGTH) {
    // Its Content-Length line restarts the children of an answer that has
    // one; every other answer's body is new to them too (a multipart child
    // must not go on where the previous answer left it).
    restartChildren();
  }
  m_bodyType = type;
  m_headerLength = static_cast<std::uint32_t>(bodyStart - m_buffer);
  reportHead(m_statusCode, m_buffer, m_headerLength);
  const std::uint64_t readPos = static_cast<std::uint32_t>(m_readPos);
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
    handleSyntaxError();
    return false;
  }
  const std::uint64_t total = m_headerLength + bodyLength;
  m_bodyStart = bodyStart;
  if (total > readPos) {
    m_inBody = true;
    m_missing = static_cast<int>(total - readPos);
    handleRenewBuf(reinterpret_cast<unsigned char*>(m_baseBuffer),
                   static_cast<std::uint32_t>(readPos), static_cast<std::uint32_t>(total), false);
    if (m_buffer == nullptr || m_bufferLength < total ||
        static_cast<std::uint64_t>(m_readPos) != readPos) {
      log_msgx("HTTP parser: no buffer of %llu bytes for the body; the response is dropped\n",
               static_cast<unsigned long long>(total));
      m_skipRemaining = total - readPos;
      resetResponse();
      m_readPos = 0;
      handleRenewBuf(reinterpret_cast<unsigned char*>(m_baseBuffer), 0, INITIAL_BUFFER_SIZE, true);
      m_readPos = 0;
      return false;
    }
    m_bodyStart = m_buffer + m_headerLength;
  } else {
    m_inBody = false;
    m_missing = 0;
  }
  runChild(static_cast<std::uint32_t>(bodyLength),
           static_cast<std::uint32_t>(std::min(readPos, total) - m_headerLength), !m_inBody);
  if (m_inBody) {
    return false;
  }
  return finishResponse(total, true);
}

void HttpClientReader::parseBody() {
  const std::uint64_t total = std::uint64_t(m_headerLength) + m_contentLength;
  const std::uint64_t readPos = static_cast<std::uint32_t>(m_readPos);
  const bool complete = readPos >= total;
  if (m_buffer == nullptr || m_bufferLength < total) {
    // The buffer was replaced by one that cannot hold the body.
    log_msgx("HTTP parser: the body buffer shrank below %llu bytes; the response is dropped\n",
             static_cast<unsigned long long>(total));
    if (!complete) {
      m_skipRemaining = total - readPos;
    }
    releaseBuffer();
    return;
  }
  m_bodyStart = m_buffer + m_headerLength;
  runChild(m_contentLength, static_cast<std::uint32_t>(std::min(readPos, total) - m_headerLength),
           complete);
  if (!complete) {
    return;
  }
  finishResponse(total, true);
  // A body that needed a larger buffer leaves the next response the usual
  // room (never more than the buffer has).
  const std::uint32_t held = m_buffer == m_baseBuffer ? m_baseLength : m_bufferLength;
  m_bufferLength = std::min(INITIAL_BUFFER_SIZE, held);
}

void HttpClientReader::runChild(std::uint32_t bodyLength, std::uint32_t received, bool complete) {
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
  child->setBuffer(m_buffer + m_headerLength, bodyLength);
  child->setReadPos(static_cast<int>(received));
  // An XML body is parsed once, whole; a multipart body as it arrives.
  if (m_bodyType == TYPE_MULTIPART || complete) {
    child->parse();
  }
}

bool HttpClientReader::finishResponse(std::uint64_t total, bool report) {
  const std::uint64_t readPos = m_readPos > 0 ? static_cast<std::uint32_t>(m_readPos) : 0;
  const std::uint32_t rest = readPos > total ? static_cast<std::uint32_t>(readPos - total) : 0;
  if (rest != 0) {
    std::memmove(m_buffer, m_buffer + total, rest);
  }
  resetResponse();
  m_readPos = 0;
  char* const buffer = m_buffer;
  if (report) {
    handleReadEvent(READ_PARSE_DONE, nullptr);
  }
  if (rest == 0) {
    return false;
  }
  if (m_buffer != buffer || m_bufferLength < rest) {
    log_msgx("HTTP parser: %u bytes after a response dropped (buffer replaced)\n", rest);
    return false;
  }
  m_readPos = static_cast<int>(rest);
  return true;
}

bool HttpClientReader::skipErrorAnswer() {
  const char* p = m_buffer;
  const char* end = p + m_readPos;
  const char* line =
      p + std::min<std::uint32_t>(m_statusLineEnd, static_cast<std::uint32_t>(m_readPos));
  // Its fields are only looked at for the length: lines that are not
  // fields are passed over.
  http_head::HeaderBlock block;
  const std::size_t length = static_cast<std::size_t>(end - line);
  if (!hasEmptyLine(line, length) ||
      block.parse(line, length, http_head::kLookupFields) != http_head::BlockResult::Complete) {
    if (static_cast<std::uint32_t>(m_readPos) >= m_bufferLength && !growSmallBuffer()) {
      log_msgx("HTTP parser: the header of a %d answer does not fit in %u bytes\n", m_statusCode,
               m_bufferLength);
      releaseBuffer();
    }
    return false;
  }
  const char* blockEnd = line + block.consumed();
  reportHead(m_statusCode, p, static_cast<std::size_t>(blockEnd - p));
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
  if ((m_statusCode >= 100 && m_statusCode < 200) || m_statusCode == 204 || m_statusCode == 304) {
    declared = 0; // answers that never have a body
  }
  if (declared == ABSENT_LENGTH) {
    // Without a length the answer ends with this read.
    m_readPos = 0;
    return false;
  }
  const std::uint64_t headerLength = std::uint64_t(blockEnd - p);
  const std::uint64_t total =
      declared > ABSENT_LENGTH - 1 - headerLength ? ABSENT_LENGTH - 1 : headerLength + declared;
  const std::uint64_t readPos = static_cast<std::uint32_t>(m_readPos);
  if (total > readPos) {
    m_skipRemaining = total - readPos;
    m_readPos = 0;
    return false;
  }
  return finishResponse(total, false);
}

HttpClientReader::_headers HttpClientReader::parseHeader(char* text, const char* end, _type& type,
                                                         std::uint64_t& contentLength,
                                                         char** bodyStart) {
  contentLength = ABSENT_LENGTH;
  char* line = text;
  for (;;) {
    // Name: the bytes before the line's ':', which must come within MAX_NAME
    // bytes.
    const char* limit = end - line > MAX_NAME ? line + MAX_NAME : end;
    char* colon = line;
    while (colon < limit && *colon != ':' && *colon != '\0') {
      ++colon;
    }
    if (colon == end && end - line < MAX_NAME) {
      return HEADERS_INCOMPLETE;
    }
    if (colon == limit || *colon == '\0') {
      log_msgx("HTML parse error. Incorrect header name\n");
      return HEADERS_BAD;
    }
    // Value: from the ':' to the line's CR.
    char* value = colon + 1;
    char* cr = value;
    while (cr < end && *cr != '\r' && *cr != '\0') {
      ++cr;
    }
    if (cr == end) {
      return HEADERS_INCOMPLETE;
    }
    if (*cr == '\0') {
      log_msgx("HTML parse error. Incorrect ending\n");
      return HEADERS_BAD;
    }
    if (end - cr < 2) {
      return HEADERS_INCOMPLETE;
    }
    if (cr[1] != '\n') {
      log_msgx("HTML parse error. Incorrect ending\n");
      return HEADERS_BAD;
    }
    const size_t nameLength = size_t(colon - line);
    const size_t valueLength = std::min<size_t>(size_t(cr - value), MAX_VALUE);
    if (sameName(line, nameLength, "content-type")) {
      const http_head::AnswerKind kind =
          http_head::answerKind(std::string_view(value, valueLength));
      if (kind == http_head::AnswerKind::Multipart) {
        type = TYPE_MULTIPART;
      } else if (kind == http_head::AnswerKind::Xml) {
        type = TYPE_XML;
      } else {
        log_msgx("HTML parse error. Type unknown (%s)\n",
                 readers::peerText(value, valueLength).c_str());
        return HEADERS_BAD;
      }
    } else if (sameName(line, nameLength, "content-length")) {
      std::uint64_t length = 0;
      if (!parseLength(value, valueLength, ABSENT_LENGTH - 1, &length)) {
        log_msgx("HTML parse error. Incorrect Content-Length (%s)\n",
                 readers::peerText(value, valueLength).c_str());
        return HEADERS_BAD;
      }
      contentLength = length;
      restartChildren();
    }
    // Whether the block ends here needs the next two bytes (or a byte that
    // cannot begin "\r\n").
    const char* next = cr + 2;
    if (end - next < 2 && (next == end || next[0] == '\r')) {
      return HEADERS_INCOMPLETE;
    }
    if (end - next >= 2 && next[0] == '\r' && next[1] == '\n') {
      *bodyStart = cr + 4;
      return HEADERS_DONE;
    }
    line = cr + 2;
  }
}

void HttpClientReader::restartChildren() {
  ControlMessage control;
  control.data = nullptr;
  control.length = 0;
  control.code = MSG_CONTROL;
  control.subCode = 1;
  control.command = CONTROL_EXPECT_BOUNDARY;
  notify(&control);
}

void HttpClientReader::resetResponse() {
  m_inBody = false;
  m_bodyStart = nullptr;
  m_errorAnswer = false;
}

void HttpClientReader::startStream() {
  if (m_buffer != nullptr && m_readPos > 0) {
    // The keep-alive reader keeps zeros behind its unconsumed bytes.
    std::memset(m_buffer, 0,
                std::min<std::uint32_t>(static_cast<std::uint32_t>(m_readPos), m_bufferLength));
  }
  resetResponse();
  m_readPos = 0;
  m_skipRemaining = 0;
  m_statusLineEnd = 0;
  m_missing = 0;
  m_headerLength = 0;
  m_contentLength = 0;
  m_bodyType = TYPE_NONE;
  if (m_buffer != nullptr) {
    // As after a body that needed a larger buffer: the usual room.
    const std::uint32_t held = m_buffer == m_baseBuffer ? m_baseLength : m_bufferLength;
    m_bufferLength = std::min(INITIAL_BUFFER_SIZE, held);
  }
}

void HttpClientReader::releaseBuffer() {
  resetResponse();
  m_readPos = 0;
  handleRenewBuf(reinterpret_cast<unsigned char*>(m_baseBuffer), 0, INITIAL_BUFFER_SIZE, true);
  m_readPos = 0;
}

} // namespace Tavrin
