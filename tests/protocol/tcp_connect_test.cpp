// TcpConnect against small servers on 127.0.0.1: connecting, refusal,
// reconnecting, peer close, silence time-out, disconnect/renew, destroy.
#include "tavrin/protocol/tcp_connect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "tavrin/common/apr_socket.h"
#include "tavrin/common/log.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

namespace {

using Tavrin::AprTcpSocket;
using Tavrin::TcpConnect;
using tavrin_test::Clock;
using tavrin_test::ConnectionHolder;
using tavrin_test::eventually;
using tavrin_test::LogCapture;
using tavrin_test::LoopbackServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;

// Rejected by the resolver without asking a name server (an empty label).
const char* const kUnresolvable = "bad..host";

long long millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The index of the first change to `state` at or after `from`, or -1.
int findChange(const std::vector<RecordingProtocol::Change>& changes, int state, size_t from = 0) {
  for (size_t i = from; i < changes.size(); ++i) {
    if (changes[i].state == state) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class TcpConnectTest : public ::testing::Test {
protected:
  // The connection logs every attempt; keep the test output readable and
  // let tests look at the lines.
  LogCapture log;
};

TEST_F(TcpConnectTest, StartsIdleWithDefaults) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
  EXPECT_EQ(reader.connection(), connection.get()); // ATTACH_CONNECTION at construction
  EXPECT_EQ(connection->getConnectTimeout(), 15000000);
  EXPECT_EQ(connection->getReconnectDelay(), 3000000);
  EXPECT_EQ(connection->getFixedTimeoutTime(), 15000000);
  EXPECT_EQ(connection->getSchedulerIndex(), -1);
  EXPECT_FALSE(connection->IsTimeout());
  EXPECT_STREQ(connection->getHost(), "");
  EXPECT_EQ(connection->getPort(), 0);
}

TEST_F(TcpConnectTest, AcceptedConnectReachesConnectedWithOneNotification) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());

  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(server.waitForAccepted(1));
  EXPECT_EQ(connection->state(), TcpConnect::STATE_CONNECTED);
  EXPECT_EQ(protocol.count(TcpConnect::STATE_CONNECTED), 1);
  const std::vector<int> states = protocol.states();
  EXPECT_TRUE(states == (std::vector<int>{11, 10}) || states == (std::vector<int>{10}))
      << ::testing::PrintToString(states);
  EXPECT_STREQ(connection->getHost(), "127.0.0.1");
  EXPECT_EQ(connection->getPort(), server.port());
  EXPECT_GE(connection->getSchedulerIndex(), 0);
  EXPECT_EQ(log.count("Connecting to 127.0.0.1:" + std::to_string(server.port()) + "\n"), 1);

  // Bytes from the server make the socket readable: 13, parsed by the root
  // reader, without a notification.
  server.sendToClients("hello");
  ASSERT_TRUE(reader.waitForBytes(5));
  EXPECT_EQ(reader.received(), "hello");
  EXPECT_EQ(connection->state(), TcpConnect::STATE_READABLE);
  EXPECT_EQ(protocol.count(TcpConnect::STATE_READABLE), 0);
}

TEST_F(TcpConnectTest, ConnectOnAGivenScheduler) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->connect("127.0.0.1", server.port(), false, 1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  EXPECT_EQ(connection->getSchedulerIndex(), 1);
  EXPECT_NE(log.count("Scheduler[1] Connecting to 127.0.0.1"), 0);
}

// On Linux a refused non-blocking connect is learnt from the poll as an
// error: the protocol hears 11 then 15, and without auto-reconnect the
// connection rests at 18.
TEST_F(TcpConnectTest, RefusedConnectIsReportedAndRestsIdle) {
  const unsigned short port = LoopbackServer::freePort();
  ASSERT_NE(port, 0);
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());

  connection->connect("127.0.0.1", port, false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  ASSERT_TRUE(eventually([&] { return connection->state() == TcpConnect::STATE_IDLE; }));
  EXPECT_EQ(protocol.states(), (std::vector<int>{11, 15}));
  EXPECT_FALSE(connection->getAutoReconnect());
}

