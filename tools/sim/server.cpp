/*
 * Serves the simulator's HTTP endpoints. listen() binds the IPv4 loopback, and the IPv6 loopback
 * on the same port when it can; run() accepts connections and gives each a detached thread running
 * a Connection. A Connection reads one request at a time, resets its StreamOptions to the server
 * defaults, applies the query, authorises and dispatches on the path, and each handler says
 * whether the connection may carry another request. Connections share the picture cache,
 * authenticator, TLS context, frame counter and stop flag; m_mutex guards the tracked sockets and
 * the thread count. Paced /live streams that only send go, socket and all, to the least loaded
 * LivePacer.
 */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "live_pacer.h"

namespace tavrin_sim {

namespace {

using Clock = std::chrono::steady_clock;

// A head may grow past 16384 bytes without reaching its blank line before it gets a 431; request
// bodies are limited to 65536 bytes through Content-Length.
constexpr std::size_t kMaxRequestHeader = 16384;
constexpr std::size_t kMaxRequestBody = 65536;
const char kLiveBoundary[] = "tavrinsim";
const char kPlaybackBoundary[] = "myboundary";

// Parses the whole string in base 10. Empty text, trailing characters, overflow (errno set) or a
// value outside [low, high] all fail and leave out untouched.
bool parseInteger(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// An empty value counts as true, so a bare query flag such as "?chunked" turns the option on; any
// word not listed here fails.
bool parseFlag(const std::string& text, bool& out) {
  if (text == "1" || text == "true" || text == "yes" || text.empty()) {
    out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "no") {
    out = false;
    return true;
  }
  return false;
}

// ASCII-only lower-casing, which is enough for header names and tokens.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Wall-clock milliseconds, unlike the steady clock used for pacing; the value is passed to
// LiveFrames as its start time.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The chunk size line: 512 gives "200\r\n".
std::string hexSize(std::size_t size) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx\r\n", size);
  return text;
}

std::string padding(std::size_t bytes, bool oneLine) {
  std::string out;
  if (bytes == 0) {
    return out;
  }
  if (oneLine) {
    out = "X-Padding: ";
    const std::size_t room = bytes > out.size() + 2 ? bytes - out.size() - 2 : 1;
    out.append(room, 'a');
    out += "\r\n";
    return out;
  }
  for (int line = 0; out.size() < bytes; ++line) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Padding-%04d: ", line);
    std::string text = name;
    text.append(100 - text.size() - 2, 'a');
    out += text + "\r\n";
  }
  return out;
}

// query keeps order and duplicates, and param() returns the first match; a repeated header keeps
// only its last value.
struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string version;
  std::vector<std::pair<std::string, std::string>> query; // decoded
  std::map<std::string, std::string> headers;             // lower-case names
  std::string body;

  const std::string* header(const char* name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
  const std::string* param(const char* name) const {
    for (const auto& p : query) {
      if (p.first == name) {
        return &p.second;
      }
    }
    return nullptr;
  }
  // The fallback is returned when the parameter is missing, not a number, or outside [low, high]:
  // with "code=999", number("code", 302, 300, 399) gives 302.
  long long number(const char* name, long long fallback, long long low, long long high) const {
    const std::string* text = param(name);
    long long value = fallback;
    if (text != nullptr && parseInteger(*text, low, high, value)) {
      return value;
    }
    return fallback;
  }
  bool http10() const { return version == "HTTP/1.0"; }
  // An HTTP/1.0 connection stays open only when Connection names keep-alive; later versions stay
  // open unless it names close.
  bool keepAlive() const {
    const std::string* connection = header("connection");
    const std::string value = connection != nullptr ? lower(*connection) : "";
    if (http10()) {
      return value.find("keep-alive") != std::string::npos;
    }
    return value.find("close") == std::string::npos;
  }
};

} // namespace

// Returns false for an unknown name or a bad value and leaves the option unchanged, setting why
// only when it is given. The command line reports both; readRequest ignores the result, so names
// it does not know can be a path's own parameters.
bool applyOption(StreamOptions& o, const std::string& name, const std::string& value,
                 std::string* why) {
  long long n = 0;
  bool ok = true;
  // Records the parse result in ok, so the shared check at the end reports a bad number.
  auto integer = [&](long long low, long long high) {
    ok = parseInteger(value, low, high, n);
    return ok;
  };
  if (name == "rate") {
    if (integer(0, 1000)) {
      o.rate = static_cast<int>(n);
    }
  } else if (name == "width") {
    if (integer(16, 4096)) {
      o.width = static_cast<int>(n);
    }
  } else if (name == "height") {
    if (integer(16, 4096)) {
      o.height = static_cast<int>(n);
    }
  } else if (name == "quality") {
    if (integer(1, 100)) {
      o.quality = static_cast<int>(n);
    }
  } else if (name == "close_notify") {
    ok = parseFlag(value, o.closeNotify);
  } else if (name == "chunked" || name == "chunk") {
    ok = parseFlag(value, o.chunked);
  } else if (name == "audio") {
    ok = parseFlag(value, o.audio);
  } else if (name == "frames") {
    // -1 means endless; stall_after, close_after and reset_after use -1 the same way, to mean off.
    if (integer(-1, 1LL << 40)) {
      o.frames = n;
    }
  } else if (name == "first") {
    if (integer(0, 1LL << 50)) {
      o.first = static_cast<std::uint64_t>(n);
    }
  } else if (name == "interval" || name == "heartbeat_ms") {
    if (integer(1, 3600000)) {
      o.heartbeatMs = static_cast<int>(n);
    }
  } else if (name == "nolength") {
    ok = parseFlag(value, o.noLength);
  } else if (name == "ctype") {
    ok = value.size() <= 200 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (ok) {
      o.ctype = value;
    }
  } else if (name == "finite") {
    ok = parseFlag(value, o.finite);
  } else if (name == "piece") {
    if (integer(0, 1 << 20)) {
      o.piece = static_cast<std::size_t>(n);
    }
  } else if (name == "delay" || name == "delay_ms") {
    if (integer(0, 60000)) {
      o.delayMs = static_cast<int>(n);
    }
  } else if (name == "stall_after") {
    if (integer(-1, 1LL << 40)) {
      o.stallAfter = n;
    }
  } else if (name == "stall_ms") {
    if (integer(0, 3600000)) {
      o.stallMs = static_cast<int>(n);
    }
  } else if (name == "close_after") {
    if (integer(-1, 1LL << 40)) {
      o.closeAfter = n;
    }
  } else if (name == "reset_after") {
    if (integer(-1, 1LL << 40)) {
      o.resetAfter = n;
    }
  } else if (name == "cut") {
    ok = value.empty() || value == "none" || value == "header" || value == "body";
    if (ok) {
      // "none" is stored as an empty string, the same as giving no cut.
      o.cut = value == "none" ? "" : value;
    }
  } else if (name == "abort") {
    ok = value.empty() || value == "none" || value == "close" || value == "reset";
    if (ok) {
      o.abort = value == "none" ? "" : value;
    }
  } else if (name == "lie") {
    if (integer(-(1LL << 30), 1LL << 30)) {
      o.lie = n;
    }
  } else if (name == "big_header") {
    if (integer(0, 1 << 20)) {
      // 1 stands for 10240 bytes; any other value is the byte count itself.
      o.bigHeader = n == 1 ? 10240 : static_cast<std::size_t>(n);
    }
  } else if (name == "big_line") {
    ok = parseFlag(value, o.bigLine);
  } else {
    if (why != nullptr) {
      *why = "unknown option " + name;
    }
    return false;
  }
  if (!ok && why != nullptr) {
    *why = "bad value '" + value + "' for " + name;
  }
  return ok;
}

