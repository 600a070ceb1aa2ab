// The idle and timer benchmark: what the task manager costs when there is
// little or nothing to do, beside libuv (Debian's libuv1-dev) doing the same
// with as many event loops, one thread each, as the manager has schedulers
// (two per processor).
//
// Scenarios, each in its own process, several rounds interleaved:
//   none         the manager (or the loops, each kept alive by an async
//                handle, as a wakeable poll set is) and nothing else;
//   connections  50 TCP connections to a listener on 127.0.0.1 that never
//                sends: ours are TcpConnects with the silence time-out on,
//                libuv's are uv_tcp_t reading, each with a silence timer;
//   timers       50 tasks (uv_timer_t) each re-arming a 40 ms timer from its
//                own callback.
// A process measures its own CPU (user + system, all threads) over a window
// that begins after its set-up, and for timers the lateness of every firing
// (fire time minus request time, on a monotonic microsecond clock; libuv's
// request time is the arming time plus 40 ms).
//
// Environment: TAVRIN_BENCH_IDLE_RUNS (rounds, default 3),
// TAVRIN_BENCH_IDLE_SECONDS (window of the idle scenarios, default 3; the
// timer window is long enough for 10,000 firings), TAVRIN_BENCH_NICE (a nice
// value for both sides' processes, e.g. -10 on a machine busy with other
// work, where lateness otherwise measures the machine's run queue; the value
// in force is printed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/task/task.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

namespace {

// Fifty client connections: well under the listener's backlog of 256, so the kernel can complete
// every one without an accept.
constexpr int kConnections = 50;
constexpr int kTimers = 50;
// 40,000 µs is 40 ms, so each timer fires 25 times a second; libuv takes the same delay in
// milliseconds (40000 / 1000 = 40).
constexpr std::int64_t kTimerDelayUs = 40000;
// Only sets the length of the timer window in orchestrate; the window is not stopped when this
// count is reached.
constexpr int kWantedFirings = 10000;

// RUSAGE_SELF sums every thread of the process, so scheduler and loop threads are counted with the
// main thread.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

std::int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A value that atoi cannot parse, or one that is zero or negative, gives the fallback; for example
// "0" or "abc" gives 3 for the rounds.
int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  const int parsed = value != nullptr ? std::atoi(value) : 0;
  return parsed > 0 ? parsed : fallback;
}

// Two loops per online processor, so that libuv runs as many threads as the manager has
// schedulers; if sysconf fails, 4 is used.
int loopCount() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<int>(cpus) * 2 : 4;
}

// CPU and wall time of a window.
class Window {
public:
  // The start figures are taken at construction, so a Window is declared only once set-up and
  // settle() are done; cpu() and wall() read 0 until end() is called.
  Window() : m_cpu(cpuSeconds()), m_wall(std::chrono::steady_clock::now()) {}
  void end() {
    m_cpuUsed = cpuSeconds() - m_cpu;
    m_wallUsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count();
  }
  double cpu() const { return m_cpuUsed; }
  double wall() const { return m_wallUsed; }

private:
  double m_cpu;
  std::chrono::steady_clock::time_point m_wall;
  double m_cpuUsed = 0;
  double m_wallUsed = 0;
};

// A listener on 127.0.0.1 that never accepts: the kernel completes the
// connections in its backlog and nobody ever sends on them.
struct SilentListener {
  int fd = -1;
  unsigned short port = 0;
  // sin_port stays zero, so bind picks a free ephemeral port and getsockname reads it back into
  // port.
  bool open() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 256) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port = ntohs(address.sin_port);
    return true;
  }
  // Also closes a socket left open by a failed open().
  ~SilentListener() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

struct Lateness {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0, min = 0; // milliseconds
  std::size_t early = 0;
};

