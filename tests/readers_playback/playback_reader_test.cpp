// The playback stream reader against scripted servers on 127.0.0.1: part
// streams, XML answers with Content-Length and chunked, answers one after
// another on one connection, split delivery and the edge cases of the format.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "playback_session.h"
#include "readers/reader_probe.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "support/step_server.h"

namespace {

using playback_test::PlaybackSession;
using Tavrin::PlaybackReaderOrvik;
using tavrin_test::LogCapture;
using tavrin_test::ScriptServer;
using tavrin_test::StepServer;
using Lines = std::vector<std::string>;

// Status line and multipart type; every part built below uses this boundary.
const std::string kMultipart =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n\r\n";
// The closing delimiter: after it the reader reports "end" and reads the next answer on the same
// connection.
const std::string kClosing = "--myboundary--\r\n";
// One item, starting at 100 and ending at 160, which kXmlLines expects as t=100 and d=60 (160 -
// 100).
const std::string kXml = "<nextTransactionResponse><transactionList><item><startTime>100"
                         "</startTime><endTime>160</endTime><content>YWJj</content></item>"
                         "</transactionList></nextTransactionResponse>";
const Lines kXmlLines{"xml item t=100 d=60 abc", "xml end"};

// The part's length comes from body.size() and `more` goes before content-Length. For example,
// part("image/jpeg", "j") gives "--myboundary\r\ncontent-type: image/jpeg\r\ncontent-Length:
// 1\r\n\r\nj\r\n".
std::string part(const std::string& type, const std::string& body, const std::string& more = "") {
  return "--myboundary\r\ncontent-type: " + type + "\r\n" + more +
         "content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
}

// Lowercase hex with no prefix, as a chunk-size line needs: 80 gives "50", 1 gives "1".
std::string hex(std::size_t size) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", size);
  return text;
}

// `body` in chunks of the given sizes (the rest in one), the last chunk and
// the empty line that ends the message.
std::string chunked(const std::string& body, const std::vector<std::size_t>& sizes) {
  std::string text;
  std::size_t at = 0;
  // An empty body leaves the loop at once and gives only the last chunk.
  for (std::size_t i = 0; at < body.size(); ++i) {
    // Sizes past the end of `sizes` take the whole rest, and min clamps to what is left. With a
    // 10-byte body and {7, 5, 3}, the chunks are 7 and then min(5, 3) = 3.
    const std::size_t size = std::min(i < sizes.size() ? sizes[i] : body.size(), body.size() - at);
    text += hex(size) + "\r\n" + body.substr(at, size) + "\r\n";
    at += size;
  }
  return text + "0\r\n\r\n";
}

std::string xmlAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The charset parameter shows that the XML type is recognised with parameters after it.
std::string chunkedXmlAnswer(const std::string& body, const std::vector<std::size_t>& sizes) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
         chunked(body, sizes);
}

// The default attributes are those expected for a part without attribute headers; tests pass
// others when headers set them.
std::string frameLine(const std::string& bytes, const std::string& type = "video/h264",
                      const std::string& attributes = "t=0 key=0 flip=0 audio=0 is=-1 sdk=0") {
  return "frame " + std::to_string(bytes.size()) + " " + type + " " + attributes +
         playback_test::bytesTag(bytes);
}

// The pools' buffers in use are back at their level after every test.
class Playback : public ::testing::Test {
protected:
  // Pool buffers are process-wide, so each test compares against its own starting level rather
  // than against zero.
  void SetUp() override { m_buffers = playback_test::buffersInUse(); }
  void TearDown() override { EXPECT_EQ(playback_test::buffersInUse(), m_buffers); }