// A connect that fails at once (here the host does not resolve) is 16.
TEST_F(TcpConnectTest, ImmediateConnectFailureIsFailed) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());

  connection->connect(kUnresolvable, 80, false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_FAILED));
  ASSERT_TRUE(log.waitFor("Network Error: socket "));
  EXPECT_EQ(protocol.states(), (std::vector<int>{16}));
  EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
  EXPECT_EQ(log.count("'s state(): 18\n"), 1);
}

// With auto-reconnect a refused connect is tried again after the reconnect
// delay, although the connect time-out (15 s) was armed when it failed, and
// reaches 10 once a server listens.
TEST_F(TcpConnectTest, RefusedConnectIsRetriedAfterTheReconnectDelay) {
  const unsigned short port = LoopbackServer::freePort();
  ASSERT_NE(port, 0);
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  const std::int64_t delay = 300000;
  connection->setReconnectDelay(delay);
  ASSERT_EQ(connection->getConnectTimeout(), TcpConnect::DEFAULT_CONNECT_TIMEOUT);

  connection->connect("127.0.0.1", port, true, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  const int scheduler = connection->getSchedulerIndex();
  // Well before the 15 s connect time-out could have passed.
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_RECONNECT, 1, 8000));
  LoopbackServer server(LoopbackServer::READ_ALL, port);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED, 1, 8000));
  EXPECT_TRUE(server.waitForAccepted(1));

  const auto changes = protocol.changes();
  const int closed = findChange(changes, TcpConnect::STATE_CLOSED);
  const int reconnect = findChange(changes, TcpConnect::STATE_RECONNECT);
  ASSERT_GE(closed, 0);
  ASSERT_GT(reconnect, closed);
  const long long waited = millisBetween(changes[static_cast<size_t>(closed)].when,
                                         changes[static_cast<size_t>(reconnect)].when);
  EXPECT_GE(waited, delay / 1000); // the delay is kept...
  EXPECT_LT(waited, 8000);         // ...and not stretched to the connect time-out
  // Each attempt after 14 is told as 11 again; the task stays on its scheduler.
  EXPECT_EQ(changes[static_cast<size_t>(reconnect) + 1].state, TcpConnect::STATE_CONNECTING);
  EXPECT_EQ(connection->getSchedulerIndex(), scheduler);
  EXPECT_EQ(connection->state(), TcpConnect::STATE_CONNECTED);
}

// A peer close with auto-reconnect off: the reader sees the end of stream,
// the protocol hears 15, the connection rests at 18 and the scheduler's
// error report is logged with state 18.
TEST_F(TcpConnectTest, PeerCloseWithoutAutoReconnectEndsIdle) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(server.waitForAccepted(1));

  server.closeClients();
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  ASSERT_TRUE(log.waitFor("Network Error: socket "));
  EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
  const std::vector<int> states = protocol.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.back(), TcpConnect::STATE_CLOSED);
  EXPECT_EQ(states[states.size() - 2], TcpConnect::STATE_CONNECTED);
  int lines = 0;
  for (const auto& entry : log.entries()) {
    if (entry.message.find("Network Error: socket ") == 0) {
      ++lines;
      EXPECT_EQ(entry.severity, TAVRIN_LOG_MSG);
      EXPECT_NE(entry.message.find("'s state(): 18\n"), std::string::npos) << entry.message;
    }
  }
  EXPECT_EQ(lines, 1);
}

// Bytes that no position of a short cycle repeats at the same offset: a
// byte lost, doubled or moved shows in the comparison.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  }
  return bytes;
}

