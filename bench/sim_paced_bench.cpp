// The simulator's own cost: N live streams at 25 frames/s from tavrin-sim,
// read by tavrin_soak (TcpConnect + ZoStreamReader per stream, frames counted
// and gaps in the numbers counted as lost) or by the floor reader
// (tavrin_ingest_floor, which only receives the bytes). The simulator's CPU
// comes from /proc/<pid>/stat over the measured window. With --before PATH an
// earlier tavrin-sim is measured in the same run, the two taking turns round
// after round, each in a fresh process.
//
//   sim_paced_bench [--streams 200] [--width 320] [--height 240] [--rate 25]
//                   [--seconds 20] [--warmup 5] [--rounds 2]
//                   [--client soak|floor] [--before PATH]
//
// Prints per run and as medians: the simulator's CPU per frame (its CPU rate
// over the frame rate the client received), the ratio to the first
// contender, the client's frames, frames lost and the share of the nominal
// rate that arrived.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sim_process.h"

#ifndef TAVRIN_SOAK_BINARY
#define TAVRIN_SOAK_BINARY "tavrin_soak"
#endif
#ifndef TAVRIN_FLOOR_BINARY
#define TAVRIN_FLOOR_BINARY "tavrin_ingest_floor"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  bool ok = false;
  long long frames = 0; // received by the client in its window
  long long lost = 0;
  double clientCpu = 0;
  double clientWindow = 0;
  double simCpu = 0; // in the bench's window
  double simWindow = 0;
  std::string failure;

  double simPerFrame() const {
    return frames > 0 && simWindow > 0 && clientWindow > 0
               ? (simCpu / simWindow) / (static_cast<double>(frames) / clientWindow) * 1e6
               : 0;
  }
  double clientPerFrame() const {
    return frames > 0 ? clientCpu * 1e6 / static_cast<double>(frames) : 0;
  }
};

struct Contender {
  std::string name;
  std::string sim; // the binary
  std::vector<Run> runs;
};

