// The one-pass lookup of several header names gives, for every name, what the
// lookup of that name alone gives: result and value, on texts made to trip it
// (a name inside a longer one, blanks only after a name, a value starting
// with a high byte, a line cut by the end of the text, names in any case).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "readers/http_head.h"

namespace hh = Tavrin::http_head;

namespace {

const char* const kNames[] = {"Content-Type",
                              "Transfer-Encoding",
                              "Content-Length",
                              "Time",
                              "IsKeyFrame",
                              "IsFlip",
                              "File-Name",
                              "Config-Type",
                              "Last",
                              "t",
                              ""};

const char* const kTexts[] = {
    "",
    "Time",
    "Time: 1",
    "Time: 1\r\n",
    "Content-Type: image/jpeg\r\nContent-Length: 12\r\nTime: 5\r\n\r\n",
    "content-type:image/jpeg\r\ncontent-length :  7\r\n\r\n",
    "Last-Modified: today\r\nLast: true\r\n\r\n",
    "X-Time: 3\r\nTime: 4\r\n",
    "Time   \r\n\r\nTime: 9\r\n",
    "IsKeyFrame: \x80true\r\nIsFlip: TRUE\r\n",
    "TIME: 1\r\nISKEYFRAME:true\r\nFILE-NAME: a b\r\nCONFIG-TYPE: server id=4\r\n",
    "Transfer-Encoding: chunked\r\nContent-Type: text/xml\r\nFile-Name: \r\nFile-Name: x\r\n",
    "Content-TypeContent-Type: x\r\n",
    "Time:\r\n\r\n",
    "tttt: 1\r\nt: 2\r\n",
};

TEST(UnanchoredLookup, FindsInOnePassWhatEachLookupFindsAlone) {
  const std::size_t count = sizeof kNames / sizeof kNames[0];
  const hh::UnanchoredNames names(kNames, count);
  ASSERT_EQ(names.size(), count);
  for (const char* text : kTexts) {
    const std::string bytes(text);
    std::vector<hh::UnanchoredField> all(count);
    names.find(bytes.data(), bytes.size(), all.data());
    for (std::size_t k = 0; k < count; ++k) {
      std::string alone;
      const int result = hh::findUnanchored(bytes.data(), bytes.size(), kNames[k], alone);
      EXPECT_EQ(all[k].result, result) << "\"" << text << "\", " << kNames[k];
      EXPECT_EQ(std::string(all[k].value), result > 0 ? alone : std::string())
          << "\"" << text << "\", " << kNames[k];
    }
  }
}

// Texts made of header pieces in a seeded random order: the one-pass lookup
// agrees with the single lookups on every one.
TEST(UnanchoredLookup, AgreesOnMixedPieces) {
  const char* const pieces[] = {"Time",     "time",      ":",          " ",    "\r\n",   "\n",
                                "1",        "Last",      "-Modified",  "T",    "Is",     "Flip",
                                "KeyFrame", "\x80",      "Content-",   "Type", "Length", "x",
                                "\t",       "File-Name", "Config-Type"};
  const std::size_t count = sizeof kNames / sizeof kNames[0];
  const hh::UnanchoredNames names(kNames, count);
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int length = static_cast<int>(seed % 24);
    for (int i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes += pieces[(seed >> 16) % (sizeof pieces / sizeof pieces[0])];
    }
    seed = seed * 1103515245u + 12345u;
    std::vector<hh::UnanchoredField> all(count);
    names.find(bytes.data(), bytes.size(), all.data());
    for (std::size_t k = 0; k < count; ++k) {
      std::string alone;
      const int result = hh::findUnanchored(bytes.data(), bytes.size(), kNames[k], alone);
      ASSERT_EQ(all[k].result, result) << "\"" << bytes << "\", " << kNames[k];
      ASSERT_EQ(std::string(all[k].value), result > 0 ? alone : std::string())
          << "\"" << bytes << "\", " << kNames[k];
    }
  }
}

TEST(UnanchoredLookup, GivesNothingWithoutText) {
  const char* const time[] = {"Time"};
  const hh::UnanchoredNames names(time, 1);
  hh::UnanchoredField field;
  field.result = 7;
  names.find(nullptr, 0, &field);
  EXPECT_EQ(field.result, -1);
  EXPECT_TRUE(field.value.empty());
}

} // namespace
