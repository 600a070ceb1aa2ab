/*
 * Turns an XML answer held in the reader's buffer into frame records and hands them to the
 * protocol as read events. parse() feeds the buffer to an APR parser working in the Impl's pool
 * and checks the root and its first child. readItem() then builds one FrameDescriptor per item,
 * with readContent() and readLineInfo() placing decoded bytes in buffers of the reader's
 * allocator, each held by a RefcntPointer. All records are collected by source and time before any
 * is reported, and the pool is cleared after every parse.
 */
#include "tavrin/readers/xml_reader.h"

#include <apr_base64.h>
#include <apr_strings.h>
#include <apr_xml.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/common/log.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

namespace {

const char* const ROOT_NAMES[] = {"nextTransactionResponse", "prevTransactionResponse",
                                  "seekTransactionResponse", "exportResponse"};

// True only for an element that has a name equal to `name`; a nameless element never matches.
bool named(const apr_xml_elem* element, const char* name) {
  return element->name != nullptr && std::strcmp(element->name, name) == 0;
}

// Neither child elements nor text.
bool isEmpty(const apr_xml_elem* element) {
  return element->first_child == nullptr && element->first_cdata.first == nullptr;
}

// The first piece of text recorded directly inside the element, or null.
const char* valueOf(const apr_xml_elem* element) {
  // Later pieces of text, such as those after a child element, are not looked at.
  const apr_text* text = element->first_cdata.first;
  return text != nullptr ? text->text : nullptr;
}

// A value element without text of its own leaves the target as it was.
void setSigned(const apr_xml_elem* element, std::int64_t& target) {
  if (const char* text = valueOf(element)) {
    target = apr_atoi64(text);
  }
}

void setUnsigned(const apr_xml_elem* element, std::uint64_t& target) {
  if (const char* text = valueOf(element)) {
    // Text that is not a number gives 0, and the digits stop at the first other character.
    target = std::strtoull(text, nullptr, 10);
  }
}

void setSigned32(const apr_xml_elem* element, std::int32_t& target) {
  if (const char* text = valueOf(element)) {
    // Values outside 32 bits are cut by the conversion rather than refused.
    target = static_cast<std::int32_t>(apr_atoi64(text));
  }
}

void readSourceNode(const apr_xml_elem* node, FrameDescriptor& frame) {
  // A later server or device element replaces an earlier one; children with other names are
  // ignored.
  for (const apr_xml_elem* child = node->first_child; child != nullptr; child = child->next) {
    if (isEmpty(child)) {
      continue;
    }
    if (named(child, "server")) {
      setUnsigned(child, frame.attr.sourceServerId);
    } else if (named(child, "device")) {
      setUnsigned(child, frame.attr.sourceDeviceId);
    }
  }
}

// Decodes the Base64 text into a buffer of `allocator` held by frame.data.
void readContent(const apr_xml_elem* content, FrameDescriptor& frame, IAllocator* allocator) {
  // Cleared first so that a second content element replaces the first, and a failed decode leaves
  // no stale bytes.
  frame.data = RefcntPointer();
  frame.size = 0;
  const char* text = valueOf(content);
  if (text == nullptr) {
    return;
  }
  // The decode length is room enough for the decoded bytes, so the decode below stays inside the
  // buffer.
  const int room = apr_base64_decode_len(text);
  unsigned char* buffer = nullptr;
  if (room > 0 && allocator != nullptr) {
    buffer = allocator->alloc(static_cast<unsigned int>(room));
  }
  if (buffer == nullptr) {
    log_warnx("XML reader: no buffer for %d bytes of content\n", room);
    return;
  }
  const int decoded = apr_base64_decode(reinterpret_cast<char*>(buffer), text);
  const std::size_t length = decoded > 0 ? static_cast<std::size_t>(decoded) : 0;
  // The size stops at the first zero byte: a zero at index 6 of 10 decoded bytes gives a size of
  // 6.
  const void* zero = std::memchr(buffer, 0, length);
  const std::size_t size =
      zero != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - buffer)
                      : length;
  frame.data.reset(buffer, allocator);
  // When reset() makes no holder it has already freed the buffer, so the size stays 0 with an
  // empty data pointer.
  if (frame.data.holder != nullptr) {
    frame.size = static_cast<std::uint32_t>(size);
  }
}

