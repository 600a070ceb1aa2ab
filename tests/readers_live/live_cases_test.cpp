// The wire cases of tests/data/live: a ZoStreamReader fed from memory (its
// connection's socket replaced by a MemorySource) gives each case's lines
// with the bytes whole, byte by byte and in seeded random pieces, and the
// peer's close after them. Options: max-frame=<n> (setMaxFrameSize), child=
// xml or zoprotocol (a TextChild in slot 0), sniff (setSniffMultipart).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"
#include "protocol/byte_source.h"
#include "support/log_capture.h"
#include "support/memory_source.h"
#include "support/printable.h"
#include "support/script_server.h"
#include "support/wire_case.h"

namespace {

using live_test::RecordingProtocol;
using live_test::TextChild;
using Tavrin::ByteSourceHook;
using Tavrin::ZoStreamReader;
using tavrin_test::MemorySource;
using tavrin_test::ScriptServer;
using tavrin_test::WireCase;
using Lines = std::vector<std::string>;

Lines run(const WireCase& wire, ScriptServer::Split split, unsigned seed, std::string* complaint) {
  RecordingProtocol protocol;
  ZoStreamReader reader(&protocol);
  for (const std::string& option : wire.options) {
    if (option.rfind("max-frame=", 0) == 0) {
      reader.setMaxFrameSize(std::stoi(option.substr(10)));
    } else if (option.rfind("child=", 0) == 0) {
      reader.compose(new TextChild(&protocol, option.c_str() + 6));
    } else if (option == "sniff") {
      reader.setSniffMultipart(true);
    } else {
      ADD_FAILURE() << wire.name << ": unknown option " << option;
    }
  }
  MemorySource source;
  Tavrin::TcpConnect* connection = ByteSourceHook::create(&protocol, &reader, "live-case", &source);
  protocol.setConnection(connection);
  *complaint = tavrin_test::feed(
      source, [&] { reader.parse(); }, wire.send,
      ScriptServer::pieces(wire.send.size(), split, seed), true);
  connection->destroy();
  Lines lines;
  for (const std::string& line : protocol.lines()) {
    lines.push_back(tavrin_test::printable(line)); // as the expect section writes bytes
  }
  return lines;
}

std::vector<WireCase> cases() {
  return tavrin_test::loadWireCases(std::string(TAVRIN_TEST_DATA_DIR) + "/live");
}

class LiveCase : public ::testing::TestWithParam<WireCase> {
protected:
  // The reader logs what it refuses.
  tavrin_test::LogCapture log;
};

TEST_P(LiveCase, SameLinesWhateverTheCuts) {
  tavrin_test::expectSameLinesWhateverTheCuts(
      GetParam(), [&](ScriptServer::Split split, unsigned seed, std::string* complaint) {
        return run(GetParam(), split, seed, complaint);
      });
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveCase, ::testing::ValuesIn(cases()),
                         tavrin_test::wireCaseTestName);

// Every case file is read: an empty folder would test nothing.
TEST(LiveCaseFiles, AreThere) { EXPECT_GE(cases().size(), 3u); }

} // namespace
