// Replays every reader fuzz target's corpus through the same drivers in the
// normal suite: the seed inputs made from tests/data and every past finding
// kept in tests/data/fuzz-regress/<driver>/. A target added to drivers() is
// replayed here without further change; its findings go in a folder of its
// name. Long fuzzing stays in `make fuzz`.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fuzz_seeds.h"
#include "support/log_capture.h"
#include "support/printable.h"
#include "support/reader_fuzz.h"

namespace {

const std::string kData = TAVRIN_TEST_DATA_DIR;

std::vector<std::string> driverNames() {
  std::vector<std::string> names;
  for (const auto& driver : tavrin_fuzz::drivers()) {
    names.push_back(driver.first);
  }
  return names;
}

tavrin_fuzz::Driver driverNamed(const std::string& name) {
  for (const auto& driver : tavrin_fuzz::drivers()) {
    if (driver.first == name) {
      return driver.second;
    }
  }
  return nullptr;
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {
protected:
  static void SetUpTestSuite() { tavrin_fuzz::holdTaskManager(); }
  // The readers log every malformed input.
  tavrin_test::LogCapture log;
};

TEST_P(CorpusReplay, SeedsAndPastFindingsRunClean) {
  const std::string& name = GetParam();
  const tavrin_fuzz::Driver driver = driverNamed(name);
  ASSERT_NE(driver, nullptr);
  std::vector<std::pair<std::string, std::string>> inputs;
  const auto seeds = tavrin_fuzz::seedInputs(kData);
  const auto found = seeds.find(name);
  if (found != seeds.end()) {
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      inputs.emplace_back("seed-" + std::to_string(i), found->second[i]);
    }
  }
  for (auto& finding : tavrin_fuzz::loadInputs(kData + "/fuzz-regress/" + name)) {
    inputs.emplace_back("fuzz-regress/" + name + "/" + finding.first, std::move(finding.second));
  }
  // Every driver has seeds or findings: an empty replay would guard nothing.
  ASSERT_FALSE(inputs.empty()) << "no seeds and no findings for " << name;
  for (const auto& input : inputs) {
    const std::string complaint =
        driver(reinterpret_cast<const std::uint8_t*>(input.second.data()), input.second.size());
    EXPECT_EQ(complaint, "") << input.first << ": "
                             << tavrin_test::printable(input.second.substr(0, 200));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, CorpusReplay, ::testing::ValuesIn(driverNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// The folder names of past findings must be driver names: a finding filed
// under a misspelt name would never be replayed.
TEST(CorpusReplayFolders, EveryFindingsFolderNamesADriver) {
  const std::vector<std::string> names = driverNames();
  DIR* dir = opendir((kData + "/fuzz-regress").c_str());
  ASSERT_NE(dir, nullptr);
  int folders = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string folder = entry->d_name;
    if (folder == "." || folder == ".." || entry->d_type != DT_DIR) {
      continue;
    }
    ++folders;
    EXPECT_NE(std::find(names.begin(), names.end(), folder), names.end()) << folder;
  }
  closedir(dir);
  EXPECT_GT(folders, 0);
}

} // namespace
