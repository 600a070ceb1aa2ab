// What the ingest programs (soak.cpp, ingest_floor.cpp, paced_ingest_bench.cpp)
// share: their "--name value" options, the descriptor limit raised for many
// streams, and the process's resident memory.
#ifndef TAVRIN_BENCH_BENCH_SUPPORT_H
#define TAVRIN_BENCH_BENCH_SUPPORT_H

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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

} // namespace bench

#endif
