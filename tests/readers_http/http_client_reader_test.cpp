// HttpClientReader on a real connection: wire cases delivered whole, byte by
// byte and at seeded random split points, the status-line table, the body
// handshake, framing faults (no, zero, too large Content-Length; short or
// long body buffers; error answers with bodies) and header-block stalls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_harness.h"
#include "readers/reader_access.h"
#include "support/log_capture.h"
#include "tavrin/readers/http_client_reader.h"

namespace {

using Tavrin::readers::ReaderAccess;

using http_test::cut;
using http_test::FakeMime;
using http_test::FakeXml;
using http_test::printable;
using http_test::Probe;
using http_test::RawEvent;
using http_test::Recorder;
using http_test::Session;
using http_test::Split;
using Tavrin::HttpClientReader;

using Trace = std::vector<std::string>;

// A reader with both stand-in children on a loopback connection.
struct Rig {
  // Children are composed before the Session exists, so the first receive already finds both of
  // them. compose hands them to the reader: this rig never deletes xml or mime, and test
  // ComposeKeepsXmlAndMimeInTheirSlotsOnly shows that a replaced child is deleted by the reader.
  // The Session connects over loopback with the reader as root and shares its begun and ended
  // counters, which deliver uses to know when a piece has been read.
  explicit Rig(bool children = true) {
    reader = new Probe<HttpClientReader>(&recorder);
    if (children) {
      xml = new FakeXml(&recorder);
      mime = new FakeMime(&recorder);
      reader->compose(xml);
      reader->compose(mime);
    }
    session.reset(new Session(recorder, reader, reader->begun, reader->ended));
  }
  ~Rig() {
    // Session::end disconnects and destroys the connection, so no receive can call parse on the
    // reader after it is deleted on the next line.
    session.reset(); // no parse runs after this
    delete reader;
  }
  // Cuts the bytes with cut() and hands each piece over on its own, waiting until it is read. It
  // returns false as soon as one piece fails. maxPiece matters only for Split::RANDOM.
  bool send(const std::string& bytes, Split split = Split::WHOLE, unsigned seed = 0,
            size_t maxPiece = 64) {
    return session->deliverAll(cut(bytes, split, seed, maxPiece));
  }
  // Keeps the buffer renewal requests, releases included, in the order the reader made them.
  std::vector<RawEvent> renewals() {
    std::vector<RawEvent> out;
    for (const RawEvent& e : recorder.raw()) {
      if (e.event == HttpClientReader::READ_RENEW_BUFFER) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Declared first, so it is built before and destroyed after the reader and session that hold
  // pointers to it.
  Recorder recorder;
  Probe<HttpClientReader>* reader = nullptr;
  FakeXml* xml = nullptr;
  FakeMime* mime = nullptr;
  std::unique_ptr<Session> session;
};

// A complete 200 answer whose Content-Length is the body's byte count: for "<a/>" it is
// "Content-Length: 4".
std::string xmlAnswer(const std::string& body, const std::string& type = "text/xml") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bytes of a literal, inner NUL bytes included.
template <size_t N> std::string bytesOf(const char (&literal)[N]) {
  // N - 1 drops only the literal's closing NUL. std::string(const char*) would stop at the first
  // inner NUL.
  return std::string(literal, N - 1);
}

// printable escapes the bytes, so these build the exact lines that FakeXml::parse and the Recorder
// add to the trace.
std::string quoted(const std::string& bytes) { return "'" + printable(bytes) + "'"; }
std::string xmlLine(const std::string& body) {
  return "xml " + std::to_string(body.size()) + " " + quoted(body);
}
std::string syntaxLine(const std::string& text) { return "syntax " + quoted(text); }

// No log line holds a control byte but its final line feed.
bool noRawControlBytes(const tavrin_test::LogCapture& log) {
  for (const auto& entry : log.entries()) {
    // The bound i + 1 < size exempts the last byte, the final line feed. Bytes of 0x80 and above
    // pass this check.
    for (std::size_t i = 0; i + 1 < entry.message.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(entry.message[i]);
      if (c < 0x20 || c == 0x7f) {
        return false;
      }
    }
  }
  return true;
}

// A body of `size` bytes that is not all alike.
std::string makeBody(size_t size) {
  // Appends numbered elements until the size is reached, then cuts the tail; makeBody(10) is
  // exactly `<i n="0"/>`. The numbers keep split points from meeting identical runs.
  std::string body;
  for (size_t i = 0; body.size() < size; ++i) {
    body += "<i n=\"" + std::to_string(i) + "\"/>";
  }
  body.resize(size);
  return body;
}

// ---- Wire cases, split three ways ------------------------------------------------

TEST(HttpWireCases, SameEventsWholeByteByByteAndAtRandomSplits) {
  // Each wire case has a name, the bytes sent and the expected trace. Fewer than ten means the
  // data directory was not found.
  const auto cases = http_test::loadWireCases(std::string(TAVRIN_TEST_DATA_DIR) + "/http");
  ASSERT_GE(cases.size(), 10u) << "fixture files missing under tests/data/http";
  struct Way {
    Split split;
    unsigned seed;
  };
  // One piece, one byte per piece, and three seeds of random pieces of 1 to 16 bytes (maxPiece 16
  // below).
  const Way ways[] = {{Split::WHOLE, 0},
                      {Split::BYTES, 0},
                      {Split::RANDOM, 1},
                      {Split::RANDOM, 2},
                      {Split::RANDOM, 3}};
  for (const auto& wire : cases) {
    for (const Way& way : ways) {
      SCOPED_TRACE(wire.name + ", " + http_test::splitName(way.split) + ", seed " +
                   std::to_string(way.seed));
      // A fresh rig for each case and split, so no reader state or trace line carries over.
      Rig rig;
      ASSERT_TRUE(rig.session->ready()) << rig.session->error();
      const auto pieces = cut(wire.send, way.split, way.seed, 16);
      ASSERT_TRUE(rig.session->deliverAll(pieces));
      // Each piece came in a receive of its own.
      EXPECT_GE(rig.reader->ended.load(), static_cast<int>(pieces.size()));
      EXPECT_EQ(rig.recorder.trace(), wire.expect);
      // Every case must end on an answer boundary, with no bytes held and no body pending.
      EXPECT_EQ(rig.reader->getReadPos(), 0);
      EXPECT_FALSE(ReaderAccess::inBody(*rig.reader));
      // Every XML body is parsed exactly once, whatever the split.
      int xmlBodies = 0;
      for (const std::string& line : wire.expect) {
        // rfind at position 0 is a prefix test for lines of the form "xml ...".
        xmlBodies += line.rfind("xml ", 0) == 0 ? 1 : 0;
      }
      EXPECT_EQ(rig.xml->parses.load(), xmlBodies);
    }
  }
}

// ---- Status line ----------------------------------------------------------------

TEST(HttpStatusLine, Table) {
  // The shared header block with its 2-byte body "ok", appended to each well-formed status line.
  const std::string headers = "Content-Type: text/xml\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string bytes;
    Trace expect; // "=syntax" stands for a syntax error reporting all the bytes
  };
  // An empty trace means the reader waits for more bytes. The Recorder reads syntax text as a C
  // string, so in the NUL case the line stops before the NUL.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n" + headers, {xmlLine("ok"), "done"}},
      {"HTTP/1.0 200 OK\r\n" + headers, {xmlLine("ok"), "done"}},
      {"Status: 200 OK\r\n" + headers, {xmlLine("ok"), "done"}},
      {"HTTP/1.1 200\r\n" + headers, {xmlLine("ok"), "done"}},
      {"HTTP/1.1   200   OK\r\n" + headers, {xmlLine("ok"), "done"}},
      {"HTTP/1.1 \t200\tOK\r\n" + headers, {xmlLine("ok"), "done"}},
      {"HTTP/1.1 200OK\r\n" + headers, {xmlLine("ok"), "done"}},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {"status 404"}},
      {"Status: 500 Internal\r\nContent-Length: 0\r\n\r\n", {"status 500"}},
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", {"status 201"}},
      {"HTTP/1.1 2000 OK\r\n\r\n", {"=syntax"}},
      {"HTTP/1.1 20 OK\r\n" + headers, {"=syntax"}},
      {"HTTP/1.1 OK 200\r\n" + headers, {"=syntax"}},
      {"HTTP/1.1 200 OK\r\n\r\n", {"=syntax"}},
      {"http/1.1 200 OK\r\n" + headers, {"=syntax"}},
      {"Status:200 OK\r\n" + headers, {"=syntax"}},
      {"HTTP/1.1\r\n" + headers, {"=syntax"}},
      {"HTTP/1.1 200 OK\rX-A: 1\r\n\r\n", {"=syntax"}},
      {"XTTP", {"=syntax"}}, // cannot become a status line: no need to wait
      {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", {}}, // headers missing: waits
      {"HTTP/1.1 20", {}},                                   // status line split: waits
      {"Status", {}},                                        // waits
      {bytesOf("HTTP/1.1 200 OK\0\r\n") + headers, {syntaxLine("HTTP/1.1 200 OK")}},
      {bytesOf("HTTP/1.1 404\0 Not Found\r\n\r\n"), {"status 404"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.bytes));
    Rig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    ASSERT_TRUE(rig.send(c.bytes));
    Trace expect = c.expect;
    // The syntax line repeats every byte of the case, so the placeholder is filled in here for
    // each case.
    if (expect.size() == 1 && expect[0] == "=syntax") {
      expect[0] = syntaxLine(c.bytes);
    }
    EXPECT_EQ(rig.recorder.trace(), expect);
    // A waiting case keeps all of its bytes, so "Status" leaves the read position at 6. A case
    // that reports something leaves it at 0.
    if (c.expect.empty()) {
      EXPECT_EQ(rig.reader->getReadPos(), static_cast<int>(c.bytes.size())) << "bytes kept";
    } else {
      EXPECT_EQ(rig.reader->getReadPos(), 0);
    }
  }
}

TEST(HttpStatusLine, SplitStatusLineWaitsForItsLineEnd) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  const std::string answer = xmlAnswer("<a/>");
  // The first 11 bytes end inside the status code, "20" of "200".
  ASSERT_TRUE(rig.send(answer.substr(0, 11))); // "HTTP/1.1 20"
  EXPECT_EQ(rig.recorder.trace(), Trace{});
  EXPECT_EQ(rig.reader->getReadPos(), 11);
  // Bytes 11 to 15 bring the CR but not the LF, so the line is still open and nothing is reported.
  ASSERT_TRUE(rig.send(answer.substr(11, 5))); // "0 OK\r": the LF is still missing
  EXPECT_EQ(rig.recorder.trace(), Trace{});
  ASSERT_TRUE(rig.send(answer.substr(16)));
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine("<a/>"), "done"}));
  EXPECT_EQ(ReaderAccess::statusCode(*rig.reader), 200);
}