// A small receive reads ahead what else is waiting; the reader gets those
// bytes in order although the socket has nothing left to report readable:
// the connection parses again while it holds them, and after a number of
// rounds asks its scheduler for another turn. Readers taking 1000 and 4096
// bytes a parse, a peer that sends 1 MiB and then stays silent and open.
TEST_F(TcpConnectTest, BytesReadAheadReachTheReaderWithoutAReadableEvent) {
  const std::string bytes = patterned(1 << 20);
  for (size_t room : {size_t{1000}, size_t{4096}}) {
    SCOPED_TRACE(room);
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    RecordingProtocol protocol;
    SocketReader reader(&protocol, room);
    ConnectionHolder connection(&protocol, &reader);
    protocol.attach(connection.get());
    connection->connect("127.0.0.1", server.port(), false, -1);
    ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
    ASSERT_TRUE(server.waitForAccepted(1));
    server.sendToClients(bytes);
    ASSERT_TRUE(reader.waitForBytes(bytes.size(), 20000))
        << reader.received().size() << " of " << bytes.size() << " bytes";
    EXPECT_TRUE(reader.received() == bytes);
    EXPECT_EQ(protocol.count(TcpConnect::STATE_CLOSED), 0);
    EXPECT_EQ(protocol.count(TcpConnect::STATE_FAILED), 0);
  }
}

// The peer's close comes after every byte read ahead of it.
TEST_F(TcpConnectTest, PeerCloseAfterBytesReadAheadComesLast) {
  const std::string bytes = patterned(600 * 1024 + 7);
  // What the reader held when it was told of the close; set (with the flag
  // after it) by the hook, which runs after the state is recorded.
  std::atomic<size_t> atClose{0};
  std::atomic<bool> closeSeen{false};
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SocketReader reader(&protocol, 1500);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  protocol.onState([&](int state) {
    if (state == TcpConnect::STATE_CLOSED && !closeSeen.load()) {
      atClose.store(reader.received().size());
      closeSeen.store(true);
    }
  });
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(server.waitForAccepted(1));
  server.sendToClients(bytes);
  server.closeClients();
  ASSERT_TRUE(eventually([&] { return closeSeen.load(); }, 20000));
  EXPECT_EQ(atClose.load(), bytes.size());
  EXPECT_TRUE(reader.received() == bytes);
}

// The silence time-out drops only a connection whose protocol asked for it.
TEST_F(TcpConnectTest, SilenceTimeOutNeedsTheProtocolsFlag) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol watched(true);
  RecordingProtocol unwatched(false);
  SocketReader watchedReader(&watched);
  SocketReader unwatchedReader(&unwatched);
  ConnectionHolder a(&watched, &watchedReader, "watched");
  ConnectionHolder b(&unwatched, &unwatchedReader, "unwatched");
  watched.attach(a.get());
  unwatched.attach(b.get());
  a->setFixedTimeoutTime(200000);
  b->setFixedTimeoutTime(200000);

  const auto start = Clock::now();
  a->connect("127.0.0.1", server.port(), false, -1);
  b->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(watched.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(unwatched.waitFor(TcpConnect::STATE_CONNECTED));

  ASSERT_TRUE(watched.waitFor(TcpConnect::STATE_CLOSED));
  const auto changes = watched.changes();
  const int connected = findChange(changes, TcpConnect::STATE_CONNECTED);
  const int closed = findChange(changes, TcpConnect::STATE_CLOSED);
  ASSERT_GT(closed, connected);
  EXPECT_GE(millisBetween(start, changes[static_cast<size_t>(closed)].when), 200);
  EXPECT_TRUE(eventually([&] { return a->state() == TcpConnect::STATE_IDLE; }));

  // The time-out check runs about every half second; give it two more turns.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(b->IsTimeout());
  EXPECT_EQ(b->state(), TcpConnect::STATE_CONNECTED);
  EXPECT_EQ(unwatched.count(TcpConnect::STATE_CLOSED), 0);
}