// One accepted connection, served on its own thread.
class Connection {
public:
  Connection(Server& server, int fd) : m_server(server), m_fd(fd) {}
  ~Connection() {
    if (m_ssl != nullptr) {
      SSL_free(m_ssl);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run();
  // Before the socket is closed: close_notify, unless the connection was
  // reset or the request asked for a bare close.
  void finish();
  // True once a pacer owns the socket (a paced live stream): it is not
  // this connection's to close.
  bool handedOver() const { return m_handedOver; }

private:
  // The server's stop flag, which Server::run sets when it leaves its accept loop.
  bool stopping() const { return m_server.m_stop.load(); }
  // The TLS handshake, with the socket's short time-outs retried until a
  // deadline; false when it failed.
  bool acceptTls();
  // recv(2) and send(2), through TLS when the server speaks it; -1 with
  // errno EAGAIN when nothing could move yet.
  ssize_t receiveSome(char* buffer, std::size_t size);
  ssize_t sendSome(const char* data, std::size_t size);
  // Reads one request; false when the client went or sent garbage (then an
  // error answer has been sent when there was one to send).
  bool readRequest(Request& request);
  // Sends all bytes in pieces of m_options.piece with m_options.delayMs
  // between them.
  bool send(const char* data, std::size_t size);
  bool send(const std::string& text) { return send(text.data(), text.size()); }
  bool sendRaw(const char* data, std::size_t size);
  // Sleeps until `when` or stop; false when stopped.
  bool sleepUntil(Clock::time_point when);
  // Waits for `ms` (0: until the client closes); false when the client went
  // or the server stops.
  bool stall(int ms);
  void abortive(); // RST instead of FIN
  bool handle(Request& request);
  bool authorised(const Request& request);
  bool redirect(const Request& request);
  std::string m_challenge; // the WWW-Authenticate lines of a 401
  bool simpleAnswer(const Request& request, const char* status, const std::string& type,
                    const std::string& body, const std::string& extra = "");
  // False when the connection is to close after the answer.
  bool live(const Request& request);
  // A 200 answer that is no stream (?type=, default text/html).
  bool page(const Request& request);
  // A reply that is not HTTP at all; the connection stays open.
  void notHttp();
  void playback(const Request& request);
  bool xml(const Request& request, const std::string& root);
  void keepalive(const Request& request);
  bool login(const Request& request);
  // Ends a stream after `count` units when a close/reset fault asks for it;
  // `partial` is sent first (half a part for cut faults). True when the
  // connection was ended.
  bool faultEnd(long long count, const std::string& part, std::size_t headerLength);
  std::string responseHead(const char* status, const std::string& lines);

  Server& m_server;
  int m_fd;
  // Bytes read past the end of one request stay here for the next one, so pipelined requests are
  // kept.
  std::string m_in; // bytes received and not yet used
  // Copied from the server defaults at each request and then changed by that request's query.
  StreamOptions m_options;
  // Set by close or reset faults, notHttp and xml aborts; run() then takes no further requests.
  bool m_closed = false;
  // Set when the close will send RST or the TLS handshake failed; finish() then skips
  // close_notify.
  bool m_reset = false;
  SSL* m_ssl = nullptr;
  bool m_handedOver = false;
};

// The socket's 200 ms time-outs make SSL_accept return WANT_READ or WANT_WRITE, so it is called
// again until the handshake succeeds, fails, the server stops or 10 s pass. On failure m_ssl is
// freed and nulled so the destructor does not free it again.
bool Connection::acceptTls() {
  m_ssl = SSL_new(static_cast<SSL_CTX*>(m_server.m_tls));
  if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1) {
    return false;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!stopping() && Clock::now() < deadline) {
    ERR_clear_error();
    const int result = SSL_accept(m_ssl);
    if (result == 1) {
      return true;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      if (m_server.m_config.verbose) {
        char text[256] = "";
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        std::fprintf(stderr, "tavrin-sim: TLS handshake failed: %s\n", text);
      }
      break;
    }
  }
  SSL_free(m_ssl);
  m_ssl = nullptr;
  return false;
}

// Maps TLS outcomes onto recv conventions so that callers need a single error path: a retry
// becomes EAGAIN, a clean TLS close becomes 0, and anything else becomes ECONNRESET.
ssize_t Connection::receiveSome(char* buffer, std::size_t size) {
  if (m_ssl == nullptr) {
    return recv(m_fd, buffer, size, 0);
  }
  ERR_clear_error();
  const int got = SSL_read(m_ssl, buffer, static_cast<int>(size));
  if (got > 0) {
    return got;
  }
  switch (SSL_get_error(m_ssl, got)) {
  case SSL_ERROR_WANT_READ:
  case SSL_ERROR_WANT_WRITE:
    errno = EAGAIN;
    return -1;
  case SSL_ERROR_ZERO_RETURN:
    return 0;
  default:
    errno = ECONNRESET;
    return -1;
  }
}

// Plain sends pass MSG_NOSIGNAL. A TLS failure other than a retry becomes EPIPE, so sendRaw treats
// it like a client that has gone.
ssize_t Connection::sendSome(const char* data, std::size_t size) {
  if (m_ssl == nullptr) {
    return ::send(m_fd, data, size, MSG_NOSIGNAL);
  }
  ERR_clear_error();
  const int sent = SSL_write(m_ssl, data, static_cast<int>(size));
  if (sent > 0) {
    return sent;
  }
  const int error = SSL_get_error(m_ssl, sent);
  errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
  return -1;
}

// Sends this side's close_notify once; the result is not checked and the peer's close_notify is
// not awaited.
void Connection::finish() {
  if (m_ssl != nullptr && !m_reset && m_options.closeNotify) {
    ERR_clear_error();
    SSL_shutdown(m_ssl);
  }
}

// Builds the status line, the fixed Server line, the handler's lines, the big_header padding and
// the blank line. Stream answers use it; simpleAnswer builds its own head without padding.
std::string Connection::responseHead(const char* status, const std::string& lines) {
  std::string head = std::string("HTTP/1.1 ") + status + "\r\nServer: tavrin-sim\r\n" + lines;
  head += padding(m_options.bigHeader, m_options.bigLine);
  head += "\r\n";
  return head;
}

// Loops until every byte is out. The socket's 200 ms send time-out and TLS retries show up as
// EAGAIN and are retried unless the server stops; any other error, or a zero return, gives false.
bool Connection::sendRaw(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = sendSome(data, size);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stopping()) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

// With piece N the data goes out in N-byte pieces, with a pause of delay ms after each, the last
// one included: piece 1000 on 2500 bytes sends 1000, 1000 and 500 with three pauses.
bool Connection::send(const char* data, std::size_t size) {
  if (m_options.piece == 0) {
    return sendRaw(data, size);
  }
  while (size > 0) {
    const std::size_t n = size < m_options.piece ? size : m_options.piece;
    if (!sendRaw(data, n)) {
      return false;
    }
    data += n;
    size -= n;
    if (m_options.delayMs > 0 &&
        !sleepUntil(Clock::now() + std::chrono::milliseconds(m_options.delayMs))) {
      return false;
    }
  }
  return true;
}

// Sleeps in steps of at most 100 ms, so stop() is noticed within one step.
bool Connection::sleepUntil(Clock::time_point when) {
  while (!stopping()) {
    const Clock::time_point now = Clock::now();
    if (now >= when) {
      return true;
    }
    const Clock::time_point step = now + std::chrono::milliseconds(100);
    std::this_thread::sleep_until(when < step ? when : step);
  }
  return false;
}

// Whatever the client sends meanwhile is read and dropped so that poll does not wake again at
// once. Returns true only when a timed stall runs out, and false when the client closes, an error
// occurs or the server stops, so stall(0) always ends with false.
bool Connection::stall(int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stopping()) {
    if (ms > 0 && Clock::now() >= end) {
      return true;
    }
    struct pollfd p {
      m_fd, POLLIN, 0
    };
    if (poll(&p, 1, 100) > 0) {
      char scratch[4096];
      const ssize_t got = receiveSome(scratch, sizeof scratch);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
        return false; // the client went
      }
    }
  }
  return false;
}

