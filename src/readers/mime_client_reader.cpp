#include "tavrin/readers/mime_client_reader.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstring>

#include "readers/http_head.h"
#include "readers/peer_text.h"
#include "readers/reader_access.h"
#include "tavrin/common/log.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/frame_reader.h"

namespace Tavrin {

namespace {

const std::size_t npos = static_cast<std::size_t>(-1);

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The offset of the first byte `c` in buffer[from, end); `end` when none.
std::size_t nextByte(const char* buffer, std::size_t from, std::size_t end, char c) {
  if (from >= end) {
    return end;
  }
  const void* hit = std::memchr(buffer + from, c, end - from);
  return hit == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(hit) - buffer);
}

// `name` is lower-case ASCII; a NUL or a byte of 128 or more never matches.
bool equalsIgnoringCase(const char* bytes, const char* name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (lower(bytes[i]) != name[i]) {
      return false;
    }
  }
  return true;
}

const char* const MEDIA_KEYWORDS[] = {"audio/", "video/", "image/"};

} // namespace

// The walk's state and its steps. `r` is the reader: its buffer (the body),
// read position, protocol and events.
struct MimeClientReader::Impl {
  explicit Impl(MimeClientReader& reader) : r(reader) {}

  enum Scan { SCAN_OK, SCAN_NEED_MORE, SCAN_MALFORMED };
  struct Value {
    std::size_t start = 0; ///< First byte of the value.
    std::size_t end = 0;   ///< Offset of the CR or LF that ends it.
    std::string text;
  };
  /// The searches that may have to wait for more bytes. A search that found
  /// nothing remembers how far it looked, so that the next parse (same body,
  /// same start) goes on from there instead of scanning the body again. The
  /// value slots follow SEARCH_COUNT (an int type: they are values of it too).
  enum Search : int {
    SEARCH_BOUNDARY_LINE,
    SEARCH_CONTENT_TYPE,
    SEARCH_CONTENT_LENGTH,
    SEARCH_TIME,
    SEARCH_HEADER_END,
    SEARCH_DELIMITER,
    SEARCH_DATA_START,
    SEARCH_COUNT
  };
  struct Resume {
    const char* buffer = nullptr; ///< The body the search ran on.
    std::size_t from = 0;         ///< Where it started.
    std::size_t next = 0;         ///< No match starts before this.
  };
  /// What parse() reads of a part's headers.
  struct PartHead {
    Value contentType;
    Value contentLength;
    Value time;
    const char* keyword = nullptr; ///< The media keyword found in the type.
    std::size_t valueEnd = 0;      ///< The end of the last value read.
  };

  /// See MimeClientReader::parse.
  void parse();
  /// Bytes of the body that may be read: min(read position, buffer length).
  std::size_t receivedEnd() const;
  bool bodyComplete(std::size_t end) const { return end >= r.m_bufferLength; }
  /// Offset just past the first `pattern` lying wholly in [from, end), or
  /// npos.
  std::size_t findAfter(std::size_t from, std::size_t end, const char* pattern,
                        std::size_t length) const;
  Scan readBoundaryLine(std::size_t pos, std::size_t end, std::size_t& consumed);
  /// Where a search `search` starting at `from` may begin looking.
  std::size_t resumeFrom(Search search, std::size_t from, std::size_t end) const;
  void remember(Search search, std::size_t from, std::size_t next);
  void forgetSearches();
  /// findAfter that resumes where the last fruitless search from `from` stopped.
  std::size_t findResumed(Search search, std::size_t from, std::size_t end, const char* pattern,
                          std::size_t length);
  /// The header `name` searched from pos; `search` and the slot after it
  /// (the value's line end) remember how far the name and the value were
  /// looked for.
  Scan readHeaderValue(std::size_t pos, std::size_t end, const char* name, Search search,
                       Value& value);
  /// The steps of parse(): false when it is to return.
  bool takeBoundaryLine(std::size_t& pos, std::size_t end);
  bool readPartHead(std::size_t& pos, std::size_t end, PartHead& part);
  bool takeXmlPart(std::size_t& pos, std::size_t end, std::size_t valueEnd);
  bool takeMediaPart(std::size_t& pos, std::size_t end, const PartHead& part);
  void deliverMedia(StreamReader* child, std::size_t dataStart, std::size_t size,
                    const PartHead& part);
  /// Logs, reports MIME_INCORRECT_MESSAGE and stops the walk until a restart.
  void handleError(_error error, void* data);