// Takes the vector by value so the sort leaves the caller's data alone; an empty input gives all
// zeros with count 0.
Lateness summarize(std::vector<std::int64_t> lateUs) {
  Lateness result;
  result.count = lateUs.size();
  if (lateUs.empty()) {
    return result;
  }
  std::sort(lateUs.begin(), lateUs.end());
  // Nearest-rank index q·n, clamped to the last element: with 10,000 samples p99 reads index 9900,
  // and with one sample every quantile reads index 0.
  auto at = [&](double q) {
    return lateUs[std::min(lateUs.size() - 1, static_cast<std::size_t>(q * lateUs.size()))] /
           1000.0;
  };
  result.p50 = at(0.50);
  result.p99 = at(0.99);
  result.max = lateUs.back() / 1000.0;
  result.min = lateUs.front() / 1000.0;
  // A negative lateness means the callback ran before its request time; those firings are counted
  // as early.
  result.early = static_cast<std::size_t>(
      std::count_if(lateUs.begin(), lateUs.end(), [](std::int64_t v) { return v < 0; }));
  return result;
}

// The field order here must match the sscanf in runChild, which requires all eight fields.
void report(const Window& window, const Lateness& lateness) {
  // The library prints lines of its own on standard output: the result is
  // the line that starts with RESULT.
  std::printf("RESULT %.6f %.6f %zu %.4f %.4f %.4f %.4f %zu\n", window.cpu(), window.wall(),
              lateness.count, lateness.p50, lateness.p99, lateness.max, lateness.min,
              lateness.early);
}

// Gives threads and connections time to finish starting up before a window opens, so start-up work
// is not measured.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
void idleFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
}

// ---- Ours ------------------------------------------------------------------------

class SilentProtocol : public Tavrin::BaseProtocol {
public:
  SilentProtocol() : BaseProtocol(true) {}
  // Counts each change into the connected state in the shared static counter, which
  // oursConnections polls from the main thread; connection is null until it is set after
  // construction.
  void notifyStateChanged() override {
    if (connection != nullptr && connection->state() == Tavrin::TcpConnect::STATE_CONNECTED) {
      connected.fetch_add(1);
    }
  }
  void notifyReadEvent(Tavrin::StreamReader*, int, void*) override {}
  Tavrin::TcpConnect* connection = nullptr;
  static std::atomic<int> connected;
};
std::atomic<int> SilentProtocol::connected{0};

class TimerTask : public Tavrin::Task {
public:
  // Room for 4096 firings; at 25 a second, a task fires about 212 times in the 8.5 s timer window.
  TimerTask() : Task("bench-timer") { m_lateUs.reserve(4096); }
  // Runs on the scheduler thread after the task's last callback; destroyTask
  // returns after it.
  ~TimerTask() override {
    // Each task appends its samples to the shared sink under the lock, since destructors can run
    // on different scheduler threads.
    std::lock_guard<std::mutex> guard(sinkLock());
    sink().insert(sink().end(), m_lateUs.begin(), m_lateUs.end());
  }
  // The first run arms the first timer; every later timer is armed from notifyExpires.
  bool execute(const apr_pollfd_t*) override {
    registerTimeEvent(kTimerDelayUs);
    return true;
  }
  bool notifyExpires() override {
    // Lateness is measured on the scheduler's clock against the request time of the timer that
    // just fired, so it is taken before re-arming.
    const std::int64_t late = Tavrin::TaskScheduler::now() - getRequestTime();
    // Relaxed is enough: the flag only gates sampling, and the samples are handed over under the
    // sink lock.
    if (recording.load(std::memory_order_relaxed)) {
      m_lateUs.push_back(late);
    }
    registerTimeEvent(kTimerDelayUs);
    return true;
  }
  void notifyError() override {}
  bool CheckTimeoutEvent() override { return false; }

  static std::atomic<bool> recording;
  static std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::int64_t>& sink() {
    static std::vector<std::int64_t> all;
    return all;
  }

private:
  std::vector<std::int64_t> m_lateUs; // the scheduler thread's
};
std::atomic<bool> TimerTask::recording{false};

