/*
 * Drives an HttpClientReader over a real loopback TCP connection and records all it reports.
 * Recorder takes connection states and read events, keeping each event and a text trace line under
 * one mutex for other threads to wait on. It answers buffer renewal requests by allocating,
 * filling, copying and attaching a new buffer. FakeXml and FakeMime add trace lines when parsed.
 * cut splits bytes into pieces. Session connects a TcpConnect to a LoopbackServer, finds this
 * process's client socket and sends one piece at a time, each time waiting until the socket holds
 * no unread bytes and every begun receive has ended.
 */
#include "http_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/readers/http_client_reader.h"

namespace http_test {

using Tavrin::HttpClientReader;
using Tavrin::RenewBufferRequest;
using Tavrin::StreamReader;

// ---- Recorder -------------------------------------------------------------------

void Recorder::notifyStateChanged() {
  // The pointer is null before Session stores it and after Session::end clears it. Changes in
  // those windows are not recorded.
  Tavrin::TcpConnect* connection = this->connection.load();
  if (connection == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  m_states.push_back(connection->state());
  m_changed.notify_all();
}

// Every event is kept as a RawEvent, but only some add a trace line. A non-release renewal adds
// none.
void Recorder::notifyReadEvent(StreamReader* reader, int event, void* data) {
  RawEvent raw;
  raw.type = reader->getType();
  raw.event = event;
  std::string line;
  switch (event) {
  case HttpClientReader::READ_PARSE_DONE:
    line = "done";
    break;
  case HttpClientReader::READ_KEEPALIVE:
    line = "keepalive";
    break;
  case HttpClientReader::READ_HTTP_ERROR:
    // For HTTP errors the data is a pointer to the int status.
    raw.status = *static_cast<int*>(data);
    line = "status " + std::to_string(raw.status);
    break;
  case HttpClientReader::READ_SYNTAX_ERROR:
    // The text is read as a C string, so it ends at its first NUL byte.
    raw.text = data != nullptr ? static_cast<const char*>(data) : "(null)";
    line = "syntax '" + printable(raw.text) + "'";
    break;
  case HttpClientReader::READ_RENEW_BUFFER: {
    auto* request = static_cast<RenewBufferRequest*>(data);
    raw.used = request->used;
    raw.required = request->required;
    raw.release = request->release;
    raw.hadBuffer = request->buffer != nullptr;
    if (request->release) {
      line = "release";
    }
    // With ignoreRenew the request is recorded but no buffer is attached.
    if (ignoreRenew.load()) {
      break;
    }
    std::uint32_t size = request->required;
    // Releases get exactly the required size. Otherwise shortBy is subtracted: with required
    // 10100, 1 gives 10099 and -500 gives 10600.
    const int delta = request->release ? 0 : shortBy.load();
    size = static_cast<std::uint32_t>(static_cast<std::int64_t>(size) - delta);
    Tavrin::IAllocator& allocator = Tavrin::theExtBufMgrAllocator();
    unsigned char* buffer = allocator.alloc(size);
    if (buffer != nullptr) {
      // Bytes past the copied part repeat this 5-byte pattern rather than being zero, so a reader
      // that reads past what it received shows it.
      static const char kGarbage[] = "\r\n\r\n:";
      for (std::uint32_t i = 0; i < size; ++i) {
        buffer[i] = static_cast<unsigned char>(kGarbage[i % 5]);
      }
      if (request->used > 0 && request->buffer != nullptr) {
        // At most the new size is copied, so a short buffer cuts the bytes already held.
        std::memcpy(buffer, request->buffer, std::min(request->used, size));
      }
    }
    // The old buffer is freed even when the new allocation failed.
    allocator.free(reinterpret_cast<unsigned char*>(request->buffer));
    // A failed allocation attaches a null buffer of length 0.
    StreamReader::Message message{buffer, buffer != nullptr ? size : 0, StreamReader::MSG_ATTACH,
                                  StreamReader::ATTACH_BUFFER};
    reader->notify(&message);
    break;
  }
  default:
    line = std::string(reader->getType()) + " event " + std::to_string(event);
    break;
  }
  // The lock covers only the record. The attach above runs unlocked, so the reader may call back
  // in.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_raw.push_back(raw);
  if (!line.empty()) {
    m_trace.push_back(line);
  }
  m_changed.notify_all();
}

void Recorder::add(const std::string& line) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_trace.push_back(line);
  m_changed.notify_all();
}

// Returns false if fewer lines are there when the timeout runs out.
bool Recorder::waitForTrace(size_t lines, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_trace.size() >= lines; });
}

std::vector<std::string> Recorder::trace() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_trace;
}

std::vector<RawEvent> Recorder::raw() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_raw;
}

std::vector<int> Recorder::states() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_states;
}

int Recorder::count(int event) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<int>(std::count_if(m_raw.begin(), m_raw.end(),
                                        [&](const RawEvent& e) { return e.event == event; }));
}

bool Recorder::waitForState(int state, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // True once the state has been seen at any time, even if the connection has left it since.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::find(m_states.begin(), m_states.end(), state) != m_states.end();
  });
}

// States are kept, since they come from the connection, not from a test step.
void Recorder::clear() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_trace.clear();
  m_raw.clear();
}

// ---- Stand-in children ------------------------------------------------------------

void FakeXml::parse() {
  parses.fetch_add(1);
  // Records the whole attached buffer, whatever the read position.
  m_recorder->add("xml " + std::to_string(m_bufferLength) + " '" +
                  printable(std::string(m_buffer, m_bufferLength)) + "'");
}

