// Clients of the simulator for its tests: plain socket exchanges, external
// tools (ffmpeg, curl, xmllint, python3), and the library's readers on a
// TcpConnect with a protocol that records every read event.
#ifndef TAVRIN_SIM_TESTS_SIM_CLIENT_H
#define TAVRIN_SIM_TESTS_SIM_CLIENT_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/tavrin.h"

namespace sim_test {

// Sends `request` to 127.0.0.1:port and returns every byte received until the
// server closes or `timeoutMs` passes; `reset` tells whether the end was a
// connection reset.
std::string exchange(unsigned short port, const std::string& request, int timeoutMs = 10000,
                     bool* reset = nullptr, std::vector<long long>* arrivalMs = nullptr);

// "Authorization: Basic ..." for user:password.
std::string basic(const std::string& user, const std::string& password);

// A GET request line and headers for `target` with Basic admin:admin.
std::string get(const std::string& target, const std::string& extra = "");

// Runs a shell command, returns its standard output and (in *status) its exit
// status.
std::string run(const std::string& command, int* status = nullptr);

// One multipart part as seen on the wire.
struct Part {
  std::string headers; // the header lines, without the boundary line
  std::string body;
  std::string header(const std::string& name) const; // case-insensitive; "" when absent
};

// Splits a multipart body (after the response header) at "--boundary" lines,
// taking each part's body by its Content-Length (0 when absent). `closed`
// tells whether the closing delimiter was seen; `rest` keeps bytes that did
// not form a whole part.
std::vector<Part> splitParts(const std::string& body, const std::string& boundary, bool* closed,
                             std::string* rest = nullptr);
// Removes chunked transfer coding; false when it is malformed or unfinished.
bool dechunk(const std::string& body, std::string& out);

// The frame number drawn in a decoded grey picture, -1 when the digits do
// not read as digits.
long long readNumber(const std::vector<unsigned char>& grey, int width, int height);
// Decodes a JPEG to grey; false when it is not a JPEG TurboJPEG can decode.
bool decodeGrey(const std::string& jpeg, std::vector<unsigned char>& grey, int& width, int& height);

// One read event, with copies of what it carried.
struct Event {
  std::string reader; // the reporting reader's type
  int event = 0;
  bool hasFrame = false;
  Tavrin::FrameDescriptor frame;
  std::string bytes; // frame bytes
  int code = 0;      // status codes
};

// A protocol that records every read event, answers the HTTP readers'
// renew-buffer requests with zero-filled buffers from the process-wide pool,
// and writes a GET with an HttpStreamWriter once connected.
class Recorder : public Tavrin::BaseProtocol {
public:
  // silenceTimeout: the connection drops itself after a silence longer than
  // its time-out (TcpConnect::setFixedTimeoutTime).
  Recorder(const char* user, const char* password, bool silenceTimeout = false)
      : BaseProtocol(silenceTimeout), m_writer(user, password) {}
  ~Recorder() override;

  // Connects `reader` to 127.0.0.1:port and asks for `target` (empty: sends
  // nothing). The connection is stopped by stop() or the destructor.
  void start(Tavrin::StreamReader* reader, unsigned short port, const std::string& target,
             bool autoReconnect = false, std::int64_t silenceUs = 0,
             std::int64_t reconnectDelayUs = 100000);
  void stop();
  // Answer renew-buffer requests (not for the keep-alive reader, which keeps
  // its own buffer).
  void setRenew(bool renew) { m_renew = renew; }

  void notifyStateChanged() override;
  void notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) override;

  std::vector<Event> events() const;
  int count(const char* reader, int event) const;
  int connects() const;
  // Every state the protocol was told, in order.
  std::vector<int> states() const;
  bool sawState(int state) const;
  bool waitFor(const std::function<bool()>& ready, int timeoutMs = 20000);
  Tavrin::TcpConnect* connection() { return m_connection; }

private:
  Tavrin::HttpStreamWriter m_writer;
  Tavrin::TcpConnect* m_connection = nullptr;
  Tavrin::StreamReader* m_reader = nullptr;
  std::string m_target;
  bool m_renew = true;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events; // m_mutex
  int m_connects = 0;          // m_mutex
  std::vector<int> m_states;   // m_mutex
};

// Buffers of the process-wide pools handed out now.
int buffersInUse();

} // namespace sim_test

#endif
