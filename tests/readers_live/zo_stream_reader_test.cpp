// The live stream reader against scripted servers on 127.0.0.1: headers,
// status codes, frame attributes, pieces, empty parts, child bodies, chunked
// responses, limits and connection ends.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"
#include "readers/reader_probe.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace {

using live_test::LiveSession;
using Tavrin::TcpConnect;
using Tavrin::ZoStreamReader;
using tavrin_test::LogCapture;
using tavrin_test::ScriptServer;
using Lines = std::vector<std::string>;

// A 200 status line with boundary b and no Content-Length: everything after it is read as parts
// until the server closes.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";

// Without a length, a part runs to the next delimiter; the body is always followed by CR LF before
// that delimiter.
std::string part(const std::string& fields, const std::string& body, bool withLength = true) {
  std::string text = "--b\r\n" + fields;
  if (withLength) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body + "\r\n";
}

// The fields in more come after the type and before the Content-Length that part adds.
std::string jpegPart(const std::string& body, const std::string& more = "") {
  return part("Content-Type: image/jpeg\r\n" + more, body);
}

// Frames `body` in chunks of the given sizes (the rest in one chunk), with the
// last chunk and an empty trailer.
std::string chunked(const std::string& body, const std::vector<std::size_t>& sizes) {
  // Example: a 10-byte body with sizes {3} gives chunks of 3 and 7, while sizes {} give one
  // 10-byte chunk; an empty body gives only the zero chunk.
  std::string text;
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    // A listed size is capped at what is left of the body, and once the list runs out the whole
    // rest goes into one chunk.
    const std::size_t size = std::min(i < sizes.size() ? sizes[i] : body.size(), body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    text += line + body.substr(at, size) + "\r\n";
    at += size;
  }
  return text + "0\r\n\r\n";
}

// The line of a frame with default attributes.
std::string frameLine(const std::string& bytes, const std::string& type = "image/jpeg") {
  // These are the defaults for a media part: len equals the byte count, is and sdk are -1 without
  // Immervision fields, and data=0 for an empty part with no buffer.
  std::string line = "frame " + std::to_string(bytes.size()) + " " + type +
                     " t=0 key=0 flip=0 audio=0 len=" + std::to_string(bytes.size()) +
                     " is=-1 sdk=-1 cfg= id=0 last=0 data=" + (bytes.empty() ? "0" : "1");
  return line + live_test::bytesTag(bytes);
}

// Serves `script` (then closes) to a reader and returns its event lines once
// the close has been reported.
Lines run(const std::string& script, int maxFrameSize = 0, const char* child = nullptr,
          ScriptServer::Split split = ScriptServer::WHOLE, unsigned seed = 1) {
  ScriptServer server(script, ScriptServer::pieces(script.size(), split, seed));
  EXPECT_TRUE(server.ok());
  LiveSession session(maxFrameSize, child);
  session.connect(server.port());
  // waitForEnd waits for the error event, which the close after the script brings.
  EXPECT_TRUE(session.waitForEnd()) << "no end of stream reported";
  session.stop();
  return session.protocol.lines();
}

// Counts its own destruction through a shared int, so the test can see which children the reader
// deletes.
class CountedChild : public live_test::TextChild {
public:
  CountedChild(Tavrin::BaseProtocol* protocol, const char* type, int* deletions)
      : TextChild(protocol, type), m_deletions(deletions) {}
  ~CountedChild() override { ++*m_deletions; }

private:
  int* m_deletions;
};

TEST(ZoStreamReader, TypeAndChildSlots) {
  live_test::RecordingProtocol protocol;
  int deletions = 0;
  {
    ZoStreamReader reader(&protocol);
    EXPECT_STREQ(reader.getType(), "http");
    // Accepted children replace one another in slot 0; others are left alone.
    reader.compose(new CountedChild(&protocol, "xml", &deletions));
    EXPECT_EQ(deletions, 0);
    // Composing a second accepted child deletes the first, which raises deletions to 1.
    reader.compose(new CountedChild(&protocol, "zoprotocol", &deletions));
    EXPECT_EQ(deletions, 1);
    // "mime" is refused, and "xmlx" shows that the name must match in full rather than by prefix;
    // both stay owned by this scope.
    CountedChild stranger(&protocol, "mime", &deletions);
    reader.compose(&stranger);
    CountedChild nearMiss(&protocol, "xmlx", &deletions);
    reader.compose(&nearMiss);
    // A null child changes nothing, and the count stays at 1.
    reader.compose(nullptr);
    EXPECT_EQ(deletions, 1);
    // The reset makes the check after the scope count only the deletions that happen when the
    // scope ends.
    deletions = 0;
  }
  // The reader deleted its child; the two strangers went at the end of their scope.
  EXPECT_EQ(deletions, 3);
}