// The upper bound of the silence time-out, counted in scheduler turns: the
// check runs every TURNS_PER_TIMEOUT_CHECK turns, so the connection is
// dropped within that many turns after the silence passed the set value.
TEST_F(TcpConnectTest, SilenceTimeOutFiresAtTheFirstCheckAfterItIsDue) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol(true);
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  std::atomic<Tavrin::TaskScheduler*> scheduler{nullptr};
  std::atomic<std::uint64_t> closedTurn{0};
  protocol.onState([&](int state) {
    scheduler.store(Tavrin::TaskScheduler::current());
    if (state == TcpConnect::STATE_CLOSED) {
      closedTurn.store(Tavrin::TaskScheduler::current()->getTurnCount());
    }
  });
  constexpr int kTimeoutMs = 300;
  connection->setFixedTimeoutTime(kTimeoutMs * 1000);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  // The last sign of life is set just before the notification of 10.
  const auto due = protocol.changes().front().when + std::chrono::milliseconds(kTimeoutMs);
  std::this_thread::sleep_until(due);
  const std::uint64_t dueTurn = scheduler.load()->getTurnCount();
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  const std::uint64_t closed = closedTurn.load();
  EXPECT_LE(closed, dueTurn + Tavrin::TaskScheduler::TURNS_PER_TIMEOUT_CHECK + 10)
      << "dropped " << (closed - dueTurn) << " turns after the time-out was due";
  EXPECT_GE(millisBetween(protocol.changes().front().when, protocol.changes().back().when),
            kTimeoutMs);
}

TEST_F(TcpConnectTest, SignsOfLifeKeepAWatchedConnection) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol(true);
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setFixedTimeoutTime(400000);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));

  // Bytes every 100 ms for 1.5 s: the reader records each as a sign of life.
  for (int i = 0; i < 15; ++i) {
    server.sendToClients("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(protocol.count(TcpConnect::STATE_CLOSED), 0);
  EXPECT_FALSE(connection->IsTimeout());
  // Silence then drops it.
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
}

// Signs of life move the time-out later without the scheduler being told at
// each one; once they stop, the time-out fires counted from the last one,
// no later than the periodic check would have dropped it.
TEST_F(TcpConnectTest, SilenceTimeOutCountsFromTheLastSignOfLife) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol(true);
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  constexpr int kTimeoutMs = 400;
  connection->setFixedTimeoutTime(kTimeoutMs * 1000);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(eventually([&] { return server.acceptedCount() == 1; }));

  // A byte every 40 ms for longer than the time-out: the first deadline
  // passes while the connection is alive.
  Clock::time_point lastSent;
  for (size_t i = 1; i <= 20; ++i) {
    lastSent = Clock::now();
    server.sendToClients("x");
    ASSERT_TRUE(reader.waitForBytes(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  const Clock::time_point lastReceived = Clock::now();
  EXPECT_EQ(protocol.count(TcpConnect::STATE_CLOSED), 0);

  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  const auto changes = protocol.changes();
  const int closed = findChange(changes, TcpConnect::STATE_CLOSED);
  ASSERT_GE(closed, 0);
  const Clock::time_point closedAt = changes[static_cast<size_t>(closed)].when;
  EXPECT_GE(millisBetween(lastSent, closedAt), kTimeoutMs);
  // Today's bound is the time-out plus one check interval (500 ms); the rest
  // is room for a loaded machine.
  EXPECT_LE(millisBetween(lastReceived, closedAt), kTimeoutMs + 500 + 2000);
}

// A time-out shortened on an idle connection from another thread takes effect
// at once: the scheduler, asleep until the old deadline, is woken for the new
// one.
TEST_F(TcpConnectTest, SilenceTimeOutShortenedWhileConnectedFiresOnTheNewValue) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol(true);
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setFixedTimeoutTime(60000000);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  const Clock::time_point connectedAt = protocol.changes().front().when;
  const Clock::time_point shortenedAt = Clock::now();
  connection->setFixedTimeoutTime(200000);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  const Clock::time_point closedAt = protocol.changes().back().when;
  EXPECT_GE(millisBetween(connectedAt, closedAt), 200);
  EXPECT_LE(millisBetween(shortenedAt, closedAt), 200 + 500 + 2000);
}

// Time-outs of several connections changed from several threads at once;
// afterwards each connection drops on its last value.
TEST_F(TcpConnectTest, SilenceTimeOutsChangedFromSeveralThreadsAtOnce) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  constexpr int kConnections = 6;
  constexpr int kThreads = 3;
  std::vector<std::unique_ptr<RecordingProtocol>> protocols;
  std::vector<std::unique_ptr<SocketReader>> readers;
  std::vector<std::unique_ptr<ConnectionHolder>> connections;
  for (int i = 0; i < kConnections; ++i) {
    protocols.emplace_back(new RecordingProtocol(true));
    readers.emplace_back(new SocketReader(protocols.back().get()));
    connections.emplace_back(new ConnectionHolder(protocols.back().get(), readers.back().get()));
    protocols.back()->attach(connections.back()->get());
    (*connections.back())->setFixedTimeoutTime(60000000);
    (*connections.back())->connect("127.0.0.1", server.port(), false, -1);
  }
  for (auto& protocol : protocols) {
    ASSERT_TRUE(protocol->waitFor(TcpConnect::STATE_CONNECTED));
  }
  std::vector<std::thread> threads;
  std::atomic<int> churning{kThreads};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 7);
      for (int round = 0; round < 300; ++round) {
        TcpConnect* connection = connections[random() % kConnections]->get();
        // Long enough never to fire during the churn.
        connection->setFixedTimeoutTime(10000000 + static_cast<std::int64_t>(random() % 50000000));
      }
      // The last values, each connection from one of the threads, once
      // every thread is done with the others.
      churning.fetch_sub(1);
      while (churning.load() > 0) {
        std::this_thread::yield();
      }
      for (int i = t; i < kConnections; i += kThreads) {
        connections[static_cast<size_t>(i)]->get()->setFixedTimeoutTime(200000);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Clock::time_point setAt = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    RecordingProtocol& protocol = *protocols[static_cast<size_t>(i)];
    ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
    EXPECT_EQ(1, protocol.count(TcpConnect::STATE_CLOSED));
    const Clock::time_point closedAt = protocol.changes().back().when;
    EXPECT_LE(millisBetween(setAt, closedAt), 200 + 500 + 2000);
    EXPECT_GE(millisBetween(protocol.changes().front().when, closedAt), 200);
  }
}

