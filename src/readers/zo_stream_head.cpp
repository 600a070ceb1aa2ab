// The live stream reader's header handling: what a status line or part
// header says about the body that follows (see zo_stream_impl.h).
#include <apr_strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "readers/zo_stream_impl.h"
#include "tavrin/protocol/base_protocol.h"

namespace Tavrin {

using readers::Extent;
using readers::Phase;

namespace {

using http_head::containsNoCase;
using http_head::equalsNoCase;

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// "true" in any case at the start of the value.
bool beginsWithTrue(std::string_view value) {
  return value.size() >= 4 && equalsNoCase(value.data(), "true", 4);
}

// Longest delimiter line taken ("--" and a boundary of at most 70 bytes, as
// RFC 2046 allows, with room for senders that go over).
constexpr std::size_t kLongestDelimiter = 200;
// First buffer of a framed-protocol body.
constexpr std::uint32_t kFirstFramedBuffer = 4096;

// Where the text starts after the line ends before it.
std::size_t pastLineEnds(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

// The names of ZoStreamReader::Impl::Field.
const char* const kFieldNames[] = {
    "Content-Type", "Transfer-Encoding",   "Content-Length",   "Time",      "IsKeyFrame",
    "IsFlip",       "Immervision-Setting", "ImmervisionSDKId", "File-Name", "Config-Type",
    "Last"};

} // namespace

const http_head::UnanchoredField& ZoStreamReader::Impl::HeadScan::field(Field which) {
  static_assert(sizeof kFieldNames / sizeof kFieldNames[0] == kFieldCount, "a name a field");
  static const http_head::UnanchoredNames names(kFieldNames, kFieldCount);
  if (!m_looked) {
    m_looked = true;
    names.find(fields(), fieldsLength(), m_found);
  }
  return m_found[which];
}

// The header gathered so far is the closing delimiter of a part stream that
// runs to the close (one framed by chunks or a length ends with its message).
bool ZoStreamReader::Impl::closingDelimiterRead() const {
  if (m_endReported || m_layers.inner.active() || m_layers.inMessage()) {
    return false;
  }
  // Asked at every pass that ends inside a header: nothing is allocated.
  std::string_view boundary = m_boundary;
  const std::string& last = m_layers.search.delimiter();
  if (boundary.empty() && last.size() > 4) {
    boundary = std::string_view(last).substr(4); // "\r\n--" and the boundary
  }
  if (boundary.empty()) {
    return false;
  }
  const std::string_view header = m_header;
  if (header.size() < boundary.size() + 4) {
    return false; // too short for "--", the boundary and "--"
  }
  const std::size_t at = pastLineEnds(m_header);
  return header.size() >= at + boundary.size() + 4 && header.compare(at, 2, "--") == 0 &&
         header.compare(at + 2, boundary.size(), boundary) == 0 &&
         header.compare(at + 2 + boundary.size(), 2, "--") == 0;
}

std::string ZoStreamReader::Impl::partDelimiter() const {
  const std::size_t at = pastLineEnds(m_header);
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

int ZoStreamReader::Impl::handleHttpHeader() {
  m_bodyMax = m_maxFrameSize.load(std::memory_order_relaxed);
  m_endMax = m_bodyMax > 0 ? static_cast<std::uint32_t>(m_bodyMax) : kDefaultEndPiece;
  m_header.append("\r\n");
  HeadScan head;
  head.text = m_header.data();
  head.length = m_header.size();
  if (!takeStatusLine(head)) {
    return head.result;
  }
  const http_head::UnanchoredField& type = head.field(ContentType);
  if (type.result > 0) {
    m_contentType.assign(type.value.data(), type.value.size());
  }
  const int typed = type.result;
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
    head.xml = true;
    m_phase = Phase::Child;
  } else if (contains(m_contentType, "application/json")) {
    return takeFramedHeader(head);
  } else {
    m_phase = Phase::Pieces;
  }
  // Without a body extent the body step still runs, with no bytes.
  if (!chooseBodyMode(head)) {
    return head.result;
  }
  if (!head.xml) {
    takeMediaAttributes(head);
  }
  return planBody(head);
}

bool ZoStreamReader::Impl::takeStatusLine(HeadScan& head) {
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
  m_boundary.clear(); // a new answer: the parts of the last one are over
  m_endReported = false;
  // The protocol may ask for the answer's type while it handles the code.
  m_lastContentType = http_head::fieldOnLine(head.fields(), head.fieldsLength(), "Content-Type");
  static_cast<ZoStreamReader&>(m_owner).reportHead(head.code, head.text, head.length);
  reportCode(head.code);
  if (stopIfDisconnected()) {
    // The caller stopped the connection from the event.
    m_phase = Phase::Failed;
    head.result = head.code;
    return false;
  }
  const http_head::UnanchoredField& encoding = head.field(TransferEncoding);
  if (!m_layers.inMessage() && encoding.result > 0 && containsNoCase(encoding.value, "chunked")) {
    m_layers.outer.start(&m_layers.socket);
    head.chunked = true;
  }
  return true;
}

// No type (an error answer often has none): a body it announces is skipped
// by its length, not read as the next header.
int ZoStreamReader::Impl::takeUntypedHeader(HeadScan& head, int result) {
  const http_head::UnanchoredField& length = head.field(ContentLength);
  std::int64_t skip = 0;
  if (length.result > 0 && http_head::streamLength(length.value, &skip) && skip > 0) {
    m_contentType.clear();
    m_phase = Phase::Drop;
    m_extent = Extent::Length;
    m_left = static_cast<std::uint32_t>(skip);
    return head.code;
  }
  return result; // no usable header: dropped, the next one is awaited
}

int ZoStreamReader::Impl::takePartStreamHeader(HeadScan& head) {
  const http_head::UnanchoredField& length = head.field(ContentLength);
  std::int64_t streamLength = 0;
  if (head.response && !head.chunked && !m_layers.extent.active() && length.result > 0 &&
      http_head::streamLength(length.value, &streamLength) && streamLength > 0) {
    // The parts end after this many bytes; the next response follows.
    m_layers.extent.start(&m_layers.socket, static_cast<std::uint64_t>(streamLength));
  }
  if (head.response) {
    m_boundary = http_head::mediaType(m_contentType).boundary();
  }
  m_phase = Phase::Pieces; // no bytes of its own
  m_extent = Extent::None;
  return head.code;
}

int ZoStreamReader::Impl::takeFramedHeader(const HeadScan& head) {
  m_framed = true;
  // The body is chunk-framed: by the response's own transfer coding, or
  // else in the body itself. Either way it runs to its last chunk.
  if (!head.chunked) {
    m_layers.inner.start(m_layers.belowInner());
  }
  m_extent = Extent::ToEnd;
  if (child() == nullptr) {
    m_phase = Phase::Drop;
    return head.code;
  }
  m_phase = Phase::Child;
  renewOrFail(std::min(kFirstFramedBuffer, m_endMax + 1), "a body");
  return head.code;
}

// The body's extent: chunks, the part stream's next delimiter, a length, or
// none. False when the header ends here (head.result says what it gives).
bool ZoStreamReader::Impl::chooseBodyMode(HeadScan& head) {
  const std::string_view value = head.field(ContentLength).value;
  const int result = head.field(ContentLength).result;
  if (!head.chunked && result < 0 && !head.xml && !head.response) {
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
    m_extent = Extent::ToEnd; // the transfer coding frames the body
  } else if (!head.delimiter.empty()) {
    // No length: the part runs to the next delimiter of its part stream.
    m_layers.search.start(head.delimiter);
    m_phase = Phase::Delimited;
  } else if (result < 0 && head.response && m_sniff.load(std::memory_order_relaxed) &&
             frameType()) {
    // An answer without length or chunks runs to the close: it may be a
    // part stream all the same (sniffBody() decides; else an empty body).
    // An XML body stays an empty body for the child.
    if (!head.xml) {
      m_phase = Phase::Sniff;
    }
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
      fail("Content-Length \"%s\" cannot be read",
           readers::peerText(value.data(), std::min<std::size_t>(value.size(), 40)).c_str());
      head.result = head.code;
      return false;
    }
    m_contentLength = static_cast<int>(contentLength);
    m_extent = contentLength > 0 ? Extent::Length : Extent::None;
  }
  return true;
}

// The numbers are read where they stand in the header: a value is followed
// by its CR or LF there, which ends the number.
void ZoStreamReader::Impl::takeMediaAttributes(HeadScan& head) {
  const http_head::UnanchoredField& time = head.field(Time);
  if (time.result > 0) {
    m_attributes.time = apr_atoi64(time.value.data());
  }
  m_attributes.isKeyFrame =
      head.field(IsKeyFrame).result > 0 && beginsWithTrue(head.field(IsKeyFrame).value);
  m_attributes.isFlip = head.field(IsFlip).result > 0 && beginsWithTrue(head.field(IsFlip).value);
  const http_head::UnanchoredField& setting = head.field(ImmervisionSetting);
  if (setting.result > 0) {
    m_attributes.immervisionSetting = static_cast<std::int32_t>(apr_atoi64(setting.value.data()));
  }
  const http_head::UnanchoredField& sdkId = head.field(ImmervisionSDKId);
  if (sdkId.result > 0) {
    m_attributes.immervisionSDKId = static_cast<std::int32_t>(apr_atoi64(sdkId.value.data()));
  }
  // Reported even while disconnected.
  const http_head::UnanchoredField& fileName = head.field(FileName);
  if (fileName.result > 0 && protocol() != nullptr) {
    std::string name(fileName.value);
    protocol()->notifyReadEvent(&m_owner, LIVE_FILE_NAME, &name);
  }
  const http_head::UnanchoredField& configType = head.field(ConfigType);
  if (configType.result > 0) {
    m_configType.assign(configType.value.data(), configType.value.size());
    m_isLast = head.field(Last).result > 0 && beginsWithTrue(head.field(Last).value);
    const std::size_t id = m_configType.find("id=");
    if (contains(m_configType, "server") && id != std::string::npos) {
      m_serverId = std::strtoull(m_configType.c_str() + id + 3, nullptr, 10);
    }
  }
}

// An XML body: dropped without a child, refused over the maximum frame
// size, else its buffer; false when the stream failed.
bool ZoStreamReader::Impl::planChildBody() {
  const std::uint32_t bodyLength = static_cast<std::uint32_t>(m_contentLength);
  if (child() == nullptr) {
    m_phase = Phase::Drop;
    m_left = bodyLength;
    return true;
  }
  if (m_bodyMax > 0 && m_extent == Extent::Length &&
      bodyLength > static_cast<std::uint32_t>(m_bodyMax)) {
    fail("a body of type %s and %u bytes exceeds the maximum frame size %d",
         readers::peerText(m_contentType).c_str(), bodyLength, m_bodyMax);
    return false;
  }
  if (m_extent == Extent::None) {
    return true;
  }
  const std::uint32_t first =
      m_extent == Extent::Length ? bodyLength : std::min(readers::kFirstToEndBuffer, m_endMax + 1);
  return renewOrFail(first, "a body");
}

// The buffer for the body and what happens to it.
int ZoStreamReader::Impl::planBody(const HeadScan& head) {
  const std::uint32_t bodyLength = static_cast<std::uint32_t>(m_contentLength);
  if (head.xml) {
    planChildBody();
    return head.code;
  }
  if (m_phase == Phase::Delimited) {
    // Read whole (and dropped when it is not a frame): a delimiter may only
    // be looked for in bytes that are kept.
    const std::uint32_t first = std::min<std::uint32_t>(
        readers::kFirstToEndBuffer, m_endMax + static_cast<std::uint32_t>(head.delimiter.size()));
    renewOrFail(first, "a body");
    return head.code;
  }
  if (!frameType()) {
    m_phase = Phase::Drop; // neither a frame nor a body for the child
    m_left = bodyLength;
    return head.code;
  }
  if (m_extent == Extent::Length) {
    if (m_refuseLong.load(std::memory_order_relaxed) && m_bodyMax > 0 &&
        bodyLength > static_cast<std::uint32_t>(m_bodyMax)) {
      m_tooLarge = true;
      m_tooLargeLength = bodyLength;
      fail("a part of type %s announces %u bytes, over the maximum frame size of %d bytes",
           readers::peerText(m_contentType).c_str(), bodyLength, m_bodyMax);
      return head.code;
    }
    m_left = bodyLength;
    if (!startPiece(static_cast<std::uint32_t>(std::max(m_bodyMax, 0)))) {
      return head.code;
    }
  } else if (m_extent == Extent::ToEnd &&
             !renewOrFail(std::min(readers::kFirstToEndBuffer, m_endMax), "a body")) {
    return head.code;
  }
  // A response body of a frame type may be a part stream all the same.
  if (head.response && m_sniff.load(std::memory_order_relaxed) && m_extent != Extent::None) {
    m_phase = Phase::Sniff;
  }
  return head.code;
}

} // namespace Tavrin
