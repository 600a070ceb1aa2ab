// TcpConnect with TLS against nginx (ssl) on 127.0.0.1: the handshake runs
// in STATE_CONNECTING and STATE_CONNECTED comes once the certificate was
// accepted; several answers on one connection, ended by nginx's
// close_notify (a clean end); a large file byte for byte (more than
// OpenSSL's read-ahead holds, read 4 KiB per parse); records cut into pieces
// of a few bytes by a relay give the same bytes. (A close without
// close_notify: tests/client/https_test.cpp, with the simulator.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/tls_certificates.h"
#include "tavrin/protocol/tls_options.h"

namespace {

using Tavrin::TcpConnect;
using Tavrin::TlsFailureKind;
using Tavrin::TlsOptions;
using tavrin_test::ConnectionHolder;
using tavrin_test::LogCapture;
using tavrin_test::NginxServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;
using tavrin_test::TlsCertificates;

// Bytes come from a linear congruential step with a fixed seed, so the file written into nginx's
// html folder and the expected body are built separately but are equal. Each byte is the top 8
// bits of the 32-bit state after one step, and unsigned arithmetic wraps the state modulo 2^32.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A relay on 127.0.0.1 between one client and `upstream`: every byte is
// passed on in pieces of 1 to 7 bytes, each its own send with Nagle off and
// a short pause, so TLS records reach the client cut at arbitrary points.
class SplittingRelay {
public:
  // sin_port stays 0 from value-initialisation, so the kernel picks a free loopback port, and
  // getsockname reads it back into m_port. The thread starts last, after the listener exists.
  explicit SplittingRelay(unsigned short upstream) : m_upstream(upstream) {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listener, 4);
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // Each polling loop in serve and pass checks m_stop at its next 50 ms poll timeout, so join
  // returns even if no client ever connected.
  ~SplittingRelay() {
    m_stop.store(true);
    m_thread.join();
    close(m_listener);
  }
  unsigned short port() const { return m_port; }

private:
  // Exactly one client is accepted, and each accepted client gets its own upstream connection to
  // m_upstream. Waiting in 50 ms polls instead of a blocking accept lets the destructor stop the
  // relay at any time.
  void serve() {
    pollfd p{m_listener, POLLIN, 0};
    while (!m_stop.load() && poll(&p, 1, 50) <= 0) {
    }
    if (m_stop.load()) {
      return;
    }
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_upstream);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(server);
      return;
    }
    const int one = 1;
    // With Nagle off, each few-byte send leaves as its own segment instead of being merged with
    // the next one.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The lambda captures client and server by reference, which stays valid because both
    // directions finish before the join and the closes below.
    std::thread up([&] { pass(client, server); });
    pass(server, client);
    up.join();
    close(client);
    close(server);
  }
  // Until either side ends or the relay stops.
  void pass(int from, int to) {
    // On a read error or end from `from`, only the write side of `to` is shut, so the other
    // direction keeps relaying until its own end.
    char buffer[4096];
    int piece = 0;
    while (!m_stop.load()) {
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      const ssize_t got = recv(from, buffer, sizeof buffer, 0);
      if (got <= 0) {
        shutdown(to, SHUT_WR);
        return;
      }
      for (ssize_t at = 0; at < got;) {
        // piece keeps counting across reads, so sizes cycle 1, 2, …, 7, 1, …; for example, piece 6
        // gives 7 bytes and piece 7 gives 1. Each size is capped at the bytes left in this read.
        const ssize_t n = std::min<ssize_t>(1 + piece++ % 7, got - at);
        if (send(to, buffer + at, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          return;
        }
        at += n;
        // The pause lets each piece arrive as its own read on the client, so TLS records are
        // parsed from fragments.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }

  unsigned short m_upstream;
  unsigned short m_port = 0;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class TlsConnectTest : public ::testing::Test {
protected:
  // Runs once for the suite. When nginx is missing or certificate creation fails, started stays
  // false (and nginx or certificates may stay null), and SetUp skips or fails every test before
  // they are used.
  static void SetUpTestSuite() {
    if (NginxServer::binary().empty()) {
      return;
    }
    certificates = new TlsCertificates();
    if (!certificates->ok()) {
      return;
    }
    nginx = new NginxServer();
    nginx->setSsl(certificates->certificate("server"), certificates->key("server"));
    nginx->writeFile("html/small.txt", patterned(20000));
    // 4 << 20 is 4 MiB, far more than one read-ahead buffer, so the body is drained over many
    // parses.
    nginx->writeFile("html/big.bin", patterned(4 << 20));
    started = nginx->start();
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
    delete certificates;
    certificates = nullptr;
  }
  void SetUp() override {
    if (NginxServer::binary().empty()) {
      GTEST_SKIP() << "nginx is not installed";
    }
    // certificates is non-null here, because a non-empty binary path means SetUpTestSuite created
    // it.
    ASSERT_TRUE(certificates->ok()) << certificates->error();
    ASSERT_TRUE(started) << nginx->lastError();
  }

  // The CA file belongs to the generated certificates, so the server certificate is verified
  // against it before STATE_CONNECTED.
  static TlsOptions verified() {
    TlsOptions options;
    options.enabled = true;
    options.caFile = certificates->ca();
    return options;
  }

  // A request with close set asks nginx to close after answering. That close produces the
  // STATE_CLOSED the tests wait for.
  static std::string get(const std::string& path, bool close = false) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  }

  // SocketSend updates length to the bytes it took. The loop retries partial sends and EAGAIN up
  // to 1000 times and stops on any other error, and the expectation then shows how much went out.
  static void send(TcpConnect* connection, const std::string& request) {
    size_t sent = 0;
    for (int tries = 0; sent < request.size() && tries < 1000; ++tries) {
      size_t length = request.size() - sent;
      const int status = connection->SocketSend(request.data() + sent, &length);
      sent += length;
      if (status != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(status)) {
        break;
      }
    }
    EXPECT_EQ(sent, request.size());
  }

  // Returns everything after the first blank line, or an empty string when there is none. This is
  // enough because each test that uses it sends a single request with Connection: close.
  static std::string body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  }

  LogCapture log;
  static TlsCertificates* certificates;
  static NginxServer* nginx;
  static bool started;
};

TlsCertificates* TlsConnectTest::certificates = nullptr;
NginxServer* TlsConnectTest::nginx = nullptr;
bool TlsConnectTest::started = false;

TEST_F(TlsConnectTest, HandshakeInConnectingThenSeveralAnswersOnOneConnection) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setTls(verified());
  EXPECT_TRUE(connection->usesTls());
  connection->connect("127.0.0.1", nginx->port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  // The first recorded state being CONNECTING shows that the handshake ran before CONNECTED was
  // reported.
  EXPECT_EQ(protocol.states().front(), TcpConnect::STATE_CONNECTING);
  EXPECT_EQ(connection->getTlsHandshakes(), 1u);
  // Three requests are pipelined in one send, and only the last asks for close, so all three
  // answers share one TLS connection.
  send(connection.get(), get("/small.txt") + get("/small.txt") + get("/small.txt", true));
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED, 1, 20000)) << reader.received().size();
  const std::string received = reader.received();
  std::size_t answers = 0;
  // Each search restarts one byte after the previous match, so every status line is counted once.
  for (std::size_t at = received.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = received.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u);
  // nginx ends with close_notify: a clean end, no TLS failure.
  EXPECT_FALSE(connection->getTlsFailure()) << connection->getTlsFailure().text;
}

TEST_F(TlsConnectTest, ALargeFileArrivesWhole) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setTls(verified());
  connection->connect("127.0.0.1", nginx->port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  send(connection.get(), get("/big.bin", true));
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED, 1, 60000)) << reader.received().size();
  EXPECT_TRUE(body(reader.received()) == patterned(4 << 20)) << reader.received().size();
}

TEST_F(TlsConnectTest, RecordsCutIntoPiecesGiveTheSameBytes) {
  // The client connects to the relay instead of nginx. The longer timeouts allow for the pause
  // after every few bytes in both directions.
  SplittingRelay relay(nginx->port());
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setTls(verified());
  connection->connect("127.0.0.1", relay.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED, 1, 30000));
  send(connection.get(), get("/small.txt", true));
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED, 1, 60000)) << reader.received().size();
  EXPECT_TRUE(body(reader.received()) == patterned(20000)) << reader.received().size();
}

} // namespace