TEST(ZoStreamReader, ReportsStatusThenFramesEachFollowedByPartDone) {
  // Each frame is followed by its part end, and the final error comes from the server closing
  // after the script.
  const Lines lines = run(kResponse + jpegPart("abc") + jpegPart("defgh"));
  EXPECT_EQ(lines,
            (Lines{"code 200", frameLine("abc"), "part", frameLine("defgh"), "part", "error"}));
}

TEST(ZoStreamReader, HeaderCompletedOverSeveralReadableEvents) {
  const std::string script = kResponse + jpegPart("abc");
  // Cuts inside the status line, between the CR LF pairs of the empty line,
  // inside the part header and between header and body.
  const std::size_t empty = kResponse.size() - 4;
  // The first 10 bytes end inside the status line. The next piece ends two bytes into the final
  // empty line, so its two CR LF pairs arrive in separate receives, one byte at a time.
  const std::vector<std::size_t> pieces{10, empty - 10 + 2, 1, 1, 9, 25, 27, 2, 3};
  ScriptServer server(script, pieces);
  LiveSession session;
  session.connect(server.port());
  ASSERT_TRUE(session.waitForEnd());
  session.stop();
  EXPECT_EQ(session.protocol.lines(), (Lines{"code 200", frameLine("abc"), "part", "error"}));
  // Each piece needs a receive of its own, so the header must have been completed across several
  // readable events.
  EXPECT_GE(Tavrin::ReaderProbe::receiveCount(*session.reader), pieces.size());
}

struct StatusCase {
  const char* what;
  std::string header;
  Lines expected;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.what; }

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, ReportsTheCodeFound) {
  const StatusCase& c = GetParam();
  // A part after the header shows that the reader went on.
  EXPECT_EQ(run(c.header + jpegPart("x")), c.expected) << c.what;
}

// The cases show what each status line gives. Two digits give code 0. A 404 has its 7-byte body
// skipped without a frame. Lower case and a tab are accepted. A status line with no space after
// the version gives no code event. A missing Content-Type still reports the code. In every case
// the following part is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTest,
    ::testing::Values(
        StatusCase{"three digits", kResponse, {"code 200", frameLine("x"), "part", "error"}},
        StatusCase{"not 200, body skipped",
                   "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n"
                   "missing",
                   {"code 404", frameLine("x"), "part", "error"}},
        StatusCase{"two digits give 0",
                   "HTTP/1.0 20 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n",
                   {"code 0", frameLine("x"), "part", "error"}},
        StatusCase{"lower-case http, tab before the code",
                   "http/1.1\t 503 Busy\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n",
                   {"code 503", frameLine("x"), "part", "error"}},
        StatusCase{"no space after the version: dropped without an event",
                   "HTTP/1.1\r\n\r\n",
                   {frameLine("x"), "part", "error"}},
        StatusCase{"header without Content-Type: dropped",
                   "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n",
                   {"code 200", frameLine("x"), "part", "error"}}));

TEST(ZoStreamReader, MediaAttributes) {
  // TRUE and true set key and flip while yes does not. A 13-digit time is kept whole. audio/ types
  // show audio=1. File-Name gives a file event before its frame, with the space in the name kept.
  const std::string script =
      kResponse +
      jpegPart("k1", "Time: 1234567890123\r\nIsKeyFrame: TRUE\r\nIsFlip: true\r\n"
                     "Immervision-Setting: 7\r\nImmervisionSDKId: 9\r\n") +
      jpegPart("k2", "IsKeyFrame: yes\r\nIsFlip: false\r\n") +
      part("Content-Type: audio/g711\r\nTime: 3\r\n", "au") +
      part("Content-Type: video/h264\r\nX-Time: 5\r\n", "vi") +
      jpegPart("fn", "File-Name: clip 1.jpg\r\n");
  const Lines lines = run(script);
  EXPECT_EQ(
      lines,
      (Lines{"code 200",
             "frame 2 image/jpeg t=1234567890123 key=1 flip=1 audio=0 len=2 is=7 sdk=9 cfg= id=0 "
             "last=0 data=1 [k1]",
             "part", frameLine("k2"), "part",
             "frame 2 audio/g711 t=3 key=0 flip=0 audio=1 len=2 is=-1 sdk=-1 cfg= id=0 last=0 "
             "data=1 [au]",
             "part",
             "frame 2 video/h264 t=5 key=0 flip=0 audio=0 len=2 is=-1 sdk=-1 cfg= id=0 last=0 "
             "data=1 [vi]",
             "part", "file clip 1.jpg", frameLine("fn"), "part", "error"}));
}

