// LiveStream against real peers: ffmpeg serving MJPEG, nginx answering with
// errors and plain files, and loopback servers that refuse, stall or stay
// silent. Every failure reason is produced by a real cause.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg_source.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "support/nginx_server.h"
#include "support/script_server.h"
#include "support/wait.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::LiveStream;
using Tavrin::StreamOptions;
using Tavrin::StreamState;
using tavrin_test::FfmpegSource;
using tavrin_test::FullBacklog;

std::string bytesOf(const FrameDescriptor& frame) {
  if (frame.data.holder == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(frame.data.holder->getData()), frame.size);
}

// Pulls until the stream ends (frames kept in `frames` when given); the
// failure it ended with.
Tavrin::Failure pullToEnd(LiveStream& stream, std::vector<std::string>* frames = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  FrameDescriptor frame;
  while (std::chrono::steady_clock::now() < deadline) {
    const LiveStream::Pull pull = stream.next(frame, 100ms);
    if (pull == LiveStream::Pull::Ended) {
      return stream.failure();
    }
    if (pull == LiveStream::Pull::Frame && frames != nullptr) {
      frames->push_back(bytesOf(frame));
    }
  }
  ADD_FAILURE() << "the stream did not end";
  return stream.failure();
}

std::string url(unsigned short port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The recorded twin of what FfmpegSource serves for the same figures.
std::vector<std::string> sourceFrames(int width, int height, int count) {
  const std::string file = std::string(TAVRIN_TEST_BINARY_DIR) + "/client_" +
                           std::to_string(width) + "x" + std::to_string(height) + "_" +
                           std::to_string(count) + ".mpjpeg";
  std::string error;
  if (!FfmpegSource::record(file, width, height, count, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return FfmpegSource::frames(file);
}

class LiveStreamFfmpeg : public ::testing::Test {
protected:
  void SetUp() override {
    if (FfmpegSource::binary().empty()) {
      GTEST_SKIP() << "ffmpeg is not installed";
    }
  }
};

TEST_F(LiveStreamFfmpeg, PulledFramesEqualTheSource) {
  const std::vector<std::string> expected = sourceFrames(320, 240, 30);
  ASSERT_EQ(expected.size(), 30u);
  FfmpegSource ffmpeg;
  ASSERT_TRUE(ffmpeg.start(320, 240, 30)) << ffmpeg.lastError();

  LiveStream stream;
  std::vector<int> statuses;
  stream.onStatus([&](int status) { statuses.push_back(status); });
  StreamOptions options;
  options.queueCapacity = 64;
  ASSERT_FALSE(stream.open(url(ffmpeg.port(), "/live"), options));
  std::vector<std::string> frames;
  const Tavrin::Failure end = pullToEnd(stream, &frames);
  // ffmpeg ends its answer (the last chunk) once its frames are out: the
  // stream has ended, with no failure.
  EXPECT_EQ(end.reason, FailureReason::None) << end.text();
  EXPECT_EQ(stream.state(), StreamState::Ended);
  EXPECT_EQ(statuses, std::vector<int>{200});
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], expected[i]) << "frame " << i;
  }
  EXPECT_EQ(stream.framesReceived(), 30u);
  EXPECT_EQ(stream.framesDropped(), 0u);
}