// instance() starts the manager; the reference count is held over the window and dropped before
// destroy().
int oursNone(double seconds) {
  Tavrin::TaskMgr::instance();
  Tavrin::TaskMgr::increase_reference_count();
  settle();
  Window window;
  idleFor(seconds);
  window.end();
  Tavrin::TaskMgr::decrease_reference_count();
  Tavrin::TaskMgr::destroy();
  report(window, Lateness());
  return 0;
}

int oursConnections(double seconds) {
  SilentListener listener;
  if (!listener.open()) {
    return 1;
  }
  std::vector<std::unique_ptr<SilentProtocol>> protocols;
  std::vector<Tavrin::TcpConnect*> connections;
  for (int i = 0; i < kConnections; ++i) {
    protocols.emplace_back(new SilentProtocol);
    Tavrin::TcpConnect* connection =
        new Tavrin::TcpConnect(protocols.back().get(), nullptr, "idle");
    protocols.back()->connection = connection;
    connection->setFixedTimeoutTime(600000000); // armed, never reached here
    connections.push_back(connection);
  }
  for (Tavrin::TcpConnect* connection : connections) {
    // All connects are issued only after all 50 objects are built, so set-up does not interleave
    // with connection work.
    connection->connect("127.0.0.1", listener.port, false, -1);
  }
  // Waits at most 10 s for all 50 connections; a shortfall returns 1, which runChild counts as a
  // failed run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SilentProtocol::connected.load() < kConnections &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (SilentProtocol::connected.load() < kConnections) {
    return 1;
  }
  settle();
  Window window;
  idleFor(seconds);
  window.end();
  for (Tavrin::TcpConnect* connection : connections) {
    connection->disconnect();
    connection->destroy();
  }
  report(window, Lateness());
  return 0;
}

int oursTimers(double seconds) {
  Tavrin::TaskMgr* manager = Tavrin::TaskMgr::instance();
  Tavrin::TaskMgr::increase_reference_count();
  std::vector<TimerTask*> tasks;
  for (int i = 0; i < kTimers; ++i) {
    tasks.push_back(new TimerTask);
    manager->request(tasks.back(), -1);
  }
  settle();
  // Recording starts only after settle(), so firings during start-up are left out of the lateness
  // figures.
  TimerTask::recording.store(true);
  Window window;
  idleFor(seconds);
  window.end();
  // Recording stops before the tasks are torn down, so no firing from teardown is counted.
  TimerTask::recording.store(false);
  for (TimerTask* task : tasks) {
    manager->destroyTask(task);
  }
  Tavrin::TaskMgr::decrease_reference_count();
  Tavrin::TaskMgr::destroy();
  // destroyTask has returned for every task, so each destructor has already added its samples; the
  // lock is held while the sink is read.
  std::lock_guard<std::mutex> guard(TimerTask::sinkLock());
  report(window, summarize(TimerTask::sink()));
  return 0;
}

// ---- libuv -------------------------------------------------------------------------

// One loop on its own thread, kept alive by an async handle that also stops it.
struct UvLoop {
  uv_loop_t loop{};
  uv_async_t stopper{};
  std::thread thread;
  std::vector<std::int64_t> lateUs;

  void init() {
    uv_loop_init(&loop);
    stopper.data = this;
    // The async callback closes every handle on the loop, itself included, so uv_run returns once
    // the closes complete.
    uv_async_init(&loop, &stopper, [](uv_async_t* handle) {
      UvLoop* self = static_cast<UvLoop*>(handle->data);
      uv_walk(
          &self->loop,
          [](uv_handle_t* h, void*) {
            if (!uv_is_closing(h)) {
              uv_close(h, nullptr);
            }
          },
          nullptr);
    });
  }
  void start() {
    thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
  }
  // uv_async_send is the call here that may come from another thread; the loop is closed only
  // after its thread has been joined.
  void stop() {
    uv_async_send(&stopper);
    thread.join();
    uv_loop_close(&loop);
  }
};