TEST(ZoStreamReader, OctetStreamAttributesAndLookupTraps) {
  const std::string octet = "Content-Type: application/octet-stream\r\n";
  // Last-Modified comes before Last: true in the first part, and that part shows last=0, while
  // Last: TRUE alone gives last=1. Only a server Config-Type sets id, so camera gives 0, and the
  // largest 64-bit value is kept whole. IsKeyFrame and Time are read for octet parts too.
  const std::string script =
      kResponse +
      part(octet + "Config-Type: server id=42\r\nLast-Modified: today\r\nLast: true\r\n"
                   "IsKeyFrame: true\r\nTime: 8\r\n",
           "c1") +
      part(octet + "Config-Type: server id=18446744073709551615\r\nLast: TRUE\r\n", "c2") +
      part(octet + "Config-Type: camera id=5\r\n", "c3");
  EXPECT_EQ(run(script),
            (Lines{"code 200",
                   "frame 2 application/octet-stream t=8 key=1 flip=0 audio=0 len=0 is=-1 "
                   "sdk=-1 cfg=server id=42 id=42 last=0 data=1 [c1]",
                   "part",
                   "frame 2 application/octet-stream t=0 key=0 flip=0 audio=0 len=0 is=-1 "
                   "sdk=-1 cfg=server id=18446744073709551615 id=18446744073709551615 last=1 "
                   "data=1 [c2]",
                   "part",
                   "frame 2 application/octet-stream t=0 key=0 flip=0 audio=0 len=0 is=-1 "
                   "sdk=-1 cfg=camera id=5 id=0 last=0 data=1 [c3]",
                   "part", "error"}));
}

std::string octetLine(const std::string& bytes) {
  // Octet-stream frames show len=0, unlike media frames, whose len is their byte count.
  std::string line = "frame " + std::to_string(bytes.size()) +
                     " application/octet-stream t=0 key=0 flip=0 audio=0 len=0 is=-1 sdk=-1 cfg= "
                     "id=0 last=0 data=1";
  return line + live_test::bytesTag(bytes);
}

TEST(ZoStreamReader, MaxFrameSizeSplitsBodiesIntoPiecesAndKeepsTheNextPart) {
  std::string body;
  // The body is 250 letters, so a limit of 100 gives pieces of 100, 100 and 50, each followed by a
  // part end.
  for (int i = 0; i < 250; ++i) {
    body.push_back(static_cast<char>('a' + i % 26));
  }
  const std::string script =
      kResponse + part("Content-Type: application/octet-stream\r\n", body) + jpegPart("next");
  // In a single piece the next part's header arrives in the same receive as the body, so it must
  // survive the splitting.
  ScriptServer server(script, {script.size()});
  LiveSession session(100);
  session.protocol.keepFrames(true);
  session.connect(server.port());
  ASSERT_TRUE(session.waitForEnd());
  session.stop();
  const Lines lines = session.protocol.lines();
  EXPECT_EQ(lines, (Lines{"code 200", octetLine(body.substr(0, 100)), "part",
                          octetLine(body.substr(100, 100)), "part", octetLine(body.substr(200)),
                          "part", frameLine("next"), "part", "error"}));
  const std::vector<live_test::Event> events = session.protocol.events();
  std::string joined;
  // Joined in order, the octet pieces must equal the body, so no byte is lost or repeated at the
  // piece borders; keeping frames is what makes contentType available here.
  for (const live_test::Event& event : events) {
    if (event.code == ZoStreamReader::LIVE_FRAME &&
        event.frame.attr.contentType.find("octet") != std::string::npos) {
      joined += event.bytes;
    }
  }
  EXPECT_EQ(joined, body);
}

TEST(ZoStreamReader, MaxFrameSizeAlsoSplitsMediaBodies) {
  const std::string script = kResponse + jpegPart("0123456789") + jpegPart("ab");
  // With a limit of 4, "0123456789" gives 0123, 4567 and 89, while "ab" stays whole.
  EXPECT_EQ(run(script, 4), (Lines{"code 200", frameLine("0123"), "part", frameLine("4567"), "part",
                                   frameLine("89"), "part", frameLine("ab"), "part", "error"}));
}