TEST_F(LiveStreamFfmpeg, CloseFromTheFrameHandlerEndsDelivery) {
  FfmpegSource ffmpeg;
  ASSERT_TRUE(ffmpeg.start(160, 120, 200)) << ffmpeg.lastError();
  std::atomic<int> frames{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  std::vector<StreamState> states;
  std::mutex statesMutex;
  {
    LiveStream stream;
    stream.onFrame([&](const FrameDescriptor& frame) {
      if (closed.load()) {
        ++afterClose;
      }
      EXPECT_GT(frame.size, 0u);
      if (++frames == 5) {
        stream.close();
        closed = true;
      }
    });
    stream.onStateChange([&](const Tavrin::StateChange& change) {
      if (closed.load()) {
        ++afterClose;
      }
      std::lock_guard<std::mutex> guard(statesMutex);
      states.push_back(change.state);
    });
    ASSERT_FALSE(stream.open(url(ffmpeg.port(), "/live")));
    ASSERT_TRUE(tavrin_test::eventually([&] { return closed.load(); }));
    EXPECT_EQ(stream.state(), StreamState::Closed);
    FrameDescriptor frame;
    EXPECT_EQ(stream.next(frame, 0ms), LiveStream::Pull::Ended);
  } // the destructor releases the connection closed from the handler
  EXPECT_EQ(frames.load(), 5);
  EXPECT_EQ(afterClose.load(), 0);
  std::lock_guard<std::mutex> guard(statesMutex);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], StreamState::Connecting);
  EXPECT_EQ(states[1], StreamState::Connected);
  EXPECT_EQ(states[2], StreamState::Streaming);
}

TEST_F(LiveStreamFfmpeg, CloseFromAnotherThreadWaitsForTheHandler) {
  FfmpegSource ffmpeg;
  ASSERT_TRUE(ffmpeg.start(160, 120, 500)) << ffmpeg.lastError();
  std::atomic<int> frames{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  LiveStream stream;
  stream.onFrame([&](const FrameDescriptor&) {
    ++frames;
    std::this_thread::sleep_for(2ms); // a handler caught running while close() starts
    if (closed.load()) {
      ++afterClose;
    }
  });
  ASSERT_FALSE(stream.open(url(ffmpeg.port(), "/live")));
  ASSERT_TRUE(tavrin_test::eventually([&] { return frames.load() >= 3; }));
  std::thread closer([&] {
    stream.close();
    closed = true;
  });
  closer.join();
  const int seen = frames.load();
  EXPECT_EQ(afterClose.load(), 0);
  EXPECT_EQ(stream.state(), StreamState::Closed);
  stream.close(); // idempotent
  EXPECT_EQ(frames.load(), seen);
}

TEST_F(LiveStreamFfmpeg, ASlowConsumerLosesTheOldestFramesOnly) {
  const std::vector<std::string> expected = sourceFrames(160, 120, 60);
  ASSERT_EQ(expected.size(), 60u);
  FfmpegSource ffmpeg;
  ASSERT_TRUE(ffmpeg.start(160, 120, 60)) << ffmpeg.lastError();
  LiveStream stream;
  StreamOptions options;
  options.queueCapacity = 4;
  ASSERT_FALSE(stream.open(url(ffmpeg.port(), "/live"), options));
  // The consumer looks only once the whole stream has gone by.
  ASSERT_TRUE(tavrin_test::eventually([&] { return stream.state() == StreamState::Ended; }, 30000));
  EXPECT_FALSE(stream.failure()) << stream.failure().text();
  std::vector<std::string> frames;
  EXPECT_EQ(pullToEnd(stream, &frames).reason, FailureReason::None);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(stream.framesReceived(), 60u);
  EXPECT_EQ(stream.framesDropped(), 56u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i], expected[56 + i]) << "frame " << i;
  }
}

TEST_F(LiveStreamFfmpeg, AFrameOverTheLimitFailsTheStream) {
  FfmpegSource ffmpeg;
  ASSERT_TRUE(ffmpeg.start(320, 240, 50)) << ffmpeg.lastError();
  LiveStream stream;
  std::atomic<int> frames{0};
  stream.onFrame([&](const FrameDescriptor&) { ++frames; });
  StreamOptions options;
  options.maxFrameSize = 1000; // testsrc2 JPEGs at 320x240 are far larger
  ASSERT_FALSE(stream.open(url(ffmpeg.port(), "/live"), options));
  const Tavrin::Failure end = pullToEnd(stream);
  EXPECT_EQ(end.reason, FailureReason::FrameTooLarge) << end.text();
  EXPECT_EQ(frames.load(), 0);
}

// ---- failures from loopback peers -----------------------------------------

