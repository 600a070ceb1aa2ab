#include "tavrin/readers/playback_reader_orvik.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "readers/body_buffer.h"
#include "readers/byte_layers.h"
#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/zo_stream_reader.h"

namespace Tavrin {

using layers::ByteLayer;
using layers::kBadFraming;
using layers::kEnd;
using layers::kTooLong;

namespace {

constexpr int kFailedAlready = -7; // the stream has been failed (failStream)

// What parse() does after a step.
constexpr int kStepGo = 0;   // on
constexpr int kStepNext = 1; // on to the next header
constexpr int kStepWait = 2; // wait for more bytes
constexpr int kStepStop = 3; // return
// Room after a part body for the receive that ends it to read ahead.
constexpr std::uint32_t kReadAhead = 4096;
// First buffer of a chunked XML body.
constexpr std::uint32_t kFirstChunkedBuffer = 65536;
// Parts read in one parse() call while the socket has more.
constexpr int kBodiesPerParse = 32;
// Longest response header field name and value.
constexpr std::size_t kFieldLimit = 255;

using http_head::containsNoCase;
using http_head::sameNoCase;

// A header value named in a failure: its first 40 bytes, escaped.
std::string shortPeerText(const std::string& value) {
  return readers::peerText(value.data(), std::min<std::size_t>(value.size(), 40));
}

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// The fields of a response header after its status line.
struct ResponseFields {
  int kind = PlaybackReaderOrvik::CONTENT_NONE;
  bool hasLength = false;
  std::string length;
  std::string transferEncoding;
  std::string contentType;
};

// Reads the "name: value" lines from text[0, length) up to the empty line
// that ends the header. Content-Type sets the kind (multipart, else XML,
// else logged as unknown), Content-Length and Transfer-Encoding are kept.
// False (logged) for a line that is not a field or is too long.
bool parseHeaderLines(const char* text, std::size_t length, ResponseFields& fields) {
  http_head::HeaderBlock block;
  if (block.parse(text, length, http_head::kPlaybackFields) != http_head::BlockResult::Complete) {
    log_msgx("HTML parse error. Incorrect ending\n");
    return false;
  }
  for (const http_head::Field& field : block.fields()) {
    if (field.name.size() > kFieldLimit || field.value.size() > kFieldLimit) {
      log_msgx("HTML parse error. Incorrect ending\n");
      return false;
    }
    const std::string value(field.value);
    if (sameNoCase(field.name, "Content-Type")) {
      fields.contentType = value;
      switch (http_head::answerKind(value)) {
      case http_head::AnswerKind::Multipart:
        fields.kind = PlaybackReaderOrvik::CONTENT_MULTIPART;
        break;
      case http_head::AnswerKind::Xml:
        fields.kind = PlaybackReaderOrvik::CONTENT_XML;
        break;
      default:
        fields.kind = PlaybackReaderOrvik::CONTENT_NONE;
        log_msgx("HTML parse error. Type unknown (%s)\n", readers::peerText(value).c_str());
      }
    } else if (sameNoCase(field.name, "Content-Length")) {
      fields.hasLength = true;
      fields.length = value;
    } else if (sameNoCase(field.name, "Transfer-Encoding")) {
      fields.transferEncoding = value;
    }
  }
  return true;
}

} // namespace

PlaybackReaderOrvik::otherattr::otherattr() : time(0), isKeyFrame(0), isFlip(0) {}

PlaybackReaderOrvik::otherattr& PlaybackReaderOrvik::otherattr::operator=(const otherattr& other) {
  time = other.time;
  isKeyFrame = other.isKeyFrame;
  isFlip = other.isFlip;
  return *this;
}

// The socket with its staging area; over it, while a response is read, the
// chunk decoder or the length limit of that response.
class PlaybackReaderOrvik::Layers {
public:
  layers::SocketLayer socket;
  layers::ChunkLayer chunks;
  layers::LengthLayer extent;
  layers::DelimiterSearch search; // the end of a part without length

