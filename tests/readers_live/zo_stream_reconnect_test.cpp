// ZoStreamReader across connections: a stream cut in the middle of a frame,
// a chunk or a part header by a connection end the reader does not see (a
// peer reset, the caller's renew) leaves nothing behind; the next
// connection's stream arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"
#include "support/step_server.h"
#include "support/wait.h"

namespace {

using live_test::Event;
using live_test::RecordingProtocol;
using Tavrin::TcpConnect;
using Tavrin::ZoStreamReader;
using tavrin_test::eventually;
using tavrin_test::StepServer;
using Lines = std::vector<std::string>;

const std::string kRequest = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPlain =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
const std::string kChunked = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;"
                             "boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string jpegPart(const std::string& body) {
  return "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body + "\r\n";
}

// `size` bytes that are not all alike, starting with `tag`.
std::string frameBytes(const std::string& tag, size_t size) {
  std::string bytes = tag;
  for (unsigned i = 0; bytes.size() < size; ++i) {
    bytes += static_cast<char>('a' + (i * 7 + tag.size()) % 26);
  }
  bytes.resize(size);
  return bytes;
}

// `body` as one chunk of `first` bytes and one of the rest (no last chunk:
// the message goes on).
std::string twoChunks(const std::string& body, size_t first) {
  std::string text;
  for (const std::string& piece : {body.substr(0, first), body.substr(first)}) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    text += line + piece + "\r\n";
  }
  return text;
}

std::string frameLine(const std::string& bytes) {
  return "frame " + std::to_string(bytes.size()) +
         " image/jpeg t=0 key=0 flip=0 audio=0 len=" + std::to_string(bytes.size()) +
         " is=-1 sdk=-1 cfg= id=0 last=0 data=1" + live_test::bytesTag(bytes);
}

// A ZoStreamReader that counts its parse calls, so that the test can tell
// when none runs.
class ProbeReader : public ZoStreamReader {
public:
  explicit ProbeReader(RecordingProtocol* protocol) : ZoStreamReader(protocol) {}
  void parse() override {
    begun.fetch_add(1);
    ZoStreamReader::parse();
    ended.fetch_add(1);
  }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

enum class End { PEER_RESET, CALLER_RENEW };

struct CutCase {
  const char* name;
  bool chunked;
  // Where the first stream is cut: in the second frame's body, or in its
  // part header.
  bool inHeader;
  End end;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class ZoStreamReconnect : public ::testing::TestWithParam<CutCase> {};

TEST_P(ZoStreamReconnect, TheNextStreamsFramesArriveIntact) {
  const CutCase& c = GetParam();
  StepServer server;
  ASSERT_TRUE(server.ok());
  const int buffersBefore = live_test::buffersInUse();
  RecordingProtocol protocol;
  protocol.setRequest(kRequest);
  ProbeReader reader(&protocol);
  TcpConnect* connection = new TcpConnect(&protocol, &reader, "live-reconnect");
  // Ends the connection (no parse runs afterwards); at the latest when the
  // test leaves, before the reader goes.
  struct Stop {
    TcpConnect*& connection;
    void now() {
      if (connection != nullptr) {
        connection->disconnect();
        connection->destroy();
        connection = nullptr;
      }
    }
    ~Stop() { now(); }
  } stop{connection};
  protocol.setConnection(connection);
  connection->setReconnectDelay(10000);
  connection->connect("127.0.0.1", server.port(), true, -1);

  // First stream: one whole frame, then the second one cut.
  const std::string frame1 = frameBytes("one", 300);
  const std::string frame2 = frameBytes("two", 2000);
  const std::string parts = jpegPart(frame1) + jpegPart(frame2);
  std::string first = (c.chunked ? kChunked : kPlain) +
                      (c.chunked ? twoChunks(parts, jpegPart(frame1).size()) : parts);
  const size_t body2 = first.find(frame2);
  ASSERT_NE(body2, std::string::npos);
  first.resize(c.inHeader ? first.rfind("Content-Length", body2) : body2 + 700);

  const int fd1 = server.accept();
  ASSERT_GE(fd1, 0);
  ASSERT_EQ(server.readRequest(fd1), kRequest);
  ASSERT_TRUE(server.send(fd1, first));
  ASSERT_TRUE(protocol.waitForCount(ZoStreamReader::LIVE_PART_DONE, 1));
  ASSERT_TRUE(server.waitClientDrained(fd1));
  ASSERT_TRUE(eventually([&] { return reader.begun.load() == reader.ended.load(); }));

  if (c.end == End::PEER_RESET) {
    server.reset(fd1);
  } else {
    connection->disconnect();
    connection->renew();
    connection->connect("127.0.0.1", server.port(), true, -1);
  }

  // Second stream, whole.
  const std::string a = frameBytes("A", 500);
  const std::string b = frameBytes("B", 1);
  const std::string d = frameBytes("D", 3000);
  const int fd2 = server.accept();
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(server.readRequest(fd2), kRequest);
  ASSERT_TRUE(server.send(fd2, kPlain + jpegPart(a) + jpegPart(b) + jpegPart(d)));
  ASSERT_TRUE(server.waitClientDrained(fd2));
  ASSERT_TRUE(eventually([&] { return reader.begun.load() == reader.ended.load(); }));
  ASSERT_TRUE(protocol.waitForCount(ZoStreamReader::LIVE_PART_DONE, 4));
  stop.now();

  Lines lines;
  for (const std::string& line : protocol.lines()) {
    if (line != "error") { // a reader that saw the reset itself reports it
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, (Lines{"code 200", frameLine(frame1), "part", "code 200", frameLine(a), "part",
                          frameLine(b), "part", frameLine(d), "part"}));
  // The cut frame's buffer went back to the pool.
  EXPECT_EQ(live_test::buffersInUse(), buffersBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ZoStreamReconnect,
    ::testing::Values(CutCase{"MidFramePeerReset", false, false, End::PEER_RESET},
                      CutCase{"MidChunkPeerReset", true, false, End::PEER_RESET},
                      CutCase{"MidPartHeaderCallerRenew", false, true, End::CALLER_RENEW}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

} // namespace