  MimeClientReader& r;
  ChildList m_children;
  std::vector<std::uint32_t> m_values;
  std::uint32_t m_partCount = 0;
  int m_parsePos = 0;
  std::string m_boundary;
  bool m_expectBoundary = true;
  /// Malformed data was reported for the current body.
  bool m_failed = false;
  /// The name searches and, one slot per header, the value line ends.
  Resume m_resume[SEARCH_COUNT + 3];
};

MimeClientReader::MimeClientReader(BaseProtocol* protocol)
    : StreamReader(protocol, "mime"), m_impl(new Impl(*this)) {}

MimeClientReader::~MimeClientReader() { deleteChildren(m_impl->m_children); }

void MimeClientReader::parse() { m_impl->parse(); }

StreamReader* MimeClientReader::getChild(int slot) const {
  if (slot < 0 || static_cast<std::size_t>(slot) >= m_impl->m_children.size()) {
    return nullptr;
  }
  return m_impl->m_children[static_cast<std::size_t>(slot)];
}

void MimeClientReader::compose(StreamReader* child) {
  if (child == nullptr) {
    return;
  }
  if (sameType(child->getType(), "xml")) {
    composeChildReader(SLOT_XML, m_impl->m_children, child);
  } else if (sameType(child->getType(), "frame")) {
    composeChildReader(SLOT_FRAME, m_impl->m_children, child);
  }
}

void MimeClientReader::notify(Message* message) {
  if (message == nullptr) {
    return;
  }
  handleBaseNotification(message);
  if (message->code == MSG_CONTROL) {
    ControlMessage* control = static_cast<ControlMessage*>(message);
    if (control->command == CONTROL_REPLACE_VALUES) {
      m_impl->m_values = control->values;
      m_impl->m_partCount = 0;
    } else if (control->command == CONTROL_EXPECT_BOUNDARY) {
      m_impl->m_expectBoundary = true;
      m_impl->m_parsePos = 0;
      m_impl->m_failed = false;
      m_impl->forgetSearches();
    }
    return;
  }
  if (message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
    // A new connection: the next body is walked from its first byte.
    m_impl->m_expectBoundary = true;
    m_impl->m_parsePos = 0;
    m_impl->m_failed = false;
    m_readPos = 0;
    m_impl->forgetSearches();
  }
  forwardToChildren(m_impl->m_children, message);
}

std::size_t MimeClientReader::Impl::receivedEnd() const {
  if (r.m_buffer == nullptr || r.m_readPos <= 0) {
    return 0;
  }
  const std::size_t received = static_cast<std::size_t>(r.m_readPos);
  return received < r.m_bufferLength ? received : r.m_bufferLength;
}

std::size_t MimeClientReader::Impl::findAfter(std::size_t from, std::size_t end,
                                              const char* pattern, std::size_t length) const {
  if (length == 0) {
    return from;
  }
  if (from >= end || end - from < length) {
    return npos;
  }
  const std::size_t last = end - length; // last possible start
  for (std::size_t i = from; i <= last; ++i) {
    const void* hit = std::memchr(r.m_buffer + i, pattern[0], last - i + 1);
    if (hit == nullptr) {
      return npos;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - r.m_buffer);
    if (std::memcmp(r.m_buffer + i, pattern, length) == 0) {
      return i + length;
    }
  }
  return npos;
}

std::size_t MimeClientReader::Impl::resumeFrom(Search search, std::size_t from,
                                               std::size_t end) const {
  const Resume& resume = m_resume[search];
  if (resume.buffer == r.m_buffer && resume.from == from && resume.next > from &&
      resume.next <= end) {
    return resume.next;
  }
  return from;
}

void MimeClientReader::Impl::remember(Search search, std::size_t from, std::size_t next) {
  Resume& resume = m_resume[search];
  resume.buffer = r.m_buffer;
  resume.from = from;
  resume.next = next;
}

void MimeClientReader::Impl::forgetSearches() {
  for (Resume& resume : m_resume) {
    resume = Resume();
  }
}

std::size_t MimeClientReader::Impl::findResumed(Search search, std::size_t from, std::size_t end,
                                                const char* pattern, std::size_t length) {
  const std::size_t start = resumeFrom(search, from, end);
  const std::size_t hit = findAfter(start, end, pattern, length);
  if (hit == npos && end >= start + length) {
    // No match starts at or before end - length.
    remember(search, from, end - length + 1);
  }
  return hit;
}

