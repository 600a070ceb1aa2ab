// Real servers on 127.0.0.1: ffmpeg's HTTP server with its default type
// (application/octet-stream, a part stream inside), and nginx serving a
// recorded part stream as a finite answer on a kept-alive connection, with
// and without part lengths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "live_session.h"
#include "support/ffmpeg_source.h"
#include "support/loopback_server.h"
#include "support/nginx_server.h"
#include "support/tcp_table.h"

namespace {

using live_test::Event;
using live_test::LiveSession;
using Tavrin::ZoStreamReader;
using tavrin_test::FfmpegSource;
using tavrin_test::NginxServer;

constexpr int kFrames = 20;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string dataDir() {
  const std::string dir = std::string(TAVRIN_TEST_BINARY_DIR) + "/finite-data";
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string recordingPath() {
  return dataDir() + "/rec-" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + "-" +
         std::to_string(kFrames) + ".mjpeg";
}

// The frames of the recording (made once per build folder).
std::vector<std::string> recordedFrames() {
  std::string error;
  if (!FfmpegSource::record(recordingPath(), kWidth, kHeight, kFrames, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return FfmpegSource::frames(recordingPath());
}

// The frames in ffmpeg's part format without Content-length lines: each
// part ends only at the next delimiter.
void writeWithoutLengths(const std::vector<std::string>& frames, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& frame : frames) {
    out << "--ffmpeg\r\nContent-type: image/jpeg\r\n\r\n" << frame << "\r\n";
  }
  out << "--ffmpeg--\r\n";
}

// The frames reported, in order; the events after them in `rest`.
std::vector<std::string> framesOf(const std::vector<Event>& events, std::vector<int>* rest) {
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].code == ZoStreamReader::LIVE_FRAME) {
      frames.push_back(events[i].bytes);
    } else if (events[i].code != ZoStreamReader::LIVE_PART_DONE &&
               events[i].code != ZoStreamReader::LIVE_HTTP_CODE) {
      rest->push_back(events[i].code);
    }
  }
  return frames;
}

// ffmpeg serving on a port of its own, with no type given: it answers
// "application/octet-stream", chunked. Started directly (a probe connection
// would take its only client) and stopped by its pid.
class DefaultTypeFfmpeg {
public:
  ~DefaultTypeFfmpeg() { stop(); }
  bool start() {
    const std::string ffmpeg = FfmpegSource::binary();
    if (ffmpeg.empty()) {
      return false;
    }
    m_port = tavrin_test::LoopbackServer::freePort();
    const std::string size =
        "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25";
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/live";
    const std::string frames = std::to_string(kFrames);
    m_pid = fork();
    if (m_pid == 0) {
      execl(ffmpeg.c_str(), ffmpeg.c_str(), "-nostdin", "-hide_banner", "-loglevel", "quiet", "-f",
            "lavfi", "-i", size.c_str(), "-frames:v", frames.c_str(), "-c:v", "mjpeg", "-f",
            "mpjpeg", "-listen", "1", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tavrin_test::tcpListening(m_port)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  unsigned short port() const { return m_port; }

private:
  pid_t m_pid = -1;
  unsigned short m_port = 0;
};

TEST(FiniteAnswers, FfmpegDefaultTypeIsReadAsPartsWhenAllowed) {
  const std::vector<std::string> expected = recordedFrames();
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFrames));
  DefaultTypeFfmpeg ffmpeg;
  ASSERT_TRUE(ffmpeg.start()) << "ffmpeg did not listen";
  LiveSession session;
  session.reader->setSniffMultipart(true);
  session.reader->setReportEnd(true);
  session.protocol.keepFrames(true);
  session.connect(ffmpeg.port(), "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(session.waitForEnd(60000));
  session.stop();
  ffmpeg.stop();
  std::vector<int> rest;
  const std::vector<std::string> frames = framesOf(session.protocol.events(), &rest);
  EXPECT_EQ(frames.size(), expected.size());
  EXPECT_TRUE(frames == expected) << "the frames differ from the recording";
  // ffmpeg ends its chunked answer with the last chunk, then closes.
  EXPECT_EQ(rest, (std::vector<int>{ZoStreamReader::LIVE_END_OF_STREAM,
                                    ZoStreamReader::LIVE_SOCKET_ERROR}));
}

struct NginxCase {
  const char* name;
  const char* location;
  bool withLengths; // the file's parts carry Content-length
};

void PrintTo(const NginxCase& c, std::ostream* out) { *out << c.name; }

class FiniteNginx : public ::testing::TestWithParam<NginxCase> {};

TEST_P(FiniteNginx, EndsAtTheLastByteOnAKeptAliveConnection) {
  const NginxCase& c = GetParam();
  const std::vector<std::string> expected = recordedFrames();
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFrames));
  writeWithoutLengths(expected, dataDir() + "/nolengths.mjpeg");
  const std::string file =
      c.withLengths ? recordingPath().substr(dataDir().size() + 1) : std::string("nolengths.mjpeg");
  NginxServer nginx;
  const std::string type = "default_type \"multipart/x-mixed-replace;boundary=ffmpeg\";";
  nginx.setRoot(dataDir());
  nginx.addServerLine("location /length/ { alias " + dataDir() + "/; types { } " + type + " }");
  nginx.addServerLine("location /chunked/ { alias " + dataDir() + "/; types { } " + type +
                      " sub_filter_types *; sub_filter 'tavrin-absent-text' ''; }");
  ASSERT_TRUE(nginx.start()) << nginx.lastError();
  LiveSession session;
  session.reader->setReportEnd(true);
  session.protocol.keepFrames(true);
  session.connect(nginx.port(), std::string("GET /") + c.location + "/" + file +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // nginx keeps the connection open: the end comes from the answer itself.
  ASSERT_TRUE(session.protocol.waitForCount(ZoStreamReader::LIVE_END_OF_STREAM, 1, 20000))
      << nginx.errorLog();
  session.stop();
  std::vector<int> rest;
  const std::vector<std::string> frames = framesOf(session.protocol.events(), &rest);
  EXPECT_EQ(frames.size(), expected.size());
  EXPECT_TRUE(frames == expected) << "the frames differ from the recording";
  EXPECT_EQ(rest, (std::vector<int>{ZoStreamReader::LIVE_END_OF_STREAM}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FiniteNginx,
    ::testing::Values(NginxCase{"LengthWithPartLengths", "length", true},
                      NginxCase{"LengthWithoutPartLengths", "length", false},
                      NginxCase{"ChunkedWithPartLengths", "chunked", true},
                      NginxCase{"ChunkedWithoutPartLengths", "chunked", false}),
    [](const ::testing::TestParamInfo<NginxCase>& info) { return std::string(info.param.name); });

} // namespace
