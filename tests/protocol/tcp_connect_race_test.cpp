// TcpConnect when the caller's disconnect/renew/connect meet the scheduler
// thread: a disconnect racing a connect attempt, a disconnect from the
// notification of a peer close, a move to another scheduler mid-parse.
#include <gtest/gtest.h>

#include <apr_errno.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

namespace {

using Tavrin::TaskScheduler;
using Tavrin::TcpConnect;
using tavrin_test::Clock;
using tavrin_test::ConnectionHolder;
using tavrin_test::eventually;
using tavrin_test::LogCapture;
using tavrin_test::LoopbackServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;

// Loop turns a scheduler makes per millisecond over `ms`: about one while it
// waits (the poll time-out is 1 ms), thousands when a polled socket makes
// every poll return at once.
double turnsPerMilli(TaskScheduler* scheduler, int ms) {
  const std::uint64_t before = scheduler->getTurnCount();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const std::uint64_t turns = scheduler->getTurnCount() - before;
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return static_cast<double>(turns) / elapsed;
}

class TcpConnectRaceTest : public ::testing::Test {
protected:
  LogCapture log;
};

// disconnect() from a client thread while the scheduler is starting the
// connect attempt: whatever the order, the disconnected socket must not stay
// polled (it is shut down, so each poll would return it at once and the
// scheduler thread would spin until renew or destroy).
TEST_F(TcpConnectRaceTest, DisconnectRacingAConnectLeavesNothingPolled) {
  LoopbackServer server(LoopbackServer::READ_NOTHING);
  ASSERT_TRUE(server.ok());
  ASSERT_GE(Tavrin::theTaskMgr().numOfSchedulers(), 1u);
  std::mt19937 random(4242);
  std::atomic<TaskScheduler*> scheduler{nullptr};
  constexpr int kBatches = 8;
  constexpr int kPerBatch = 80;
  for (int batch = 0; batch < kBatches; ++batch) {
    SCOPED_TRACE(batch);
    RecordingProtocol protocol;
    SocketReader reader(&protocol);
    protocol.onState([&](int) { scheduler.store(TaskScheduler::current()); });
    std::vector<std::unique_ptr<ConnectionHolder>> connections;
    for (int i = 0; i < kPerBatch; ++i) {
      connections.emplace_back(new ConnectionHolder(&protocol, &reader, "race"));
      TcpConnect* connection = connections.back()->get();
      connection->connect("127.0.0.1", server.port(), false, 0);
      if (i % 4 != 3) {
        // Right after the scheduler stored the attempt's state, before (or
        // while) it registers the socket: the narrowest window.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (connection->state() == TcpConnect::STATE_IDLE && Clock::now() < deadline) {
        }
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 600));
      }
      connection->disconnect();
      EXPECT_EQ(connection->state(), TcpConnect::STATE_DISCONNECTED);
    }
    ASSERT_TRUE(eventually([&] { return scheduler.load() != nullptr; }));
    // Give stray events a few turns, then measure: each disconnected
    // connection stays as it is (no renew) until the batch ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LT(turnsPerMilli(scheduler.load(), 50), 20.0);
    for (auto& connection : connections) {
      EXPECT_EQ((*connection)->state(), TcpConnect::STATE_DISCONNECTED);
    }
  }
}

// The peer closes; the protocol disconnects from inside the notification of
// 15 (only destroy is forbidden there). The clean-up that follows must not
// bring the connection back to 18: after disconnect only renew does.
TEST_F(TcpConnectRaceTest, DisconnectInsideTheCloseNotificationStaysDisconnected) {
  for (bool autoReconnect : {false, true}) {
    SCOPED_TRACE(autoReconnect);
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    RecordingProtocol protocol;
    SocketReader reader(&protocol);
    ConnectionHolder connection(&protocol, &reader);
    protocol.attach(connection.get());
    protocol.onState([&](int state) {
      if (state == TcpConnect::STATE_CLOSED) {
        connection->disconnect();
      }
    });
    connection->setReconnectDelay(0);
    connection->connect("127.0.0.1", server.port(), autoReconnect, -1);
    ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
    ASSERT_TRUE(server.waitForAccepted(1));
    server.closeClients();
    ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
    // execute returns false once the clean-up is over: its log line says the
    // clean-up has ended.
    ASSERT_TRUE(log.waitFor("Network Error: socket "));
    EXPECT_EQ(connection->state(), TcpConnect::STATE_DISCONNECTED);
    EXPECT_EQ(server.acceptedCount(), 1);
    std::vector<int> states = protocol.states();
    if (!states.empty() && states.front() == TcpConnect::STATE_CONNECTING) {
      states.erase(states.begin());
    }
    EXPECT_EQ(states, (std::vector<int>{TcpConnect::STATE_CONNECTED, TcpConnect::STATE_CLOSED}));
    // renew still brings it back.
    connection->renew();
    EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
    log.clear();
  }
}