  // Serves `script` (then closes) and returns the event lines once the
  // close (or an earlier error) has been reported.
  Lines run(const std::string& script, ScriptServer::Split split = ScriptServer::WHOLE,
            unsigned seed = 1, Tavrin::IAllocator* allocator = nullptr,
            std::vector<std::string>* frames = nullptr) {
    ScriptServer server(script, ScriptServer::pieces(script.size(), split, seed));
    EXPECT_TRUE(server.ok());
    PlaybackSession session;
    session.reader->setAllocator(allocator);
    session.connect(server.port());
    // Every script ends with the server closing, which the reader reports as "error"; that line
    // marks the end of the run.
    EXPECT_TRUE(session.waitForLine("error")) << "no end of stream reported";
    // The connection is torn down before the lines and frames are read.
    session.stop();
    if (frames != nullptr) {
      *frames = session.recorder.frames();
    }
    return session.recorder.lines();
  }

private:
  // Buffers in use before the test, compared again in TearDown.
  int m_buffers = 0;
};

TEST_F(Playback, PartStreamThenTheNextAnswerOnTheSameConnectionWhateverTheSplit) {
  const std::string video(3000, 'v');
  // The third body holds CR LF CR LF and a closing delimiter, yet content-Length alone has to
  // decide where it ends.
  const std::string script =
      kMultipart +
      part("video/h264", video, "time: 42\r\nisKeyFrame: true\r\nFile-Name: cam1.264\r\n") +
      part("audio/g711", "au",
           "isFlip: true\r\nImmervision-Setting: 3\r\nimmervisionSDKId: 4\r\n") +
      part("application/octet-stream", "\r\n\r\n--myboundary--\r\n", "time: 9\r\n") + kClosing +
      xmlAnswer(kXml);
  // time: 42 gives t=42 and isKeyFrame: true gives key=1. The g711 part gives audio=1, and its
  // headers give flip=1, is=3 and sdk=4. File-Name is reported as its own "file" line before the
  // frames.
  const Lines expected{"code 200",
                       "file cam1.264",
                       frameLine(video, "video/h264", "t=42 key=1 flip=0 audio=0 is=-1 sdk=0"),
                       frameLine("au", "audio/g711", "t=0 key=0 flip=1 audio=1 is=3 sdk=4"),
                       frameLine("\r\n\r\n--myboundary--\r\n", "application/octet-stream",
                                 "t=0 key=0 flip=0 audio=0 is=-1 sdk=-1"),
                       "end",
                       "code 200",
                       kXmlLines[0],
                       kXmlLines[1],
                       "error"};
  std::vector<std::string> frames;
  EXPECT_EQ(run(script, ScriptServer::WHOLE, 1, nullptr, &frames), expected);
  // The frames carry the exact bodies, including the third part's delimiter-like bytes.
  EXPECT_EQ(frames, (std::vector<std::string>{video, "au", "\r\n\r\n--myboundary--\r\n"}));
  EXPECT_EQ(run(script, ScriptServer::BYTE_BY_BYTE), expected);
  // Random splits use four seeds, so each run is repeatable.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    EXPECT_EQ(run(script, ScriptServer::RANDOM, seed), expected) << "seed " << seed;
  }
}

TEST_F(Playback, ChunkBordersAtEveryPositionGiveTheSameItems) {
  // One answer per border position, all on one connection.
  std::string script;
  Lines expected;
  // Borders run from 1 to size - 1, so every answer has two non-empty data chunks: kXml.size() - 1
  // answers in all.
  for (std::size_t border = 1; border < kXml.size(); ++border) {
    script += chunkedXmlAnswer(kXml, {border});
    expected.insert(expected.end(), {"code 200", kXmlLines[0], kXmlLines[1]});
  }
  // One "error" for the single close after all the answers.
  expected.push_back("error");
  EXPECT_EQ(run(script), expected);
  EXPECT_EQ(run(script, ScriptServer::RANDOM, 7), expected);
}

struct EdgeCase {
  const char* what;
  std::string script;
  Lines expected;
  // Checked with a count of exactly 1, so a refusal logged twice also fails.
  const char* log = nullptr; // a log line expected once
};

// Lets gtest print a case as its description when a parameter is shown.
void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.what; }

