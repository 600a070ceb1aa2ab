// Signed requests through the client layer against the recorder simulator:
// a session key from its authentication-key request, then requests signed
// with it and the user's password.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim_peer.h"
#include "sim_process.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::Auth;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::LiveStream;

class SignedRequests : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start({"--rate", "100"})) << sim.lastError();
    key = client_test::sessionKey(sim.port(), "admin", "admin");
    ASSERT_EQ(key.size(), 32u);
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(sim.port()) + target;
  }
  Tavrin::StreamOptions signedOptions(const std::string& secret) const {
    Tavrin::StreamOptions options;
    options.auth = Auth::Signed;
    options.sessionKey = key;
    options.secret = secret;
    return options;
  }

  tavrin_sim::SimProcess sim;
  std::string key;
};

TEST_F(SignedRequests, WrongPasswordGetsNoKey) {
  std::string status;
  EXPECT_EQ(client_test::sessionKey(sim.port(), "admin", "nope", &status), "");
  EXPECT_NE(status.find(" 401"), std::string::npos) << status;
}

TEST_F(SignedRequests, SessionKeyFromTheClientLayer) {
  const Tavrin::SessionKeyResult right = Tavrin::requestSessionKey(url("/"), "admin", "admin");
  ASSERT_TRUE(right.ok()) << right.failure.text();
  EXPECT_EQ(right.sessionKey.size(), 32u);
  EXPECT_NE(right.sessionKey, key); // a new key per request

  const Tavrin::SessionKeyResult wrong = Tavrin::requestSessionKey(url("/"), "admin", "nope");
  EXPECT_EQ(wrong.failure.reason, FailureReason::HttpStatus);
  EXPECT_EQ(wrong.failure.httpStatus, 401);
  EXPECT_TRUE(wrong.sessionKey.empty());
}

TEST_F(SignedRequests, LiveStreamWithTheRightSecretStreams) {
  LiveStream stream;
  // The query is signed with the path: both must reach the simulator intact.
  ASSERT_FALSE(stream.open(url("/live?frames=3"), signedOptions("admin")));
  FrameDescriptor frame;
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const LiveStream::Pull pull = stream.next(frame, 100ms);
    if (pull == LiveStream::Pull::Ended) {
      break;
    }
    frames += pull == LiveStream::Pull::Frame ? 1 : 0;
  }
  EXPECT_EQ(frames, 3) << stream.failure().text();
}

TEST_F(SignedRequests, WrongSecretIsAnHttpStatusFailure) {
  LiveStream stream;
  ASSERT_FALSE(stream.open(url("/live"), signedOptions("not-the-password")));
  FrameDescriptor frame;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stream.next(frame, 100ms) != LiveStream::Pull::Ended &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(stream.failure().reason, FailureReason::HttpStatus);
  EXPECT_EQ(stream.failure().httpStatus, 401);
}

TEST_F(SignedRequests, TransactionQueryIsSigned) {
  Tavrin::QueryOptions options;
  options.auth = Auth::Signed;
  options.sessionKey = key;
  options.secret = "admin";
  const Tavrin::QueryResult result =
      Tavrin::runTransactionQuery(url("/transactions?items=4"), options);
  ASSERT_TRUE(result.ok()) << result.failure.text();
  EXPECT_EQ(result.items.size(), 4u);
}

} // namespace
