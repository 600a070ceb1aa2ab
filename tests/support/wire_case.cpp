/*
 * Loads wire case files and checks a reader against them. loadWireCases lists the folder's *.case
 * files in sorted order, splits each file into sections at "--- " lines, joins the send lines and
 * decodes them with unescape. expectSameLinesWhateverTheCuts calls the caller's WireRun once per
 * way of cutting the bytes and compares the trace with the case's expected lines; wireCaseTestName
 * drops the name's prefix for test names.
 */
#include "support/wire_case.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

namespace tavrin_test {

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character is kept as it stands.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    switch (c) {
    case 'r':
      out += '\r';
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case '0':
      out += '\0';
      break;
    case 'x':
      // Needs two characters after the 'x', e.g. "\x0a" reads "0a" as hex and gives byte 10, then
      // skips both digits.
      if (i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      break;
    // Any other escaped character is kept alone, so "\\" gives one backslash.
    default:
      out += c;
      break;
    }
  }
  return out;
}

std::vector<WireCase> loadWireCases(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".case") == 0) {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  // readdir gives no fixed order; sorting keeps the cases in the same order on every run.
  std::sort(names.begin(), names.end());
  std::vector<WireCase> cases;
  for (const std::string& name : names) {
    std::ifstream in(folder + "/" + name);
    WireCase wire;
    wire.name = name.substr(0, name.size() - 5);
    std::string line;
    std::string section;
    std::string send;
    while (std::getline(in, line)) {
      if (line.rfind("#", 0) == 0) {
        continue;
      }
      // Lines before the first header, or under a section name not handled below, are dropped.
      if (line.rfind("--- ", 0) == 0) {
        section = line.substr(4);
        continue;
      }
      if (section == "send") {
        // Send lines are joined with no separator, so line breaks in the bytes must be written as
        // escapes.
        send += line;
      } else if (section == "expect" && !line.empty()) {
        wire.expect.push_back(line);
      } else if (section == "options" && !line.empty()) {
        wire.options.push_back(line);
      }
    }
    wire.send = unescape(send);
    cases.push_back(wire);
  }
  return cases;
}

void expectSameLinesWhateverTheCuts(const WireCase& wire, const WireRun& run) {
  // With nothing expected, the case runs once whole and fails, printing what the reader gave so it
  // can be checked and copied in.
  if (wire.expect.empty()) {
    std::string complaint;
    std::string lines;
    for (const std::string& line : run(ScriptServer::WHOLE, 0, &complaint)) {
      lines += line + "\n";
    }
    ADD_FAILURE() << wire.name << " expects nothing; whole, the reader gives:\n"
                  << lines << complaint;
    return;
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
    // Each cut must give exactly the expected lines and leave the complaint empty.
    EXPECT_EQ(run(cut.split, cut.seed, &complaint), wire.expect) << wire.name << ", " << cut.what;
    EXPECT_EQ(complaint, "") << wire.name << ", " << cut.what;
  }
}

std::string wireCaseTestName(const ::testing::TestParamInfo<WireCase>& info) {
  // Without a '_', find gives npos and npos + 1 wraps to 0, keeping the whole name; "012_chunked"
  // gives "chunked".
  return info.param.name.substr(info.param.name.find('_') + 1);
}

} // namespace tavrin_test