// Deriving from Playback keeps the buffer-level check for each edge case.
class PlaybackEdge : public Playback, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(PlaybackEdge, GivesTheseEvents) {
  const EdgeCase& c = GetParam();
  // Created before run so it catches what the reader logs during the session.
  LogCapture log;
  EXPECT_EQ(run(c.script), c.expected);
  if (c.log != nullptr) {
    EXPECT_EQ(log.count(c.log), 1);
  }
}

// A part header announcing `announced` bytes.
std::string partHeader(const std::string& type, std::size_t announced) {
  // Only the header, so a test can follow it with a body longer or shorter than announced.
  return "--myboundary\r\ncontent-type: " + type +
         "\r\ncontent-Length: " + std::to_string(announced) + "\r\n\r\n";
}

// The empty line sits inside the body; with {40} as chunk sizes, it lands inside the first chunk's
// data.
const std::string kXmlWithEmptyLine =
    "<nextTransactionResponse>\r\n\r\n<transactionList><item><startTime>100</startTime>"
    "<endTime>160</endTime><content>YWJj</content></item></transactionList>"
    "</nextTransactionResponse>";

// In the 17-digit chunk size, 16^16 is one past the largest 64-bit value. In the Content-Length
// part stream, the length covers exactly the part and the closing delimiter.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackEdge,
    ::testing::Values(
        EdgeCase{"Status line and multipart type set the boundary and closing delimiter",
                 "Status: 200 OK\r\nContent-Type: Multipart/mixed\r\n\r\n" +
                     part("image/jpeg", "j") + kClosing + xmlAnswer(kXml),
                 {"code 200", frameLine("j", "image/jpeg"), "end", "code 200", kXmlLines[0],
                  kXmlLines[1], "error"}},
        EdgeCase{"isKeyFrame true sets the flag, True does not",
                 kMultipart + part("video/h264", "a", "isKeyFrame: true\r\n") +
                     part("video/h264", "b", "isKeyFrame: True\r\n") + kClosing,
                 {"code 200", frameLine("a", "video/h264", "t=0 key=1 flip=0 audio=0 is=-1 sdk=0"),
                  frameLine("b"), "end", "error"}},
        EdgeCase{"two chunks handed over as one body",
                 chunkedXmlAnswer(kXml, {50}),
                 {"code 200", kXmlLines[0], kXmlLines[1], "error"}},
        EdgeCase{"a chunk whose data holds CR LF CR LF",
                 chunkedXmlAnswer(kXmlWithEmptyLine, {40}) + xmlAnswer(kXml),
                 {"code 200", kXmlLines[0], kXmlLines[1], "code 200", kXmlLines[0], kXmlLines[1],
                  "error"}},
        EdgeCase{"a header that is neither HTTP/ nor Status: is dropped",
                 "RTSP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xmlAnswer(kXml),
                 {"code 200", kXmlLines[0], kXmlLines[1], "error"}},
        EdgeCase{"XML without Content-Length nor chunked encoding",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + kXml,
                 {"code 200", "error"},
                 "an XML answer without Content-Length nor chunked encoding cannot be read"},
        EdgeCase{"a chunk-size line that is not hexadecimal",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "zz\r\n" +
                     kXml + "\r\n0\r\n\r\n",
                 {"code 200", "error"},
                 "chunk framing cannot be read"},
        EdgeCase{"a chunk size that cannot be held",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "10000000000000000\r\n" +
                     kXml,
                 {"code 200", "error"},
                 "chunk framing cannot be read"},
        EdgeCase{"a part header without content-Length: the part runs to the next boundary",
                 kMultipart + "--myboundary\r\ncontent-type: video/h264\r\n\r\nabc\r\n" + kClosing,
                 {"code 200", frameLine("abc"), "end", "error"}},
        EdgeCase{"a type that is neither multipart nor XML: its body is skipped",
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n"
                 "not found" +
                     xmlAnswer(kXml),
                 {"code 404", "code 200", kXmlLines[0], kXmlLines[1], "error"},
                 "HTML parse error. Type unknown (text/html)"},
        EdgeCase{"a part stream with Content-Length ends there",
                 "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\nContent-Length: " +
                     std::to_string(part("image/jpeg", "jj").size() + kClosing.size()) +
                     "\r\n\r\n" + part("image/jpeg", "jj") + kClosing + xmlAnswer(kXml),
                 {"code 200", frameLine("jj", "image/jpeg"), "end", "code 200", kXmlLines[0],
                  kXmlLines[1], "error"}},
        EdgeCase{"line ends after a part and a preamble before the first one are accepted",
                 kMultipart + "preamble\r\n" + part("image/jpeg", "j") + "\r\n\r\n" +
                     part("image/jpeg", "k") + kClosing,
                 {"code 200", frameLine("j", "image/jpeg"), frameLine("k", "image/jpeg"), "end",
                  "error"}},
        EdgeCase{"a part longer than its content-Length fails the span without a frame",
                 kMultipart + partHeader("video/h264", 3) + "abcdef\r\n" +
                     part("video/h264", "next") + kClosing,
                 {"code 200", "error"},
                 "no line end and boundary after a part of 3 bytes"},
        EdgeCase{"a line end after a part but no boundary fails the span",
                 kMultipart + partHeader("video/h264", 3) + "abc\r\n--myboundarx\r\n" +
                     part("video/h264", "next") + kClosing,
                 {"code 200", "error"},
                 "no line end and boundary after a part of 3 bytes"},
        EdgeCase{"a chunked part stream whose chunk borders fall inside part bodies",
                 "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n" +
                     chunked(part("image/jpeg", "0123456789") + kClosing, {60, 3}) +
                     xmlAnswer(kXml),
                 {"code 200", frameLine("0123456789", "image/jpeg"), "end", "code 200",
                  kXmlLines[0], kXmlLines[1], "error"}}));