struct UvConnection {
  uv_tcp_t tcp{};
  uv_connect_t request{};
  uv_timer_t silence{};
  // The receive buffer handed out by the alloc callback; each connection has its own.
  char buffer[4096];
  static std::atomic<int> connected;
};
std::atomic<int> UvConnection::connected{0};

struct UvTimer {
  uv_timer_t timer{};
  UvLoop* loop = nullptr;
  std::int64_t requestUs = 0;
  static std::atomic<bool> recording;
};
std::atomic<bool> UvTimer::recording{false};

void armUvTimer(UvTimer* timer) {
  // The request time is set before the timer starts: arming time plus 40 ms, the same figure the
  // lateness is measured against.
  timer->requestUs = monotonicMicros() + kTimerDelayUs;
  uv_timer_start(
      &timer->timer,
      [](uv_timer_t* handle) {
        UvTimer* self = static_cast<UvTimer*>(handle->data);
        const std::int64_t late = monotonicMicros() - self->requestUs;
        if (UvTimer::recording.load(std::memory_order_relaxed)) {
          // lateUs belongs to the loop whose thread runs this callback, so no lock is needed; the
          // main thread reads it only after the join.
          self->loop->lateUs.push_back(late);
        }
        armUvTimer(self);
      },
      kTimerDelayUs / 1000, 0);
}

int uvRun(const char* scenario, double seconds) {
  const int count = loopCount();
  std::vector<std::unique_ptr<UvLoop>> loops;
  for (int i = 0; i < count; ++i) {
    loops.emplace_back(new UvLoop);
    loops.back()->init();
  }
  SilentListener listener;
  std::vector<std::unique_ptr<UvConnection>> connections;
  std::vector<std::unique_ptr<UvTimer>> timers;
  // Any other scenario name sets neither flag and runs the loops with nothing on them, as "none"
  // does.
  const bool connectionsScenario = std::strcmp(scenario, "connections") == 0;
  const bool timersScenario = std::strcmp(scenario, "timers") == 0;
  // Handles are set up before the loops run (libuv loops are not thread-safe).
  if (connectionsScenario) {
    if (!listener.open()) {
      return 1;
    }
    sockaddr_in address{};
    uv_ip4_addr("127.0.0.1", listener.port, &address);
    for (int i = 0; i < kConnections; ++i) {
      connections.emplace_back(new UvConnection);
      UvConnection* c = connections.back().get();
      // Connections go to the loops round-robin: with 16 loops, loops 0 and 1 get four connections
      // and the rest three.
      uv_loop_t* loop = &loops[i % count]->loop;
      uv_tcp_init(loop, &c->tcp);
      uv_timer_init(loop, &c->silence);
      c->tcp.data = c;
      c->silence.data = c;
      c->request.data = c;
      // Only the connect request is issued here; the read and the silence timer start in its
      // callback on the loop's own thread.
      uv_tcp_connect(&c->request, &c->tcp, reinterpret_cast<const sockaddr*>(&address),
                     [](uv_connect_t* request, int status) {
                       UvConnection* self = static_cast<UvConnection*>(request->data);
                       if (status != 0) {
                         return;
                       }
                       UvConnection::connected.fetch_add(1);
                       // The silence time-out: re-armed by every read.
                       uv_timer_start(
                           &self->silence, [](uv_timer_t*) {}, 600000, 0);
                       uv_read_start(
                           reinterpret_cast<uv_stream_t*>(&self->tcp),
                           [](uv_handle_t* handle, size_t, uv_buf_t* buf) {
                             UvConnection* c = static_cast<UvConnection*>(handle->data);
                             *buf = uv_buf_init(c->buffer, sizeof c->buffer);
                           },
                           [](uv_stream_t* stream, ssize_t, const uv_buf_t*) {
                             UvConnection* c = static_cast<UvConnection*>(stream->data);
                             uv_timer_again(&c->silence);
                           });
                     });
    }
  } else if (timersScenario) {
    for (int i = 0; i < kTimers; ++i) {
      timers.emplace_back(new UvTimer);
      UvTimer* t = timers.back().get();
      // Timers are spread over the loops round-robin like the connections; each timer records into
      // its own loop's vector.
      t->loop = loops[i % count].get();
      uv_timer_init(&t->loop->loop, &t->timer);
      t->timer.data = t;
      armUvTimer(t);
    }
  }
  for (auto& loop : loops) {
    loop->start();
  }
  if (connectionsScenario) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UvConnection::connected.load() < kConnections &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (UvConnection::connected.load() < kConnections) {
      return 1;
    }
  }
  settle();
  // Set in every scenario; outside the timer scenario no timer fires, so the summary comes out
  // with count 0.
  UvTimer::recording.store(true);
  Window window;
  idleFor(seconds);
  window.end();
  UvTimer::recording.store(false);
  std::vector<std::int64_t> all;
  for (auto& loop : loops) {
    loop->stop(); // joined: its figures are ours to read
    all.insert(all.end(), loop->lateUs.begin(), loop->lateUs.end());
  }
  report(window, summarize(all));
  return 0;
}

