// The wire cases of tests/data/live: a ZoStreamReader fed from memory (its
// connection's socket replaced by a MemorySource) gives each case's lines
// with the bytes whole, byte by byte and in seeded random pieces, and the
// peer's close after them. Options: max-frame=<n> (setMaxFrameSize), child=
// xml or zoprotocol (a TextChild in slot 0).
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
  const WireCase& wire = GetParam();
  if (wire.expect.empty()) {
    // A new case: the lines of the whole run, to be checked and written
    // into its expect section.
    std::string complaint;
    std::string lines;
    for (const std::string& line : run(wire, ScriptServer::WHOLE, 0, &complaint)) {
      lines += line + "\n";
    }
    FAIL() << wire.name << " expects nothing; whole, the reader gives:\n" << lines << complaint;
  }
  struct Cut {
    const char* what;
    ScriptServer::Split split;
    unsigned seed;
  };
  for (const Cut& cut :
       {Cut{"whole", ScriptServer::WHOLE, 0}, Cut{"byte by byte", ScriptServer::BYTE_BY_BYTE, 0},
        Cut{"random 1", ScriptServer::RANDOM, 1}, Cut{"random 2", ScriptServer::RANDOM, 2},
        Cut{"random 3", ScriptServer::RANDOM, 3}}) {
    std::string complaint;
    EXPECT_EQ(run(wire, cut.split, cut.seed, &complaint), wire.expect)
        << wire.name << ", " << cut.what;
    EXPECT_EQ(complaint, "") << wire.name << ", " << cut.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                           return info.param.name.substr(info.param.name.find('_') + 1);
                         });

// Every case file is read: an empty folder would test nothing.
TEST(LiveCaseFiles, AreThere) { EXPECT_GE(cases().size(), 3u); }

} // namespace
