/*
 * Implements the test recorder and session: the reader reports each event to
 * Recorder::notifyReadEvent, which turns it into a text line (or, for PLAYBACK_WAIT, only a
 * counter bump) under one mutex and wakes every waiter on m_changed. Tests call waitUntil or
 * waitForLine on the test thread while events arrive from the connection's side. PlaybackSession
 * owns the reader and, between connect and stop, the TcpConnect. When the connection reports it is
 * connected, the recorder sends the configured request. buffersInUse and bytesTag give the tests a
 * leak check and a short, comparable form of frame bytes.
 */
#include "playback_session.h"

#include <cstdio>

#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/buffer/i_holder.h"
#include "tavrin/readers/frame_descriptor.h"

namespace playback_test {

void Recorder::notifyStateChanged() {
  // Nothing is sent without a connection, with an empty request, or in any state but connected, so
  // sessions created with the default empty request send nothing.
  if (m_connection == nullptr || m_request.empty() ||
      m_connection->state() != TcpConnect::STATE_CONNECTED) {
    return;
  }
  std::size_t done = 0;
  while (done < m_request.size()) {
    std::size_t length = m_request.size() - done;
    // SocketSend updates `length` to what it sent; the loop gives up only when the call fails and
    // sent nothing, and otherwise resumes after the bytes already sent.
    if (m_connection->SocketSend(m_request.data() + done, &length) != 0 && length == 0) {
      break;
    }
    done += length;
  }
}

// Builds the line outside the lock and appends it under the lock, so lines() and frames() stay in
// step: a frame's line and its bytes are added together.
void Recorder::notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) {
  std::string line;
  std::string frameBytes;
  bool frame = false;
  // Children are told apart by their type string: "xml" events take the XmlReader numbering, and
  // everything else is read as a PlaybackReaderOrvik event.
  if (std::string(reader->getType()) == "xml") {
    if (event == Tavrin::XmlReader::XML_ITEM && data != nullptr) {
      const Tavrin::FrameDescriptor& item = *static_cast<Tavrin::FrameDescriptor*>(data);
      std::string content;
      if (item.data.holder != nullptr) {
        content.assign(reinterpret_cast<const char*>(item.data.holder->getData()), item.size);
      }
      line = "xml item t=" + std::to_string(item.time) + " d=" + std::to_string(item.duration) +
             " " + content;
    } else if (event == Tavrin::XmlReader::XML_ITEM) {
      line = "xml empty";
    } else if (event == Tavrin::XmlReader::XML_END) {
      line = "xml end";
    } else {
      line = "xml error";
    }
  } else {
    switch (event) {
    case PlaybackReaderOrvik::PLAYBACK_WAIT: {
      // A wait only bumps the counter and wakes waiters; it adds no line, so the expected lines in
      // the tests never contain waits.
      std::lock_guard<std::mutex> guard(m_mutex);
      ++m_waits;
      m_changed.notify_all();
      return;
    }
    case PlaybackReaderOrvik::PLAYBACK_HTTP_CODE:
      line = "code " + std::to_string(*static_cast<int*>(data));
      break;
    case PlaybackReaderOrvik::PLAYBACK_FILE_NAME:
      line = "file " + *static_cast<std::string*>(data);
      break;
    case PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS:
      line = "end";
      break;
    case PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR:
      line = "error";
      break;
    case PlaybackReaderOrvik::PLAYBACK_FRAME: {
      const Tavrin::FrameDescriptor& record = *static_cast<Tavrin::FrameDescriptor*>(data);
      // Without a holder the frame's bytes stay empty, and bytesTag then adds nothing to the line.
      if (record.data.holder != nullptr) {
        frameBytes.assign(reinterpret_cast<const char*>(record.data.holder->getData()),
                          record.size);
      }
      char text[300];
      std::snprintf(text, sizeof text, "frame %u %s t=%lld key=%d flip=%d audio=%d is=%d sdk=%d",
                    record.size, record.attr.contentType.c_str(),
                    static_cast<long long>(record.time), record.isKeyFrame, record.attr.isFlip,
                    record.isAudio, record.attr.immervisionSetting, record.attr.immervisionSDKId);
      line = text + bytesTag(frameBytes);
      frame = true;
      break;
    }
    default:
      line = "event " + std::to_string(event);
      break;
    }
  }
  // Each push is followed by notify_all, so every waitUntil re-checks its predicate after each
  // event.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_lines.push_back(line);
  if (frame) {
    m_frames.push_back(std::move(frameBytes));
  }
  m_changed.notify_all();
}

int Recorder::count(const std::string& line) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  int n = 0;
  for (const std::string& each : m_lines) {
    n += each == line ? 1 : 0;
  }
  return n;
}

// Unlocks around ready(): the predicates call count() or waits(), which take the same
// non-recursive mutex and would deadlock if it were still held. Returns false on timeout while the
// predicate is still false.
bool Recorder::waitUntil(const std::function<bool()>& ready, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    lock.unlock();
    const bool done = ready();
    lock.lock();
    return done;
  });
}

PlaybackSession::PlaybackSession(bool xmlChild) {
  reader = new PlaybackReaderOrvik(&recorder);
  if (xmlChild) {
    reader->compose(new Tavrin::XmlReader(&recorder));
  }
}

// stop() runs first so the connection is destroyed before the reader it uses.
PlaybackSession::~PlaybackSession() {
  stop();
  delete reader;
}

void PlaybackSession::connect(unsigned short port, const std::string& request) {
  recorder.setRequest(request);
  // Each connect makes a new TcpConnect; stop() is what frees it.
  connection = new TcpConnect(&recorder, reader, "playback-test");
  recorder.setConnection(connection);
  connection->connect("127.0.0.1", port, false, -1);
}

void PlaybackSession::stop() {
  if (connection != nullptr) {
    connection->disconnect();
    connection->destroy();
    connection = nullptr;
  }
}

// Sums the buffers in use over every pool whose statistics can be read; a pool that returns false
// counts as zero.
int buffersInUse() {
  int total = 0;
  for (unsigned pool = 0; pool < Tavrin::ExtBufMgr::kPoolCount; ++pool) {
    Tavrin::ExtBufMgr::PoolStats stats{};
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
  // Up to 48 bytes are shown as they are, so short frames read back in the expected lines; longer
  // ones are folded to a 64-bit hash, one xor-and-multiply per byte, printed as 16 hex digits.
  if (bytes.size() <= 48) {
    return " [" + bytes + "]";
  }
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char text[32];
  std::snprintf(text, sizeof text, " #%016llx", static_cast<unsigned long long>(hash));
  return text;
}

} // namespace playback_test
