// Wire cases kept as files (tests/data/http, tests/data/live,
// tests/data/playback): what the peer sends and the trace the reader must
// produce.
//   # comment lines
//   --- send
//   bytes, with \r \n \t \0 \\ and \xHH escapes; line breaks of the file
//   are not part of the bytes
//   --- expect
//   one trace line per line (as the folder's recorder gives it)
// and, where the folder's runner takes settings, before them:
//   --- options
//   one name=value per line
#ifndef TAVRIN_TESTS_SUPPORT_WIRE_CASE_H
#define TAVRIN_TESTS_SUPPORT_WIRE_CASE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/script_server.h"

namespace tavrin_test {

struct WireCase {
  std::string name;
  std::string send;
  std::vector<std::string> expect;
  std::vector<std::string> options;
};

// Its name, in test names and messages.
inline void PrintTo(const WireCase& wire, std::ostream* out) { *out << wire.name; }

// Every *.case file of the folder, sorted by name. Empty when none.
std::vector<WireCase> loadWireCases(const std::string& folder);
// Decodes the escapes above.
std::string unescape(const std::string& text);

// A reader's run of one case: its trace lines for the case's bytes cut as
// `split` (seeded), with what the feed found wrong in *complaint ("" when
// nothing).
using WireRun = std::function<std::vector<std::string>(ScriptServer::Split split, unsigned seed,
                                                       std::string* complaint)>;
// Expects the case's lines whole, byte by byte and at three seeded random
// cuts, with no complaint. A case without expected lines fails, showing the
// lines of the whole run (to be checked and written into its expect section).
void expectSameLinesWhateverTheCuts(const WireCase& wire, const WireRun& run);
// A case's name in test names: its file name after the first '_'.
std::string wireCaseTestName(const ::testing::TestParamInfo<WireCase>& info);

} // namespace tavrin_test

#endif
