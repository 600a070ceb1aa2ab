// The floor of live ingest: N live streams from a running tavrin-sim read by
// one thread that only receives the bytes (epoll_wait, then recv into one
// 256 KiB buffer until the socket is drained). No parsing, no frames: what
// the kernel costs for the same traffic, the mark tavrin's reader is held to.
//
//   tavrin_ingest_floor --port P [--streams 200] [--rate 25] [--width 640]
//                       [--height 480] [--duration 30] [--warmup 3]
//                       [--user admin] [--password admin]
//
// The last line has the form of bench/soak.cpp's: "result: frames=... lost=0
// cpu_s=... window_s=... maxrss_kib=... errors=...", where frames is the
// nominal count (streams x rate x window: the simulator paces every stream)
// and bytes= the bytes received in the window, which shows whether the reader
// kept up.
//
//   tavrin_ingest_floor --port P --get PATH [--frames N] [--buffer KiB]
//
// The floor of bulk reading: one GET of PATH on 127.0.0.1:P ("Connection:
// close"), the whole answer read to the peer's close the same way (one
// thread, epoll_wait, recv into the 256 KiB buffer until drained). Its
// result line gives frames=N (the caller's count of what PATH holds, for the
// record), cpu_s and window_s from the connect to the close, bytes= and
// receives= (recv calls). --buffer reads at most that many KiB a call (1 to
// 256), to see what the size of a receive costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string base64(const std::string& text) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A blocking connect and request, then non-blocking for the reads.
int openStream(unsigned short port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Reads the answer to one GET to the peer's close; see the head of the file.
int readOneAnswer(unsigned short port, const std::string& path, int frames, std::size_t room) {
  const Clock::time_point start = Clock::now();
  const double startCpu = cpuSeconds();
  const int fd =
      openStream(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (fd < 0 || poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) {
    std::fprintf(stderr, "floor: cannot read %s from 127.0.0.1:%u\n", path.c_str(), port);
    return 1;
  }
  static unsigned char buffer[256 * 1024];
  long long bytes = 0;
  long long receives = 0;
  bool closed = false;
  bool failed = false;
  const Clock::time_point end = start + std::chrono::seconds(120);
  while (!closed && !failed && Clock::now() < end) {
    epoll_event ready{};
    if (epoll_wait(poller, &ready, 1, 1000) <= 0) {
      continue;
    }
    for (;;) {
      const ssize_t got = recv(fd, buffer, room, MSG_DONTWAIT);
      ++receives;
      if (got > 0) {
        bytes += got;
        if (static_cast<std::size_t>(got) < room) {
          break;
        }
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      }
      closed = got == 0;
      failed = got < 0;
      break;
    }
  }
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - startCpu;
  close(fd);
  close(poller);
  const bool ok = closed && bytes > 0;
  std::printf("result: frames=%d lost=0 cpu_s=%.4f window_s=%.4f maxrss_kib=%ld errors=%d "
              "bytes=%lld receives=%lld\n",
              frames, cpu, window, bench::peakResidentKib(), ok ? 0 : 1, bytes, receives);
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  int streams = 200;
  int rate = 25;
  int width = 640;
  int height = 480;
  int duration = 30;
  int warmup = 3;
  int port = 0;
  std::string user = "admin";
  std::string password = "admin";
  std::string get;
  int getFrames = 0;
  int bufferKib = 256;
  bench::Options options;
  options.add("--streams", &streams);
  options.add("--rate", &rate);
  options.add("--width", &width);
  options.add("--height", &height);
  options.add("--duration", &duration);
  options.add("--warmup", &warmup);
  options.add("--port", &port);
  options.add("--user", &user);
  options.add("--password", &password);
  options.add("--get", &get);
  options.add("--frames", &getFrames);
  options.add("--buffer", &bufferKib);
  const bool parsed = options.parse(argc, argv);
  // The path goes into the request line as it is: no spaces or control bytes.
  const bool plainPath =
      !get.empty() && get[0] == '/' && std::all_of(get.begin(), get.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7F;
      });
  if (parsed && plainPath && port > 0 && port <= 65535 && getFrames >= 0 && bufferKib >= 1 &&
      bufferKib <= 256) {
    return readOneAnswer(static_cast<unsigned short>(port), get, getFrames,
                         static_cast<std::size_t>(bufferKib) * 1024);
  }
  if (!parsed || !get.empty() || port <= 0 || port > 65535 || streams <= 0 || rate <= 0 ||
      duration <= 0 || warmup < 0 || warmup >= duration) {
    std::fprintf(stderr,
                 "usage: %s --port P [--streams N] [--rate N] [--width N] [--height N] "
                 "[--duration S] [--warmup S] [--user U] [--password P]\n"
                 "       %s --port P --get /PATH [--frames N] [--buffer KiB]\n",
                 argv[0], argv[0]);
    return 2;
  }
  bench::raiseDescriptorLimit();

  const std::string request = "GET /live?rate=" + std::to_string(rate) +
                              "&width=" + std::to_string(width) +
                              "&height=" + std::to_string(height) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              base64(user + ":" + password) + "\r\n\r\n";
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  std::vector<int> sockets;
  std::size_t errors = 0;
  for (int i = 0; i < streams; ++i) {
    const int fd = openStream(static_cast<unsigned short>(port), request);
    if (fd < 0) {
      ++errors;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      ++errors;
      continue;
    }
    sockets.push_back(fd);
  }

  static unsigned char buffer[256 * 1024];
  std::vector<epoll_event> ready(sockets.size() + 1);
  const Clock::time_point start = Clock::now();
  const Clock::time_point windowStart = start + std::chrono::seconds(warmup);
  const Clock::time_point end = start + std::chrono::seconds(duration);
  bool inWindow = warmup == 0;
  double windowCpu = inWindow ? cpuSeconds() : 0;
  long long bytes = 0;
  std::size_t closed = 0;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      break;
    }
    if (!inWindow && now >= windowStart) {
      inWindow = true;
      windowCpu = cpuSeconds();
      bytes = 0;
    }
    const Clock::time_point until = inWindow ? end : windowStart;
    const int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    const int count = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), wait);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          bytes += got;
          if (static_cast<std::size_t>(got) < sizeof buffer) {
            break; // drained: the next bytes come with the next wake-up
          }
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          break;
        }
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ++closed;
        break;
      }
    }
  }
  const double windowSeconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const double cpu = cpuSeconds() - windowCpu;
  const long peakKib = bench::peakResidentKib();
  for (int fd : sockets) {
    close(fd);
  }
  close(poller);
  const long long frames =
      static_cast<long long>(static_cast<double>(sockets.size()) * rate * windowSeconds + 0.5);
  std::printf("floor: %zu streams open, %zu failed, %zu closed by the peer, %.1f MiB/s\n",
              sockets.size(), errors, closed, bytes / windowSeconds / 1048576.0);
  std::printf("result: frames=%lld lost=0 cpu_s=%.4f window_s=%.3f maxrss_kib=%ld errors=%zu "
              "bytes=%lld\n",
              frames, cpu, windowSeconds, peakKib, errors + closed, bytes);
  return errors + closed == 0 ? 0 : 1;
}
