// The fault matrix: every fault option of the simulator against the live
// stream reader (TcpConnect + ZoStreamReader), the playback reader
// (TcpConnect + PlaybackReaderOrvik) and the HTTP/XML readers
// (TcpConnect + HttpClientReader + XmlReader). Each case waits for the event
// or connection state the fault must lead to, checks what was delivered, and
// that the pools' buffers in use are back at their level once the
// connection and the reader are gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_client.h"
#include "sim_process.h"

namespace {

using sim_test::Recorder;
using Tavrin::HttpClientReader;
using Tavrin::PlaybackReaderOrvik;
using Tavrin::TcpConnect;
using Tavrin::XmlReader;
using Tavrin::ZoStreamReader;
using tavrin_sim::SimProcess;

enum class Kind { LIVE, PLAYBACK, XML };

struct MatrixCase {
  const char* name;
  Kind kind;
  std::string target;
  bool autoReconnect;
  std::int64_t silenceUs; // 0: no silence time-out
  // Done when this holds (waited for up to 20 s).
  std::function<bool(const Recorder&)> done;
  // Checks what arrived.
  std::function<void(const Recorder&)> check;
};

void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.name; }

const char kSmall[] = "width=64&height=64&rate=0";

int liveCount(const Recorder& r, int event) { return r.count("http", event); }

bool liveEnded(const Recorder& r) { return liveCount(r, ZoStreamReader::LIVE_SOCKET_ERROR) >= 1; }

// The pictures delivered with `frameEvent` (LIVE_FRAME, PLAYBACK_FRAME).
std::vector<std::string> framesOf(const Recorder& r, int frameEvent) {
  std::vector<std::string> frames;
  for (const sim_test::Event& e : r.events()) {
    if (e.event == frameEvent && e.reader == "http") {
      frames.push_back(e.bytes);
    }
  }
  return frames;
}

// The numbers drawn in them (-1 for a picture that does not decode or read).
std::vector<long long> numbersOf(const Recorder& r, int frameEvent) {
  std::vector<long long> numbers;
  for (const std::string& bytes : framesOf(r, frameEvent)) {
    std::vector<unsigned char> grey;
    int width = 0;
    int height = 0;
    numbers.push_back(sim_test::decodeGrey(bytes, grey, width, height)
                          ? sim_test::readNumber(grey, width, height)
                          : -1);
  }
  return numbers;
}

std::vector<long long> liveNumbers(const Recorder& r) {
  return numbersOf(r, ZoStreamReader::LIVE_FRAME);
}
std::vector<std::string> liveFrames(const Recorder& r) {
  return framesOf(r, ZoStreamReader::LIVE_FRAME);
}

// Whole, numbered pictures 0 .. count - 1 (one digit at 64 pixels), then the
// end of the stream.
void expectPictures(const Recorder& r, int count) {
  std::vector<long long> expected;
  for (int i = 0; i < count; ++i) {
    expected.push_back(i % 10);
  }
  EXPECT_EQ(liveNumbers(r), expected);
  EXPECT_EQ(liveCount(r, ZoStreamReader::LIVE_SOCKET_ERROR), 1);
}

bool connectionEnded(const Recorder& r) {
  return r.sawState(TcpConnect::STATE_CLOSED) || r.sawState(TcpConnect::STATE_FAILED);
}

void expectResetAfter3(const Recorder& r) {
  const std::vector<long long> numbers = liveNumbers(r);
  const std::vector<long long> all{0, 1, 2};
  ASSERT_LE(numbers.size(), 3u);
  EXPECT_EQ(numbers, std::vector<long long>(all.begin(), all.begin() + numbers.size()));
  EXPECT_LE(liveCount(r, ZoStreamReader::LIVE_SOCKET_ERROR), 1);
}

int playbackCount(const Recorder& r, int event) { return r.count("http", event); }

bool playbackEnded(const Recorder& r) {
  return playbackCount(r, PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR) >= 1 || connectionEnded(r);
}

std::vector<long long> playbackNumbers(const Recorder& r) {
  return numbersOf(r, PlaybackReaderOrvik::PLAYBACK_FRAME);
}
std::vector<std::string> playbackFrames(const Recorder& r) {
  return framesOf(r, PlaybackReaderOrvik::PLAYBACK_FRAME);
}

// The stream was cut after 3 parts: whole pictures up to the cut (a reset may
// lose bytes not yet read), never the closing delimiter.
void expectPlaybackCutAfter3(const Recorder& r) {
  const std::vector<long long> numbers = playbackNumbers(r);
  const std::vector<long long> all{0, 1, 2};
  ASSERT_LE(numbers.size(), 3u);
  EXPECT_EQ(numbers, std::vector<long long>(all.begin(), all.begin() + numbers.size()));
  EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS), 0);
  EXPECT_LE(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR), 1);
}