TEST(HttpStatusLine, SyntaxErrorLogsTheBytesReceived) {
  tavrin_test::LogCapture log;
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  ASSERT_TRUE(rig.send("HTTP/1.1 2000 OK\r\n\r\n"));
  // Each CR and LF is escaped as \x0d or \x0a, and the line appears exactly once.
  EXPECT_EQ(log.count("HTTP parser Incorrect Message:HTTP/1.1 2000 OK\\x0d\\x0a\\x0d\\x0a\n"), 1);
  // The buffer may hold anything after the bytes received (the recorder fills
  // new buffers with line ends and colons): none of it is logged.
  EXPECT_EQ(log.count(":\\x0d\\x0a\\x0d\\x0a:"), 0);
  EXPECT_TRUE(noRawControlBytes(log));
}

// ---- Header block ---------------------------------------------------------------

TEST(HttpHeaders, UnrecognisedHeaderBlocksStallWithTheirLogLine) {
  // Each block is complete and ends with a blank line, yet the reader only logs and waits. Nothing
  // is traced, every byte stays held and the XML child never parses.
  struct Case {
    std::string headers;
    std::string log;
  };
  // The logged value starts right after the colon, so its leading space shows inside "( ...)". In
  // the escape case the raw value's first 12 bytes (space, 8 printable bytes and 3 control bytes)
  // plus 188 't' make the 200 bytes that are shown before "...".
  const std::vector<Case> cases = {
      {"Content-Type: text/html\r\nContent-Length: 3\r\n",
       "HTML parse error. Type unknown ( text/html)"},
      {"Content-Type: MULTIPART/mixed\r\nContent-Length: 3\r\n",
       "HTML parse error. Type unknown ( MULTIPART/mixed)"},
      {"Content-Type: text/xml\r\nContent-Length: abc\r\n",
       "HTML parse error. Incorrect Content-Length ( abc)"},
      {"Content-Type: text/xml\r\nContent-Length: -3\r\n",
       "HTML parse error. Incorrect Content-Length ( -3)"},
      {"Content-Type: text/xml\rContent-Length: 3\r\n", "HTML parse error. Incorrect ending"},
      {"X" + std::string(300, 'a') + "\r\nContent-Length: 3\r\n",
       "HTML parse error. Incorrect header name"},
      // The server's text is logged escaped and cut (it must not reach a
      // terminal as an escape sequence).
      {"Content-Type: \x1b]0;owned\x07\x9b" + std::string(300, 't') + "\r\nContent-Length: 3\r\n",
       "HTML parse error. Type unknown ( \\x1b]0;owned\\x07\\x9b" + std::string(200 - 12, 't') +
           "...)"},
      {"Content-Type: text/xml\r\nContent-Length: 3\x1b[2J\r\n",
       "HTML parse error. Incorrect Content-Length ( 3\\x1b[2J)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.headers));
    tavrin_test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    // A blank line and a 3-byte body "abc" follow each header block.
    const std::string bytes = "HTTP/1.1 200 OK\r\n" + c.headers + "\r\nabc";
    ASSERT_TRUE(rig.send(bytes));
    EXPECT_EQ(rig.recorder.trace(), Trace{});
    EXPECT_EQ(rig.reader->getReadPos(), static_cast<int>(bytes.size()));
    EXPECT_GE(log.count(c.log), 1);
    EXPECT_EQ(rig.xml->parses.load(), 0);
    EXPECT_TRUE(noRawControlBytes(log)) << printable(c.headers);
  }
}

// A head arriving byte by byte is read on from where the last read stopped;
// the fault of a line is still logged with the byte that shows it (the line's
// end, or its 256th byte without ':'), once.
TEST(HttpHeaders, FaultOfAHeadArrivingByteByByteIsLoggedWithTheByteThatShowsIt) {
  struct Case {
    std::string headers; // after the status line
    std::size_t shownAt; // bytes of `headers` when the fault shows
    std::string log;
  };
  // In the fourth case the header line only shows its fault when its 256th byte arrives without a
  // ':'.
  const std::string name(300, 'n');
  // shownAt worked out: 11 bytes of "Server: x\r\n" plus 25 of the Content-Type line give 36, the
  // LF that ends it. "Content-Length: 12a\r\n" is 21 bytes. In the third case the CR is byte 23
  // and byte 24, 'X', shows that it is not followed by LF.
  const std::vector<Case> cases = {
      {"Server: x\r\nContent-Type: text/html\r\nX: y\r\n", 36,
       "HTML parse error. Type unknown ( text/html)"},
      {"Content-Length: 12a\r\nX: y\r\n", 21, "HTML parse error. Incorrect Content-Length ( 12a)"},
      {"Content-Type: text/xml\rX: y\r\n", 24, "HTML parse error. Incorrect ending"},
      {"A: b\r\n" + name + ": c\r\n", 6 + 256, "HTML parse error. Incorrect header name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.headers));
    tavrin_test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    ASSERT_TRUE(rig.send("HTTP/1.1 200 OK\r\n"));
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      ASSERT_TRUE(rig.send(c.headers.substr(i, 1)));
      // Checked after every byte: nothing is logged before the byte that shows the fault, and
      // exactly one line after it, however many bytes follow.
      ASSERT_EQ(log.count(c.log), i + 1 < c.shownAt ? 0 : 1) << "after byte " << i + 1;
    }
    EXPECT_EQ(rig.recorder.trace(), Trace{});
  }
}

TEST(HttpHeaders, IncompleteLinesWaitWithoutComplaint) {
  tavrin_test::LogCapture log;
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // A well-formed answer fed one byte at a time. Half-read lines must not be taken for faults.
  ASSERT_TRUE(rig.send(xmlAnswer("<b/>"), Split::BYTES));
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine("<b/>"), "done"}));
  EXPECT_EQ(log.count("HTML parse error"), 0);
}