// ---- The runs side by side -------------------------------------------------------

struct Result {
  bool ok = false;
  double cpuPerSecond = 0;
  Lateness lateness;
};

std::string selfPath() {
  char path[4096];
  // One byte is kept free because readlink does not add a terminating null.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return "";
  }
  path[length] = '\0';
  return path;
}

Result runChild(const std::string& self, const char* who, const char* scenario, double seconds) {
  // The path is quoted for the shell, and standard error is discarded so only standard output is
  // scanned.
  const std::string command = "'" + self + "' --child " + who + " " + scenario + " " +
                              std::to_string(seconds) + " 2>/dev/null";
  Result result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  double cpu = 0, wall = 0;
  Lateness& l = result.lateness;
  int fields = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // If more than one RESULT line appears, the last one read wins.
    if (std::strncmp(line, "RESULT ", 7) == 0) {
      fields = std::sscanf(line + 7, "%lf %lf %zu %lf %lf %lf %lf %zu", &cpu, &wall, &l.count,
                           &l.p50, &l.p99, &l.max, &l.min, &l.early);
    }
  }
  const int status = pclose(pipe);
  // A run counts only if all eight fields were read, the child exited with 0 and the window had
  // positive length.
  result.ok = fields == 8 && status == 0 && wall > 0;
  result.cpuPerSecond = result.ok ? cpu / wall : 0;
  return result;
}

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  // "?" stays if getloadavg cannot give all three averages.
  char text[64] = "?";
  if (getloadavg(load, 3) == 3) {
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  }
  return text;
}

