// Cost of one alloc+free pair with 10, 1,000 and 100,000 buffers of the same
// size outstanding: ExtBufMgr, the C library's malloc, and for reference the
// slot choice done by scanning the table from slot 0.
//
// Two patterns: "pair" takes a buffer and gives it straight back; "churn"
// gives back a random outstanding buffer and takes a new one in its place, so
// that the free slot is anywhere in the table. After the Google Benchmark
// output a summary table gives the times side by side and their ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tavrin/buffer/ext_buf_mgr.h"

namespace {

constexpr unsigned kRequest = 1000; // pool 2, 1,024-byte blocks
const int kOutstanding[] = {10, 1000, 100000};

// A pool whose slot choice scans from slot 0 (free block of the exact size,
// then a larger one, then any free slot, else the table doubles), with the
// same header and recycling as ExtBufMgr. Single-threaded; for comparison.
class LinearScanPool {
public:
  LinearScanPool() : m_slots(1) {}
  ~LinearScanPool() {
    for (Slot& slot : m_slots) {
      delete[] slot.block;
    }
  }

  unsigned char* alloc(unsigned size, long chosen = -1) {
    const std::uint32_t need = size + 4;
    std::uint32_t blockSize = 256;
    while (blockSize < need) {
      blockSize <<= 1;
    }
    for (long i = 0; chosen < 0 && i <= m_highest; ++i) {
      const Slot& s = m_slots[i];
      if (!s.inUse && s.size >= blockSize && s.size - blockSize < s.size / 2) {
        chosen = i;
      }
    }
    for (long i = 0; chosen < 0 && i <= m_highest; ++i) {
      if (!m_slots[i].inUse && m_slots[i].size >= blockSize) {
        chosen = i;
      }
    }
    for (long i = 0; chosen < 0 && i < static_cast<long>(m_slots.size()); ++i) {
      if (!m_slots[i].inUse) {
        chosen = i;
      }
    }
    if (chosen < 0) {
      chosen = static_cast<long>(m_slots.size());
      m_slots.resize(m_slots.size() * 2);
    }
    Slot& slot = m_slots[chosen];
    if (slot.size < blockSize) {
      delete[] slot.block;
      slot.block = new unsigned char[blockSize];
      slot.size = blockSize;
    }
    slot.inUse = true;
    if (chosen > m_highest) {
      m_highest = chosen;
    }
    const std::uint32_t header = (2u << 28) | static_cast<std::uint32_t>(chosen);
    std::memcpy(slot.block, &header, 4);
    return slot.block + 4;
  }

  // The state `count` allocs of `size` from a fresh pool leave behind (slots
  // 0 to count - 1 in use, the table the next power of two), built without
  // the quadratic cost of scanning for each of them.
  std::vector<unsigned char*> prefill(std::size_t count, unsigned size) {
    std::vector<unsigned char*> out;
    std::size_t slots = 1;
    while (slots < count) {
      slots *= 2;
    }
    m_slots.resize(slots);
    for (std::size_t i = 0; i < count; ++i) {
      m_slots[i].block = nullptr;
      out.push_back(alloc(size, static_cast<long>(i)));
    }
    return out;
  }

  void free(unsigned char* buffer) {
    std::uint32_t header;
    std::memcpy(&header, buffer - 4, 4);
    Slot& slot = m_slots[header & 0x0FFFFFFFu];
    if (slot.block + 4 == buffer) {
      slot.inUse = false;
    }
  }

private:
  struct Slot {
    unsigned char* block = nullptr;
    std::uint32_t size = 0;
    bool inUse = false;
  };
  std::vector<Slot> m_slots;
  long m_highest = 0;
};

struct ExtBufMgrApi {
  Tavrin::ExtBufMgr manager;
  std::vector<unsigned char*> prefill(std::size_t count, unsigned size) {
    std::vector<unsigned char*> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(alloc(size));
    }
    return out;
  }
  unsigned char* alloc(unsigned size) { return manager.alloc(size); }
  void free(unsigned char* buffer) { manager.free(buffer); }
};