void Connection::abortive() {
  // Linger on with a zero time-out.
  struct linger l {
    1, 0
  };
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  m_closed = true;
  m_reset = true; // the caller's close now sends RST
}

// Called before each unit with that unit's index, and once after the last with the count, so
// close_after=10 lets units 0..9 out and ends before unit 10; when both faults are due, reset
// wins. A cut sends a prefix first: for a 120-byte header and a 40000-byte body, "header" sends 60
// bytes and "body" sends 20120.
bool Connection::faultEnd(long long count, const std::string& part, std::size_t headerLength) {
  const bool close = m_options.closeAfter >= 0 && count >= m_options.closeAfter;
  const bool reset = m_options.resetAfter >= 0 && count >= m_options.resetAfter;
  if (!close && !reset) {
    return false;
  }
  if (!part.empty() && !m_options.cut.empty()) {
    const std::size_t body = part.size() - headerLength;
    const std::size_t upTo = m_options.cut == "header" ? headerLength / 2 : headerLength + body / 2;
    send(part.data(), upTo);
  }
  if (reset) {
    abortive();
  }
  m_closed = true;
  return true;
}

bool Connection::readRequest(Request& request) {
  std::size_t end = std::string::npos;
  // Reads until the blank line that ends the head; a head that grows past kMaxRequestHeader
  // without one gets a 431.
  while ((end = m_in.find("\r\n\r\n")) == std::string::npos) {
    if (m_in.size() > kMaxRequestHeader) {
      // Defaults are restored before the answer, so finish() uses the default close_notify rather
      // than the previous request's; request is still empty, so simpleAnswer sees no method and
      // closes.
      m_options = m_server.m_config.defaults;
      simpleAnswer(request, "431 Request Header Fields Too Large", "text/plain",
                   "request header too large\n", "Connection: close\r\n");
      return false;
    }
    char buffer[4096];
    const ssize_t got = receiveSome(buffer, sizeof buffer);
    if (got > 0) {
      m_in.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (stopping()) {
        return false;
      }
      continue;
    }
    return false;
  }
  // The head and its blank line are removed from m_in; what follows is the body or the next
  // request.
  const std::string head = m_in.substr(0, end);
  m_in.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  m_options = m_server.m_config.defaults;
  // The request line needs two spaces: "GET /live HTTP/1.1" gives method, target and version. A
  // line with fewer gets a 400 and the connection closes.
  if (s2 == std::string::npos) {
    simpleAnswer(request, "400 Bad Request", "text/plain", "bad request line\n",
                 "Connection: close\r\n");
    return false;
  }
  request.method = line.substr(0, s1);
  request.target = line.substr(s1 + 1, s2 - s1 - 1);
  request.version = line.substr(s2 + 1);
  // Each following line is a header field. Lines without a colon are skipped, names are
  // lower-cased and values trimmed of spaces and tabs, and a repeated name keeps its last value.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string field =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::size_t v = colon + 1;
    while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) {
      ++v;
    }
    std::size_t e = field.size();
    while (e > v && (field[e - 1] == ' ' || field[e - 1] == '\t')) {
      --e;
    }
    request.headers[lower(field.substr(0, colon))] = field.substr(v, e - v);
  }
  // Path and query.
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    std::size_t at = question + 1;
    // '<=' lets the loop reach the item after the last '&'. Empty items, as in "a=1&&b", are
    // skipped, and a name without '=' gets an empty value.
    while (at <= request.target.size()) {
      std::size_t amp = request.target.find('&', at);
      if (amp == std::string::npos) {
        amp = request.target.size();
      }
      const std::string item = request.target.substr(at, amp - at);
      if (!item.empty()) {
        const std::size_t equals = item.find('=');
        std::string name;
        std::string value;
        percentDecode(item.substr(0, equals), name);
        if (equals != std::string::npos) {
          percentDecode(item.substr(equals + 1), value);
        }
        request.query.emplace_back(name, value);
      }
      at = amp + 1;
    }
  }
  // Options apply in query order, so a repeated option keeps its last valid value.
  for (const auto& p : request.query) {
    applyOption(m_options, p.first, p.second, nullptr); // other parameters are the path's own
  }
  if (request.http10()) {
    // HTTP/1.0 has no chunked transfer coding, so the option is dropped for such clients.
    m_options.chunked = false;
  }
  // Body.
  if (const std::string* te = request.header("transfer-encoding")) {
    // Chunked request bodies are not read; the client must send a Content-Length instead.
    if (lower(*te).find("chunked") != std::string::npos) {
      simpleAnswer(request, "411 Length Required", "text/plain", "send a Content-Length\n",
                   "Connection: close\r\n");
      return false;
    }
  }
  long long length = 0;
  if (const std::string* cl = request.header("content-length")) {
    // Content-Length must be a plain number from 0 to kMaxRequestBody; anything else gets a 413
    // and the connection closes.
    if (!parseInteger(*cl, 0, kMaxRequestBody, length)) {
      simpleAnswer(request, "413 Payload Too Large", "text/plain", "bad Content-Length\n",
                   "Connection: close\r\n");
      return false;
    }
  }
  // Reads until Content-Length bytes are buffered; any bytes past the body stay in m_in.
  while (m_in.size() < static_cast<std::size_t>(length)) {
    char buffer[4096];
    const ssize_t got = receiveSome(buffer, sizeof buffer);
    if (got > 0) {
      m_in.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (stopping()) {
        return false;
      }
    } else {
      return false;
    }
  }
  request.body = m_in.substr(0, static_cast<std::size_t>(length));
  m_in.erase(0, static_cast<std::size_t>(length));
  return true;
}

