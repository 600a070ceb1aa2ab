/*
 * Runs the simulator as a child through posix_spawn, with standard input from /dev/null, standard
 * output into a pipe that start() reads only until the listening line, and standard error into a
 * temporary file that log() reads and the destructor unlinks. start() first stops any child it
 * still has, then takes the port from that line; stop() sends SIGTERM, polls waitpid and falls
 * back to SIGKILL after 10 s.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the child inherits this process's environment, TAVRIN_SIM included.
extern char** environ;

namespace tavrin_sim {

SimProcess::~SimProcess() {
  stop();
  if (!m_logPath.empty()) {
    unlink(m_logPath.c_str());
  }
}

std::string SimProcess::binary() {
  if (const char* path = std::getenv("TAVRIN_SIM")) {
    return path;
  }
#ifdef TAVRIN_SIM_BINARY
  return TAVRIN_SIM_BINARY;
#else
  return "tavrin-sim";
#endif
}

std::string SimProcess::log() const {
  std::ifstream in(m_logPath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SimProcess::start(const std::vector<std::string>& arguments, unsigned short port) {
  stop();
  m_error.clear();
  int out[2];
  // Close-on-exec keeps the read end out of the child; the dup2 copy onto fd 1 does not carry the
  // flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    m_error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (m_logPath.empty()) {
    // Made once per object and reused across restarts, truncated by each spawn; if mkstemp fails
    // the child writes to this process's standard error.
    char name[] = "/tmp/tavrin-sim-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      close(fd);
      m_logPath = name;
    }
  }
  std::vector<std::string> args{binary(), "--port", std::to_string(port)};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!m_logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, m_logPath.c_str(), O_WRONLY | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child closes its standard output,
  // which ends the loop below.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    m_error = "cannot start " + args[0] + ": " + std::strerror(spawned);
    return false;
  }
  // The first line: "tavrin-sim listening on 127.0.0.1:PORT".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      out[0], POLLIN, 0
    };
    // The 100 ms poll lets the deadline be checked while the child is silent.
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  static const char kPrefix[] = "tavrin-sim listening on 127.0.0.1:";
  if (line.rfind(kPrefix, 0) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    m_error = "tavrin-sim did not start: '" + line + "' " + log();
    return false;
  }
  m_pid = pid;
  // sizeof kPrefix - 1 skips the prefix but not a character more; atoi stops at the line end, so
  // "...127.0.0.1:8081\n" gives 8081.
  m_port = static_cast<unsigned short>(std::atoi(line.c_str() + sizeof kPrefix - 1));
  return true;
}

int SimProcess::stop() {
  if (m_pid <= 0) {
    return -1;
  }
  kill(m_pid, SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // WNOHANG returns 0 while the child runs, so this polls every 5 ms.
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_pid = -1;
  m_port = 0;
  return status;
}

} // namespace tavrin_sim
