// Parts sent without Content-Length, as many cameras send them: each runs to
// the next "\r\n--boundary" (RFC 2046). Every case is delivered whole, byte by
// byte and at seeded random cuts, and gives the same events.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace {

using live_test::bytesTag;
using live_test::LiveSession;
using tavrin_test::LogCapture;
using tavrin_test::ScriptServer;
using Lines = std::vector<std::string>;

// The answer declares a boundary but no Content-Length, so its body runs until the connection
// closes.
const std::string kStream =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=myboundary\r\n\r\n";
const std::string kClosing = "--myboundary--\r\n";

// A part without length: its boundary line, its type, the body, the line end.
std::string bare(const std::string& body, const std::string& type = "image/jpeg",
                 const std::string& more = "") {
  // No Content-Length line: the reader finds where the part ends only from the next delimiter.
  // Extra header lines in `more` go before the blank line.
  return "--myboundary\r\nContent-Type: " + type + "\r\n" + more + "\r\n" + body + "\r\n";
}

// A part with Content-Length, the counterpart of bare(), for mixing both kinds in one stream.
std::string sized(const std::string& body) {
  return "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
}

// The expected event line for one frame: audio is 1 only when the type begins with "audio/", len
// repeats the body size, and data is 0 only for an empty body.
std::string frame(const std::string& body, const std::string& type = "image/jpeg",
                  const std::string& fields = "t=0 key=0") {
  const bool audio = type.rfind("audio/", 0) == 0;
  return "frame " + std::to_string(body.size()) + " " + type + " " + fields +
         " flip=0 audio=" + (audio ? "1" : "0") + " len=" + std::to_string(body.size()) +
         " is=-1 sdk=-1 cfg= id=0 last=0 data=" + (body.empty() ? "0" : "1") + bytesTag(body);
}

// A JPEG-like body holding CR LF, empty lines and boundaries cut short or
// run on: all of it is data.
std::string trickyBody() {
  // Each near-delimiter here is either missing its leading CR LF or followed by a byte other than
  // CR, so none of them ends the part.
  std::string body = "\xFF\xD8\r\n\r\n--my\r\n--myboundarX\r\n--myboundaryZ--myboundary\r\n";
  static const char kWithZero[] = "\r\n-\r\n--\r\n--m\0\r\n--myboundar";
  // sizeof - 1 drops only the terminator, so the zero byte inside the literal stays in the body;
  // building the string from a plain char pointer would stop at that zero.
  body += std::string(kWithZero, sizeof kWithZero - 1);
  body += "\r\r\n\r\n--myboundaryy\xFF\xD9";
  return body;
}