// Returns true only when the connection can carry another request: the client asked to keep it and
// `extra` does not close it. A request with no method, from a malformed or oversized head, always
// closes. It sends through sendRaw, so piece and delay faults do not touch it.
bool Connection::simpleAnswer(const Request& request, const char* status, const std::string& type,
                              const std::string& body, const std::string& extra) {
  const bool keep = request.method.empty() ? false : request.keepAlive();
  std::string head = std::string("HTTP/1.1 ") + status +
                     "\r\nServer: tavrin-sim\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra;
  if (!keep && extra.find("Connection:") == std::string::npos) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return sendRaw(head.data(), head.size()) && sendRaw(body.data(), body.size()) && keep &&
         extra.find("Connection: close") == std::string::npos;
}

// A request carrying session_key is judged only by its signature and needs a Host header. Other
// requests use the configured scheme, which ?auth= may override, and a missing Authorization
// header is refused without a check. On refusal m_challenge gets the scheme's challenge, marked
// stale when the verdict was Stale.
bool Connection::authorised(const Request& request) {
  if (!m_server.m_auth.enabled()) {
    return true;
  }
  if (request.param("session_key") != nullptr) {
    const std::string* host = request.header("host");
    std::string why;
    if (host != nullptr && m_server.m_auth.signedOk(request.target, *host, &why)) {
      return true;
    }
    if (m_server.m_config.verbose) {
      std::fprintf(stderr, "tavrin-sim: signed request refused: %s\n",
                   host == nullptr ? "no Host header" : why.c_str());
    }
    return false;
  }
  Scheme scheme = m_server.m_config.scheme;
  if (const std::string* named = request.param("auth")) {
    parseScheme(*named, scheme);
  }
  const std::string* authorization = request.header("authorization");
  std::string why;
  const Auth::Verdict verdict =
      scheme == Scheme::None ? Auth::Verdict::Ok
                             : (authorization == nullptr
                                    ? Auth::Verdict::Refused
                                    : m_server.m_auth.check(scheme, *authorization, request.method,
                                                            request.target, &why));
  if (verdict == Auth::Verdict::Ok) {
    return true;
  }
  if (m_server.m_config.verbose && authorization != nullptr) {
    std::fprintf(stderr, "tavrin-sim: credentials refused: %s\n", why.c_str());
  }
  m_challenge = m_server.m_auth.challenge(scheme, verdict == Auth::Verdict::Stale);
  return false;
}

// Accepts only POST; an empty key from m_auth.login means the credentials were refused and gets a
// 401 with a JSON error.
bool Connection::login(const Request& request) {
  if (request.method != "POST") {
    return simpleAnswer(request, "405 Method Not Allowed", "text/plain", "use POST\n",
                        "Allow: POST\r\n");
  }
  const std::string key = m_server.m_auth.login(request.body);
  if (key.empty()) {
    return simpleAnswer(request, "401 Unauthorized", "application/json",
                        "{\"error\":\"bad credentials\"}");
  }
  return simpleAnswer(request, "200 OK", "application/json", "{\"session_key\":\"" + key + "\"}");
}

