// PlaybackStream against the recorder simulator's recorded spans: every part
// arrives, the file name is told, the span ends in state Ended; a span cut
// short and a refused login are failures with their reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_peer.h"
#include "sim_process.h"
#include "support/nginx_server.h"
#include "support/script_server.h"
#include "support/wait.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::PlaybackStream;
using Tavrin::StreamState;

class PlaybackSim : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(sim.start({"--rate", "10"})) << sim.lastError(); }
  std::string url(const std::string& target, const std::string& credentials = "admin:admin@") {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(sim.port()) + target;
  }
  // Pulls to the end; the frames' first two bytes each.
  static std::vector<std::string> pullAll(PlaybackStream& stream) {
    std::vector<std::string> heads;
    FrameDescriptor frame;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const PlaybackStream::Pull pull = stream.next(frame, 100ms);
      if (pull == PlaybackStream::Pull::Ended) {
        return heads;
      }
      if (pull == PlaybackStream::Pull::Frame) {
        heads.emplace_back(reinterpret_cast<const char*>(frame.data.holder->getData()),
                           frame.size < 2 ? frame.size : 2);
      }
    }
    ADD_FAILURE() << "the span did not end";
    return heads;
  }

  tavrin_sim::SimProcess sim;
};

TEST_F(PlaybackSim, WholeSpanThenEnded) {
  PlaybackStream stream;
  ASSERT_FALSE(stream.open(url("/playback?start=1000000&end=1003000")));
  const std::vector<std::string> heads = pullAll(stream);
  EXPECT_EQ(stream.state(), StreamState::Ended) << stream.failure().text();
  EXPECT_FALSE(stream.failure());
  ASSERT_EQ(heads.size(), 30u); // 3 s at 10 frames per second
  for (const std::string& head : heads) {
    EXPECT_EQ(head, "\xff\xd8");
  }
  EXPECT_FALSE(stream.fileName().empty());
  EXPECT_EQ(stream.framesReceived(), 30u);
}

TEST_F(PlaybackSim, PushFormTellsFileNamesAndTheEnd) {
  PlaybackStream stream;
  std::atomic<int> frames{0};
  std::atomic<int> names{0};
  std::atomic<bool> ended{false};
  stream.onFrame([&](const FrameDescriptor&) { ++frames; });
  stream.onFileName([&](const std::string& name) { names += name.empty() ? 0 : 1; });
  stream.onStateChange([&](const Tavrin::StateChange& change) {
    if (change.state == StreamState::Ended) {
      ended.store(true);
    }
  });
  ASSERT_FALSE(stream.open(url("/playback?start=0&end=1000&length=1")));
  ASSERT_TRUE(tavrin_test::eventually([&] { return ended.load(); }, 20000))
      << stream.failure().text();
  EXPECT_EQ(frames.load(), 10);
  EXPECT_GE(names.load(), 1);
}

TEST_F(PlaybackSim, Failures) {
  struct Case {
    const char* target;
    const char* credentials;
    FailureReason reason;
    int status;
  };
  const Case cases[] = {
      {"/playback?start=0&end=3000&close_after=4", "admin:admin@", FailureReason::ClosedByPeer, 0},
      {"/playback?start=0&end=1000", "admin:wrong@", FailureReason::HttpStatus, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    PlaybackStream stream;
    ASSERT_FALSE(stream.open(url(c.target, c.credentials)));
    pullAll(stream);
    EXPECT_EQ(stream.state(), StreamState::Failed);
    EXPECT_EQ(stream.failure().reason, c.reason) << stream.failure().text();
    EXPECT_EQ(stream.failure().httpStatus, c.status);
  }
}

TEST_F(PlaybackSim, SignedSpan) {
  const std::string key = client_test::sessionKey(sim.port(), "admin", "admin");
  ASSERT_FALSE(key.empty());
  Tavrin::StreamOptions options;
  options.auth = Tavrin::Auth::Signed;
  options.sessionKey = key;
  options.secret = "admin";
  PlaybackStream stream;
  ASSERT_FALSE(stream.open(url("/playback?start=0&end=500", ""), options));
  EXPECT_EQ(pullAll(stream).size(), 5u);
  EXPECT_EQ(stream.state(), StreamState::Ended) << stream.failure().text();
}

TEST_F(PlaybackSim, CloseFromAnotherThreadWhilePaced) {
  PlaybackStream stream;
  ASSERT_FALSE(stream.open(url("/playback?start=0&end=60000&paced=1")));
  FrameDescriptor frame;
  ASSERT_EQ(stream.next(frame, 10s), PlaybackStream::Pull::Frame);
  std::thread closer([&] { stream.close(); });
  closer.join();
  EXPECT_EQ(stream.state(), StreamState::Closed);
}

// Answers that are no span, from nginx (files served whole, then the
// connection closes) and from bare servers (one names no type, one names a
// longer field holding "Content-Type" first): each fails as not multipart
// and names the Content-Type that came.
TEST(PlaybackNotMultipart, NamesTheContentTypeThatCame) {
  if (tavrin_test::NginxServer::binary().empty()) {
    GTEST_SKIP() << "nginx is not installed";
  }
  tavrin_test::NginxServer nginx;
  nginx.writeFile("html/text/span", "Hello, this is not a recorded span.\n");
  nginx.writeFile("html/xml/span", "<?xml version=\"1.0\"?><error>no recording</error>\n");
  nginx.writeFile("html/bin/span", std::string(3000, '\x01'));
  nginx.addServerLine(
      "location /text/ { keepalive_timeout 0; types { } default_type text/plain; }");
  nginx.addServerLine("location /xml/ { keepalive_timeout 0; types { } "
                      "default_type \"text/xml; charset=utf-8\"; }");
  nginx.addServerLine("location /bin/ { keepalive_timeout 0; types { } "
                      "default_type application/octet-stream; }");
  ASSERT_TRUE(nginx.start()) << nginx.lastError();
  tavrin_test::ScriptServer bare("HTTP/1.0 200 OK\r\nServer: bare\r\n\r\nhello\n", {}, true, true);
  ASSERT_TRUE(bare.ok());
  tavrin_test::ScriptServer nosniff(
      "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/html\r\n"
      "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n",
      {}, true, true);
  ASSERT_TRUE(nosniff.ok());

  struct Case {
    unsigned short port;
    const char* target;
    const char* contentType;
    const char* text;
  };
  const Case cases[] = {
      {nginx.port(), "/text/span", "text/plain",
       "not a multipart stream (Content-Type: text/plain)"},
      {nginx.port(), "/xml/span", "text/xml; charset=utf-8",
       "not a multipart stream (Content-Type: text/xml; charset=utf-8) (an XML document came)"},
      {nginx.port(), "/bin/span", "application/octet-stream",
       "not a multipart stream (Content-Type: application/octet-stream)"},
      {bare.port(), "/span", "",
       "not a multipart stream (no Content-Type) (the 200 answer ended before any part)"},
      {nosniff.port(), "/span", "text/html", "not a multipart stream (Content-Type: text/html)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    PlaybackStream stream;
    ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(c.port) + c.target));
    FrameDescriptor frame;
    ASSERT_TRUE(tavrin_test::eventually(
        [&] { return stream.next(frame, 100ms) == PlaybackStream::Pull::Ended; }, 20000));
    EXPECT_EQ(stream.state(), StreamState::Failed);
    const Tavrin::Failure end = stream.failure();
    EXPECT_EQ(end.reason, FailureReason::NotMultipart) << end.text();
    EXPECT_EQ(end.contentType, c.contentType);
    EXPECT_EQ(end.text(), c.text);
  }
}

} // namespace