// A closed (FIN) stream: every byte before the cut arrives, then the reader
// reports the end. (The connection is CLOSED just before the event: waiting
// for that state would stop the connection before the reader can report.)
bool playbackFailed(const Recorder& r) {
  return playbackCount(r, PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR) >= 1;
}
void expectPlaybackLengthWrong(const Recorder& r) {
  EXPECT_LE(playbackFrames(r).size(), 1u);
  EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS), 0);
  EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR), 1);
}
void expectPlaybackClosedAfter3(const Recorder& r) {
  EXPECT_EQ(playbackNumbers(r), (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS), 0);
  EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR), 1);
  EXPECT_TRUE(r.sawState(TcpConnect::STATE_CLOSED));
}

// A span of 10 s at 25 frames per second, capped by `frames`.
std::string playback(const std::string& options) {
  return "/playback?start=1700000000000&end=1700000010000&width=64&height=64&" + options;
}

int xmlItems(const Recorder& r) {
  int n = 0;
  for (const sim_test::Event& e : r.events()) {
    n += e.hasFrame && e.reader == "xml" ? 1 : 0;
  }
  return n;
}

int httpCount(const Recorder& r, int event) { return r.count("http", event); }
int xmlCount(const Recorder& r, int event) { return r.count("xml", event); }

void expectNoAnswer(const Recorder& r) {
  EXPECT_EQ(xmlItems(r), 0);
  EXPECT_EQ(xmlCount(r, XmlReader::XML_END), 0);
  EXPECT_EQ(httpCount(r, HttpClientReader::READ_PARSE_DONE), 0);
}

