// The live stream benchmark: a recorded 3,000-frame MJPEG stream (640x480 and
// 1920x1080), served by nginx from a static file on 127.0.0.1, read
//   (a) by this program's client mode: TcpConnect + ZoStreamReader,
//   (f) by the floor, tavrin_ingest_floor --get: one thread, epoll_wait and
//       recv into one 256 KiB buffer until the server closes, nothing parsed,
//   (b) by ffmpeg -i URL -c copy -f null -,
//   (c) by curl -s -o /dev/null URL,
// each as its own process, several runs interleaved. Every reader also reads
// a short recording of the same stream (TAVRIN_BENCH_SMALL_FRAMES frames, 25
// by default) in the same round: the difference of the two runs over the
// difference of their frame counts is the marginal CPU (and wall time) per
// frame, the cost of a frame beyond what the process spends to start, connect
// and end. Prints the median wall time and CPU (user + system of the process,
// from wait4), the CPU per frame, the marginal CPU per frame, the receive
// calls per frame (of (a): the reader's SocketRecv calls, some of which the
// connection serves from bytes it read ahead; of (f): recv system calls), and
// the ratios: (a)'s marginal CPU to the floor's and to curl's, its wall time
// to curl's, its CPU to ffmpeg's.
// Then the same files over https (nginx ssl, a throw-away CA and certificate
// made with the openssl command, verification on in both readers): (a) with
// TLS against curl --cacert, CPU per frame and the time from the start of
// the connect to the end of the TLS handshake (curl's time_appconnect).
//
// First, the start-up: process start -> first frame of a client-layer
// program (a LiveStream) beside curl's process start -> first byte.
//
// Environment: TAVRIN_BENCH_FRAMES (default 3000), TAVRIN_BENCH_SMALL_FRAMES
// (default 25), TAVRIN_BENCH_RUNS (default 5), TAVRIN_BENCH_BASELINE_LIB (a
// folder with an earlier build of the library: one more row in the start-up
// and the plain http tables, (a) run with it), TAVRIN_BENCH_STARTUP_ONLY (set: the start-up rows
// only), TAVRIN_BENCH_BULK_ONLY (set: the plain http rows only). The recordings are kept in the
// folder "stream-data" beside this program and made again only when missing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "readers/reader_probe.h"
#include "tavrin/buffer/i_holder.h"
#include "tavrin/client/live_stream.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/zo_stream_reader.h"

extern char** environ;

namespace {

using Tavrin::FrameDescriptor;
using Tavrin::StreamReader;
using Tavrin::TcpConnect;
using Tavrin::ZoStreamReader;

// ---- Client mode: (a) ------------------------------------------------------------

class CountingProtocol : public Tavrin::BaseProtocol {
public:
  CountingProtocol(std::string request, int target)
      : m_request(std::move(request)), m_target(target) {}
  void setConnection(TcpConnect* connection) { m_connection = connection; }

  void notifyStateChanged() override {
    const TcpConnect::_state state = m_connection->state();
    if (state == TcpConnect::STATE_CONNECTED) {
      m_connectedAt = std::chrono::steady_clock::now();
      std::size_t done = 0;
      while (done < m_request.size()) {
        std::size_t length = m_request.size() - done;
        if (m_connection->SocketSend(m_request.data() + done, &length) != 0 && length == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done += length;
      }
    } else if (state != TcpConnect::STATE_CONNECTING) {
      finish();
    }
  }

  void notifyReadEvent(StreamReader*, int event, void* data) override {
    if (event == ZoStreamReader::LIVE_FRAME) {
      const FrameDescriptor& frame = *static_cast<FrameDescriptor*>(data);
      const unsigned char* bytes =
          frame.data.holder != nullptr ? frame.data.holder->getData() : nullptr;
      const bool whole = bytes != nullptr && frame.size >= 4 && bytes[0] == 0xFF &&
                         bytes[1] == 0xD8 && bytes[frame.size - 2] == 0xFF &&
                         bytes[frame.size - 1] == 0xD9;
      if (!whole) {
        m_bad.fetch_add(1);
      }
      if (m_frames.fetch_add(1) + 1 >= m_target) {
        finish();
      }
    } else if (event == ZoStreamReader::LIVE_SOCKET_ERROR) {
      finish();
    }
  }

  bool wait(int seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_done.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_finished; });
  }
  int frames() const { return m_frames.load(); }
  // From `start` to STATE_CONNECTED (TCP connect and, with TLS, the handshake).
  double connectSeconds(std::chrono::steady_clock::time_point start) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::chrono::duration<double>(m_connectedAt - start).count();
  }
  int bad() const { return m_bad.load(); }

