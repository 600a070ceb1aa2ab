// What the client layer sends (the Host it names, header values it refuses)
// and how it reads one-shot answers and long playback parts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"
#include "support/loopback_server.h"
#include "support/script_server.h"
#include "support/wait.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::QueryOptions;
using Tavrin::QueryResult;
using tavrin_test::ScriptServer;

std::string readData(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hex(std::size_t value, bool upper) {
  char text[32];
  std::snprintf(text, sizeof text, upper ? "%zX" : "%zx", value);
  return text;
}

// `body` in chunks of `size` bytes, with an extension and a trailer.
std::string chunked(const std::string& body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    out +=
        hex(piece.size(), at % 2 == 0) + (at == 0 ? ";name=value" : "") + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\nX-Trailer: yes\r\n\r\n";
}

QueryResult query(const ScriptServer& server, const std::string& host = "127.0.0.1") {
  QueryOptions options;
  options.timeout = 10s;
  return Tavrin::runTransactionQuery(
      "http://" + host + ":" + std::to_string(server.port()) + "/transactions", options);
}

TEST(ClientQuery, ReadsEveryFramingOfTheAnswer) {
  const std::string xml = readData("xml/ordered_items.xml");
  ASSERT_FALSE(xml.empty());
  struct Case {
    const char* name;
    std::string script;
    bool closeAtEnd;
  };
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(xml, 7), false},
      {"chunked over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(xml, 100),
       false},
      {"to the close", "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml, true},
      {"length, kept open",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: " +
           std::to_string(xml.size()) + "\r\n\r\n" + xml,
       false},
  };
  for (const Case& c : cases) {
    for (const ScriptServer::Split split :
         {ScriptServer::WHOLE, ScriptServer::RANDOM, ScriptServer::BYTE_BY_BYTE}) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
      ScriptServer server(c.script, ScriptServer::pieces(c.script.size(), split, 7), c.closeAtEnd,
                          true);
      ASSERT_TRUE(server.ok());
      const QueryResult result = query(server);
      ASSERT_TRUE(result.ok()) << result.failure.text();
      EXPECT_EQ(result.httpStatus, 200);
      ASSERT_EQ(result.items.size(), 3u);
      EXPECT_EQ(result.items[1].time, 100);
    }
  }
}

TEST(ClientQuery, AnswersThatGiveNoListSayWhy) {
  struct Case {
    std::string script;
    FailureReason reason;
    int status;
    const char* detail;
  };
  const std::string unknownRoot = readData("xml/unknown_root.xml");
  const std::string errorDocument = readData("xml/error_answer.xml");
  const Case cases[] = {
      {"HELLO \x1b]0;title\x07 there\r\n", FailureReason::MalformedStream, 0,
       "the server's reply is not HTTP (\"HELLO \\x1b]0;title\\x07 there\\x0d\\x0a\")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(unknownRoot.size()) + "\r\n\r\n" +
           unknownRoot,
       FailureReason::MalformedStream, 200,
       "not a transaction list (root element <statusResponse>)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(errorDocument.size()) + "\r\n\r\n" +
           errorDocument,
       FailureReason::MalformedStream, 200, "error document"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       FailureReason::MalformedStream, 0, "not a hexadecimal number"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
       FailureReason::MalformedStream, 0, "longer than its size"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde",
       FailureReason::MalformedStream, 0, "not one number"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>",
       FailureReason::MalformedStream, 200, "not a transaction list (Content-Type: text/html)"},
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n",
       FailureReason::HttpStatus, 404, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<short/>", FailureReason::MalformedStream, 0,
       "ended before the answer was complete"},
      {"", FailureReason::ClosedByPeer, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 60));
    ScriptServer server(c.script, {}, true, true);
    ASSERT_TRUE(server.ok());
    const QueryResult result = query(server);
    EXPECT_EQ(result.failure.reason, c.reason) << result.failure.text();
    EXPECT_EQ(result.httpStatus, c.status);
    EXPECT_NE(result.failure.detail.find(c.detail), std::string::npos) << result.failure.detail;
    EXPECT_TRUE(result.items.empty());
  }
}