MimeClientReader::Impl::Scan
MimeClientReader::Impl::readBoundaryLine(std::size_t pos, std::size_t end, std::size_t& consumed) {
  const std::size_t n = end - pos;
  if (n < 2) {
    return SCAN_NEED_MORE;
  }
  if (r.m_buffer[pos] != '-' || r.m_buffer[pos + 1] != '-') {
    return SCAN_MALFORMED;
  }
  if (n < 4) {
    return SCAN_NEED_MORE;
  }
  // The line end must come within MAX_BOUNDARY bytes of the "--", however the
  // bytes were split.
  const std::size_t textStart = pos + 2;
  const std::size_t limit = MAX_BOUNDARY + 2 < end - textStart ? textStart + MAX_BOUNDARY + 2 : end;
  const std::size_t lineEnd = findAfter(textStart, limit, "\r\n", 2);
  if (lineEnd != npos) {
    m_boundary.assign(r.m_buffer + textStart, lineEnd - 2 - textStart);
    consumed = lineEnd - pos;
    return SCAN_OK;
  }
  if (limit < end) {
    return SCAN_MALFORMED; // too long for a boundary line
  }
  if (!bodyComplete(end)) {
    return SCAN_NEED_MORE; // its line end may still come
  }
  // The body ends here: a closing delimiter such as "--text--" without line
  // end is consumed up to its second "--"; the boundary stays.
  const std::size_t closing = findAfter(textStart, end, "--", 2);
  if (closing == npos) {
    return SCAN_MALFORMED;
  }
  consumed = closing - pos;
  return SCAN_OK;
}

MimeClientReader::Impl::Scan MimeClientReader::Impl::readHeaderValue(std::size_t pos,
                                                                     std::size_t end,
                                                                     const char* name,
                                                                     Search search, Value& value) {
  const std::size_t length = std::strlen(name);
  if (pos >= end || end - pos <= length) {
    return SCAN_NEED_MORE;
  }
  // The name may start anywhere in the first n - length bytes.
  const std::size_t last = end - length; // exclusive
  std::size_t at = npos;
  // Candidates are the bytes that are the name's first letter in either case,
  // found with memchr a window at a time (no further than a byte loop would
  // look past the first match).
  const char first[2] = {name[0], upper(name[0])};
  for (std::size_t i = resumeFrom(search, pos, last); i < last;) {
    const std::size_t window = std::min<std::size_t>(last, i + 64);
    const std::size_t candidate =
        nextByte(r.m_buffer, i, nextByte(r.m_buffer, i, window, first[0]), first[1]);
    if (candidate == window) {
      i = window;
    } else if (equalsIgnoringCase(r.m_buffer + candidate, name, length)) {
      at = candidate;
      break;
    } else {
      i = candidate + 1;
    }
  }
  if (at == npos) {
    remember(search, pos, last);
    return SCAN_NEED_MORE;
  }
  std::size_t i = at + length;
  while (i < end && isSpace(r.m_buffer[i])) {
    ++i;
  }
  if (i >= end) {
    return SCAN_NEED_MORE;
  }
  if (r.m_buffer[i] != ':') {
    return SCAN_MALFORMED;
  }
  ++i;
  while (i < end && isSpace(r.m_buffer[i])) {
    ++i;
  }
  if (i >= end) {
    return SCAN_NEED_MORE;
  }
  if (static_cast<unsigned char>(r.m_buffer[i]) >= 128) {
    return SCAN_MALFORMED;
  }
  const Search valueSearch = static_cast<Search>(SEARCH_COUNT + (search - SEARCH_CONTENT_TYPE));
  const std::size_t stop = http_head::lineEnd(r.m_buffer, resumeFrom(valueSearch, i, end), end);
  if (stop >= end) {
    remember(valueSearch, i, end);
    return SCAN_NEED_MORE;
  }
  value.start = i;
  value.end = stop;
  value.text.assign(r.m_buffer + i, stop - i);
  return SCAN_OK;
}

void MimeClientReader::Impl::handleError(_error error, void* data) {
  log_msgx("MIME parser Incorrect Message:%s\n",
           readers::peerText(r.m_buffer, receivedEnd()).c_str());
  m_failed = true;
  if (r.m_protocol != nullptr) {
    r.m_protocol->notifyReadEvent(&r, error, data);
  }
  r.m_readPos = 0;
}