const MatrixCase kCases[] = {
    // Live stream.
    {"LiveCloseMidHeader", Kind::LIVE,
     std::string("/live?frames=10&close_after=3&cut=header&") + kSmall, false, 0, liveEnded,
     [](const Recorder& r) {
       expectPictures(r, 3);
       EXPECT_TRUE(r.sawState(TcpConnect::STATE_CLOSED));
     }},
    {"LiveCloseMidBody", Kind::LIVE,
     std::string("/live?frames=10&close_after=3&cut=body&") + kSmall, false, 0, liveEnded,
     [](const Recorder& r) {
       expectPictures(r, 3);
       EXPECT_TRUE(r.sawState(TcpConnect::STATE_CLOSED));
     }},
    // A reset may reach the connection as a poll error (CLOSED, the reader
    // is not called and bytes not yet read are gone) or as a receive error
    // in the reader (LIVE_SOCKET_ERROR, FAILED): whole pictures up to it.
    {"LiveResetMidHeader", Kind::LIVE,
     std::string("/live?frames=10&reset_after=3&cut=header&") + kSmall, false, 0, connectionEnded,
     expectResetAfter3},
    {"LiveResetMidBody", Kind::LIVE,
     std::string("/live?frames=10&reset_after=3&cut=body&") + kSmall, false, 0, connectionEnded,
     expectResetAfter3},
    {"LiveOneBytePieces", Kind::LIVE, std::string("/live?frames=4&piece=1&") + kSmall, false, 0,
     liveEnded, [](const Recorder& r) { expectPictures(r, 4); }},
    // The stream stalls after 3 frames; the silence time-out drops the
    // connection and auto-reconnect brings a new stream (numbered from 0).
    {"LiveStallSilenceReconnect", Kind::LIVE, "/live?stall_after=3&width=64&height=64&rate=50",
     true, 400000, [](const Recorder& r) { return liveCount(r, ZoStreamReader::LIVE_FRAME) >= 6; },
     [](const Recorder& r) {
       const std::vector<long long> numbers = liveNumbers(r);
       ASSERT_GE(numbers.size(), 6u);
       EXPECT_EQ(std::vector<long long>(numbers.begin(), numbers.begin() + 6),
                 (std::vector<long long>{0, 1, 2, 0, 1, 2}));
       EXPECT_TRUE(r.sawState(TcpConnect::STATE_CLOSED));
       EXPECT_GE(r.connects(), 2);
     }},
    // A Content-Length 100 bytes too large: the first frame takes in the
    // start of the next part; the stream goes on and ends cleanly.
    {"LiveLengthTooLarge", Kind::LIVE, std::string("/live?frames=5&lie=100&") + kSmall, false, 0,
     liveEnded,
     [](const Recorder& r) {
       const std::vector<std::string> frames = liveFrames(r);
       ASSERT_GE(frames.size(), 1u);
       EXPECT_EQ(frames[0].substr(0, 2), "\xFF\xD8");
       EXPECT_NE(frames[0].find("\r\n--tavrinsim\r\n"), std::string::npos);
       EXPECT_EQ(liveCount(r, ZoStreamReader::LIVE_SOCKET_ERROR), 1);
     }},
    // 100 bytes too small: frames lack their end; the reader finds the next
    // part headers behind the rest of the picture.
    {"LiveLengthTooSmall", Kind::LIVE, std::string("/live?frames=5&lie=-100&") + kSmall, false, 0,
     liveEnded,
     [](const Recorder& r) {
       const std::vector<std::string> frames = liveFrames(r);
       ASSERT_EQ(frames.size(), 5u);
       for (const std::string& f : frames) {
         EXPECT_EQ(f.substr(0, 2), "\xFF\xD8");
         EXPECT_NE(f.substr(f.size() - 2), "\xFF\xD9");
       }
       EXPECT_EQ(liveCount(r, ZoStreamReader::LIVE_SOCKET_ERROR), 1);
     }},
    // A 10 KiB response header is beyond the reader's 500-byte header limit.
    {"LiveBigHeader", Kind::LIVE, std::string("/live?frames=3&big_header=1&") + kSmall, false, 0,
     liveEnded,
     [](const Recorder& r) {
       EXPECT_EQ(liveCount(r, ZoStreamReader::LIVE_FRAME), 0);
       EXPECT_EQ(liveCount(r, ZoStreamReader::LIVE_HTTP_CODE), 0);
       EXPECT_EQ(liveCount(r, ZoStreamReader::LIVE_SOCKET_ERROR), 1);
     }},

    // Playback (honours every fault but abort, which is for XML answers).
    {"PlaybackOneBytePieces", Kind::PLAYBACK, playback("frames=4&piece=1"), false, 0,
     [](const Recorder& r) {
       return playbackCount(r, PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS) >= 1;
     },
     [](const Recorder& r) {
       EXPECT_EQ(playbackNumbers(r), (std::vector<long long>{0, 1, 2, 3}));
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_HTTP_CODE), 1);
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_FILE_NAME), 4);
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS), 1);
     }},
    {"PlaybackCloseMidHeader", Kind::PLAYBACK, playback("frames=10&close_after=3&cut=header"),
     false, 0, playbackFailed, expectPlaybackClosedAfter3},
    {"PlaybackCloseMidBody", Kind::PLAYBACK, playback("frames=10&close_after=3&cut=body"), false, 0,
     playbackFailed, expectPlaybackClosedAfter3},
    {"PlaybackResetMidHeader", Kind::PLAYBACK, playback("frames=10&reset_after=3&cut=header"),
     false, 0, playbackEnded, expectPlaybackCutAfter3},
    {"PlaybackResetMidBody", Kind::PLAYBACK, playback("frames=10&reset_after=3&cut=body"), false, 0,
     playbackEnded, expectPlaybackCutAfter3},
    // The silence time-out drops the stalled stream.
    {"PlaybackStallSilence", Kind::PLAYBACK, playback("frames=10&stall_after=3"), false, 400000,
     [](const Recorder& r) { return r.sawState(TcpConnect::STATE_CLOSED); },
     [](const Recorder& r) {
       EXPECT_EQ(playbackNumbers(r), (std::vector<long long>{0, 1, 2}));
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS), 0);
     }},
    // Each content-Length 100 bytes too large (the first part's body runs
    // into the next part) or too small (the rest of the picture follows the
    // body): no line end and boundary follow the part, so the span fails. The
    // part is handed out only when the bytes after it came in a later read.
    {"PlaybackLengthTooLarge", Kind::PLAYBACK, playback("frames=5&lie=100"), false, 0,
     playbackFailed, expectPlaybackLengthWrong},
    {"PlaybackLengthTooSmall", Kind::PLAYBACK, playback("frames=5&lie=-100"), false, 0,
     playbackFailed, expectPlaybackLengthWrong},
    // A 10 KiB response header is beyond the reader's 500-byte header limit.
    {"PlaybackBigHeader", Kind::PLAYBACK, playback("frames=3&big_header=1"), false, 0,
     playbackFailed,
     [](const Recorder& r) {
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_HTTP_CODE), 0);
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_FRAME), 0);
       EXPECT_EQ(playbackCount(r, PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR), 1);
     }},

    // XML answers.
    {"XmlOneBytePieces", Kind::XML, "/transactions?items=6&piece=1", false, 0,
     [](const Recorder& r) { return httpCount(r, HttpClientReader::READ_PARSE_DONE) >= 1; },
     [](const Recorder& r) {
       EXPECT_EQ(xmlItems(r), 6);
       EXPECT_EQ(xmlCount(r, XmlReader::XML_END), 1);
     }},
    {"XmlCloseMidHeader", Kind::XML, "/transactions?items=6&abort=close&cut=header", false, 0,
     [](const Recorder& r) { return r.sawState(TcpConnect::STATE_CLOSED); }, expectNoAnswer},
    {"XmlCloseMidBody", Kind::XML, "/transactions?items=6&abort=close&cut=body", false, 0,
     [](const Recorder& r) { return r.sawState(TcpConnect::STATE_CLOSED); }, expectNoAnswer},
    {"XmlResetMidHeader", Kind::XML, "/transactions?items=6&abort=reset&cut=header", false, 0,
     connectionEnded, expectNoAnswer},
    {"XmlResetMidBody", Kind::XML, "/transactions?items=6&abort=reset&cut=body", false, 0,
     connectionEnded, expectNoAnswer},
    // The body never completes; the silence time-out ends the wait.
    {"XmlLengthTooLarge", Kind::XML, "/transactions?items=6&lie=100", false, 400000,
     [](const Recorder& r) { return r.sawState(TcpConnect::STATE_CLOSED); }, expectNoAnswer},
    // The body is cut short for the XML reader; the rest is no status line.
    {"XmlLengthTooSmall", Kind::XML, "/transactions?items=6&lie=-100", false, 0,
     [](const Recorder& r) { return httpCount(r, HttpClientReader::READ_SYNTAX_ERROR) >= 1; },
     [](const Recorder& r) {
       EXPECT_EQ(xmlItems(r), 0);
       EXPECT_EQ(xmlCount(r, XmlReader::XML_ERROR) + xmlCount(r, XmlReader::XML_ITEM), 1);
     }},
    // A 10 KiB header is larger than the reader's 4096-byte header buffer:
    // the reader gives the buffer up and skips the answer; the silence
    // time-out ends the wait.
    {"XmlBigHeader", Kind::XML, "/transactions?items=6&big_header=1", false, 400000,
     [](const Recorder& r) { return r.sawState(TcpConnect::STATE_CLOSED); }, expectNoAnswer},
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EndsInTheRightStateWithBuffersBack) {
  const MatrixCase& c = GetParam();
  SimProcess sim;
  ASSERT_TRUE(sim.start()) << sim.lastError();
  const int before = sim_test::buffersInUse();
  {
    Recorder recorder("admin", "admin", c.silenceUs > 0);
    std::unique_ptr<Tavrin::StreamReader> reader;
    if (c.kind == Kind::LIVE) {
      reader.reset(new ZoStreamReader(&recorder));
    } else if (c.kind == Kind::PLAYBACK) {
      reader.reset(new PlaybackReaderOrvik(&recorder));
    } else {
      reader.reset(new HttpClientReader(&recorder));
      reader->compose(new XmlReader(&recorder));
    }
    recorder.start(reader.get(), sim.port(), c.target, c.autoReconnect, c.silenceUs);
    const bool done = recorder.waitFor([&] { return c.done(recorder); });
    recorder.stop();
    reader.reset();
    std::string states;
    for (int s : recorder.states()) {
      states += std::to_string(s) + " ";
    }
    EXPECT_TRUE(done) << c.name << ": states " << states;
    c.check(recorder);
  }
  EXPECT_EQ(sim_test::buffersInUse(), before) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(info.param.name);
                         });

