// HttpStreamWriter on a loopback connection: the exact request bytes, the
// request buffer's size, Basic credentials, concurrent writers, a stalled
// peer.
#include "tavrin/protocol/http_stream_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace {

using Tavrin::HttpStreamWriter;
using Tavrin::StreamWriter;
using Tavrin::TcpConnect;
using tavrin_test::Clock;
using tavrin_test::ConnectionHolder;
using tavrin_test::LogCapture;
using tavrin_test::LoopbackServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;

// Replaces every occurrence of `from`, resuming the search just past each inserted text so that an
// insertion is never searched again. Here it puts the server's real address and port in place of
// "{host}" in the expected requests.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A connection to a loopback server, connected.
class WriterTest : public ::testing::Test {
protected:
  // Members are built in declaration order: `reader` takes `&protocol` and `connection` takes
  // both, so those two must come before `connection`. By default the server reads everything it
  // receives; `StalledPeerTest` passes a server that reads nothing and a 4096-byte receive buffer
  // instead.
  explicit WriterTest(LoopbackServer::Mode mode = LoopbackServer::READ_ALL, int receiveBuffer = 0)
      : server(mode, 0, receiveBuffer), reader(&protocol), connection(&protocol, &reader) {}

  // The server check comes first so that nothing connects to a server that failed to start. The
  // protocol is attached before `connect` so that the change to CONNECTED is recorded. Waiting
  // until one connection has been accepted means every later byte count starts from this
  // connection.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    protocol.attach(connection.get());
    connection->connect("127.0.0.1", server.port(), false, -1);
    ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
    ASSERT_TRUE(server.waitForAccepted(1));
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(server.port()); }

  LogCapture log; // the connection logs its attempts
  LoopbackServer server;
  RecordingProtocol protocol;
  SocketReader reader;
  // Declared last, so it is destroyed first, while the protocol and reader it was given still
  // exist.
  ConnectionHolder connection;
};

// Each expected value is the Base64 of the user, a colon and the password, so colons in either
// part and non-ASCII bytes pass through unchanged. Null pointers give the same value as two empty
// strings.
TEST(HttpStreamWriterCredentials, BasicAuthorizationOfUserAndPassword) {
  const struct {
    const char* user;
    const char* password;
    const char* expected;
  } rows[] = {
      {"admin", "secret", "YWUkaM59x0YpbvG0"},
      {"admin", "pa:ss", "YWTqgI60nQD1m7B="}, // a colon in the password stays
      {":", "::", "Ojo6Og=="},
      {"user", "", "dXNlcjo="},
      {"", "", "Og=="},
      {nullptr, nullptr, "Og=="},
      {"\xc3\xbc", "x", "w7w6eA=="}, // bytes as given
  };
  for (const auto& row : rows) {
    // Tags any failure with the row's expected value, so the failing row can be told apart.
    SCOPED_TRACE(row.expected);
    HttpStreamWriter writer(row.user, row.password);
    EXPECT_EQ(writer.getAuthorization(), row.expected);
  }
}

// With no connection attached, `write` returns -1 before building anything, so the request buffer
// is never allocated and its size stays 0.
TEST(HttpStreamWriterAlone, RefusesWithoutAConnection) {
  HttpStreamWriter writer("admin", "secret");
  EXPECT_EQ(writer.write("x", 1, nullptr, 0), -1);
  EXPECT_EQ(writer.getBufferSize(), 0u);
}

