/*
 * Provides the shared test harness: RecordingProtocol turns each reader callback into a text event
 * in one mutex-guarded list, and its condition variable wakes anyone blocked in waitForCount or
 * waitConnected. RecordingFrameReader writes its buffer and messages into that same protocol's
 * list. describe and fnv render frame records and long byte runs as short text. GuardedBuffer
 * copies content into a malloc'd block that stays poisoned, or filled with junk, until receive()
 * exposes a growing prefix. setConnection must be called before notifyStateChanged can mark the
 * protocol connected.
 */
#include "reader_harness.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <apr_xml.h>

#include <chrono>

#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/readers/http_client_reader.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without AddressSanitizer the macros only evaluate their arguments, so GuardedBuffer then relies
// on its fill pattern alone.
#define MX_POISON(p, n) ((void)(p), (void)(n))
#define MX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace mx_test {

// FNV-1a: each byte is XORed in before the multiply by the FNV prime, starting from the offset
// basis, so an empty input gives "811c9dc5". Eight hex digits plus the terminator fit in the
// 16-byte array.
std::string fnv(const char* bytes, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

std::string describe(const Tavrin::FrameDescriptor& frame) {
  char head[256];
  std::snprintf(head, sizeof head,
                "item s=%" PRIu64 " d=%" PRIu64 " t=%" PRId64 " dur=%" PRId64 " size=%" PRIu32,
                frame.attr.sourceServerId, frame.attr.sourceDeviceId, frame.time, frame.duration,
                frame.size);
  std::string text = head;
  text += " type=" + frame.attr.contentType + " data=";
  if (frame.data.holder != nullptr) {
    text += escape(reinterpret_cast<const char*>(frame.data.holder->getData()), frame.size);
  } else {
    text += "-";
  }
  text += " lines=[";
  if (frame.attr.lineInfo.holder != nullptr) {
    const unsigned char* bytes = frame.attr.lineInfo.holder->getData();
    for (std::uint32_t k = 0; k < frame.attr.lineInfoCount; ++k) {
      Tavrin::LineInfoEntry entry;
      // The entries are copied out with memcpy instead of cast in place, because the holder's
      // bytes need not be aligned for LineInfoEntry; entry k starts at k * sizeof entry.
      std::memcpy(&entry, bytes + k * sizeof entry, sizeof entry);
      char line[96];
      std::snprintf(line, sizeof line, "%s%" PRId64 ":%" PRId32 ":%" PRId32, k ? "," : "",
                    entry.time, entry.startPos, entry.endPos);
      text += line;
    }
  } else if (frame.attr.lineInfoCount != 0) {
    // Flags a record that claims entries but has no array to hold them.
    text += "count without array";
  }
  text += "]";
  return text;
}

std::string readDataFile(const std::string& relative) {
  const std::string path = std::string(TAVRIN_TEST_DATA_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT: a missing fixture fails the test, but the function still returns
  // empty content and the test goes on.
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void RecordingProtocol::notifyStateChanged() {
  Tavrin::TcpConnect* connection = m_connection.load();
  if (connection != nullptr && connection->state() == Tavrin::TcpConnect::STATE_CONNECTED) {
    // Setting the flag under the mutex keeps waitConnected from checking its predicate between the
    // store and the notify and then missing the wakeup.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connected.store(true);
    m_changed.notify_all();
  }
}

void RecordingProtocol::record(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_mutex);
  events.push_back(text);
  m_changed.notify_all();
}

std::vector<std::string> RecordingProtocol::snapshot() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return events;
}

bool RecordingProtocol::waitForCount(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Returns false if the timeout passes before `count` events exist; the predicate also absorbs
  // spurious wakeups.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return events.size() >= count; });
}

bool RecordingProtocol::waitConnected(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_connected.load(); });
}