// A part without content-Length, as a camera may send it.
std::string barePart(const std::string& type, const std::string& body) {
  // Without content-Length, the body's end is found only by the CR LF and the next boundary line.
  return "--myboundary\r\ncontent-type: " + type + "\r\n\r\n" + body + "\r\n";
}

TEST_F(Playback, PartsWithoutLengthEndAtTheirDelimiterWhateverTheSplit) {
  // CR LF, empty lines and boundaries cut short or run on inside the data.
  const std::string tricky = std::string("\xFF\xD8\r\n\r\n--my\r\n--myboundarX\r\n--myboundaryZ") +
                             "--myboundary\r\n\r\n--myboundar\r\r\n--myboundaryy\xFF\xD9";
  // Chunks of 7, 5 and 3 bytes, then the rest, put chunk borders inside the part headers and
  // bodies.
  const std::string chunkedStream =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked(barePart("image/jpeg", "in chunks") + barePart("image/jpeg", "last"), {7, 5, 3});
  // The last stream has no closing delimiter: its part ends at its line end before the close, and
  // the close then gives "error".
  const std::string script =
      kMultipart + barePart("video/h264", tricky) + part("video/h264", "sized") +
      barePart("video/h264", "") + barePart("audio/g711", "au") + kClosing + chunkedStream +
      xmlAnswer(kXml) + kMultipart + barePart("image/jpeg", "closed after its line end");
  // The empty bare part yields no frame line, as the expected lines show.
  const Lines expected{"code 200",
                       frameLine(tricky),
                       frameLine("sized"),
                       frameLine("au", "audio/g711", "t=0 key=0 flip=0 audio=1 is=-1 sdk=0"),
                       "end",
                       "code 200",
                       frameLine("in chunks", "image/jpeg"),
                       frameLine("last", "image/jpeg"),
                       "code 200",
                       kXmlLines[0],
                       kXmlLines[1],
                       "code 200",
                       frameLine("closed after its line end", "image/jpeg"),
                       "error"};
  std::vector<std::string> frames;
  EXPECT_EQ(run(script, ScriptServer::WHOLE, 1, nullptr, &frames), expected);
  // Checked on its own because its tag is a hash, which would not show which byte went wrong.
  EXPECT_EQ(frames[0], tricky);
  EXPECT_EQ(run(script, ScriptServer::BYTE_BY_BYTE), expected);
  for (unsigned seed = 1; seed <= 4; ++seed) {
    EXPECT_EQ(run(script, ScriptServer::RANDOM, seed), expected) << "seed " << seed;
  }
}

