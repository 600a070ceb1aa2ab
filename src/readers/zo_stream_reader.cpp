#include "tavrin/readers/zo_stream_reader.h"

#include <apr_errno.h>
#include <apr_strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readers/body_buffer.h"
#include "readers/byte_layers.h"
#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

namespace {

using layers::ByteLayer;
using layers::ChunkLayer;
using layers::kBadFraming;
using layers::kEnd;
using layers::kTooLong;
using layers::LengthLayer;
using layers::SocketLayer;

constexpr int kFailed = -7; // the stream has been failed already (failStream)

// What parse() does after a step.
constexpr int kStepGo = 0;   // on to the body
constexpr int kStepNext = 1; // on to the next header
constexpr int kStepStop = 2; // return

// Room after a frame body for the receive that ends it to read ahead (the
// next header and the start of the next body, moved to the staging area).
constexpr std::uint32_t kReadAhead = 4096;
// First buffer of a body read to the end of its chunked message.
constexpr std::uint32_t kFirstToEndBuffer = 65536;
// First buffer of a framed-protocol body.
constexpr std::uint32_t kFirstFramedBuffer = 4096;
// Bodies read in one parse() call while the socket has more.
constexpr int kBodiesPerParse = 32;
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

using http_head::containsNoCase;
using http_head::equalsNoCase;

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// "true" in any case at the start of the value.
bool beginsWithTrue(const std::string& value) {
  return value.size() >= 4 && equalsNoCase(value.data(), "true", 4);
}

bool onlyBlanks(const std::string& text) { return std::all_of(text.begin(), text.end(), isBlank); }

// Longest delimiter line taken ("--" and a boundary of at most 70 bytes, as
// RFC 2046 allows, with room for senders that go over).
constexpr std::size_t kLongestDelimiter = 200;

} // namespace

class ZoStreamReader::Layers {
public:
  SocketLayer socket;
  ChunkLayer outer;               // the chunked response being read
  ChunkLayer inner;               // a framed-protocol body with its own chunk framing
  LengthLayer extent;             // a part stream whose response header gave its length
  layers::DelimiterSearch search; // the end of a part without length

  ByteLayer* top() {
    if (inner.active()) {
      return &inner;
    }
    return belowInner();
  }
  ByteLayer* belowInner() {
    if (outer.active()) {
      return &outer;
    }
    if (extent.active()) {
      return &extent;
    }
    return &socket;
  }
  // The message layer (chunked or of a given length) that has ended, if any.
  bool endMessage() {
    if (outer.active() && outer.ended()) {
      outer.stop();
      return true;
    }
    if (extent.active() && extent.ended()) {
      extent.stop();
      return true;
    }
    return false;
  }
};

// ---- Header lookup ------------------------------------------------------------

int findHeaderValue(const char* text, std::size_t length, const char* name, std::string& out) {
  return http_head::findUnanchored(text, length, name, out);
}

// ---- Life cycle and messages -----------------------------------------------------

ZoStreamReader::ZoStreamReader(BaseProtocol* protocol)
    : StreamReader(protocol, "http"), m_allocator(&theExtBufMgrAllocator()), m_layers(new Layers) {
  reset();
}

ZoStreamReader::~ZoStreamReader() {
  reset();
  deleteChildren(m_childReaders);
}

void ZoStreamReader::compose(StreamReader* child) {
  if (child == nullptr) {
    return;
  }
  if (sameType(child->getType(), "xml") || sameType(child->getType(), "zoprotocol")) {
    composeChildReader(0, m_childReaders, child);
  }
}

void ZoStreamReader::notify(Message* message) {
  handleBaseNotification(message);
  if (!readers::attach(message, m_connection, m_layers->socket)) {
    return;
  }
  // A new byte stream: wait for a header; the frame buffer goes back to the
  // allocator, staged bytes and chunk decoding are dropped.
  clearTransport();
  m_aborted = false;
  m_lastContentType.clear();
  m_warnedNoLength = false;
  m_boundary.clear();
  m_endReported = false;
  m_endPending = false;
  reset();
}

void ZoStreamReader::setMaxFrameSize(int size) {
  m_maxFrameSize.store(size, std::memory_order_relaxed);
}

void ZoStreamReader::setAllocator(IAllocator* allocator) {
  renewBuffer(0);
  m_allocator = allocator != nullptr ? allocator : &theExtBufMgrAllocator();
}

void ZoStreamReader::setReportEnd(bool report) {
  m_reportEnd.store(report, std::memory_order_relaxed);
}

void ZoStreamReader::setRefuseLongParts(bool refuse) {
  m_refuseLong.store(refuse, std::memory_order_relaxed);
}

void ZoStreamReader::setSniffMultipart(bool sniff) {
  m_sniff.store(sniff, std::memory_order_relaxed);
}

