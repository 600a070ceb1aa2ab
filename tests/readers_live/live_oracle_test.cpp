// An oracle for ZoStreamReader: random well-formed answer sequences on one
// connection (part streams ended by the close, chunked with the chunk borders
// anywhere, or of a given Content-Length and followed by more answers; single
// media answers; error answers whose bodies are skipped; parts without
// Content-Length whose bodies hold line ends, hyphens and boundaries cut short
// or run on; bodies sized around
// the staging-area and read-ahead borders; several largest frame sizes) whose
// events are predicted from the answers alone, delivered whole, at seeded
// random splits and byte by byte. TAVRIN_ORACLE_CASES sets the number of
// sequences (make test runs the default; more for a long run).
//
// Bodies for a child reader (XML, framed protocol) are left out here: their
// delivery is covered by the split-delivery and reader tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "live_session.h"
#include "readers/reader_probe.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace {

using live_test::bytesTag;
using live_test::LiveSession;
using tavrin_test::ScriptServer;
using Trace = std::vector<std::string>;

struct Sequence {
  std::string bytes;
  Trace expect;
  int maxFrameSize = 0;
};

// What a part header says about its frame.
struct PartFields {
  std::string type;
  long long time = 0;
  bool key = false;
  bool flip = false;
  std::string fileName;
  std::string configType;
  unsigned long long serverId = 0;
  bool last = false;
};

class Generator {
public:
  // `small`: bodies of a few bytes, so that the whole sequence is short
  // enough to be delivered byte by byte.
  Generator(unsigned seed, bool small) : m_random(seed), m_small(small) {}

  Sequence sequence() {
    static const int maxSizes[] = {0, 0, 100, 1000, 4096, 5000, 16384};
    m_out.maxFrameSize = maxSizes[pick(sizeof maxSizes / sizeof maxSizes[0])];
    const int answers = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < answers; ++i) {
      const bool last = i + 1 == answers;
      switch (pick(last ? 6 : 5)) {
      case 0:
        lengthStream();
        break;
      case 1:
        chunkedStream();
        break;
      case 2:
        errorAnswer();
        break;
      case 3:
        singleMedia(pick(2) == 0);
        break;
      case 4:
        if (pick(2) == 0) {
          lengthStream();
        } else {
          chunkedStream();
        }
        break;
      default:
        plainStream(); // runs to the close
        break;
      }
    }
    m_out.expect.push_back("error"); // the server closes the connection
    return m_out;
  }

