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

#include <ostream>
#include <string>
#include <vector>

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

} // namespace tavrin_test

#endif
