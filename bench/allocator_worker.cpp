// One allocator's side of the allocator comparison (allocator_bench runs it).
// Built three times, each linked with one allocator family, so that no
// allocator interposes another's malloc:
//   allocator_worker_tavrin    BufferMgr, ExtBufMgr and the C library's malloc
//   allocator_worker_jemalloc  malloc of libjemalloc (it replaces the C
//                              library's in this process)
//   allocator_worker_mimalloc  mi_malloc of libmimalloc
//
// Usage: allocator_worker_<family> --allocator=NAME [--touch] [--seconds=S]
// Prints one line per case, "RESULT <case> <threads> <outstanding> <ops/s>"
// (ops/s 0 when the allocator could not serve the case, -1 when the case was
// skipped), then "MEMORY <resident KiB> <peak resident KiB>".
//
// A case: alloc+free of buffers of one size (or the frame mix) with N buffers
// outstanding, kept in first-in first-out order: each operation allocates a
// buffer and, once N are out, frees the oldest. On one thread both happen on
// the same thread; on two, one thread allocates and hands the buffer over a
// queue of N slots to another, which frees it. With --touch each new buffer
// gets one byte written per 4 KiB page, as a frame written into it would
// fault every page that is not resident yet.
//
// Rates are operations over CPU time (the thread's on one thread, the
// process's on two), each run lasting `seconds` of it after a warm-up that
// replaces every outstanding buffer twice: the machine may be shared, and
// wall time would count other programs' turns as the allocator's.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(BENCH_WITH_TAVRIN)
#include "tavrin/buffer/buffer_mgr.h"
#include "tavrin/buffer/ext_buf_mgr.h"
#endif
#if defined(BENCH_WITH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif
#if defined(BENCH_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kMiB = 1024 * 1024;
// Cases whose outstanding buffers would exceed this are skipped (the machine
// is shared; the pools of BufferMgr hold 240 MiB of large buffers anyway).
constexpr double kMemoryCap = 1024.0 * kMiB;