TEST(ZoStreamReader, EmptyMediaPartsGiveEmptyFramesWithoutBytes) {
  LogCapture log;
  // With an empty body and no length, the next delimiter follows the header's empty line directly.
  const std::string noLength = part("Content-Type: image/jpeg\r\nTime: 9\r\n", "", false);
  const std::string script =
      kResponse + jpegPart("full") + jpegPart("") + noLength + noLength + jpegPart("again");
  // A part without Content-Length runs to its delimiter (here at once) and
  // keeps the fields of its header.
  std::string timed = frameLine("");
  // The parts without a length keep their Time: 9, and only that field differs from the defaults.
  timed.replace(timed.find("t=0"), 3, "t=9");
  EXPECT_EQ(run(script), (Lines{"code 200", frameLine("full"), "part", frameLine(""), "part", timed,
                                "part", timed, "part", frameLine("again"), "part", "error"}));
  // A declared boundary ends these parts, so the missing length is never logged.
  EXPECT_EQ(log.count("came without Content-Length"), 0);
}

TEST(ZoStreamReader, PartWithoutLengthNorAnyBoundaryIsEmptyAndToldOnce) {
  LogCapture log;
  // No boundary declared and no delimiter line: nothing can end the part.
  const std::string script = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n"
                             "Content-Type: image/jpeg\r\n\r\nContent-Type: image/jpeg\r\n\r\n" +
                             jpegPart("again");
  // Both parts give empty frames, yet the missing length is logged only once.
  EXPECT_EQ(run(script), (Lines{"code 200", frameLine(""), "part", frameLine(""), "part",
                                frameLine("again"), "part", "error"}));
  EXPECT_EQ(log.count("a part of type image/jpeg came without Content-Length"), 1);
}

TEST(ZoStreamReader, XmlPartGoesToTheChildWithoutFrame) {
  const std::string xml = "<a><b>1</b></a>";
  const std::string script =
      kResponse + part("Content-Type: text/xml\r\n", xml) + jpegPart("after");
  // The XML body goes to the child alone, with no frame and no part end for it.
  EXPECT_EQ(run(script, 0, "xml"),
            (Lines{"code 200", "child xml " + xml, frameLine("after"), "part", "error"}));
}

TEST(ZoStreamReader, ChildBodiesWithoutChildAreDroppedWithOneLogLine) {
  LogCapture log;
  const std::string script =
      kResponse + part("Content-Type: text/xml\r\n", "<a/>") +
      part("Content-Type: application/json\r\n", chunked("{\"x\":1}", {3}), false) +
      jpegPart("after");
  // The JSON body is sent with chunk framing of its own, but the log counts 7 bytes, which is the
  // length of the decoded JSON and not of the framed text.
  EXPECT_EQ(run(script), (Lines{"code 200", frameLine("after"), "part", "error"}));
  EXPECT_EQ(log.count("no child reader for a body of type text/xml; 4 bytes dropped"), 1);
  EXPECT_EQ(log.count("no child reader for a body of type application/json; 7 bytes dropped"), 1);
}

TEST(ZoStreamReader, FramedProtocolBodyGrowsItsBufferAndKeepsEveryByte) {
  std::string json = "{\"items\":[";
  for (int i = 0; i < 1500; ++i) {
    // 1500 numbers keep the body above 3 × 4096 bytes, which the assertion checks, so the chunks
    // of 1, 4095 and 5000 and the remainder all occur.
    json += (i ? ",\"" : "\"") + std::to_string(i * 7919) + "\"";
  }
  json += "]}";
  ASSERT_GT(json.size(), 3u * 4096);
  // The body carries its own chunk framing, cut in uneven chunks.
  const std::string script =
      kResponse +
      part("Content-Type: application/json\r\n", chunked(json, {1, 4095, 5000}), false) +
      jpegPart("after");
  // The child receives the JSON with the chunk lines removed.
  EXPECT_EQ(run(script, 0, "zoprotocol"),
            (Lines{"code 200", "child zoprotocol " + json, frameLine("after"), "part", "error"}));
}