TEST(ClientQuery, ReadsTheSimulatorsChunkedAnswers) {
  tavrin_sim::SimProcess sim;
  ASSERT_TRUE(sim.start()) << sim.lastError();
  const std::string base = "http://admin:admin@127.0.0.1:" + std::to_string(sim.port());
  const QueryResult plain = Tavrin::runTransactionQuery(base + "/transactions");
  const QueryResult chunks = Tavrin::runTransactionQuery(base + "/transactions?chunked=1");
  ASSERT_TRUE(plain.ok()) << plain.failure.text();
  ASSERT_TRUE(chunks.ok()) << chunks.failure.text();
  EXPECT_GT(chunks.items.size(), 0u);
  EXPECT_EQ(chunks.items.size(), plain.items.size());
}

TEST(ClientRequests, TheHostHeaderNamesTheUrlsHost) {
  const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  {
    ScriptServer server(answer, {}, true, true);
    ASSERT_TRUE(server.ok());
    const QueryResult result = query(server, "localhost");
    EXPECT_EQ(result.httpStatus, 404) << result.failure.text();
    EXPECT_NE(
        server.request().find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
        std::string::npos)
        << server.request();
  }
  {
    ScriptServer server(answer, {}, true, true);
    ASSERT_TRUE(server.ok());
    Tavrin::LiveStream stream;
    ASSERT_FALSE(stream.open("http://localhost:" + std::to_string(server.port()) + "/video"));
    ASSERT_TRUE(tavrin_test::eventually([&] { return server.sent(); }));
    EXPECT_NE(
        server.request().find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
        std::string::npos)
        << server.request();
  }
}

TEST(ClientRequests, HeaderValuesWithLineBreaksAreRefusedBeforeConnecting) {
  tavrin_test::LoopbackServer server(tavrin_test::LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  for (const char* type : {"text/xml\r\nX-Injected: 1", "text/xml\nX: 1", "text/\x01xml"}) {
    QueryOptions options;
    options.body = "<query/>";
    options.contentType = type;
    const QueryResult result = Tavrin::runTransactionQuery(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/transactions", options);
    EXPECT_EQ(result.failure.reason, FailureReason::InvalidOption) << result.failure.text();
    EXPECT_EQ(result.failure.text().find('\n'), std::string::npos) << result.failure.text();
  }
  // A user name with a colon given as an option (the URL's is refused as a URL).
  QueryOptions options;
  options.auth = Tavrin::Auth::Basic;
  options.user = "us:er";
  options.password = "pw";
  const QueryResult result = Tavrin::runTransactionQuery(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/transactions", options);
  EXPECT_EQ(result.failure.reason, FailureReason::InvalidOption) << result.failure.text();
  EXPECT_EQ(server.acceptedCount(), 0);
}

// A playback answer with one part of `length` bytes announced and `body` sent.
std::string playbackAnswer(std::uint64_t length, const std::string& body, bool closing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n\r\n"
         "--myboundary\r\ncontent-type: video/h264\r\ncontent-Length: " +
         std::to_string(length) + "\r\n\r\n" + body + (closing ? "\r\n--myboundary--\r\n" : "");
}

TEST(ClientPlayback, APartLongerThanAPieceIsOneFrame) {
  std::string body(13u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  }
  ScriptServer server(playbackAnswer(body.size(), body, true), {}, true, true);
  ASSERT_TRUE(server.ok());
  Tavrin::PlaybackStream stream;
  ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(server.port()) + "/playback"));
  std::vector<FrameDescriptor> frames;
  FrameDescriptor frame;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto pull = stream.next(frame, 100ms);
    if (pull == Tavrin::PlaybackStream::Pull::Ended) {
      break;
    }
    if (pull == Tavrin::PlaybackStream::Pull::Frame) {
      frames.push_back(frame);
    }
  }
  EXPECT_EQ(stream.state(), Tavrin::StreamState::Ended) << stream.failure().text();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size, body.size());
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(frames[0].data.holder->getData()), frames[0].size),
      body);
  EXPECT_EQ(frames[0].attr.contentType, "video/h264");
}

