// The client layer names a connection's end by what the connection says of
// it: a stream's silence time-out is one however the close and the time-out
// fall in time, and the one-shot requests (transaction query, session key,
// keep-alive) share one map from ends to failures, also when several threads
// run them at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::LiveStream;
using Tavrin::QueryOptions;
using Tavrin::StreamOptions;
using tavrin_test::LoopbackServer;

Tavrin::Failure pullToEnd(LiveStream& stream) {
  FrameDescriptor frame;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stream.next(frame, 1s) == LiveStream::Pull::Ended) {
      break;
    }
  }
  return stream.failure();
}

// The answer's head came late, then nothing: the connection's silence
// time-out ends it (counted from the last bytes it took as a sign of life),
// while the stream's last event (the head) is more recent. A guess from the
// stream's own quiet time would call this a 200 answer without parts.
TEST(StreamEnd, ASilenceTimeOutIsNamedEvenWhenTheHeadCameLate) {
  LoopbackServer server(LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  LiveStream stream;
  StreamOptions options;
  options.silenceTimeout = 1000ms;
  ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(server.port()) + "/live", options));
  ASSERT_TRUE(server.waitForBytes(4));
  // A slow server: the head shortly before the time-out.
  std::this_thread::sleep_for(800ms);
  server.sendToClients("HTTP/1.1 200 OK\r\n"
                       "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n");
  const Tavrin::Failure end = pullToEnd(stream);
  EXPECT_EQ(end.reason, FailureReason::SilenceTimeout) << end.text();
  EXPECT_NE(end.detail.find("after a 200 answer without any part"), std::string::npos)
      << end.detail;
}

// Accepts connections, reads each request's first bytes, then resets it
// (an abortive close).
class ResetAfterRequest {
public:
  ResetAfterRequest() {
    m_listener = tavrin_test::listenOnLoopback(16, &m_port);
    if (m_listener < 0) {
      return;
    }
    m_thread = std::thread([this] { run(); });
  }
  ~ResetAfterRequest() {
    m_stop.store(true);
    if (m_listener >= 0) {
      shutdown(m_listener, SHUT_RDWR);
    }
    if (m_thread.joinable()) {
      m_thread.join();
    }
    if (m_listener >= 0) {
      ::close(m_listener);
    }
  }
  unsigned short port() const { return m_port; }

private:
  void run() {
    while (!m_stop.load()) {
      const int client = accept(m_listener, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      char buffer[256];
      (void)recv(client, buffer, sizeof buffer, 0);
      linger abortive{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      ::close(client);
    }
  }

  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The same ends through the three one-shot requests: the one map names them
// alike.
TEST(OneShotEnd, RefusedResetAndSilentPeersAreNamedAlike) {
  const unsigned short closed = LoopbackServer::freePort();
  ASSERT_NE(closed, 0);
  ResetAfterRequest reset;
  ASSERT_NE(reset.port(), 0);
  LoopbackServer silent(LoopbackServer::READ_ALL);
  ASSERT_TRUE(silent.ok());
  auto base = [](unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); };

  struct Row {
    const char* what;
    unsigned short port;
    FailureReason reason;
    const char* detail; // a part of it
  };
  const Row rows[] = {
      {"refused", closed, FailureReason::Refused, "127.0.0.1:"},
      {"reset after the request", reset.port(), FailureReason::ClosedByPeer,
       "receive error (Connection reset by peer)"},
      {"silent", silent.port(), FailureReason::Timeout, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QueryOptions query;
    query.connectTimeout = 500ms;
    query.timeout = 500ms;
    const Tavrin::QueryResult listed =
        Tavrin::runTransactionQuery(base(row.port) + "/transactions", query);
    EXPECT_EQ(listed.failure.reason, row.reason) << listed.failure.text();
    EXPECT_NE(listed.failure.detail.find(row.detail), std::string::npos) << listed.failure.detail;

    const Tavrin::SessionKeyResult key =
        Tavrin::requestSessionKey(base(row.port) + "/", "admin", "admin", 800ms);
    EXPECT_EQ(key.failure.reason, row.reason) << key.failure.text();
    EXPECT_NE(key.failure.detail.find(row.detail), std::string::npos) << key.failure.detail;

    const Tavrin::Failure channel =
        Tavrin::holdKeepAlive(base(row.port) + "/keepalive", StreamOptions(), 800ms, nullptr);
    EXPECT_EQ(channel.reason, row.reason) << channel.text();
    EXPECT_NE(channel.detail.find(row.detail), std::string::npos) << channel.detail;
  }
}

// Every one-shot request from several threads at once, against the
// simulator and against a port that refuses: each gets its own outcome.
TEST(OneShotEnd, SeveralThreadsAtOnce) {
  tavrin_sim::SimProcess sim;
  ASSERT_TRUE(sim.start({"--rate", "50"})) << sim.lastError();
  const std::string base = "http://127.0.0.1:" + std::to_string(sim.port());
  const std::string withLogin = "http://admin:admin@127.0.0.1:" + std::to_string(sim.port());
  const unsigned short closed = LoopbackServer::freePort();
  ASSERT_NE(closed, 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed);

  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      auto note = [&](const std::string& what) {
        wrong.fetch_add(1);
        problems[i] += what + "; ";
      };
      for (int round = 0; round < kRounds; ++round) {
        switch ((i + round) % 4) {
        case 0: {
          const Tavrin::QueryResult result =
              Tavrin::runTransactionQuery(withLogin + "/transactions");
          if (result.failure || result.items.empty()) {
            note("query: " + result.failure.text());
          }
          break;
        }
        case 1: {
          const Tavrin::SessionKeyResult key =
              Tavrin::requestSessionKey(base + "/", "admin", "admin", 10s);
          if (key.failure || key.sessionKey.empty()) {
            note("session key: " + key.failure.text());
          }
          break;
        }
        case 2: {
          const Tavrin::Failure channel =
              Tavrin::holdKeepAlive(withLogin + "/keepalive", StreamOptions(), 300ms, nullptr);
          if (channel) {
            note("keep-alive: " + channel.text());
          }
          break;
        }
        default: {
          const Tavrin::QueryResult result = Tavrin::runTransactionQuery(refused + "/transactions");
          if (result.failure.reason != FailureReason::Refused) {
            note("refused query: " + result.failure.text());
          }
          break;
        }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(problems[i].empty()) << "thread " << i << ": " << problems[i];
  }
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