TEST(ZoStreamReader, FramedProtocolBodyOverTheMaximumFrameSizeIsRefused) {
  LogCapture log;
  // The body is 311 bytes against a limit of 100, so the stream fails and the JPEG after it is
  // never reported.
  const std::string json = "{\"text\":\"" + std::string(300, 'x') + "\"}";
  const std::string script = kResponse +
                             part("Content-Type: application/json\r\n", chunked(json, {}), false) +
                             jpegPart("never");
  EXPECT_EQ(run(script, 100, "zoprotocol"), (Lines{"code 200", "error"}));
  EXPECT_EQ(log.count("exceeds"), 1);
  // Exactly at the maximum it fits.
  const std::string small = "{\"a\":\"" + std::string(92, 'y') + "\"}";
  ASSERT_EQ(small.size(), 100u);
  EXPECT_EQ(run(kResponse + part("Content-Type: application/json\r\n", chunked(small, {}), false),
                100, "zoprotocol"),
            (Lines{"code 200", "child zoprotocol " + small, "error"}));
}

TEST(ZoStreamReader, XmlBodyOverTheMaximumFrameSizeIsRefused) {
  const std::string script =
      kResponse + part("Content-Type: text/xml\r\n", "<a>" + std::string(200, 'z') + "</a>");
  // "<a>", 200 bytes and "</a>" make 207 bytes, over the limit of 100.
  EXPECT_EQ(run(script, 100, "xml"), (Lines{"code 200", "error"}));
}

struct BadLengthCase {
  const char* what;
  const char* length;
};

void PrintTo(const BadLengthCase& c, std::ostream* out) { *out << c.what; }

class BadContentLengthTest : public ::testing::TestWithParam<BadLengthCase> {};