// Chunked encoding of `body` in pieces of `size` bytes, then the zero chunk; "abcdefg" with size 5
// gives "5\r\nabcde\r\n2\r\nfg\r\n0\r\n\r\n".
std::string chunked(const std::string& body, std::size_t size) {
  std::string text;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    text += line + piece + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// maxFrameSize 0 is passed to LiveSession unchanged; `log` is checked only on the whole delivery,
// where it must appear exactly once.
struct DelimitedCase {
  const char* what;
  std::string script;
  Lines expected;
  int maxFrameSize = 0;
  const char* log = nullptr; // a log line expected (whole delivery)
};

void PrintTo(const DelimitedCase& c, std::ostream* out) { *out << c.what; }

// The script goes out in the pieces chosen by `split` and `seed`; the run waits for the session to
// end, then returns every event line it recorded.
Lines run(const DelimitedCase& c, ScriptServer::Split split, unsigned seed) {
  const std::vector<std::size_t> pieces = ScriptServer::pieces(c.script.size(), split, seed);
  ScriptServer server(c.script, pieces);
  EXPECT_TRUE(server.ok());
  LiveSession session(c.maxFrameSize);
  session.connect(server.port());
  EXPECT_TRUE(session.waitForEnd(30000));
  session.stop();
  return session.protocol.lines();
}

class DelimitedParts : public ::testing::TestWithParam<DelimitedCase> {};

TEST_P(DelimitedParts, EndAtTheirDelimiterWhateverTheCuts) {
  const DelimitedCase& c = GetParam();
  // Taken before all runs and compared after them, so every buffer any run used must have been
  // given back.
  const int buffers = live_test::buffersInUse();
  {
    // This capture closes before the other runs, so a log line from them cannot count toward the
    // single expected one.
    LogCapture log;
    EXPECT_EQ(run(c, ScriptServer::WHOLE, 0), c.expected) << "whole";
    if (c.log != nullptr) {
      EXPECT_EQ(log.count(c.log), 1) << c.log;
    }
  }
  // Logs from the cut deliveries are captured but not checked.
  LogCapture quiet;
  EXPECT_EQ(run(c, ScriptServer::BYTE_BY_BYTE, 0), c.expected) << "byte by byte";
  for (unsigned seed = 1; seed <= 3; ++seed) {
    EXPECT_EQ(run(c, ScriptServer::RANDOM, seed), c.expected) << "seed " << seed;
  }
  EXPECT_EQ(live_test::buffersInUse(), buffers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelimitedParts,
    ::testing::Values(
        DelimitedCase{
            "bodies with CR LF and partial boundaries, between parts with length",
            kStream + bare(trickyBody(), "image/jpeg", "Time: 7\r\nIsKeyFrame: true\r\n") +
                sized("abc") + bare("") + bare("x", "audio/g711") + kClosing,
            {"code 200", frame(trickyBody(), "image/jpeg", "t=7 key=1"), "part", frame("abc"),
             "part", frame(""), "part", frame("x", "audio/g711"), "part", "error"}},
        DelimitedCase{
            "the boundary of the part's own line when the answer declares none",
            "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n"
            "--frame\r\nContent-Type: image/jpeg\r\n\r\nJ1\r\n--myboundary\r\n"
            "--frame\r\nContent-Type: image/jpeg\r\n\r\nJ2\r\n--frame--\r\n",
            {"code 200", frame("J1\r\n--myboundary"), "part", frame("J2"), "part", "error"}},
        DelimitedCase{"a quoted boundary, a delimiter line with trailing blanks",
                      "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=\"a b\"\r\n\r\n"
                      "\r\n--a b\r\nContent-Type: image/jpeg\r\n\r\nAB\r\n--a b \r\n"
                      "Content-Type: image/jpeg\r\n\r\nCD\r\n--a b--",
                      {"code 200", frame("AB"), "part", frame("CD"), "part", "error"}},
        DelimitedCase{"the end of a chunked answer ends its last part; the next answer follows",
                      "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=myboundary\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n" +
                          chunked(bare("one\r\n--myb") + bare("two"), 5) + kStream + bare("three"),
                      {"code 200", frame("one\r\n--myb"), "part", frame("two"), "part", "code 200",
                       frame("three"), "part", "error"}},
        DelimitedCase{"the end of an answer of a given length ends its last part",
                      "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=myboundary\r\n"
                      "Content-Length: " +
                          std::to_string(bare("abc").size()) + "\r\n\r\n" + bare("abc") + kStream +
                          bare("d"),
                      {"code 200", frame("abc"), "part", "code 200", frame("d"), "part", "error"}},
        DelimitedCase{"a close inside a part drops it",
                      kStream + bare("whole") +
                          "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n"
                          "cut sho",
                      {"code 200", frame("whole"), "part", "error"},
                      0,
                      "the connection closed inside a part of type image/jpeg without "
                      "Content-Length after 7 bytes"},
        DelimitedCase{"a part over the maximum frame size fails the stream",
                      kStream + bare(std::string(100, 'a')) + bare(std::string(101, 'b')) +
                          bare("never"),
                      {"code 200", frame(std::string(100, 'a')), "part", "error"},
                      100,
                      "a part of type image/jpeg without Content-Length exceeds the maximum "
                      "frame size: 101 bytes without its boundary, the limit is 100 bytes"},
        DelimitedCase{"a part that is not a frame is read and dropped",
                      kStream + bare("<x>\r\n--my</x>", "text/plain") + bare("j") + kClosing,
                      {"code 200", frame("j"), "part", "error"}}));

// The delimiter cut at every position between two receives.
TEST(DelimitedPartsCut, AtEveryPositionOfTheDelimiter) {
  const std::string body = "\xFF\xD8\r\n--myboundar\xFF\xD9";
  const std::string script = kStream + bare(body) + bare("next") + kClosing;
  // Starts 4 bytes before the end of the body; 24 cuts cover those 4 bytes, the 16 bytes of
  // "\r\n--myboundary\r\n" and the first 4 bytes of the next part's header.
  const std::size_t from = script.find(body) + body.size() - 4;
  const Lines expected{"code 200", frame(body), "part", frame("next"), "part", "error"};
  for (std::size_t cut = from; cut < from + 24; ++cut) {
    // Three receives: the first `cut` bytes, one byte on its own, then the rest.
    ScriptServer server(script, {cut, 1, script.size() - cut - 1});
    ASSERT_TRUE(server.ok());
    LiveSession session;
    session.connect(server.port());
    ASSERT_TRUE(session.waitForEnd(30000));
    session.stop();
    EXPECT_EQ(session.protocol.lines(), expected) << "cut at " << cut;
  }
}

} // namespace

namespace {

// The reader options a case turns on.
struct Options {
  // maxFrameSize goes to LiveSession; the three flags go to setReportEnd, setRefuseLongParts and
  // setSniffMultipart.
  int maxFrameSize = 0;
  bool reportEnd = false;
  bool refuseLong = false;
  bool sniff = false;
};

struct AnswerCase {
  const char* what;
  std::string script;
  Options options;
  Lines expected;
  // The server keeps the connection open after the script: the last
  // expected event must come without the close.
  bool keepOpen = true;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.what; }

// The line the session records for the end-of-stream event.
const std::string kEnd = "event " + std::to_string(Tavrin::ZoStreamReader::LIVE_END_OF_STREAM);

Lines runAnswer(const AnswerCase& c, ScriptServer::Split split, unsigned seed) {
  const std::vector<std::size_t> pieces = ScriptServer::pieces(c.script.size(), split, seed);
  ScriptServer server(c.script, pieces, !c.keepOpen);
  EXPECT_TRUE(server.ok());
  LiveSession session(c.options.maxFrameSize);
  session.reader->setReportEnd(c.options.reportEnd);
  session.reader->setRefuseLongParts(c.options.refuseLong);
  session.reader->setSniffMultipart(c.options.sniff);
  session.connect(server.port());
  const std::size_t count = c.expected.size();
  // Waits for as many lines as expected, not for the session to end, since a kept-open connection
  // never ends; any extra line that arrives before stop makes the comparison fail.
  EXPECT_TRUE(
      session.protocol.waitUntil([&] { return session.protocol.lines().size() >= count; }, 30000))
      << ::testing::PrintToString(session.protocol.lines());
  session.stop();
  return session.protocol.lines();
}

class AnswerEnds : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerEnds, GivesTheseEventsWhateverTheCuts) {
  const AnswerCase& c = GetParam();
  LogCapture log;
  EXPECT_EQ(runAnswer(c, ScriptServer::WHOLE, 0), c.expected) << "whole";
  EXPECT_EQ(runAnswer(c, ScriptServer::BYTE_BY_BYTE, 0), c.expected) << "byte by byte";
  // Only seed 5 is tried for random cuts; logs from all three runs are captured and not checked.
  EXPECT_EQ(runAnswer(c, ScriptServer::RANDOM, 5), c.expected) << "random";
}

const std::string kChunkedStream =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=myboundary\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
const std::string kOctetChunked = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n";
// ffmpeg's mpjpeg parts: "Content-type", "Content-length".
const std::string kFfmpegParts = "--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: 3\r\n\r\n"
                                 "abc\r\n--ffmpeg\r\nContent-type: image/jpeg\r\n\r\nxyz\r\n";

// Unlike frame(), len is 0 and data is 1 for every octet-stream body.
std::string octetFrame(const std::string& body) {
  return "frame " + std::to_string(body.size()) +
         " application/octet-stream t=0 key=0 flip=0 audio=0 len=0 is=-1 sdk=-1 cfg= id=0 "
         "last=0 data=1" +
         bytesTag(body);
}

Options endOn() {
  Options options;
  options.reportEnd = true;
  return options;
}

Options sniffOn(bool reportEnd) {
  Options options;
  options.sniff = true;
  options.reportEnd = reportEnd;
  return options;
}

Options refuseOver(int size) {
  Options options;
  options.maxFrameSize = size;
  options.refuseLong = true;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerEnds,
    ::testing::Values(
        AnswerCase{"a chunked part stream ends at its last chunk",
                   kChunkedStream + chunked(sized("abc") + bare("de") + kClosing, 4),
                   endOn(),
                   {"code 200", frame("abc"), "part", frame("de"), "part", kEnd}},
        AnswerCase{"a part stream of a given length ends at its last byte",
                   "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=myboundary\r\n"
                   "Content-Length: " +
                       std::to_string(sized("abc").size() + kClosing.size()) + "\r\n\r\n" +
                       sized("abc") + kClosing,
                   endOn(),
                   {"code 200", frame("abc"), "part", kEnd}},
        AnswerCase{"a part stream that runs to the close ends at its closing delimiter",
                   kStream + sized("abc") + bare("de") + kClosing,
                   endOn(),
                   {"code 200", frame("abc"), "part", frame("de"), "part", kEnd}},
        AnswerCase{"a chunked octet-stream answer ends at its last chunk",
                   kOctetChunked + chunked("0123456789", 3),
                   endOn(),
                   {"code 200", octetFrame("0123456789"), "part", kEnd}},
        AnswerCase{"without setReportEnd the end is the close",
                   kChunkedStream + chunked(sized("abc") + kClosing, 4),
                   Options(),
                   {"code 200", frame("abc"), "part", "error"},
                   false},
        AnswerCase{"a declared length over the maximum frame size fails at once",
                   kStream + "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: "
                             "100000000\r\n\r\nnot all of it",
                   refuseOver(1000),
                   {"code 200", "error"}},
        AnswerCase{"a declared length within the maximum frame size is read",
                   kStream + sized(std::string(1000, 'x')) + sized("y"),
                   refuseOver(1000),
                   {"code 200", frame(std::string(1000, 'x')), "part", frame("y"), "part"}},
        AnswerCase{"an octet-stream body that starts with a delimiter is read as parts",
                   kOctetChunked + chunked(kFfmpegParts + "--ffmpeg--\r\n", 7),
                   sniffOn(true),
                   {"code 200", frame("abc"), "part", frame("xyz"), "part", kEnd}},
        AnswerCase{"an octet-stream body of a given length that starts with a delimiter",
                   "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(kFfmpegParts.size()) + "\r\n\r\n" + kFfmpegParts,
                   sniffOn(true),
                   {"code 200", frame("abc"), "part", frame("xyz"), "part", kEnd}},
        AnswerCase{"an octet-stream body that starts with one hyphen stays one body",
                   kOctetChunked + chunked("-x--ffmpeg\r\n", 1),
                   sniffOn(false),
                   {"code 200", octetFrame("-x--ffmpeg\r\n"), "part"}},
        AnswerCase{"without sniffing a delimited body is one octet-stream body",
                   kOctetChunked + chunked(kFfmpegParts, 7),
                   Options(),
                   {"code 200", octetFrame(kFfmpegParts), "part", "error"},
                   false}));

// The client layer tells an over-long part from other failures during the
// error event.
TEST(OverLongParts, AreToldApartFromOtherFailures) {
  struct Row {
    std::string script;
    bool refuse;
    bool tooLarge;
  };
  // Declares 5000 bytes against the session's limit of 100.
  const std::string declared =
      kStream + "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: 5000\r\n\r\n";
  // Rows: a declared length over the limit with refusal on; a delimited part of 101 bytes with
  // refusal off; 600 bytes of text where a part should start, which fails in some other way.
  const std::vector<Row> rows = {{declared, true, true},
                                 {kStream + bare(std::string(101, 'b')), false, true},
                                 {kStream + std::string(600, 'h'), true, false}};
  LogCapture log;
  for (const Row& row : rows) {
    ScriptServer server(row.script, {row.script.size()}, false);
    ASSERT_TRUE(server.ok());
    LiveSession session(100);
    session.reader->setRefuseLongParts(row.refuse);
    // Stays -1 if the error event never comes, which fails the check below.
    int told = -1;
    session.protocol.setOnEvent([&](int event) {
      if (event == Tavrin::ZoStreamReader::LIVE_SOCKET_ERROR) {
        // Read inside the error event itself, which is where the client layer tells the two
        // failures apart.
        told = session.reader->getFrameTooLarge() ? 1 : 0;
      }
    });
    session.connect(server.port());
    ASSERT_TRUE(session.waitForEnd(30000));
    session.stop();
    EXPECT_EQ(told, row.tooLarge ? 1 : 0) << row.script.substr(kStream.size(), 60);
  }
}

} // namespace