// With an even count this returns the upper of the two middle values: for four values, index 2
// after sorting.
template <class T> T median(std::vector<T> values) {
  if (values.empty()) {
    return T();
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int orchestrate() {
  const std::string self = selfPath();
  // setpriority on the parent sets the nice value the popen children start with.
  if (const char* nice = std::getenv("TAVRIN_BENCH_NICE")) {
    // Inherited by the children.
    if (setpriority(PRIO_PROCESS, 0, std::atoi(nice)) != 0) {
      std::printf("idle benchmark: TAVRIN_BENCH_NICE=%s refused: %s\n", nice, std::strerror(errno));
    }
  }
  errno = 0;
  const int niceValue = getpriority(PRIO_PROCESS, 0);
  const int rounds = envInt("TAVRIN_BENCH_IDLE_RUNS", 3);
  const double idleSeconds = envInt("TAVRIN_BENCH_IDLE_SECONDS", 3);
  // Enough firings in one window: 50 timers at 25 per second each.
  const double timerSeconds =
      static_cast<double>(kWantedFirings) / (kTimers * (1e6 / kTimerDelayUs)) + 0.5;
  struct Scenario {
    const char* name;
    const char* label;
    double seconds;
  };
  const Scenario scenarios[] = {
      {"none", "no task", idleSeconds},
      {"connections", "50 idle connections, silence time-out on", idleSeconds},
      {"timers", "50 tasks re-arming a 40 ms timer", timerSeconds},
  };
  const char* whos[] = {"tavrin", "libuv"};
  // results[scenario][who] over the rounds
  std::vector<Result> results[3][2];
  // Each round runs every scenario for both sides before the next round starts, so slow drift on
  // the machine affects both sides alike.
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < 3; ++s) {
      for (int w = 0; w < 2; ++w) {
        const Result r = runChild(self, whos[w], scenarios[s].name, scenarios[s].seconds);
        // A failed run is reported and left out; the medians are taken over the runs that
        // succeeded.
        if (!r.ok) {
          std::printf("idle benchmark: %s %s run failed\n", whos[w], scenarios[s].name);
          continue;
        }
        results[s][w].push_back(r);
      }
    }
  }

  std::printf("\nIdle and timer benchmark: the task manager (%d schedulers) beside libuv %s "
              "(%d loops, one thread each); %d rounds interleaved, medians; CPU = user + system "
              "of the whole process per second of wall time; nice %d, load average %s\n",
              loopCount(), uv_version_string(), loopCount(), rounds, niceValue,
              loadAverage().c_str());
  std::printf("\n  %-44s %16s %16s %12s\n", "idle CPU", "tavrin CPU-s/s", "libuv CPU-s/s",
              "tavrin/libuv");
  for (int s = 0; s < 3; ++s) {
    std::vector<double> cpu[2];
    for (int w = 0; w < 2; ++w) {
      for (const Result& r : results[s][w]) {
        cpu[w].push_back(r.cpuPerSecond);
      }
    }
    const double ours = median(cpu[0]);
    const double theirs = median(cpu[1]);
    char ratio[32] = "-";
    // With no libuv figure the ratio is printed as "-" rather than divided by zero.
    if (theirs > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", ours / theirs);
    }
    std::printf("  %-44s %16.6f %16.6f %12s\n", scenarios[s].label, ours, theirs, ratio);
  }
  std::printf("  goals: no task at most 0.001 CPU-s/s; timers at most 1.5x libuv\n");

  std::printf("\n  %-24s %9s %9s %9s %9s %9s %9s\n", "timer lateness (ms)", "firings", "p50", "p99",
              "max", "min", "early");
  for (int w = 0; w < 2; ++w) {
    // The round with the median p99.
    std::vector<Result> runs = results[2][w];
    if (runs.empty()) {
      continue;
    }
    std::sort(runs.begin(), runs.end(),
              [](const Result& a, const Result& b) { return a.lateness.p99 < b.lateness.p99; });
    // The median run is the one at size/2 after sorting by p99; its other lateness figures are
    // printed alongside that p99.
    const Lateness& l = runs[runs.size() / 2].lateness;
    std::printf("  %-24s %9zu %9.3f %9.3f %9.3f %9.3f %9zu\n", whos[w], l.count, l.p50, l.p99,
                l.max, l.min, l.early);
  }
  std::printf("  (fire time - request time over one window, the round with the median p99; goal "
              "for tavrin: p99 at most 1.2 ms, never early)\n");
  return 0;
}

int runChildMode(int argc, char** argv) {
  // The expected command line is: program, --child, who, scenario, seconds.
  if (argc < 5) {
    return 2;
  }
  const std::string who = argv[2];
  const std::string scenario = argv[3];
  const double seconds = std::atof(argv[4]);
  // Any side other than "libuv" runs the task manager.
  if (who == "libuv") {
    return uvRun(scenario.c_str(), seconds);
  }
  if (scenario == "none") {
    return oursNone(seconds);
  }
  if (scenario == "connections") {
    return oursConnections(seconds);
  }
  if (scenario == "timers") {
    return oursTimers(seconds);
  }
  // An unknown scenario for the task manager exits with 2, which runChild counts as a failed run.
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  // A child is the same executable started with --child; without that flag the process runs the
  // parent role and starts the children.
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
    return runChildMode(argc, argv);
  }
  return orchestrate();
}