private:
  void finish() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_finished = true;
    m_done.notify_all();
  }

  std::string m_request;
  int m_target;
  TcpConnect* m_connection = nullptr;
  std::atomic<int> m_frames{0};
  std::atomic<int> m_bad{0};
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::chrono::steady_clock::time_point m_connectedAt{};
};

// argv: --client <port> <path> <frames> [<CA file>]. With a CA file the
// connection speaks TLS, the certificate verified against it for the name
// 127.0.0.1. Prints "result: frames=<n> bad=<n> receives=<n> connect_us=<n>";
// exit status 0 when every frame arrived whole.
int runClient(int argc, char** argv) {
  if (argc < 5) {
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::atoi(argv[2]));
  const std::string path = argv[3];
  const int target = std::atoi(argv[4]);
  CountingProtocol protocol("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
  ZoStreamReader reader(&protocol);
  TcpConnect* connection = new TcpConnect(&protocol, &reader, "bench");
  protocol.setConnection(connection);
  if (argc >= 6) {
    Tavrin::TlsOptions tls;
    tls.enabled = true;
    tls.caFile = argv[5];
    connection->setTls(tls);
  }
  const auto start = std::chrono::steady_clock::now();
  connection->connect("127.0.0.1", port, false, -1);
  const bool finished = protocol.wait(120);
  connection->disconnect();
  connection->destroy();
  std::printf("result: frames=%d bad=%d receives=%llu connect_us=%.0f\n", protocol.frames(),
              protocol.bad(),
              static_cast<unsigned long long>(Tavrin::ReaderProbe::receiveCount(reader)),
              protocol.connectSeconds(start) * 1e6);
  std::fflush(stdout);
  return finished && protocol.frames() == target && protocol.bad() == 0 ? 0 : 1;
}

// argv: --first-frame <url>. A client-layer program as short as can be:
// opens a LiveStream, writes one byte to standard output at its first frame
// and ends. The orchestrator times process start -> that byte.
int runFirstFrame(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  Tavrin::LiveStream stream;
  if (stream.open(argv[2])) {
    return 1;
  }
  Tavrin::FrameDescriptor frame;
  if (stream.next(frame, std::chrono::seconds(20)) != Tavrin::LiveStream::Pull::Frame) {
    return 1;
  }
  return write(1, "F", 1) == 1 ? 0 : 1;
}

// ---- Orchestration ------------------------------------------------------------------

std::string selfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    return "";
  }
  path[n] = '\0';
  return path;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string find(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (executable(candidate)) {
      return candidate;
    }
  }
  return "";
}

long long fileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Run {
  bool ok = false;
  double wall = 0; // seconds
  double cpu = 0;  // seconds, user + system
  std::string output;
};

// The argument and environment arrays posix_spawn takes: `arguments`, and
// `environment` before this process's own variables. The strings are copied
// in, so the arrays stay valid for as long as the object.
class SpawnLine {
public:
  SpawnLine(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
      : m_arguments(arguments), m_variables(environment) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      m_variables.push_back(*variable);
    }
    m_argv = pointers(m_arguments);
    m_envp = pointers(m_variables);
  }
  SpawnLine(const SpawnLine&) = delete;
  SpawnLine& operator=(const SpawnLine&) = delete;

  // posix_spawn of argv[0]; true when the process started.
  bool spawn(pid_t* pid, const posix_spawn_file_actions_t* actions) const {
    return posix_spawn(pid, m_argv[0], actions, nullptr, m_argv.data(), m_envp.data()) == 0;
  }

