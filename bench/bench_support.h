// What the benchmark programs share: their "--name value" options, the
// descriptor limit raised for many streams, the process's resident memory and
// CPU, and the "result: name=value ..." line a measured child program prints.
#ifndef TAVRIN_BENCH_BENCH_SUPPORT_H
#define TAVRIN_BENCH_BENCH_SUPPORT_H

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// "--name value" pairs. A number must be a whole decimal number in int's
// range; an unknown name, a name without a value or a bad number is named
// on standard error and fails the parse.
class Options {
public:
  void add(const char* name, int* target) { m_options.push_back({name, target, nullptr}); }
  void add(const char* name, std::string* target) { m_options.push_back({name, nullptr, target}); }

  bool parse(int argc, char** argv) const {
    for (int i = 1; i < argc; i += 2) {
      const std::string name = argv[i];
      const Option* option = find(name);
      if (option == nullptr) {
        std::fprintf(stderr, "%s: unknown option %s\n", argv[0], name.c_str());
        return false;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", argv[0], name.c_str());
        return false;
      }
      const char* value = argv[i + 1];
      if (option->text != nullptr) {
        *option->text = value;
        continue;
      }
      char* end = nullptr;
      errno = 0;
      const long number = std::strtol(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || number < INT_MIN || number > INT_MAX) {
        std::fprintf(stderr, "%s: %s wants a number, not \"%s\"\n", argv[0], name.c_str(), value);
        return false;
      }
      *option->number = static_cast<int>(number);
    }
    return true;
  }

private:
  struct Option {
    std::string name;
    int* number;
    std::string* text;
  };
  const Option* find(const std::string& name) const {
    for (const Option& option : m_options) {
      if (option.name == name) {
        return &option;
      }
    }
    return nullptr;
  }
  std::vector<Option> m_options;
};

// Raises the soft limit of open descriptors to the hard one (many streams,
// and a simulator started afterwards inherits it).
inline void raiseDescriptorLimit() {
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Resident memory of this process now, KiB (from /proc/self/statm).
inline long residentKib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The largest resident memory of this process so far, KiB.
inline long peakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long>(usage.ru_maxrss);
}

// CPU seconds (utime + stime) another process has spent, from
// /proc/<pid>/stat; 0 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
  if (pid <= 0) {
    return 0;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) {
      break;
    }
    at = space + 1;
  }
  if (fields.size() < 13) {
    return 0;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// The line a measured child program prints about its run: "result:" and
// then name=value fields, each value a number ("result: frames=5000 lost=0
// cpu_s=1.25 ..."). The orchestrators read it from the child's output.
struct ChildResult {
  bool ok = false; // a result line carrying every wanted field was read
  std::map<std::string, double> values;
  std::string tail;    // the child's other output, its last 4000 bytes
  std::string failure; // why ok is false, with the tail

  double number(const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? 0 : found->second;
  }
  long long whole(const std::string& name) const {
    return static_cast<long long>(number(name) + (number(name) < 0 ? -0.5 : 0.5));
  }
};

// True when `line` is a result line whose fields include every one of
// `wanted`; its fields are then in `result->values`. A token that is not
// name=number (strtod taking the whole value) is passed over, so a wanted
// field with such a value counts as missing.
inline bool parseResultLine(const std::string& line, const std::vector<std::string>& wanted,
                            ChildResult* result) {
  static const char kPrefix[] = "result:";
  if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
    return false;
  }
  std::map<std::string, double> values;
  std::size_t at = sizeof kPrefix - 1;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) {
      break;
    }
    const std::size_t end = std::min(line.find_first_of(" \t\r\n", at), line.size());
    const std::string token = line.substr(at, end - at);
    at = end;
    const std::size_t equals = token.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == token.size()) {
      continue;
    }
    const std::string value = token.substr(equals + 1);
    char* stop = nullptr;
    errno = 0;
    const double number = std::strtod(value.c_str(), &stop);
    if (errno == 0 && *stop == '\0') {
      values[token.substr(0, equals)] = number;
    }
  }
  for (const std::string& name : wanted) {
    if (values.count(name) == 0) {
      return false;
    }
  }
  result->values = std::move(values);
  return true;
}

// Keeps the last 4000 bytes of `tail` after appending `text`.
inline void appendTail(std::string& tail, const std::string& text) {
  tail += text;
  if (tail.size() > 4000) {
    tail.erase(0, tail.size() - 4000);
  }
}

// Reads the child's output in `text` (all of it): the last result line with
// every wanted field, the rest kept as the tail.
inline ChildResult parseChildOutput(const std::string& text,
                                    const std::vector<std::string>& wanted) {
  ChildResult result;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    if (parseResultLine(line, wanted, &result)) {
      result.ok = true;
    } else {
      appendTail(result.tail, line);
    }
  }
  if (!result.ok) {
    result.failure = "no result line:\n" + result.tail;
  }
  return result;
}

// Reads a child's output from `pipe` to its end (the caller closes it) and
// returns its last result line with every wanted field.
inline ChildResult readChildResult(FILE* pipe, const std::vector<std::string>& wanted) {
  std::string text;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    text.append(chunk, got);
    if (text.size() > (1u << 20)) {
      // Only the last lines matter; keep whole lines.
      const std::size_t cut = text.find('\n', text.size() - (1u << 16));
      if (cut != std::string::npos) {
        text.erase(0, cut + 1);
      }
    }
  }
  return parseChildOutput(text, wanted);
}

// Runs `command` through the shell, its standard error with its standard
// output, and reads its result line; a failure names the exit status.
inline ChildResult runChild(const std::string& command, const std::vector<std::string>& wanted) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ChildResult result;
    result.failure = "cannot start: " + command;
    return result;
  }
  ChildResult result = readChildResult(pipe, wanted);
  const int status = pclose(pipe);
  if (!result.ok) {
    result.failure = "no result line (exit status " + std::to_string(status) + "):\n" + result.tail;
  }
  return result;
}

} // namespace bench

#endif