// /redirect?to=TARGET&code=30x answers with Location: TARGET (default "/live")
// before any credentials are asked; loop=1 redirects to itself for ever.
bool Connection::redirect(const Request& request) {
  // A code that is not a number or lies outside 300..399 falls back to 302.
  const long long code = request.number("code", 302, 300, 399);
  std::string location = "/live";
  // loop redirects to the request's own target, query included, so a client that follows it keeps
  // coming back.
  if (request.param("loop") != nullptr) {
    location = request.target;
  } else if (const std::string* to = request.param("to")) {
    location = *to;
  }
  // Control characters, CR and LF among them, would end the Location line early, so such a target
  // gets a 400.
  for (const char c : location) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return simpleAnswer(request, "400 Bad Request", "text/plain", "bad target\n");
    }
  }
  static const std::map<long long, const char*> reasons = {{301, "301 Moved Permanently"},
                                                           {302, "302 Found"},
                                                           {303, "303 See Other"},
                                                           {307, "307 Temporary Redirect"},
                                                           {308, "308 Permanent Redirect"}};
  const auto reason = reasons.find(code);
  // A code missing from the table keeps its number with "Redirect", for example "399 Redirect".
  const std::string status =
      reason != reasons.end() ? reason->second : std::to_string(code) + " Redirect";
  return simpleAnswer(request, status.c_str(), "text/plain", "see " + location + "\n",
                      "Location: " + location + "\r\n");
}

// Returns whether the connection may read another request. Login, redirect and /nothttp are
// answered before any credentials are checked; every other path is authorised first.
bool Connection::handle(Request& request) {
  if (m_server.m_config.verbose) {
    std::fprintf(stderr, "tavrin-sim: %s %s\n", request.method.c_str(), request.target.c_str());
  }
  if (request.path == "/api/authentication_keys") {
    return login(request);
  }
  if (request.path == "/redirect") {
    return redirect(request);
  }
  if (request.path == "/nothttp") {
    notHttp();
    return false;
  }
  // A Basic challenge is set first because a refused signed request returns without setting one,
  // so that 401 still carries a challenge.
  m_challenge = m_server.m_auth.challenge(Scheme::Basic, false);
  if (!authorised(request)) {
    return simpleAnswer(request, "401 Unauthorized", "text/plain", "Unauthorized\n", m_challenge);
  }
  // Other methods are refused only after authorisation has passed.
  if (request.method != "GET" && request.method != "POST") {
    return simpleAnswer(request, "405 Method Not Allowed", "text/plain", "use GET\n",
                        "Allow: GET, POST\r\n");
  }
  const std::string& path = request.path;
  if (path == "/live") {
    return live(request);
  }
  if (path == "/page") {
    return page(request);
  }
  if (path == "/playback") {
    playback(request);
    return false;
  }
  if (path == "/keepalive") {
    keepalive(request);
    return false;
  }
  if (path == "/export") {
    return xml(request, "exportResponse");
  }
  if (path == "/transactions" || path.rfind("/transactions/", 0) == 0) {
    // "/transactions/" is 14 characters, so "/transactions/prev" gives "prev" and "/transactions"
    // gives ""; ?type= overrides the path, and an empty type means next.
    std::string type = path.size() > 14 ? path.substr(14) : "";
    if (const std::string* t = request.param("type")) {
      type = *t;
    }
    if (type.empty()) {
      type = "next";
    }
    if (type != "next" && type != "prev" && type != "seek") {
      return simpleAnswer(request, "404 Not Found", "text/plain", "unknown transaction query\n");
    }
    return xml(request, type + "TransactionResponse");
  }
  return simpleAnswer(request, "404 Not Found", "text/plain", "not found\n");
}

// Returns true only for a finite answer on a kept connection.
bool Connection::live(const Request& request) {
  const StreamOptions& o = m_options;
  std::string error;
  auto pictures = m_server.m_pictures.get(o.width, o.height, o.quality, &error);
  if (!pictures) {
    simpleAnswer(request, "500 Internal Server Error", "text/plain", error + "\n",
                 "Connection: close\r\n");
    return false;
  }
  // A finite answer keeps the connection open for the next request: its end
  // is its length, or its last chunk.
  const bool finite = o.finite && request.keepAlive();
  // A finite answer with endless frames sends 10. When the client will not keep the connection,
  // finite is false, but the 10-frame cap still holds and the answer ends with a close.
  const long long frames = o.finite && o.frames < 0 ? 10 : o.frames;
  const std::string type = o.ctype.empty()
                               ? std::string("multipart/x-mixed-replace; boundary=") + kLiveBoundary
                               : o.ctype;
  std::string lines =
      "Content-Type: " + type + "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
  if (!finite) {
    lines += "Connection: close\r\n";
  }
  // The parts get the resolved frame count rather than the option's -1.
  StreamOptions partOptions = o;
  partOptions.frames = frames;
  const auto parts = std::make_shared<const LiveFrames>(partOptions, std::move(pictures), nowMs());
  std::string head;
  std::string body;
  if (o.chunked) {
    lines += "Transfer-Encoding: chunked\r\n";
  } else if (finite) {
    // A finite answer without chunking declares the sum of every part and the closing; each part
    // is built once here and again when it is sent.
    std::size_t total = parts->closing().size();
    for (long long i = 0; i < frames; ++i) {
      parts->part(i, head, body);
      total += head.size() + body.size();
    }
    lines += "Content-Length: " + std::to_string(total) + "\r\n";
  }
  if (!send(responseHead("200 OK", lines))) {
    return false;
  }
  // t0 is taken after the head has gone out, so frame 0 is due at once.
  Clock::time_point t0 = Clock::now();
  // A paced stream that only sends goes to a pacer thread; the rest is
  // served here.
  if (o.rate > 0 && !finite && o.piece == 0 && o.stallAfter < 0 && m_ssl == nullptr) {
    // When adopt fails, because there is no pacer or its loop has stopped, the stream is served on
    // this thread below. The microsecond count is on the steady clock, as adopt expects.
    if (m_server.adopt(
            m_fd, parts,
            std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count())) {
      m_handedOver = true;
      // false ends run(); serve() then forgets the socket without closing it, because the pacer
      // now owns it.
      return false;
    }
  }
  const int rate = o.rate;
  // With frames < 0 the loop runs until stop, a send failure or a fault.
  for (long long i = 0; frames < 0 || i < frames; ++i) {
    if (o.stallAfter >= 0 && i == o.stallAfter) {
      const Clock::time_point before = Clock::now();
      if (!stall(o.stallMs)) {
        return false;
      }
      // The stall's length is added to t0, so later frames keep their 1/rate spacing instead of
      // rushing out to catch up.
      t0 += Clock::now() - before;
    }
    // Frame i is due at t0 + i*1000000/rate µs: at rate 25, frame 3 is due 120000 µs after t0.
    // Rate 0 sends without waiting.
    if (rate > 0 &&
        !sleepUntil(t0 + std::chrono::microseconds(static_cast<long long>(i * 1000000LL / rate)))) {
      return false;
    }
    parts->part(i, head, body);
    const std::string part = head + body;
    if (faultEnd(i, part, head.size())) {
      return false;
    }
    if (!send(part)) {
      return false;
    }
    m_server.m_framesSent.fetch_add(1, std::memory_order_relaxed);
  }
  // A close or reset due exactly at the frame count ends the stream without its closing.
  if (faultEnd(frames, "", 0)) {
    return false;
  }
  if (!send(parts->closing())) {
    return false;
  }
  return finite;
}