TEST(HttpHeaders, ContentLengthControlMessageOnEveryPass) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  const std::string answer = xmlAnswer("--b\r\n", "multipart/mixed; boundary=b");
  // After the last header line, before the blank line.
  const size_t split = answer.find("\r\n\r\n") + 2;
  ASSERT_TRUE(rig.send(answer.substr(0, split)));
  // FakeMime counts MSG_CONTROL notifications, so one per reader pass over the header block.
  EXPECT_EQ(rig.mime->controls.load(), 1);
  ASSERT_TRUE(rig.send(answer.substr(split)));
  EXPECT_EQ(rig.mime->controls.load(), 2);
  // The 5 bytes of "--b\r\n" reach the MIME child whole, after the second pass.
  EXPECT_EQ(rig.recorder.trace(), (Trace{"mime 5 '--b\\r\\n'", "done"}));
}

TEST(HttpHeaders, HeaderBlockLargerThanTheBufferIsReleased) {
  tavrin_test::LogCapture log;
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  std::string bytes = "HTTP/1.1 200 OK\r\n";
  while (bytes.size() < 5000) {
    bytes += "X-Pad: " + std::string(100, 'p') + "\r\n";
  }
  // 4096 bytes of headers with no blank line. The reader asks for a release, which shows as
  // "release" in the trace, and drops what it held.
  ASSERT_TRUE(rig.send(bytes.substr(0, 4096)));
  EXPECT_EQ(rig.recorder.trace(), Trace{"release"});
  EXPECT_GE(log.count("HTTP parser: the response header does not fit in 4096 bytes"), 1);
  EXPECT_EQ(rig.reader->getReadPos(), 0);
}

