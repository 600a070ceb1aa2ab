#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_capture.h"
#include "tavrin/common/log.h"

namespace {

struct Entry {
  int severity;
  std::string text;
};
std::vector<Entry> g_entries;
void collect(int severity, const char* message) { g_entries.push_back({severity, message}); }

class LogTest : public ::testing::Test {
protected:
  void SetUp() override { g_entries.clear(); }
  void TearDown() override { trace_set_log_callback(nullptr); }
};

} // namespace

TEST_F(LogTest, StandardErrorFormats) {
  tavrin_test::FdCapture capture(2);
  log_msgx("hello %d\n", 7);
  _log_debugx("d");
  log_warnx("w%s", "x");
  _log_notagx("plain %s", "text");
  errno = ENOENT;
  log_warn("open %s", "f");
  const std::string expected = std::string("[msg] hello 7\n[debug] d[warn] wx") + "plain text" +
                               "[warn] open f: " + std::strerror(ENOENT);
  EXPECT_EQ(capture.finish(), expected);
}

TEST_F(LogTest, CallbackReceivesSeverityAndTextInsteadOfStderr) {
  trace_set_log_callback(collect);
  tavrin_test::FdCapture capture(2);
  log_msgx("hello %d\n", 7);
  _log_debugx("d");
  log_warnx("w");
  _log_notagx("n");
  errno = 0;
  log_warn("zero");
  EXPECT_EQ(capture.finish(), "");
  ASSERT_EQ(g_entries.size(), 5u);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "hello 7\n"},
      {0, "d"},
      {2, "w"},
      {-1, "n"},
      {2, std::string("zero: ") + std::strerror(0)}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g_entries[i].severity, expected[i].first) << i;
    EXPECT_EQ(g_entries[i].text, expected[i].second) << i;
  }
}

TEST_F(LogTest, LongMessagesAreTruncatedAndGetNoErrorSuffix) {
  trace_set_log_callback(collect);
  const std::string longText(2000, 'a');
  const std::string at1020(1020, 'b');
  const std::string at1021(1021, 'c');
  errno = EPIPE;
  log_msgx("%s", longText.c_str());
  log_warn("%s", at1021.c_str());
  errno = EPIPE;
  log_warn("%s", at1020.c_str());
  log_msgx(nullptr);
  ASSERT_EQ(g_entries.size(), 4u);
  EXPECT_EQ(g_entries[0].text, std::string(1023, 'a'));
  EXPECT_EQ(g_entries[1].text, at1021);
  // Room for part of the suffix only: cut at the buffer's end.
  const std::string full = at1020 + ": " + std::strerror(EPIPE);
  EXPECT_EQ(g_entries[2].text, full.substr(0, 1023));
  EXPECT_EQ(g_entries[3].text, "");
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, ErrxEndsTheProcessWithItsStatusAfterTheCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        trace_set_log_callback([](int severity, const char* message) {
          std::fprintf(stderr, "cb %d %s", severity, message);
        });
        log_errx(3, "fatal %s\n", "thing");
      },
      ::testing::ExitedWithCode(3), "cb 3 fatal thing");
  EXPECT_EXIT(log_err(4, "gone"), ::testing::ExitedWithCode(4), "\\[err\\] gone: ");
}