// Each request is the method, the target, then `head`. Rows run in order on one writer and one
// connection, and each `write` must return the byte count of the whole request.
TEST_F(WriterTest, ExactRequestBytes) {
  const std::string head = "HTTP/1.1\r\nHost: {host}\r\nConnection: Keep-Alive\r\n"
                           "Authorization: Basic YWUkaM59x0YpbvG0\r\n";
  // Built with an explicit length so that the NUL is kept. The row using it shows the body is sent
  // by its given length, not up to its first NUL.
  const std::string nul("a\0b", 3);
  const struct {
    const char* name;
    int method;
    const char* cgi;
    const char* contentType;
    const char* body; // null: no body pointer
    unsigned int bodyLength;
    const char* extra;
    unsigned int extraLength;
    std::string expected;
  } rows[] = {
      {"POST without body", StreamWriter::CGI_POST, "/cgi-bin/empty", "", "", 0, nullptr, 0,
       "POST /cgi-bin/empty " + head + "Content-Type: \r\nContent-Length: 0\r\n\r\n"},
      {"POST with body", StreamWriter::CGI_POST, "/cgi-bin/xml", "text/xml", "<q a=\"1\"/>", 10,
       nullptr, 0,
       "POST /cgi-bin/xml " + head +
           "Content-Type: text/xml\r\nContent-Length: 10\r\n\r\n<q a=\"1\"/>"},
      {"POST with bytes after a NUL", StreamWriter::CGI_POST, "/bin", "application/octet-stream",
       nul.c_str(), 3, nullptr, 0,
       "POST /bin " + head + "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n" +
           nul},
      {"POST with a null body of length 0", StreamWriter::CGI_POST, "/n", "", nullptr, 0, nullptr,
       0, "POST /n " + head + "Content-Type: \r\nContent-Length: 0\r\n\r\n"},
      {"extra headers with percent signs, unchanged", StreamWriter::CGI_POST, "/x", "text/plain",
       "hi", 2, "X-Rate: 50%\r\nX-Format: %s%d%n%%\r\n", 1,
       "POST /x " + head +
           "Content-Type: text/plain\r\nContent-Length: 2\r\nX-Rate: 50%\r\n"
           "X-Format: %s%d%n%%\r\n\r\nhi"},
      {"extra headers with length 0 are left out", StreamWriter::CGI_POST, "/x", "", "", 0,
       "X-Left: out\r\n", 0, "POST /x " + head + "Content-Type: \r\nContent-Length: 0\r\n\r\n"},
      {"GET with a query", StreamWriter::CGI_GET, "/cgi-bin/query?", "", "a=1&b=%20", 0, nullptr, 0,
       "GET /cgi-bin/query?a=1&b=%20 " + head + "Content-Type: \r\nContent-Length: 0\r\n\r\n"},
      {"GET with an empty query and extra headers", StreamWriter::CGI_GET, "/index.html", "", "", 0,
       "Accept: */*\r\n", 13,
       "GET /index.html " + head + "Content-Type: \r\nContent-Length: 0\r\nAccept: */*\r\n\r\n"},
      {"GET with a body length: the query is cut there and no body follows", StreamWriter::CGI_GET,
       "/q?", "", "a=1&b=2", 3, nullptr, 0,
       "GET /q?a=1 " + head + "Content-Type: \r\nContent-Length: 0\r\n\r\n"},
      {"any method but POST is GET", 7, "/seven", "", "", 0, nullptr, 0,
       "GET /seven " + head + "Content-Type: \r\nContent-Length: 0\r\n\r\n"},
  };
  // Method, CGI path and content type persist on the writer between writes, so each row sets all
  // three again.
  HttpStreamWriter writer("admin", "secret");
  writer.attachConnection(connection.get());
  // The number of bytes the server had received before the current row. For example, after a first
  // request of N bytes `before` is N, and `substr(before)` isolates the second request.
  size_t before = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string expected = replaceAll(row.expected, "{host}", hostHeader());
    writer.setMethod(static_cast<StreamWriter::CgiMethod>(row.method));
    writer.setCgi(row.cgi);
    writer.setContentType(row.contentType);
    // Beyond the row data, the rows show this: for a GET, `bodyLength` cuts the query appended to
    // the CGI path (3 turns "a=1&b=2" into "a=1"), while 0 sends the whole query. A nonzero
    // `extraLength`, even 1, brings in the whole extra text, percent signs unchanged.
    EXPECT_EQ(writer.write(row.body, row.bodyLength, row.extra, row.extraLength),
              static_cast<int>(expected.size()));
    // The count is cumulative because the server's buffer keeps every earlier request.
    ASSERT_TRUE(server.waitForBytes(before + expected.size()));
    const std::string received = server.received();
    EXPECT_EQ(received.substr(before), expected);
    before = received.size();
  }
}

// A null body with a nonzero length is refused with -1, unlike the null body of length 0 in the
// rows above, which is sent as an empty body.
TEST_F(WriterTest, NullPostBodyWithALengthIsRefused) {
  HttpStreamWriter writer("admin", "secret");
  writer.attachConnection(connection.get());
  EXPECT_EQ(writer.write(nullptr, 5, nullptr, 0), -1);
}

