// Shared pieces of the live stream reader tests: a protocol that records
// every read event as a line of text, a child reader standing in for the XML
// and framed-protocol readers, and a session tying a ZoStreamReader and its
// TcpConnect to a server on 127.0.0.1.
#ifndef TAVRIN_TESTS_READERS_LIVE_LIVE_SESSION_H
#define TAVRIN_TESTS_READERS_LIVE_LIVE_SESSION_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/zo_stream_reader.h"

namespace live_test {

using Tavrin::BaseProtocol;
using Tavrin::FrameDescriptor;
using Tavrin::StreamReader;
using Tavrin::TcpConnect;
using Tavrin::ZoStreamReader;

// Event number a TextChild reports its region with.
constexpr int CHILD_PARSED = 1000;

// One read event. `line` is a text form for comparing whole sequences:
// "code 200", "frame <size> <type> t=<time> key=<k> flip=<f> audio=<a>
// len=<attr.length> is=<immervisionSetting> sdk=<immervisionSDKId>
// cfg=<configType> id=<serverId> last=<isLast> data=<has bytes>" followed by
// bytesTag(bytes),
// "part", "file <name>", "error", "child <type> <region text>".
struct Event {
  int code = 0;
  std::string line;
  std::string bytes; // frame bytes or child region
  FrameDescriptor frame;
};

class RecordingProtocol : public BaseProtocol {
public:
  // Sent on the connection once it is connected (empty: nothing).
  void setRequest(const std::string& request) { m_request = request; }
  void setConnection(TcpConnect* connection) { m_connection = connection; }
  // Copies of the frames are kept (holding their buffers) only when asked.
  void keepFrames(bool keep) { m_keepFrames = keep; }
  // Called (on the scheduler thread) after each event is recorded.
  void setOnEvent(std::function<void(int)> onEvent) { m_onEvent = std::move(onEvent); }

  void notifyStateChanged() override {
    if (m_connection == nullptr) {
      return;
    }
    const TcpConnect::_state state = m_connection->state();
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_states.push_back(state);
    }
    if (state == TcpConnect::STATE_CONNECTED && !m_request.empty()) {
      std::size_t done = 0;
      while (done < m_request.size()) {
        std::size_t length = m_request.size() - done;
        if (m_connection->SocketSend(m_request.data() + done, &length) != 0 && length == 0) {
          break;
        }
        done += length;
      }
    }
    m_changed.notify_all();
  }

  void notifyReadEvent(StreamReader* reader, int event, void* data) override;

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> lines;
    for (const Event& event : m_events) {
      lines.push_back(event.line);
    }
    return lines;
  }
  int count(int code) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    int n = 0;
    for (const Event& event : m_events) {
      n += event.code == code ? 1 : 0;
    }
    return n;
  }
  std::vector<TcpConnect::_state> states() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_states;
  }
  // Waits (up to timeoutMs) until `ready` holds; true when it did.
  bool waitUntil(const std::function<bool()>& ready, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      lock.unlock();
      const bool done = ready();
      lock.lock();
      return done;
    });
  }
  bool waitForCount(int code, int count, int timeoutMs = 10000) {
    return waitUntil([&] { return this->count(code) >= count; }, timeoutMs);
  }
  void clearEvents() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.clear();
  }

private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
  std::vector<TcpConnect::_state> m_states;
  std::string m_request;
  TcpConnect* m_connection = nullptr;
  bool m_keepFrames = false;
  std::function<void(int)> m_onEvent;
};

// Stands in for an "xml" or "zoprotocol" child: reports the region its parent
// set (up to its first zero byte for "zoprotocol") as CHILD_PARSED.
class TextChild : public StreamReader {
public:
  TextChild(BaseProtocol* protocol, const char* type) : StreamReader(protocol, type) {}
  void parse() override {
    std::string text;
    if (getBuffer() != nullptr) {
      text.assign(getBuffer(), getBufferLength());
      if (sameType(getType(), "zoprotocol")) {
        text = text.substr(0, text.find('\0'));
      }
    }
    getProtocol()->notifyReadEvent(this, CHILD_PARSED, &text);
  }
  void compose(StreamReader*) override {}
  void notify(Message*) override {}
};

// A reader on a connection to 127.0.0.1:port. Stops and destroys the
// connection before the reader and the protocol go.
class LiveSession {
public:
  explicit LiveSession(int maxFrameSize = 0, const char* childType = nullptr) {
    reader = new ZoStreamReader(&protocol);
    reader->setMaxFrameSize(maxFrameSize);
    if (childType != nullptr) {
      reader->compose(new TextChild(&protocol, childType));
    }
  }
  ~LiveSession() {
    stop();
    delete reader;
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  void connect(unsigned short port, const std::string& request = "") {
    protocol.setRequest(request);
    connection = new TcpConnect(&protocol, reader, "live-test");
    protocol.setConnection(connection);
    connection->connect("127.0.0.1", port, false, -1);
  }
  void stop() {
    if (connection != nullptr) {
      connection->disconnect();
      connection->destroy();
      connection = nullptr;
    }
  }
  // Waits for LIVE_SOCKET_ERROR (the end of a script that closes).
  bool waitForEnd(int timeoutMs = 10000) {
    return protocol.waitForCount(ZoStreamReader::LIVE_SOCKET_ERROR, 1, timeoutMs);
  }

  RecordingProtocol protocol;
  ZoStreamReader* reader = nullptr;
  TcpConnect* connection = nullptr;
};

// Buffers of the process-wide pools currently handed out.
int buffersInUse();

// " [bytes]" for up to 64 bytes, " #<hash>" for more, "" for none: the tail
// of a frame's event line.
std::string bytesTag(const std::string& bytes);

std::string hexPrefix(const std::string& bytes, std::size_t count);

} // namespace live_test

#endif