void ZoStreamReader::reportEnd() {
  if (m_reportEnd.load(std::memory_order_relaxed) && !m_endReported) {
    m_endReported = true;
    report(LIVE_END_OF_STREAM, nullptr);
  }
}

std::uint64_t ZoStreamReader::getReceiveCount() const { return m_layers->socket.calls(); }

const std::string& ZoStreamReader::getContentType() const { return m_lastContentType; }

bool ZoStreamReader::disconnected() const {
  return m_connection != nullptr && m_connection->state() == TcpConnect::STATE_DISCONNECTED;
}

void ZoStreamReader::report(int event, void* data) {
  if (m_protocol != nullptr && !disconnected()) {
    m_protocol->notifyReadEvent(this, event, data);
  }
}

bool ZoStreamReader::frameType() const { return readers::partKind(m_contentType).frame(); }

void ZoStreamReader::reset() {
  MutexLock guard(m_lock);
  m_contentKind = CONTENT_NONE;
  m_contentLength = 0;
  m_httpCode = 0;
  m_time = 0;
  m_serverId = 0;
  m_remainingPieces = 0;
  m_header.clear();
  m_contentType.clear();
  m_configType.clear();
  m_headerDone = false;
  m_isKeyFrame = false;
  m_isFlip = false;
  m_isLast = false;
  m_immervisionSetting = -1;
  m_immervisionSDKId = -1;
  m_bodyMode = BODY_NONE;
  m_bodyLeft = 0;
  m_discard = false;
  m_discarded = 0;
  m_frameSent = false;
  m_sniffing = false;
  m_sniffed = 0;
  renewBuffer(0);
}

void ZoStreamReader::clearTransport() {
  m_carry.clear();
  m_layers->inner.stop();
  m_layers->outer.stop();
  m_layers->extent.stop();
  m_layers->socket.clear();
}

int ZoStreamReader::bodyEnded() {
  ChunkLayer& own = m_layers->inner.active() ? m_layers->inner : m_layers->outer;
  if (own.active() && own.ended()) {
    m_endPending = m_endPending || &own == &m_layers->outer;
    own.stop();
    return RECV_DONE;
  }
  // The response ended inside a framed-protocol body.
  return kEnd;
}

bool ZoStreamReader::renewBuffer(std::uint32_t size, std::uint32_t spare) {
  return readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received}.renew(
      size, spare);
}

bool ZoStreamReader::startPiece() {
  std::uint32_t piece = m_bodyLeft;
  if (m_bodyMax > 0 && piece > static_cast<std::uint32_t>(m_bodyMax)) {
    piece = static_cast<std::uint32_t>(m_bodyMax);
  }
  m_bodyLeft -= piece;
  m_remainingPieces =
      m_bodyMax > 0 ? static_cast<int>((m_bodyLeft + static_cast<std::uint32_t>(m_bodyMax) - 1) /
                                       static_cast<std::uint32_t>(m_bodyMax))
                    : 0;
  if (!renewBuffer(piece, kReadAhead)) {
    failStream("no buffer of %u bytes can be had for a body", piece);
    return false;
  }
  return true;
}

bool ZoStreamReader::growBuffer(std::uint32_t limit) {
  std::string why;
  if (readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received}.growOrSay(
          limit, m_contentType, "a body", &why)) {
    return true;
  }
  failStream("%s", why.c_str());
  return false;
}

void ZoStreamReader::failStream(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  reportStopV(Stop::Malformed, format, arguments);
  readers::logFailure("ZoStreamReader", format, arguments);
  va_end(arguments);
  m_aborted = true;
  handleSocketError();
}

void ZoStreamReader::failBody(int result) {
  if (result == kBadFraming) {
    failStream("chunk framing cannot be read");
  } else if (result == kEnd) {
    failStream("the chunked message ended inside a body");
  } else if (result == RECV_FAILED) {
    handleSocketError();
  }
}

void ZoStreamReader::handleSocketError() {
  if (!disconnected()) {
    report(LIVE_SOCKET_ERROR, nullptr);
    if (m_connection != nullptr) {
      m_connection->changeState(TcpConnect::STATE_FAILED);
    }
  }
  m_tooLarge = false;
  m_tooLargeLength = 0;
  reset();
  clearTransport();
}

void ZoStreamReader::handleHttpCode(int code) { report(LIVE_HTTP_CODE, &code); }

// ---- Receive steps -------------------------------------------------------------

int ZoStreamReader::recvUntil(std::string& out, const std::string& delimiter, int limit) {
  return layers::readUntil(*m_layers->top(), out, delimiter, limit);
}

int ZoStreamReader::recvHttpHeader() {
  static const std::string kEmptyLine("\r\n\r\n");
  return recvUntil(m_header, kEmptyLine, kHeaderLimit);
}

