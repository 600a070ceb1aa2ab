// TcpConnect says why an attempt ended (getEnd()): set where the connection
// decides it, before the protocol is told, so the protocol's callback reads
// it. One row per cause, each against a real loopback peer.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "tavrin/protocol/tcp_connect.h"

namespace {

using Tavrin::TcpConnect;
using EndCause = Tavrin::TcpConnect::EndCause;
using tavrin_test::ConnectionHolder;
using tavrin_test::eventually;
using tavrin_test::FullBacklog;
using tavrin_test::listenOnLoopback;
using tavrin_test::LoopbackServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;

// Keeps what getEnd() said inside each notifyStateChanged, with the state.
class EndRecorder : public RecordingProtocol {
public:
  // The callback reads getEnd() while the connection is still inside its state notification, so
  // each record holds the end as it stood when the protocol was told. Any state told before
  // watch() stores the connection is dropped.
  explicit EndRecorder(bool needRWTimeout) : RecordingProtocol(needRWTimeout) {
    onState([this](int state) {
      // The pointer is atomic because watch() stores it on the test thread, while the callback
      // reads it on whichever thread tells the state.
      TcpConnect* connection = m_connection.load();
      if (connection == nullptr) {
        return;
      }
      // The extra call is copied under the lock and run after the lock is released. std::mutex is
      // not recursive, so if that call caused another state notification on this thread, locking
      // again would deadlock.
      std::function<void(int)> also;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_told.push_back({state, connection->getEnd()});
        also = m_also;
      }
      if (also) {
        also(state);
      }
    });
  }
  // Called after the end is recorded, inside the callback.
  void also(std::function<void(int)> call) {
    // The lock is needed because the callback may be reading m_also from another thread at the
    // same moment.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_also = std::move(call);
  }
  // This returns a copy, so the caller can iterate over it without holding the lock while the
  // callback goes on appending.
  std::vector<std::pair<int, TcpConnect::End>> told() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_told;
  }
  // Until the store below, the callback returns at once, so no state told during attach() is
  // recorded.
  void watch(TcpConnect* connection) {
    attach(connection);
    m_connection.store(connection);
  }
  // The end told with the first of `states` to come, waiting for it (up to
  // 10 s); cause None when none came.
  TcpConnect::End endAt(std::initializer_list<int> states) {
    // This is default-constructed and left as it is if eventually() gives up. Its result is not
    // checked here.
    TcpConnect::End end;
    eventually([&] {
      std::lock_guard<std::mutex> guard(m_mutex);
      // Records are scanned in the order they were told, and every wanted state is tried against
      // each record. So the order inside `states` does not matter: endAt({FAILED, CLOSED}) returns
      // whichever of the two was told first.
      for (const auto& told : m_told) {
        for (int state : states) {
          if (told.first == state) {
            end = told.second;
            return true;
          }
        }
      }
      return false;
    });
    return end;
  }

private:
  std::atomic<TcpConnect*> m_connection{nullptr};
  std::mutex m_mutex;
  // Each entry is a state and the end read during that state's notification, kept in notification
  // order.
  std::vector<std::pair<int, TcpConnect::End>> m_told;
  std::function<void(int)> m_also;
};

// A connection with its recorder and reader, the recorder watching it.
struct Watched {
  // Members are built in declaration order: protocol, then reader, then connection. Both pointers
  // therefore refer to built objects. They are destroyed in reverse, so the connection goes before
  // the protocol it calls back.
  explicit Watched(bool needRWTimeout)
      : protocol(needRWTimeout), reader(&protocol), connection(&protocol, &reader) {
    protocol.watch(connection.get());
  }
  EndRecorder protocol;
  SocketReader reader;
  ConnectionHolder connection;
};

