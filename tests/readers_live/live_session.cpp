/*
 * Records what a live stream reader reports and summarises frame bytes for the tests.
 * RecordingProtocol::notifyReadEvent turns each read event into an Event whose text line can be
 * compared across whole runs. It appends the Event under the mutex, then runs the optional
 * callback and wakes every waiter. bytesTag gives the short tail of a frame line and hexPrefix the
 * hex of leading bytes. buffersInUse sums the buffers handed out across every pool of the
 * process-wide buffer manager, so a test can compare the total before and after a run.
 */
#include "live_session.h"

#include <cstdio>

#include "tavrin/buffer/i_holder.h"

namespace live_test {

void RecordingProtocol::notifyReadEvent(StreamReader* reader, int event, void* data) {
  Event record;
  record.code = event;
  // A frame line longer than 512 bytes is cut short by snprintf rather than written past the
  // array; only a very long content or config type could reach that.
  char text[512];
  if (event == CHILD_PARSED) {
    // The child passes a pointer to a string on its own stack, so the text is copied here before
    // the call returns.
    record.bytes = *static_cast<std::string*>(data);
    record.line = std::string("child ") + reader->getType() + " " + record.bytes;
  } else {
    switch (event) {
    case ZoStreamReader::LIVE_HTTP_CODE:
      record.line = "code " + std::to_string(*static_cast<int*>(data));
      break;
    case ZoStreamReader::LIVE_FRAME: {
      const FrameDescriptor& frame = *static_cast<FrameDescriptor*>(data);
      // A frame without a holder, such as an empty part, leaves bytes empty; bytesTag then adds
      // nothing and the line shows data=0.
      if (frame.data.holder != nullptr) {
        record.bytes.assign(reinterpret_cast<const char*>(frame.data.holder->getData()),
                            frame.size);
      }
      std::snprintf(text, sizeof text,
                    "frame %u %s t=%lld key=%d flip=%d audio=%d len=%d is=%d sdk=%d cfg=%s "
                    "id=%llu last=%d data=%d",
                    frame.size, frame.attr.contentType.c_str(), static_cast<long long>(frame.time),
                    frame.isKeyFrame, frame.attr.isFlip, frame.isAudio, frame.attr.length,
                    frame.attr.immervisionSetting, frame.attr.immervisionSDKId,
                    frame.attr.configType.c_str(),
                    static_cast<unsigned long long>(frame.attr.serverId), frame.attr.isLast,
                    frame.data.holder != nullptr ? 1 : 0);
      record.line = text;
      record.line += bytesTag(record.bytes);
      if (m_keepFrames) {
        record.frame = frame;
      }
      break;
    }
    case ZoStreamReader::LIVE_PART_DONE:
      record.line = "part";
      break;
    case ZoStreamReader::LIVE_FILE_NAME:
      record.line = "file " + *static_cast<std::string*>(data);
      break;
    case ZoStreamReader::LIVE_SOCKET_ERROR:
      record.line = "error";
      break;
    default:
      record.line = "event " + std::to_string(event);
      break;
    }
  }
  {
    // Only the push is locked. The callback and the notify run after the lock is released, so a
    // callback that calls count or lines, or disconnects, does not block on this non-recursive
    // mutex.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(std::move(record));
  }
  if (m_onEvent) {
    m_onEvent(event);
  }
  // Wakes waitUntil so that its predicate is checked again against the new event.
  m_changed.notify_all();
}

int buffersInUse() {
  int total = 0;
  for (unsigned pool = 0; pool < Tavrin::ExtBufMgr::kPoolCount; ++pool) {
    Tavrin::ExtBufMgr::PoolStats stats{};
    // A pool whose stats cannot be read adds nothing to the total.
    if (Tavrin::theExtBufMgr().getPoolStats(pool, &stats)) {
      total += stats.buffersInUse;
    }
  }
  return total;
}

std::string bytesTag(const std::string& bytes) {
  if (bytes.empty()) {
    return "";
  }
  // Example: the body "abc" gives " [abc]", while a 65-byte body gives " #" followed by the 16 hex
  // digits of its FNV-1a hash.
  if (bytes.size() <= 64) {
    return " [" + bytes + "]";
  }
  std::uint64_t hash = 1469598103934665603ull; // FNV-1a
  for (unsigned char c : bytes) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char text[32];
  std::snprintf(text, sizeof text, " #%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string hexPrefix(const std::string& bytes, std::size_t count) {
  std::string text;
  char byte[4];
  // Stops at count or at the end of bytes, whichever comes first; a JPEG image with count 2 gives
  // "FFD8".
  for (std::size_t i = 0; i < bytes.size() && i < count; ++i) {
    // The cast to unsigned char keeps a byte such as 0xFF from sign-extending, so every byte
    // prints as exactly two digits.
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(bytes[i]));
    text += byte;
  }
  return text;
}

} // namespace live_test
