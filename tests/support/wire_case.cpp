#include "support/wire_case.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

namespace tavrin_test {

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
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
      if (i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      break;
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
      if (line.rfind("--- ", 0) == 0) {
        section = line.substr(4);
        continue;
      }
      if (section == "send") {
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

} // namespace tavrin_test
