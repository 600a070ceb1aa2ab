// Soak run: N live streams from one tavrin-sim, each read by TcpConnect +
// ZoStreamReader, for a set duration. Every report interval it prints the
// frames received and lost (by frame number), the CPU this process and the
// simulator spent per frame, this process's resident memory and the pools'
// buffers in use; at the end every error event.
//
//   tavrin_soak [--streams 200] [--rate 25] [--width 640] [--height 480]
//               [--duration 600] [--report 60] [--port P (a running simulator)]
//               [--user admin] [--password admin] [--warmup S]
//
// The last line, "result: ...", gives the frames, frames lost, CPU seconds and
// peak resident memory of the window from --warmup seconds after the start to
// the end, for bench/paced_ingest_bench.cpp.
//
// Frame numbers: the simulator numbers each connection's frames from 0 and
// sends Time = stream start + number x 1000 / rate (ms), so the number of a
// frame is (Time - Time of frame 0) x rate / 1000; a gap is a lost frame.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sim_process.h"
#include "tavrin/tavrin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds since `start`, from the steady clock, so the value never goes backwards when the
// system time is changed.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counters shared by every Stream and read by main while the streams run. The callbacks that
// update them run outside the main thread, hence the atomics for the counts and the mutex for the
// error lines.
struct Totals {
  std::atomic<long long> frames{0};
  std::atomic<long long> lost{0};
  std::atomic<long long> bytes{0};
  std::mutex mutex;
  std::vector<std::string> errors; // mutex
  Clock::time_point start = Clock::now();

  // Prefixes the event with its time since `start` and the stream index. snprintf cuts a longer
  // line at 159 characters. The lock is taken only for the push, not for the formatting.
  void error(int stream, const std::string& what) {
    char line[160];
    std::snprintf(line, sizeof line, "%8.1f s  stream %d: %s", secondsSince(start), stream,
                  what.c_str());
    std::lock_guard<std::mutex> guard(mutex);
    errors.push_back(line);
  }
};

// One live connection: on connect it sends the GET for `m_target`, then counts each video frame
// and the gaps in its frame numbers into the shared Totals.
class Stream : public Tavrin::BaseProtocol {
public:
  Stream(int index, Totals& totals, const std::string& target, int rate, const char* user,
         const char* password)
      : m_index(index), m_totals(totals), m_target(target), m_rate(rate), m_writer(user, password) {
  }

  // The reader is made first because the connection is built around it; the writer sends the
  // request through the connection, so it must be attached before connect.
  void start(unsigned short port) {
    m_reader = new Tavrin::ZoStreamReader(this);
    m_connection = new Tavrin::TcpConnect(this, m_reader, "soak");
    m_connection->setReconnectDelay(1000000);
    m_writer.attachConnection(m_connection);
    m_writer.setMethod(Tavrin::StreamWriter::CGI_GET);
    m_connection->connect("127.0.0.1", port, true, -1);
  }
  // Disconnects and hands the connection to destroy() rather than deleting it. The reader is freed
  // only after that, since the connection reads into it. A second call only deletes a null reader.
  void stop() {
    if (m_connection != nullptr) {
      m_connection->disconnect();
      m_connection->destroy();
      m_connection = nullptr;
    }
    delete m_reader;
    m_reader = nullptr;
  }

  // Each new connection, a reconnect included, gets a fresh stream whose frames the simulator
  // numbers from 0, so the base is cleared before the request goes out. Closed and failed states
  // only log an error, and any error makes the exit status 1.
  void notifyStateChanged() override {
    const Tavrin::TcpConnect::_state state = m_connection->state();
    if (state == Tavrin::TcpConnect::STATE_CONNECTED) {
      m_base = -1; // a new stream numbers from 0 again
      m_writer.setCgi(m_target);
      if (m_writer.write("", 0, nullptr, 0) < 0) {
        m_totals.error(m_index, "request not sent");
      }
    } else if (state == Tavrin::TcpConnect::STATE_CLOSED) {
      m_totals.error(m_index, "connection closed (state 15)");
    } else if (state == Tavrin::TcpConnect::STATE_FAILED) {
      m_totals.error(m_index, "connection failed (state 16)");
    }
  }

