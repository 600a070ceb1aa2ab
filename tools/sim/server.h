// The recorder simulator's HTTP server on 127.0.0.1: a thread per connection
// reads the requests, and paced live streams go on to a few event-loop
// threads (live_pacer.h); the paths are described in README.md, and fault
// options are taken from the command line (defaults for every request) and
// from each request's query.
#ifndef TAVRIN_SIM_SERVER_H
#define TAVRIN_SIM_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth.h"
#include "picture.h"

namespace tavrin_sim {

class LiveFrames;
class LivePacer;

// What a stream looks like and which faults it shows. The command line sets
// the defaults; query parameters of the same names (see README.md) override
// them per request.
struct StreamOptions {
  int rate = 25; // frames per second; 0: as fast as the client reads
  int width = 640;
  int height = 480;
  int quality = 80;
  bool chunked = false;    // chunked transfer encoding (HTTP/1.1 clients)
  bool audio = false;      // an audio part after every picture (/live)
  long long frames = -1;   // /live: end after this many frames (-1: endless)
  std::uint64_t first = 0; // number of the first frame
  int heartbeatMs = 1000;  // /keepalive interval
  bool noLength = false;   // /live: parts without Content-Length (ended by the boundary)
  std::string ctype;       // /live: the answer's Content-Type ("": multipart/x-mixed-replace)
  bool finite =
      false; // /live: a finite answer (Content-Length, or chunked) on a kept-open connection
  // Faults.
  std::size_t piece = 0;     // send in pieces of this many bytes (0: whole writes)
  int delayMs = 0;           // pause after each piece
  long long stallAfter = -1; // stop sending after this many frames / heartbeats
  int stallMs = 0;           // length of the stall (0: until the client goes)
  long long closeAfter = -1; // close after this many frames / heartbeats
  long long resetAfter = -1; // reset (RST) after this many frames / heartbeats
  std::string cut;           // "", "header" or "body": where in the next part (or answer) to cut
  std::string abort;         // XML answers: "", "close" or "reset" (at `cut`)
  long long lie = 0;         // added to every Content-Length sent
  std::size_t bigHeader = 0; // pad the response header by this many bytes
  bool bigLine = false;      // ... in one header line instead of lines of 100 bytes
  bool closeNotify = true;   // TLS: end with close_notify (0: a bare TCP close, a truncation)
};

struct ServerConfig {
  unsigned short port = 0; // 0: chosen by the kernel
  std::string user = "admin";
  std::string password = "admin";
  bool auth = true;
  Scheme scheme = Scheme::Basic; // for plain requests (--auth, or ?auth= per request)
  int nonceSeconds = 300;        // Digest nonces go stale after this
  bool verbose = false;
  // Event-loop threads for the paced live streams (0: one per core, at most
  // 4). Connection threads serve everything else.
  int pacers = 0;
  // TLS (--tls CERT KEY): every connection is served over TLS with this
  // certificate chain and key (PEM files); empty: plain HTTP.
  std::string tlsCert;
  std::string tlsKey;
  StreamOptions defaults;
};

class Server {
public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with error() set on failure.
  bool listen();
  unsigned short port() const { return m_port; }
  const std::string& error() const { return m_error; }

  // Accepts until stop() (or `stopFlag` becomes true); then ends every
  // connection and returns once their threads are gone.
  void run(const std::atomic<bool>* stopFlag = nullptr);
  void stop() { m_stop.store(true); }

  // Frames sent over all connections (for the log at the end).
  std::uint64_t framesSent() const { return m_framesSent.load(); }

private:
  friend class Connection;
  void serve(int fd);
  // Forgets `fd`; closes it unless a pacer took it.
  void untrack(int fd, bool close);
  // Hands a paced live stream to the least busy pacer; false when none runs.
  bool adopt(int fd, std::shared_ptr<const LiveFrames> frames, std::int64_t t0Us);
  bool setUpTls();

  ServerConfig m_config;
  Auth m_auth;
  PictureCache m_pictures;
  void* m_tls = nullptr; // SSL_CTX*, shared by the connections' threads
  int m_listener = -1;
  int m_listener6 = -1; // [::1] on the same port; -1 without IPv6
  unsigned short m_port = 0;
  std::string m_error;
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_framesSent{0};
  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::set<int> m_connections; // m_mutex
  int m_threads = 0;           // m_mutex
  // Started by run() before the first accept, stopped once every
  // connection thread is gone.
  std::vector<std::unique_ptr<LivePacer>> m_pacers;
};

// Applies one option given as name and text (command line or query); false
// when the name is unknown or the value does not parse. `why` says which.
bool applyOption(StreamOptions& options, const std::string& name, const std::string& value,
                 std::string* why);

} // namespace tavrin_sim

#endif