TEST_P(BadContentLengthTest, FailsTheStreamInsteadOfReceivingIntoNothing) {
  LogCapture log;
  // Compared at the end to show that the failed part kept no buffer.
  const int before = live_test::buffersInUse();
  const std::string script =
      kResponse + "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + GetParam().length +
      "\r\n\r\n" + std::string(64, 'q');
  // The server stays open, so the error event can only come from the reader failing the stream
  // itself.
  ScriptServer server(script, {script.size()}, /*closeAtEnd=*/false);
  LiveSession session;
  session.connect(server.port());
  ASSERT_TRUE(session.waitForEnd()) << GetParam().what;
  // The stream counts as failed only once the last recorded connection state is STATE_FAILED.
  ASSERT_TRUE(session.protocol.waitUntil([&] {
    const auto states = session.protocol.states();
    return !states.empty() && states.back() == TcpConnect::STATE_FAILED;
  }));
  session.stop();
  EXPECT_EQ(session.protocol.lines(), (Lines{"code 200", "error"})) << GetParam().what;
  EXPECT_EQ(log.count("ZoStreamReader: "), 1) << GetParam().what;
  EXPECT_EQ(live_test::buffersInUse(), before);
  // The value is shown with its control bytes escaped.
  for (const LogCapture::Entry& entry : log.entries()) {
    // The loop leaves out the last byte of each message.
    for (std::size_t i = 0; i + 1 < entry.message.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(entry.message[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << entry.message;
    }
  }
}

// 3000000000 is above 2^31 and so negative as a signed 32-bit value, while 4294967396 is 2^32 +
// 100 and would become 100 if cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadContentLengthTest,
    ::testing::Values(BadLengthCase{"128 MiB, more than a pool serves", "134217728"},
                      BadLengthCase{"negative", "-5"},
                      BadLengthCase{"negative after a 32-bit cut", "3000000000"},
                      BadLengthCase{"past 2^32", "4294967396"},
                      BadLengthCase{"past 2^32, with an escape sequence",
                                    "4294967396\x1b]0;owned\x07"}));

TEST(ZoStreamReader, OverlongHeaderFailsTheStream) {
  LogCapture log;
  const std::string script =
      kResponse + "--b\r\nContent-Type: image/jpeg\r\nX-Pad: " + std::string(480, 'p') + "\r\n\r\n";
  EXPECT_EQ(run(script), (Lines{"code 200", "error"}));
  EXPECT_EQ(log.count("a header reached 500 bytes"), 1);
  // 499 bytes with the empty line still pass.
  std::string header = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\nX-Pad: ";
  // The part before the padding is 57 bytes, so 499 - 4 - 57 = 438 padding bytes bring the header
  // to 499 including the final CR LF pairs.
  header += std::string(499 - 4 - header.size(), 'p') + "\r\n\r\n";
  ASSERT_EQ(header.size(), 499u);
  EXPECT_EQ(run(kResponse + header + "z"), (Lines{"code 200", frameLine("z"), "part", "error"}));
}

TEST(ZoStreamReader, PeerCloseInsideABodyIsReportedOnceAndTheBufferReturned) {
  const int before = live_test::buffersInUse();
  const std::string script = kResponse +
                             "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n" +
                             std::string(300, 'h');
  ScriptServer server(script, {script.size()});
  LiveSession session;
  session.connect(server.port());
  ASSERT_TRUE(session.waitForEnd());
  ASSERT_TRUE(session.protocol.waitUntil([&] {
    const auto states = session.protocol.states();
    return !states.empty() && states.back() == TcpConnect::STATE_FAILED;
  }));
  session.stop();
  EXPECT_EQ(session.protocol.lines(), (Lines{"code 200", "error"}));
  const auto states = session.protocol.states();
  ASSERT_GE(states.size(), 3u);
  // The state just before the final FAILED must be CLOSED, and there must be at least three states
  // in all.
  EXPECT_EQ(states[states.size() - 2], TcpConnect::STATE_CLOSED);
  // The half-filled frame buffer must have gone back to its pool.
  EXPECT_EQ(live_test::buffersInUse(), before);
}

TEST(ZoStreamReader, NothingIsReportedOnceTheCallerDisconnected) {
  // Three parts arrive in one piece; the caller disconnects on the first frame.
  const std::string script = kResponse + jpegPart("one") + jpegPart("two") + jpegPart("three");
  ScriptServer server(script, {script.size()}, /*closeAtEnd=*/false);
  LiveSession session;
  // The callback runs inside the frame event, so the disconnect happens in the middle of the parse
  // while the other two parts are still unread.
  session.protocol.setOnEvent([&](int event) {
    if (event == ZoStreamReader::LIVE_FRAME) {
      session.connection->disconnect();
    }
  });
  session.connect(server.port());
  ASSERT_TRUE(session.protocol.waitForCount(ZoStreamReader::LIVE_FRAME, 1));
  // destroy() returns once the scheduler thread has deleted the connection,
  // so the parse that disconnected has finished.
  session.stop();
  // Not even the first part end follows the frame, and no error is reported after the disconnect.
  EXPECT_EQ(session.protocol.lines(), (Lines{"code 200", frameLine("one")}));
}

// Bytes of every value, different for each seed.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // A linear congruential step; each byte comes from the state shifted right by 16, and the seed
  // only changes the starting state.
  unsigned state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

TEST(ZoStreamReader, LargeBodiesReadStraightIntoTheirBuffersKeepEveryByte) {
  // Large bodies are received into their frame buffers with room to read
  // ahead; the cuts put the following header before, inside and after what
  // such a receive can take.
  const std::vector<std::string> bodies{pattern(20000, 1), pattern(70000, 2), pattern(9000, 3),
                                        "tiny", pattern(40000, 4)};
  std::string script = kResponse;
  Lines expected{"code 200"};
  for (const std::string& body : bodies) {
    script += jpegPart(body);
    expected.push_back(frameLine(body));
    expected.push_back("part");
  }
  expected.push_back("error");
  // kResponse is 71 bytes and the first part header 56, so the first body starts at byte 127. A
  // first piece of 100 ends inside that header, and 20150 ends inside the second part's header.
  for (const std::vector<std::size_t>& pieces :
       {std::vector<std::size_t>{script.size()}, std::vector<std::size_t>{100, 20000, 30},
        std::vector<std::size_t>{20150, 1, 69990, 3000, 9000}}) {
    ScriptServer server(script, pieces);
    LiveSession session;
    session.connect(server.port());
    ASSERT_TRUE(session.waitForEnd());
    session.stop();
    EXPECT_EQ(session.protocol.lines(), expected) << "first piece " << pieces[0];
  }
}

TEST(ZoStreamReader, FramesKeepTheirBytesAfterTheReaderIsGoneAndReturnThemOnce) {
  const int before = live_test::buffersInUse();
  std::vector<live_test::Event> events;
  {
    const std::string script = kResponse + jpegPart(std::string(5000, 'A')) + jpegPart("B");
    ScriptServer server(script, {script.size()});
    LiveSession session;
    session.protocol.keepFrames(true);
    session.connect(server.port());
    ASSERT_TRUE(session.waitForEnd());
    session.stop();
    events = session.protocol.events();
  }
  // The six events are the code, two frames each followed by its part end, and the error.
  ASSERT_EQ(events.size(), 6u);
  // The two kept frames still hold one buffer each after the session, connection and reader are
  // gone.
  EXPECT_EQ(live_test::buffersInUse(), before + 2);
  const Tavrin::FrameDescriptor& big = events[1].frame;
  ASSERT_NE(big.data.holder, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data.holder->getData()), big.size),
            std::string(5000, 'A'));
  // Clearing the events drops the last copies, and the count goes back exactly to its starting
  // value.
  events.clear();
  EXPECT_EQ(live_test::buffersInUse(), before);
}