private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(m_random() % n); }

  // Sizes at and around the staging area, the read-ahead room and the
  // largest frame size, or any.
  std::size_t bodySize() {
    if (m_small) {
      return pick(24);
    }
    static const std::size_t borders[] = {1,     64,    4096,  8192, 12288,
                                          16384, 20480, 32768, 0 /* max frame size */};
    switch (pick(4)) {
    case 0:
      return pick(40000);
    case 1:
      return pick(300);
    default:
      break;
    }
    std::size_t border = borders[pick(sizeof borders / sizeof borders[0])];
    if (border == 0) {
      border = m_out.maxFrameSize > 0 ? static_cast<std::size_t>(m_out.maxFrameSize) * (1 + pick(3))
                                      : 16384;
    }
    return border - 1 + pick(3);
  }
  std::string bytes(std::size_t size, bool printableOnly) {
    std::string out(size, '\0');
    for (char& c : out) {
      c = printableOnly ? static_cast<char>(' ' + pick(95)) : static_cast<char>(pick(256));
    }
    return out;
  }
  std::string name(const std::string& canonical) {
    std::string out = canonical;
    if (pick(3) == 0) {
      for (char& c : out) {
        c = static_cast<char>(pick(2) ? std::tolower(c) : std::toupper(c));
      }
    }
    return out;
  }
  std::string statusLine(int code, const char* reason) {
    return std::string(pick(2) ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(code) + " " + reason +
           "\r\n";
  }
  std::string lengthHeader(std::size_t length) {
    return name("Content-Length") + ": " + std::to_string(length) + "\r\n";
  }
  std::string chunked(const std::string& body) {
    static const std::size_t largest[] = {3, 64, 700, 5000, 20000};
    const std::size_t most = largest[pick(sizeof largest / sizeof largest[0])];
    const bool upper = pick(2) == 0;
    std::string out;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t size =
          std::min<std::size_t>(1 + pick(static_cast<unsigned>(most)), body.size() - at);
      char line[32];
      std::snprintf(line, sizeof line, upper ? "%zX" : "%zx", size);
      // Now and then a chunk extension, which carries nothing for us.
      out += line + std::string(pick(6) == 0 ? ";name=value" : "") + "\r\n" +
             body.substr(at, size) + "\r\n";
      at += size;
    }
    // Now and then a trailer field after the last chunk.
    return out + "0\r\n" + (pick(4) == 0 ? "X-Checksum: 1\r\n" : "") + "\r\n";
  }

  // A random part header (fields in random order) and what it predicts.
  PartFields fields(std::string& head, bool withLength, std::size_t length) {
    static const char* types[] = {"image/jpeg", "audio/g726", "video/mp4",
                                  "application/octet-stream", "text/plain"};
    PartFields part;
    part.type = types[pick(sizeof types / sizeof types[0])];
    std::vector<std::string> lines;
    lines.push_back(name("Content-Type") + ": " + part.type + "\r\n");
    if (withLength) {
      lines.push_back(lengthHeader(length));
      if (pick(2)) {
        part.time = static_cast<long long>(m_random() % 4000000000u);
        lines.push_back("Time: " + std::to_string(part.time) + "\r\n");
      }
      if (pick(2)) {
        part.key = pick(2) == 0;
        lines.push_back(std::string("IsKeyFrame: ") + (part.key ? "true" : "false") + "\r\n");
      }
      if (pick(4) == 0) {
        part.flip = true;
        lines.push_back("IsFlip: TRUE\r\n");
      }
      if (pick(5) == 0) {
        part.fileName = "clip" + std::to_string(pick(100)) + ".bin";
        lines.push_back("File-Name: " + part.fileName + "\r\n");
      }
      if (part.type == "application/octet-stream" && pick(2)) {
        part.serverId = pick(100000);
        part.configType = "server id=" + std::to_string(part.serverId);
        lines.push_back("Config-Type: " + part.configType + "\r\n");
        if (pick(2)) {
          part.last = true;
          lines.push_back("Last: true\r\n");
        }
      }
    }
    for (std::size_t i = lines.size(); i > 1; --i) {
      std::swap(lines[i - 1], lines[pick(static_cast<unsigned>(i))]);
    }
    for (const std::string& line : lines) {
      head += line;
    }
    return part;
  }

  // The events of one body: pieces of the largest frame size when set.
  void expectBody(const PartFields& part, const std::string& body) {
    if (!part.fileName.empty()) {
      m_out.expect.push_back("file " + part.fileName);
    }
    const bool audio = part.type.find("audio/") != std::string::npos;
    const bool media = audio || part.type.find("video/") != std::string::npos ||
                       part.type.find("image/") != std::string::npos;
    const bool octet = part.type == "application/octet-stream";
    if (!media && !octet) {
      return; // read and dropped
    }
    const std::size_t piece =
        m_out.maxFrameSize > 0 ? static_cast<std::size_t>(m_out.maxFrameSize) : body.size();
    std::size_t at = 0;
    do {
      const std::string bytes = body.substr(at, piece);
      at += bytes.size();
      char text[512];
      std::snprintf(text, sizeof text,
                    "frame %zu %s t=%lld key=%d flip=%d audio=%d len=%zu is=-1 sdk=-1 cfg=%s "
                    "id=%llu last=%d data=%d",
                    bytes.size(), part.type.c_str(), part.time, part.key ? 1 : 0, part.flip ? 1 : 0,
                    audio ? 1 : 0, media ? bytes.size() : 0, octet ? part.configType.c_str() : "",
                    octet ? part.serverId : 0ull, octet && part.last ? 1 : 0,
                    bytes.empty() ? 0 : 1);
      m_out.expect.push_back(text + bytesTag(bytes));
      m_out.expect.push_back("part");
    } while (at < body.size());
  }

  // The body of a part without length: random bytes with line ends,
  // hyphens and delimiters cut short or run on, but never the whole
  // boundary; within the largest frame size.
  std::string delimitedBody() {
    std::size_t size = bodySize();
    if (m_out.maxFrameSize > 0) {
      size = std::min(size, static_cast<std::size_t>(m_out.maxFrameSize));
    }
    std::string body = bytes(size, pick(3) == 0);
    static const char* const kPieces[] = {
        "\r\n",         "\r\n--", "\r\n--myb", "\r\n--myboundar",
        "--myboundary", "\r\n-",  "\r\r\n",    "\n--myboundary\r\n"};
    for (unsigned n = pick(4); n > 0 && !body.empty(); --n) {
      const std::string piece = kPieces[pick(sizeof kPieces / sizeof kPieces[0])];
      const std::size_t at = pick(static_cast<unsigned>(body.size()));
      body.replace(at, std::min(piece.size(), body.size() - at), piece);
    }
    body.resize(size);
    // The boundary itself is run on by one letter: after CR LF (or at the
    // start, right after the head's empty line) it would be a delimiter.
    static const std::string kBoundary = "--myboundary";
    for (std::size_t at = body.find(kBoundary); at != std::string::npos;
         at = body.find(kBoundary)) {
      body[at + kBoundary.size() - 1] = 'Y';
    }
    return body;
  }

  // Parts of a stream: "--b" lines, headers, bodies, a closing boundary.
  std::string parts(bool closing) {
    std::string out;
    const unsigned count = 1 + pick(4);
    for (unsigned i = 0; i < count; ++i) {
      // Now and then a part without Content-Length: it runs to the next
      // delimiter (the last part of a stream without a closing delimiter
      // keeps its length: a close inside a part drops it).
      const bool withLength = pick(4) != 0 || (i + 1 == count && !closing);
      const std::string body = withLength ? bytes(bodySize(), pick(3) == 0) : delimitedBody();
      std::string head = "--myboundary\r\n";
      const PartFields part = fields(head, withLength, body.size());
      out += head + "\r\n" + body + "\r\n";
      expectBody(part, body);
    }
    if (closing) {
      out += "--myboundary--\r\n";
    }
    return out;
  }
  std::string streamHeader() {
    return statusLine(200, "OK") + name("Content-Type") +
           ": multipart/x-mixed-replace;boundary=myboundary\r\n" +
           (pick(2) ? "Server: nginx/1.22.1\r\n" : "");
  }

  void lengthStream() {
    const std::string head = streamHeader();
    m_out.expect.push_back("code 200");
    const std::string body = parts(true);
    m_out.bytes += head + lengthHeader(body.size()) + "\r\n" + body;
  }
  void chunkedStream() {
    const std::string head = streamHeader();
    m_out.expect.push_back("code 200");
    const std::string body = parts(pick(3) != 0);
    m_out.bytes += head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
  }
  void plainStream() {
    const std::string head = streamHeader();
    m_out.expect.push_back("code 200");
    m_out.bytes += head + "\r\n" + parts(pick(2) == 0);
  }
  // A 200 answer whose body is one media part: by Content-Length or chunked
  // (then pieces of the largest frame size, or the whole body without one).
  void singleMedia(bool isChunked) {
    static const char* types[] = {"image/jpeg", "video/mp4", "application/octet-stream"};
    PartFields part;
    part.type = types[pick(3)];
    std::string head = statusLine(200, "OK") + name("Content-Type") + ": " + part.type + "\r\n";
    if (pick(2)) {
      part.time = pick(1000000);
      head += "Time: " + std::to_string(part.time) + "\r\n";
    }
    const std::string body = bytes(bodySize(), false);
    m_out.expect.push_back("code 200");
    expectBody(part, body);
    if (isChunked) {
      m_out.bytes += head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
    } else {
      m_out.bytes += head + lengthHeader(body.size()) + "\r\n" + body;
    }
  }
  // An error answer: the status event, the body skipped (even when it
  // looks like an answer).
  void errorAnswer() {
    static const int codes[] = {400, 401, 403, 404, 500, 503};
    const int code = codes[pick(6)];
    std::string body = bytes(bodySize() % 3000, true);
    if (pick(2) && body.size() > 60) {
      body.replace(0, 56, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCon: 1\r\n\r\n");
    }
    // Some servers give no Content-Type with an error body.
    std::string head =
        statusLine(code, "Error") + (pick(4) == 0 ? "" : name("Content-Type") + ": text/html\r\n");
    m_out.expect.push_back("code " + std::to_string(code));
    if (pick(3) == 0) {
      m_out.bytes += head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
    } else {
      m_out.bytes += head + lengthHeader(body.size()) + "\r\n" + body;
    }
  }

  std::mt19937 m_random;
  bool m_small;
  Sequence m_out;
};