int ZoStreamReader::recvRestResponse(char* buffer, unsigned offset, unsigned length,
                                     unsigned spare) {
  const int count = m_layers->top()->read(buffer + offset, length, spare);
  if (count > 0 && m_connection != nullptr) {
    m_connection->updateLastSignal();
  }
  return count;
}

// A media or octet-stream body, or the current piece of one.
int ZoStreamReader::recvHttpContent() {
  if (m_bodyMode == BODY_NONE) {
    return RECV_DONE;
  }
  if (m_bodyMode == BODY_DELIMITED) {
    return recvDelimitedContent();
  }
  for (;;) {
    if (m_received == m_bufferSize) {
      if (m_bodyMode == BODY_LENGTH) {
        return RECV_DONE;
      }
      // Read to the end of the message: a full piece goes out when pieces
      // are limited, else the buffer grows.
      if (m_bufferSize >= m_endMax) {
        return RECV_DONE;
      }
      if (!growBuffer(m_endMax)) {
        return kFailed;
      }
    }
    const int count = recvRestResponse(reinterpret_cast<char*>(m_content), m_received,
                                       m_bufferSize - m_received, m_capacity - m_bufferSize);
    if (count > 0) {
      m_received += static_cast<std::uint32_t>(count);
      continue;
    }
    if (count == kEnd && m_bodyMode == BODY_TO_END) {
      const int result = bodyEnded();
      if (result == RECV_DONE) {
        m_bodyMode = BODY_NONE; // no further pieces
      }
      return result;
    }
    return count;
  }
}

// An XML or framed-protocol body for the child, whole.
int ZoStreamReader::recvChildContent() {
  if (m_bodyMode == BODY_NONE) {
    return RECV_DONE;
  }
  for (;;) {
    if (m_bodyMode == BODY_LENGTH && m_received == m_bufferSize) {
      return RECV_DONE;
    }
    // Read to the end: one byte is always kept free for a terminating zero.
    if (m_bodyMode == BODY_TO_END && m_received + 1 >= m_bufferSize) {
      const std::uint32_t limit = m_endMax + 1;
      if (m_bufferSize >= limit) {
        // Full: only the end of the body may follow.
        const char* data = nullptr;
        std::size_t length = 0;
        const int result = m_layers->top()->peek(&data, &length);
        if (result == kEnd) {
          return bodyEnded();
        }
        if (result < 0) {
          return result;
        }
        failStream("a body of type %s exceeds %u bytes (the maximum frame size is %u)",
                   readers::peerText(m_contentType).c_str(), m_received, m_endMax);
        return kFailed;
      }
      if (!growBuffer(limit)) {
        return kFailed;
      }
    }
    std::uint32_t room = m_bufferSize - m_received;
    if (m_bodyMode == BODY_TO_END) {
      --room;
    }
    const int count = recvRestResponse(reinterpret_cast<char*>(m_content), m_received, room);
    if (count > 0) {
      m_received += static_cast<std::uint32_t>(count);
      continue;
    }
    if (count == kEnd && m_bodyMode == BODY_TO_END) {
      return bodyEnded();
    }
    return count;
  }
}

// The header gathered so far is the closing delimiter of a part stream that
// runs to the close (one framed by chunks or a length ends with its message).
bool ZoStreamReader::closingDelimiterRead() const {
  if (m_endReported || m_layers->top() != &m_layers->socket) {
    return false;
  }
  std::string boundary = m_boundary;
  const std::string& last = m_layers->search.delimiter();
  if (boundary.empty() && last.size() > 4) {
    boundary = last.substr(4); // "\r\n--" and the boundary
  }
  if (boundary.empty()) {
    return false;
  }
  std::size_t at = 0;
  while (at < m_header.size() && (m_header[at] == '\r' || m_header[at] == '\n')) {
    ++at;
  }
  return m_header.size() >= at + boundary.size() + 4 && m_header.compare(at, 2, "--") == 0 &&
         m_header.compare(at + 2, boundary.size(), boundary) == 0 &&
         m_header.compare(at + 2 + boundary.size(), 2, "--") == 0;
}

std::string ZoStreamReader::partDelimiter() const {
  std::size_t at = 0;
  while (at < m_header.size() && (m_header[at] == '\r' || m_header[at] == '\n')) {
    ++at;
  }
  if (m_header.compare(at, 2, "--") == 0) {
    // The part's own boundary line: what the sender really delimits with.
    std::size_t end = m_header.find_first_of("\r\n", at);
    while (end > at && (m_header[end - 1] == ' ' || m_header[end - 1] == '\t')) {
      --end;
    }
    if (end - at > 2 && end - at <= kLongestDelimiter) {
      return "\r\n" + m_header.substr(at, end - at);
    }
  }
  if (!m_boundary.empty() && m_boundary.size() + 2 <= kLongestDelimiter) {
    return "\r\n--" + m_boundary;
  }
  return std::string();
}

