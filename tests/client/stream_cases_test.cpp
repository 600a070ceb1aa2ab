// How streams, queries and keep-alive channels end against the recorder
// simulator, one row per case: streams as real servers send them (parts
// without length, a part stream under another Content-Type, finite answers
// on a kept-open connection), answers that are not streams, over-long parts,
// and a server that closes, resets or goes silent. Each row gives the frames,
// the state, the reason and the text the caller sees, and how soon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "sim_process.h"
#include "tavrin/client/client.h"
#include "tavrin/client/keep_alive.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tavrin::FailureReason;
using Tavrin::StreamOptions;
using Tavrin::StreamState;

// One simulator for the whole file, as fast as frames can be made.
class StreamCases : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_sim = new tavrin_sim::SimProcess;
    ASSERT_TRUE(s_sim->start({"--no-auth", "--rate", "50", "--width", "160", "--height", "120"}))
        << s_sim->lastError();
  }
  static void TearDownTestSuite() {
    delete s_sim;
    s_sim = nullptr;
  }
  static std::string url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(s_sim->port()) + target;
  }
  static tavrin_sim::SimProcess* s_sim;
};

tavrin_sim::SimProcess* StreamCases::s_sim = nullptr;

enum class Kind { Live, Playback };

struct StreamRow {
  const char* what;
  Kind kind;
  std::string target;
  std::uint64_t frames; // frames pulled before the end
  StreamState state;
  FailureReason reason;
  std::string text; // part of failure().text(); empty: no failure
  std::chrono::milliseconds within{5000};
  std::chrono::milliseconds silence{15000};
  std::uint32_t maxFrameSize = 16u << 20;
  // A reset throws away what the kernel held unread: `frames` is then the
  // most that may come.
  bool resetDropsUnread = false;
};

void PrintTo(const StreamRow& row, std::ostream* out) { *out << row.what; }

struct Outcome {
  std::uint64_t frames = 0;
  bool keyFrames = true; // every JPEG picture a key frame
  bool arrivalsInOrder = true;
  StreamState state = StreamState::Idle;
  Tavrin::Failure failure;
  std::chrono::milliseconds took{0};
};

// Opens the stream, pulls every frame to the end (60 s at most).
template <class Stream> Outcome pullAll(const std::string& target, const StreamRow& row) {
  Stream stream;
  StreamOptions options;
  options.silenceTimeout = row.silence;
  options.maxFrameSize = row.maxFrameSize;
  const Clock::time_point start = Clock::now();
  Outcome outcome;
  EXPECT_FALSE(stream.open(target, options));
  Tavrin::Frame frame;
  std::int64_t lastArrival = 0;
  while (Clock::now() - start < 60s) {
    const typename Stream::Pull pull = stream.next(frame, 100ms);
    if (pull == Stream::Pull::Ended) {
      break;
    }
    if (pull == Stream::Pull::Frame) {
      ++outcome.frames;
      if (frame.descriptor.attr.contentType == "image/jpeg") {
        outcome.keyFrames = outcome.keyFrames && frame.keyFrame;
      }
      outcome.arrivalsInOrder = outcome.arrivalsInOrder && frame.arrivalSteady >= lastArrival &&
                                frame.arrivalWall > 0 && frame.number == outcome.frames;
      lastArrival = frame.arrivalSteady;
    }
  }
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  outcome.state = stream.state();
  outcome.failure = stream.failure();
  return outcome;
}

class StreamRows : public StreamCases, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(StreamRows, EndAsTheRowSays) {
  const StreamRow& row = GetParam();
  const Outcome outcome = row.kind == Kind::Live
                              ? pullAll<Tavrin::LiveStream>(url(row.target), row)
                              : pullAll<Tavrin::PlaybackStream>(url(row.target), row);
  if (row.resetDropsUnread) {
    EXPECT_LE(outcome.frames, row.frames);
  } else {
    EXPECT_EQ(outcome.frames, row.frames);
  }
  EXPECT_TRUE(outcome.keyFrames) << "every JPEG part is a key frame";
  EXPECT_TRUE(outcome.arrivalsInOrder);
  EXPECT_EQ(Tavrin::streamStateName(outcome.state),
            std::string(Tavrin::streamStateName(row.state)));
  EXPECT_EQ(Tavrin::failureReasonName(outcome.failure.reason),
            std::string(Tavrin::failureReasonName(row.reason)))
      << outcome.failure.text();
  if (!row.text.empty()) {
    EXPECT_NE(outcome.failure.text().find(row.text), std::string::npos) << outcome.failure.text();
  }
  EXPECT_LT(outcome.took, row.within);
}

