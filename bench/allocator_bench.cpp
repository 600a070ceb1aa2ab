// The allocator comparison: BufferMgr and ExtBufMgr beside the C library's
// malloc, jemalloc and mimalloc, at frame sizes. Runs allocator_worker_*
// (found beside this program) once per allocator and mode, each in a process
// of its own, and prints the operations per second of every case, each
// allocator's ratio to the best of the three outside allocators, and the
// resident memory each process had after its run.
//
// Usage: allocator_bench [--seconds=S]   (time per run, default 0.1; each case runs
//                                       three times and keeps the best)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Column {
  const char* name;
  const char* worker;
};

// Order matters: printTable treats the first kFirstOutside entries as the ones rated and the rest
// as the outside allocators they are compared to, and kColumnCount must equal the number of
// entries here (five). The first three share one worker program, which picks its allocator from
// --allocator.
const Column kColumns[] = {
    {"BufferMgr", "allocator_worker_tavrin"},  {"ExtBufMgr", "allocator_worker_tavrin"},
    {"glibc", "allocator_worker_tavrin"},      {"jemalloc", "allocator_worker_jemalloc"},
    {"mimalloc", "allocator_worker_mimalloc"},
};
constexpr int kColumnCount = 5;
constexpr int kFirstOutside = 2; // glibc, jemalloc, mimalloc

// Filled from one worker's output: rates holds one entry per RESULT line, under the same "case
// threads outstanding" key printTable builds. The -1 defaults stay, and ok stays false, unless a
// MEMORY line was read.
struct Run {
  std::map<std::string, double> rates; // "case threads outstanding" -> ops/s
  long residentKb = -1;
  long peakKb = -1;
  bool ok = false;
};

// readlink does not add a terminating null, hence the one byte held back and the explicit
// terminator. If the link cannot be read, the workers are looked for in the current directory.
std::string ownDirectory() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    return ".";
  }
  path[n] = '\0';
  std::string text(path);
  return text.substr(0, text.rfind('/'));
}

// Any line matching neither pattern is ignored, such as the version line a worker prints first. A
// worker that cannot start yields a Run with no rates and ok false.
Run runWorker(const std::string& dir, const Column& column, bool touching, double seconds) {
  Run run;
  char command[8192];
  std::snprintf(command, sizeof command, "'%s/%s' --allocator=%s --seconds=%g%s", dir.c_str(),
                column.worker, column.name, seconds, touching ? " --touch" : "");
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) {
    return run;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char name[64];
    int threads = 0;
    unsigned outstanding = 0;
    double rate = 0;
    long resident = 0, peak = 0;
    // For example, "RESULT 4096 2 1000 1234567" stores 1234567 under "4096 2 1000". %63s keeps the
    // case name within name[64].
    if (std::sscanf(line, "RESULT %63s %d %u %lf", name, &threads, &outstanding, &rate) == 4) {
      run.rates[std::string(name) + " " + std::to_string(threads) + " " +
                std::to_string(outstanding)] = rate;
    } else if (std::sscanf(line, "MEMORY %ld %ld", &resident, &peak) == 2) {
      run.residentKb = resident;
      run.peakKb = peak;
      run.ok = true;
    }
  }
  // A nonzero exit is only reported. The rates and memory read before it are kept and printed.
  const int status = pclose(pipe);
  if (status != 0) {
    std::fprintf(stderr, "%s exited with status %d\n", column.worker, status);
  }
  return run;
}

// Any name besides the four sizes is labelled "mix".
const char* caseLabel(const std::string& name) {
  if (name == "4096")
    return "4 KiB";
  if (name == "65536")
    return "64 KiB";
  if (name == "1048576")
    return "1 MiB";
  if (name == "8388607")
    return "8 MiB-1";
  return "mix";
}

void printTable(const Run (&runs)[kColumnCount], bool touching) {
  std::printf("\nalloc+free per second (millions)%s\n",
              touching ? ", one byte written per 4 KiB page of every new buffer"
                       : ", buffers not written");
  std::printf("ratio = ops/s over the best of glibc, jemalloc and mimalloc in that row\n");
  std::printf("%-8s %3s %5s", "size", "thr", "out");
  for (const Column& c : kColumns) {
    std::printf(" %9s", c.name);
  }
  for (int i = 0; i < kFirstOutside; ++i) {
    std::printf(" %10s", (std::string(kColumns[i].name) + "/best").c_str());
  }
  std::printf("\n");
  const char* cases[] = {"4096", "65536", "1048576", "8388607", "mix"};
  for (const char* c : cases) {
    for (int threads : {1, 2}) {
      for (unsigned outstanding : {1u, 1000u}) {
        const std::string key =
            std::string(c) + " " + std::to_string(threads) + " " + std::to_string(outstanding);
        std::printf("%-8s %3d %5u", caseLabel(c), threads, outstanding);
        double rate[kColumnCount];
        double best = 0;
        for (int i = 0; i < kColumnCount; ++i) {
          const auto it = runs[i].rates.find(key);
          // A missing key becomes -2 and prints "-". The worker writes -1 for a skipped case,
          // shown as "skip", and 0 when the allocator returned null, shown as "n/a".
          rate[i] = it == runs[i].rates.end() ? -2 : it->second;
          if (rate[i] < 0) {
            std::printf(" %9s", rate[i] == -1 ? "skip" : "-");
          } else if (rate[i] == 0) {
            std::printf(" %9s", "n/a");
          } else {
            std::printf(" %9.3f", rate[i] / 1e6);
          }
          // Only outside columns set best. For example, glibc at 2e6, jemalloc at 3e6 and mimalloc
          // at 4e6 give a best of 4e6, so BufferMgr at 6e6 shows 1.50x.
          if (i >= kFirstOutside && rate[i] > best) {
            best = rate[i];
          }
        }
        for (int i = 0; i < kFirstOutside; ++i) {
          // A ratio needs a real rate on both sides. Skipped, failed or missing cases print "-".
          if (rate[i] > 0 && best > 0) {
            std::printf(" %9.2fx", rate[i] / best);
          } else {
            std::printf(" %10s", "-");
          }
        }
        std::printf("\n");
      }
    }
  }
  std::printf("%-18s", "resident MiB after");
  for (const Run& run : runs) {
    // A process that printed no MEMORY line shows -1.0.
    std::printf(" %9.1f", run.ok ? static_cast<double>(run.residentKb) / 1024 : -1.0);
  }
  std::printf("\n%-18s", "peak resident MiB");
  for (const Run& run : runs) {
    std::printf(" %9.1f", run.ok ? static_cast<double>(run.peakKb) / 1024 : -1.0);
  }
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  double seconds = 0.1;
  for (int i = 1; i < argc; ++i) {
    // Arguments other than --seconds= are ignored.
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    }
  }
  const std::string dir = ownDirectory();
  std::printf("Allocator comparison: best of three runs of %g s per case, each after a\n"
              "warm-up of a quarter of that, rated over CPU time (both threads' on two);\n"
              "each allocator in a process of its own. n/a: the allocator gave null (its\n"
              "memory was exhausted); skip: more than 1 GiB outstanding.\n",
              seconds);
  // Each mode starts every worker afresh, so the resident memory shown is that of one mode's run
  // only.
  for (bool touching : {false, true}) {
    Run runs[kColumnCount];
    for (int i = 0; i < kColumnCount; ++i) {
      runs[i] = runWorker(dir, kColumns[i], touching, seconds);
    }
    printTable(runs, touching);
    std::fflush(stdout); // each table as soon as it is complete
  }
  return 0;
}