// ---- Bodies and the buffer handshake ----------------------------------------------

TEST(HttpBody, TenThousandBytesInPiecesWithOneHandshakeAndOneDone) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  const std::string body = makeBody(10000);
  const std::string answer = xmlAnswer(body);
  const size_t header = answer.size() - body.size();
  // The header plus the first 100 body bytes, so 9900 are still missing.
  ASSERT_TRUE(rig.send(answer.substr(0, header + 100)));
  EXPECT_TRUE(ReaderAccess::inBody(*rig.reader));
  EXPECT_EQ(ReaderAccess::missing(*rig.reader), 9900);
  EXPECT_EQ(ReaderAccess::headerLength(*rig.reader), header);
  EXPECT_EQ(ReaderAccess::contentLength(*rig.reader), 10000u);
  EXPECT_EQ(rig.xml->parses.load(), 0);
  // 9900 / 990 gives ten more pieces, and the last one ends exactly at the end of the answer.
  for (size_t at = header + 100; at < answer.size(); at += 990) {
    ASSERT_TRUE(rig.send(answer.substr(at, 990)));
  }
  const auto renewals = rig.renewals();
  // A release still gets a new buffer of the required size from the Recorder, so the buffer goes
  // back to 4096 bytes without a third request in this list.
  ASSERT_EQ(renewals.size(), 2u); // the first buffer, then the body's
  EXPECT_EQ(renewals[0].required, 4096u);
  EXPECT_FALSE(renewals[0].hadBuffer);
  // The body request carries the bytes already held, header + 100, and asks for room for the whole
  // answer, header + 10000.
  EXPECT_EQ(renewals[1].used, header + 100);
  EXPECT_EQ(renewals[1].required, header + 10000);
  EXPECT_FALSE(renewals[1].release);
  EXPECT_EQ(rig.recorder.count(HttpClientReader::READ_PARSE_DONE), 1);
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine(body), "done"}));
  EXPECT_EQ(rig.xml->parses.load(), 1);
  EXPECT_EQ(rig.reader->getBufferLength(), 4096u);
  EXPECT_EQ(rig.reader->getReadPos(), 0);
  EXPECT_FALSE(ReaderAccess::inBody(*rig.reader));
  EXPECT_EQ(ReaderAccess::bodyStart(*rig.reader), nullptr);
}