StreamRow ended(const char* what, Kind kind, const std::string& target, std::uint64_t frames) {
  return StreamRow{what, kind, target, frames, StreamState::Ended, FailureReason::None, ""};
}

StreamRow failed(const char* what, Kind kind, const std::string& target, std::uint64_t frames,
                 FailureReason reason, const std::string& text) {
  return StreamRow{what, kind, target, frames, StreamState::Failed, reason, text};
}

StreamRow afterReset(StreamRow row) {
  row.resetDropsUnread = true;
  return row;
}

StreamRow withLimits(StreamRow row, std::chrono::milliseconds silence, std::uint32_t maxFrameSize) {
  row.silence = silence;
  row.maxFrameSize = maxFrameSize;
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRows,
    ::testing::Values(
        ended("parts without Content-Length", Kind::Live, "/live?nolength=1&frames=6", 6),
        ended("parts without Content-Length, audio parts between", Kind::Live,
              "/live?nolength=1&audio=1&frames=3", 6),
        ended("a part stream under application/octet-stream", Kind::Live,
              "/live?ctype=application/octet-stream&frames=6", 6),
        ended("... and without part lengths", Kind::Live,
              "/live?ctype=application/octet-stream&nolength=1&frames=6", 6),
        ended("a finite answer of a given length on a kept-open connection", Kind::Live,
              "/live?finite=1&frames=6", 6),
        ended("a finite chunked answer on a kept-open connection", Kind::Live,
              "/live?finite=1&chunked=1&frames=6", 6),
        ended("a finite octet-stream answer without part lengths, kept open", Kind::Live,
              "/live?finite=1&ctype=application/octet-stream&nolength=1&frames=6", 6),
        ended("the closing delimiter, then the close", Kind::Live, "/live?frames=6", 6),
        failed("a text/html page on a kept-open connection", Kind::Live, "/page", 0,
               FailureReason::NotMultipart, "not a multipart stream (Content-Type: text/html)"),
        failed("a text/plain document on a kept-open connection", Kind::Live,
               "/page?type=text/plain", 0, FailureReason::NotMultipart,
               "not a multipart stream (Content-Type: text/plain)"),
        failed("a reply that is not HTTP", Kind::Live, "/nothttp", 0,
               FailureReason::MalformedStream,
               "the server's reply is not HTTP (\"HELLO from tavrin-sim: "),
        withLimits(failed("a part announcing more than the largest frame size", Kind::Live,
                          "/live?lie=50000000", 0, FailureReason::FrameTooLarge,
                          "bytes, limit 100000 bytes"),
                   15000ms, 100000),
        failed("a close between frames", Kind::Live, "/live?close_after=3", 3,
               FailureReason::ClosedByPeer, "connection closed by the server"),
        afterReset(failed("a reset in the middle of a frame", Kind::Live,
                          "/live?reset_after=3&cut=body", 3, FailureReason::ClosedByPeer,
                          "connection closed by the server")),
        failed("a close in the middle of a part without length", Kind::Live,
               "/live?nolength=1&close_after=3&cut=body", 3, FailureReason::ClosedByPeer,
               "connection closed by the server"),
        withLimits(failed("a stall after the first frame", Kind::Live, "/live?stall_after=1", 1,
                          FailureReason::SilenceTimeout, "silence time-out"),
                   800ms, 16u << 20),
        ended("a recorded span", Kind::Playback, "/playback?start=0&end=200", 10),
        failed("playback on a live path", Kind::Playback, "/live", 0,
               FailureReason::MalformedStream,
               "not a playback answer (boundary tavrinsim, expected myboundary)"),
        failed("playback on a page", Kind::Playback, "/page", 0, FailureReason::NotMultipart,
               "not a multipart stream (Content-Type: text/html)"),
        failed("playback: a reply that is not HTTP", Kind::Playback, "/nothttp", 0,
               FailureReason::MalformedStream, "the server's reply is not HTTP"),
        withLimits(failed("a playback part announcing more than the largest frame size, all sent",
                          Kind::Playback, "/playback?lie=50000000", 0, FailureReason::FrameTooLarge,
                          "bytes, limit 100000 bytes"),
                   15000ms, 100000),
        withLimits(failed("a playback part announcing more than the largest frame size",
                          Kind::Playback, "/playback?lie=50000000&paced=1", 0,
                          FailureReason::FrameTooLarge, "bytes, limit 100000 bytes"),
                   15000ms, 100000)));

