// Starts tavrin-sim as a child process for tests and benchmarks and stops it
// by its pid:
//
//   tavrin_sim::SimProcess sim;
//   ASSERT_TRUE(sim.start({"--rate", "50"})) << sim.lastError();
//   ... connect to 127.0.0.1:sim.port() ...
//   sim.stop(); // SIGTERM, waits; SIGKILL after 10 s
#ifndef TAVRIN_SIM_SIM_PROCESS_H
#define TAVRIN_SIM_SIM_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin_sim {

class SimProcess {
public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The simulator's path: $TAVRIN_SIM when set, else the one built with
  // this tree.
  static std::string binary();

  // Starts the simulator with `arguments` on `port` (0: the kernel chooses)
  // and returns once it has printed its listening line (up to 10 s).
  bool start(const std::vector<std::string>& arguments = {}, unsigned short port = 0);
  // SIGTERM and wait (SIGKILL after 10 s). Returns the exit status as
  // waitpid gives it (-1 when it was not running).
  int stop();
  bool running() const { return m_pid > 0; }

  unsigned short port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  const std::string& lastError() const { return m_error; }
  // The simulator's standard error so far.
  std::string log() const;

private:
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  std::string m_error;
  std::string m_logPath;
};

} // namespace tavrin_sim

#endif
