#include "tavrin/readers/zo_stream_reader.h"

#include <algorithm>
#include <cstring>

#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "readers/reader_probe.h"
#include "readers/zo_stream_impl.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

using layers::kEnd;
using readers::Extent;
using readers::Phase;
using readers::Step;

namespace {

static_assert(ZoStreamReader::kHeaderLimit == readers::kHeaderLimit, "one header limit");
static_assert(ZoStreamReader::RECV_DONE == readers::kRecvDone, "one set of receive results");

const readers::ReaderTexts kTexts{"ZoStreamReader",
                                  ZoStreamReader::LIVE_SOCKET_ERROR,
                                  ZoStreamReader::LIVE_HTTP_CODE,
                                  "the chunked message ended inside a body",
                                  "a body",
                                  "a body",
                                  -1};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool onlyBlanks(const std::string& text) { return std::all_of(text.begin(), text.end(), isBlank); }

} // namespace

int findHeaderValue(const char* text, std::size_t length, const char* name, std::string& out) {
  return http_head::findUnanchored(text, length, name, out);
}

// ---- The reader ------------------------------------------------------------------

ZoStreamReader::ZoStreamReader(BaseProtocol* protocol)
    : StreamReader(protocol, "http"), m_impl(new Impl(*this)) {}

void ZoStreamReader::setMaxFrameSize(int size) {
  m_impl->m_maxFrameSize.store(size, std::memory_order_relaxed);
}

void ZoStreamReader::notify(Message* message) {
  handleBaseNotification(message);
  // A new byte stream: wait for a header; the frame buffer goes back to the
  // allocator, staged bytes and chunk decoding are dropped.
  m_impl->attach(message);
}

void ZoStreamReader::setReportEnd(bool report) {
  m_impl->m_reportEnd.store(report, std::memory_order_relaxed);
}

void ZoStreamReader::compose(StreamReader* child) {
  if (child == nullptr) {
    return;
  }
  if (sameType(child->getType(), "xml") || sameType(child->getType(), "zoprotocol")) {
    composeChildReader(0, m_impl->children(), child);
  }
}

void ZoStreamReader::setRefuseLongParts(bool refuse) {
  m_impl->m_refuseLong.store(refuse, std::memory_order_relaxed);
}

void ZoStreamReader::parse() { m_impl->parse(); }

void ZoStreamReader::setSniffMultipart(bool sniff) {
  m_impl->m_sniff.store(sniff, std::memory_order_relaxed);
}

bool ZoStreamReader::getFrameTooLarge() const { return m_impl->m_tooLarge; }

const std::string& ZoStreamReader::getContentType() const { return m_impl->lastContentType(); }

std::uint32_t ZoStreamReader::getFrameTooLargeLength() const { return m_impl->m_tooLargeLength; }

const std::string& ZoStreamReader::getHeader() const { return m_impl->header(); }

bool ZoStreamReader::getClosingDelimiterRead() const { return m_impl->closingDelimiterRead(); }

void ZoStreamReader::setAllocator(IAllocator* allocator) { m_impl->setAllocator(allocator); }

std::uint64_t ReaderProbe::receiveCount(const ZoStreamReader& reader) {
  return reader.m_impl->receiveCount();
}

// The engine returns the buffer and deletes the child.
ZoStreamReader::~ZoStreamReader() = default;

// ---- Life cycle ------------------------------------------------------------------

ZoStreamReader::Impl::Impl(ZoStreamReader& owner) : ReaderEngine(owner, kTexts) { reset(); }

void ZoStreamReader::Impl::newStream() {
  m_warnedNoLength = false;
  m_boundary.clear();
  m_endReported = false;
  m_endPending = false;
  reset();
}

void ZoStreamReader::Impl::clearState() {
  m_framed = false;
  m_dropped = 0;
  m_sniffed = 0;
  m_configType.clear();
  m_serverId = 0;
  m_isLast = false;
  m_tooLarge = false;
  m_tooLargeLength = 0;
}

void ZoStreamReader::Impl::reportEnd() {
  if (m_reportEnd.load(std::memory_order_relaxed) && !m_endReported) {
    m_endReported = true;
    report(LIVE_END_OF_STREAM, nullptr);
  }
}

bool ZoStreamReader::Impl::frameType() const { return readers::partKind(m_contentType).frame(); }

// An XML or framed-protocol body (for the child, or dropped without one).
bool ZoStreamReader::Impl::childType() const {
  return m_framed || m_contentType.find("xml") != std::string::npos;
}