// A part without Content-Length: its bytes up to "\r\n--boundary", found by
// a search that goes on where it stopped. The bytes are peeked and only those
// of the body and its delimiter are taken, so that what follows stays for
// the next header; the delimiter itself starts that header (m_carry). The
// end of the enclosing message (chunked or of a given length) also ends the
// part, and so does the server's close when the part ends with a line end;
// a close elsewhere cuts the part short (no frame).
int ZoStreamReader::recvDelimitedContent() {
  layers::DelimiterSearch& search = m_layers->search;
  ByteLayer* layer = m_layers->top();
  const std::uint32_t cap = m_endMax + static_cast<std::uint32_t>(search.delimiter().size()) + 1;
  for (;;) {
    if (m_received == m_bufferSize && !growBuffer(cap)) {
      return kFailed;
    }
    const readers::DelimitedStep step = readers::readDelimited(
        readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received}, search,
        layer, m_layers->socket, m_connection);
    switch (step.kind) {
    case readers::DelimitedStep::Ended:
      m_bodyMode = BODY_NONE;
      m_received = step.size;
      return RECV_DONE;
    case readers::DelimitedStep::Closed:
      m_bodyMode = BODY_NONE;
      if (step.size == m_received) {
        log_warnx("ZoStreamReader: the connection closed inside a part of type %s without "
                  "Content-Length after %u bytes; the part is dropped\n",
                  readers::peerText(m_contentType).c_str(), m_received);
      } else {
        // Its line end came before the close: the part is whole.
        m_received = step.size;
        handleMimeRecvDone();
      }
      return RECV_FAILED;
    case readers::DelimitedStep::Failed:
      return step.result;
    case readers::DelimitedStep::Found:
      m_carry = search.delimiter();
      m_received = step.size;
      m_bodyMode = BODY_NONE;
      return RECV_DONE;
    case readers::DelimitedStep::More:
      break;
    }
    if (search.scanned() > m_endMax) {
      m_tooLarge = true;
      failStream("a part of type %s without Content-Length exceeds the maximum frame size: %zu "
                 "bytes without its boundary, the limit is %u bytes",
                 readers::peerText(m_contentType).c_str(), search.scanned(), m_endMax);
      return kFailed;
    }
  }
}

int ZoStreamReader::discardBody() {
  if (m_bodyMode == BODY_NONE) {
    return RECV_DONE;
  }
  ByteLayer* layer = m_layers->top();
  for (;;) {
    if (m_bodyMode == BODY_LENGTH && m_bodyLeft == 0) {
      return RECV_DONE;
    }
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer->peek(&data, &length);
    if (result == kEnd && m_bodyMode == BODY_TO_END) {
      return bodyEnded();
    }
    if (result < 0) {
      return result;
    }
    if (m_bodyMode == BODY_LENGTH) {
      length = std::min<std::size_t>(length, m_bodyLeft);
      m_bodyLeft -= static_cast<std::uint32_t>(length);
    }
    layer->consume(length);
    m_discarded += length;
    if (m_connection != nullptr) {
      m_connection->updateLastSignal();
    }
  }
}

// ---- Header and body handling ----------------------------------------------------

struct ZoStreamReader::HeadScan {
  const char* text = nullptr;
  std::size_t length = 0;
  std::size_t from = 0; // where the fields start
  int code = 0;
  bool response = false;
  bool chunked = false;
  std::string delimiter; // of a part without length
  int result = 0;        // what handleHttpHeader() returns when a step ends it

  const char* fields() const { return text + from; }
  std::size_t fieldsLength() const { return length - from; }
};

int ZoStreamReader::handleHttpHeader() {
  m_bodyMax = m_maxFrameSize.load(std::memory_order_relaxed);
  m_endMax = m_bodyMax > 0 ? static_cast<std::uint32_t>(m_bodyMax) : kDefaultEndPiece;
  m_header.append("\r\n");
  HeadScan head;
  head.text = m_header.data();
  head.length = m_header.size();
  if (!takeStatusLine(head)) {
    return head.result;
  }
  const int typed =
      findHeaderValue(head.fields(), head.fieldsLength(), "Content-Type", m_contentType);
  if (!head.response) {
    m_lastContentType = http_head::fieldOnLine(head.fields(), head.fieldsLength(), "Content-Type");
  }
  if (typed < 0) {
    if (!head.chunked) {
      return takeUntypedHeader(head, typed);
    }
    // A chunked body of unknown type: read to its end and dropped.
    m_contentType.clear();
  }
  // A multipart header starts the part stream; a Content-Length it carries
  // covers all the parts and is not a body of its own.
  if (http_head::startsNoCase(m_contentType, "multipart/")) {
    return takePartStreamHeader(head);
  }
  if (contains(m_contentType, "xml")) {
    m_contentKind = CONTENT_XML;
  } else if (contains(m_contentType, "application/json")) {
    return takeFramedHeader(head);
  } else {
    m_contentKind = CONTENT_MEDIA;
  }
  if (!chooseBodyMode(head)) {
    return head.result;
  }
  if (m_contentKind == CONTENT_MEDIA) {
    takeMediaAttributes(head);
  }
  return planBody(head);
}

