// A TcpConnect fed from memory: receives and sends go to the attached byte
// source, the source hears of every socket replacement, and detaching gives
// the connection its socket back.
#include "protocol/byte_source.h"

#include <gtest/gtest.h>

#include <apr_errno.h>

#include <string>

#include "connection_fixture.h"
#include "support/memory_source.h"
#include "tavrin/protocol/tcp_connect.h"

namespace {

using Tavrin::ByteSourceHook;
using Tavrin::TcpConnect;
using tavrin_test::ConnectionHolder;
using tavrin_test::MemorySource;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;

class ByteSourceTest : public ::testing::Test {
protected:
  ByteSourceTest() : connection(&protocol, &reader) {
    protocol.attach(connection.get());
    ByteSourceHook::attach(*connection.get(), &source);
  }
  ~ByteSourceTest() override { ByteSourceHook::attach(*connection.get(), nullptr); }

  // One receive of up to `room` bytes: the status, and the bytes in *out.
  int receive(std::size_t room, std::string* out) {
    std::string buffer(room, '\0');
    std::size_t length = room;
    const int status = connection->SocketRecv(&buffer[0], &length);
    *out = buffer.substr(0, length);
    return status;
  }

  RecordingProtocol protocol;
  SocketReader reader{&protocol};
  ConnectionHolder connection;
  MemorySource source;
};

TEST_F(ByteSourceTest, ReceivesKeepTheArrivalsApart) {
  source.add("GET");
  source.add(" / HTTP/1.1");
  EXPECT_EQ(source.pending(), 14u);
  std::string got;
  EXPECT_EQ(receive(2, &got), APR_SUCCESS);
  EXPECT_EQ(got, "GE");
  EXPECT_EQ(receive(100, &got), APR_SUCCESS);
  EXPECT_EQ(got, "T"); // never into the next arrival
  EXPECT_EQ(receive(100, &got), APR_SUCCESS);
  EXPECT_EQ(got, " / HTTP/1.1");
  EXPECT_TRUE(source.drained());
  EXPECT_TRUE(APR_STATUS_IS_EAGAIN(receive(100, &got)));
  EXPECT_EQ(got, "");
  EXPECT_EQ(source.receives(), 4u);
}

// The close or failure comes after the bytes queued before it, and stays
// until the connection replaces its socket; it is drained once reported.
TEST_F(ByteSourceTest, EndsComeAfterTheBytesAndStay) {
  struct Case {
    bool close;
    int status;
  };
  for (const Case& c : {Case{true, APR_EOF}, Case{false, APR_ECONNRESET}}) {
    SCOPED_TRACE(c.status);
    source.add("ab");
    c.close ? source.close() : source.fail(c.status);
    std::string got;
    EXPECT_FALSE(source.drained());
    EXPECT_EQ(receive(100, &got), APR_SUCCESS);
    EXPECT_EQ(got, "ab");
    EXPECT_FALSE(source.drained());
    EXPECT_EQ(receive(100, &got), c.status);
    EXPECT_EQ(receive(100, &got), c.status);
    EXPECT_TRUE(source.drained());
    source.renewed();
  }
}

// The reader's verdict on the stream makes the connection replace its
// socket: the source hears of it, and what was still queued is gone.
TEST_F(ByteSourceTest, TheConnectionsRenewalStartsANewStream) {
  source.add("left over");
  source.close();
  const auto before = source.renewals();
  connection->changeState(TcpConnect::STATE_CLOSED);
  EXPECT_EQ(source.renewals(), before + 1);
  EXPECT_EQ(source.pending(), 0u);
  std::string got;
  EXPECT_TRUE(APR_STATUS_IS_EAGAIN(receive(100, &got)));
  connection->renew();
  EXPECT_EQ(source.renewals(), before + 2);
  // The reader sees the bytes of the new stream through its usual calls.
  source.add("fresh");
  reader.parse();
  EXPECT_EQ(reader.received(), "fresh");
  source.close();
  reader.parse();
  EXPECT_EQ(source.renewals(), before + 3);
  EXPECT_EQ(protocol.states(),
            (std::vector<int>{TcpConnect::STATE_CLOSED, TcpConnect::STATE_CLOSED}));
}

// A cut loses the queued bytes and end without the connection knowing.
TEST_F(ByteSourceTest, ACutLosesWhatWasQueued) {
  source.add("old");
  source.fail(APR_ECONNRESET);
  source.cut();
  source.add("new");
  std::string got;
  EXPECT_EQ(receive(100, &got), APR_SUCCESS);
  EXPECT_EQ(got, "new");
  EXPECT_TRUE(APR_STATUS_IS_EAGAIN(receive(100, &got)));
  EXPECT_EQ(source.renewals(), 0u);
}

TEST_F(ByteSourceTest, SendsGoToTheSource) {
  std::size_t length = 5;
  EXPECT_EQ(connection->SocketSend("hello", &length), APR_SUCCESS);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(source.sent(), "hello");
}

// Detached, the connection uses its own socket again (not connected: a
// receive fails there instead of reading the source's bytes).
TEST_F(ByteSourceTest, DetachedTheSocketIsBack) {
  source.add("unseen");
  ByteSourceHook::attach(*connection.get(), nullptr);
  std::string got;
  const int status = receive(100, &got);
  EXPECT_NE(status, APR_SUCCESS);
  EXPECT_EQ(got, "");
  EXPECT_EQ(source.pending(), 6u);
  EXPECT_EQ(source.receives(), 0u);
}

// Made with its source, the connection never has a socket: every receive,
// send and verdict goes to the source, from the constructor's first stream on.
TEST(ByteSourceCreate, AConnectionMadeWithItsSourceHasNoSocket) {
  RecordingProtocol protocol;
  SocketReader reader(&protocol);
  MemorySource source;
  TcpConnect* connection = ByteSourceHook::create(&protocol, &reader, "memory", &source);
  protocol.attach(connection);
  EXPECT_EQ(reader.connection(), connection);
  EXPECT_EQ(source.renewals(), 1u); // the constructor's renew()
  source.add("one");
  reader.parse();
  source.fail(APR_ECONNRESET);
  reader.parse();
  EXPECT_EQ(reader.received(), "one");
  EXPECT_EQ(protocol.states(), std::vector<int>{TcpConnect::STATE_FAILED});
  EXPECT_EQ(source.renewals(), 2u);
  source.add("two");
  reader.parse();
  EXPECT_EQ(reader.received(), "onetwo");
  std::size_t length = 3;
  EXPECT_EQ(connection->SocketSend("ack", &length), APR_SUCCESS);
  EXPECT_EQ(source.sent(), "ack");
  // Detached, it gets a socket of its own (unconnected: sends fail there).
  ByteSourceHook::attach(*connection, nullptr);
  length = 3;
  EXPECT_NE(connection->SocketSend("ack", &length), APR_SUCCESS);
  EXPECT_NE(connection->SocketSend("ack", &length), APR_EINVALSOCK);
  EXPECT_EQ(source.sent(), "ack");
  connection->destroy();
}

} // namespace
