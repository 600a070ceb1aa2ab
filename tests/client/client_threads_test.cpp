// The client layer's any-thread calls made from several threads at once
// (open, close, next, the getters, the destructor), and what a close from a
// handler must do to the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "support/loopback_server.h"
#include "support/wait.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FrameDescriptor;
using Tavrin::LiveStream;
using Tavrin::PlaybackStream;
using Tavrin::StreamOptions;
using Tavrin::StreamState;

// Starts `count` threads that each wait for the others, then run body(i).
template <class Body> void together(int count, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < count) {
        std::this_thread::yield();
      }
      body(i);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

class ClientThreads : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(sim.start({"--rate", "100"})) << sim.lastError(); }
  std::string url(const std::string& target) {
    return "http://admin:admin@127.0.0.1:" + std::to_string(sim.port()) + target;
  }
  tavrin_sim::SimProcess sim;
};

TEST_F(ClientThreads, SeveralThreadsCloseOneStreamAtOnce) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    LiveStream live;
    PlaybackStream playback;
    ASSERT_FALSE(live.open(url("/live")));
    // Paced: the span cannot end before the close.
    ASSERT_FALSE(playback.open(url("/playback?start=1000000&end=1100000&paced=1")));
    if (round % 2 == 0) {
      FrameDescriptor frame;
      live.next(frame, 2s); // sometimes close while frames flow
    }
    together(4, [&](int i) {
      if (i % 2 == 0) {
        live.close();
      } else {
        playback.close();
      }
    });
    EXPECT_EQ(live.state(), StreamState::Closed);
    EXPECT_EQ(playback.state(), StreamState::Closed);
  }
}

TEST_F(ClientThreads, CloseDuringOpenCancelsOrStopsIt) {
  int cancelled = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto stream = std::make_unique<LiveStream>();
    Tavrin::Failure opened;
    together(2, [&](int i) {
      if (i == 0) {
        opened = stream->open(url("/live"));
      } else {
        if (round % 3 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
        }
        stream->close();
      }
    });
    if (opened) {
      ++cancelled;
      EXPECT_EQ(opened.reason, Tavrin::FailureReason::NotSupported) << opened.text();
    }
    // Whoever came first, the stream ends closed and nothing is left running.
    EXPECT_EQ(stream->state(), StreamState::Closed);
    // Frames queued before the close may still be pulled; then it has ended.
    FrameDescriptor frame;
    LiveStream::Pull pull;
    while ((pull = stream->next(frame, 0ms)) == LiveStream::Pull::Frame) {
    }
    EXPECT_EQ(pull, LiveStream::Pull::Ended);
    stream.reset();
  }
  RecordProperty("cancelled_before_connect", cancelled);
}

TEST_F(ClientThreads, RandomCallsFromSeveralThreads) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto stream = std::make_unique<LiveStream>();
    ASSERT_FALSE(stream->open(url("/live")));
    std::atomic<std::uint64_t> pulled{0};
    together(4, [&](int i) {
      std::mt19937 random(static_cast<unsigned>(round * 10 + i));
      const auto end = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < end) {
        FrameDescriptor frame;
        switch (random() % 8) {
        case 0:
          if (random() % 20 == 0) {
            stream->close();
          }
          break;
        case 1:
          (void)stream->failure().text();
          (void)stream->url();
          break;
        case 2:
          (void)stream->state();
          (void)stream->framesReceived();
          (void)stream->framesDropped();
          break;
        default:
          if (stream->next(frame, std::chrono::milliseconds(random() % 20)) ==
              LiveStream::Pull::Frame) {
            EXPECT_GT(frame.size, 0u);
            pulled.fetch_add(1);
          }
          break;
        }
      }
    });
    stream.reset(); // the destructor after all that
  }
}

// A peer that connects and then says nothing.
TEST(ClientNext, TheLongestTimeoutWaitsUntilTheStreamEnds) {
  tavrin_test::LoopbackServer server(tavrin_test::LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  LiveStream stream;
  StreamOptions options;
  options.silenceTimeout = 0ms;
  ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(server.port()) + "/", options));
  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    stream.close();
  });
  FrameDescriptor frame;
  const LiveStream::Pull pull = stream.next(frame, std::chrono::milliseconds::max());
  const auto waited = std::chrono::steady_clock::now() - start;
  closer.join();
  EXPECT_EQ(pull, LiveStream::Pull::Ended);
  // It waited for the close, instead of returning at once from an
  // overflowed deadline.
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(stream.next(frame, std::chrono::milliseconds::min()), LiveStream::Pull::Ended);
}

// One connection at a time: reads the request, then sends a multipart answer
// part after part until the client goes; tells when it saw the client close.
class EndlessPartServer {
public:
  EndlessPartServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~EndlessPartServer() {
    m_stop.store(true);
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) {
      m_thread.join();
    }
    ::close(m_listener);
  }
  unsigned short port() const { return m_port; }
  bool clientGone() const { return m_gone.load(); }

private:
  void run() {
    const int client = ::accept(m_listener, nullptr, nullptr);
    if (client < 0) {
      return;
    }
    std::string request;
    char byte = 0;
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1) {
      request.push_back(byte);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                      "boundary=b\r\n\r\n";
    const std::string part = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nabcd\r\n";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!m_stop.load() && std::chrono::steady_clock::now() < end) {
      out += part;
      if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        m_gone.store(true);
        break;
      }
      out.clear();
      // A client that has closed shows as readable with nothing to read.
      char peek = 0;
      if (::recv(client, &peek, 1, MSG_DONTWAIT) == 0) {
        m_gone.store(true);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ::close(client);
  }

  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_gone{false};
  std::thread m_thread;
};

TEST(ClientHandlers, CloseFromTheFrameHandlerStopsTheConnection) {
  EndlessPartServer server;
  ASSERT_NE(server.port(), 0);
  LiveStream stream;
  std::atomic<int> frames{0};
  stream.onFrame([&](const FrameDescriptor&) {
    frames.fetch_add(1);
    stream.close();
  });
  ASSERT_FALSE(stream.open("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(tavrin_test::eventually([&] { return frames.load() > 0; }));
  // The stream object lives on: the connection itself must be gone.
  EXPECT_TRUE(tavrin_test::eventually([&] { return server.clientGone(); }));
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ(stream.state(), StreamState::Closed);
}

} // namespace

namespace {

TEST(ClientFrames, CarryTheirArrivalTimeKeyFrameMarkAndNumber) {
  tavrin_sim::SimProcess sim;
  ASSERT_TRUE(sim.start({"--rate", "50"})) << sim.lastError();
  LiveStream stream;
  ASSERT_FALSE(stream.open("http://admin:admin@127.0.0.1:" + std::to_string(sim.port()) + "/live"));
  const auto wallBefore = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  std::vector<Tavrin::Frame> frames;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (frames.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    Tavrin::Frame frame;
    if (stream.next(frame, 100ms) == LiveStream::Pull::Frame) {
      frames.push_back(frame);
    }
  }
  ASSERT_EQ(frames.size(), 5u) << stream.failure().text();
  const auto steadyNow = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].number, i + 1);
    EXPECT_TRUE(frames[i].keyFrame);
    EXPECT_GT(frames[i].descriptor.size, 0u);
    EXPECT_LE(frames[i].arrivalSteady, steadyNow);
    EXPECT_GE(frames[i].arrivalWall, wallBefore - 1000000);
    if (i > 0) {
      EXPECT_GT(frames[i].arrivalSteady, frames[i - 1].arrivalSteady);
    }
  }
}

} // namespace