TEST(HttpBody, MultipartBodyIsParsedOnEveryRead) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  const std::string body = makeBody(6000);
  const std::string answer = xmlAnswer(body, "multipart/x-mixed-replace; boundary=x");
  // Random pieces of up to 700 bytes. FakeMime traces only when its buffer is full, so many parses
  // still give one trace line with all 6000 bytes.
  ASSERT_TRUE(rig.send(answer, Split::RANDOM, 7, 700));
  EXPECT_EQ(rig.recorder.trace(), (Trace{"mime 6000 " + quoted(body), "done"}));
  EXPECT_GT(rig.mime->parses.load(), 1);
}

TEST(HttpBody, WithoutContentLengthTheChildSeesOnlyTheBytesReceived) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // Without Content-Length the body is what came in this receive: 8 bytes.
  ASSERT_TRUE(rig.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<c>x</c>"));
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine("<c>x</c>"), "done"}));
  EXPECT_EQ(ReaderAccess::contentLength(*rig.reader), HttpClientReader::NO_CONTENT_LENGTH);
  ASSERT_TRUE(rig.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n"));
  // A second answer with no body gives the XML child an empty buffer, traced as "xml 0 ''".
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine("<c>x</c>"), "done", xmlLine(""), "done"}));
}

TEST(HttpBody, ContentLengthThatCannotBeHeldIsReportedAndSkipped) {
  // 18446744073709551621 is 2^64 + 5: a parser that wraps reads 5.
  const std::vector<std::string> lengths = {"4294967295", "4294967296", "2147483647",
                                            "99999999999999999999999", "18446744073709551621"};
  // Every listed length, 2147483647 among them, is expected to be rejected.
  for (const std::string& length : lengths) {
    SCOPED_TRACE(length);
    tavrin_test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + length + "\r\n\r\n<x>";
    ASSERT_TRUE(rig.send(head));
    // The syntax report carries the whole head, including the first body bytes "<x>".
    EXPECT_EQ(rig.recorder.trace(), Trace{syntaxLine(head)});
    EXPECT_GE(log.count("HTTP parser Content-Length too large"), 1);
    EXPECT_TRUE(ReaderAccess::skipping(*rig.reader));
    EXPECT_EQ(rig.xml->parses.load(), 0);
    // What follows is body, not new answers.
    ASSERT_TRUE(rig.send(xmlAnswer("<y/>") + std::string(5000, 'b'), Split::RANDOM, 5, 900));
    EXPECT_EQ(rig.recorder.trace(), Trace{syntaxLine(head)});
    EXPECT_TRUE(ReaderAccess::skipping(*rig.reader));
  }
}