// ---- Chunked responses -----------------------------------------------------------

const std::string kChunkedResponse = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;"
                                     "boundary=b\r\ntransfer-encoding: Chunked\r\n\r\n";

TEST(ZoStreamReader, ChunkedResponseReadsLikeTheUnchunkedOne) {
  const std::string parts = jpegPart("first", "Time: 4\r\n") + jpegPart(std::string(3000, 'm')) +
                            part("Content-Type: application/octet-stream\r\n", "0123456789") +
                            part("Content-Type: text/xml\r\n", "<x/>") + jpegPart("last");
  // The limit of 4 splits the bodies, so chunk borders also fall at different places relative to
  // the pieces; kChunkedResponse writes its transfer-encoding header in other letter cases.
  const Lines plain = run(kResponse + parts, 4, "xml");
  // Chunk borders inside headers, inside bodies, inside the empty line.
  for (const std::vector<std::size_t>& sizes :
       {std::vector<std::size_t>{1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377},
        std::vector<std::size_t>{7}, std::vector<std::size_t>{4096}}) {
    const Lines lines = run(kChunkedResponse + chunked(parts, sizes), 4, "xml");
    EXPECT_EQ(lines, plain) << "first chunk " << sizes[0];
  }
}

TEST(ZoStreamReader, ChunkedMessageEndDropsTheClosingBoundaryAndReadsTheNextResponse) {
  // The closing boundary is inside the chunked message, and after the zero chunk a new plain
  // response follows on the same connection.
  const std::string script =
      kChunkedResponse + chunked(jpegPart("a") + "--b--\r\n", {20}) + kResponse + jpegPart("b");
  // The closing boundary gives no event of its own.
  EXPECT_EQ(run(script), (Lines{"code 200", frameLine("a"), "part", "code 200", frameLine("b"),
                                "part", "error"}));
}

TEST(ZoStreamReader, ChunkedBodiesRunToTheEndOfTheMessage) {
  const std::string json = "{\"session\":\"abc\"}";
  // Without multipart, each chunked message is a single body: the JSON goes to the child, the
  // 70000 bytes in chunks of 30000 make one frame, and an empty body gives an empty frame.
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked(json, {5}) +
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked(std::string(70000, 'j'), {30000}) +
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked("", {});
  const Lines lines = run(script, 0, "zoprotocol");
  EXPECT_EQ(lines, (Lines{"code 200", "child zoprotocol " + json, "code 200",
                          frameLine(std::string(70000, 'j')), "part", "code 200", frameLine(""),
                          "part", "error"}));
}

struct BrokenChunkCase {
  const char* what;
  std::string body;
  const char* log;
};

void PrintTo(const BrokenChunkCase& c, std::ostream* out) { *out << c.what; }

class BrokenChunkTest : public ::testing::TestWithParam<BrokenChunkCase> {};

TEST_P(BrokenChunkTest, FailsTheStream) {
  LogCapture log;
  const BrokenChunkCase& c = GetParam();
  // Every broken case ends the stream right after the code, with exactly one log line.
  EXPECT_EQ(run(kChunkedResponse + c.body), (Lines{"code 200", "error"})) << c.what;
  EXPECT_EQ(log.count(c.log), 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenChunkTest,
    ::testing::Values(
        BrokenChunkCase{"size line without hex digits", "zz\r\nabc\r\n0\r\n\r\n",
                        "chunk framing cannot be read"},
        BrokenChunkCase{"data longer than its size", "2\r\nabc\r\n0\r\n\r\n",
                        "chunk framing cannot be read"},
        BrokenChunkCase{"size beyond 2^60", "1000000000000000\r\n", "chunk framing cannot be read"},
        BrokenChunkCase{"endless size line", std::string(2000, '1'),
                        "chunk framing cannot be read"},
        BrokenChunkCase{"message ends inside a part",
                        chunked("--b\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\n"
                                "abc",
                                {}),
                        "the chunked message ended inside a body"}));

TEST(ZoStreamReader, ChunkExtensionsAndTrailersAreSkipped) {
  const std::string body = jpegPart("xy");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  // The chunk extension after the size and the trailer field after the zero chunk must both be
  // skipped.
  const std::string script = kChunkedResponse + size + " ;name=value\r\n" + body +
                             "\r\n0\r\nX-Trailer: 1\r\n\r\n" + kResponse + jpegPart("z");
  EXPECT_EQ(run(script), (Lines{"code 200", frameLine("xy"), "part", "code 200", frameLine("z"),
                                "part", "error"}));
}

} // namespace

