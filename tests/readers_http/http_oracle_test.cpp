// An oracle for HttpClientReader: random well-formed answer sequences on one
// connection (XML answers, error and bodiless answers, interim answers,
// multipart answers with Content-Length; bodies sized around the buffer
// borders) whose events are predicted from the answers alone, delivered
// whole, at random splits and byte by byte. TAVRIN_ORACLE_CASES sets the
// number of sequences (make test runs the default; more for a long run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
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
using http_test::Recorder;
using http_test::Session;
using http_test::Split;
using Tavrin::HttpClientReader;

using Trace = std::vector<std::string>;

// The bytes of a run of answers on one connection, and the lines Recorder::trace should give for
// them.
struct Sequence {
  std::string bytes;
  Trace expect;
};

// Same form as the lines the FakeXml and FakeMime children add.
std::string inQuotes(const std::string& bytes) { return "'" + printable(bytes) + "'"; }

// Built on a seeded mt19937, so one seed always gives the same sequence, and the expected lines
// come from the generator alone.
class Generator {
public:
  explicit Generator(unsigned seed) : m_random(seed) {}

  Sequence sequence() {
    Sequence out;
    // From 1 to 5 answers. Cases 0 and 1 both give XML, so XML answers are drawn twice as often as
    // each other kind.
    const int answers = 1 + pick(5);
    for (int i = 0; i < answers; ++i) {
      switch (pick(6)) {
      case 0:
      case 1:
        xmlAnswer(out);
        break;
      case 2:
        errorAnswer(out);
        break;
      case 3:
        bodilessAnswer(out);
        break;
      case 4:
        multipartAnswer(out);
        break;
      default:
        interimAnswer(out);
        break;
      }
    }
    return out;
  }

private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(m_random() % n); }

  // Sizes at and around the powers of two the buffers are made of, or any.
  std::size_t bodySize() {
    // One time in three any size below 20000. Otherwise one below, at, or one above a border: 4096
    // gives 4095, 4096 or 4097, and 1 gives 0 to 2.
    static const std::size_t borders[] = {1, 16, 256, 1024, 4096, 8192, 16384};
    if (pick(3) == 0) {
      return pick(20000);
    }
    const std::size_t border = borders[pick(sizeof borders / sizeof borders[0])];
    return border - 1 + pick(3);
  }
  std::string bytes(std::size_t size, bool printableOnly) {
    std::string out(size, '\0');
    for (char& c : out) {
      // The printable range is the 95 characters from the blank on. Otherwise any byte, including
      // NUL, CR and LF.
      c = printableOnly ? static_cast<char>(' ' + pick(95)) : static_cast<char>(pick(256));
    }
    return out;
  }
  std::string statusLine(int code, const char* reason) {
    return std::string(pick(2) ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(code) + " " + reason +
           "\r\n";
  }
  std::string name(const std::string& canonical) {
    std::string out = canonical;
    // One time in three each letter is randomly cased, so the reader has to match field names
    // regardless of case.
    if (pick(3) == 0) {
      for (char& c : out) {
        c = static_cast<char>(pick(2) ? std::tolower(c) : std::toupper(c));
      }
    }
    return out;
  }
  // Headers the reader must pass over.
  std::string extras() {
    std::string out;
    const unsigned n = pick(3);
    for (unsigned i = 0; i < n; ++i) {
      switch (pick(3)) {
      case 0:
        out += "Server: nginx/1.22.1\r\n";
        break;
      case 1:
        out += "Connection: keep-alive\r\n";
        break;
      default:
        out += "X-Note: " + bytes(1 + pick(300), true) + "\r\n";
        break;
      }
    }
    return out;
  }
  std::string lengthHeader(std::size_t length) {
    return name("Content-Length") + ": " + std::to_string(length) + "\r\n";
  }

  void xmlAnswer(Sequence& out) {
    std::size_t size = bodySize();
    // Sometimes one byte less, which also reaches sizes two below a border.
    if (size > 0 && pick(4) == 0) {
      --size;
    }
    const std::string body = bytes(size, pick(2) == 0);
    const char* type = pick(2) ? "text/xml" : "application/xml; charset=UTF-8";
    std::string head = statusLine(200, "OK");
    if (pick(2)) {
      // Content-Type and Content-Length come in either order, with extra fields between them.
      head += name("Content-Type") + ": " + type + "\r\n" + extras() + lengthHeader(body.size());
    } else {
      head += lengthHeader(body.size()) + extras() + name("Content-Type") + ": " + type + "\r\n";
    }
    out.bytes += head + "\r\n" + body;
    out.expect.push_back("xml " + std::to_string(body.size()) + " " + inQuotes(body));
    out.expect.push_back("done");
  }
  // A body that looks like answers must still be skipped by its length.
  void errorAnswer(Sequence& out) {
    static const int codes[] = {400, 401, 403, 404, 500, 503};
    const int code = codes[pick(6)];
    std::string body = bytes(bodySize() % 3000, true);
    if (pick(2) && body.size() > 40) {
      // The 36 bytes look like a new status line and field. Only a reader that goes by
      // Content-Length skips them, and the expected trace has just the status line, with no body
      // or done.
      body.replace(0, 36, "HTTP/1.1 200 OK\r\nContent-Length: 1\r");
    }
    out.bytes += statusLine(code, "Error") + extras() + name("Content-Type") + ": text/html\r\n" +
                 lengthHeader(body.size()) + "\r\n" + body;
    out.expect.push_back("status " + std::to_string(code));
  }
  void bodilessAnswer(Sequence& out) {
    const bool notModified = pick(2) == 0;
    const int code = notModified ? 304 : 204;
    out.bytes += statusLine(code, notModified ? "Not Modified" : "No Content") + extras() +
                 (pick(2) ? lengthHeader(0) : "") + "\r\n";
    out.expect.push_back("status " + std::to_string(code));
  }
  void interimAnswer(Sequence& out) {
    // An interim answer has no fields, and the next answer follows right after its blank line.
    out.bytes += statusLine(100, "Continue") + "\r\n";
    out.expect.push_back("status 100");
  }
  void multipartAnswer(Sequence& out) {
    std::string body;
    const unsigned parts = 1 + pick(3);
    for (unsigned i = 0; i < parts; ++i) {
      const std::string data = bytes(pick(4) == 0 ? bodySize() : pick(300), false);
      body +=
          "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(data.size()) +
          "\r\n\r\n" + data + "\r\n";
    }
    body += "--frame--\r\n";
    // The outer Content-Length covers all parts plus the closing delimiter, and the mime child is
    // expected to receive exactly that body.
    out.bytes += statusLine(200, "OK") + name("Content-Type") +
                 ": multipart/x-mixed-replace; boundary=frame\r\n" + extras() +
                 lengthHeader(body.size()) + "\r\n" + body;
    out.expect.push_back("mime " + std::to_string(body.size()) + " " + inQuotes(body));
    out.expect.push_back("done");
  }

  std::mt19937 m_random;
};

