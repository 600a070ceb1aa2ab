#include "tavrin/readers/playback_reader_orvik.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstring>

#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "readers/reader_engine.h"
#include "readers/reader_probe.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

using layers::ByteLayer;
using layers::kEnd;
using readers::Phase;
using readers::Step;

namespace {

// The step after a receive step that did not finish (see stepDone()).
Step waitOrStop(int result) {
  return result == PlaybackReaderOrvik::RECV_AGAIN ? Step::Wait : Step::Stop;
}
// Longest response header field name and value.
constexpr std::size_t kFieldLimit = 255;

static_assert(PlaybackReaderOrvik::kHeaderLimit == readers::kHeaderLimit, "one header limit");
static_assert(PlaybackReaderOrvik::RECV_DONE == readers::kRecvDone, "one set of receive results");

// The engine's texts and events for this reader.
readers::ReaderTexts playbackTexts() {
  readers::ReaderTexts texts{};
  texts.name = "PlaybackReaderOrvik";
  texts.socketErrorEvent = PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR;
  texts.codeEvent = PlaybackReaderOrvik::PLAYBACK_HTTP_CODE;
  texts.endedInside = "the response ended inside a body";
  texts.pieceFor = "a part";
  texts.growFor = "an XML body"; // also for a part without length, as ever
  texts.sdkIdByDefault = 0;
  return texts;
}
// Made at the first use, so that a reader made during another unit's static
// initialization finds them.
const readers::ReaderTexts& texts() {
  static const readers::ReaderTexts made = playbackTexts();
  return made;
}

// Every multipart answer's boundary, and the delimiter line it makes.
const std::string& boundary() {
  static const std::string text("myboundary");
  return text;
}
const std::string& delimiterLine() {
  static const std::string text("--myboundary");
  return text;
}

using http_head::containsNoCase;
using http_head::sameNoCase;

// A header value named in a failure: its first 40 bytes, escaped.
std::string shortPeerText(const std::string& value) {
  return readers::peerText(value.data(), std::min<std::size_t>(value.size(), 40));
}

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// The part header fields, in the spelling the peers use; all of them are
// looked up in one pass over the header.
enum PartField { Type, Length, FileName, Time, IsKeyFrame, IsFlip, Setting, SdkId, kPartFields };
const char* const kPartFieldNames[] = {
    "content-type", "content-Length", "File-Name",           "time",
    "isKeyFrame",   "isFlip",         "Immervision-Setting", "immervisionSDKId"};
static_assert(sizeof kPartFieldNames / sizeof kPartFieldNames[0] == kPartFields, "a name a field");

// A number where it stands in the header: the CR or LF after the value ends it.
std::int32_t numberAt(const http_head::UnanchoredField& field) {
  return static_cast<std::int32_t>(apr_atoi64(field.value.data()));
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

// ---- The reader's state and steps -------------------------------------------------

class PlaybackReaderOrvik::Impl : public readers::ReaderEngine {
public:
  explicit Impl(PlaybackReaderOrvik& owner) : ReaderEngine(owner, texts()) {
    m_layers.socket.setStateListener(owner.getProtocol());
    reset();
  }
  ~Impl() override = default;

  void parse();
  std::uint32_t partBytesLeft() const { return m_left; }
  std::uint32_t partLength() const { return m_phase == Phase::Pieces ? m_partLength : 0; }

private:
  Step step() override;
  void clearState() override {
    m_partLength = 0;
    m_partHeader.clear();
    m_fileName.clear();
    m_partLineEnd = false;
  }
  void deliver() override;
  void delimitedEnded(const std::string* delimiter) override;
  void logCutPart() override {
    log_warnx("PlaybackReaderOrvik: the connection closed inside a part without "
              "content-Length after %u bytes; the part is dropped\n",
              m_received);
  }
  void failOverLimit(std::size_t scanned, std::uint32_t limit) override {
    fail("a part of type %s without content-Length exceeds %zu bytes without its "
         "boundary, the limit is %u bytes",
         readers::peerText(m_contentType).c_str(), scanned, limit);
  }
  void noteFailure(const char* format, va_list arguments) override {
    static_cast<PlaybackReaderOrvik&>(m_owner).reportStopV(StreamReader::Stop::Malformed, format,
                                                           arguments);
  }

  Step parseHead();
  Step parseBody();
  Step parsePart();
  Step parsePartBody();
  int recvHttpHeader();
  Step handleHttpHeader();
  bool planXmlBody(bool chunked, std::int64_t contentLength);
  int recvPartHead();
  int takePartHeader();
  int recvPartEnd();
  int recvChunkContent();
  void deliverXml();

  std::string m_partHeader; // the part header (or delimiter) being gathered
  std::uint32_t m_partLength = 0;
  bool m_partLineEnd = false; // the line end after a part's body has come
  std::string m_fileName;
};

// ---- parse -----------------------------------------------------------------------

void PlaybackReaderOrvik::Impl::parse() {
  if (runPass()) {
    report(PLAYBACK_WAIT, nullptr);
  }
}

Step PlaybackReaderOrvik::Impl::step() {
  const Step next = m_phase == Phase::Head ? parseHead() : Step::Go;
  return next == Step::Go ? parseBody() : next;
}

// The response header: Step::Go when handled, Step::Next when dropped.
Step PlaybackReaderOrvik::Impl::parseHead() {
  const int result = recvHttpHeader();
  return stepDone(result, 0) ? handleHttpHeader() : waitOrStop(result);
}

Step PlaybackReaderOrvik::Impl::parseBody() {
  if (m_phase == Phase::Head) {
    // No body this reader reads: what the answer carries is skipped with
    // the next header.
    reset();
    return Step::Go;
  }
  if (m_phase != Phase::Child) {
    return parsePart();
  }
  const int result = m_extent == readers::Extent::ToEnd ? recvChunkContent() : receiveRest();
  if (!stepDone(result)) {
    return waitOrStop(result);
  }
  deliverXml();
  reset();
  return Step::Go;
}

// One part of a multipart answer: its header, then its body. Step::Go when
// it was handed out, Step::Next when the parts ended, Step::Wait for more
// bytes, Step::Stop when the stream ended.
Step PlaybackReaderOrvik::Impl::parsePart() {
  if (m_phase == Phase::PartHead || m_phase == Phase::PartEnd) {
    const int result = recvPartHead();
    if (result == RECV_AGAIN) {
      return Step::Wait;
    }
    if (result == kEnd) {
      // The answer ended before its closing delimiter.
      _log_debugx("PlaybackReaderOrvik: the parts ended without closing delimiter\n");
      reset();
      return Step::Next;
    }
    if (result == RECV_DONE) {
      report(PLAYBACK_END_OF_PARTS, nullptr);
      reset();
      return Step::Next;
    }
    if (!stepDone(result, 0)) {
      return Step::Stop;
    }
  }
  return parsePartBody();
}

Step PlaybackReaderOrvik::Impl::parsePartBody() {
  const bool delimited = m_phase == Phase::Delimited;
  const int result = delimited ? readDelimited(kPieceSize) : receiveRest();
  if (!stepDone(result)) {
    return waitOrStop(result);
  }
  int after = 0;
  if (m_left == 0 && !delimited) {
    // The part's bytes are all there. When what follows came with them,
    // it is checked before the part is handed out: a part that runs on
    // past its content-Length fails the span without a truncated frame.
    m_partHeader.clear();
    m_partLineEnd = false;
    after = recvPartEnd();
    if (after == readers::kFailedAlready) {
      return Step::Stop;
    }
  }
  deliver();
  if (endFailed()) {
    return Step::Stop;
  }
  if (after == RECV_AGAIN) {
    return Step::Wait;
  }
  if (after != 0 && after != kEnd) {
    failBody(after);
    return Step::Stop;
  }
  return Step::Go;
}

// ---- Receive steps -------------------------------------------------------------

// The response header. What is left of the previous response's message (the
// line end after a closing delimiter inside a chunked or length-framed
// answer) is dropped first, then empty lines before the status line.
int PlaybackReaderOrvik::Impl::recvHttpHeader() {
  while (m_layers.inMessage()) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = m_layers.top()->peek(&data, &length);
    if (result == kEnd) {
      m_layers.stopMessage();
      break;
    }
    if (result < 0) {
      return result;
    }
    m_layers.top()->consume(length);
  }
  ByteLayer& layer = *m_layers.top();
  if (m_header.empty()) {
    const int result = layers::skipLineEnds(layer);
    if (result < 0) {
      return result;
    }
  }
  static const std::string kEmptyLine("\r\n\r\n");
  return layers::readUntil(layer, m_header, kEmptyLine, kHeaderLimit);
}

// A part header (after the delimiter that ends the part before, in phase
// PartEnd); RECV_DONE for the closing delimiter, 0 when the part's body
// follows.
int PlaybackReaderOrvik::Impl::recvPartHead() {
  ByteLayer& layer = *m_layers.top();
  if (m_phase == Phase::PartEnd) {
    // The previous part's body ends with its content-Length: the delimiter
    // must follow at once.
    const int result = recvPartEnd();
    if (result < 0) {
      return result;
    }
    m_phase = Phase::PartHead;
  } else if (m_partHeader.empty()) {
    // Empty lines after the response header.
    const int result = layers::skipLineEnds(layer);
    if (result < 0) {
      return result;
    }
  }
  if (m_partHeader.find(boundary()) == std::string::npos) {
    // The first boundary line (anything before it is preamble).
    const int result = layers::readUntil(layer, m_partHeader, boundary(), kHeaderLimit);
    if (result < 0) {
      return result;
    }
  }
  // Two bytes after the boundary tell a part from the end of the parts.
  const std::size_t at = m_partHeader.find(boundary()) + boundary().size();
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
  const int result = layers::readUntil(layer, m_partHeader, kEmptyLine, kHeaderLimit);
  return result < 0 ? result : takePartHeader();
}

// The fields of the part header gathered: the part's attributes, and the
// buffer for its first piece.
int PlaybackReaderOrvik::Impl::takePartHeader() {
  static const http_head::UnanchoredNames names(kPartFieldNames, kPartFields);
  http_head::UnanchoredField found[kPartFields];
  names.find(m_partHeader.data(), m_partHeader.size(), found);
  if (found[Type].result < 0) {
    m_contentType.clear();
  } else {
    m_contentType.assign(found[Type].value.data(), found[Type].value.size());
  }
  m_lastContentType = m_contentType;
  // Without content-Length the part runs to the next "\r\n--myboundary".
  const bool delimited = found[Length].result < 0;
  std::int64_t partLength = 0;
  if (!delimited && !http_head::streamLength(found[Length].value, &partLength)) {
    fail("content-Length \"%s\" cannot be read",
         shortPeerText(std::string(found[Length].value)).c_str());
    return readers::kFailedAlready;
  }
  m_partLength = static_cast<std::uint32_t>(partLength);
  // Every part carries its own attributes: none is taken over from the
  // part before.
  m_attributes = readers::PartAttributes{0, false, false, -1, 0};
  if (found[FileName].result > 0) {
    m_fileName.assign(found[FileName].value.data(), found[FileName].value.size());
    report(PLAYBACK_FILE_NAME, &m_fileName);
  }
  if (found[Time].result > 0) {
    m_attributes.time = apr_atoi64(found[Time].value.data());
  }
  m_attributes.isKeyFrame = found[IsKeyFrame].result > 0 && found[IsKeyFrame].value[0] == 't';
  m_attributes.isFlip = found[IsFlip].result > 0 && found[IsFlip].value[0] == 't';
  if (found[Setting].result > 0) {
    m_attributes.immervisionSetting = numberAt(found[Setting]);
  }
  if (found[SdkId].result > 0) {
    m_attributes.immervisionSDKId = numberAt(found[SdkId]);
  }
  if (contains(m_contentType, "text/xml") && m_partLength > kPieceSize) {
    fail("an XML part of %u bytes exceeds %u bytes", m_partLength, kPieceSize);
    return readers::kFailedAlready;
  }
  if (delimited) {
    m_layers.search.start("\r\n" + delimiterLine());
    m_left = 0;
    if (!renewOrFail(readers::kFirstToEndBuffer, "a part")) {
      return readers::kFailedAlready;
    }
    m_phase = Phase::Delimited;
    return 0;
  }
  m_left = m_partLength;
  if (!startPiece(kPieceSize)) {
    return readers::kFailedAlready;
  }
  m_phase = Phase::Pieces;
  return 0;
}

// After a part's body: one or more line ends, then "--" and the boundary,
// gathered into m_partHeader. Anything else means that the body ran on past
// its content-Length (or the stream is broken): the span fails rather than
// handing out a truncated frame and skipping the rest as if it were
// preamble.
int PlaybackReaderOrvik::Impl::recvPartEnd() {
  ByteLayer& layer = *m_layers.top();
  const std::string& delimiter = delimiterLine();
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
      fail("no line end and boundary after a part of %u bytes (\"%s\" follows): the part "
           "is longer than its content-Length or the stream is broken",
           m_partLength, readers::peerText(found).c_str());
      return readers::kFailedAlready;
    }
    m_partHeader.append(data + used, matched - used);
    layer.consume(matched);
  }
  return 0;
}