void RecordingProtocol::notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) {
  const std::string type = reader->getType();
  std::string text = type + ":" + std::to_string(event);
  if (type == "http" && event == Tavrin::HttpClientReader::READ_RENEW_BUFFER) {
    auto* request = static_cast<Tavrin::RenewBufferRequest*>(data);
    Tavrin::IAllocator& allocator = Tavrin::theExtBufMgrAllocator();
    // A request with required 0 gets 4096 bytes. If allocation fails, the attach message carries
    // size 0, and nothing is copied.
    const unsigned int size = request->required != 0 ? request->required : 4096;
    unsigned char* fresh = allocator.alloc(size);
    if (fresh != nullptr && request->buffer != nullptr && request->used != 0) {
      std::memcpy(fresh, request->buffer, request->used);
    }
    Tavrin::StreamReader::Message attach{fresh, fresh != nullptr ? size : 0,
                                         Tavrin::StreamReader::MSG_ATTACH,
                                         Tavrin::StreamReader::ATTACH_BUFFER};
    // The old buffer is freed only after the reader has been sent the new one; the renewal is
    // counted but not recorded.
    reader->notify(&attach);
    allocator.free(reinterpret_cast<unsigned char*>(request->buffer));
    m_renewals.fetch_add(1);
    return;
  }
  if (type == "http" && event == Tavrin::HttpClientReader::READ_HTTP_ERROR && data != nullptr) {
    record(text + " " + std::to_string(*static_cast<int*>(data)));
    return;
  }
  if (type == "xml") {
    // For XML, event 0 may carry the root element and event 1 a frame record; other events, or a
    // null data pointer, add nothing to the text.
    if (event == 0 && data != nullptr) {
      text += std::string(" root=") + static_cast<apr_xml_elem*>(data)->name;
    } else if (event == 1 && data != nullptr) {
      const auto* frame = static_cast<Tavrin::FrameDescriptor*>(data);
      text += " " + describe(*frame);
      if (keepFrames) {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The copy goes in under the mutex because the event may come from another thread while
        // the test reads `kept`.
        kept.push_back(*frame);
      }
    }
  } else if (type != "http" && data != nullptr) {
    text += " data";
  }
  record(text);
}

RecordingFrameReader::RecordingFrameReader(RecordingProtocol* protocol)
    : Tavrin::FrameReader(protocol), m_recorder(protocol) {}

RecordingFrameReader::~RecordingFrameReader() {
  if (deletions != nullptr) {
    ++*deletions;
  }
}

void RecordingFrameReader::parse() {
  const std::size_t length = static_cast<std::size_t>(getReadPos());
  // Longer contents are reduced to a count and hash, e.g. 100 bytes give "frame:bytes n=100 fnv="
  // followed by eight hex digits.
  if (length > 64) {
    m_recorder->record("frame:bytes n=" + std::to_string(length) +
                       " fnv=" + fnv(getBuffer(), length));
  } else {
    m_recorder->record("frame:bytes " + escape(getBuffer(), length));
  }
}

void RecordingFrameReader::notify(Message* message) {
  // The base class sees every message first; only MSG_MEDIA messages are described beyond their
  // code and subCode.
  handleBaseNotification(message);
  if (message->code != MSG_MEDIA) {
    m_recorder->record("frame:msg " + std::to_string(message->code) + "/" +
                       std::to_string(message->subCode));
    return;
  }
  auto* media = static_cast<Tavrin::MediaMessage*>(message);
  if (media->kind == Tavrin::MediaMessage::MEDIA_BLOCK) {
    std::string text = "frame:block";
    Tavrin::FrameReader::IBlock* block = media->block;
    if (block == nullptr) {
      text += " null";
    } else {
      text += " n=" + std::to_string(block->frames.size());
      if (!block->frames.empty()) {
        const Tavrin::FrameDescriptor* frame = block->frames.front();
        text += " size=" + std::to_string(frame->size) + " time=" + std::to_string(frame->time);
        text += block->current == block->frames.begin() ? " current=first" : " current=other";
      }
      // The block is deleted right after it is described, so a test must not touch it once notify
      // returns.
      delete block;
    }
    m_recorder->record(text);
  } else {
    m_recorder->record("frame:media audio=" + std::to_string(media->isAudio ? 1 : 0) +
                       " type=" + media->mediaType + (media->block != nullptr ? " block!" : ""));
  }
}

GuardedBuffer::GuardedBuffer(const std::string& bytes) : m_bytes(bytes) {
  // At least one byte, so that an empty content still has an address.
  m_data = static_cast<char*>(std::malloc(m_bytes.size() + 1));
  // 0xA5 is never NUL, so a reader that scans for a terminator runs into the unreceived region
  // instead of stopping early. The spare byte gets the same fill.
  std::memset(m_data, 0xA5, m_bytes.size() + 1);
  MX_POISON(m_data, m_bytes.size() + 1);
}

GuardedBuffer::~GuardedBuffer() {
  MX_UNPOISON(m_data, m_bytes.size() + 1);
  std::free(m_data);
}

void GuardedBuffer::receive(std::size_t received) {
  // Received counts only grow and are clamped to the content size. For 10 bytes, receive(4) then
  // receive(20) exposes bytes 4 to 9, and a later receive(2) changes nothing.
  if (received > m_bytes.size()) {
    received = m_bytes.size();
  }
  if (received > m_received) {
    MX_UNPOISON(m_data + m_received, received - m_received);
    std::memcpy(m_data + m_received, m_bytes.data() + m_received, received - m_received);
    m_received = received;
  }
}

} // namespace mx_test