int caseCount() {
  const char* text = std::getenv("TAVRIN_ORACLE_CASES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  // Unset, zero, negative or non-numeric values (atoi gives 0) fall back to 30.
  return n > 0 ? n : 30;
}

// A new reader, new children and a new session for each way of splitting, so nothing from one run
// carries into the next.
struct Rig {
  Rig() {
    reader = new Probe<HttpClientReader>(&recorder);
    xml = new FakeXml(&recorder);
    mime = new FakeMime(&recorder);
    reader->compose(xml);
    reader->compose(mime);
    session.reset(new Session(recorder, reader, reader->begun, reader->ended));
  }
  ~Rig() {
    session.reset(); // no parse runs after this
    // The reader is deleted only after the session has ended, so no parse can still be running on
    // it.
    delete reader;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Recorder recorder;
  Probe<HttpClientReader>* reader = nullptr;
  FakeXml* xml = nullptr;
  FakeMime* mime = nullptr;
  std::unique_ptr<Session> session;
};

TEST(HttpOracle, RandomAnswerSequencesGiveThePredictedEvents) {
  tavrin_test::LogCapture log; // error answers are logged
  const int cases = caseCount();
  for (int n = 0; n < cases; ++n) {
    const unsigned seed = 1000u + static_cast<unsigned>(n);
    const Sequence sequence = Generator(seed).sequence();
    // Whole and at random splits always; byte by byte when short enough to
    // stay quick (each byte is its own receive).
    std::vector<std::pair<Split, std::size_t>> ways = {{Split::WHOLE, 0},
                                                       {Split::RANDOM, 64 + seed % 2000}};
    if (sequence.bytes.size() <= 250) {
      ways.push_back({Split::BYTES, 0});
    }
    for (const auto& way : ways) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + http_test::splitName(way.first) + ", " +
                   std::to_string(sequence.bytes.size()) + " bytes");
      Rig rig;
      ASSERT_TRUE(rig.session->ready()) << rig.session->error();
      ASSERT_TRUE(rig.session->deliverAll(cut(sequence.bytes, way.first, seed, way.second)));
      EXPECT_EQ(rig.recorder.trace(), sequence.expect);
      // After the last answer, the read position must be back at 0 and the reader must not be in a
      // body; a body read too long or too short shows up here.
      EXPECT_EQ(rig.reader->getReadPos(), 0);
      EXPECT_FALSE(ReaderAccess::inBody(*rig.reader));
      if (HasFailure()) {
        return; // one failing sequence says enough
      }
    }
  }
}

} // namespace