// The buffer holds a POST in header + body + 1 bytes: kept while that need
// lies between half the buffer and all of it, replaced by exactly the need
// otherwise. A GET only grows it.
TEST_F(WriterTest, RequestBufferGrowsAndShrinks) {
  HttpStreamWriter writer("admin", "secret");
  writer.attachConnection(connection.get());
  writer.setCgi("/cgi-bin/post");
  // No buffer exists until the first write.
  EXPECT_EQ(writer.getBufferSize(), 0u);
  size_t total = 0;
  // Adds up every byte reported sent so that the end of the test can compare it with what the
  // server got. A failed write (-1) adds nothing.
  auto write = [&](const char* body, unsigned int length) {
    const int sent = writer.write(body, length, nullptr, 0);
    total += sent > 0 ? static_cast<size_t>(sent) : 0;
    return sent;
  };

  writer.setMethod(StreamWriter::CGI_GET);
  ASSERT_GT(write("", 0), 0);
  // A short GET fits in the initial allocation, so the first write allocates exactly
  // `INITIAL_BUFFER_SIZE`.
  EXPECT_EQ(writer.getBufferSize(), HttpStreamWriter::INITIAL_BUFFER_SIZE);

  writer.setMethod(StreamWriter::CGI_POST);
  const std::string big(5000, 'b');
  const int first = write(big.data(), 5000);
  ASSERT_GT(first, 5000);
  // The return value less the 5000 body bytes is the header length. The need is therefore header +
  // 5000 + 1, which exceeds the buffer, so the buffer becomes exactly that size.
  const unsigned int header = static_cast<unsigned int>(first) - 5000;
  EXPECT_EQ(writer.getBufferSize(), header + 5001);

  // Content-Length shrinks from 4 digits to 2.
  const int second = write("0123456789", 10);
  ASSERT_GT(second, 10);
  const unsigned int header2 = static_cast<unsigned int>(second) - 10;
  // "5000" becomes "10" in Content-Length, which is two digits fewer, and nothing else in the
  // header changes.
  EXPECT_EQ(header2, header - 2);
  // The need, header2 + 11, is less than half of header + 5001, so the buffer is replaced by
  // exactly the need.
  EXPECT_EQ(writer.getBufferSize(), header2 + 11);

  // Needs between half the buffer and all of it keep it.
  const unsigned int size = writer.getBufferSize();
  // Bodies of 0, 5 and 10 bytes need header2 + 1 through header2 + 11 bytes. Because the header is
  // far longer than 10 bytes, each need is at least half of the buffer (header2 + 11) and none
  // exceeds it.
  for (unsigned int body : {0u, 5u, 10u}) {
    ASSERT_GT(write(big.data(), body), 0);
    EXPECT_EQ(writer.getBufferSize(), size) << body;
  }
  // Just past it: exactly the need.
  ASSERT_GT(write(big.data(), 11), 0);
  // An 11-byte body needs header2 + 12 bytes, one more than the buffer, so the buffer is replaced
  // by that exact need.
  EXPECT_EQ(writer.getBufferSize(), header2 + 12);

  // A GET whose header block does not fit grows the buffer to it.
  writer.setMethod(StreamWriter::CGI_GET);
  const std::string query(3000, 'q');
  // Length 0 sends the whole 3000-byte query, so the request line alone outgrows the buffer, which
  // grows to the request size plus 1.
  const int longGet = write(query.c_str(), 0);
  ASSERT_GT(longGet, 3000);
  EXPECT_EQ(writer.getBufferSize(), static_cast<unsigned int>(longGet) + 1);

  // Everything went out.
  ASSERT_TRUE(server.waitForBytes(total));
  // All writes share one connection, so the server's total must equal the sum of the return
  // values.
  EXPECT_EQ(server.received().size(), total);
}