TEST_F(Playback, CloseInsideAPartWithoutLengthDropsIt) {
  LogCapture log;
  // The cut part's body "cut sho" is 7 bytes, which is the count the log line must report.
  EXPECT_EQ(run(kMultipart + barePart("image/jpeg", "whole") +
                "--myboundary\r\ncontent-type: image/jpeg\r\n\r\ncut sho"),
            (Lines{"code 200", frameLine("whole", "image/jpeg"), "error"}));
  EXPECT_EQ(log.count("the connection closed inside a part without content-Length after 7 bytes"),
            1);
}

// When the bytes after an over-long part come later, the part has been
// handed out; the span fails all the same. (Sent byte by byte, the byte after
// the part may still reach the reader in the same receive as the part's last
// one on a loaded machine: then the part is not handed out, and the log line
// shows more of what follows.)
TEST_F(Playback, PartLongerThanItsContentLengthFailsTheSpanWhenItsRestComesLater) {
  LogCapture log;
  const std::string script = kMultipart + partHeader("video/h264", 3) + "abcdef\r\n" +
                             part("video/h264", "next") + kClosing;
  // Only byte-by-byte delivery lets the part's three bytes arrive before what follows them.
  const Lines events = run(script, ScriptServer::BYTE_BY_BYTE);
  EXPECT_TRUE(events == (Lines{"code 200", frameLine("abc"), "error"}) ||
              events == (Lines{"code 200", "error"}))
      << ::testing::PrintToString(events);
  // The text ends at the quote and the first byte after the 3-byte part ('d'), since what follows
  // it in the log depends on the receive.
  EXPECT_EQ(log.count("no line end and boundary after a part of 3 bytes (\"d"), 1);
}

// What the server names in a log line reaches it escaped: no control byte
// (an escape sequence setting the terminal's title, a line break) passes.
TEST_F(Playback, ServerTextIsLoggedEscaped) {
  LogCapture log;
  // The escape sequence and its bell byte are put both in a content type and in a content-Length
  // value.
  const std::string title = "\x1b]0;owned\x07";
  EXPECT_EQ(run("HTTP/1.1 404 Not Found\r\nContent-Type: text/" + title +
                "\r\nContent-Length: 9\r\n\r\nnot found" + kMultipart + "--myboundary\r\n" +
                "content-type: video/h264\r\ncontent-Length: 99999999999" + title + "\r\n\r\n"),
            (Lines{"code 404", "code 200", "error"}));
  EXPECT_EQ(log.count("HTML parse error. Type unknown (text/\\x1b]0;owned\\x07)"), 1);
  EXPECT_EQ(log.count("content-Length \"99999999999\\x1b]0;owned\\x07\" cannot be read"), 1);
  for (const LogCapture::Entry& entry : log.entries()) {
    // Checks every byte but the last of each logged message for control bytes and DEL.
    for (std::size_t i = 0; i + 1 < entry.message.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(entry.message[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << entry.message;
    }
  }
}

TEST_F(Playback, LongPartComesInPiecesOfWhatIsLeftAndTheNextPartIsStillRead) {
  const std::uint32_t piece = PlaybackReaderOrvik::kPieceSize;
  // Two and a half pieces, so the third frame is a half piece.
  std::string body(piece * 5 / 2, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The byte values vary by position, so a piece handed out twice or out of place would not
    // compare equal.
    body[i] = static_cast<char>(i * 7 + (i >> 20));
  }
  std::vector<std::string> frames;
  const Lines lines =
      run(kMultipart + part("video/h264", body) + part("video/h264", "next") + kClosing,
          ScriptServer::WHOLE, 1, nullptr, &frames);
  // Three pieces of the long body, then "next".
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], body.substr(0, piece));
  EXPECT_EQ(frames[1], body.substr(piece, piece));
  EXPECT_EQ(frames[2], body.substr(2 * piece));
  EXPECT_EQ(frames[2].size(), piece / 2);
  EXPECT_EQ(frames[3], "next");
  // "code 200", four frames, "end" and "error": seven lines, with "end" at index 5.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "end");
}