  ByteLayer* top() {
    if (chunks.active()) {
      return &chunks;
    }
    if (extent.active()) {
      return &extent;
    }
    return &socket;
  }
  bool inMessage() const { return chunks.active() || extent.active(); }
  void stopMessage() {
    chunks.stop();
    extent.stop();
  }
};

// ---- Life cycle and messages -----------------------------------------------------

PlaybackReaderOrvik::PlaybackReaderOrvik(BaseProtocol* protocol)
    : StreamReader(protocol, "http"), m_allocator(&theExtBufMgrAllocator()), m_layers(new Layers) {
  m_layers->socket.setStateListener(protocol);
  reset();
}

PlaybackReaderOrvik::~PlaybackReaderOrvik() {
  reset();
  deleteChildren(m_childReaders);
}

void PlaybackReaderOrvik::compose(StreamReader* child) {
  if (child != nullptr && sameType(child->getType(), "xml")) {
    composeChildReader(0, m_childReaders, child);
  }
}

void PlaybackReaderOrvik::notify(Message* message) {
  handleBaseNotification(message);
  if (!readers::attach(message, m_connection, m_layers->socket)) {
    return;
  }
  // A new byte stream: what was half read of the previous one is dropped.
  clearTransport();
  m_aborted = false;
  m_lastContentType.clear();
  reset();
}

void PlaybackReaderOrvik::setAllocator(IAllocator* allocator) {
  renewBuffer(0);
  m_allocator = allocator != nullptr ? allocator : &theExtBufMgrAllocator();
}

std::uint64_t PlaybackReaderOrvik::getReceiveCount() const { return m_layers->socket.calls(); }

const std::string& PlaybackReaderOrvik::getContentType() const { return m_lastContentType; }

bool PlaybackReaderOrvik::disconnected() const {
  return m_connection != nullptr && m_connection->state() == TcpConnect::STATE_DISCONNECTED;
}

void PlaybackReaderOrvik::report(int event, void* data) {
  if (m_protocol != nullptr && !disconnected()) {
    m_protocol->notifyReadEvent(this, event, data);
  }
}

void PlaybackReaderOrvik::reset() {
  MutexLock guard(m_lock);
  m_contentKind = CONTENT_NONE;
  m_contentLength = 0;
  m_httpCode = 0;
  m_partLength = 0;
  m_time = 0;
  m_immervisionSDKId = 0;
  m_remainingPieces = 0;
  m_immervisionSetting = -1;
  m_headerDone = false;
  m_partHeaderDone = false;
  m_isKeyFrame = false;
  m_isFlip = false;
  m_header.clear();
  m_partHeader.clear();
  m_boundary.clear();
  m_contentType.clear();
  m_fileName.clear();
  m_partLeft = 0;
  m_afterPart = false;
  m_partLineEnd = false;
  m_chunked = false;
  m_delimited = false;
  renewBuffer(0);
}

void PlaybackReaderOrvik::clearTransport() {
  m_layers->stopMessage();
  m_layers->socket.clear();
}

bool PlaybackReaderOrvik::renewBuffer(std::uint32_t size, std::uint32_t spare) {
  return readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received}.renew(
      size, spare);
}

// The next piece of the current part: what is left of it, at most
// kPieceSize bytes.
bool PlaybackReaderOrvik::startPiece() {
  const std::uint32_t piece = std::min(m_partLeft, kPieceSize);
  m_partLeft -= piece;
  m_remainingPieces = static_cast<int>((m_partLeft + kPieceSize - 1) / kPieceSize);
  if (!renewBuffer(piece, kReadAhead)) {
    failStream("no buffer of %u bytes can be had for a part", piece);
    return false;
  }
  return true;
}

bool PlaybackReaderOrvik::growBuffer(std::uint32_t limit) {
  std::string why;
  if (readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received}.growOrSay(
          limit, m_contentType, "an XML body", &why)) {
    return true;
  }
  failStream("%s", why.c_str());
  return false;
}

