// Paced ingest: N live streams at 25 frames/s from one tavrin-sim, read in
// turn by the floor (tavrin_ingest_floor: one epoll thread that only receives
// the bytes) and by tavrin (tavrin_soak: TcpConnect + ZoStreamReader per
// stream), each run in a process of its own, the contenders interleaved round
// after round. Prints the CPU per frame of each, its ratio to the floor's, the
// frames lost and the peak resident memory.
//
//   paced_ingest_bench [--streams 200] [--width 640] [--height 480] [--rate 25]
//                      [--seconds 20] [--warmup 4] [--rounds 2]
//                      [--before PATH [--before-lib DIR]]
//
// --before adds a third contender: another build of tavrin_soak (for example
// one built from an earlier revision, with its library in DIR), so that a
// change is measured against the code before it in the same run.
// 640x480 frames at 1,000 streams are more than the simulator encodes and
// loopback carries on a small machine: use --width 320 --height 240 there.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sim_process.h"

namespace {

struct Result {
  bool ok = false;
  long long frames = 0;
  long long lost = 0;
  double cpu = 0;
  double window = 0;
  long rss = 0;
  long long errors = 0;
  std::string failure;
};

struct Contender {
  std::string name;
  std::string command; // without the options of the run
  std::vector<Result> results;
};

Result runOnce(const std::string& command) {
  const bench::ChildResult child =
      bench::runChild(command, {"frames", "lost", "cpu_s", "window_s", "maxrss_kib", "errors"});
  Result result;
  result.ok = child.ok;
  result.failure = child.failure;
  result.frames = child.whole("frames");
  result.lost = child.whole("lost");
  result.cpu = child.number("cpu_s");
  result.window = child.number("window_s");
  result.rss = static_cast<long>(child.whole("maxrss_kib"));
  result.errors = child.whole("errors");
  return result;
}

double perFrame(const Result& result) {
  return result.frames > 0 ? result.cpu * 1e6 / static_cast<double>(result.frames) : 0;
}

#ifndef TAVRIN_SOAK_BINARY
#define TAVRIN_SOAK_BINARY "tavrin_soak"
#endif
#ifndef TAVRIN_FLOOR_BINARY
#define TAVRIN_FLOOR_BINARY "tavrin_ingest_floor"
#endif

} // namespace

int main(int argc, char** argv) {
  int streams = 200;
  int width = 640;
  int height = 480;
  int rate = 25;
  int seconds = 20;
  int warmup = 4;
  int rounds = 2;
  std::string before;
  std::string beforeLib;
  bench::Options parser;
  parser.add("--streams", &streams);
  parser.add("--width", &width);
  parser.add("--height", &height);
  parser.add("--rate", &rate);
  parser.add("--seconds", &seconds);
  parser.add("--warmup", &warmup);
  parser.add("--rounds", &rounds);
  parser.add("--before", &before);
  parser.add("--before-lib", &beforeLib);
  const bool parsed = parser.parse(argc, argv);
  if (!parsed || streams <= 0 || width <= 0 || height <= 0 || rate <= 0 || seconds <= 0 ||
      warmup < 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage: %s [--streams N] [--width N] [--height N] [--rate N] [--seconds S] "
                 "[--warmup S] [--rounds N] [--before PATH [--before-lib DIR]]\n",
                 argv[0]);
    return 2;
  }
  // A descriptor a stream on each side, and the simulator (started here)
  // inherits the limit.
  bench::raiseDescriptorLimit();
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(streams) + 64) {
    std::fprintf(stderr,
                 "paced_ingest_bench: %d streams need more than the %llu descriptors "
                 "this process may open\n",
                 streams, static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }

  tavrin_sim::SimProcess sim;
  if (!sim.start({"--user", "admin", "--password", "admin"})) {
    std::fprintf(stderr, "%s\n", sim.lastError().c_str());
    return 1;
  }
  char options[256];
  std::snprintf(options, sizeof options,
                " --port %u --streams %d --rate %d --width %d --height %d --duration %d "
                "--warmup %d",
                sim.port(), streams, rate, width, height, seconds + warmup, warmup);
  // The schedulers' poll sets sized for every stream (four schedulers share
  // them; the margin covers an uneven spread).
  const std::string capacity =
      "TAVRIN_POLLSET_CAPACITY=" + std::to_string(std::max(54, streams / 2)) + " ";
  std::vector<Contender> contenders;
  contenders.push_back({"floor", std::string(TAVRIN_FLOOR_BINARY) + options, {}});
  contenders.push_back(
      {"tavrin",
       capacity + TAVRIN_SOAK_BINARY + " --report " + std::to_string(seconds + warmup) + options,
       {}});
  if (!before.empty()) {
    const std::string lib = beforeLib.empty() ? "" : "LD_LIBRARY_PATH=" + beforeLib + " ";
    contenders.push_back(
        {"before",
         lib + capacity + before + " --report " + std::to_string(seconds + warmup) + options,
         {}});
  }
  std::printf("paced ingest: %d streams of %dx%d at %d frames/s from tavrin-sim, %d s "
              "measured after %d s, %d rounds\n",
              streams, width, height, rate, seconds, warmup, rounds);
  std::fflush(stdout);
  bool failed = false;
  for (int round = 1; round <= rounds; ++round) {
    for (Contender& contender : contenders) {
      const Result result = runOnce(contender.command);
      if (!result.ok) {
        std::printf("  round %d %-7s FAILED: %s\n", round, contender.name.c_str(),
                    result.failure.c_str());
        failed = true;
        continue;
      }
      std::printf("  round %d %-7s %9lld frames %6lld lost %8.2f us/frame %8ld KiB rss %lld "
                  "errors\n",
                  round, contender.name.c_str(), result.frames, result.lost, perFrame(result),
                  result.rss, result.errors);
      std::fflush(stdout);
      contender.results.push_back(result);
    }
  }
  std::printf("%-8s %12s %8s %10s %10s %12s\n", "", "us/frame", "ratio", "frames", "lost",
              "max rss KiB");
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  std::vector<double> floorValues;
  for (const Result& result : contenders[0].results) {
    floorValues.push_back(perFrame(result));
  }
  const double floor = median(floorValues);
  for (const Contender& contender : contenders) {
    std::vector<double> values;
    long long frames = 0;
    long long lost = 0;
    long rss = 0;
    for (const Result& result : contender.results) {
      values.push_back(perFrame(result));
      frames += result.frames;
      lost += result.lost;
      rss = std::max(rss, result.rss);
      failed = failed || result.errors != 0;
    }
    const double value = median(values);
    std::printf("%-8s %12.2f %8.2f %10lld %10lld %12ld\n", contender.name.c_str(), value,
                floor > 0 ? value / floor : 0.0, frames, lost, rss);
  }
  std::fflush(stdout);
  sim.stop();
  return failed ? 1 : 0;
}