bool Connection::page(const Request& request) {
  const std::string* given = request.param("type");
  const std::string type = given != nullptr ? *given : "text/html";
  // Control characters in the type would break the header block, so such a type gets a 400.
  for (const char c : type) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return simpleAnswer(request, "400 Bad Request", "text/plain", "bad type\n");
    }
  }
  // The body is HTML when the type contains "html"; the given type is sent back either way.
  const std::string body = type.find("html") != std::string::npos
                               ? "<!DOCTYPE html>\n<html><head><title>tavrin-sim</title></head>"
                                 "<body><p>This is a page, not a stream.</p></body></html>\n"
                               : "This is a document, not a stream.\n";
  return simpleAnswer(request, "200 OK", type, body);
}

// After the raw line the connection is held until the client leaves or the server stops; m_closed
// then ends run().
void Connection::notHttp() {
  static const char kReply[] = "HELLO from tavrin-sim: this reply is not HTTP\r\n";
  if (sendRaw(kReply, sizeof kReply - 1)) {
    stall(0); // until the client goes
  }
  m_closed = true;
}

// Answers with a recorded span of a fixed part count and always closes the connection; it ends
// with the closing delimiter unless a fault ends it first.
void Connection::playback(const Request& request) {
  const StreamOptions& o = m_options;
  std::string error;
  const auto pictures = m_server.m_pictures.get(o.width, o.height, o.quality, &error);
  if (!pictures) {
    simpleAnswer(request, "500 Internal Server Error", "text/plain", error + "\n",
                 "Connection: close\r\n");
    return;
  }
  const long long start = request.number("start", 1700000000000LL, 0, 1LL << 50);
  const long long end = request.number("end", start + 4000, 0, 1LL << 50);
  // With rate 0 the span is counted and stamped at 25 frames per second.
  const int rate = o.rate > 0 ? o.rate : 25;
  // count is span*rate/1000, so the default 4000 ms at 25 gives 100 parts; frames caps it, and
  // 100000 caps every answer.
  long long count = end > start ? (end - start) * rate / 1000 : 0;
  if (o.frames >= 0 && count > o.frames) {
    count = o.frames;
  }
  if (count > 100000) {
    count = 100000;
  }
  // Only the exact value "1" turns pacing on, and the same holds for length below.
  const bool paced = request.param("paced") != nullptr && *request.param("paced") == "1";
  // The parts, composed up front when the answer carries a Content-Length.
  auto makePart = [&](long long i, std::size_t* headerLength) {
    std::string picture;
    pictures->frame(o.first + static_cast<std::uint64_t>(i), picture);
    // Part i is stamped start + i*1000/rate ms, so at rate 25 part 10 is 400 ms in.
    const long long time = start + i * 1000 / rate;
    char head[320];
    // lie is added to each part's content-Length. The file name's number is start/1000 plus the
    // whole minutes elapsed, so at rate 25 parts 0..1499 share one name and part 1500 adds 60.
    const int n =
        std::snprintf(head, sizeof head,
                      "--%s\r\ncontent-type: image/jpeg\r\ncontent-Length: %lld\r\ntime: %lld\r\n"
                      "isKeyFrame: true\r\nFile-Name: rec_%lld.mjpg\r\n\r\n",
                      kPlaybackBoundary, static_cast<long long>(picture.size()) + o.lie, time,
                      (start / 1000) + (i / (rate * 60)) * 60);
    *headerLength = static_cast<std::size_t>(n);
    return std::string(head, static_cast<std::size_t>(n)) + picture + "\r\n";
  };
  const std::string closing = std::string("--") + kPlaybackBoundary + "--\r\n";
  std::string lines = std::string("Content-Type: multipart/x-mixed-replace; boundary=") +
                      kPlaybackBoundary + "\r\nConnection: close\r\n";
  const bool withLength = request.param("length") != nullptr && *request.param("length") == "1";
  // withLength builds every part once to measure it and again to send it; the total covers the
  // parts and the closing and is also shifted by lie.
  if (withLength) {
    std::size_t total = closing.size();
    for (long long i = 0; i < count; ++i) {
      std::size_t h = 0;
      total += makePart(i, &h).size();
    }
    lines += "Content-Length: " + std::to_string(static_cast<long long>(total) + o.lie) + "\r\n";
  }
  if (!send(responseHead("200 OK", lines))) {
    return;
  }
  const Clock::time_point t0 = Clock::now();
  for (long long i = 0; i < count; ++i) {
    // Unlike in /live, a stall here does not move t0, so paced parts that fell due during it are
    // sent at once afterwards.
    if (o.stallAfter >= 0 && i == o.stallAfter && !stall(o.stallMs)) {
      return;
    }
    if (paced && !sleepUntil(t0 + std::chrono::microseconds(i * 1000000LL / rate))) {
      return;
    }
    std::size_t headerLength = 0;
    const std::string part = makePart(i, &headerLength);
    if (faultEnd(i, part, headerLength)) {
      return;
    }
    if (!send(part)) {
      return;
    }
    m_server.m_framesSent.fetch_add(1, std::memory_order_relaxed);
  }
  // The closing is sent only when no close or reset is due at count.
  if (!faultEnd(count, "", 0)) {
    send(closing);
  }
}