// Starts `simBinary`, runs `client` against it and samples the simulator's
// CPU from `warmup` s after the client started, for `seconds` s.
Run runOnce(const std::string& simBinary, const std::string& client, int warmup, int seconds) {
  Run run;
  setenv("TAVRIN_SIM", simBinary.c_str(), 1);
  tavrin_sim::SimProcess sim;
  if (!sim.start({"--user", "admin", "--password", "admin"})) {
    run.failure = sim.lastError();
    return run;
  }
  const std::string command = client + " --port " + std::to_string(sim.port()) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    run.failure = "cannot start: " + command;
    return run;
  }
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(warmup));
  const double cpu0 = bench::processCpuSeconds(sim.pid());
  const Clock::time_point window = Clock::now();
  std::this_thread::sleep_until(window + std::chrono::seconds(seconds));
  run.simCpu = bench::processCpuSeconds(sim.pid()) - cpu0;
  run.simWindow = std::chrono::duration<double>(Clock::now() - window).count();
  const bench::ChildResult child =
      bench::readChildResult(pipe, {"frames", "lost", "cpu_s", "window_s", "maxrss_kib", "errors"});
  const int status = pclose(pipe);
  sim.stop();
  run.ok = child.ok;
  run.frames = child.whole("frames");
  run.lost = child.whole("lost");
  run.clientCpu = child.number("cpu_s");
  run.clientWindow = child.number("window_s");
  if (!run.ok) {
    run.failure = "no result line (exit status " + std::to_string(status) + "):\n" + child.tail;
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  int streams = 200;
  int width = 320;
  int height = 240;
  int rate = 25;
  int seconds = 20;
  int warmup = 5;
  int rounds = 2;
  std::string client = "soak";
  std::string before;
  bench::Options parser;
  parser.add("--streams", &streams);
  parser.add("--width", &width);
  parser.add("--height", &height);
  parser.add("--rate", &rate);
  parser.add("--seconds", &seconds);
  parser.add("--warmup", &warmup);
  parser.add("--rounds", &rounds);
  parser.add("--client", &client);
  parser.add("--before", &before);
  const bool parsed = parser.parse(argc, argv);
  if (!parsed || streams <= 0 || width <= 0 || height <= 0 || rate <= 0 || seconds <= 0 ||
      warmup < 1 || rounds <= 0 || (client != "soak" && client != "floor")) {
    std::fprintf(stderr,
                 "usage: %s [--streams N] [--width N] [--height N] [--rate N] [--seconds S] "
                 "[--warmup S] [--rounds N] [--client soak|floor] [--before PATH]\n",
                 argv[0]);
    return 2;
  }
  bench::raiseDescriptorLimit();
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(streams) + 64) {
    std::fprintf(stderr, "sim_paced_bench: %d streams need more than %llu descriptors\n", streams,
                 static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }
  char options[256];
  std::snprintf(options, sizeof options,
                " --streams %d --rate %d --width %d --height %d --duration %d --warmup %d", streams,
                rate, width, height, seconds + warmup, warmup);
  std::string command;
  if (client == "soak") {
    // The schedulers' poll sets sized for every stream.
    command = "TAVRIN_POLLSET_CAPACITY=" + std::to_string(std::max(54, streams / 2)) + " " +
              TAVRIN_SOAK_BINARY + " --report " + std::to_string(seconds + warmup) + options;
  } else {
    command = std::string(TAVRIN_FLOOR_BINARY) + options;
  }
  std::vector<Contender> contenders;
  if (!before.empty()) {
    contenders.push_back({"before", before, {}});
  }
  contenders.push_back({"sim", tavrin_sim::SimProcess::binary(), {}});
  std::printf("tavrin-sim paced: %d streams of %dx%d at %d frames/s read by %s, %d s measured "
              "after %d s, %d rounds\n",
              streams, width, height, rate, client.c_str(), seconds, warmup, rounds);
  std::fflush(stdout);
  bool failed = false;
  const double nominal = static_cast<double>(streams) * rate;
  for (int round = 1; round <= rounds; ++round) {
    for (Contender& contender : contenders) {
      const Run run = runOnce(contender.sim, command, warmup, seconds);
      if (!run.ok) {
        std::printf("  round %d %-7s FAILED: %s\n", round, contender.name.c_str(),
                    run.failure.c_str());
        failed = true;
        continue;
      }
      std::printf("  round %d %-7s sim %7.2f us/frame, client %7.2f us/frame, %9lld frames "
                  "(%5.1f%% of nominal), %lld lost\n",
                  round, contender.name.c_str(), run.simPerFrame(), run.clientPerFrame(),
                  run.frames, 100.0 * run.frames / run.clientWindow / nominal, run.lost);
      std::fflush(stdout);
      contender.runs.push_back(run);
    }
  }
  std::printf("%-8s %14s %8s %16s %10s %8s %10s\n", "", "sim us/frame", "ratio", "client us/frame",
              "frames", "lost", "% nominal");
  double first = 0;
  for (const Contender& contender : contenders) {
    std::vector<double> sim;
    std::vector<double> own;
    std::vector<double> share;
    long long frames = 0;
    long long lost = 0;
    for (const Run& run : contender.runs) {
      sim.push_back(run.simPerFrame());
      own.push_back(run.clientPerFrame());
      share.push_back(100.0 * run.frames / run.clientWindow / nominal);
      frames += run.frames;
      lost += run.lost;
    }
    const double value = median(sim);
    if (first == 0) {
      first = value;
    }
    std::printf("%-8s %14.2f %8.2f %16.2f %10lld %8lld %10.1f\n", contender.name.c_str(), value,
                first > 0 ? value / first : 0.0, median(own), frames, lost, median(share));
  }
  return failed ? 1 : 0;
}