class NoBuffers : public Tavrin::IAllocator {
public:
  // Refuses every allocation, so each buffer request fails.
  unsigned char* alloc(unsigned int) override { return nullptr; }
  void free(unsigned char*) override {}
};

TEST_F(Playback, NoBufferFromTheAllocatorFailsTheStreamWithALogLine) {
  NoBuffers none;
  LogCapture log;
  EXPECT_EQ(run(kMultipart + part("video/h264", "abc") + kClosing, ScriptServer::WHOLE, 1, &none),
            (Lines{"code 200", "error"}));
  EXPECT_EQ(log.count("no buffer of 3 bytes can be had for a part"), 1);
  // An XML answer needs a buffer too: with none, no xml lines come at all.
  EXPECT_EQ(run(xmlAnswer(kXml), ScriptServer::WHOLE, 1, &none), (Lines{"code 200", "error"}));
}

TEST_F(Playback, ChunkedXmlOverTheBufferLimitIsRefused) {
  LogCapture log;
  const std::string big(PlaybackReaderOrvik::kPieceSize + 10, ' ');
  // The body is sent in chunks of at most 1 << 20 bytes, so the limit is reached across several
  // chunks.
  EXPECT_EQ(run(chunkedXmlAnswer(big, {1 << 20})), (Lines{"code 200", "error"}));
  EXPECT_EQ(log.count("a chunked XML body exceeds 12582912 bytes"), 1);
}

// A server that stops inside a chunk: the pass ends (PLAYBACK_WAIT) instead
// of retrying on the scheduler thread, and the body completes later.
TEST_F(Playback, StalledChunkReleasesTheThreadAndCompletesLater) {
  StepServer server;
  ASSERT_TRUE(server.ok());
  PlaybackSession session;
  session.connect(server.port());
  const int fd = server.accept();
  ASSERT_GE(fd, 0);
  const std::string script = chunkedXmlAnswer(kXml, {80});
  // The chunk-size line for 80 bytes is "50\r\n" (4 bytes), so `stop` falls 40 bytes into the
  // first chunk's data.
  const std::size_t stop = script.find("\r\n\r\n") + 4 + 4 + 40; // inside the first chunk
  ASSERT_TRUE(server.send(fd, script.substr(0, stop)));
  // Ensures the client has taken every byte sent, so the reader has seen the whole first piece
  // before the waits are checked.
  ASSERT_TRUE(server.waitClientDrained(fd));
  // The pass that took those bytes returns: a retry loop would never report this.
  ASSERT_TRUE(session.recorder.waitUntil([&] { return session.recorder.waits() >= 1; }));
  // The receive count is taken while stalled, as the base for the bound checked after the rest
  // arrives.
  const std::uint64_t receives = Tavrin::ReaderProbe::receiveCount(*session.reader);
  const int waits = session.recorder.waits();
  // Only the status is out: no item is reported from a half chunk.
  EXPECT_EQ(session.recorder.lines(), (Lines{"code 200"}));
  ASSERT_TRUE(server.send(fd, script.substr(stop)));
  ASSERT_TRUE(session.waitForLine("xml end"));
  EXPECT_EQ(session.recorder.lines(), (Lines{"code 200", kXmlLines[0], kXmlLines[1]}));
  // While stalled the reader made no receive beyond those that took bytes.
  EXPECT_LE(Tavrin::ReaderProbe::receiveCount(*session.reader) - receives, 4u);
  // The pass that completed the body ends waiting too.
  EXPECT_TRUE(session.recorder.waitUntil([&] { return session.recorder.waits() > waits; }));
  server.close(fd);
  // The server's close is reported as "error", which ends the session.
  ASSERT_TRUE(session.waitForLine("error"));
  session.stop();
}