TEST(ClientPlayback, APartOverTheLimitFailsWithoutQueuingPieces) {
  // Two billion bytes announced; the first piece's worth is sent, then the
  // server waits.
  ScriptServer server(playbackAnswer(2000000000, std::string(12u << 20, 'x'), false), {}, false,
                      true);
  ASSERT_TRUE(server.ok());
  Tavrin::PlaybackStream stream;
  ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(server.port()) + "/playback"));
  FrameDescriptor frame;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         stream.next(frame, 100ms) != Tavrin::PlaybackStream::Pull::Ended) {
  }
  EXPECT_EQ(stream.state(), Tavrin::StreamState::Failed);
  EXPECT_EQ(stream.failure().reason, FailureReason::FrameTooLarge) << stream.failure().text();
  EXPECT_NE(stream.failure().detail.find("2000000000"), std::string::npos);
  EXPECT_NE(stream.failure().detail.find(std::to_string(16u << 20)), std::string::npos);
  EXPECT_EQ(stream.framesReceived(), 0u);
}

} // namespace

namespace {

TEST(ClientRedirects, FollowedWithinBoundsAndCredentialsStayHome) {
  tavrin_sim::SimProcess home;
  tavrin_sim::SimProcess other;
  tavrin_sim::SimProcess open;
  ASSERT_TRUE(home.start({"--rate", "50"})) << home.lastError();
  ASSERT_TRUE(other.start({"--rate", "50", "--auth", "digest"})) << other.lastError();
  ASSERT_TRUE(open.start({"--rate", "50", "--no-auth"})) << open.lastError();
  const std::string base = "http://admin:admin@127.0.0.1:" + std::to_string(home.port());
  const std::string otherLive = "http://127.0.0.1:" + std::to_string(other.port()) + "/live";
  const std::string openLive = "http://127.0.0.1:" + std::to_string(open.port()) + "/live";
  struct Case {
    std::string target;
    int maxRedirects;
    FailureReason reason; // None: frames (and items) come
    const char* detail;
  };
  const Case cases[] = {
      {"/redirect?code=301&to=/live", 5, FailureReason::None, ""},
      {"/redirect?code=308&to=live", 5, FailureReason::None, ""},
      {"/redirect?code=302&to=" + openLive, 5, FailureReason::None, ""},
      // The other host asks for credentials: those of the URL are not its.
      {"/redirect?code=307&to=" + otherLive, 5, FailureReason::AuthenticationRequired, ""},
      {"/redirect?loop=1", 5, FailureReason::TooManyRedirects, "/redirect?loop=1"},
      {"/redirect?code=302&to=/live", 0, FailureReason::HttpStatus, ""},
      {"/redirect?code=302&to=ftp://x/", 5, FailureReason::InvalidUrl, "unsupported scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Tavrin::StreamOptions options;
    options.maxRedirects = c.maxRedirects;
    std::vector<int> statuses;
    std::mutex mutex;
    Tavrin::LiveStream stream;
    stream.onStatus([&](int status) {
      std::lock_guard<std::mutex> guard(mutex);
      statuses.push_back(status);
    });
    ASSERT_FALSE(stream.open(base + c.target, options));
    if (c.reason == FailureReason::None) {
      FrameDescriptor frame;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int frames = 0;
      while (frames < 3 && std::chrono::steady_clock::now() < deadline) {
        frames += stream.next(frame, 100ms) == Tavrin::LiveStream::Pull::Frame ? 1 : 0;
      }
      EXPECT_EQ(frames, 3) << stream.failure().text();
      std::lock_guard<std::mutex> guard(mutex);
      ASSERT_GE(statuses.size(), 2u);
      EXPECT_GE(statuses.front(), 301);
      EXPECT_EQ(statuses.back(), 200);
    } else {
      EXPECT_TRUE(
          tavrin_test::eventually([&] { return stream.state() == Tavrin::StreamState::Failed; }));
      EXPECT_EQ(stream.failure().reason, c.reason) << stream.failure().text();
      EXPECT_NE(stream.failure().detail.find(c.detail), std::string::npos)
          << stream.failure().text();
    }
  }
  // Queries: followed, and bounded the same way.
  QueryOptions options;
  QueryResult result =
      Tavrin::runTransactionQuery(base + "/redirect?code=303&to=/transactions", options);
  EXPECT_TRUE(result.ok()) << result.failure.text();
  EXPECT_GT(result.items.size(), 0u);
  result = Tavrin::runTransactionQuery(base + "/redirect?loop=1", options);
  EXPECT_EQ(result.failure.reason, FailureReason::TooManyRedirects) << result.failure.text();
  result = Tavrin::runTransactionQuery(
      base + "/redirect?to=http://127.0.0.1:" + std::to_string(other.port()) + "/transactions",
      options);
  EXPECT_EQ(result.failure.reason, FailureReason::AuthenticationRequired) << result.failure.text();
}

} // namespace

namespace {

bool hasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(ClientIpv6, LiteralsAndNamesWithBothFamilies) {
  if (!hasIpv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  tavrin_sim::SimProcess sim; // listens on 127.0.0.1 and [::1]
  ASSERT_TRUE(sim.start({"--rate", "50"})) << sim.lastError();
  const std::string v6 = "http://admin:admin@[::1]:" + std::to_string(sim.port());
  Tavrin::LiveStream stream;
  ASSERT_FALSE(stream.open(v6 + "/live"));
  FrameDescriptor frame;
  EXPECT_EQ(stream.next(frame, 10s), Tavrin::LiveStream::Pull::Frame) << stream.failure().text();
  const QueryResult result = Tavrin::runTransactionQuery(v6 + "/transactions");
  EXPECT_TRUE(result.ok()) << result.failure.text();
  // A server on the IPv4 loopback only: "localhost" reaches it whichever
  // family the resolver gives first.
  const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  ScriptServer v4only(answer, {}, true, true);
  ASSERT_TRUE(v4only.ok());
  const QueryResult named =
      Tavrin::runTransactionQuery("http://localhost:" + std::to_string(v4only.port()) + "/x");
  EXPECT_EQ(named.httpStatus, 404) << named.failure.text();
}

TEST(ClientIpv6, TheHostHeaderBracketsALiteral) {
  Tavrin::Url url;
  std::string error;
  ASSERT_TRUE(Tavrin::parseUrl("http://[::1]:8080/x", url, error)) << error;
  EXPECT_EQ(url.authority(), "[::1]:8080");
}

} // namespace

namespace {

TEST(ClientStreams, APageOnAKeptOpenConnectionIsNamedAtOnce) {
  for (const char* type : {"text/html; charset=utf-8", "text/plain", "application/json"}) {
    SCOPED_TRACE(type);
    ScriptServer server(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
                            "\r\nContent-Length: 5\r\n\r\nhello",
                        {}, false, true);
    ASSERT_TRUE(server.ok());
    Tavrin::LiveStream stream;
    ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    // Well before the 15 s silence time-out: the head says it all.
    EXPECT_TRUE(tavrin_test::eventually(
        [&] { return stream.state() == Tavrin::StreamState::Failed; }, 5000));
    EXPECT_EQ(stream.failure().text(),
              std::string("not a multipart stream (Content-Type: ") + type + ")");
  }
}

} // namespace