// Nothing listens at first; auto-reconnect keeps trying, and the stream
// comes once the simulator listens on the port.
TEST(FaultMatrixRefused, StreamComesOnceTheServerListens) {
  SimProcess sim;
  ASSERT_TRUE(sim.start()) << sim.lastError();
  const unsigned short port = sim.port();
  sim.stop();
  const int before = sim_test::buffersInUse();
  {
    Recorder recorder("admin", "admin");
    std::unique_ptr<Tavrin::StreamReader> reader(new ZoStreamReader(&recorder));
    recorder.start(reader.get(), port, "/live?width=64&height=64&rate=50", true, 0, 50000);
    ASSERT_TRUE(recorder.waitFor([&] {
      int failures = 0;
      for (int s : recorder.states()) {
        failures += s == TcpConnect::STATE_FAILED || s == TcpConnect::STATE_CLOSED ? 1 : 0;
      }
      return failures >= 2;
    }));
    EXPECT_EQ(liveCount(recorder, ZoStreamReader::LIVE_FRAME), 0);
    ASSERT_TRUE(sim.start({}, port)) << sim.lastError();
    EXPECT_TRUE(
        recorder.waitFor([&] { return liveCount(recorder, ZoStreamReader::LIVE_FRAME) >= 3; }));
    recorder.stop();
    reader.reset();
    const std::vector<long long> numbers = liveNumbers(recorder);
    ASSERT_GE(numbers.size(), 3u);
    EXPECT_EQ(std::vector<long long>(numbers.begin(), numbers.begin() + 3),
              (std::vector<long long>{0, 1, 2}));
  }
  EXPECT_EQ(sim_test::buffersInUse(), before);
}

} // namespace
