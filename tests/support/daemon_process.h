// A server program (Apache httpd, lighttpd, ...) started for a test in the
// foreground on 127.0.0.1 with a configuration written into its own work
// folder under the tests' build folder; stopped by its pid.
#ifndef TAVRIN_TESTS_SUPPORT_DAEMON_PROCESS_H
#define TAVRIN_TESTS_SUPPORT_DAEMON_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin_test {

// Typical use:
//   DaemonProcess apache("apache");
//   apache.writeFile("html/a.xml", "...");
//   ASSERT_TRUE(apache.start({"/usr/sbin/apache2", "-X", "-f", "@DIR@/httpd.conf"},
//                            "httpd.conf", configurationText)) << apache.lastError();
// "@PORT@" and "@DIR@" in the arguments and in the configuration text are
// replaced by the port chosen and the work folder.
class DaemonProcess {
public:
  explicit DaemonProcess(const std::string& name);
  // Stops the program and removes the work folder (kept when the
  // environment variable TAVRIN_KEEP_SERVERS is set).
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& workDir() const { return m_workDir; }
  std::string path(const std::string& relative) const;
  // Writes `content` to path(relative), creating folders (mode 0755, files
  // 0644: a server that drops to another user can still read them).
  std::string writeFile(const std::string& relative, const std::string& content);

  // Writes the configuration, starts the program and waits (up to 10 s)
  // until it accepts connections; tries a few free ports. False with
  // lastError() set (and the program's error log, when it wrote one).
  bool start(const std::vector<std::string>& argv, const std::string& confName,
             const std::string& confText, const std::string& errorLog = "error.log");
  // SIGTERM, then SIGKILL after 10 s; reaps the program.
  void stop();

  unsigned short port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  const std::string& lastError() const { return m_error; }

private:
  std::string m_workDir;
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  std::string m_error;
};

} // namespace tavrin_test

#endif