inline bool ZoStreamReader::takeStatusLine(HeadScan& head) {
  const http_head::StatusLine status =
      http_head::scanStatusLine(head.text, head.length, http_head::kLiveStatus);
  head.response = status.form == http_head::StatusForm::Http;
  if (!head.response) {
    return true;
  }
  // Nothing after the version: not a status line to report.
  if (status.lineEnd <= 8 || std::memchr(head.text + 8, ' ', status.lineEnd - 8) == nullptr) {
    reset();
    head.result = 0;
    return false;
  }
  head.code = status.code;
  head.from = status.valid ? status.lineEnd : status.codeAt;
  m_httpCode = head.code;
  m_boundary.clear(); // a new answer: the parts of the last one are over
  m_endReported = false;
  // The protocol may ask for the answer's type while it handles the code.
  m_lastContentType = http_head::fieldOnLine(head.fields(), head.fieldsLength(), "Content-Type");
  reportHead(head.code, head.text, head.length);
  handleHttpCode(head.code);
  if (disconnected()) {
    // The caller stopped the connection from the event.
    m_aborted = true;
    reset();
    clearTransport();
    head.result = head.code;
    return false;
  }
  std::string encoding;
  if (!m_layers->outer.active() && !m_layers->extent.active() &&
      findHeaderValue(head.fields(), head.fieldsLength(), "Transfer-Encoding", encoding) > 0 &&
      containsNoCase(encoding, "chunked")) {
    m_layers->outer.start(&m_layers->socket);
    head.chunked = true;
  }
  return true;
}

// No type (an error answer often has none): a body it announces is skipped
// by its length, not read as the next header.
inline int ZoStreamReader::takeUntypedHeader(const HeadScan& head, int result) {
  std::string value;
  std::int64_t skip = 0;
  if (findHeaderValue(head.fields(), head.fieldsLength(), "Content-Length", value) > 0 &&
      http_head::streamLength(value, &skip) && skip > 0) {
    m_contentType.clear();
    m_contentKind = CONTENT_MEDIA;
    m_discard = true;
    m_bodyMode = BODY_LENGTH;
    m_bodyLeft = static_cast<std::uint32_t>(skip);
    m_headerDone = true;
    return head.code;
  }
  return result; // no usable header: dropped, the next one is awaited
}

inline int ZoStreamReader::takePartStreamHeader(const HeadScan& head) {
  std::string value;
  std::int64_t streamLength = 0;
  if (head.response && !head.chunked && !m_layers->extent.active() &&
      findHeaderValue(head.fields(), head.fieldsLength(), "Content-Length", value) > 0 &&
      http_head::streamLength(value, &streamLength) && streamLength > 0) {
    // The parts end after this many bytes; the next response follows.
    m_layers->extent.start(&m_layers->socket, static_cast<std::uint64_t>(streamLength));
  }
  if (head.response) {
    m_boundary = http_head::mediaType(m_contentType).boundary();
  }
  m_contentKind = CONTENT_MEDIA;
  m_bodyMode = BODY_NONE;
  m_headerDone = true;
  return head.code;
}

inline int ZoStreamReader::takeFramedHeader(const HeadScan& head) {
  StreamReader* child = m_childReaders.empty() ? nullptr : m_childReaders[0];
  m_contentKind = CONTENT_ZOPROTOCOL;
  // The body is chunk-framed: by the response's own transfer coding, or
  // else in the body itself. Either way it runs to its last chunk.
  if (!head.chunked) {
    m_layers->inner.start(m_layers->belowInner());
  }
  m_bodyMode = BODY_TO_END;
  if (child == nullptr) {
    m_discard = true;
  } else {
    std::uint32_t first = kFirstFramedBuffer;
    first = std::min(first, m_endMax + 1);
    if (!renewBuffer(first)) {
      failStream("no buffer of %u bytes can be had for a body", first);
      return head.code;
    }
  }
  m_headerDone = true;
  return head.code;
}