// A body read to its end met the end of a chunked message: RECV_DONE (and
// the decoder is turned off) when it is the end of the body's own decoder.
int ZoStreamReader::Impl::bodyEnded() {
  layers::ChunkLayer& own = m_layers.inner.active() ? m_layers.inner : m_layers.outer;
  if (own.active() && own.ended()) {
    m_endPending = m_endPending || &own == &m_layers.outer;
    own.stop();
    return RECV_DONE;
  }
  // The response ended inside a framed-protocol body.
  return kEnd;
}

// ---- parse -----------------------------------------------------------------------

void ZoStreamReader::Impl::parse() { runPass(); }

Step ZoStreamReader::Impl::step() {
  if (m_phase == Phase::Head) {
    const Step next = parseHeader();
    if (next != Step::Go) {
      return next;
    }
  }
  if (!parseBody()) {
    return Step::Stop; // waiting, or the stream ended: the pass ends
  }
  if (m_endPending) {
    m_endPending = false;
    reportEnd();
  }
  return Step::Go;
}

// The next header, handled: Step::Go when its body is to be read, Step::Next
// when the message ended between bodies and more is held, else Step::Stop.
Step ZoStreamReader::Impl::parseHeader() {
  static const std::string kEmptyLine("\r\n\r\n");
  const int result = layers::readUntil(*m_layers.top(), m_header, kEmptyLine, kHeaderLimit);
  if (result == RECV_AGAIN) {
    if (closingDelimiterRead()) {
      reportEnd();
    }
    return Step::Stop;
  }
  if (result == kEnd) {
    // The message (chunked, or of the length its response header gave)
    // ended between bodies: what was gathered is its epilogue (a closing
    // boundary).
    if (!onlyBlanks(m_header)) {
      _log_debugx("ZoStreamReader: %zu bytes after the last part dropped\n", m_header.size());
    }
    m_header.clear();
    if (!m_layers.endMessage()) {
      socketError();
      return Step::Stop;
    }
    reportEnd();
    return m_layers.top()->held() ? Step::Next : Step::Stop;
  }
  if (result == layers::kTooLong || result == layers::kBadFraming) {
    failBody(result);
    return Step::Stop;
  }
  if (result != 0) {
    socketError();
    return Step::Stop;
  }
  handleHttpHeader();
  return endFailed() ? Step::Stop : Step::Go;
}

// The body of the header handled; false when parse() is to return.
bool ZoStreamReader::Impl::parseBody() {
  switch (m_phase) {
  case Phase::Child:
  case Phase::Drop:
    return parseWholeBody();
  case Phase::Sniff:
  case Phase::Pieces:
  case Phase::Delimited:
    return parseMediaBody();
  default:
    reset(); // a header with no body to read
    return true;
  }
}

// A body for the child reader, or one read and dropped (of no type this
// reader hands out, or for the child when there is none); false when
// parse() is to return.
bool ZoStreamReader::Impl::parseWholeBody() {
  const bool drop = m_phase == Phase::Drop;
  if (!stepDone(drop ? dropRest() : recvChildContent())) {
    return false;
  }
  if (drop && !childType()) {
    // Not for the child: nothing to say.
  } else if (child() == nullptr) {
    log_warnx("ZoStreamReader: no child reader for a body of type %s; %llu bytes dropped\n",
              readers::peerText(m_contentType).c_str(), static_cast<unsigned long long>(m_dropped));
  } else {
    feedChildBody();
  }
  reset();
  return true;
}

