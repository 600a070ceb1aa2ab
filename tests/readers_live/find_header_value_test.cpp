// The header-field lookup the live stream reader uses: unanchored,
// case-insensitive, bounded by the text it is given.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tavrin/readers/zo_stream_reader.h"

namespace {

struct LookupCase {
  const char* what;
  std::string text;
  const char* name;
  int result; // expected result; the value is checked when >= 0
  const char* value;
};

// Makes gtest name each parameter by its `what` text, so a failing case reads as its description
// instead of a byte dump.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.what; }

class FindHeaderValueTest : public ::testing::TestWithParam<LookupCase> {};

// The expected results show that a non-negative result is the offset of the line end after the
// value. For example, "Content-Type: image/jpeg" is 24 bytes, so its CR sits at 24. -1 means not
// found or cut short, and -2 means the name was met but its field was refused.
TEST_P(FindHeaderValueTest, FindsOrRefuses) {
  const LookupCase& c = GetParam();
  // Preset so that any write to `out` on a negative result shows up as a failure.
  std::string out = "untouched";
  const int result = Tavrin::findHeaderValue(c.text.data(), c.text.size(), c.name, out);
  EXPECT_EQ(result, c.result) << c.what;
  if (c.result >= 0) {
    EXPECT_EQ(out, c.value) << c.what;
  } else {
    EXPECT_EQ(out, "untouched") << c.what;
  }
}

// A part head with lower-case field names. Canonical-case lookups in it check case-insensitivity.
// "Content-length: 12" ends at offset 5 + 26 + 18 = 49.
const std::string kPart = "--b\r\nContent-type: image/jpeg\r\nContent-length: 12\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FindHeaderValueTest,
    ::testing::Values(
        LookupCase{"plain field", "Content-Type: image/jpeg\r\n", "Content-Type", 24, "image/jpeg"},
        LookupCase{"name in other case", kPart, "Content-Type", 29, "image/jpeg"},
        LookupCase{"second field", kPart, "Content-Length", 49, "12"},
        LookupCase{"upper-case text", "CONTENT-LENGTH:7\r\n", "Content-Length", 16, "7"},
        LookupCase{"blanks around the colon", "Time \t: \t 7\r\n", "Time", 11, "7"},
        LookupCase{"value keeps inner blanks", "Config-Type: server id=4\r\n", "Config-Type", 24,
                   "server id=4"},
        LookupCase{"unanchored: X-Time is found as Time", "X-Time: 5\r\n", "Time", 9, "5"},
        LookupCase{"Last first met as Last-Modified", "Last-Modified: Mon\r\nLast: true\r\n",
                   "Last", -2, ""},
        LookupCase{"no colon after the name", "Time 7\r\n", "Time", -2, ""},
        LookupCase{"not present", kPart, "Time", -1, ""},
        LookupCase{"value runs off the text", "Time: 5", "Time", -1, ""},
        LookupCase{"only blanks after the colon", "Time:   ", "Time", -1, ""},
        LookupCase{"value from a high byte", "Time: \xC3\xA9\r\n", "Time", -2, ""},
        LookupCase{"name longer than the text", "Ti", "Time", -1, ""},
        LookupCase{"name at the very end is not scanned", "X: 1\r\nTime", "Time", -1, ""},
        LookupCase{"empty text", "", "Time", -1, ""},
        LookupCase{"LF line ends", "Time: 5\nDate: 1\n", "Time", 7, "5"}));

TEST(FindHeaderValueBounds, ReadsOnlyTheGivenLength) {
  // The value's line end lies beyond the given length: not found.
  const std::string text = "Time: 5\r\n";
  std::string out;
  // A length of 7 covers "Time: 5" but stops just before the CR at 7. The value therefore has no
  // line end, as in "value runs off the text".
  EXPECT_EQ(Tavrin::findHeaderValue(text.data(), 7, "Time", out), -1);
  EXPECT_EQ(Tavrin::findHeaderValue(nullptr, 0, "Time", out), -1);
}

} // namespace