// A listener on 127.0.0.1 that accepts one connection and resets it (an
// abortive close: SO_LINGER with a zero time-out) once `reset()` is called.
class ResettingServer {
public:
  // The tests treat a zero port as a failed listen.
  ResettingServer() { m_listener = listenOnLoopback(4, &m_port); }
  // acceptAndReset() sets m_client back to -1 after closing it, so this destructor never closes it
  // twice.
  ~ResettingServer() {
    if (m_client >= 0) {
      ::close(m_client);
    }
    if (m_listener >= 0) {
      ::close(m_listener);
    }
  }
  unsigned short port() const { return m_port; }
  // Accepts (blocking) and resets the connection.
  bool acceptAndReset() {
    m_client = accept(m_listener, nullptr, nullptr);
    if (m_client < 0) {
      return false;
    }
    // l_onoff 1 with l_linger 0 makes close() send a reset instead of an orderly close. The
    // client's next receive then fails with ECONNRESET rather than reading end of stream. The
    // result of setsockopt is not checked.
    linger abortive{1, 0};
    setsockopt(m_client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    const bool closed = ::close(m_client) == 0;
    m_client = -1;
    return closed;
  }

private:
  int m_listener = -1;
  int m_client = -1;
  unsigned short m_port = 0;
};

TEST(TcpConnectEnd, NoneBeforeAnyAttemptAndWhileConnected) {
  LoopbackServer server(LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  // The connection is checked before connect() is ever called.
  EXPECT_EQ(connection->getEnd().cause, EndCause::None);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  EXPECT_EQ(protocol.endAt({TcpConnect::STATE_CONNECTED}).cause, EndCause::None);
}

TEST(TcpConnectEnd, APeerCloseIsToldAsSuch) {
  LoopbackServer server(LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  ASSERT_TRUE(server.waitForAccepted(1));
  // This is an orderly close from the server, so the cause is PeerClosed with error 0. Compare
  // this with the ECONNRESET case in the reset test.
  server.closeClients();
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  const TcpConnect::End end = protocol.endAt({TcpConnect::STATE_CLOSED});
  EXPECT_EQ(end.cause, EndCause::PeerClosed) << TcpConnect::endCauseName(end.cause);
  EXPECT_EQ(end.error, 0);
  // Read after the callback too, from this thread.
  EXPECT_EQ(connection->getEnd().cause, EndCause::PeerClosed);
}

TEST(TcpConnectEnd, AResetIsAReceiveErrorWithItsErrno) {
  ResettingServer server;
  ASSERT_NE(server.port(), 0);
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  // This blocks until the queued connection is accepted. The client already reached CONNECTED,
  // because the connect completed before the server called accept().
  ASSERT_TRUE(server.acceptAndReset());
  // Either state is accepted. Only the cause and errno are pinned here.
  const TcpConnect::End end = protocol.endAt({TcpConnect::STATE_FAILED, TcpConnect::STATE_CLOSED});
  EXPECT_EQ(end.cause, EndCause::ReceiveError) << TcpConnect::endCauseName(end.cause);
  EXPECT_EQ(end.error, ECONNRESET);
}

TEST(TcpConnectEnd, SilenceBeyondTheTimeOutIsToldAsSuch) {
  LoopbackServer server(LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  Watched watched(true);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  // needRWTimeout is true and the READ_ALL server never writes, so the connection hears nothing
  // and ends after this fixed time-out.
  connection->setFixedTimeoutTime(200000);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED));
  const TcpConnect::End end = protocol.endAt({TcpConnect::STATE_CLOSED});
  EXPECT_EQ(end.cause, EndCause::SilenceTimeout) << TcpConnect::endCauseName(end.cause);
}

TEST(TcpConnectEnd, ARefusedConnectIsToldAsSuch) {
  const unsigned short port = LoopbackServer::freePort();
  ASSERT_NE(port, 0);
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  connection->connect("127.0.0.1", port, false, -1);
  // No waitFor() is called first: endAt() itself waits for whichever of the two states is told.
  const TcpConnect::End end = protocol.endAt({TcpConnect::STATE_CLOSED, TcpConnect::STATE_FAILED});
  EXPECT_EQ(end.cause, EndCause::ConnectRefused) << TcpConnect::endCauseName(end.cause);
  EXPECT_EQ(end.error, ECONNREFUSED);
}

TEST(TcpConnectEnd, AConnectThatHangsIsAConnectTimeOut) {
  FullBacklog backlog;
  ASSERT_NE(backlog.port(), 0);
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  // With the connect expected to hang, this connect time-out is what ends the attempt. The cause
  // is read from the RECONNECT notification.
  connection->setConnectTimeout(200000);
  connection->connect("127.0.0.1", backlog.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_RECONNECT));
  const TcpConnect::End end = protocol.endAt({TcpConnect::STATE_RECONNECT});
  EXPECT_EQ(end.cause, EndCause::ConnectTimeout) << TcpConnect::endCauseName(end.cause);
}

TEST(TcpConnectEnd, AFailedHandshakeIsATlsFailure) {
  // A plain server that closes at once: the client's handshake meets the end.
  LoopbackServer server(LoopbackServer::CLOSE_AT_ONCE);
  ASSERT_TRUE(server.ok());
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  Tavrin::TlsOptions tls;
  tls.enabled = true;
  tls.insecure = true;
  connection->setTls(tls);
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_FAILED));
  const TcpConnect::End end = protocol.endAt({TcpConnect::STATE_FAILED});
  EXPECT_EQ(end.cause, EndCause::TlsFailed) << TcpConnect::endCauseName(end.cause);
  // The TLS-specific flag is checked as well, so both reports agree.
  EXPECT_TRUE(connection->getTlsFailure());
}

