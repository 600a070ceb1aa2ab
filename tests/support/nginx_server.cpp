/*
 * Runs nginx as a child process in its own work folder for tests. configuration writes the config
 * from the stored root, TLS settings and extra lines; start picks a free port and spawns nginx
 * through startOnce, which polls until the port accepts; stop ends the child.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_server.h"

extern char** environ;

namespace tavrin_test {

namespace {

// Numbers every object in the process, so two servers never share a work folder.
std::atomic<int> g_instances{0};

void makeFolders(const std::string& folder) {
  // Creates each prefix of the path in turn, starting past the first character so a leading '/' is
  // not tried alone. mkdir errors are ignored, so existing folders are fine.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    mkdir(folder.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) {
      break;
    }
  }
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// A blocking connect to probe whether something accepts on the port.
bool accepts(unsigned short port) {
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

NginxServer::NginxServer() {
  m_workDir = std::string(TAVRIN_TEST_BINARY_DIR) + "/nginx/" + std::to_string(getpid()) + "-" +
              std::to_string(g_instances.fetch_add(1));
  m_root = path("html");
}

NginxServer::~NginxServer() {
  stop();
  // Keep the folder (configuration, logs) for a look after a run only when
  // asked to.
  if (std::getenv("TAVRIN_KEEP_NGINX") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(m_workDir, ignored);
  }
}

std::string NginxServer::binary() {
  const char* candidates[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx",
                              "/usr/local/nginx/sbin/nginx"};
  for (const char* candidate : candidates) {
    if (executable(candidate)) {
      return candidate;
    }
  }
  return "";
}

std::string NginxServer::path(const std::string& relative) const {
  return m_workDir + "/" + relative;
}

std::string NginxServer::writeFile(const std::string& relative, const std::string& content) {
  const std::string file = path(relative);
  makeFolders(file.substr(0, file.rfind('/')));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string NginxServer::configuration(unsigned short port) const {
  std::ostringstream conf;
  // Under root, the workers are told to run as root as well.
  if (geteuid() == 0) {
    conf << "user root;\n";
  }
  // Logs, pid file and temp folders all sit in the work folder, so nothing outside it is touched.
  conf << "worker_processes 1;\n"
       << "pid " << path("nginx.pid") << ";\n"
       << "error_log " << path("error.log") << " info;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  access_log " << path("access.log") << ";\n"
       << "  client_body_temp_path " << path("tmp/client_body") << ";\n"
       << "  proxy_temp_path " << path("tmp/proxy") << ";\n"
       << "  fastcgi_temp_path " << path("tmp/fastcgi") << ";\n"
       << "  uwsgi_temp_path " << path("tmp/uwsgi") << ";\n"
       << "  scgi_temp_path " << path("tmp/scgi") << ";\n"
       << "  default_type application/octet-stream;\n"
       << "  keepalive_timeout 30;\n";
  for (const std::string& line : m_httpLines) {
    conf << "  " << line << "\n";
  }
  conf << "  server {\n"
       << "    listen 127.0.0.1:" << port << (m_sslCertificate.empty() ? "" : " ssl") << ";\n"
       << "    server_name localhost;\n"
       << "    root " << m_root << ";\n";
  if (!m_sslCertificate.empty()) {
    conf << "    ssl_certificate " << m_sslCertificate << ";\n"
         << "    ssl_certificate_key " << m_sslKey << ";\n"
         << "    ssl_protocols " << m_sslProtocols << ";\n"
         << "    ssl_session_tickets on;\n";
  }
  for (const std::string& line : m_serverLines) {
    conf << "    " << line << "\n";
  }
  conf << "  }\n}\n";
  return conf.str();
}

bool NginxServer::start() {
  if (running()) {
    return true;
  }
  if (binary().empty()) {
    m_error = "nginx is not installed (scripts/install-deps installs it)";
    return false;
  }
  makeFolders(path("tmp"));
  makeFolders(m_root);
  // Three tries, since a port from freePort can be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const unsigned short port = LoopbackServer::freePort();
    if (port != 0 && startOnce(port)) {
      return true;
    }
  }
  return false;
}

bool NginxServer::startOnce(unsigned short port) {
  const std::string conf = writeFile("nginx.conf", configuration(port));
  const std::string nginx = binary();
  const std::string prefix = m_workDir + "/";
  const std::string errorLogFile = path("error.log");
  // "daemon off;" keeps nginx in the foreground, so the spawned pid is the process that serves and
  // that stop waits on.
  std::vector<std::string> args = {nginx, "-p", prefix, "-e",         errorLogFile,
                                   "-c",  conf, "-g",   "daemon off;"};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    m_error = std::string("posix_spawn nginx: ") + std::strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before the connect probe, so an nginx that exited, for example over a bad
    // configuration, fails at once with its error log.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      m_error = "nginx exited at start-up; error log:\n" + errorLog();
      return false;
    }
    if (accepts(port)) {
      m_pid = pid;
      m_port = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On time-out the child is killed and reaped, so no process is left behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  m_error = "nginx did not accept within 10 s; error log:\n" + errorLog();
  return false;
}

void NginxServer::stop() {
  if (m_pid <= 0) {
    return;
  }
  kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // SIGTERM first, then SIGKILL after 10 s; either way waitpid reaps the child.
  while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_pid = -1;
}

std::string NginxServer::errorLog() const {
  // A missing log file yields an empty string.
  std::ifstream in(path("error.log"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace tavrin_test