void readLineInfo(const apr_xml_elem* list, FrameDescriptor& frame, IAllocator* allocator) {
  frame.attr.lineInfo = RefcntPointer();
  frame.attr.lineInfoCount = 0;
  std::uint32_t count = 0;
  // Every child counts, whatever its name, and takes one entry in order; fields it lacks stay
  // zero.
  for (const apr_xml_elem* child = list->first_child; child != nullptr; child = child->next) {
    ++count;
  }
  if (count == 0) {
    return;
  }
  unsigned char* array = nullptr;
  // The check keeps count times the entry size within unsigned int, so the allocation length
  // cannot wrap.
  if (count <= UINT_MAX / sizeof(LineInfoEntry) && allocator != nullptr) {
    array = allocator->alloc(count * static_cast<unsigned int>(sizeof(LineInfoEntry)));
  }
  if (array == nullptr) {
    log_warnx("XML reader: no buffer for %u line-info entries\n", count);
    return;
  }
  std::memset(array, 0, count * sizeof(LineInfoEntry));
  std::uint32_t k = 0;
  for (const apr_xml_elem* child = list->first_child; child != nullptr; child = child->next, ++k) {
    LineInfoEntry entry = {0, 0, 0};
    for (const apr_xml_elem* field = child->first_child; field != nullptr; field = field->next) {
      if (isEmpty(field)) {
        continue;
      }
      if (named(field, "time")) {
        setSigned(field, entry.time);
      } else if (named(field, "startPos")) {
        setSigned32(field, entry.startPos);
      } else if (named(field, "endPos")) {
        setSigned32(field, entry.endPos);
      }
    }
    // The pool's buffers are aligned to 4 only: copy, never store in place.
    std::memcpy(array + k * sizeof(LineInfoEntry), &entry, sizeof(LineInfoEntry));
  }
  frame.attr.lineInfo.reset(array, allocator);
  if (frame.attr.lineInfo.holder != nullptr) {
    frame.attr.lineInfoCount = count;
  }
}

// One transaction item as a record; false when it lacks a start or end
// time (dropped).
bool readItem(const apr_xml_elem* item, IAllocator* allocator, FrameDescriptor& frame) {
  std::int64_t startTime = 0;
  std::int64_t endTime = 0;
  for (const apr_xml_elem* child = item->first_child; child != nullptr; child = child->next) {
    if (isEmpty(child)) {
      continue;
    }
    if (named(child, "sourceNodeId")) {
      readSourceNode(child, frame);
    } else if (named(child, "startTime")) {
      setSigned(child, startTime);
    } else if (named(child, "endTime")) {
      setSigned(child, endTime);
    } else if (named(child, "content")) {
      readContent(child, frame, allocator);
    } else if (named(child, "lineInfoList")) {
      readLineInfo(child, frame, allocator);
    }
  }
  // A missing start or end and an explicit 0 are treated alike.
  if (startTime == 0 || endTime == 0) {
    return false; // dropped; its buffers go back with the record
  }
  // The duration is the difference of the two times: a start of 1000 and an end of 1500 give 500.
  frame.time = startTime;
  // Wraps rather than overflowing for absurd times.
  frame.duration = static_cast<std::int64_t>(static_cast<std::uint64_t>(endTime) -
                                             static_cast<std::uint64_t>(startTime));
  frame.attr.contentType = "application/octet-stream";
  return true;
}

} // namespace

// The pool the parser works in and the allocator of the records' bytes.
struct XmlReader::Impl {
  explicit Impl(unsigned int cacheSize) : pool(cacheSize) {}
  AprPool pool;
  // The records' bytes come from the external buffer manager's allocator unless setAllocator()
  // replaces it.
  IAllocator* allocator = &theExtBufMgrAllocator();
};

XmlReader::XmlReader(BaseProtocol* protocol)
    : StreamReader(protocol, "xml"), m_impl(new Impl(POOL_CACHE_SIZE)) {}

// A copy gets its own pool of the same cache size, never the other's, and shares only the
// allocator.
XmlReader::XmlReader(const XmlReader& other)
    : StreamReader(other), m_impl(new Impl(other.m_impl->pool.cacheSize())) {
  m_impl->allocator = other.m_impl->allocator;
}