// A media body, in pieces; false when parse() is to return.
bool ZoStreamReader::Impl::parseMediaBody() {
  if (m_phase == Phase::Sniff && !stepDone(sniffBody())) {
    return false;
  }
  for (;;) {
    if (!stepDone(m_phase == Phase::Delimited ? readDelimited(m_endMax) : recvHttpContent())) {
      return false;
    }
    const bool more = m_phase == Phase::Pieces &&
                      (m_extent == Extent::Length ? m_left > 0 : m_extent == Extent::ToEnd);
    // The end of a message read in pieces adds no empty piece.
    if (m_received > 0 || m_piecesOut == 0) {
      deliver();
      ++m_piecesOut;
    }
    if (!more) {
      break;
    }
    if (stopIfDisconnected()) {
      return false;
    }
    if (m_extent == Extent::Length) {
      if (!startPiece(static_cast<std::uint32_t>(std::max(m_bodyMax, 0)))) {
        return false;
      }
    } else if (!renewOrFail(m_endMax, "a body")) {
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

// ---- Receive steps -------------------------------------------------------------

// A media or octet-stream body, or the current piece of one.
int ZoStreamReader::Impl::recvHttpContent() {
  if (m_extent == Extent::None) {
    return RECV_DONE;
  }
  for (;;) {
    if (m_received == m_size) {
      // Read to the end of the message: a full piece goes out (pieces are
      // limited), else the buffer grows.
      if (m_extent == Extent::Length || m_size >= m_endMax) {
        return RECV_DONE;
      }
      if (!grow(m_endMax)) {
        return readers::kFailedAlready;
      }
    }
    const int count = receive(m_size - m_received, m_capacity - m_size);
    if (count > 0) {
      continue;
    }
    if (count == kEnd && m_extent == Extent::ToEnd) {
      const int result = bodyEnded();
      if (result == RECV_DONE) {
        m_extent = Extent::None; // no further pieces
      }
      return result;
    }
    return count;
  }
}

// An XML or framed-protocol body for the child, whole.
int ZoStreamReader::Impl::recvChildContent() {
  if (m_extent == Extent::None) {
    return RECV_DONE;
  }
  const bool toEnd = m_extent == Extent::ToEnd;
  for (;;) {
    if (!toEnd && m_received == m_size) {
      return RECV_DONE;
    }
    // Read to the end: one byte is always kept free for a terminating zero.
    if (toEnd && m_received + 1 >= m_size) {
      const std::uint32_t limit = m_endMax + 1;
      if (m_size >= limit) {
        // Full: only the end of the body may follow.
        const int result = peekEnd();
        if (result == kEnd) {
          return bodyEnded();
        }
        if (result < 0) {
          return result;
        }
        fail("a body of type %s exceeds %u bytes (the maximum frame size is %u)",
             readers::peerText(m_contentType).c_str(), m_received, m_endMax);
        return readers::kFailedAlready;
      }
      if (!grow(limit)) {
        return readers::kFailedAlready;
      }
    }
    const int count = receive(m_size - m_received - (toEnd ? 1 : 0), 0);
    if (count > 0) {
      continue;
    }
    if (count == kEnd && toEnd) {
      return bodyEnded();
    }
    return count;
  }
}

int ZoStreamReader::Impl::dropRest() {
  const int result = dropBody(&m_dropped);
  if (result == kEnd && m_extent == Extent::ToEnd) {
    return bodyEnded();
  }
  return result;
}

// A body starting with "--" is a part stream whose first line is the
// delimiter of its parts (partDelimiter() finds it in the part headers);
// anything else is the body its type says. Only the hyphens are taken.
int ZoStreamReader::Impl::sniffBody() {
  layers::ByteLayer* layer = m_layers.top();
  for (;;) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer->peek(&data, &length);
    if (result == kEnd) {
      m_phase = Phase::Pieces; // an empty body: the body steps end it
      break;
    }
    if (result < 0) {
      return result;
    }
    if (data[0] != '-') {
      m_phase = Phase::Pieces;
      if (m_sniffed > 0 && m_content != nullptr && m_size > 0) {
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
    if (m_extent == Extent::Length && !m_layers.inMessage() && m_contentLength > m_sniffed) {
      m_layers.extent.start(&m_layers.socket,
                            static_cast<std::uint64_t>(m_contentLength - m_sniffed));
    }
    if (m_sniffed > 0) {
      m_carry = "-";
    }
    renew(0);
    m_phase = Phase::Pieces;
    m_extent = Extent::None;
    m_left = 0;
    m_contentType = "multipart/mixed";
    break;
  }
  return RECV_DONE;
}

// ---- Handing out -----------------------------------------------------------------

void ZoStreamReader::Impl::deliver() {
  const readers::PartKind kind = readers::partKind(m_contentType);
  if (!kind.frame()) {
    return;
  }
  {
    FrameDescriptor frame;
    makeFrame(kind, frame);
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

void ZoStreamReader::Impl::feedChildBody() {
  std::uint32_t region = m_received;
  if (m_content != nullptr && m_extent == Extent::ToEnd) {
    // Zeros after the text, so that it ends with at least one.
    std::memset(m_content + m_received, 0, m_size - m_received);
    region = m_framed ? m_size : m_received;
  }
  feedChild(region);
}

void ZoStreamReader::Impl::delimitedEnded(const std::string* delimiter) {
  if (delimiter != nullptr) {
    m_carry = *delimiter;
  }
}

void ZoStreamReader::Impl::logCutPart() {
  log_warnx("ZoStreamReader: the connection closed inside a part of type %s without "
            "Content-Length after %u bytes; the part is dropped\n",
            readers::peerText(m_contentType).c_str(), m_received);
}

void ZoStreamReader::Impl::failOverLimit(std::size_t scanned, std::uint32_t limit) {
  m_tooLarge = true;
  fail("a part of type %s without Content-Length exceeds the maximum frame size: %zu "
       "bytes without its boundary, the limit is %u bytes",
       readers::peerText(m_contentType).c_str(), scanned, limit);
}

} // namespace Tavrin