TEST(TcpConnectEnd, OurDisconnectIsToldAndAnEarlierEndStays) {
  LoopbackServer server(LoopbackServer::READ_ALL);
  ASSERT_TRUE(server.ok());
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  connection->connect("127.0.0.1", server.port(), false, -1);
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
  // The end is read at once, without waiting. The test expects disconnect() to set it before
  // returning.
  connection->disconnect();
  EXPECT_EQ(connection->getEnd().cause, EndCause::Disconnected);

  // A peer close, then our disconnect: the close is what ended it.
  LoopbackServer closing(LoopbackServer::CLOSE_AT_ONCE);
  ASSERT_TRUE(closing.ok());
  Watched secondWatched(false);
  EndRecorder& second = secondWatched.protocol;
  ConnectionHolder& other = secondWatched.connection;
  // This disconnect runs inside the CLOSED notification, after that state's end was recorded. The
  // later checks show it does not overwrite the PeerClosed already set.
  second.also([&](int state) {
    if (state == TcpConnect::STATE_CLOSED) {
      other->disconnect();
    }
  });
  other->connect("127.0.0.1", closing.port(), false, -1);
  ASSERT_TRUE(second.waitFor(TcpConnect::STATE_CLOSED));
  EXPECT_EQ(second.endAt({TcpConnect::STATE_CLOSED}).cause, EndCause::PeerClosed);
  EXPECT_EQ(other->getEnd().cause, EndCause::PeerClosed)
      << TcpConnect::endCauseName(other->getEnd().cause);
}

TEST(TcpConnectEnd, ANewAttemptStartsWithoutAnEnd) {
  LoopbackServer server(LoopbackServer::CLOSE_AT_ONCE);
  ASSERT_TRUE(server.ok());
  Watched watched(false);
  EndRecorder& protocol = watched.protocol;
  ConnectionHolder& connection = watched.connection;
  // With auto-reconnect on and no delay, every close by the CLOSE_AT_ONCE server leads straight to
  // another attempt.
  connection->setReconnectDelay(0);
  connection->connect("127.0.0.1", server.port(), true, -1);
  // Two attempts, each closed by the peer: each CONNECTED says None, each
  // close says so, and the reconnect delay's RECONNECT keeps the close.
  ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CLOSED, 2));
  // This stops further attempts. Records told after it are still scanned below.
  connection->disconnect();
  int connected = 0;
  // States other than CONNECTED, CLOSED and RECONNECT, such as CONNECTING, are not checked.
  for (const auto& told : protocol.told()) {
    if (told.first == TcpConnect::STATE_CONNECTED) {
      ++connected;
      EXPECT_EQ(told.second.cause, EndCause::None) << TcpConnect::endCauseName(told.second.cause);
    } else if (told.first == TcpConnect::STATE_CLOSED ||
               told.first == TcpConnect::STATE_RECONNECT) {
      EXPECT_EQ(told.second.cause, EndCause::PeerClosed)
          << TcpConnect::endCauseName(told.second.cause);
    }
  }
  // The bound is at least two because more attempts may begin before disconnect() stops them.
  EXPECT_GE(connected, 2);
}

} // namespace