TEST_F(TcpConnectTest, DisconnectThenRenewThenConnect) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->connect("127.0.0.1", server.port(), true, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));

  const size_t told = protocol.states().size();
  connection->disconnect();
  EXPECT_EQ(connection->state(), TcpConnect::STATE_DISCONNECTED);
  EXPECT_FALSE(connection->getAutoReconnect());
  // Disconnected: state changes are refused and nobody is told.
  connection->changeState(TcpConnect::STATE_CONNECTED);
  EXPECT_EQ(connection->state(), TcpConnect::STATE_DISCONNECTED);
  // connect acts only in 18.
  connection->connect("127.0.0.1", server.port(), false, -1);
  EXPECT_EQ(connection->state(), TcpConnect::STATE_DISCONNECTED);
  EXPECT_EQ(protocol.states().size(), told);

  connection->renew();
  EXPECT_EQ(connection->state(), TcpConnect::STATE_IDLE);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED, 2));
  EXPECT_TRUE(server.waitForAccepted(2));
  EXPECT_EQ(connection->state(), TcpConnect::STATE_CONNECTED);
}

TEST_F(TcpConnectTest, ConnectWhileConnectedOnlyStoresAutoReconnect) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));

  connection->connect("127.0.0.2", server.port() + 1, true, -1);
  EXPECT_TRUE(connection->getAutoReconnect());
  EXPECT_STREQ(connection->getHost(), "127.0.0.1");
  EXPECT_EQ(connection->getPort(), server.port());
  EXPECT_EQ(connection->state(), TcpConnect::STATE_CONNECTED);
}