// A root reader whose parse takes a while and that records whether any
// other call reached it while a parse was running.
class SlowReader : public SocketReader {
public:
  explicit SlowReader(Tavrin::BaseProtocol* protocol) : SocketReader(protocol) {}
  void parse() override {
    if (m_inside.fetch_add(1) != 0) {
      m_overlaps.fetch_add(1);
    }
    m_parses.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(m_parseMs.load()));
    SocketReader::parse();
    m_inside.fetch_sub(1);
  }
  void notify(Message* message) override {
    if (message->code == MSG_ATTACH && message->subCode == ATTACH_RESET && m_inside.load() != 0) {
      m_overlaps.fetch_add(1);
    }
    SocketReader::notify(message);
  }
  std::atomic<int> m_inside{0};
  std::atomic<int> m_overlaps{0};
  std::atomic<int> m_parses{0};
  std::atomic<int> m_parseMs{0};
};

// renew() and connect() on another scheduler while the old one is in the
// middle of a parse: the new scheduler must not start (reset the reader,
// connect, parse) before the old one has let go of the connection.
TEST_F(TcpConnectRaceTest, MoveToAnotherSchedulerWaitsForTheRunningParse) {
  if (Tavrin::theTaskMgr().numOfSchedulers() < 2) {
    ASSERT_TRUE(Tavrin::theTaskMgr().adjustSchedulerNum(2));
  }
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SlowReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->connect("127.0.0.1", server.port(), false, 0);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(server.waitForAccepted(1));

  reader.m_parseMs.store(100);
  server.sendToClients("x");
  ASSERT_TRUE(eventually([&] { return reader.m_inside.load() != 0; }));
  connection->renew();
  connection->connect("127.0.0.1", server.port(), false, 1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED, 2));
  EXPECT_EQ(connection->getSchedulerIndex(), 1);
  EXPECT_EQ(reader.m_overlaps.load(), 0);

  // The moved connection reads on its new scheduler (the "x" went with the
  // old socket).
  reader.m_parseMs.store(0);
  ASSERT_TRUE(server.waitForAccepted(2));
  server.sendToClients("yz");
  EXPECT_TRUE(reader.waitForBytes(2));
  EXPECT_EQ(reader.received(), "yz");
  EXPECT_EQ(reader.m_overlaps.load(), 0);
}

} // namespace

namespace {

// A root reader whose parse waits at its start until the test opens the gate.
class GatedReader : public SocketReader {
public:
  explicit GatedReader(Tavrin::BaseProtocol* protocol) : SocketReader(protocol) {}
  void parse() override {
    if (m_closed.load()) {
      m_waiting.store(true);
      EXPECT_TRUE(eventually([&] { return !m_closed.load(); }, 30000));
    }
    SocketReader::parse();
    m_parses.fetch_add(1);
  }
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_waiting{false};
  std::atomic<int> m_parses{0};
};

// The caller's renew() while a parse is under way on the scheduler thread:
// the parse must not read from the fresh (unconnected) socket and report the
// failed receive as 16 for a connection that was simply renewed, nor may a
// state change from it disturb the renewed connection.
TEST_F(TcpConnectRaceTest, RenewDuringAParseReportsNothingForTheOldStream) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  GatedReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->connect("127.0.0.1", server.port(), false, 0);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(server.waitForAccepted(1));

  reader.m_closed.store(true);
  server.sendToClients("x");
  ASSERT_TRUE(eventually([&] { return reader.m_waiting.load(); }));
  connection->renew();
  EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
  const int parses = reader.m_parses.load();
  reader.m_closed.store(false);
  ASSERT_TRUE(eventually([&] { return reader.m_parses.load() > parses; }));
  EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
  EXPECT_EQ(protocol.count(TcpConnect::STATE_FAILED), 0);
  EXPECT_EQ(protocol.count(TcpConnect::STATE_CLOSED), 0);
  EXPECT_EQ(reader.received(), ""); // the "x" went with the old socket

  // The renewed connection connects and reads as usual.
  connection->connect("127.0.0.1", server.port(), false, 0);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED, 2));
  ASSERT_TRUE(server.waitForAccepted(2));
  server.sendToClients("yz");
  EXPECT_TRUE(reader.waitForBytes(2));
  EXPECT_EQ(reader.received(), "yz");
}

} // namespace