// A chunked XML body, to its last chunk. What has arrived is kept when the
// server stalls; the next readable event goes on.
int PlaybackReaderOrvik::Impl::recvChunkContent() {
  for (;;) {
    if (m_received == m_size) {
      if (m_size >= kPieceSize) {
        const int result = peekEnd();
        if (result == kEnd) {
          m_layers.stopMessage();
          return RECV_DONE;
        }
        if (result < 0) {
          return result;
        }
        fail("a chunked XML body exceeds %u bytes", kPieceSize);
        return readers::kFailedAlready;
      }
      if (!grow(kPieceSize)) {
        return readers::kFailedAlready;
      }
    }
    const int count = receive(m_size - m_received, 0);
    if (count == kEnd) {
      m_layers.stopMessage();
      return RECV_DONE;
    }
    if (count <= 0) {
      return count;
    }
  }
}

// ---- Header and body handling ----------------------------------------------------

// The response header in m_header: Step::Go when handled (the phase says what
// its body is), Step::Next when it is dropped, Step::Stop when the stream
// ended.
Step PlaybackReaderOrvik::Impl::handleHttpHeader() {
  const char* text = m_header.data();
  const std::size_t length = m_header.size();
  const http_head::StatusLine status =
      http_head::scanStatusLine(text, length, http_head::kPlaybackStatus);
  if (status.form == http_head::StatusForm::None || status.codeAt >= length) {
    if (status.form == http_head::StatusForm::None) {
      _log_debugx("PlaybackReaderOrvik: a header without status line dropped\n");
    }
    reset();
    return Step::Next;
  }
  const int code = status.code;
  // (Past a NUL byte in the line, where the status line stopped.)
  std::size_t end = http_head::lineEnd(text, status.lineEnd, length);
  while (end < length && (text[end] == '\r' || text[end] == '\n')) {
    ++end;
  }
  ResponseFields fields;
  if (end >= length || !parseHeaderLines(text + end, length - end, fields)) {
    fields.kind = CONTENT_NONE;
  }
  m_lastContentType = fields.contentType;
  static_cast<PlaybackReaderOrvik&>(m_owner).reportHead(code, text, length);
  std::int64_t contentLength = -1;
  if (fields.hasLength && !http_head::streamLength(fields.length, &contentLength)) {
    reportCode(code);
    fail("Content-Length \"%s\" cannot be read", shortPeerText(fields.length).c_str());
    return Step::Stop;
  }
  reportCode(code);
  if (stopIfDisconnected()) {
    m_phase = Phase::Failed;
    return Step::Stop;
  }
  // The extent of the answer: its chunks, or its Content-Length.
  const bool chunked = containsNoCase(fields.transferEncoding, "chunked");
  if (chunked) {
    m_layers.outer.start(&m_layers.socket);
  } else if (contentLength > 0) {
    m_layers.extent.start(&m_layers.socket, static_cast<std::uint64_t>(contentLength));
  }
  if (fields.kind == CONTENT_MULTIPART) {
    m_phase = Phase::PartHead;
  } else if (fields.kind == CONTENT_XML && !planXmlBody(chunked, contentLength)) {
    return Step::Stop;
  }
  return Step::Go;
}