struct MallocApi {
  std::vector<unsigned char*> prefill(std::size_t count, unsigned size) {
    std::vector<unsigned char*> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(alloc(size));
    }
    return out;
  }
  unsigned char* alloc(unsigned size) { return static_cast<unsigned char*>(std::malloc(size)); }
  void free(unsigned char* buffer) { std::free(buffer); }
};

struct LinearScanApi {
  LinearScanPool pool;
  std::vector<unsigned char*> prefill(std::size_t count, unsigned size) {
    return pool.prefill(count, size);
  }
  unsigned char* alloc(unsigned size) { return pool.alloc(size); }
  void free(unsigned char* buffer) { pool.free(buffer); }
};

template <typename Api> void pair(benchmark::State& state) {
  Api api;
  std::vector<unsigned char*> out = api.prefill(static_cast<std::size_t>(state.range(0)), kRequest);
  for (auto _ : state) {
    unsigned char* buffer = api.alloc(kRequest);
    benchmark::DoNotOptimize(buffer);
    api.free(buffer);
  }
  for (unsigned char* buffer : out) {
    api.free(buffer);
  }
}

template <typename Api> void churn(benchmark::State& state) {
  Api api;
  std::vector<unsigned char*> out = api.prefill(static_cast<std::size_t>(state.range(0)), kRequest);
  std::mt19937 random(7);
  std::vector<std::size_t> picks(4096);
  for (std::size_t& pick : picks) {
    pick = random() % out.size();
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t pick = picks[next++ % picks.size()];
    api.free(out[pick]);
    out[pick] = api.alloc(kRequest);
    benchmark::DoNotOptimize(out[pick]);
  }
  for (unsigned char* buffer : out) {
    api.free(buffer);
  }
}

void outstandingArgs(benchmark::internal::Benchmark* b) {
  for (int n : kOutstanding) {
    b->Arg(n);
  }
}

BENCHMARK_TEMPLATE(pair, ExtBufMgrApi)->Name("pair/ExtBufMgr")->Apply(outstandingArgs);
BENCHMARK_TEMPLATE(pair, MallocApi)->Name("pair/malloc")->Apply(outstandingArgs);
BENCHMARK_TEMPLATE(pair, LinearScanApi)->Name("pair/linear-scan")->Apply(outstandingArgs);
BENCHMARK_TEMPLATE(churn, ExtBufMgrApi)->Name("churn/ExtBufMgr")->Apply(outstandingArgs);
BENCHMARK_TEMPLATE(churn, MallocApi)->Name("churn/malloc")->Apply(outstandingArgs);
BENCHMARK_TEMPLATE(churn, LinearScanApi)->Name("churn/linear-scan")->Apply(outstandingArgs);

// Prints the usual console output and keeps each run's time per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
  // Plain text: the output usually goes to a log.
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) {
        m_nanoseconds[run.benchmark_name()] =
            run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }

  double nanoseconds(const std::string& name) const {
    const auto it = m_nanoseconds.find(name);
    return it == m_nanoseconds.end() ? 0.0 : it->second;
  }

private:
  std::map<std::string, double> m_nanoseconds;
};

void printSummary(const CollectingReporter& reporter) {
  std::printf("\nalloc+free of %u-byte buffers, nanoseconds per pair (real time)\n", kRequest);
  std::printf("%-7s %11s %11s %11s %11s %11s %16s\n", "pattern", "outstanding", "ExtBufMgr",
              "malloc", "linear-scan", "ExtBuf/malloc", "linear/ExtBuf");
  for (const char* pattern : {"pair", "churn"}) {
    for (int n : kOutstanding) {
      const std::string suffix = "/" + std::to_string(n);
      const double ext = reporter.nanoseconds(std::string(pattern) + "/ExtBufMgr" + suffix);
      const double mal = reporter.nanoseconds(std::string(pattern) + "/malloc" + suffix);
      const double lin = reporter.nanoseconds(std::string(pattern) + "/linear-scan" + suffix);
      if (ext <= 0.0 || mal <= 0.0 || lin <= 0.0) {
        continue; // filtered out
      }
      std::printf("%-7s %11d %11.1f %11.1f %11.1f %13.2f %16.1f\n", pattern, n, ext, mal, lin,
                  ext / mal, lin / ext);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary(reporter);
  return 0;
}
