// TcpConnect tells its root reader ATTACH_RESET at the start of every connect
// attempt: on the thread that runs the reader's parse, after the last bytes
// of the old connection and before the first bytes of the new one, whatever
// ended the old one (a peer reset the reader never saw, the caller's renew,
// a refused connect).
#include <apr_errno.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/step_server.h"
#include "tavrin/protocol/tcp_connect.h"

namespace {

using Tavrin::StreamReader;
using Tavrin::TcpConnect;
using tavrin_test::ConnectionHolder;
using tavrin_test::eventually;
using tavrin_test::LogCapture;
using tavrin_test::LoopbackServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::StepServer;

// A root reader that logs, in order, the resets it is told ("reset") and the
// bytes it receives ("bytes <text>"), with the thread of each.
class LogReader : public StreamReader {
public:
  explicit LogReader(Tavrin::BaseProtocol* protocol) : StreamReader(protocol, "test") {}

  void parse() override {
    char buffer[256];
    size_t length = sizeof buffer;
    const int status = m_connection->SocketRecv(buffer, &length);
    if (APR_STATUS_IS_EAGAIN(status)) {
      return;
    }
    if (status == APR_SUCCESS && length > 0) {
      add("bytes " + std::string(buffer, length));
    } else {
      m_connection->changeState(status == APR_SUCCESS || APR_STATUS_IS_EOF(status)
                                    ? TcpConnect::STATE_CLOSED
                                    : TcpConnect::STATE_FAILED);
    }
  }
  void compose(StreamReader*) override {}
  void notify(Message* message) override {
    handleBaseNotification(message);
    if (message->code != MSG_ATTACH) {
      return;
    }
    if (message->subCode == ATTACH_CONNECTION) {
      m_connection = static_cast<TcpConnect*>(message->data);
    } else if (message->subCode == ATTACH_RESET) {
      EXPECT_EQ(message->data, nullptr);
      EXPECT_EQ(message->length, 0u);
      add("reset");
    }
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_log;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_threads;
  }
  int count(const std::string& line) {
    int n = 0;
    for (const std::string& entry : log()) {
      n += entry == line;
    }
    return n;
  }

private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_log.push_back(line);
    m_threads.push_back(std::this_thread::get_id());
  }

  TcpConnect* m_connection = nullptr; // set before the first connect
  std::mutex m_mutex;
  std::vector<std::string> m_log;
  std::vector<std::thread::id> m_threads;
};

class TcpConnectReset : public ::testing::Test {
protected:
  LogCapture log; // the connection logs every attempt
};

TEST_F(TcpConnectReset, EveryConnectionStartsWithAResetOnTheParseThread) {
  StepServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  LogReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  EXPECT_TRUE(reader.log().empty()); // construction sends ATTACH_CONNECTION only
  connection->setReconnectDelay(10000);
  connection->connect("127.0.0.1", server.port(), true, -1);

  // First connection, then a reset by the peer (seen by the poll, not by
  // the reader).
  const int fd1 = server.accept();
  ASSERT_GE(fd1, 0);
  ASSERT_TRUE(server.send(fd1, "one"));
  ASSERT_TRUE(eventually([&] { return reader.count("bytes one") == 1; }));
  server.reset(fd1);
  const int fd2 = server.accept();
  ASSERT_GE(fd2, 0);
  ASSERT_TRUE(server.send(fd2, "two"));
  ASSERT_TRUE(eventually([&] { return reader.count("bytes two") == 1; }));

  // The caller's renew and connect.
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED, 2));
  connection->disconnect();
  connection->renew();
  connection->connect("127.0.0.1", server.port(), false, -1);
  const int fd3 = server.accept();
  ASSERT_GE(fd3, 0);
  ASSERT_TRUE(server.send(fd3, "three"));
  ASSERT_TRUE(eventually([&] { return reader.count("bytes three") == 1; }));
  connection.destroy();

  EXPECT_EQ(reader.log(), (std::vector<std::string>{"reset", "bytes one", "reset", "bytes two",
                                                    "reset", "bytes three"}));
  const auto threads = reader.threads();
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_NE(threads[i], std::this_thread::get_id()) << i;
    EXPECT_EQ(threads[i], threads[0]) << i; // one scheduler thread runs them all
  }
}

TEST_F(TcpConnectReset, EachRefusedAttemptStartsWithAReset) {
  const unsigned short port = LoopbackServer::freePort();
  ASSERT_NE(port, 0);
  RecordingProtocol protocol;
  LogReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setReconnectDelay(10000);
  connection->connect("127.0.0.1", port, true, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_RECONNECT, 3));
  connection.destroy();
  // An attempt is told 14 when its delay has passed and it is about to
  // begin; each attempt begun had its reset first.
  const int resets = reader.count("reset");
  const int retries = protocol.count(TcpConnect::STATE_RECONNECT);
  EXPECT_GE(resets, retries);
  EXPECT_LE(resets, retries + 1);
  EXPECT_EQ(reader.count("reset"), static_cast<int>(reader.log().size()));
}

} // namespace