  // Audio frames are neither counted nor numbered. Example at rate 25: the base is frame 0's time;
  // a frame 120 ms later is number 120 x 25 / 1000 = 3. If 1 was expected, 2 are added to lost and
  // 4 is expected next. llround absorbs the millisecond rounding of Time at rates such as 30,
  // where frames are 33.3 ms apart. A frame numbered below the expected one is counted without
  // loss and moves the expectation back to its number + 1.
  void notifyReadEvent(Tavrin::StreamReader*, int event, void* data) override {
    if (event == Tavrin::ZoStreamReader::LIVE_FRAME) {
      const auto& frame = *static_cast<Tavrin::FrameDescriptor*>(data);
      if (frame.isAudio) {
        return;
      }
      if (m_base < 0) {
        m_base = frame.time;
        m_expected = 0;
      }
      const long long number =
          std::llround(static_cast<double>(frame.time - m_base) * m_rate / 1000.0);
      if (number > m_expected) {
        m_totals.lost += number - m_expected;
      }
      m_expected = number + 1;
      ++m_totals.frames;
      m_totals.bytes += frame.size;
    } else if (event == Tavrin::ZoStreamReader::LIVE_HTTP_CODE) {
      // Any status but 200, redirects included, is logged as an error event.
      const int code = *static_cast<int*>(data);
      if (code != 200) {
        m_totals.error(m_index, "HTTP status " + std::to_string(code));
      }
    } else if (event == Tavrin::ZoStreamReader::LIVE_SOCKET_ERROR) {
      m_totals.error(m_index, "LIVE_SOCKET_ERROR");
    }
  }

private:
  int m_index;
  Totals& m_totals;
  std::string m_target;
  int m_rate;
  Tavrin::HttpStreamWriter m_writer;
  Tavrin::ZoStreamReader* m_reader = nullptr;
  Tavrin::TcpConnect* m_connection = nullptr;
  // -1 marks that no video frame has arrived on the current connection.
  long long m_base = -1; // scheduler thread only
  long long m_expected = 0;
};

// User plus system time of the whole process, all threads included, so the library's scheduler
// threads are counted too.
double processCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sums buffersInUse over every pool; a pool whose stats cannot be read adds nothing. Callers
// subtract the count taken before any stream starts.
int buffersInUse() {
  int total = 0;
  for (unsigned pool = 0; pool < Tavrin::ExtBufMgr::kPoolCount; ++pool) {
    Tavrin::ExtBufMgr::PoolStats stats{};
    if (Tavrin::theExtBufMgr().getPoolStats(pool, &stats)) {
      total += stats.buffersInUse;
    }
  }
  return total;
}

} // namespace