// Builds the whole body first, then sends it either plain with a Content-Length or chunked; an
// abort fault sends only a prefix. Returns whether the connection stays open.
bool Connection::xml(const Request& request, const std::string& root) {
  const long long items = request.number("items", 12, 0, 100000);
  const long long sources = request.number("sources", 3, 1, 1000);
  const long long start = request.number("start", 1700000000000LL, 1, 1LL << 50);
  const long long step = request.number("step", 1000, 1, 1LL << 30);
  const bool error = request.param("error") != nullptr && *request.param("error") == "1";
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">\n";
  if (error) {
    body += "  <errorCode>404</errorCode>\n  <errorMessage>no recording in range</errorMessage>\n";
  } else {
    body += "  <transactionList>\n";
    // Items of several sources, newest first and sources interleaved, so a
    // reader has to sort them by source and time.
    for (long long i = items - 1; i >= 0; --i) {
      // Item i belongs to source s = i % sources, with server sources - s and device 1 or 2 by the
      // parity of s: with 3 sources, item 4 has s 1, server 2, device 2.
      const long long s = i % sources;
      const long long server = sources - s;
      const long long device = 1 + (s % 2);
      const long long t = start + i * step;
      const std::string text = "transaction " + std::to_string(i) + " of server " +
                               std::to_string(server) + " device " + std::to_string(device);
      // The item text is base64-encoded, three bytes to four characters of kB64, with '=' filling
      // the last group: 35 bytes give 48 characters ending in one '='.
      static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string content;
      for (std::size_t k = 0; k < text.size(); k += 3) {
        const unsigned long g =
            (static_cast<unsigned char>(text[k]) << 16) |
            (k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) << 8 : 0) |
            (k + 2 < text.size() ? static_cast<unsigned char>(text[k + 2]) : 0);
        content += kB64[(g >> 18) & 63];
        content += kB64[(g >> 12) & 63];
        content += k + 1 < text.size() ? kB64[(g >> 6) & 63] : '=';
        content += k + 2 < text.size() ? kB64[g & 63] : '=';
      }
      // Each item has two lineInfo spans that split the text at its half, timed at t and t+step/4;
      // the item ends at t+step/2.
      body += "    <item>\n      <sourceNodeId><server>" + std::to_string(server) +
              "</server><device>" + std::to_string(device) + "</device></sourceNodeId>\n" +
              "      <startTime>" + std::to_string(t) + "</startTime>\n      <endTime>" +
              std::to_string(t + step / 2) + "</endTime>\n      <content>" + content +
              "</content>\n      <lineInfoList>\n" + "        <lineInfo><time>" +
              std::to_string(t) + "</time><startPos>0</startPos><endPos>" +
              std::to_string(text.size() / 2) + "</endPos></lineInfo>\n" +
              "        <lineInfo><time>" + std::to_string(t + step / 4) + "</time><startPos>" +
              std::to_string(text.size() / 2) + "</startPos><endPos>" +
              std::to_string(text.size()) + "</endPos></lineInfo>\n      </lineInfoList>\n" +
              "    </item>\n";
    }
    body += "  </transactionList>\n";
  }
  body += "</" + root + ">\n";

  const bool keep = request.keepAlive();
  std::string lines = "Content-Type: text/xml; charset=utf-8\r\n";
  if (!keep) {
    lines += "Connection: close\r\n";
  }
  std::string payload;
  if (m_options.chunked) {
    lines += "Transfer-Encoding: chunked\r\n";
    // Chunks default to 512 bytes: a 1300-byte body goes out as 512, 512 and 276, then the zero
    // chunk.
    const long long chunk = request.number("chunk_size", 512, 1, 1 << 20);
    for (std::size_t at = 0; at < body.size(); at += static_cast<std::size_t>(chunk)) {
      const std::string piece = body.substr(at, static_cast<std::size_t>(chunk));
      payload += hexSize(piece.size()) + piece + "\r\n";
    }
    payload += "0\r\n\r\n";
  } else {
    // lie shifts only the declared length; the body itself is unchanged.
    lines +=
        "Content-Length: " + std::to_string(static_cast<long long>(body.size()) + m_options.lie) +
        "\r\n";
    payload = body;
  }
  const std::string head = responseHead("200 OK", lines);
  // An abort sends up to the cut and then ends the connection: half the head with cut=header,
  // otherwise the head and half the payload. A reset abort makes the close an RST.
  if (!m_options.abort.empty()) {
    const std::string whole = head + payload;
    const std::size_t upTo =
        m_options.cut == "header" ? head.size() / 2 : head.size() + payload.size() / 2;
    send(whole.data(), upTo);
    if (m_options.abort == "reset") {
      abortive();
    }
    m_closed = true;
    return false;
  }
  if (!send(head) || !send(payload)) {
    return false;
  }
  return keep;
}

// Heartbeat i, the number and a blank line, is due i intervals after the answer head. The checks
// run before each heartbeat, so close_after, stall_after and frames all count heartbeats already
// sent: frames 3 sends 1, 2 and 3 and then ends.
void Connection::keepalive(const Request&) {
  static const char kAnswer[] = "HTTP/1.0 200 OK\r\n\r\n";
  if (!send(kAnswer, sizeof kAnswer - 1)) {
    return;
  }
  const Clock::time_point t0 = Clock::now();
  for (long long i = 1;; ++i) {
    if (faultEnd(i - 1, "", 0)) {
      return;
    }
    if (m_options.stallAfter >= 0 && i - 1 == m_options.stallAfter && !stall(m_options.stallMs)) {
      return;
    }
    if (m_options.frames >= 0 && i > m_options.frames) {
      return;
    }
    if (!sleepUntil(t0 + std::chrono::milliseconds(i * m_options.heartbeatMs))) {
      return;
    }
    const std::string record = std::to_string(i) + "\r\n\r\n";
    if (!send(record)) {
      return;
    }
  }
}

void Connection::run() {
  if (m_server.m_tls != nullptr && !acceptTls()) {
    m_reset = true; // nothing to notify on a connection without TLS
    return;
  }
  // Requests are served one after another until the server stops, m_closed is set, a read fails or
  // a handler ends the connection.
  while (!stopping() && !m_closed) {
    Request request;
    if (!readRequest(request)) {
      break;
    }
    if (!handle(request)) {
      break;
    }
  }
}