// The caller renews the connection inside a chunked answer, without the
// reader seeing the old stream end: the new stream is read from its first
// byte, not through what was left of the old chunk decoding.
TEST_F(Playback, StreamAfterRenewIsNotReadThroughTheOldChunks) {
  StepServer server;
  ASSERT_TRUE(server.ok());
  PlaybackSession session;
  session.connect(server.port());
  int fd = server.accept();
  ASSERT_GE(fd, 0);
  const std::string answer = chunkedXmlAnswer(kXml, {80});
  // "50\r\n" plus 10 data bytes: the stop falls inside the first chunk.
  const std::size_t stop = answer.find("\r\n\r\n") + 4 + 4 + 10; // inside the first chunk
  ASSERT_TRUE(server.send(fd, answer.substr(0, stop)));
  ASSERT_TRUE(server.waitClientDrained(fd));
  ASSERT_TRUE(session.recorder.waitUntil([&] { return session.recorder.waits() >= 1; }));
  // Disconnect, renew and connect run straight away while the old answer is mid-chunk, so the
  // reader never sees that stream end.
  session.connection->disconnect();
  session.connection->renew();
  session.connection->connect("127.0.0.1", server.port(), false, -1);
  fd = server.accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server.send(fd, kMultipart + part("video/h264", "fresh") + kClosing));
  // Either line ends the wait, so a stream read wrongly fails the comparison below instead of
  // timing out.
  EXPECT_TRUE(session.recorder.waitUntil(
      [&] { return session.recorder.count("end") + session.recorder.count("error") >= 1; }));
  session.stop();
  // The first "code 200" is the old answer's; the old half chunk yields no xml line.
  EXPECT_EQ(session.recorder.lines(), (Lines{"code 200", "code 200", frameLine("fresh"), "end"}));
}

// The connection is cut inside a part; the next connection's stream (after
// ATTACH_RESET) is read from its first byte.
TEST_F(Playback, NewConnectionDropsWhatWasHalfRead) {
  StepServer server;
  ASSERT_TRUE(server.ok());
  PlaybackSession session;
  // The recorder sends this request each time the connection reports it is connected, which
  // includes the second connection.
  session.recorder.setRequest("GET /playback HTTP/1.1\r\n\r\n");
  session.connection = new Tavrin::TcpConnect(&session.recorder, session.reader, "playback-test");
  session.recorder.setConnection(session.connection);
  session.connection->connect("127.0.0.1", server.port(), true, -1);
  int fd = server.accept();
  ASSERT_GE(fd, 0);
  // Proves the request arrived before the part stream is sent.
  ASSERT_FALSE(server.readRequest(fd).empty());
  const std::string body(20000, 'x');
  const std::string first = kMultipart + part("video/h264", body);
  // The last 5000 bytes of the 20000-byte part are held back, so the connection is cut inside the
  // part's body.
  ASSERT_TRUE(server.send(fd, first.substr(0, first.size() - 5000)));
  ASSERT_TRUE(server.waitClientDrained(fd));
  server.reset(fd); // seen by the reader or not, the connection starts over
  fd = server.accept();
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(server.readRequest(fd).empty());
  ASSERT_TRUE(server.send(fd, kMultipart + part("video/h264", "fresh") + kClosing));
  ASSERT_TRUE(session.waitForLine("end"));
  session.stop();
  Lines lines = session.recorder.lines();
  // What the first connection left behind varies, so only the first line and the last three are
  // compared.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "code 200");
  lines.erase(lines.begin(), lines.end() - 3);
  EXPECT_EQ(lines, (Lines{"code 200", frameLine("fresh"), "end"}));
}

} // namespace
