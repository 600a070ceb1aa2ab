// The wire cases of tests/data/playback: a PlaybackReaderOrvik with an
// XmlReader child, fed from memory (its connection's socket replaced by a
// MemorySource), gives each case's lines with the bytes whole, byte by byte
// and in seeded random pieces, and the peer's close after them. Option:
// child=none (no XmlReader).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playback_session.h"
#include "protocol/byte_source.h"
#include "support/log_capture.h"
#include "support/memory_source.h"
#include "support/printable.h"
#include "support/script_server.h"
#include "support/wire_case.h"
#include "tavrin/readers/xml_reader.h"

namespace {

using playback_test::Recorder;
using Tavrin::ByteSourceHook;
using Tavrin::PlaybackReaderOrvik;
using tavrin_test::MemorySource;
using tavrin_test::ScriptServer;
using tavrin_test::WireCase;
using Lines = std::vector<std::string>;

Lines run(const WireCase& wire, ScriptServer::Split split, unsigned seed, std::string* complaint) {
  Recorder recorder;
  PlaybackReaderOrvik reader(&recorder);
  bool xmlChild = true;
  for (const std::string& option : wire.options) {
    if (option == "child=none") {
      xmlChild = false;
    } else {
      ADD_FAILURE() << wire.name << ": unknown option " << option;
    }
  }
  if (xmlChild) {
    reader.compose(new Tavrin::XmlReader(&recorder));
  }
  MemorySource source;
  Tavrin::TcpConnect* connection =
      ByteSourceHook::create(&recorder, &reader, "playback-case", &source);
  recorder.setConnection(connection);
  *complaint = tavrin_test::feed(
      source, [&] { reader.parse(); }, wire.send,
      ScriptServer::pieces(wire.send.size(), split, seed), true);
  connection->destroy();
  Lines lines;
  for (const std::string& line : recorder.lines()) {
    lines.push_back(tavrin_test::printable(line)); // as the expect section writes bytes
  }
  return lines;
}

std::vector<WireCase> cases() {
  return tavrin_test::loadWireCases(std::string(TAVRIN_TEST_DATA_DIR) + "/playback");
}

class PlaybackCase : public ::testing::TestWithParam<WireCase> {
protected:
  // The reader logs what it refuses.
  tavrin_test::LogCapture log;
};

TEST_P(PlaybackCase, SameLinesWhateverTheCuts) {
  tavrin_test::expectSameLinesWhateverTheCuts(
      GetParam(), [&](ScriptServer::Split split, unsigned seed, std::string* complaint) {
        return run(GetParam(), split, seed, complaint);
      });
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaybackCase, ::testing::ValuesIn(cases()),
                         tavrin_test::wireCaseTestName);

// Every case file is read: an empty folder would test nothing.
TEST(PlaybackCaseFiles, AreThere) { EXPECT_GE(cases().size(), 3u); }

} // namespace