// The body's extent: chunks, the part stream's next delimiter, a length, or
// none. False when the header ends here (head.result says what it gives).
inline bool ZoStreamReader::chooseBodyMode(HeadScan& head) {
  std::string value;
  const int result = findHeaderValue(head.fields(), head.fieldsLength(), "Content-Length", value);
  if (!head.chunked && result < 0 && m_contentKind == CONTENT_MEDIA && !head.response) {
    head.delimiter = partDelimiter();
  }
  if (!head.response && m_boundary.empty()) {
    // A part stream that declared no boundary (or was found by its first
    // line): its parts' own delimiter lines say it.
    const std::string own = head.delimiter.empty() ? partDelimiter() : head.delimiter;
    if (own.size() > 4) {
      m_boundary = own.substr(4);
    }
  }
  if (head.chunked) {
    m_bodyMode = BODY_TO_END; // the transfer coding frames the body
  } else if (!head.delimiter.empty()) {
    // No length: the part runs to the next delimiter of its part stream.
    m_layers->search.start(head.delimiter);
    m_bodyMode = BODY_DELIMITED;
  } else if (result < 0 && head.response && m_sniff.load(std::memory_order_relaxed) &&
             frameType()) {
    // An answer without length or chunks runs to the close: it may be a
    // part stream all the same (sniffBody() decides; else an empty body).
    m_bodyMode = BODY_NONE;
    m_sniffing = true;
    m_headerDone = true;
    head.result = head.code;
    return false;
  } else if (result < 0) {
    // No length and no boundary known: an empty body. A camera that
    // delimits its parts only by the boundary line sends the image as what
    // follows; it is read as the next header and fails there, so say why
    // once.
    if (frameType() && !m_warnedNoLength) {
      m_warnedNoLength = true;
      log_warnx(
          "ZoStreamReader: a part of type %s came without Content-Length; parts are "
          "read by their Content-Length, so its bytes cannot be delimited\n",
          readers::peerText(m_contentType.data(), std::min<std::size_t>(m_contentType.size(), 60))
              .c_str());
    }
    head.result = result;
    return false;
  } else {
    std::int64_t contentLength = 0;
    if (!http_head::streamLength(value, &contentLength)) {
      failStream("Content-Length \"%s\" cannot be read",
                 readers::peerText(value.data(), std::min<std::size_t>(value.size(), 40)).c_str());
      head.result = head.code;
      return false;
    }
    m_contentLength = static_cast<int>(contentLength);
    m_bodyMode = contentLength > 0 ? BODY_LENGTH : BODY_NONE;
  }
  return true;
}

inline void ZoStreamReader::takeMediaAttributes(const HeadScan& head) {
  std::string value;
  if (findHeaderValue(head.fields(), head.fieldsLength(), "Time", value) > 0) {
    m_time = apr_atoi64(value.c_str());
  }
  m_isKeyFrame = findHeaderValue(head.fields(), head.fieldsLength(), "IsKeyFrame", value) > 0 &&
                 beginsWithTrue(value);
  m_isFlip = findHeaderValue(head.fields(), head.fieldsLength(), "IsFlip", value) > 0 &&
             beginsWithTrue(value);
  if (findHeaderValue(head.fields(), head.fieldsLength(), "Immervision-Setting", value) > 0) {
    m_immervisionSetting = static_cast<std::int32_t>(apr_atoi64(value.c_str()));
  }
  if (findHeaderValue(head.fields(), head.fieldsLength(), "ImmervisionSDKId", value) > 0) {
    m_immervisionSDKId = static_cast<std::int32_t>(apr_atoi64(value.c_str()));
  }
  if (findHeaderValue(head.fields(), head.fieldsLength(), "File-Name", value) > 0 &&
      m_protocol != nullptr) {
    m_protocol->notifyReadEvent(this, LIVE_FILE_NAME, &value);
  }
  if (findHeaderValue(head.fields(), head.fieldsLength(), "Config-Type", m_configType) > 0) {
    m_isLast = findHeaderValue(head.fields(), head.fieldsLength(), "Last", value) > 0 &&
               beginsWithTrue(value);
    const std::size_t id = m_configType.find("id=");
    if (contains(m_configType, "server") && id != std::string::npos) {
      m_serverId = std::strtoull(m_configType.c_str() + id + 3, nullptr, 10);
    }
  }
}