TEST(LiveStreamFailure, AClosedPortIsRefused) {
  LiveStream stream;
  ASSERT_FALSE(stream.open(url(tavrin_test::LoopbackServer::freePort(), "/live")));
  const Tavrin::Failure end = pullToEnd(stream);
  EXPECT_EQ(end.reason, FailureReason::Refused) << end.text();
  EXPECT_EQ(stream.state(), StreamState::Failed);
}

TEST(LiveStreamFailure, AnUnresolvableNameIsToldAtOpen) {
  // A label over 63 characters: the resolver refuses it without asking any
  // server.
  const std::string host = std::string(70, 'a') + ".invalid";
  LiveStream stream;
  const Tavrin::Failure failure = stream.open("http://" + host + "/live");
  EXPECT_EQ(failure.reason, FailureReason::NameNotResolved) << failure.text();
  FrameDescriptor frame;
  EXPECT_EQ(stream.next(frame, 0ms), LiveStream::Pull::Ended);
  EXPECT_EQ(stream.failure().reason, FailureReason::NameNotResolved);
}

TEST(LiveStreamFailure, BadUrlIsToldAtOpen) {
  LiveStream bad;
  const Tavrin::Failure failure = bad.open("rtsp://user:hunter2@cam/live");
  EXPECT_EQ(failure.reason, FailureReason::InvalidUrl);
  EXPECT_EQ(failure.text().find("hunter2"), std::string::npos) << failure.text();
}

TEST(LiveStreamFailure, AConnectThatHangsTimesOut) {
  FullBacklog backlog;
  ASSERT_NE(backlog.port(), 0);
  LiveStream stream;
  StreamOptions options;
  options.connectTimeout = 300ms;
  ASSERT_FALSE(stream.open(url(backlog.port(), "/live"), options));
  const Tavrin::Failure end = pullToEnd(stream);
  EXPECT_EQ(end.reason, FailureReason::ConnectTimeout) << end.text();
}

