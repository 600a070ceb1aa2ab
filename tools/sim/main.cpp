// tavrin-sim: a recorder simulator for tests and benchmarks. See --help and
// README.md.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "picture.h"
#include "server.h"

namespace {

// Set by the signal handler and polled by Server::run between accepts, at least every 100 ms;
// storing it is all the handler does.
std::atomic<bool> g_stop{false};

// Installed for SIGTERM and SIGINT; the server then leaves its accept loop, shuts down open
// connections and waits for their threads.
void onSignal(int) { g_stop.store(true); }

// Written to standard output by --help, after which main returns 0 without starting anything.
const char kHelp[] = R"(usage: tavrin-sim [options]

A recorder simulator on 127.0.0.1 (and [::1], same port). Prints one line, "tavrin-sim listening on
127.0.0.1:PORT", once it listens; SIGTERM or SIGINT end it.

Paths:
  /live                    endless multipart/x-mixed-replace JPEG stream
                           (boundary "tavrinsim"); each part has Content-Type,
                           Content-Length, Time (ms), IsKeyFrame and
                           X-Frame-Number; the number is also drawn in the picture
  /playback?start=MS&end=MS  recorded span, boundary "myboundary", closing
                           delimiter; part headers content-type, content-Length,
                           time, isKeyFrame, File-Name  (also: paced=1, length=1)
  /transactions[/next|/prev|/seek]  (or ?type=next|prev|seek)
  /export                  XML transaction answers (items=N sources=N start=MS
                           step=MS error=1 chunk_size=N)
  /keepalive               "HTTP/1.0 200 OK" then a heartbeat record per interval
  /page                    a 200 page that is no stream (type=TYPE, default
                           text/html), on a kept-open connection
  /nothttp                 a reply that is not HTTP; the connection stays open
  /api/authentication_keys POST {"username","password",...} -> {"session_key"}
Every other path needs credentials (Basic unless --auth says otherwise) or a
signed query (session_key, timestamp, signature), unless --no-auth.

Options (each also a query parameter of the same name with '_' for '-',
e.g. /live?frames=50&piece=1&close_after=10&cut=body):
  --port N            port (default 0: chosen by the kernel)
  --user NAME         user name (default admin; test credentials only)
  --password TEXT     password (default admin; test credentials only)
  --no-auth           serve without checking credentials
  --auth SCHEME       how plain requests are authorised: basic (default),
                      digest (MD5), digest-sha256 (SHA-256 and MD5 offered),
                      any (both Digests and Basic), none; also ?auth=SCHEME
  --nonce-seconds N   a Digest nonce goes stale after N s (default 300)
  --verbose           log each request on standard error
  --pacers N          threads that send the paced /live streams (default 0:
                      one per core, at most 4)
  --tls CERT KEY      serve every path over TLS (https) with the certificate
                      chain CERT and the key KEY (PEM files)
  --rate N            frames per second (default 25; 0: as fast as read)
  --width N --height N  picture size (default 640x480)
  --quality N         JPEG quality 1..100 (default 80)
  --chunked           chunked transfer encoding (/live, XML answers)
  --audio             an audio/basic part (8 kHz mu-law) after every picture
  --frames N          end /live after N frames (default -1: endless); also the
                      number of heartbeats of /keepalive, and a cap for /playback
  --first N           number of the first frame (default 0)
  --interval MS       /keepalive heartbeat interval (default 1000)
  --nolength          /live: parts without Content-Length (ended by the boundary)
  --ctype TYPE        /live: the answer's Content-Type (e.g. application/octet-stream)
  --finite            /live: a finite answer (--frames, default 10) with its
                      Content-Length (or chunked) on a kept-open connection
Faults:
  --piece N           send in pieces of N bytes
  --delay MS          pause after each piece
  --stall-after N     stop sending after N frames (heartbeats) ...
  --stall-ms MS       ... for MS ms (default 0: until the client goes)
  --close-after N     close after N frames (heartbeats)
  --reset-after N     reset (RST) after N frames (heartbeats)
  --cut header|body   with close/reset: first send half of the next part's
                      header, or its header and half its body
  --abort close|reset XML answers: close or reset inside the answer (at --cut,
                      default body)
  --lie N             add N (may be negative) to every Content-Length sent
  --big-header N      pad response headers by N bytes (1 means 10240) ...
  --big-line          ... in one header line instead of lines of 100 bytes
  --close-notify 0|1  with --tls: end connections with close_notify (default
                      1; 0 closes bare, a truncation the client must notice)
)";

// Option names, already with '_' for '-', that may stand alone: without "=value" they mean "1",
// while a form such as "--chunked=0" still hands its value to applyOption.
bool isFlag(const std::string& name) {
  return name == "chunked" || name == "audio" || name == "big_line" || name == "nolength" ||
         name == "finite";
}

} // namespace