// CPU seconds of the calling thread or of the whole process. Rates are taken
// over CPU time, not wall time: the machine is shared, and a preempted thread
// would otherwise count its waiting as the allocator's.
double cpuSeconds(bool process) {
  timespec ts;
  clock_gettime(process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Allocator {
  const char* name;
  unsigned char* (*alloc)(unsigned size);
  void (*free)(unsigned char* buffer);
};

#if defined(BENCH_WITH_TAVRIN)
Tavrin::BufferMgr* g_bufferMgr = nullptr;
Tavrin::ExtBufMgr* g_extBufMgr = nullptr;
unsigned char* bufferMgrAlloc(unsigned size) { return g_bufferMgr->alloc(size); }
void bufferMgrFree(unsigned char* buffer) { g_bufferMgr->free(buffer); }
unsigned char* extBufMgrAlloc(unsigned size) { return g_extBufMgr->alloc(size); }
void extBufMgrFree(unsigned char* buffer) { g_extBufMgr->free(buffer); }
unsigned char* mallocAlloc(unsigned size) { return static_cast<unsigned char*>(std::malloc(size)); }
void mallocFree(unsigned char* buffer) { std::free(buffer); }
#endif
#if defined(BENCH_WITH_JEMALLOC)
unsigned char* jeAlloc(unsigned size) { return static_cast<unsigned char*>(malloc(size)); }
void jeFree(unsigned char* buffer) { free(buffer); }
#endif
#if defined(BENCH_WITH_MIMALLOC)
unsigned char* miAlloc(unsigned size) { return static_cast<unsigned char*>(mi_malloc(size)); }
void miFree(unsigned char* buffer) { mi_free(buffer); }
#endif

bool chooseAllocator(const std::string& name, Allocator* out) {
#if defined(BENCH_WITH_TAVRIN)
  if (name == "BufferMgr") {
    // Its progress lines go to standard output; the driver reads only the
    // RESULT and MEMORY lines.
    g_bufferMgr = new Tavrin::BufferMgr();
    *out = Allocator{"BufferMgr", bufferMgrAlloc, bufferMgrFree};
    return true;
  }
  if (name == "ExtBufMgr") {
    g_extBufMgr = new Tavrin::ExtBufMgr();
    *out = Allocator{"ExtBufMgr", extBufMgrAlloc, extBufMgrFree};
    return true;
  }
  if (name == "glibc") {
    *out = Allocator{"glibc", mallocAlloc, mallocFree};
    return true;
  }
#endif
#if defined(BENCH_WITH_JEMALLOC)
  if (name == "jemalloc") {
    const char* version = nullptr;
    std::size_t length = sizeof version;
    if (mallctl("version", &version, &length, nullptr, 0) != 0) {
      std::fprintf(stderr, "jemalloc is not the process's allocator\n");
      return false;
    }
    std::printf("jemalloc %s\n", version);
    *out = Allocator{"jemalloc", jeAlloc, jeFree};
    return true;
  }
#endif
#if defined(BENCH_WITH_MIMALLOC)
  if (name == "mimalloc") {
    std::printf("mimalloc %d\n", mi_version());
    *out = Allocator{"mimalloc", miAlloc, miFree};
    return true;
  }
#endif
  (void)name;
  (void)out;
  return false;
}

// Request sizes of a case, cycled through.
std::vector<unsigned> sizesOf(const std::string& name) {
  if (name == "mix") {
    // Frames: 90 % of 16 to 64 KiB, 10 % of 256 KiB to 2 MiB.
    std::mt19937 random(42);
    std::vector<unsigned> sizes(4096);
    for (unsigned& size : sizes) {
      if (random() % 10 != 0) {
        size = 16 * 1024 + static_cast<unsigned>(random() % (48 * 1024 + 1));
      } else {
        size = 256 * 1024 + static_cast<unsigned>(random() % (1792 * 1024 + 1));
      }
    }
    return sizes;
  }
  return {static_cast<unsigned>(std::strtoul(name.c_str(), nullptr, 10))};
}

double meanSize(const std::vector<unsigned>& sizes) {
  double sum = 0;
  for (unsigned size : sizes) {
    sum += size;
  }
  return sum / static_cast<double>(sizes.size());
}

inline void touch(unsigned char* buffer, unsigned size) {
  for (unsigned offset = 0; offset < size; offset += 4096) {
    buffer[offset] = static_cast<unsigned char>(offset);
  }
  buffer[size - 1] = 1;
}

// First-in first-out set of outstanding buffers, for one thread.
double runOneThread(const Allocator& a, const std::vector<unsigned>& sizes, unsigned outstanding,
                    bool touching, double seconds) {
  std::vector<unsigned char*> ring(outstanding, nullptr);
  std::size_t next = 0, count = 0, op = 0;
  bool failed = false;
  auto loop = [&](double duration, std::size_t minOps) {
    const double cpuStart = cpuSeconds(false);
    const auto until = Clock::now() + std::chrono::duration<double>(duration * 50);
    std::size_t ops = 0;
    while (!failed) {
      for (int i = 0; i < 64; ++i, ++ops) {
        const unsigned size = sizes[op++ % sizes.size()];
        if (count == outstanding) {
          a.free(ring[next]);
          --count;
        }
        unsigned char* buffer = a.alloc(size);
        if (buffer == nullptr) {
          failed = true;
          break;
        }
        if (touching) {
          touch(buffer, size);
        }
        ring[next] = buffer;
        next = (next + 1) % outstanding;
        ++count;
      }
      if ((ops >= minOps && cpuSeconds(false) - cpuStart >= duration) || Clock::now() >= until) {
        break;
      }
    }
    return static_cast<double>(ops) / (cpuSeconds(false) - cpuStart);
  };
  // Warm: every outstanding buffer replaced twice.
  loop(seconds / 4, 2 * std::size_t(outstanding));
  const double rate = failed ? 0.0 : loop(seconds, 0);
  for (std::size_t i = 0; i < count; ++i) {
    a.free(ring[(next + outstanding - count + i) % outstanding]);
  }
  return failed ? 0.0 : rate;
}

// One thread allocates and passes each buffer through a queue of
// `outstanding` slots to a second thread, which frees it.
double runTwoThreads(const Allocator& a, const std::vector<unsigned>& sizes, unsigned outstanding,
                     bool touching, double seconds) {
  const std::size_t capacity = outstanding;
  std::vector<std::atomic<unsigned char*>> queue(capacity);
  for (auto& slot : queue) {
    slot.store(nullptr);
  }
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::size_t head = 0;
    for (;;) {
      unsigned char* buffer = queue[head].exchange(nullptr, std::memory_order_acquire);
      if (buffer == nullptr) {
        if (done.load(std::memory_order_acquire)) {
          // Drain what is left.
          for (std::size_t i = 0; i < capacity; ++i) {
            unsigned char* rest = queue[i].exchange(nullptr, std::memory_order_acquire);
            if (rest != nullptr) {
              a.free(rest);
            }
          }
          return;
        }
        std::this_thread::yield();
        continue;
      }
      a.free(buffer);
      head = (head + 1) % capacity;
    }
  });
  std::size_t tail = 0, op = 0;
  bool failed = false;
  // Over the CPU time of both threads: the handover costs the same for every
  // allocator, the allocator's own work on either side is what differs.
  auto loop = [&](double duration, std::size_t minOps) {
    const double cpuStart = cpuSeconds(true);
    const auto until = Clock::now() + std::chrono::duration<double>(duration * 50);
    std::size_t ops = 0;
    while (!failed) {
      for (int i = 0; i < 64; ++i, ++ops) {
        const unsigned size = sizes[op++ % sizes.size()];
        unsigned char* buffer = a.alloc(size);
        if (buffer == nullptr) {
          failed = true;
          break;
        }
        if (touching) {
          touch(buffer, size);
        }
        while (queue[tail].load(std::memory_order_acquire) != nullptr) {
          std::this_thread::yield();
        }
        queue[tail].store(buffer, std::memory_order_release);
        tail = (tail + 1) % capacity;
      }
      if ((ops >= minOps && cpuSeconds(true) - cpuStart >= duration) || Clock::now() >= until) {
        break;
      }
    }
    return static_cast<double>(ops) / (cpuSeconds(true) - cpuStart);
  };
  loop(seconds / 4, 2 * std::size_t(outstanding));
  const double rate = failed ? 0.0 : loop(seconds, 0);
  done.store(true, std::memory_order_release);
  consumer.join();
  return failed ? 0.0 : rate;
}

long statusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) {
      value = std::strtol(line + n, nullptr, 10);
    }
  }
  std::fclose(f);
  return value;
}

} // namespace

int main(int argc, char** argv) {
  std::string name;
  bool touching = false;
  double seconds = 0.1;
  std::string only; // "<case> <threads> <outstanding>", for a single case
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--allocator=", 0) == 0) {
      name = arg.substr(12);
    } else if (arg == "--touch") {
      touching = true;
    } else if (arg.rfind("--case=", 0) == 0) {
      only = arg.substr(7);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(arg.c_str() + 10);
    }
  }
  Allocator allocator{};
  if (!chooseAllocator(name, &allocator)) {
    std::fprintf(stderr, "%s: allocator '%s' is not built into this program\n", argv[0],
                 name.c_str());
    return 2;
  }
  const char* cases[] = {"4096", "65536", "1048576", "8388607", "mix"};
  for (const char* c : cases) {
    const std::vector<unsigned> sizes = sizesOf(c);
    for (int threads : {1, 2}) {
      for (unsigned outstanding : {1u, 1000u}) {
        const std::string key =
            std::string(c) + " " + std::to_string(threads) + " " + std::to_string(outstanding);
        if (!only.empty() && only != key) {
          continue;
        }
        // The best of three runs: the machine is shared, and what slows a
        // run down is mostly someone else.
        double rate = -1.0;
        for (int run = 0; run < 3 && meanSize(sizes) * outstanding <= kMemoryCap; ++run) {
          const double r = threads == 1
                               ? runOneThread(allocator, sizes, outstanding, touching, seconds)
                               : runTwoThreads(allocator, sizes, outstanding, touching, seconds);
          if (r == 0.0) {
            rate = 0.0; // could not serve the case
            break;
          }
          rate = std::max(rate, r);
        }
        std::printf("RESULT %s %d %u %.0f\n", c, threads, outstanding, rate);
        std::fflush(stdout);
      }
    }
  }
  std::printf("MEMORY %ld %ld\n", statusKb("VmRSS:"), statusKb("VmHWM:"));
  return 0;
}