void MimeClientReader::Impl::parse() {
  if (m_failed || m_parsePos < 0) {
    return;
  }
  const std::size_t end = receivedEnd();
  std::size_t pos = static_cast<std::size_t>(m_parsePos);
  while (pos < end) {
    // a. The boundary line (after the line end that follows the previous
    // part's bytes).
    if (m_expectBoundary && !takeBoundaryLine(pos, end)) {
      return;
    }
    // b-e. The part headers.
    PartHead part;
    if (!readPartHead(pos, end, part)) {
      return;
    }
    // f. An XML part runs up to the next delimiter.
    if (part.contentType.text.find("xml") != std::string::npos) {
      if (!takeXmlPart(pos, end, part.valueEnd)) {
        return;
      }
      continue;
    }
    // h. Neither XML nor media: search on for the next Content-Type. The
    // part is done with, whatever comes later: the next parse starts after it
    // rather than reading its headers and bytes again.
    if (part.keyword == nullptr) {
      m_parsePos = static_cast<int>(pos);
      continue;
    }
    // g. A media part, consumed once all its bytes are there.
    if (!takeMediaPart(pos, end, part)) {
      return;
    }
  }
}

// The boundary line at pos; false when parse() is to return.
bool MimeClientReader::Impl::takeBoundaryLine(std::size_t& pos, std::size_t end) {
  if (pos != 0) {
    const std::size_t next = findResumed(SEARCH_BOUNDARY_LINE, pos, end, "\r\n", 2);
    if (next == npos) {
      return false;
    }
    pos = next;
  }
  std::size_t consumed = 0;
  const Scan scan = readBoundaryLine(pos, end, consumed);
  if (scan == SCAN_NEED_MORE) {
    return false;
  }
  if (scan == SCAN_MALFORMED) {
    handleError(MIME_INCORRECT_MESSAGE, nullptr);
    return false;
  }
  pos += consumed;
  m_parsePos = static_cast<int>(pos);
  // The part headers come next, whether or not their bytes are here yet.
  m_expectBoundary = false;
  if (pos >= end) {
    return false;
  }
  return true;
}

// The part headers, each searched from where the previous value ended, and
// the line end of the last one read; false when parse() is to return.
bool MimeClientReader::Impl::readPartHead(std::size_t& pos, std::size_t end, PartHead& part) {
  Scan scan = readHeaderValue(pos, end, "content-type", SEARCH_CONTENT_TYPE, part.contentType);
  if (scan == SCAN_OK) {
    pos = part.contentType.end;
    scan = readHeaderValue(pos, end, "content-length", SEARCH_CONTENT_LENGTH, part.contentLength);
  }
  if (scan == SCAN_OK) {
    pos = part.contentLength.end;
    for (const char* candidate : MEDIA_KEYWORDS) {
      if (part.contentType.text.find(candidate) != std::string::npos) {
        part.keyword = candidate;
        break;
      }
    }
    if (part.keyword != nullptr) {
      scan = readHeaderValue(pos, end, "time", SEARCH_TIME, part.time);
      if (scan == SCAN_OK) {
        pos = part.time.end;
      }
    }
  }
  if (scan == SCAN_NEED_MORE) {
    return false;
  }
  if (scan == SCAN_MALFORMED) {
    handleError(MIME_INCORRECT_MESSAGE, nullptr);
    return false;
  }

  // e. Past the line end of the last header read.
  part.valueEnd = pos;
  const std::size_t lineEnd = findResumed(SEARCH_HEADER_END, part.valueEnd, end, "\r\n", 2);
  if (lineEnd == npos) {
    return false;
  }
  pos = lineEnd;
  if (pos >= end) {
    return false;
  }
  return true;
}