void PlaybackReaderOrvik::failStream(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  reportStopV(Stop::Malformed, format, arguments);
  readers::logFailure("PlaybackReaderOrvik", format, arguments);
  va_end(arguments);
  m_aborted = true;
  handleSocketError();
}

void PlaybackReaderOrvik::failBody(int result) {
  if (result == kBadFraming) {
    failStream("chunk framing cannot be read");
  } else if (result == kEnd) {
    failStream("the response ended inside a body");
  } else if (result == kTooLong) {
    failStream("a header reached %d bytes without its empty line", kHeaderLimit);
  } else if (result != kFailedAlready) {
    handleSocketError();
  }
}

void PlaybackReaderOrvik::handleSocketError() {
  if (!disconnected()) {
    report(PLAYBACK_SOCKET_ERROR, nullptr);
    if (m_connection != nullptr) {
      m_connection->changeState(TcpConnect::STATE_FAILED);
    }
  }
  reset();
  clearTransport();
}

void PlaybackReaderOrvik::handleHttpCode(int code) { report(PLAYBACK_HTTP_CODE, &code); }

// ---- Receive steps -------------------------------------------------------------

// The response header. What is left of the previous response's message (the
// line end after a closing delimiter inside a chunked or length-framed
// answer) is dropped first, then empty lines before the status line.
int PlaybackReaderOrvik::recvHttpHeader() {
  while (m_layers->inMessage()) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = m_layers->top()->peek(&data, &length);
    if (result == kEnd) {
      m_layers->stopMessage();
      break;
    }
    if (result < 0) {
      return result;
    }
    m_layers->top()->consume(length);
  }
  ByteLayer& layer = *m_layers->top();
  if (m_header.empty()) {
    const int result = layers::skipLineEnds(layer);
    if (result < 0) {
      return result;
    }
  }
  static const std::string kEmptyLine("\r\n\r\n");
  return layers::readUntil(layer, m_header, kEmptyLine, kHeaderLimit);
}

// A part header; RECV_DONE for the closing delimiter.
int PlaybackReaderOrvik::recvMimeBoundaryHeader() {
  ByteLayer& layer = *m_layers->top();
  if (m_afterPart) {
    // The previous part's body ends with its content-Length: the delimiter
    // must follow at once.
    const int result = recvPartEnd();
    if (result < 0) {
      return result;
    }
  } else if (m_partHeader.empty()) {
    // Empty lines after the response header.
    const int result = layers::skipLineEnds(layer);
    if (result < 0) {
      return result;
    }
  }
  if (m_partHeader.find(m_boundary) == std::string::npos) {
    // The first boundary line (anything before it is preamble).
    const int result = layers::readUntil(layer, m_partHeader, m_boundary, kHeaderLimit);
    if (result < 0) {
      return result;
    }
  }
  // Two bytes after the boundary tell a part from the end of the parts.
  const std::size_t at = m_partHeader.find(m_boundary) + m_boundary.size();
  while (m_partHeader.size() < at + 2) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer.peek(&data, &length);
    if (result < 0) {
      return result;
    }
    const std::size_t take = std::min(length, at + 2 - m_partHeader.size());
    m_partHeader.append(data, take);
    layer.consume(take);
  }
  if (m_partHeader.compare(at, 2, "--") == 0) {
    return RECV_DONE;
  }
  static const std::string kEmptyLine("\r\n\r\n");
  int result = layers::readUntil(layer, m_partHeader, kEmptyLine, kHeaderLimit);
  if (result < 0) {
    return result;
  }
  const char* text = m_partHeader.data();
  const std::size_t length = m_partHeader.size();
  std::string value;
  if (findHeaderValue(text, length, "content-type", m_contentType) < 0) {
    m_contentType.clear();
  }
  m_lastContentType = m_contentType;
  // Without content-Length the part runs to the next "\r\n--myboundary".
  m_delimited = findHeaderValue(text, length, "content-Length", value) < 0;
  std::int64_t partLength = 0;
  if (!m_delimited && !http_head::streamLength(value, &partLength)) {
    failStream("content-Length \"%s\" cannot be read", shortPeerText(value).c_str());
    return kFailedAlready;
  }
  m_partLength = static_cast<std::uint32_t>(partLength);
  // Every part carries its own attributes: none is taken over from the
  // part before.
  m_time = 0;
  m_immervisionSetting = -1;
  m_immervisionSDKId = 0;
  if (findHeaderValue(text, length, "File-Name", m_fileName) > 0) {
    report(PLAYBACK_FILE_NAME, &m_fileName);
  }
  if (findHeaderValue(text, length, "time", value) > 0) {
    m_time = apr_atoi64(value.c_str());
  }
  m_isKeyFrame = findHeaderValue(text, length, "isKeyFrame", value) > 0 && value[0] == 't';
  m_isFlip = findHeaderValue(text, length, "isFlip", value) > 0 && value[0] == 't';
  if (findHeaderValue(text, length, "Immervision-Setting", value) > 0) {
    m_immervisionSetting = static_cast<std::int32_t>(apr_atoi64(value.c_str()));
  }
  if (findHeaderValue(text, length, "immervisionSDKId", value) > 0) {
    m_immervisionSDKId = static_cast<std::int32_t>(apr_atoi64(value.c_str()));
  }
  if (contains(m_contentType, "text/xml") && m_partLength > kPieceSize) {
    failStream("an XML part of %u bytes exceeds %u bytes", m_partLength, kPieceSize);
    return kFailedAlready;
  }
  if (m_delimited) {
    m_layers->search.start("\r\n--" + m_boundary);
    m_partLeft = 0;
    m_remainingPieces = 0;
    if (!renewBuffer(kFirstChunkedBuffer)) {
      failStream("no buffer of %u bytes can be had for a part", kFirstChunkedBuffer);
      return kFailedAlready;
    }
  } else {
    m_partLeft = m_partLength;
    if (!startPiece()) {
      return kFailedAlready;
    }
  }
  m_partHeaderDone = true;
  return 0;
}