private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& text : strings) {
      out.push_back(&text[0]);
    }
    out.push_back(nullptr);
    return out;
  }

  std::vector<std::string> m_arguments;
  std::vector<std::string> m_variables;
  std::vector<char*> m_argv;
  std::vector<char*> m_envp;
};

// Runs argv[0] with the arguments (and `environment` added), standard output
// to `outputFile` (or /dev/null), and measures it.
Run measure(const std::vector<std::string>& arguments, const std::string& outputFile = "",
            const std::vector<std::string>& environment = {}) {
  const SpawnLine line(arguments, environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1,
                                   outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (line.spawn(&pid, &actions)) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec / 1e6;
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!outputFile.empty()) {
    run.output = readFile(outputFile);
  }
  return run;
}

// Starts argv[0] with its standard output on a pipe (and `environment`
// added), and returns the seconds from just before the start to the first
// byte on that pipe; the process is then ended (SIGTERM) and reaped. -1 when
// it wrote nothing.
double firstByteSeconds(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {}) {
  const SpawnLine line(arguments, environment);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  double seconds = -1;
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const bool started = line.spawn(&pid, &actions);
  close(pipeEnds[1]);
  if (started) {
    char byte;
    if (read(pipeEnds[0], &byte, 1) == 1) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  close(pipeEnds[0]);
  posix_spawn_file_actions_destroy(&actions);
  return seconds;
}

unsigned short freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

bool accepts(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

// nginx in the foreground serving `root` on 127.0.0.1, stopped by its pid.
class Nginx {
public:
  // With `certificate` and `key` a second server block serves the same root
  // over https on sslPort().
  bool start(const std::string& binary, const std::string& folder, const std::string& root,
             const std::string& certificate = "", const std::string& key = "") {
    for (const char* sub : {"/nginx", "/nginx/tmp"}) {
      mkdir((folder + sub).c_str(), 0755);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      m_port = freePort();
      m_sslPort = certificate.empty() ? 0 : freePort();
      const std::string dir = folder + "/nginx";
      std::ofstream conf(dir + "/nginx.conf");
      if (geteuid() == 0) {
        conf << "user root;\n";
      }
      conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
           << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
           << "  client_body_temp_path " << dir << "/tmp/1;\n  proxy_temp_path " << dir
           << "/tmp/2;\n  fastcgi_temp_path " << dir << "/tmp/3;\n  uwsgi_temp_path " << dir
           << "/tmp/4;\n  scgi_temp_path " << dir << "/tmp/5;\n  sendfile on;\n"
           << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << root << ";\n"
           << "    location / { types { } default_type "
              "\"multipart/x-mixed-replace;boundary=ffmpeg\"; }\n  }\n";
      if (!certificate.empty()) {
        conf << "  server {\n    listen 127.0.0.1:" << m_sslPort << " ssl;\n    root " << root
             << ";\n    ssl_certificate " << certificate << ";\n    ssl_certificate_key " << key
             << ";\n    location / { types { } default_type "
                "\"multipart/x-mixed-replace;boundary=ffmpeg\"; }\n  }\n";
      }
      conf << "}\n";
      conf.close();
      std::vector<std::string> arguments{
          binary, "-p",         dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf",
          "-g",   "daemon off;"};
      std::vector<char*> argv;
      for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      if (posix_spawn(&m_pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
      }
      for (int i = 0; i < 1000; ++i) {
        if (accepts(m_port) && (m_sslPort == 0 || accepts(m_sslPort))) {
          return true;
        }
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop();
    }
    return false;
  }
  void stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  ~Nginx() { stop(); }
  unsigned short port() const { return m_port; }
  unsigned short sslPort() const { return m_sslPort; }

private:
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  unsigned short m_sslPort = 0;
};

// A throw-away CA and a certificate for 127.0.0.1 signed by it, made with
// the openssl command in `folder` (once). False when openssl failed.
bool makeCertificates(const std::string& folder) {
  if (fileSize(folder + "/server.pem") > 0) {
    return true;
  }
  const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string script =
      "cd '" + folder + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && " + key +
      " -x509 -keyout ca.key -out ca.pem -days 3650 -subj '/CN=tavrin bench CA' "
      "-addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1 && " +
      key +
      " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -days 3650 -extfile server.ext "
      "-out server.pem >/dev/null 2>&1";
  return std::system(script.c_str()) == 0 && fileSize(folder + "/server.pem") > 0;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  const int number = value != nullptr ? std::atoi(value) : 0;
  return number > 0 ? number : fallback;
}

int orchestrate() {
  const int frames = envInt("TAVRIN_BENCH_FRAMES", 3000);
  const int smallFrames = envInt("TAVRIN_BENCH_SMALL_FRAMES", 25);
  const int runs = envInt("TAVRIN_BENCH_RUNS", 5);
  if (smallFrames >= frames) {
    std::printf("stream benchmark: TAVRIN_BENCH_SMALL_FRAMES (%d) must be below "
                "TAVRIN_BENCH_FRAMES (%d)\n",
                smallFrames, frames);
    return 1;
  }
  const std::string self = selfPath();
  const std::string folder = folderOf(self) + "/stream-data";
  mkdir(folder.c_str(), 0755);
  const std::string ffmpeg = find({"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
  const std::string nginxBinary =
      find({"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"});
  const std::string curl = find({"/usr/bin/curl", "/usr/local/bin/curl"});
  if (ffmpeg.empty() || nginxBinary.empty() || curl.empty()) {
    std::printf("stream benchmark skipped: ffmpeg, nginx and curl are needed "
                "(scripts/install-deps installs them)\n");
    return 0;
  }
  const std::string floorBinary = TAVRIN_FLOOR_BINARY;
  if (!executable(floorBinary)) {
    std::printf("stream benchmark: the floor reader %s is missing\n", floorBinary.c_str());
    return 1;
  }

  struct Size {
    int width;
    int height;
  };
  const std::vector<Size> sizes{{640, 480}, {1920, 1080}};
  // Each size recorded twice: `frames` frames, and a short recording of the
  // same stream for the marginal cost (see the head of the file).
  auto record = [&](const Size& size, int count, std::string* name) {
    *name = "live-" + std::to_string(size.width) + "x" + std::to_string(size.height) + "-" +
            std::to_string(count) + ".mjpeg";
    const std::string path = folder + "/" + *name;
    if (fileSize(path) > 0) {
      return true;
    }
    std::printf("recording %s with ffmpeg (once)...\n", name->c_str());
    std::fflush(stdout);
    const std::string partial = path + ".part";
    measure({ffmpeg, "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc2=size=" + std::to_string(size.width) + "x" + std::to_string(size.height) +
                 ":rate=25",
             "-frames:v", std::to_string(count), "-c:v", "mjpeg", "-f", "mpjpeg", "-y", partial});
    if (fileSize(partial) <= 0 || rename(partial.c_str(), path.c_str()) != 0) {
      std::printf("stream benchmark: recording %s failed\n", name->c_str());
      return false;
    }
    return true;
  };
  std::vector<std::string> names(sizes.size());
  std::vector<std::string> smallNames(sizes.size());
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    if (!record(sizes[s], frames, &names[s]) || !record(sizes[s], smallFrames, &smallNames[s])) {
      return 1;
    }
  }

  const bool tls = makeCertificates(folder);
  if (!tls) {
    std::printf("stream benchmark: the openssl command could not make certificates; "
                "no https rows\n");
  }
  Nginx nginx;
  if (!nginx.start(nginxBinary, folder, folder, tls ? folder + "/server.pem" : "",
                   tls ? folder + "/server.key" : "")) {
    std::printf("stream benchmark: nginx did not start (see %s/nginx/error.log)\n", folder.c_str());
    return 1;
  }

  // Start-up: process start -> first frame of a client-layer program, beside
  // curl's process start -> first byte of the body, on the smaller file.
  // TAVRIN_BENCH_BASELINE_LIB=<folder>: one more row, the same program run
  // with the library found in that folder (an earlier build), interleaved.
  if (std::getenv("TAVRIN_BENCH_BULK_ONLY") == nullptr) {
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + names[0];
    const char* baseline = std::getenv("TAVRIN_BENCH_BASELINE_LIB");
    struct Row {
      const char* label;
      std::vector<std::string> command;
      std::vector<std::string> environment;
      std::vector<double> seconds;
    };
    std::vector<Row> rows{{"(a) LiveStream, first frame", {self, "--first-frame", url}, {}, {}},
                          {"(c) curl -N, first byte", {curl, "-s", "-N", url}, {}, {}}};
    if (baseline != nullptr && *baseline != '\0') {
      rows.push_back({"(a') the same, baseline library",
                      {self, "--first-frame", url},
                      {std::string("LD_LIBRARY_PATH=") + baseline},
                      {}});
    }
    const int startRuns = std::max(runs, 11);
    for (int run = 0; run < startRuns; ++run) {
      for (Row& row : rows) {
        const double seconds = firstByteSeconds(row.command, row.environment);
        if (seconds >= 0) {
          row.seconds.push_back(seconds);
        }
      }
    }
    std::printf("\nStart-up: process start -> first frame (a) or first byte of the body (c), "
                "%s from nginx on 127.0.0.1; %d runs interleaved, medians\n",
                names[0].c_str(), startRuns);
    std::printf("  %-34s %10s %10s %10s\n", "program", "median ms", "min ms", "vs curl");
    const double curlMedian = median(rows[1].seconds);
    for (const Row& row : rows) {
      const double own = median(row.seconds);
      std::printf("  %-34s %10.2f %10.2f %10.2f%s\n", row.label, own * 1e3,
                  row.seconds.empty()
                      ? 0.0
                      : *std::min_element(row.seconds.begin(), row.seconds.end()) * 1e3,
                  curlMedian > 0 ? own / curlMedian : 0.0,
                  static_cast<int>(row.seconds.size()) < startRuns ? "  (some runs failed)" : "");
    }
    if (std::getenv("TAVRIN_BENCH_STARTUP_ONLY") != nullptr) {
      nginx.stop();
      return 0;
    }
  }

  std::printf("\nLive stream benchmark: recorded MJPEG streams of %d frames (and of %d for the "
              "marginal cost) served by nginx on 127.0.0.1; %d runs each, interleaved; medians; "
              "CPU = user + system of the reading process; marginal = (long run - short run) / "
              "(%d - %d frames), the median of the rounds\n",
              frames, smallFrames, runs, frames, smallFrames);
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/";
    const std::string output = folder + "/client-output.txt";
    const std::string port = std::to_string(nginx.port());
    struct Tool {
      const char* label;
      // The command for the long and the short recording.
      std::vector<std::string> command[2];
      // Fields read from the result line it prints; none: its output is not read.
      std::vector<std::string> wanted;
      std::vector<std::string> environment;
      std::vector<double> wall, cpu, marginalCpu, marginalWall, receives;
      bool failed = false;
    };
    // TAVRIN_BENCH_BASELINE_LIB: a fifth row, (a) with the library of that
    // folder (an earlier build), so that a change is measured in the same run.
    const char* baseline = std::getenv("TAVRIN_BENCH_BASELINE_LIB");
    const bool withBaseline = baseline != nullptr && *baseline != '\0';
    std::vector<Tool> tools(withBaseline ? 5 : 4);
    const std::string* files[2] = {&names[s], &smallNames[s]};
    const int counts[2] = {frames, smallFrames};
    tools[0].label = "(a) TcpConnect + ZoStreamReader";
    tools[1].label = "(f) floor: epoll + recv 256 KiB";
    tools[2].label = "(b) ffmpeg -c copy -f null";
    tools[3].label = "(c) curl -o /dev/null";
    tools[0].wanted = {"frames", "bad", "receives"};
    tools[1].wanted = {"bytes", "receives"};
    for (int k = 0; k < 2; ++k) {
      const std::string& file = *files[k];
      tools[0].command[k] = {self, "--client", port, "/" + file, std::to_string(counts[k])};
      tools[1].command[k] = {
          floorBinary, "--port", port, "--get", "/" + file, "--frames", std::to_string(counts[k])};
      tools[2].command[k] = {ffmpeg, "-nostdin", "-loglevel", "error", "-i", base + file,
                             "-c",   "copy",     "-f",        "null",  "-"};
      tools[3].command[k] = {curl, "-s", "-o", "/dev/null", base + file};
    }
    if (withBaseline) {
      tools[4].label = "(a') the same, baseline library";
      tools[4].command[0] = tools[0].command[0];
      tools[4].command[1] = tools[0].command[1];
      tools[4].wanted = tools[0].wanted;
      tools[4].environment = {std::string("LD_LIBRARY_PATH=") + baseline};
    }
    const long long bytes[2] = {fileSize(folder + "/" + names[s]),
                                fileSize(folder + "/" + smallNames[s])};
    for (int run = 0; run < runs; ++run) {
      for (Tool& tool : tools) {
        Run result[2];
        double received[2] = {0, 0};
        bool ok = true;
        // Every other round the short recording first.
        for (int turn = 0; turn < 2; ++turn) {
          const int k = (run % 2 == 0) ? turn : 1 - turn;
          result[k] = measure(tool.command[k], tool.wanted.empty() ? "" : output, tool.environment);
          if (!result[k].ok) {
            ok = false;
            if (!tool.wanted.empty()) {
              std::printf("  %s run failed: %s\n", tool.label, result[k].output.c_str());
            }
            continue;
          }
          if (!tool.wanted.empty()) {
            const bench::ChildResult child = bench::parseChildOutput(result[k].output, tool.wanted);
            // The floor counts the answer's head too: at least the file.
            if (!child.ok || (child.values.count("bytes") && child.number("bytes") < bytes[k])) {
              ok = false;
              std::printf("  %s gave no or a short result: %s\n", tool.label,
                          result[k].output.c_str());
              continue;
            }
            received[k] = child.number("receives");
          }
        }
        if (!ok) {
          tool.failed = true;
          continue;
        }
        tool.wall.push_back(result[0].wall);
        tool.cpu.push_back(result[0].cpu);
        tool.marginalCpu.push_back((result[0].cpu - result[1].cpu) / (frames - smallFrames));
        tool.marginalWall.push_back((result[0].wall - result[1].wall) / (frames - smallFrames));
        tool.receives.push_back(received[0]);
      }
    }
    const double megabytes = static_cast<double>(bytes[0]) / 1e6;
    std::printf("\n%dx%d, %d frames, %.1f MB (short: %d frames, %.2f MB)\n", sizes[s].width,
                sizes[s].height, frames, megabytes, smallFrames,
                static_cast<double>(bytes[1]) / 1e6);
    std::printf("  %-32s %9s %9s %9s %10s %10s %10s %9s\n", "reader", "wall ms", "CPU ms",
                "us/frame", "marg. us/f", "marg. wall", "fixed CPU", "calls/frm");
    std::printf("  %-32s %9s %9s %9s %10s %10s %10s %9s\n", "", "", "", "", "", "us/frame", "ms",
                "");
    double marginal[5] = {0, 0, 0, 0, 0};
    double wallMedian[5] = {0, 0, 0, 0, 0};
    double perFrame[5] = {0, 0, 0, 0, 0};
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const Tool& tool = tools[t];
      marginal[t] = median(tool.marginalCpu);
      wallMedian[t] = median(tool.wall);
      perFrame[t] = median(tool.cpu) / frames;
      // What a run costs beyond its frames: the start-up, connect and end.
      const double fixed = median(tool.cpu) - marginal[t] * frames;
      char calls[32] = "";
      if (!tool.wanted.empty()) {
        std::snprintf(calls, sizeof calls, "%.2f", median(tool.receives) / frames);
      }
      std::printf("  %-32s %9.1f %9.1f %9.2f %10.2f %10.2f %10.2f %9s%s\n", tool.label,
                  wallMedian[t] * 1e3, median(tool.cpu) * 1e3, perFrame[t] * 1e6, marginal[t] * 1e6,
                  median(tool.marginalWall) * 1e6, fixed * 1e3, calls,
                  tool.failed ? "  (some runs failed)" : "");
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  marginal CPU per frame: (a)/(f) = %.2f (goal: at most 1.20), (a)/(c) = %.2f, "
                "(c)/(f) = %.2f\n",
                ratio(marginal[0], marginal[1]), ratio(marginal[0], marginal[3]),
                ratio(marginal[3], marginal[1]));
    std::printf("  wall time: (a)/(c) = %.2f (goal: at most 1.00), (f)/(c) = %.2f\n",
                ratio(wallMedian[0], wallMedian[3]), ratio(wallMedian[1], wallMedian[3]));
    std::printf(
        "  CPU per frame, whole runs: (a)/(b) = %.2f (goal: at most 0.50), (a)/(c) = %.2f\n",
        ratio(perFrame[0], perFrame[2]), ratio(perFrame[0], perFrame[3]));
    if (withBaseline) {
      std::printf("  baseline library: marginal CPU (a')/(f) = %.2f, (a)/(a') = %.2f; wall "
                  "(a')/(c) = %.2f\n",
                  ratio(marginal[4], marginal[1]), ratio(marginal[0], marginal[4]),
                  ratio(wallMedian[4], wallMedian[3]));
    }
  }
  if (std::getenv("TAVRIN_BENCH_BULK_ONLY") != nullptr) {
    nginx.stop();
    return 0;
  }
  if (tls) {
    std::printf("\nThe same over https (TLS 1.3 with nginx, certificates verified by both): "
                "CPU per frame and connect + handshake time (medians)\n");
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const std::string url =
          "https://127.0.0.1:" + std::to_string(nginx.sslPort()) + "/" + names[s];
      const std::string output = folder + "/client-output.txt";
      const std::vector<std::vector<std::string>> commands{
          {self, "--client", std::to_string(nginx.sslPort()), "/" + names[s],
           std::to_string(frames), folder + "/ca.pem"},
          {curl, "-s", "--cacert", folder + "/ca.pem", "-o", "/dev/null", "-w",
           "result: appconnect=%{time_appconnect}\n", url}};
      std::vector<double> cpu[2], handshake[2];
      bool failed[2] = {false, false};
      for (int run = 0; run < runs; ++run) {
        for (int tool = 0; tool < 2; ++tool) {
          const Run result = measure(commands[tool], output);
          if (!result.ok) {
            failed[tool] = true;
            continue;
          }
          const bench::ChildResult child =
              bench::parseChildOutput(result.output, {tool == 0 ? "connect_us" : "appconnect"});
          if (!child.ok) {
            failed[tool] = true;
            continue;
          }
          cpu[tool].push_back(result.cpu);
          handshake[tool].push_back(tool == 0 ? child.number("connect_us") / 1e6
                                              : child.number("appconnect"));
        }
      }
      std::printf("\n%dx%d, %d frames over https\n", sizes[s].width, sizes[s].height, frames);
      std::printf("  %-34s %10s %14s %16s\n", "reader", "CPU ms", "CPU us/frame", "handshake ms");
      const char* labels[2] = {"(a) TcpConnect + TLS + reader", "(c) curl --cacert"};
      double perFrame[2];
      for (int tool = 0; tool < 2; ++tool) {
        perFrame[tool] = median(cpu[tool]) / frames;
        std::printf("  %-34s %10.1f %14.2f %16.2f%s\n", labels[tool], median(cpu[tool]) * 1e3,
                    perFrame[tool] * 1e6, median(handshake[tool]) * 1e3,
                    failed[tool] ? "  (some runs failed)" : "");
      }
      std::printf("  https CPU per frame: (a)/(c) = %.2f (goal: at most 1.00); "
                  "handshake time (a)/(c) = %.2f\n",
                  perFrame[1] > 0 ? perFrame[0] / perFrame[1] : 0.0,
                  median(handshake[1]) > 0 ? median(handshake[0]) / median(handshake[1]) : 0.0);
    }
  }
  nginx.stop();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--client") == 0) {
    return runClient(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--first-frame") == 0) {
    return runFirstFrame(argc, argv);
  }
  return orchestrate();
}
