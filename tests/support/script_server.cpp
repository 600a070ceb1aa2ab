/*
 * Serves one scripted TCP connection from a background thread started by the constructor. run()
 * accepts a single client, can first collect its request up to the empty line, then sends the
 * script piece by piece. After each piece it waits until tcpWaitDrained reports the client's
 * receive queue empty. The destructor sets m_stop, which every loop in run() checks between polls
 * of at most 10 ms, joins the thread and reports a test failure when pacing was lost. m_request
 * reaches other threads through m_sent, so request() returns it only once the thread has stored
 * m_sent.
 */
#include "support/script_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "support/tcp_table.h"

namespace tavrin_test {

namespace {
// How long the client may take to read one piece: generous, for loaded
// machines and sanitizer builds.
constexpr int kPieceReadMs = 20000;
} // namespace

// RANDOM draws from an mt19937 seeded with `seed`, so one seed always gives one split. The last
// piece is clipped so the sizes add up to exactly `total`: total 70 drawing 64 and then 40 gives
// 64 and 6. For total 0, WHOLE gives one zero-size piece and the others an empty list.
std::vector<std::size_t> ScriptServer::pieces(std::size_t total, Split split, unsigned seed) {
  std::vector<std::size_t> sizes;
  if (split == WHOLE) {
    sizes.push_back(total);
    return sizes;
  }
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::size_t> length(1, 64);
  for (std::size_t done = 0; done < total;) {
    const std::size_t size = split == BYTE_BY_BYTE ? 1 : std::min(length(generator), total - done);
    sizes.push_back(size);
    done += size;
  }
  return sizes;
}

ScriptServer::ScriptServer(std::string script, std::vector<std::size_t> pieceSizes, bool closeAtEnd,
                           bool awaitRequest)
    : m_script(std::move(script)), m_pieces(std::move(pieceSizes)), m_closeAtEnd(closeAtEnd),
      m_awaitRequest(awaitRequest) {
  // On any failure the constructor returns with m_listener still -1 and no thread, so ok() is
  // false and the destructor has nothing to join.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 lets the kernel choose; getsockname then reads the chosen port back into
  // `address`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return;
  }
  m_listener = fd;
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer() {
  m_stop.store(true);
  if (m_thread.joinable()) {
    m_thread.join();
  }
  if (m_listener >= 0) {
    close(m_listener);
  }
  if (m_paceLost.load()) {
    ADD_FAILURE() << "script server: a piece was not read by the client in time; the pieces "
                     "after it were not sent";
  }
}

std::string ScriptServer::request() const { return m_sent.load() ? m_request : std::string(); }

void ScriptServer::run() {
  int client = -1;
  // Polling with a 10 ms timeout instead of blocking in accept lets the destructor's m_stop end
  // the wait when no client ever connects.
  while (!m_stop.load() && client < 0) {
    pollfd listening{m_listener, POLLIN, 0};
    if (poll(&listening, 1, 10) > 0) {
      client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  if (client < 0) {
    return;
  }
  const int on = 1;
  // TCP_NODELAY makes a small piece leave at once instead of being held back to merge with the
  // next one.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  // The client's port, together with m_port, names the client's socket for tcpWaitDrained.
  getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  const unsigned short clientPort = ntohs(peer.sin_port);

  if (m_awaitRequest) {
    std::string request;
    char buffer[1024];
    // The request ends at the first empty line; bytes after it in the same recv stay in m_request.
    // If the client closes or recv fails, the wait ends with a partial request and the script is
    // sent anyway.
    while (!m_stop.load() && request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 10) <= 0) {
        continue;
      }
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    m_request = request;
  }

  std::size_t offset = 0;
  std::size_t index = 0;
  while (!m_stop.load() && offset < m_script.size()) {
    // Once pieceSizes is used up, the rest goes as one piece; a size larger than what is left is
    // clipped to it.
    std::size_t size = index < m_pieces.size() ? m_pieces[index++] : m_script.size() - offset;
    size = std::min(size, m_script.size() - offset);
    std::size_t done = 0;
    while (done < size && !m_stop.load()) {
      const ssize_t n = send(client, m_script.data() + offset + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (done < size) {
      break; // the client went away
    }
    offset += size;
    // Let the client read this piece before the next one arrives; sent
    // anyway, the two could reach the client as one, so the script stops.
    if (!tcpWaitDrained(clientPort, m_port, kPieceReadMs, client)) {
      m_paceLost.store(true);
      break;
    }
  }
  // Stored after the send loop ends for any reason, which also makes m_request visible to
  // request().
  m_sent.store(true);
  if (m_closeAtEnd) {
    close(client);
    return;
  }
  // While the connection stays open, the thread reads and drops whatever the client sends, until
  // the client closes or the destructor stops the server.
  while (!m_stop.load()) {
    pollfd idle{client, POLLIN, 0};
    if (poll(&idle, 1, 10) > 0) {
      char buffer[256];
      if (recv(client, buffer, sizeof buffer, 0) <= 0) {
        break;
      }
    }
  }
  close(client);
}

} // namespace tavrin_test