TEST(HttpBody, ShortBodyBufferDropsTheAnswerAndKeepsTheConnectionInStep) {
  struct Case {
    const char* name;
    int shortBy;
    size_t bodySize;
  };
  // One byte short; and a body the allocator cannot serve (null buffer).
  const Case cases[] = {{"one byte short", 1, 10000}, {"no buffer at all", 0, 300000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    rig.recorder.shortBy.store(c.shortBy);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(c.bodySize) + "\r\n\r\n";
    // The head plus 100 body bytes make the reader ask for a body buffer. The short buffer makes
    // it drop the answer and release.
    ASSERT_TRUE(rig.send(head + std::string(100, 'a')));
    EXPECT_EQ(rig.recorder.trace(), Trace{"release"});
    EXPECT_GE(log.count("the response is dropped"), 1);
    EXPECT_FALSE(ReaderAccess::inBody(*rig.reader));
    EXPECT_EQ(rig.xml->parses.load(), 0);
    if (c.bodySize > 20000) {
      // Only 100 bytes of that 300000000-byte body were sent, so there is nothing to resynchronise
      // on.
      continue; // the rest of that body is not sent
    }
    rig.recorder.shortBy.store(0);
    // The remaining 9900 body bytes followed by a new answer. The reader must skip exactly the
    // dropped body's rest for "<n/>" to parse.
    ASSERT_TRUE(
        rig.send(std::string(c.bodySize - 100, 'a') + xmlAnswer("<n/>"), Split::RANDOM, 11, 3000));
    EXPECT_EQ(rig.recorder.trace(), (Trace{"release", xmlLine("<n/>"), "done"}));
    EXPECT_FALSE(ReaderAccess::skipping(*rig.reader));
  }
}

TEST(HttpBody, LargerBodyBufferDoesNotSwallowTheNextAnswer) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // A negative shortBy adds: the body buffer is 500 bytes larger than required.
  rig.recorder.shortBy.store(-500); // 500 bytes more than asked for
  const std::string body = makeBody(1000);
  const std::string first = xmlAnswer(body);
  const size_t header = first.size() - body.size();
  ASSERT_TRUE(rig.send(first.substr(0, header + 10)));
  // The rest of the body and the next answer arrive in one receive. The body must end at
  // Content-Length, not at the buffer end.
  ASSERT_TRUE(rig.send(first.substr(header + 10) + xmlAnswer("<z/>")));
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine(body), "done", xmlLine("<z/>"), "done"}));
}