// The buffer of an XML answer's body: chunked, or of its Content-Length.
bool PlaybackReaderOrvik::Impl::planXmlBody(bool chunked, std::int64_t contentLength) {
  if (chunked) {
    m_extent = readers::Extent::ToEnd;
  } else if (contentLength <= 0) {
    fail("an XML answer without Content-Length nor chunked encoding cannot be read");
    return false;
  } else if (static_cast<std::uint64_t>(contentLength) > kPieceSize) {
    fail("an XML answer of %lld bytes exceeds %u bytes", static_cast<long long>(contentLength),
         kPieceSize);
    return false;
  } else {
    m_extent = readers::Extent::Length;
  }
  const std::uint32_t first =
      chunked ? readers::kFirstToEndBuffer : static_cast<std::uint32_t>(contentLength);
  if (!renewOrFail(first, "an XML body")) {
    return false;
  }
  m_phase = Phase::Child;
  return true;
}

void PlaybackReaderOrvik::Impl::deliver() {
  const readers::PartKind kind = readers::partKind(m_contentType);
  if (kind.frame() && m_received > 0) {
    FrameDescriptor frame;
    makeFrame(kind, frame);
    if (!kind.media) {
      frame.time = 0;
    }
    report(PLAYBACK_FRAME, &frame);
  } else if (contains(m_contentType, "text/xml") && m_received > 0) {
    deliverXml();
  }
  if (m_left > 0) {
    startPiece(kPieceSize);
    return;
  }
  if (m_phase == Phase::Pieces || m_phase == Phase::Delimited) {
    m_phase = Phase::PartEnd; // unless an event started over
  }
  m_contentType.clear();
  m_fileName.clear();
  renew(0);
}

