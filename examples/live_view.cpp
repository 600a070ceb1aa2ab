// Reads a live stream with libtavrin and says what arrives: the status code,
// each frame (size, content type, whether it is a whole JPEG image) and the
// rate. The connection runs on a scheduler thread; this thread only waits.
//
//   tavrin_live_view <host> <port> <path> [frames] [user] [password]
//
// It stops after `frames` frames (default 50), when the server closes the
// stream, or after 30 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tavrin/tavrin.h"

namespace {

using Tavrin::FrameDescriptor;
using Tavrin::TcpConnect;
using Tavrin::ZoStreamReader;

class LiveViewer : public Tavrin::BaseProtocol {
public:
  LiveViewer(std::string path, int wanted) : m_path(std::move(path)), m_wanted(wanted) {}

  // Must run before connect() at 151: notifyStateChanged dereferences m_connection and m_writer as
  // soon as the scheduler reports a state.
  void attach(TcpConnect* connection, Tavrin::HttpStreamWriter* writer) {
    m_connection = connection;
    m_writer = writer;
  }

  // Scheduler thread, with the connection's protocol lock held.
  void notifyStateChanged() override {
    const TcpConnect::_state state = m_connection->state();
    std::printf("connection state %d%s\n", state, describe(state));
    if (state == TcpConnect::STATE_CONNECTED) {
      m_writer->setMethod(Tavrin::StreamWriter::CGI_GET);
      m_writer->setCgi(m_path);
      // An empty body with no extra headers makes the writer send just the GET for m_path; a
      // negative result means nothing went out, so the wait ends at once instead of lasting 30 s.
      if (m_writer->write("", 0, nullptr, 0) < 0) {
        std::printf("the request could not be sent\n");
        finish();
      }
    } else if (state == TcpConnect::STATE_CLOSED || state == TcpConnect::STATE_FAILED) {
      finish();
    }
  }

  // Scheduler thread, nested in the reader's parse().
  void notifyReadEvent(Tavrin::StreamReader*, int event, void* data) override {
    switch (event) {
    case ZoStreamReader::LIVE_HTTP_CODE:
      std::printf("status %d\n", *static_cast<int*>(data));
      // Resetting the start here makes the printed rate count from the status line rather than
      // from construction; without a status, seconds() measures from when the viewer was built.
      m_start = std::chrono::steady_clock::now();
      break;
    case ZoStreamReader::LIVE_FRAME: {
      const FrameDescriptor& frame = *static_cast<FrameDescriptor*>(data);
      const unsigned char* bytes =
          frame.data.holder != nullptr ? frame.data.holder->getData() : nullptr;
      // A whole JPEG begins with the FF D8 marker and ends with FF D9; requiring at least 4 bytes
      // keeps both index pairs inside the frame, so a 3-byte frame is never checked.
      const bool jpeg = bytes != nullptr && frame.size >= 4 && bytes[0] == 0xFF &&
                        bytes[1] == 0xD8 && bytes[frame.size - 2] == 0xFF &&
                        bytes[frame.size - 1] == 0xD9;
      ++m_frames;
      // Prints frames 1 to 5 and then every 25th (25, 50, 75...), so a long run stays readable.
      if (m_frames <= 5 || m_frames % 25 == 0) {
        std::printf("frame %d: %u bytes, %s%s\n", m_frames, frame.size,
                    frame.attr.contentType.c_str(), jpeg ? ", a whole JPEG image" : "");
      }
      // Later frames can still arrive after this, so finish() may run again; m_done simply stays
      // true.
      if (m_frames >= m_wanted) {
        finish();
      }
      break;
    }
    case ZoStreamReader::LIVE_SOCKET_ERROR:
      std::printf("the stream ended (connection closed or failed)\n");
      finish();
      break;
    default:
      break;
    }
  }

  bool waitDone(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a finish() that ran before the wait began and spurious wakeups; the
    // result is false only when 30 s pass with m_done still unset.
    return m_changed.wait_for(lock, limit, [this] { return m_done; });
  }

  int frames() const { return m_frames; }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

private:
  static const char* describe(TcpConnect::_state state) {
    switch (state) {
    case TcpConnect::STATE_CONNECTING:
      return " (connecting)";
    case TcpConnect::STATE_CONNECTED:
      return " (connected: sending the request)";
    case TcpConnect::STATE_CLOSED:
      return " (closed)";
    case TcpConnect::STATE_FAILED:
      return " (failed)";
    default:
      return "";
    }
  }

  void finish() {
    // Setting m_done under the same mutex the waiter holds keeps the notify from slipping in
    // between its predicate check and its sleep.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }

  std::string m_path;
  int m_wanted;
  TcpConnect* m_connection = nullptr;
  Tavrin::HttpStreamWriter* m_writer = nullptr;
  int m_frames = 0;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <host> <port> <path> [frames] [user] [password]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  // atoi gives 0 for text that is not a number, so a bad frame count or port is caught by the
  // range check below.
  const int wanted = argc > 4 ? std::atoi(argv[4]) : 50;
  const char* user = argc > 5 ? argv[5] : "";
  const char* password = argc > 6 ? argv[6] : "";
  if (port <= 0 || port > 65535 || wanted <= 0) {
    std::fprintf(stderr, "%s: bad port or frame count\n", argv[0]);
    return 2;
  }

  LiveViewer viewer(argv[3], wanted);
  auto* reader = new ZoStreamReader(&viewer);
  Tavrin::HttpStreamWriter writer(user, password);
  auto* connection = new TcpConnect(&viewer, reader, "live-view");
  viewer.attach(connection, &writer);
  writer.attachConnection(connection);

  std::printf("reading http://%s:%d%s\n", host, port, argv[3]);
  connection->connect(host, static_cast<unsigned int>(port), false, -1);
  const bool done = viewer.waitDone(std::chrono::seconds(30));
  const int frames = viewer.frames();
  const double seconds = viewer.seconds();

  connection->destroy(); // no callback runs after this returns
  // The reader is deleted only after destroy() has returned, so no callback can reach it while it
  // is being freed.
  delete reader;

  std::printf("%d frames in %.2f s (%.1f frames/s)%s\n", frames, seconds,
              seconds > 0 ? frames / seconds : 0.0, done ? "" : ", stopped after 30 s");
  // Exit status 1 means no frame arrived, whether because of a timeout, a closed stream or a
  // failed connection; 2 is kept for bad arguments.
  return frames > 0 ? 0 : 1;
}