Server::Server(ServerConfig config)
    : m_config(std::move(config)), m_auth(m_config.user, m_config.password, m_config.auth) {
  m_auth.setNonceLifetime(m_config.nonceSeconds);
}

// The pacers are destroyed first, before the TLS context and the listeners are released.
Server::~Server() {
  m_pacers.clear();
  if (m_tls != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
  }
  if (m_listener >= 0) {
    close(m_listener);
  }
  if (m_listener6 >= 0) {
    close(m_listener6);
  }
}

bool Server::listen() {
  // TLS is set up only once; a later listen() reuses the context.
  if (!m_config.tlsCert.empty() && m_tls == nullptr && !setUpTls()) {
    return false;
  }
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) {
    m_error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_config.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 1024) != 0) {
    m_error =
        "bind/listen on 127.0.0.1:" + std::to_string(m_config.port) + ": " + std::strerror(errno);
    close(m_listener);
    m_listener = -1;
    return false;
  }
  socklen_t length = sizeof address;
  // With port 0 the kernel picks the port; getsockname reads it back for port() and for the IPv6
  // bind.
  getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // The same port on the IPv6 loopback, where the machine has one; IPv4
  // alone serves otherwise.
  m_listener6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener6 >= 0) {
    setsockopt(m_listener6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // V6ONLY keeps the IPv6 socket off IPv4, so both listeners can hold the same port.
    setsockopt(m_listener6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(m_port);
    address6.sin6_addr = in6addr_loopback;
    if (bind(m_listener6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) != 0 ||
        ::listen(m_listener6, 1024) != 0) {
      close(m_listener6);
      m_listener6 = -1;
    }
  }
  return true;
}

// Called once per served connection; the last thread out wakes run()'s wait for m_threads to reach
// zero. With closeIt false, a handed-over socket is left to its pacer.
void Server::untrack(int fd, bool closeIt) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_connections.erase(fd);
  if (closeIt) {
    close(fd); // under the lock: stop() never shuts down a reused number
  }
  if (--m_threads == 0) {
    m_idle.notify_all();
  }
}

// Runs on the connection's own thread; a socket a pacer took is neither notified nor closed here.
void Server::serve(int fd) {
  Connection connection(*this, fd);
  connection.run();
  if (connection.handedOver()) {
    untrack(fd, false);
    return;
  }
  connection.finish();
  untrack(fd, true);
}

// Picks the pacer with the fewest streams, the first one on a tie. Returns false when there are no
// pacers, and the caller then serves the stream itself.
bool Server::adopt(int fd, std::shared_ptr<const LiveFrames> frames, std::int64_t t0Us) {
  LivePacer* best = nullptr;
  for (const auto& pacer : m_pacers) {
    if (best == nullptr || pacer->load() < best->load()) {
      best = pacer.get();
    }
  }
  return best != nullptr && best->adopt(fd, std::move(frames), t0Us);
}

bool Server::setUpTls() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    m_error = "TLS: no context";
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, m_config.tlsCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, m_config.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    m_error = "TLS certificate " + m_config.tlsCert + " or key " + m_config.tlsKey + ": " + text;
    SSL_CTX_free(ctx);
    return false;
  }
  // Partial writes let SSL_write return a count the way send() does, and the moving-buffer mode
  // lets a write retried after WANT_WRITE come from another address; sendRaw's loop relies on
  // both.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  m_tls = ctx;
  return true;
}

void Server::run(const std::atomic<bool>* stopFlag) {
  // One pacer per core unless told: each wakes for the frames due on its
  // streams.
  const unsigned count = m_config.pacers > 0
                             ? static_cast<unsigned>(m_config.pacers)
                             : std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  // Pacers are started until the count is reached or one fails to start; with none, every stream
  // stays on its connection thread.
  while (m_pacers.size() < count) {
    auto pacer = std::make_unique<LivePacer>(m_framesSent);
    std::string why;
    if (!pacer->start(&why)) {
      std::fprintf(stderr, "tavrin-sim: %s; live streams keep their threads\n", why.c_str());
      break;
    }
    m_pacers.push_back(std::move(pacer));
  }
  while (!m_stop.load() && (stopFlag == nullptr || !stopFlag->load())) {
    struct pollfd p[2] = {{m_listener, POLLIN, 0}, {m_listener6, POLLIN, 0}};
    // The 100 ms poll lets the loop check both stop flags; a quiet or failed poll just loops
    // again.
    if (poll(p, m_listener6 >= 0 ? 2 : 1, 100) <= 0) {
      continue;
    }
    // One connection is taken per wake-up, from IPv4 when both listeners are ready; the other is
    // taken on the next pass.
    const int listener = (p[0].revents & POLLIN) != 0 ? m_listener : m_listener6;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // When descriptors or memory run out, accept keeps failing while poll reports the listener
      // ready, so the loop pauses 50 ms instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // out of descriptors
      }
      continue;
    }
    // Short socket time-outs let every blocked send or receive notice stop().
    struct timeval tv {
      0, 200000
    };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    // Small writes, such as pieces and heads, go out at once rather than waiting to be coalesced.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      // The socket is tracked and counted before its thread exists, so a stop that begins at once
      // still shuts it down and waits for that thread.
      std::lock_guard<std::mutex> guard(m_mutex);
      m_connections.insert(fd);
      ++m_threads;
    }
    try {
      std::thread([this, fd] { serve(fd); }).detach();
    } catch (const std::exception&) {
      untrack(fd, true); // no thread: refuse this one
    }
  }
  m_stop.store(true);
  // shutdown wakes every thread blocked on its socket, and run then waits until the last untrack
  // brings m_threads to zero. Handed-over sockets are no longer tracked, so the pacers close them
  // when stopped.
  std::unique_lock<std::mutex> lock(m_mutex);
  for (int fd : m_connections) {
    shutdown(fd, SHUT_RDWR);
  }
  m_idle.wait(lock, [this] { return m_threads == 0; });
  lock.unlock();
  for (const auto& pacer : m_pacers) {
    pacer->stop(); // closes the streams it holds
  }
}

} // namespace tavrin_sim