// Every argument is parsed before the environment or signals are touched, so a usage error exits
// with 2 before anything runs; a failed listen exits with 1 and a normal stop with 0.
int main(int argc, char** argv) {
  tavrin_sim::ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Only options are accepted; a bare word such as "8080" is refused rather than taken as a
    // value.
    if (arg.rfind("--", 0) != 0) {
      std::fprintf(stderr, "tavrin-sim: unexpected argument %s (see --help)\n", arg.c_str());
      return 2;
    }
    // "--name=value" splits at the first '=', so "--ctype=a=b" gives the name "ctype" and the
    // value "a=b".
    std::string name = arg.substr(2);
    std::string value;
    const std::size_t equals = name.find('=');
    bool inlineValue = false;
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      inlineValue = true;
    }
    // Dashes become underscores so that "--stall-after" reaches applyOption as "stall_after", the
    // same name a query parameter uses.
    for (char& c : name) {
      c = c == '-' ? '_' : c;
    }
    if (name == "no_auth") {
      config.auth = false;
      continue;
    }
    if (name == "verbose") {
      config.verbose = true;
      continue;
    }
    // --tls takes the next two arguments as certificate and key; the "=value" form cannot carry
    // two files, so it is refused.
    if (name == "tls") {
      if (inlineValue || i + 2 >= argc) {
        std::fprintf(stderr, "tavrin-sim: --tls needs a certificate file and a key file\n");
        return 2;
      }
      config.tlsCert = argv[++i];
      config.tlsKey = argv[++i];
      continue;
    }
    if (isFlag(name) && !inlineValue) {
      value = "1";
    } else if (!inlineValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tavrin-sim: %s needs a value\n", arg.c_str());
        return 2;
      }
      value = argv[++i];
    }
    // Port 0 leaves the choice to the kernel; Server::listen reads back the port it got, and the
    // ready line prints that port.
    if (name == "port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "tavrin-sim: bad port %s\n", value.c_str());
        return 2;
      }
      config.port = static_cast<unsigned short>(port);
      continue;
    }
    if (name == "user") {
      config.user = value;
      continue;
    }
    if (name == "password") {
      config.password = value;
      continue;
    }
    if (name == "auth") {
      if (!tavrin_sim::parseScheme(value, config.scheme)) {
        std::fprintf(stderr,
                     "tavrin-sim: --auth takes basic, digest, digest-sha256, any or none\n");
        return 2;
      }
      continue;
    }
    // Up to 64 pacer threads; 0 lets Server::run choose one per core, at most 4.
    if (name == "pacers") {
      char* end = nullptr;
      const long pacers = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || pacers < 0 || pacers > 64) {
        std::fprintf(stderr, "tavrin-sim: bad --pacers %s (0..64)\n", value.c_str());
        return 2;
      }
      config.pacers = static_cast<int>(pacers);
      continue;
    }
    if (name == "nonce_seconds") {
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || seconds < 0 || seconds > 86400) {
        std::fprintf(stderr, "tavrin-sim: bad --nonce-seconds %s\n", value.c_str());
        return 2;
      }
      config.nonceSeconds = static_cast<int>(seconds);
      continue;
    }
    // Anything not handled above is a stream option stored in config.defaults; each request starts
    // from these defaults before its query parameters are applied.
    std::string why;
    if (!tavrin_sim::applyOption(config.defaults, name, value, &why)) {
      std::fprintf(stderr, "tavrin-sim: %s (see --help)\n", why.c_str());
      return 2;
    }
  }

  tavrin_sim::configureEncoder(); // before any thread exists
  // With SIGPIPE ignored, a write to a socket the client has closed fails with EPIPE instead of
  // ending the process; plain sends also pass MSG_NOSIGNAL, but writes made through OpenSSL do
  // not.
  signal(SIGPIPE, SIG_IGN);
  // An empty mask and no flags; the handler only stores g_stop.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  tavrin_sim::Server server(config);
  if (!server.listen()) {
    std::fprintf(stderr, "tavrin-sim: %s\n", server.error().c_str());
    return 1;
  }
  // Flushed at once because stdout is fully buffered when it is a pipe, and a parent waiting for
  // this line would otherwise block.
  std::printf("tavrin-sim listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  // Blocks until g_stop or the server's own stop flag is set, and returns once every connection
  // thread has ended and the pacers are stopped.
  server.run(&g_stop);
  // The count covers frames sent by connection threads and by pacers alike, because they add to
  // one shared counter.
  std::fprintf(stderr, "tavrin-sim: stopped after %llu frames\n",
               static_cast<unsigned long long>(server.framesSent()));
  return 0;
}