// After a part's body: one or more line ends, then "--" and the boundary,
// gathered into m_partHeader. Anything else means that the body ran on past
// its content-Length (or the stream is broken): the span fails rather than
// handing out a truncated frame and skipping the rest as if it were
// preamble.
int PlaybackReaderOrvik::recvPartEnd() {
  ByteLayer& layer = *m_layers->top();
  const std::string delimiter = "--" + m_boundary;
  while (m_partHeader.size() < delimiter.size()) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer.peek(&data, &length);
    if (result < 0) {
      return result;
    }
    std::size_t used = 0;
    if (m_partHeader.empty()) {
      while (used < length && (data[used] == '\r' || data[used] == '\n')) {
        m_partLineEnd = m_partLineEnd || data[used] == '\n';
        ++used;
      }
      if (used == length) {
        layer.consume(used);
        continue;
      }
    }
    std::size_t matched = used;
    while (matched < length && m_partHeader.size() + (matched - used) < delimiter.size() &&
           data[matched] == delimiter[m_partHeader.size() + (matched - used)]) {
      ++matched;
    }
    const bool complete = m_partHeader.size() + (matched - used) == delimiter.size();
    if (!m_partLineEnd || (matched < length && !complete)) {
      const std::string found =
          m_partHeader + std::string(data + used, std::min<std::size_t>(length - used, 24));
      failStream("no line end and boundary after a part of %u bytes (\"%s\" follows): the part "
                 "is longer than its content-Length or the stream is broken",
                 m_partLength, readers::peerText(found).c_str());
      return kFailedAlready;
    }
    m_partHeader.append(data + used, matched - used);
    layer.consume(matched);
  }
  return 0;
}