void FakeMime::parse() {
  parses.fetch_add(1);
  // A read position outside the buffer is reported as "mime overrun" instead of being read.
  if (m_readPos < 0 || static_cast<std::uint32_t>(m_readPos) > m_bufferLength) {
    m_recorder->add("mime overrun");
    return;
  }
  // Only a full buffer is traced, so many parses of a growing body give one line.
  if (static_cast<std::uint32_t>(m_readPos) == m_bufferLength) {
    m_recorder->add("mime " + std::to_string(m_bufferLength) + " '" +
                    printable(std::string(m_buffer, m_bufferLength)) + "'");
  }
}

void FakeMime::notify(Message* message) {
  // The base handler processes the attach, so getBuffer shows what the reader passed on.
  handleBaseNotification(message);
  if (message != nullptr && message->code == MSG_CONTROL) {
    controls.fetch_add(1);
  }
}

// ---- Splitting ------------------------------------------------------------------

const char* splitName(Split split) {
  switch (split) {
  case Split::WHOLE:
    return "whole";
  case Split::BYTES:
    return "byte by byte";
  case Split::RANDOM:
    return "random";
  }
  return "?";
}

std::vector<std::string> cut(const std::string& bytes, Split split, unsigned seed,
                             size_t maxPiece) {
  std::vector<std::string> pieces;
  // An empty input still gives one empty piece here. In the other modes it gives none.
  if (split == Split::WHOLE) {
    pieces.push_back(bytes);
    return pieces;
  }
  // The same seed always gives the same pieces. maxPiece 0 is taken as 1, and the last piece is
  // cut to what is left.
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> length(1, std::max<size_t>(maxPiece, 1));
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = split == Split::BYTES ? 1 : std::min(length(random), bytes.size() - at);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

// ---- Session --------------------------------------------------------------------

namespace {

unsigned short peerPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Anything other than a connected IPv4 socket gives port 0.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

unsigned short localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// The descriptor of this process's TCP socket connected to 127.0.0.1:port
// from another port (the client end), or -1.
int findClientSocket(unsigned short port) {
  // Walks this process's open descriptors. Linux only.
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) {
    return -1;
  }
  int found = -1;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not numbers and the descriptor of the directory being read.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) {
      continue;
    }
    struct stat info {};
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      continue;
    }
    // The client end's peer is the server port. A socket whose own port is the server port is not
    // taken. The first match wins.
    if (peerPort(static_cast<int>(fd)) == port && localPort(static_cast<int>(fd)) != port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(folder);
  return found;
}

// Polls every 50 microseconds until the condition holds, or gives up after timeoutMs (10 s by
// default).
template <class Condition> bool waitUntil(Condition condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

} // namespace

Session::Session(Recorder& recorder, StreamReader* root, std::atomic<int>& begun,
                 std::atomic<int>& ended, unsigned short port)
    : m_recorder(recorder), m_begun(begun), m_ended(ended),
      m_server(tavrin_test::LoopbackServer::READ_ALL) {
  // With port 0 the own loopback server must be running. On every failure m_error tells why and
  // the session is not marked ready.
  if (port == 0 && !m_server.ok()) {
    m_error = "no loopback server";
    return;
  }
  m_connection = new Tavrin::TcpConnect(&recorder, root, "http-test");
  // Stored before connect so that the STATE_CONNECTED change is recorded for the wait below.
  recorder.connection.store(m_connection);
  m_connection->connect("127.0.0.1", port != 0 ? port : m_server.port(), false, -1);
  if (!recorder.waitForState(Tavrin::TcpConnect::STATE_CONNECTED)) {
    m_error = "not connected";
    return;
  }
  if (port != 0) {
    // The client descriptor is found only with the own server, and deliver needs it.
    m_ready = true; // an outside server: no piece-by-piece delivery
    return;
  }
  if (!m_server.waitForAccepted(1)) {
    m_error = "not accepted";
    return;
  }
  // Retried because the connected socket may not be visible yet when the accept is seen.
  if (!waitUntil([&] { return (m_clientFd = findClientSocket(m_server.port())) >= 0; })) {
    m_error = "client socket not found";
    return;
  }
  m_ready = true;
}

Session::~Session() { end(); }

void Session::end() {
  if (m_connection == nullptr) {
    return;
  }
  // Cleared first so that drained() fails at once from here on.
  m_clientFd = -1;
  m_connection->disconnect();
  m_connection->destroy();
  m_connection = nullptr;
  // Later state changes of the dying connection are then not recorded.
  m_recorder.connection.store(nullptr);
}

// True only when the client socket holds no unread bytes (FIONREAD), some receive began after
// begunBefore, and every begun receive has ended. Example: begunBefore 3, begun 4, ended 4, unread
// 0 gives true.
bool Session::drained(int begunBefore) {
  if (m_clientFd < 0) {
    return false;
  }
  int unread = 0;
  if (ioctl(m_clientFd, FIONREAD, &unread) != 0) {
    return false;
  }
  const int ended = m_ended.load();
  return unread == 0 && m_begun.load() > begunBefore && m_begun.load() == ended;
}

bool Session::deliver(const std::string& piece) {
  if (!m_ready || m_clientFd < 0) {
    return false;
  }
  // Counted before sending, so the receive of this piece is the one that raises begun.
  const int before = m_begun.load();
  handOver();
  m_server.sendToClients(piece);
  return waitUntil([&] { return drained(before); });
}

bool Session::deliverAll(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (!deliver(piece)) {
      return false;
    }
  }
  return true;
}

bool Session::quiet() {
  return waitUntil([&] { return m_begun.load() == m_ended.load(); });
}

bool Session::settle() {
  // Any begun count is above -1, so this waits only for no unread bytes and no receive in
  // progress.
  return waitUntil([&] { return drained(-1); });
}

// ---- Wire cases -------------------------------------------------------------------

} // namespace http_test