// Only the allocator is copied; each reader keeps its own pool.
XmlReader& XmlReader::operator=(const XmlReader& other) {
  if (this != &other) {
    StreamReader::operator=(other);
    m_impl->allocator = other.m_impl->allocator;
  }
  return *this;
}

XmlReader::~XmlReader() = default;

void XmlReader::compose(StreamReader*) {}

void XmlReader::notify(Message*) {}

// A null allocator leaves every decoded content and line-info list empty, each with a warning.
void XmlReader::setAllocator(IAllocator* allocator) { m_impl->allocator = allocator; }

IAllocator* XmlReader::getAllocator() const { return m_impl->allocator; }

void XmlReader::parse() {
  // Events go nowhere when no protocol is attached.
  const auto report = [this](int event, void* data) {
    if (m_protocol != nullptr) {
      m_protocol->notifyReadEvent(this, event, data);
    }
  };
  apr_pool_t* pool = m_impl->pool.guts();
  if (pool == nullptr) {
    log_warnx("XML reader: no memory pool\n");
    report(XML_ITEM, nullptr);
    return;
  }

  // The parser and the document live in the pool, which is cleared at the
  // end of every parse, whichever way it went.
  struct ClearPool {
    AprPool& pool;
    ~ClearPool() { pool.clear(); }
  } clearPool{m_impl->pool};

  apr_xml_parser* parser = apr_xml_parser_create(pool);
  if (parser == nullptr) {
    report(XML_ITEM, nullptr);
    return;
  }
  // Fed in pieces the parser can take (its length is an int inside).
  const char* bytes = m_buffer;
  std::size_t left = bytes != nullptr ? m_bufferLength : 0;
  // Pieces of at most 1 GiB keep each length within the parser's int.
  const std::size_t piece = 1u << 30;
  while (left > 0) {
    const std::size_t n = left < piece ? left : piece;
    if (apr_xml_parser_feed(parser, bytes, n) != APR_SUCCESS) {
      report(XML_ERROR, nullptr);
      return;
    }
    bytes += n;
    left -= n;
  }
  apr_xml_doc* document = nullptr;
  if (apr_xml_parser_done(parser, &document) != APR_SUCCESS || document == nullptr ||
      document->root == nullptr) {
    report(XML_ITEM, nullptr);
    return;
  }

  apr_xml_elem* root = document->root;
  bool knownRoot = false;
  // The root must be one of the known response names; any other is reported as an error carrying
  // the root.
  for (const char* name : ROOT_NAMES) {
    knownRoot = knownRoot || named(root, name);
  }
  if (!knownRoot) {
    report(XML_ERROR, root);
    return;
  }
  const apr_xml_elem* first = root->first_child;
  if (first == nullptr) {
    report(XML_ITEM, nullptr);
    return;
  }
  if (named(first, "errorCode")) {
    report(XML_ERROR, root);
    return;
  }
  // A first child that is neither an error code nor a transaction list ends the parse with no
  // event at all.
  if (!named(first, "transactionList")) {
    return;
  }
  // An empty list reports a null item and then, as the loop finds nothing, XML_END.
  if (first->first_child == nullptr) {
    report(XML_ITEM, nullptr);
  }

  using SourceKey = std::pair<std::uint64_t, std::uint64_t>;
  // Records are grouped by server and device id, then by start time; an item with the same source
  // and time as an earlier one replaces it.
  std::map<SourceKey, std::map<std::int64_t, FrameDescriptor>> results;
  for (const apr_xml_elem* item = first->first_child; item != nullptr; item = item->next) {
    if (!named(item, "item")) {
      continue;
    }
    FrameDescriptor frame;
    if (readItem(item, m_impl->allocator, frame)) {
      results[SourceKey(frame.attr.sourceServerId, frame.attr.sourceDeviceId)][frame.time] = frame;
    }
  }

  // Reported in ascending order of server id, device id and time; the map's copies give up their
  // share of the buffers when parse returns.
  for (auto& source : results) {
    for (auto& entry : source.second) {
      report(XML_ITEM, &entry.second);
    }
  }
  // XML_END follows only a transaction list, after every record.
  report(XML_END, nullptr);
}

} // namespace Tavrin