TEST(LiveStreamFailure, ASilentPeerTimesOut) {
  tavrin_test::LoopbackServer server(tavrin_test::LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  LiveStream stream;
  StreamOptions options;
  options.silenceTimeout = 300ms;
  ASSERT_FALSE(stream.open(url(server.port(), "/live"), options));
  const Tavrin::Failure end = pullToEnd(stream);
  EXPECT_EQ(end.reason, FailureReason::SilenceTimeout) << end.text();
  // The request went out, with a Host header.
  EXPECT_NE(server.received().find("GET /live HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.received().find("Host: 127.0.0.1:"), std::string::npos);
}

TEST(LiveStreamFailure, AnUnreadableHeaderIsAMalformedStream) {
  // A part header that never ends (the reader's limit is 500 bytes); the
  // server keeps the connection open, so no peer close comes first.
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n--b\r\n" +
      std::string(600, 'x');
  tavrin_test::ScriptServer server(script, {}, false, true);
  ASSERT_TRUE(server.ok());
  LiveStream stream;
  ASSERT_FALSE(stream.open(url(server.port(), "/live")));
  const Tavrin::Failure end = pullToEnd(stream);
  EXPECT_EQ(end.reason, FailureReason::MalformedStream) << end.text();
}

TEST(LiveStreamFailure, AutoReconnectRetriesAndReports) {
  LiveStream stream;
  std::atomic<int> reconnecting{0};
  stream.onStateChange([&](const Tavrin::StateChange& change) {
    if (change.state == StreamState::Reconnecting &&
        change.failure.reason == FailureReason::Refused) {
      ++reconnecting;
    }
  });
  StreamOptions options;
  options.autoReconnect = true;
  options.reconnectDelay = 50ms;
  ASSERT_FALSE(stream.open(url(tavrin_test::LoopbackServer::freePort(), "/live"), options));
  EXPECT_TRUE(tavrin_test::eventually([&] { return reconnecting.load() >= 3; }));
  stream.close();
  EXPECT_EQ(stream.failure().reason, FailureReason::Refused);
}

// Answers no part stream follows, as bare servers send them: the failure
// names the Content-Type line that came (a longer field holding the name
// before it is not that line), or says none came.
TEST(LiveStreamFailure, AnswersWithoutPartsNameTheirContentType) {
  struct Case {
    const char* script;
    const char* contentType;
    const char* text;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nServer: bare\r\n\r\nhello\n", "",
       "not a multipart stream (no Content-Type) (the 200 answer ended before any part)"},
      {"HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/html\r\n"
       "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n",
       "text/html", "not a multipart stream (Content-Type: text/html)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tavrin_test::ScriptServer server(c.script, {}, true, true);
    ASSERT_TRUE(server.ok());
    LiveStream stream;
    ASSERT_FALSE(stream.open(url(server.port(), "/live")));
    const Tavrin::Failure end = pullToEnd(stream);
    EXPECT_EQ(end.reason, FailureReason::NotMultipart) << end.text();
    EXPECT_EQ(end.contentType, c.contentType);
    EXPECT_EQ(end.text(), c.text);
  }
}

// Parts that are not media inside a declared multipart answer are parts, not
// the answer: an XML notice before the frames is passed over, and an
// octet-stream part without a Config-Type is a frame like the others.
TEST(LiveStreamParts, OtherPartsOfAMultipartAnswerDoNotEndTheStream) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n\r\n";
  const std::string jpeg = "\xff\xd8jpeg-bytes\xff\xd9";
  auto part = [](const std::string& type, const std::string& body) {
    return "--myboundary\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
  };
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> frames;
  };
  const std::string notice = "<?xml version=\"1.0\"?><Event><Motion>1</Motion></Event>";
  const Case cases[] = {
      {"XML notice first",
       head + part("text/xml", notice) + part("image/jpeg", jpeg) +
           part("application/xml", notice) + part("image/jpeg", jpeg),
       {jpeg, jpeg}},
      {"octet-stream first",
       head + part("application/octet-stream", "raw") + part("image/jpeg", jpeg),
       {"raw", jpeg}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_test::ScriptServer server(c.script, {}, true, true);
    ASSERT_TRUE(server.ok());
    LiveStream stream;
    ASSERT_FALSE(stream.open(url(server.port(), "/live")));
    std::vector<std::string> frames;
    const Tavrin::Failure end = pullToEnd(stream, &frames);
    EXPECT_EQ(end.reason, FailureReason::ClosedByPeer) << end.text();
    EXPECT_EQ(frames, c.frames);
  }
}

// A host name is looked up once, by open(): the connection gets the address,
// so no attempt waits for the resolver on a scheduler thread.
TEST(LiveStreamParts, AHostNameIsLookedUpOnceByOpen) {
  tavrin_test::ScriptServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nJPEG\r\n",
      {}, true, true);
  ASSERT_TRUE(server.ok());
  tavrin_test::LogCapture log;
  LiveStream stream;
  ASSERT_FALSE(stream.open("http://localhost:" + std::to_string(server.port()) + "/live"));
  std::vector<std::string> frames;
  pullToEnd(stream, &frames);
  EXPECT_EQ(frames, std::vector<std::string>{"JPEG"});
  EXPECT_EQ(log.count("Connecting to 127.0.0.1:" + std::to_string(server.port())), 1);
  EXPECT_EQ(log.count("Connecting to localhost"), 0);
}

// ---- failures from nginx --------------------------------------------------

class LiveStreamNginx : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (tavrin_test::NginxServer::binary().empty()) {
      return;
    }
    nginx = new tavrin_test::NginxServer();
    nginx->writeFile("htpasswd", "admin:{PLAIN}right\n");
    nginx->writeFile("html/secret/live", "x");
    nginx->writeFile("html/text/live.txt", "Hello, this is not a video stream.\n");
    nginx->writeFile("html/bin/live", std::string(3000, '\x01'));
    nginx->writeFile("html/xml/live", "<?xml version=\"1.0\"?><error>no such camera</error>\n");
    nginx->addServerLine("location /secret/ { auth_basic \"tavrin\"; auth_basic_user_file " +
                         nginx->path("htpasswd") + "; }");
    // Answers end with the connection, as a camera's single answer does.
    nginx->addServerLine(
        "location /text/ { keepalive_timeout 0; types { } default_type text/plain; }");
    nginx->addServerLine("location /bin/ { keepalive_timeout 0; }");
    nginx->addServerLine(
        "location /xml/ { keepalive_timeout 0; types { } default_type application/xml; }");
    started = nginx->start();
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }
  void SetUp() override {
    if (nginx == nullptr) {
      GTEST_SKIP() << "nginx is not installed";
    }
    ASSERT_TRUE(started) << nginx->lastError();
  }
  static Tavrin::Failure run(const std::string& target, StreamOptions options = StreamOptions()) {
    LiveStream stream;
    const Tavrin::Failure opened = stream.open(url(nginx->port(), target), options);
    if (opened) {
      return opened;
    }
    return pullToEnd(stream);
  }
  static tavrin_test::NginxServer* nginx;
  static bool started;
};