TEST(HttpBody, SmallBufferLeftByABodyGrowsForTheNextHeader) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // The buffer sized for this whole answer is far below 4096 bytes.
  const std::string body = makeBody(230);
  const std::string first = xmlAnswer(body);
  const size_t header = first.size() - body.size();
  ASSERT_TRUE(rig.send(first.substr(0, header + 10)));
  ASSERT_TRUE(rig.send(first.substr(header + 10)));
  EXPECT_EQ(rig.reader->getBufferLength(), first.size()); // the exact body buffer
  std::string second = "HTTP/1.1 200 OK\r\n";
  // The second head is at least twice the first answer's size, so it cannot fit in that exact
  // buffer.
  while (second.size() < 2 * first.size()) {
    second += "X-Pad: " + std::string(40, 'p') + "\r\n";
  }
  second += "Content-Type: text/xml\r\nContent-Length: 4\r\n\r\n<q/>";
  ASSERT_TRUE(rig.send(second));
  EXPECT_EQ(rig.recorder.trace(), (Trace{xmlLine(body), "done", xmlLine("<q/>"), "done"}));
  const auto renewals = rig.renewals();
  ASSERT_EQ(renewals.size(), 3u);
  // The third request carries first.size() as used and asks for a 4096-byte buffer again.
  EXPECT_EQ(renewals[2].used, first.size());
  EXPECT_EQ(renewals[2].required, 4096u);
  EXPECT_FALSE(renewals[2].release);
}

// ---- Error answers ---------------------------------------------------------------

TEST(HttpErrorAnswer, BodyThatLooksLikeAnswersIsSkipped) {
  // The body of the 404 is made of answer-like text: read as answers it would
  // give 200s and syntax errors.
  std::string errorBody;
  // Each round adds a whole answer and a bad status line, until the body has at least 2000 bytes.
  while (errorBody.size() < 2000) {
    errorBody += xmlAnswer("<fake/>") + "HTTP/1.1 2000\r\n";
  }
  const std::string bytes =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
      std::to_string(errorBody.size()) + "\r\n\r\n" + errorBody + xmlAnswer("<real/>");
  const std::pair<Split, unsigned> ways[] = {
      {Split::WHOLE, 0}, {Split::RANDOM, 21}, {Split::RANDOM, 22}};
  // Whole, and two random splits with pieces of up to 300 bytes, so pieces end inside the skipped
  // body.
  for (const auto& way : ways) {
    SCOPED_TRACE(std::string(http_test::splitName(way.first)) + " " + std::to_string(way.second));
    Rig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    ASSERT_TRUE(rig.send(bytes, way.first, way.second, 300));
    EXPECT_EQ(rig.recorder.trace(), (Trace{"status 404", xmlLine("<real/>"), "done"}));
    // The status code is that of the last answer read, the real 200.
    EXPECT_EQ(ReaderAccess::statusCode(*rig.reader), 200);
  }
}

TEST(HttpErrorAnswer, WithoutContentLengthTheReadIsDropped) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // A 404 without Content-Length: the reader cannot tell where its body ends, so the rest of this
  // read is dropped.
  ASSERT_TRUE(rig.send("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>x</h1>"));
  EXPECT_EQ(rig.recorder.trace(), Trace{"status 404"});
  EXPECT_EQ(rig.reader->getReadPos(), 0);
  ASSERT_TRUE(rig.send(xmlAnswer("<ok/>")));
  EXPECT_EQ(rig.recorder.trace(), (Trace{"status 404", xmlLine("<ok/>"), "done"}));
}

TEST(HttpErrorAnswer, StatusIsReportedBeforeTheHeaderBlockEnds) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // The 503 is reported as soon as its status line is read, before the blank line.
  ASSERT_TRUE(rig.send("HTTP/1.1 503 Busy\r\nRetry-After: 1\r\n"));
  EXPECT_EQ(rig.recorder.trace(), Trace{"status 503"});
  // The 3-byte body "abc" is skipped, and the answer after it in the same piece is read.
  ASSERT_TRUE(rig.send("Content-Length: 3\r\n\r\nabc" + xmlAnswer("<ok/>")));
  EXPECT_EQ(rig.recorder.trace(), (Trace{"status 503", xmlLine("<ok/>"), "done"}));
}

// ---- Connection end and the reader on its own -------------------------------------