int main(int argc, char** argv) {
  int streams = 200;
  int rate = 25;
  int width = 640;
  int height = 480;
  int duration = 600;
  int report = 60;
  int port = 0;
  int warmup = 0;
  std::string user = "admin";
  std::string password = "admin";
  bench::Options options;
  options.add("--streams", &streams);
  options.add("--rate", &rate);
  options.add("--width", &width);
  options.add("--height", &height);
  options.add("--duration", &duration);
  options.add("--report", &report);
  options.add("--port", &port);
  options.add("--warmup", &warmup);
  options.add("--user", &user);
  options.add("--password", &password);
  const bool parsed = options.parse(argc, argv);
  // The warmup must end before the duration, so the measured window has some length.
  if (!parsed || streams <= 0 || rate <= 0 || duration <= 0 || report <= 0 || warmup < 0 ||
      warmup >= duration) {
    std::fprintf(stderr,
                 "usage: %s [--streams N] [--rate N] [--width N] [--height N] [--duration S] "
                 "[--report S] [--port P] [--user U] [--password P] [--warmup S]\n",
                 argv[0]);
    return 2;
  }

  // Two descriptors a stream at most (a reconnect overlaps); the simulator
  // started here inherits the limit.
  bench::raiseDescriptorLimit();

  tavrin_sim::SimProcess sim;
  // Port 0 means this process starts its own simulator and uses the port it was given.
  if (port == 0) {
    if (!sim.start({"--user", user, "--password", password})) {
      std::fprintf(stderr, "%s\n", sim.lastError().c_str());
      return 1;
    }
    port = sim.port();
  }
  const std::string target = "/live?rate=" + std::to_string(rate) +
                             "&width=" + std::to_string(width) +
                             "&height=" + std::to_string(height);
  std::printf("soak: %d streams of %dx%d at %d frames/s from 127.0.0.1:%d for %d s\n", streams,
              width, height, rate, port, duration);
  std::printf("%8s %10s %10s %8s %9s %11s %11s %9s %8s\n", "time s", "frames", "in period", "lost",
              "frames/s", "cpu us/fr", "sim us/fr", "rss KiB", "buffers");
  std::fflush(stdout);

  // Poll sets for every stream (the schedulers are made with the first
  // connection).
  if (!Tavrin::reserveStreams(static_cast<unsigned int>(streams))) {
    std::fprintf(stderr, "soak: the library cannot hold %d streams\n", streams);
    return 1;
  }
  Totals totals;
  const int baseBuffers = buffersInUse();
  std::vector<std::unique_ptr<Stream>> all;
  for (int i = 0; i < streams; ++i) {
    all.emplace_back(new Stream(i, totals, target, rate, user.c_str(), password.c_str()));
    all.back()->start(static_cast<unsigned short>(port));
  }
  // Time zero is taken after every connect has been started, so the warmup and the report ticks
  // count from here.
  const Clock::time_point start = Clock::now();
  double lastCpu = processCpuSeconds();
  double lastSimCpu = bench::processCpuSeconds(sim.pid());
  long long lastFrames = 0;
  long long windowFrames = 0;
  long long windowLost = 0;
  double windowCpu = 0;
  Clock::time_point windowStart = start;
  // Snapshots the counters and the clock; the result line reports the difference between these and
  // the values at the end.
  auto openWindow = [&] {
    windowFrames = totals.frames.load();
    windowLost = totals.lost.load();
    windowCpu = processCpuSeconds();
    windowStart = Clock::now();
  };
  if (warmup == 0) {
    openWindow();
  }
  // One pass per report tick. Example with report 60 and warmup 4: the first pass sees 0 < 4 < 60,
  // sleeps to 4 s, opens the window, then sleeps on to 60 s. With warmup 60 the window opens right
  // after the 60 s tick instead.
  for (int elapsed = report; elapsed <= duration; elapsed += report) {
    if (warmup > elapsed - report && warmup < elapsed) {
      std::this_thread::sleep_until(start + std::chrono::seconds(warmup));
      openWindow();
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(elapsed));
    if (elapsed == warmup) {
      openWindow();
    }
    const long long frames = totals.frames.load();
    const double cpu = processCpuSeconds();
    const double simCpu = bench::processCpuSeconds(sim.pid());
    const long long period = frames - lastFrames;
    // Per-period figures use the differences since the last tick; the CPU columns print 0 when no
    // frame arrived in the period, and the sim column also prints 0 once the simulator is no
    // longer running.
    std::printf("%8d %10lld %10lld %8lld %9.1f %11.1f %11.1f %9ld %8d\n", elapsed, frames, period,
                totals.lost.load(), static_cast<double>(period) / report,
                period > 0 ? (cpu - lastCpu) * 1e6 / period : 0.0,
                period > 0 && sim.running() ? (simCpu - lastSimCpu) * 1e6 / period : 0.0,
                bench::residentKib(), buffersInUse() - baseBuffers);
    std::fflush(stdout);
    lastCpu = cpu;
    lastSimCpu = simCpu;
    lastFrames = frames;
  }
  // The window's end is read before the streams are stopped, so the cost of the teardown is not
  // counted.
  const double windowSeconds = secondsSince(windowStart);
  const long long windowEndFrames = totals.frames.load();
  const long long windowEndLost = totals.lost.load();
  const double windowEndCpu = processCpuSeconds();
  const long peakKib = bench::peakResidentKib();
  for (auto& stream : all) {
    stream->stop();
  }
  // Nominal count over the whole run, warmup included; for example 200 x 25 x 600 = 3,000,000.
  const long long expected = static_cast<long long>(streams) * rate * duration;
  std::printf("total: %lld frames (%.1f%% of %lld at the nominal rate), %lld lost by number, "
              "%.1f MiB; buffers in use after the end: %d\n",
              totals.frames.load(), 100.0 * totals.frames.load() / expected, expected,
              totals.lost.load(), totals.bytes.load() / 1048576.0, buffersInUse() - baseBuffers);
  std::lock_guard<std::mutex> guard(totals.mutex);
  std::printf("error events: %zu\n", totals.errors.size());
  for (const std::string& line : totals.errors) {
    std::printf("  %s\n", line.c_str());
  }
  // The single line that paced_ingest_bench parses by key: the window's frames, frames lost and
  // CPU seconds, the window length, the peak resident memory and the count of error events.
  std::printf("result: frames=%lld lost=%lld cpu_s=%.4f window_s=%.3f maxrss_kib=%ld errors=%zu\n",
              windowEndFrames - windowFrames, windowEndLost - windowLost, windowEndCpu - windowCpu,
              windowSeconds, peakKib, totals.errors.size());
  // The exit status is 0 only with no error event and no lost frame over the whole run, not just
  // the window.
  return totals.errors.empty() && totals.lost.load() == 0 ? 0 : 1;
}