// The rest of the current part piece, or of an XML body with Content-Length.
int PlaybackReaderOrvik::recvBody() {
  while (m_received < m_bufferSize) {
    const int count = m_layers->top()->read(reinterpret_cast<char*>(m_content) + m_received,
                                            m_bufferSize - m_received, m_capacity - m_bufferSize);
    if (count <= 0) {
      return count;
    }
    m_received += static_cast<std::uint32_t>(count);
    if (m_connection != nullptr) {
      m_connection->updateLastSignal();
    }
  }
  return RECV_DONE;
}

// A part without content-Length: its bytes up to "\r\n--myboundary", found
// by a search that goes on where it stopped. Bytes are peeked and only those
// of the body and of the delimiter's "\r\n--myboundary" are taken; the
// boundary is put where recvPartEnd() gathers it, so the part header or the
// closing delimiter is read on from there. The end of the answer (chunked or
// of a given length) also ends the part, and so does the server's close when
// the part ends with a line end; a close elsewhere cuts the part short (no
// frame). A part longer than kPieceSize fails the span.
int PlaybackReaderOrvik::recvDelimitedBody() {
  layers::DelimiterSearch& search = m_layers->search;
  ByteLayer* layer = m_layers->top();
  const std::uint32_t cap = kPieceSize + static_cast<std::uint32_t>(search.delimiter().size()) + 1;
  for (;;) {
    if (m_received == m_bufferSize && !growBuffer(cap)) {
      return kFailedAlready;
    }
    const readers::DelimitedStep step = readers::readDelimited(
        readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received}, search,
        layer, m_layers->socket, m_connection);
    if (step.kind == readers::DelimitedStep::Ended || step.kind == readers::DelimitedStep::Closed) {
      m_partHeader.clear();
      m_afterPart = false;
    }
    switch (step.kind) {
    case readers::DelimitedStep::Ended:
      m_received = step.size;
      m_bufferSize = step.size;
      return RECV_DONE;
    case readers::DelimitedStep::Closed:
      if (step.size == m_received) {
        log_warnx("PlaybackReaderOrvik: the connection closed inside a part without "
                  "content-Length after %u bytes; the part is dropped\n",
                  m_received);
      } else {
        m_received = step.size;
        m_bufferSize = step.size;
        handleMimeRecvDone();
      }
      return RECV_FAILED;
    case readers::DelimitedStep::Failed:
      return step.result;
    case readers::DelimitedStep::Found:
      m_partHeader = search.delimiter().substr(2); // "--myboundary"
      m_afterPart = true;
      m_partLineEnd = true;
      m_received = step.size;
      m_bufferSize = m_received;
      return RECV_DONE;
    case readers::DelimitedStep::More:
      break;
    }
    if (search.scanned() > kPieceSize) {
      failStream("a part of type %s without content-Length exceeds %zu bytes without its "
                 "boundary, the limit is %u bytes",
                 readers::peerText(m_contentType).c_str(), search.scanned(), kPieceSize);
      return kFailedAlready;
    }
  }
}

// A chunked XML body, to its last chunk. What has arrived is kept when the
// server stalls; the next readable event goes on.
int PlaybackReaderOrvik::recvChunkContent() {
  for (;;) {
    if (m_received == m_bufferSize) {
      if (m_bufferSize >= kPieceSize) {
        const char* data = nullptr;
        std::size_t length = 0;
        const int result = m_layers->top()->peek(&data, &length);
        if (result == kEnd) {
          m_layers->stopMessage();
          return RECV_DONE;
        }
        if (result < 0) {
          return result;
        }
        failStream("a chunked XML body exceeds %u bytes", kPieceSize);
        return kFailedAlready;
      }
      if (!growBuffer()) {
        return kFailedAlready;
      }
    }
    const int count = m_layers->top()->read(reinterpret_cast<char*>(m_content) + m_received,
                                            m_bufferSize - m_received, 0);
    if (count == kEnd) {
      m_layers->stopMessage();
      return RECV_DONE;
    }
    if (count <= 0) {
      return count;
    }
    m_received += static_cast<std::uint32_t>(count);
    if (m_connection != nullptr) {
      m_connection->updateLastSignal();
    }
  }
}

// ---- Header and body handling ----------------------------------------------------