// A connect that stays in progress (the server's accept queue is full) is
// given up after the connect time-out: the protocol hears 14.
TEST_F(TcpConnectTest, ConnectTimeOutIsSettable) {
  AprTcpSocket listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.listen(0));
  apr_sockaddr_t* local = nullptr;
  ASSERT_TRUE(listener.getLocalSockAddr(local));
  const unsigned short port = local->port;
  // Fill the accept queue: connect until one attempt stays in progress.
  struct Fds {
    std::vector<int> fds;
    ~Fds() {
      for (int fd : fds) {
        ::close(fd);
      }
    }
  } fillers;
  std::vector<int>& filler = fillers.fds;
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      continue;
    }
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd writable{fd, POLLOUT, 0};
    full = ::poll(&writable, 1, 200) == 0;
  }
  ASSERT_TRUE(full) << "the accept queue never filled";

  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  protocol.attach(connection.get());
  connection->setConnectTimeout(300000);
  const auto start = Clock::now();
  connection->connect("127.0.0.1", port, false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTING));
  ASSERT_TRUE(eventually([&] {
    return protocol.count(TcpConnect::STATE_RECONNECT) > 0 ||
           protocol.count(TcpConnect::STATE_CONNECTED) > 0;
  }));
  const auto changes = protocol.changes();
  ASSERT_EQ(protocol.states(), (std::vector<int>{11, 14}));
  EXPECT_GE(millisBetween(start, changes[1].when), 300);
  EXPECT_TRUE(eventually([&] { return connection->state() == TcpConnect::STATE_IDLE; }));
}

// destroy() from a client thread: once it returns, no callback runs or
// starts, so the protocol and the reader may go at once (ASan would see a
// use after free otherwise).
TEST_F(TcpConnectTest, DestroyNeverRacesACallback) {
  const unsigned short port = LoopbackServer::freePort();
  ASSERT_NE(port, 0);
  std::mt19937 random(12345);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> lateCalls{0};
    auto* protocol = new RecordingProtocol();
    auto* reader = new SocketReader(protocol);
    auto* connection = new TcpConnect(protocol, reader, "storm");
    // A failed assertion below leaves the round early: the connection (whose
    // callback captures this round's locals) goes first, then its peers.
    struct Owner {
      RecordingProtocol*& protocol;
      SocketReader*& reader;
      TcpConnect*& connection;
      ~Owner() {
        if (connection != nullptr) {
          connection->destroy();
        }
        delete reader;
        delete protocol;
      }
    } owner{protocol, reader, connection};
    protocol->attach(connection);
    protocol->onState([&](int) {
      inside.fetch_add(1);
      calls.fetch_add(1);
      if (destroyed.load()) {
        lateCalls.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside.fetch_sub(1);
    });
    // Refused at once and retried without delay: a storm of callbacks.
    connection->setReconnectDelay(0);
    connection->connect("127.0.0.1", port, true, -1);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    connection->destroy();
    connection = nullptr;
    destroyed.store(true);
    EXPECT_EQ(inside.load(), 0);
    delete reader;
    reader = nullptr;
    delete protocol;
    protocol = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lateCalls.load(), 0);
  }
}

TEST_F(TcpConnectTest, DestroyWithoutConnectReleasesEverything) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  const unsigned int references = Tavrin::TaskMgr::reference_count();
  TcpConnect* connection = new TcpConnect(&protocol, &reader, "never placed");
  EXPECT_EQ(Tavrin::TaskMgr::reference_count(), references + 1);
  EXPECT_EQ(connection->getSchedulerIndex(), -1);
  connection->destroy(); // LeakSanitizer would report the object otherwise
  EXPECT_EQ(Tavrin::TaskMgr::reference_count(), references);
}

TEST_F(TcpConnectTest, SocketOperationsOnAnIdleConnection) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  ConnectionHolder connection(&protocol, &reader);
  char buffer[16];
  size_t length = sizeof buffer;
  const int status = connection->SocketRecv(buffer, &length);
  EXPECT_NE(status, APR_SUCCESS); // not connected
  EXPECT_EQ(length, 0u);
  length = 4;
  EXPECT_NE(connection->SocketSend("abcd", &length), APR_SUCCESS);
}

} // namespace