namespace {

// A static file server's answer: the part stream framed by Content-Length,
// then more answers on the same connection (a 404 with a body of its own, a
// chunked part stream whose chunk borders fall inside part bodies).
TEST(ZoStreamReader, PartStreamWithContentLengthEndsThereAndTheNextAnswersAreRead) {
  // The Content-Length of the 200 response covers the parts and the closing boundary exactly.
  const std::string parts = jpegPart("a") + jpegPart("bc") + "--b--\r\n";
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\nContent-Length: " +
      std::to_string(parts.size()) + "\r\n\r\n" + parts +
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found" +
      kChunkedResponse + chunked(jpegPart("chunky body") + "--b--\r\n", {60, 3});
  // The 404 gives only its code, its 9-byte body is skipped, and the closing boundaries give
  // nothing.
  const Lines expected{"code 200", frameLine("a"), "part",     frameLine("bc"),
                       "part",     "code 404",     "code 200", frameLine("chunky body"),
                       "part",     "error"};
  EXPECT_EQ(run(script), expected);
  // Delivery one byte at a time must give the same lines.
  EXPECT_EQ(run(script, 0, nullptr, ScriptServer::BYTE_BY_BYTE), expected);
}

// A part stream framed by its Content-Length: a part that announces more
// than is left of it ends there (the stream fails) instead of taking in the
// next answer's bytes.
TEST(ZoStreamReader, PartRunningPastTheStreamsContentLengthFailsTheStream) {
  LogCapture log;
  // The part announces 10 bytes while only 5 remain of the response's Content-Length.
  const std::string parts = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\n01234";
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\nContent-Length: " +
      std::to_string(parts.size()) + "\r\n\r\n" + parts + kResponse + jpegPart("next");
  // The next response and its frame are never reported.
  EXPECT_EQ(run(script), (Lines{"code 200", "error"}));
  EXPECT_EQ(log.count("ended inside a body"), 1);
}

// An answer that came with the end of the previous one (here, after a part
// stream framed by its Content-Length) is read at once: its bytes are held
// by the reader, no readable event brings them back, and the server waits.
TEST(ZoStreamReader, AnswerThatCameWithTheEndOfThePreviousOneIsReadAtOnce) {
  const std::string parts = jpegPart("a") + "--b--\r\n";
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\nContent-Length: " +
      std::to_string(parts.size()) + "\r\n\r\n" + parts + kResponse + jpegPart("b");
  // With the server staying open, no further readable event arrives, so the second response can
  // only be read from bytes the reader already holds.
  ScriptServer server(script, {script.size()}, /*closeAtEnd=*/false);
  ASSERT_TRUE(server.ok());
  LiveSession session;
  session.connect(server.port());
  // Two part ends means the second response's part was read.
  EXPECT_TRUE(session.protocol.waitForCount(ZoStreamReader::LIVE_PART_DONE, 2));
  session.stop();
  EXPECT_EQ(session.protocol.lines(),
            (Lines{"code 200", frameLine("a"), "part", "code 200", frameLine("b"), "part"}));
}

// ffmpeg's HTTP server answers application/octet-stream, chunked and without
// end: without a maximum frame size the body still comes in bounded pieces.
TEST(ZoStreamReader, BodyWithoutEndComesInPiecesOfTheDefaultSize) {
  // The body is one default piece plus 1000 bytes, sent in 65536-byte chunks.
  const std::uint32_t piece = ZoStreamReader::kDefaultEndPiece;
  const std::string body(piece + 1000, 'o');
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
      "chunked\r\n\r\n" +
      chunked(body, {65536});
  const Lines lines = run(script);
  // The six lines are the code, a full piece and its part end, the 1000-byte rest and its part
  // end, and the error.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].rfind("frame " + std::to_string(piece) + " application/octet-stream", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[3].rfind("frame 1000 application/octet-stream", 0), 0u) << lines[3];
  EXPECT_EQ(lines[5], "error");
}

} // namespace