int PlaybackReaderOrvik::handleHtttpHeader() {
  const char* text = m_header.data();
  const std::size_t length = m_header.size();
  const http_head::StatusLine status =
      http_head::scanStatusLine(text, length, http_head::kPlaybackStatus);
  if (status.form == http_head::StatusForm::None) {
    _log_debugx("PlaybackReaderOrvik: a header without status line dropped\n");
    reset();
    return 0;
  }
  if (status.codeAt >= length) {
    reset();
    return 0;
  }
  const int code = status.code;
  std::size_t end = status.lineEnd;
  while (end < length && text[end] != '\r' && text[end] != '\n') {
    ++end; // past a NUL byte in the line
  }
  while (end < length && (text[end] == '\r' || text[end] == '\n')) {
    ++end;
  }
  ResponseFields fields;
  const bool parsed = end < length && parseHeaderLines(text + end, length - end, fields);
  if (!parsed) {
    fields.kind = CONTENT_NONE;
  }
  m_contentKind = fields.kind;
  m_transferEncoding = fields.transferEncoding;
  m_lastContentType = fields.contentType;
  reportHead(code, text, length);
  if (fields.kind == CONTENT_MULTIPART) {
    m_boundary = "myboundary";
  }
  m_closingDelimiter = "--" + m_boundary + "--";
  std::int64_t contentLength = -1;
  if (fields.hasLength && !http_head::streamLength(fields.length, &contentLength)) {
    m_httpCode = code;
    handleHttpCode(code);
    failStream("Content-Length \"%s\" cannot be read", shortPeerText(fields.length).c_str());
    return code;
  }
  m_contentLength = static_cast<int>(contentLength);
  m_httpCode = code;
  handleHttpCode(code);
  if (disconnected()) {
    m_aborted = true;
    reset();
    clearTransport();
    return code;
  }
  // The extent of the answer: its chunks, or its Content-Length.
  const bool chunked = containsNoCase(m_transferEncoding, "chunked");
  if (chunked) {
    m_layers->chunks.start(&m_layers->socket);
  } else if (contentLength > 0) {
    m_layers->extent.start(&m_layers->socket, static_cast<std::uint64_t>(contentLength));
  }
  if (m_contentKind == CONTENT_XML) {
    if (chunked) {
      m_chunked = true;
      if (!renewBuffer(kFirstChunkedBuffer)) {
        failStream("no buffer of %u bytes can be had for an XML body", kFirstChunkedBuffer);
        return code;
      }
    } else if (contentLength <= 0) {
      failStream("an XML answer without Content-Length nor chunked encoding cannot be read");
      return code;
    } else if (static_cast<std::uint64_t>(contentLength) > kPieceSize) {
      failStream("an XML answer of %lld bytes exceeds %u bytes",
                 static_cast<long long>(contentLength), kPieceSize);
      return code;
    } else if (!renewBuffer(static_cast<std::uint32_t>(contentLength))) {
      failStream("no buffer of %lld bytes can be had for an XML body",
                 static_cast<long long>(contentLength));
      return code;
    }
  }
  m_headerDone = true;
  return code;
}

void PlaybackReaderOrvik::handleMimeRecvDone() {
  const readers::PartKind kind = readers::partKind(m_contentType);
  if (kind.frame() && m_received > 0) {
    FrameDescriptor frame;
    readers::buildFrame(
        readers::BodyBuffer{m_allocator, m_content, m_bufferSize, m_capacity, m_received},
        m_contentType, kind,
        {kind.media ? m_time : 0, m_isKeyFrame, m_isFlip, m_immervisionSetting, m_immervisionSDKId},
        frame);
    report(PLAYBACK_FRAME, &frame);
  } else if (contains(m_contentType, "text/xml") && m_received > 0) {
    deliverXml();
  }
  if (m_partLeft == 0) {
    m_partHeaderDone = false;
    m_delimited = false;
    m_contentType.clear();
    m_fileName.clear();
    m_remainingPieces = 0;
    renewBuffer(0);
  } else {
    startPiece();
  }
}