tavrin_test::NginxServer* LiveStreamNginx::nginx = nullptr;
bool LiveStreamNginx::started = false;

TEST_F(LiveStreamNginx, WrongCredentialsAre401) {
  StreamOptions options;
  options.auth = Tavrin::Auth::Basic;
  options.user = "admin";
  options.password = "wrong-password";
  const Tavrin::Failure end = run("/secret/live", options);
  EXPECT_EQ(end.reason, FailureReason::HttpStatus);
  EXPECT_EQ(end.httpStatus, 401);
  EXPECT_NE(end.text().find("wrong credentials"), std::string::npos) << end.text();
  EXPECT_EQ(end.text().find("wrong-password"), std::string::npos);
}

TEST_F(LiveStreamNginx, CredentialsFromTheUrlAreSent) {
  LiveStream stream;
  ASSERT_FALSE(stream.open("http://admin:right@127.0.0.1:" + std::to_string(nginx->port()) +
                           "/secret/live"));
  const Tavrin::Failure end = pullToEnd(stream);
  // Past the authorization: the one-byte file is served as octet-stream.
  EXPECT_EQ(end.reason, FailureReason::NotMultipart) << end.text();
  EXPECT_EQ(stream.url().find("right"), std::string::npos) << stream.url();
}

TEST_F(LiveStreamNginx, AMissingPathIs404) {
  const Tavrin::Failure end = run("/no/such/stream");
  EXPECT_EQ(end.reason, FailureReason::HttpStatus);
  EXPECT_EQ(end.httpStatus, 404);
}

TEST_F(LiveStreamNginx, APlainTextAnswerIsNotAMultipartStream) {
  const Tavrin::Failure end = run("/text/live.txt");
  EXPECT_EQ(end.reason, FailureReason::NotMultipart) << end.text();
  EXPECT_EQ(end.contentType, "text/plain");
  // Said as soon as the answer's head is read.
  EXPECT_EQ(end.text(), "not a multipart stream (Content-Type: text/plain)");
}

TEST_F(LiveStreamNginx, AnOctetStreamAnswerIsNotAMultipartStream) {
  const Tavrin::Failure end = run("/bin/live");
  EXPECT_EQ(end.reason, FailureReason::NotMultipart) << end.text();
  EXPECT_EQ(end.contentType, "application/octet-stream");
  EXPECT_EQ(end.text(), "not a multipart stream (Content-Type: application/octet-stream)");
}

TEST_F(LiveStreamNginx, AnXmlAnswerIsNotAMultipartStream) {
  const Tavrin::Failure end = run("/xml/live");
  EXPECT_EQ(end.reason, FailureReason::NotMultipart) << end.text();
  EXPECT_EQ(end.contentType, "application/xml");
  EXPECT_EQ(end.text(),
            "not a multipart stream (Content-Type: application/xml) (an XML document came)");
}

} // namespace