// An XML part up to the next delimiter, to the XML child; false when parse()
// is to return.
bool MimeClientReader::Impl::takeXmlPart(std::size_t& pos, std::size_t end, std::size_t valueEnd) {
  const std::string delimiter = "--" + m_boundary;
  const std::size_t after =
      findResumed(SEARCH_DELIMITER, pos, end, delimiter.data(), delimiter.size());
  if (after == npos) {
    if (bodyComplete(end)) {
      handleError(MIME_INCORRECT_MESSAGE, nullptr);
    }
    return false;
  }
  const std::size_t match = after - delimiter.size();
  // The part's bytes begin after its blank line and end before the line
  // end that precedes the delimiter.
  std::size_t first = pos;
  const std::size_t blank = findAfter(valueEnd, match, "\r\n\r\n", 4);
  if (blank != npos) {
    first = blank;
  }
  std::size_t last = match;
  if (last >= first + 2 && r.m_buffer[last - 2] == '\r' && r.m_buffer[last - 1] == '\n') {
    last -= 2;
  }
  if (last <= first) {
    handleError(MIME_INCORRECT_MESSAGE, nullptr);
    return false;
  }
  StreamReader* child = r.getChild(SLOT_XML);
  if (child != nullptr) {
    const std::size_t length = last - first;
    child->setBuffer(r.m_buffer + first, static_cast<unsigned int>(length));
    child->setReadPos(static_cast<int>(length));
    child->parse();
  }
  pos = match;
  m_parsePos = static_cast<int>(pos);
  return true;
}

// A media part, to the frame child once all its bytes are there; false when
// parse() is to return.
bool MimeClientReader::Impl::takeMediaPart(std::size_t& pos, std::size_t end,
                                           const PartHead& part) {
  const apr_int64_t declared = apr_atoi64(part.contentLength.text.c_str());
  const std::size_t dataStart = findResumed(SEARCH_DATA_START, part.valueEnd, end, "\r\n\r\n", 4);
  if (dataStart == npos) {
    return false;
  }
  if (declared < 0 || static_cast<std::uint64_t>(declared) > r.m_bufferLength - dataStart) {
    handleError(MIME_INCORRECT_MESSAGE, nullptr); // cannot fit in the body
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(declared);
  if (end - dataStart < size) {
    return false;
  }
  StreamReader* child = r.getChild(SLOT_FRAME);
  if (child == nullptr) {
    // Nobody wants it: skip its bytes.
    pos = dataStart + size;
    m_parsePos = static_cast<int>(pos);
    m_expectBoundary = true;
    return true;
  }

  deliverMedia(child, dataStart, size, part);
  pos = dataStart + size;
  m_parsePos = static_cast<int>(pos);
  ++m_partCount;
  child->parse();
  m_expectBoundary = true;
  return true;
}

// The frame's block and description to `child`, then its bytes.
void MimeClientReader::Impl::deliverMedia(StreamReader* child, std::size_t dataStart,
                                          std::size_t size, const PartHead& part) {
  FrameReader::IBlock* block = new FrameReader::IBlock();
  FrameDescriptor* frame = new FrameDescriptor();
  frame->size = static_cast<std::uint32_t>(size);
  frame->time = apr_atoi64(part.time.text.c_str());
  block->frames.push_back(frame);
  block->current = block->frames.begin();

  MediaMessage blockMessage;
  blockMessage.data = nullptr;
  blockMessage.length = 0;
  blockMessage.code = MSG_MEDIA;
  blockMessage.subCode = 1;
  blockMessage.kind = MediaMessage::MEDIA_BLOCK;
  blockMessage.block = block; // the child owns it from here on
  child->notify(&blockMessage);

  MediaMessage description;
  description.data = nullptr;
  description.length = 0;
  description.code = MSG_MEDIA;
  description.subCode = 1;
  description.isAudio = std::strcmp(part.keyword, "audio/") == 0;
  description.mediaType = part.contentType.text.substr(part.contentType.text.find(part.keyword));
  description.kind = MediaMessage::MEDIA_DESCRIPTION;
  description.block = nullptr;
  child->notify(&description);

  child->setBuffer(r.m_buffer + dataStart, static_cast<unsigned int>(size));
  child->setReadPos(static_cast<int>(size));
}

// ---- What the tests look at -----------------------------------------------------

namespace readers {

const std::vector<std::uint32_t>& ReaderAccess::values(const MimeClientReader& reader) {
  return reader.m_impl->m_values;
}
std::uint32_t ReaderAccess::partCount(const MimeClientReader& reader) {
  return reader.m_impl->m_partCount;
}
int ReaderAccess::parsePos(const MimeClientReader& reader) { return reader.m_impl->m_parsePos; }
const std::string& ReaderAccess::boundary(const MimeClientReader& reader) {
  return reader.m_impl->m_boundary;
}
bool ReaderAccess::expectBoundary(const MimeClientReader& reader) {
  return reader.m_impl->m_expectBoundary;
}

} // namespace readers

} // namespace Tavrin