void PlaybackReaderOrvik::deliverXml() {
  StreamReader* child = m_childReaders.empty() ? nullptr : m_childReaders[0];
  if (child == nullptr) {
    log_warnx("PlaybackReaderOrvik: no xml child reader; an XML body of %u bytes dropped\n",
              m_received);
    return;
  }
  child->setBuffer(reinterpret_cast<const char*>(m_content), m_content != nullptr ? m_received : 0);
  child->setReadPos(0);
  child->parse();
}

// ---- parse -----------------------------------------------------------------------

void PlaybackReaderOrvik::parse() {
  int bodies = 0;
  for (;;) {
    if (disconnected()) {
      reset();
      clearTransport();
      return;
    }
    if (!m_headerDone) {
      const int result = recvHttpHeader();
      if (result == RECV_AGAIN) {
        break;
      }
      if (result != 0) {
        failBody(result);
        return;
      }
      m_aborted = false;
      handleHtttpHeader();
      if (m_aborted) {
        m_aborted = false;
        return;
      }
      if (!m_headerDone) {
        continue; // dropped: not a response header
      }
    }

    if (m_contentKind == CONTENT_XML) {
      const int result = m_chunked ? recvChunkContent() : recvBody();
      if (result == RECV_AGAIN) {
        break;
      }
      if (result != RECV_DONE) {
        failBody(result);
        return;
      }
      deliverXml();
      reset();
    } else if (m_contentKind == CONTENT_MULTIPART) {
      const int step = parsePart();
      if (step == kStepWait) {
        break;
      }
      if (step == kStepStop) {
        return;
      }
      if (step == kStepNext) {
        continue;
      }
    } else {
      // No body this reader reads: what the answer carries is skipped with
      // the next header.
      reset();
    }
    // Go on while bytes are waiting, up to a number of bodies per call when
    // none are staged (the next readable event continues).
    if (++bodies >= kBodiesPerParse && !m_layers->top()->held()) {
      break;
    }
  }
  report(PLAYBACK_WAIT, nullptr);
}

// One part of a multipart answer: its header, then its body. kStepGo when
// it was handed out, kStepNext when the parts ended, kStepWait for more
// bytes, kStepStop when the stream ended.
int PlaybackReaderOrvik::parsePart() {
  if (!m_partHeaderDone) {
    const int result = recvMimeBoundaryHeader();
    if (result == RECV_AGAIN) {
      return kStepWait;
    }
    if (result == kEnd) {
      // The answer ended before its closing delimiter.
      _log_debugx("PlaybackReaderOrvik: the parts ended without closing delimiter\n");
      reset();
      return kStepNext;
    }
    if (result == RECV_DONE) {
      m_partHeaderDone = true;
      report(PLAYBACK_END_OF_PARTS, nullptr);
      reset();
      return kStepNext;
    }
    if (result != 0) {
      failBody(result);
      return kStepStop;
    }
  }
  const int result = m_delimited ? recvDelimitedBody() : recvBody();
  if (result == RECV_AGAIN) {
    return kStepWait;
  }
  if (result != RECV_DONE) {
    failBody(result);
    return kStepStop;
  }
  int after = 0;
  if (m_partLeft == 0 && !m_delimited) {
    // The part's bytes are all there. When what follows came with them,
    // it is checked before the part is handed out: a part that runs on
    // past its content-Length fails the span without a truncated frame.
    m_partHeader.clear();
    m_afterPart = true;
    m_partLineEnd = false;
    after = recvPartEnd();
    if (after == kFailedAlready) {
      return kStepStop;
    }
  }
  handleMimeRecvDone();
  if (m_aborted) {
    m_aborted = false;
    return kStepStop;
  }
  if (after == RECV_AGAIN) {
    return kStepWait;
  }
  if (after != 0 && after != kEnd) {
    failBody(after);
    return kStepStop;
  }
  return kStepGo;
}

} // namespace Tavrin