// The buffer for the body and what happens to it.
inline int ZoStreamReader::planBody(const HeadScan& head) {
  StreamReader* child = m_childReaders.empty() ? nullptr : m_childReaders[0];
  const std::uint32_t bodyLength = static_cast<std::uint32_t>(m_contentLength);
  if (m_contentKind == CONTENT_XML) {
    if (child == nullptr) {
      m_discard = true;
      m_bodyLeft = bodyLength;
    } else if (m_bodyMax > 0 && m_bodyMode == BODY_LENGTH &&
               bodyLength > static_cast<std::uint32_t>(m_bodyMax)) {
      failStream("a body of type %s and %u bytes exceeds the maximum frame size %d",
                 readers::peerText(m_contentType).c_str(), bodyLength, m_bodyMax);
      return head.code;
    } else if (m_bodyMode != BODY_NONE) {
      std::uint32_t first = m_bodyMode == BODY_LENGTH ? bodyLength : kFirstToEndBuffer;
      if (m_bodyMode == BODY_TO_END) {
        first = std::min(first, m_endMax + 1);
      }
      if (!renewBuffer(first)) {
        failStream("no buffer of %u bytes can be had for a body", first);
        return head.code;
      }
    }
  } else if (m_bodyMode == BODY_DELIMITED) {
    // Read whole (and dropped when it is not a frame): a delimiter may only
    // be looked for in bytes that are kept.
    const std::uint32_t first = std::min<std::uint32_t>(
        kFirstToEndBuffer, m_endMax + static_cast<std::uint32_t>(head.delimiter.size()));
    if (!renewBuffer(first)) {
      failStream("no buffer of %u bytes can be had for a body", first);
      return head.code;
    }
  } else if (!frameType()) {
    m_discard = true; // neither a frame nor a body for the child
    m_bodyLeft = bodyLength;
  } else if (m_bodyMode == BODY_LENGTH) {
    if (m_refuseLong.load(std::memory_order_relaxed) && m_bodyMax > 0 &&
        bodyLength > static_cast<std::uint32_t>(m_bodyMax)) {
      m_tooLarge = true;
      m_tooLargeLength = bodyLength;
      failStream("a part of type %s announces %u bytes, over the maximum frame size of %d bytes",
                 readers::peerText(m_contentType).c_str(), bodyLength, m_bodyMax);
      return head.code;
    }
    m_bodyLeft = bodyLength;
    if (!startPiece()) {
      return head.code;
    }
  } else if (m_bodyMode == BODY_TO_END) {
    std::uint32_t first = kFirstToEndBuffer;
    first = std::min(first, m_endMax);
    if (!renewBuffer(first)) {
      failStream("no buffer of %u bytes can be had for a body", first);
      return head.code;
    }
  }
  // A response body of a frame type may be a part stream all the same.
  m_sniffing = head.response && m_sniff.load(std::memory_order_relaxed) &&
               m_contentKind == CONTENT_MEDIA && !m_discard && m_bodyMode != BODY_NONE &&
               m_bodyMode != BODY_DELIMITED && frameType();
  m_headerDone = true;
  return head.code;
}

// A body starting with "--" is a part stream whose first line is the
// delimiter of its parts (partDelimiter() finds it in the part headers);
// anything else is the body its type says. Only the hyphens are taken.
int ZoStreamReader::sniffBody() {
  ByteLayer* layer = m_layers->top();
  for (;;) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer->peek(&data, &length);
    if (result == kEnd) {
      m_sniffing = false; // an empty body: the body steps end it
      break;
    }
    if (result < 0) {
      return result;
    }
    if (data[0] != '-') {
      m_sniffing = false;
      if (m_sniffed > 0 && m_content != nullptr && m_bufferSize > 0) {
        m_content[0] = '-'; // the hyphen taken was body
        m_received = 1;
      }
      break;
    }
    if (m_sniffed == 0 && length == 1) {
      layer->consume(1);
      m_sniffed = 1;
      continue;
    }
    // A part stream: the parts follow; the body is not read as one.
    _log_debugx("ZoStreamReader: a body of type %s starts with a delimiter: read as parts\n",
                readers::peerText(m_contentType).c_str());
    if (m_bodyMode == BODY_LENGTH && !m_layers->outer.active() && !m_layers->extent.active() &&
        m_contentLength > m_sniffed) {
      m_layers->extent.start(&m_layers->socket,
                             static_cast<std::uint64_t>(m_contentLength - m_sniffed));
    }
    if (m_sniffed > 0) {
      m_carry = "-";
    }
    renewBuffer(0);
    m_sniffing = false;
    m_bodyMode = BODY_NONE;
    m_bodyLeft = 0;
    m_remainingPieces = 0;
    m_contentType = "multipart/mixed";
    break;
  }
  return RECV_DONE;
}

void ZoStreamReader::handleMimeRecvDone() {
  const readers::PartKind kind = readers::partKind(m_contentType);
  if (!kind.frame()) {
    return;
  }
  {
    FrameDescriptor frame;
    readers::buildFrame(
        readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received},
        m_contentType, kind,
        {m_time, m_isKeyFrame, m_isFlip, m_immervisionSetting, m_immervisionSDKId}, frame);
    if (kind.media) {
      frame.attr.length = static_cast<std::int32_t>(frame.size);
    } else {
      frame.attr.configType = m_configType;
      frame.attr.serverId = m_serverId;
      frame.attr.isLast = m_isLast ? 1 : 0;
    }
    report(LIVE_FRAME, &frame);
  }
  report(LIVE_PART_DONE, nullptr);
}

void ZoStreamReader::feedChild() {
  StreamReader* child = m_childReaders.empty() ? nullptr : m_childReaders[0];
  if (child == nullptr) {
    return;
  }
  std::uint32_t region = m_received;
  if (m_content != nullptr && m_bodyMode == BODY_TO_END) {
    // Zeros after the text, so that it ends with at least one.
    std::memset(m_content + m_received, 0, m_bufferSize - m_received);
    region = m_contentKind == CONTENT_ZOPROTOCOL ? m_bufferSize : m_received;
  }
  child->setBuffer(reinterpret_cast<const char*>(m_content), m_content != nullptr ? region : 0);
  child->setReadPos(0);
  child->parse();
}

