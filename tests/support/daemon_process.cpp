/*
 * Runs a server program for a test: start() writes its configuration into a per-object work
 * folder, spawns it with posix_spawn on a freshly chosen loopback port and polls until a TCP
 * connect to that port succeeds. The chosen port and pid are kept for port() and stop(), which
 * sends SIGTERM and falls back to SIGKILL. The destructor stops the program and removes the
 * folder.
 */
#include "support/daemon_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_server.h"

// Passed to posix_spawn so the server inherits the test's environment.
extern char** environ;

namespace tavrin_test {

namespace {

// Shared counter that makes each object's folder unique, even for two objects with the same name
// in one process.
std::atomic<int> g_instances{0};

// The search resumes after the inserted text, so a replacement is never scanned again; e.g.
// replacing "@PORT@" in "@PORT@/@PORT@" with "8080" gives "8080/8080".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool accepts(unsigned short port) {
  // SOCK_CLOEXEC keeps this probe descriptor out of any program spawned meanwhile.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

} // namespace

DaemonProcess::DaemonProcess(const std::string& name) {
  // E.g. name "apache" in process 1234, first object: <binary dir>/apache/1234-0.
  m_workDir = std::string(TAVRIN_TEST_BINARY_DIR) + "/" + name + "/" + std::to_string(getpid()) +
              "-" + std::to_string(g_instances.fetch_add(1));
  std::filesystem::create_directories(m_workDir);
  // 0755 lets a server that drops to another user enter the folder.
  chmod(m_workDir.c_str(), 0755);
}

DaemonProcess::~DaemonProcess() {
  stop();
  // The folder is kept for inspection when the variable is set.
  if (std::getenv("TAVRIN_KEEP_SERVERS") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(m_workDir, ignored);
  }
}

std::string DaemonProcess::path(const std::string& relative) const {
  return m_workDir + "/" + relative;
}

std::string DaemonProcess::writeFile(const std::string& relative, const std::string& content) {
  const std::string file = path(relative);
  // Everything before the last '/' is the folder to create.
  const std::string folder = file.substr(0, file.rfind('/'));
  std::filesystem::create_directories(folder);
  // Walks up from the file's folder to the level just below the work folder; for "a/b/c.xml" it
  // sets 0755 on .../a/b, then .../a.
  for (std::string at = folder; at.size() > m_workDir.size(); at = at.substr(0, at.rfind('/'))) {
    chmod(at.c_str(), 0755);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  chmod(file.c_str(), 0644);
  return file;
}

bool DaemonProcess::start(const std::vector<std::string>& argv, const std::string& confName,
                          const std::string& confText, const std::string& errorLog) {
  // Already running: returns true without rewriting the configuration or using the new arguments.
  if (m_pid > 0) {
    return true;
  }
  // Only argv[0] is checked, and before any placeholder is filled in.
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) {
    m_error = (argv.empty() ? std::string("no program") : argv[0]) +
              " is not installed (scripts/install-deps --test installs it)";
    return false;
  }
  // A port from freePort can be taken by someone else before the server binds it, so up to 3 ports
  // are tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const unsigned short port = LoopbackServer::freePort();
    if (port == 0) {
      // Port 0 means no free port was found; the attempt still counts.
      continue;
    }
    auto fill = [&](const std::string& text) {
      return replaced(replaced(text, "@PORT@", std::to_string(port)), "@DIR@", m_workDir);
    };
    writeFile(confName, fill(confText));
    std::vector<std::string> args;
    for (const std::string& arg : argv) {
      args.push_back(fill(arg));
    }
    std::vector<char*> pointers;
    // The pointers point into args, which is not resized after this, and &arg[0] gives the
    // writable char* that posix_spawn's argv type asks for.
    for (std::string& arg : args) {
      pointers.push_back(&arg[0]);
    }
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // Without file actions the server shares the test's stdout and stderr.
    const int rc = posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, pointers.data(), environ);
    if (rc != 0) {
      m_error = "posix_spawn " + args[0] + ": " + std::strerror(rc);
      // A failed spawn ends start at once without trying another port.
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Exit is checked first, so a program that dies is reaped and reported instead of being
      // polled until the deadline.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (accepts(port)) {
        m_pid = pid;
        m_port = port;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Killed and reaped so no zombie stays and the port is free for the next attempt.
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Read from the work folder; empty when the server wrote no log.
    std::ifstream log(path(errorLog));
    std::ostringstream text;
    text << log.rdbuf();
    // Overwritten on each attempt, so lastError() reports the last one.
    m_error = args[0] + (exited ? " exited" : " did not accept within 10 s") + "; its log:\n" +
              text.str();
  }
  return false;
}

void DaemonProcess::stop() {
  if (m_pid <= 0) {
    return;
  }
  kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid returns the pid once reaped, or -1 on error, and either ends the loop.
  while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reset so a second stop(), as from the destructor, does nothing.
  m_pid = -1;
}

} // namespace tavrin_test