struct QueryRow {
  const char* what;
  std::string target;
  std::string text;
};

void PrintTo(const QueryRow& row, std::ostream* out) { *out << row.what; }

class QueryRows : public StreamCases, public ::testing::WithParamInterface<QueryRow> {};

// A query named as soon as the head (or the first bytes) tell what came.
TEST_P(QueryRows, AreNamedAtOnce) {
  const QueryRow& row = GetParam();
  Tavrin::QueryOptions options;
  options.timeout = 20s;
  const Clock::time_point start = Clock::now();
  const Tavrin::QueryResult result = Tavrin::runTransactionQuery(url(row.target), options);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(result.failure.reason, FailureReason::MalformedStream) << result.failure.text();
  EXPECT_NE(result.failure.text().find(row.text), std::string::npos) << result.failure.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryRows,
    ::testing::Values(QueryRow{"a complete HTML page", "/page",
                               "not a transaction list (Content-Type: text/html)"},
                      QueryRow{"an endless frame stream", "/live",
                               "not a transaction list (Content-Type: multipart/x-mixed-replace; "
                               "boundary=tavrinsim)"},
                      QueryRow{"a reply that is not HTTP", "/nothttp",
                               "the server's reply is not HTTP"}));

struct KeepAliveRow {
  const char* what;
  std::string target;
  std::chrono::milliseconds interval;
  FailureReason reason;
  std::string text;
  long heartbeats; // at least
};

void PrintTo(const KeepAliveRow& row, std::ostream* out) { *out << row.what; }

class KeepAliveRows : public StreamCases, public ::testing::WithParamInterface<KeepAliveRow> {};

TEST_P(KeepAliveRows, EndAsTheRowSays) {
  const KeepAliveRow& row = GetParam();
  std::atomic<long> beats{0};
  const Clock::time_point start = Clock::now();
  const Tavrin::Failure failure =
      Tavrin::holdKeepAlive(url(row.target), StreamOptions(), 1500ms, row.interval,
                            [&](long count, double) { beats.store(count); });
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(Tavrin::failureReasonName(failure.reason),
            std::string(Tavrin::failureReasonName(row.reason)))
      << failure.text();
  EXPECT_NE(failure.text().find(row.text), std::string::npos) << failure.text();
  EXPECT_GE(beats.load(), row.heartbeats);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAliveRows,
    ::testing::Values(
        // The interval told is longer than the server's: a busy machine
        // may delay a heartbeat, and the check is not what is timed here.
        KeepAliveRow{"heartbeats every interval", "/keepalive?interval=100", 500ms,
                     FailureReason::None, "no failure", 8},
        KeepAliveRow{"no heartbeat after the answer", "/keepalive?stall_after=0", 200ms,
                     FailureReason::NoHeartbeat, "no heartbeat within two intervals (nothing for",
                     0},
        KeepAliveRow{"heartbeats that stop", "/keepalive?interval=100&stall_after=3", 300ms,
                     FailureReason::NoHeartbeat, "after the last heartbeat, interval 300 ms", 3},
        KeepAliveRow{"a frame stream instead of the channel", "/live", 200ms,
                     FailureReason::MalformedStream,
                     "not a keep-alive answer (Content-Type: multipart/x-mixed-replace", 0}));

} // namespace
