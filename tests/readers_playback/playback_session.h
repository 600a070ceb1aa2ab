// Shared pieces of the playback reader tests: a protocol that records every
// read event as a line of text (PLAYBACK_WAIT only counted), and a session
// tying a PlaybackReaderOrvik (with an XmlReader child) and its TcpConnect to
// a server on 127.0.0.1.
#ifndef TAVRIN_TESTS_READERS_PLAYBACK_PLAYBACK_SESSION_H
#define TAVRIN_TESTS_READERS_PLAYBACK_PLAYBACK_SESSION_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/playback_reader_orvik.h"
#include "tavrin/readers/xml_reader.h"

namespace playback_test {

using Tavrin::PlaybackReaderOrvik;
using Tavrin::TcpConnect;

// Lines: "code <n>", "file <name>", "frame <size> <type> t=<time> key=<k>
// flip=<f> audio=<a> is=<setting> sdk=<id>" + bytes tag, "end", "error",
// "xml item t=<time> d=<duration> <content>", "xml end", "xml error",
// "xml empty".
class Recorder : public Tavrin::BaseProtocol {
public:
  void setRequest(const std::string& request) { m_request = request; }
  void setConnection(TcpConnect* connection) { m_connection = connection; }
  void notifyStateChanged() override;
  void notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) override;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
  }
  // Frame bytes in the order reported.
  std::vector<std::string> frames() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_frames;
  }
  int waits() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waits;
  }
  int count(const std::string& line) const;
  bool waitUntil(const std::function<bool()>& ready, int timeoutMs = 20000);

private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<std::string> m_frames;
  int m_waits = 0;
  std::string m_request;
  TcpConnect* m_connection = nullptr;
};

class PlaybackSession {
public:
  explicit PlaybackSession(bool xmlChild = true);
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;

  void connect(unsigned short port, const std::string& request = "");
  void stop();
  bool waitForLine(const std::string& line, int count = 1, int timeoutMs = 20000) {
    return recorder.waitUntil([&] { return recorder.count(line) >= count; }, timeoutMs);
  }

  Recorder recorder;
  PlaybackReaderOrvik* reader = nullptr;
  TcpConnect* connection = nullptr;
};

// Buffers of the process-wide pools currently handed out.
int buffersInUse();
// " [bytes]" up to 48 bytes, else " #<hash>".
std::string bytesTag(const std::string& bytes);

} // namespace playback_test

#endif