// ---- parse -----------------------------------------------------------------------

void ZoStreamReader::parse() {
  int bodies = 0;
  for (;;) {
    if (disconnected()) {
      reset();
      clearTransport();
      return;
    }
    if (!m_headerDone) {
      const int step = parseHeader();
      if (step == kStepStop) {
        return;
      }
      if (step == kStepNext) {
        continue;
      }
    }
    bool goOn = true;
    switch (m_contentKind) {
    case CONTENT_XML:
    case CONTENT_ZOPROTOCOL:
      goOn = parseChildBody();
      break;
    case CONTENT_MEDIA:
      goOn = parseMediaBody();
      break;
    default:
      reset();
      break;
    }
    if (!goOn) {
      return;
    }
    if (m_endPending) {
      m_endPending = false;
      reportEnd();
    }
    // Go on while the socket has more (the next receive says when it has
    // not), up to a number of bodies per call so that the other connections
    // of the scheduler thread get their turn; staged bytes are always used
    // up, as no readable event would bring them back.
    if (++bodies >= kBodiesPerParse && !m_layers->top()->held()) {
      return;
    }
  }
}

// The next header, handled: kStepGo when its body is to be read, kStepNext
// when the message ended between bodies and more is held, else kStepStop.
inline int ZoStreamReader::parseHeader() {
  const int result = recvHttpHeader();
  if (result == RECV_AGAIN) {
    if (closingDelimiterRead()) {
      reportEnd();
    }
    return kStepStop;
  }
  if (result == kEnd) {
    // The message (chunked, or of the length its response header gave)
    // ended between bodies: what was gathered is its epilogue (a closing
    // boundary).
    if (!onlyBlanks(m_header)) {
      _log_debugx("ZoStreamReader: %zu bytes after the last part dropped\n", m_header.size());
    }
    m_header.clear();
    if (!m_layers->endMessage()) {
      handleSocketError();
      return kStepStop;
    }
    reportEnd();
    return m_layers->top()->held() ? kStepNext : kStepStop;
  }
  if (result == kTooLong) {
    failStream("a header reached %d bytes without its empty line", kHeaderLimit);
    return kStepStop;
  }
  if (result == kBadFraming) {
    failStream("chunk framing cannot be read");
    return kStepStop;
  }
  if (result != 0) {
    handleSocketError();
    return kStepStop;
  }
  m_aborted = false;
  handleHttpHeader();
  if (m_aborted) {
    m_aborted = false;
    return kStepStop;
  }
  return kStepGo;
}

// A body for the child reader; false when parse() is to return.
inline bool ZoStreamReader::parseChildBody() {
  const int result = m_discard ? discardBody() : recvChildContent();
  if (result == RECV_AGAIN) {
    return false;
  }
  if (result != RECV_DONE) {
    failBody(result);
    return false;
  }
  if (m_childReaders.empty() || m_childReaders[0] == nullptr) {
    log_warnx("ZoStreamReader: no child reader for a body of type %s; %llu bytes dropped\n",
              readers::peerText(m_contentType).c_str(),
              static_cast<unsigned long long>(m_discarded));
  } else {
    feedChild();
  }
  reset();
  return true;
}

// A media body, in pieces; false when parse() is to return.
inline bool ZoStreamReader::parseMediaBody() {
  if (m_sniffing) {
    const int result = sniffBody();
    if (result == RECV_AGAIN) {
      return false;
    }
    if (result != RECV_DONE) {
      failBody(result);
      return false;
    }
  }
  for (;;) {
    const int result = m_discard ? discardBody() : recvHttpContent();
    if (result == RECV_AGAIN) {
      return false;
    }
    if (result != RECV_DONE) {
      failBody(result);
      return false;
    }
    if (m_discard) {
      break;
    }
    const bool more = m_bodyMode == BODY_LENGTH ? m_bodyLeft > 0 : m_bodyMode == BODY_TO_END;
    // The end of a message read in pieces adds no empty piece.
    if (m_received > 0 || !m_frameSent) {
      handleMimeRecvDone();
      m_frameSent = true;
    }
    if (!more) {
      break;
    }
    if (disconnected()) {
      reset();
      clearTransport();
      return false;
    }
    if (m_bodyMode == BODY_LENGTH) {
      if (!startPiece()) {
        return false;
      }
    } else if (!renewBuffer(m_endMax)) {
      failStream("no buffer of %u bytes can be had for a body", m_endMax);
      return false;
    }
  }
  reset();
  if (!m_carry.empty()) {
    // A part ended by its delimiter: that delimiter begins the next header.
    m_header.swap(m_carry);
    m_carry.clear();
  }
  return true;
}

} // namespace Tavrin