TEST(HttpConnection, PeerCloseReleasesTheBuffer) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  ASSERT_TRUE(
      rig.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 50\r\n\r\nab"));
  // Closing from the server side with 2 of 50 body bytes received.
  rig.session->closeServer();
  ASSERT_TRUE(rig.recorder.waitForState(Tavrin::TcpConnect::STATE_CLOSED));
  // The state and the trace come from the connection's own thread, so the test waits for them and
  // then for every receive to end.
  ASSERT_TRUE(rig.recorder.waitForTrace(1));
  ASSERT_TRUE(rig.session->quiet());
  EXPECT_EQ(rig.recorder.trace(), Trace{"release"});
  const auto renewals = rig.renewals();
  ASSERT_FALSE(renewals.empty());
  // The last request gives back the body buffer and asks for 4096 bytes.
  EXPECT_TRUE(renewals.back().release);
  EXPECT_TRUE(renewals.back().hadBuffer);
  EXPECT_EQ(renewals.back().required, 4096u);
  EXPECT_EQ(rig.reader->getReadPos(), 0);
  EXPECT_FALSE(ReaderAccess::inBody(*rig.reader));
}

TEST(HttpConnection, ConnectionEndEndsASkip) {
  Rig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // 100000 body bytes are announced after a 404 and 2 arrive, so the reader is left skipping.
  ASSERT_TRUE(rig.send("HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\nab"));
  EXPECT_TRUE(ReaderAccess::skipping(*rig.reader));
  rig.session->closeServer();
  ASSERT_TRUE(rig.recorder.waitForTrace(2));
  ASSERT_TRUE(rig.session->quiet());
  EXPECT_EQ(rig.recorder.trace(), (Trace{"status 404", "release"}));
  EXPECT_FALSE(ReaderAccess::skipping(*rig.reader));
}

TEST(HttpReaderAlone, WithoutConnectionItAsksForABufferAndGivesItUp) {
  Recorder recorder;
  HttpClientReader reader(&recorder);
  // parse with no connection makes two requests: a 4096-byte buffer, then the release of the
  // buffer it got. The Recorder answers the release with a new 4096-byte buffer.
  reader.parse();
  const auto raw = recorder.raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].required, 4096u);
  EXPECT_FALSE(raw[0].release);
  EXPECT_TRUE(raw[1].release);
  EXPECT_TRUE(raw[1].hadBuffer);
  EXPECT_EQ(reader.getBufferLength(), 4096u);
}

TEST(HttpReaderAlone, ComposeKeepsXmlAndMimeInTheirSlotsOnly) {
  Recorder recorder;
  HttpClientReader reader(&recorder);
  auto* first = new FakeXml(&recorder);
  reader.compose(first);
  // The first FakeXml is deleted here and must not be used afterwards.
  reader.compose(new FakeXml(&recorder));   // replaces (deletes) the first
  Probe<HttpClientReader> other(&recorder); // type "http": ignored
  reader.compose(&other);
  auto* mime = new FakeMime(&recorder);
  reader.compose(mime);
  // An ATTACH_BUFFER reaches the children.
  char buffer[16];
  // The reader forwards this attach to its children, so mime now points at the stack buffer.
  Tavrin::StreamReader::Message attach{buffer, sizeof buffer, Tavrin::StreamReader::MSG_ATTACH,
                                       Tavrin::StreamReader::ATTACH_BUFFER};
  reader.notify(&attach);
  EXPECT_EQ(mime->getBuffer(), buffer);
  // Code 0 is not forwarded.
  Tavrin::StreamReader::Message zero{nullptr, 0, 0, 0};
  reader.notify(&zero);
  EXPECT_EQ(mime->controls.load(), 0);
  // The reader would free the stack buffer: take it back first.
  Tavrin::StreamReader::Message detach{nullptr, 0, Tavrin::StreamReader::MSG_ATTACH,
                                       Tavrin::StreamReader::ATTACH_BUFFER};
  reader.notify(&detach);
}

TEST(HttpReaderAlone, SkipStopsAtEndAndNul) {
  const char text[] = " \t x";
  // " \t x": the 'x' at index 3 is the first byte outside the set.
  EXPECT_EQ(HttpClientReader::skip(text, text + 4, " \t"), text + 3);
  // A range ending before the 'x' returns its end.
  EXPECT_EQ(HttpClientReader::skip(text, text + 2, " \t"), text + 2);
  const char nul[] = {' ', '\0', ' '};
  // The set is passed as a C string, so it holds only ' '. The NUL at index 1 is not skipped.
  EXPECT_EQ(HttpClientReader::skip(nul, nul + 3, std::string(" \0", 2).c_str()), nul + 1);
}

} // namespace