void PlaybackReaderOrvik::Impl::delimitedEnded(const std::string* delimiter) {
  if (delimiter == nullptr) {
    m_partHeader.clear();
    return;
  }
  m_partHeader = delimiter->substr(2); // "--myboundary"
  m_partLineEnd = true;
}

void PlaybackReaderOrvik::Impl::deliverXml() {
  if (child() == nullptr) {
    log_warnx("PlaybackReaderOrvik: no xml child reader; an XML body of %u bytes dropped\n",
              m_received);
    return;
  }
  feedChild(m_received);
}

// ---- The reader --------------------------------------------------------------------

PlaybackReaderOrvik::otherattr::otherattr() : time(0), isKeyFrame(0), isFlip(0) {}

PlaybackReaderOrvik::otherattr& PlaybackReaderOrvik::otherattr::operator=(const otherattr& other) {
  time = other.time;
  isKeyFrame = other.isKeyFrame;
  isFlip = other.isFlip;
  return *this;
}

PlaybackReaderOrvik::PlaybackReaderOrvik(BaseProtocol* protocol)
    : StreamReader(protocol, "http"), m_impl(new Impl(*this)) {}

// The engine returns the buffer and deletes the child.
PlaybackReaderOrvik::~PlaybackReaderOrvik() = default;

void PlaybackReaderOrvik::parse() { m_impl->parse(); }

void PlaybackReaderOrvik::compose(StreamReader* child) {
  if (child != nullptr && sameType(child->getType(), "xml")) {
    composeChildReader(0, m_impl->children(), child);
  }
}

void PlaybackReaderOrvik::notify(Message* message) {
  handleBaseNotification(message);
  // A new byte stream: what was half read of the previous one is dropped.
  m_impl->attach(message);
}

void PlaybackReaderOrvik::setAllocator(IAllocator* allocator) { m_impl->setAllocator(allocator); }

const std::string& PlaybackReaderOrvik::getContentType() const { return m_impl->lastContentType(); }

const std::string& PlaybackReaderOrvik::getHeader() const { return m_impl->header(); }

std::uint32_t PlaybackReaderOrvik::getPartBytesLeft() const { return m_impl->partBytesLeft(); }

std::uint32_t PlaybackReaderOrvik::getPartLength() const { return m_impl->partLength(); }

std::uint64_t ReaderProbe::receiveCount(const PlaybackReaderOrvik& reader) {
  return reader.m_impl->receiveCount();
}

} // namespace Tavrin
