// The same stream delivered whole, byte by byte and in seeded random pieces
// gives the same events: nothing depends on where the reads are cut.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"
#include "readers/reader_probe.h"
#include "support/script_server.h"

namespace {

using live_test::LiveSession;
using tavrin_test::ScriptServer;
using Lines = std::vector<std::string>;

// Example: fields F and body "ab" give "--b\r\nF" followed by "Content-Length: 2\r\n\r\nab\r\n".
std::string part(const std::string& fields, const std::string& body) {
  return "--b\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "\r\n";
}

// Chunk sizes are written in hex. The 13-byte JSON body cut at 5 gives chunks of 5, 5 and 3,
// followed by the terminating zero chunk and an empty trailer.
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

// Parts of every kind the reader tells apart.
std::string parts() {
  std::string binary;
  for (int i = 0; i < 300; ++i) {
    binary.push_back(static_cast<char>((i * 37) & 0xFF)); // CR, LF and zeros included
  }
  return part("Content-Type: image/jpeg\r\nTime: 11\r\nIsKeyFrame: true\r\n",
              "\xFF\xD8jpeg\xFF\xD9") +
         part("Content-type: audio/g726\r\nFile-Name: a.wav\r\n", "\r\n\r\nau") +
         part("Content-Type: application/octet-stream\r\nConfig-Type: server id=3\r\n", binary) +
         part("Content-Type: text/xml\r\n", "<r><i n=\"1\"/></r>") +
         "--b\r\nContent-Type: application/json\r\n\r\n" + chunked("{\"k\":[1,2,3]}", 5) + "\r\n" +
         part("Content-Type: image/jpeg\r\n", "") +
         part("Content-Type: text/plain\r\n", "dropped") + part("Content-Type: video/x\r\n", "v");
}

// LiveSession(100, child) sets a maximum frame size of 100, so the 300-byte binary part comes in
// three pieces.
Lines run(const std::string& script, ScriptServer::Split split, unsigned seed, const char* child) {
  const std::vector<std::size_t> pieces = ScriptServer::pieces(script.size(), split, seed);
  ScriptServer server(script, pieces);
  EXPECT_TRUE(server.ok());
  // The same child type and limit are used for every run, so any difference in the lines can only
  // come from how the bytes were cut.
  LiveSession session(100, child);
  session.connect(server.port());
  EXPECT_TRUE(session.waitForEnd(30000));
  session.stop();
  // The server sends each piece once the one before has been read: every
  // piece took at least one receive of its own.
  EXPECT_GE(Tavrin::ReaderProbe::receiveCount(*session.reader), pieces.size());
  return session.protocol.lines();
}

struct DeliveryCase {
  const char* what;
  ScriptServer::Split split;
  unsigned seed;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.what; }

class SplitDeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(SplitDeliveryTest, EventsDoNotDependOnTheCuts) {
  const DeliveryCase& c = GetParam();
  const std::string plain =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n" + parts();
  const std::string chunkedScript = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;"
                                    "boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    chunked(parts(), 97);
  // The child type is the same in every run of an iteration, so each child type is compared only
  // with its own reference.
  for (const char* child : {"xml", "zoprotocol"}) {
    // The 19 lines break down as follows. The status line gives 1. The first JPEG gives a frame
    // and a part. The audio part gives a file, a frame and a part. The 300 binary bytes give three
    // frames of 100, each with a part. The XML and JSON bodies give one child line each. The empty
    // JPEG and video/x each give a frame and a part. text/plain gives nothing. The close gives the
    // final error.
    const Lines reference = run(plain, ScriptServer::WHOLE, 0, child);
    // The reference itself: every part accounted for.
    ASSERT_EQ(reference.size(), 19u) << ::testing::PrintToString(reference);
    EXPECT_EQ(reference.front(), "code 200");
    EXPECT_EQ(reference.back(), "error");
    // Both the plain script and the one chunked in 97-byte chunks must match the plain
    // whole-delivery reference, so the outer chunk framing has to leave no trace in the events.
    EXPECT_EQ(run(plain, c.split, c.seed, child), reference) << c.what << " " << child;
    EXPECT_EQ(run(chunkedScript, c.split, c.seed, child), reference)
        << c.what << " chunked " << child;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, SplitDeliveryTest,
    ::testing::Values(DeliveryCase{"whole", ScriptServer::WHOLE, 0},
                      DeliveryCase{"byte by byte", ScriptServer::BYTE_BY_BYTE, 0},
                      DeliveryCase{"random, seed 1", ScriptServer::RANDOM, 1},
                      DeliveryCase{"random, seed 2", ScriptServer::RANDOM, 2},
                      DeliveryCase{"random, seed 3", ScriptServer::RANDOM, 3}));

} // namespace
