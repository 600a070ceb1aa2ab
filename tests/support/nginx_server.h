// An nginx started for a test on 127.0.0.1 with a free port and a
// configuration written into the build folder; stopped by its pid.
#ifndef TAVRIN_TESTS_SUPPORT_NGINX_SERVER_H
#define TAVRIN_TESTS_SUPPORT_NGINX_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin_test {

// Typical use:
//   NginxServer nginx;
//   nginx.writeFile("htpasswd", "admin:{PLAIN}secret\n");
//   nginx.addServerLine("auth_basic \"tavrin\";");
//   nginx.addServerLine("auth_basic_user_file " + nginx.path("htpasswd") + ";");
//   ASSERT_TRUE(nginx.start()) << nginx.lastError();
//   ... connect to 127.0.0.1:nginx.port() ...
//
// Every instance has its own work folder under the tests' build folder
// (configuration, logs, temporary paths, pid file, and the default served
// root "html/"). The server runs in the foreground ("daemon off;") as a child
// of the test process, one worker, as root when the test runs as root.
class NginxServer {
public:
  NginxServer();
  // Stops the server if it runs and removes the work folder (kept when the
  // environment variable TAVRIN_KEEP_NGINX is set).
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The nginx binary ("" when it is not installed).
  static std::string binary();

  // The folder served as "root" (default: path("html"), created by start()).
  void setRoot(const std::string& folder) { m_root = folder; }
  const std::string& root() const { return m_root; }
  // Extra configuration lines inside the server block / the http block,
  // written as given (include the ';').
  void addServerLine(const std::string& line) { m_serverLines.push_back(line); }
  void addHttpLine(const std::string& line) { m_httpLines.push_back(line); }
  // Serves https with this certificate chain and key (PEM files) instead of
  // http; `protocols` is nginx's ssl_protocols list.
  void setSsl(const std::string& certificate, const std::string& key,
              const std::string& protocols = "TLSv1.2 TLSv1.3") {
    m_sslCertificate = certificate;
    m_sslKey = key;
    m_sslProtocols = protocols;
  }

  const std::string& workDir() const { return m_workDir; }
  // workDir() + "/" + relative.
  std::string path(const std::string& relative) const;
  // Writes `content` to path(relative), creating folders; returns the path.
  std::string writeFile(const std::string& relative, const std::string& content);

  // Writes the configuration, starts nginx and waits (up to 10 s) until it
  // accepts connections. Tries a few free ports if one is taken meanwhile.
  // False with lastError() set when nginx is missing or does not come up.
  bool start();
  // Terminates the server (SIGTERM, then SIGKILL after 10 s) and reaps it.
  void stop();

  bool running() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  unsigned short port() const { return m_port; }
  const std::string& lastError() const { return m_error; }
  // The contents of the server's error log.
  std::string errorLog() const;

private:
  bool startOnce(unsigned short port);
  std::string configuration(unsigned short port) const;

  std::string m_workDir;
  std::string m_root;
  std::vector<std::string> m_serverLines;
  std::vector<std::string> m_httpLines;
  std::string m_sslCertificate;
  std::string m_sslKey;
  std::string m_sslProtocols;
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  std::string m_error;
};

} // namespace tavrin_test

#endif