int caseCount() {
  const char* text = std::getenv("TAVRIN_ORACLE_CASES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 48;
}

enum class Way { WHOLE, RANDOM, BYTES };

const char* wayName(Way way) {
  return way == Way::WHOLE ? "whole" : way == Way::RANDOM ? "random splits" : "byte by byte";
}

// Piece sizes: one piece, seeded random pieces (few enough to stay quick:
// each waits for the reader), or one byte each.
std::vector<std::size_t> pieces(std::size_t total, Way way, unsigned seed) {
  if (way == Way::WHOLE) {
    return {total};
  }
  if (way == Way::BYTES) {
    return std::vector<std::size_t>(total, 1);
  }
  std::mt19937 random(seed * 7919u + 1u);
  const std::size_t most = std::max<std::size_t>(64 + seed % 2000, total / 60);
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < total;) {
    // Small pieces now and then, so that cuts fall inside lines.
    const std::size_t size =
        std::min(total - at, 1 + (random() % 4 == 0 ? random() % 8 : random() % most));
    out.push_back(size);
    at += size;
  }
  return out;
}

TEST(LiveOracle, RandomAnswerSequencesGiveThePredictedEvents) {
  tavrin_test::LogCapture log; // dropped closing boundaries and failures are logged
  const int cases = caseCount();
  int bytewise = 0;
  for (int n = 0; n < cases; ++n) {
    const unsigned seed = 2000u + static_cast<unsigned>(n);
    const Sequence sequence = Generator(seed, n % 3 == 0).sequence();
    std::vector<Way> ways = {Way::WHOLE, Way::RANDOM};
    if (sequence.bytes.size() <= 1500) {
      ways.push_back(Way::BYTES);
      ++bytewise;
    }
    for (const Way way : ways) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + wayName(way) + ", " +
                   std::to_string(sequence.bytes.size()) + " bytes, max frame size " +
                   std::to_string(sequence.maxFrameSize));
      const std::vector<std::size_t> sizes = pieces(sequence.bytes.size(), way, seed);
      ScriptServer server(sequence.bytes, sizes);
      ASSERT_TRUE(server.ok());
      LiveSession session(sequence.maxFrameSize);
      session.connect(server.port());
      ASSERT_TRUE(session.waitForEnd(30000));
      session.stop();
      EXPECT_TRUE(server.sent());
      // Each piece was sent once the one before had been read: every piece
      // took a receive of its own.
      EXPECT_GE(Tavrin::ReaderProbe::receiveCount(*session.reader), sizes.size());
      EXPECT_EQ(session.protocol.lines(), sequence.expect);
      if (HasFailure()) {
        return; // one failing sequence says enough
      }
    }
  }
  EXPECT_GT(bytewise, 0) << "no sequence was short enough to go byte by byte";
}

} // namespace