// Requests from several threads on one writer arrive whole, one after the
// other.
TEST_F(WriterTest, ConcurrentWritersSendWholeRequests) {
  HttpStreamWriter writer("admin", "secret");
  writer.attachConnection(connection.get());
  writer.setCgi("/cgi-bin/concurrent");
  // 4 threads of 40 requests each give 160 requests, each with a different "T<t>R<r>" label.
  const int threads = 4;
  const int perThread = 40;
  std::atomic<int> failures{0};
  size_t expectedBytes = 0;
  std::vector<std::thread> workers;
  std::atomic<size_t> sentBytes{0};
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value so that each thread keeps its own index. Everything else, including
    // the writer and the atomic counters, is shared.
    workers.emplace_back([&, t] {
      for (int r = 0; r < perThread; ++r) {
        std::string body = "T" + std::to_string(t) + "R" + std::to_string(r) + ":";
        // The label is followed by (t*997 + r*131) % 6000 copies of the thread's letter. For
        // example, t=1 and r=2 give 997 + 262 = 1259 bytes of 'b'. Sizes vary from request to
        // request, so the threads keep resizing the one buffer the writer shares among them.
        body.append(static_cast<size_t>((t * 997 + r * 131) % 6000), static_cast<char>('a' + t));
        const int sent =
            writer.write(body.data(), static_cast<unsigned int>(body.size()), nullptr, 0);
        if (sent < 0) {
          failures.fetch_add(1);
        } else {
          sentBytes.fetch_add(static_cast<size_t>(sent));
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  ASSERT_EQ(failures.load(), 0);
  expectedBytes = sentBytes.load();
  ASSERT_TRUE(server.waitForBytes(expectedBytes));
  const std::string stream = server.received();
  ASSERT_EQ(stream.size(), expectedBytes);

  // Walk the stream request by request.
  std::map<std::string, int> seen;
  size_t at = 0;
  int requests = 0;
  while (at < stream.size()) {
    // Each request must begin exactly where the previous one ended. The 30 characters are this
    // request line's prefix, and bytes from an interleaved request would break the match.
    ASSERT_EQ(stream.compare(at, 30, "POST /cgi-bin/concurrent HTTP/"), 0) << at;
    const size_t end = stream.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string header = stream.substr(at, end - at);
    const size_t lengthAt = header.find("Content-Length: ");
    ASSERT_NE(lengthAt, std::string::npos);
    // 16 is the length of "Content-Length: ". `strtoul` stops at the "\r" that ends the header
    // line.
    const size_t length = std::strtoul(header.c_str() + lengthAt + 16, nullptr, 10);
    const std::string body = stream.substr(end + 4, length);
    ASSERT_EQ(body.size(), length);
    const size_t colon = body.find(':');
    ASSERT_NE(colon, std::string::npos);
    // `body[1]` is the thread digit (there are fewer than 10 threads), which gives the letter that
    // thread filled with. Any byte from another thread shows up as a foreign letter.
    const char fill = static_cast<char>('a' + (body[1] - '0'));
    EXPECT_EQ(body.find_first_not_of(fill, colon + 1), std::string::npos) << body.substr(0, colon);
    ++seen[body.substr(0, colon)];
    ++requests;
    // The next request starts after the blank line and this request's body.
    at = end + 4 + length;
  }
  EXPECT_EQ(requests, threads * perThread);
  // 160 requests and 160 distinct labels mean every request arrived exactly once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

TEST_F(WriterTest, WriteOnADisconnectedConnectionFails) {
  HttpStreamWriter writer("admin", "secret");
  writer.attachConnection(connection.get());
  // Shuts the connection down under the writer, which still holds it.
  connection->disconnect();
  // The socket is shut down: an error status, not SIGPIPE.
  EXPECT_EQ(writer.write("abc", 3, nullptr, 0), -1);
}

// A peer that reads nothing: once the socket buffers are full, write gives
// up after about STALL_TIMEOUT without progress.
class StalledPeerTest : public WriterTest {
protected:
  // A server that never reads, with a 4096-byte receive buffer, so the socket buffers fill soon
  // after the write begins.
  StalledPeerTest() : WriterTest(LoopbackServer::READ_NOTHING, 4096) {}
};

TEST_F(StalledPeerTest, WriteGivesUpAfterTheStallTimeOut) {
  HttpStreamWriter writer("admin", "secret");
  writer.attachConnection(connection.get());
  // 48 MiB is far more than the socket buffers can hold, so the write must stall.
  const std::string body(48 * 1024 * 1024, 'z');
  const auto start = Clock::now();
  EXPECT_EQ(writer.write(body.data(), static_cast<unsigned int>(body.size()), nullptr, 0), -1);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // `STALL_TIMEOUT` divided by 1000 is compared with milliseconds, so it is in microseconds. The
  // 50 ms slack allows for timer granularity.
  EXPECT_GE(waited, HttpStreamWriter::STALL_TIMEOUT / 1000 - 50);
  // The upper bound turns a hang into a failure instead of a stuck run.
  EXPECT_LT(waited, 60000);
}

} // namespace
