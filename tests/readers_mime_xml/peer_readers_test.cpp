// The MIME and XML readers behind a real HttpClientReader on a TcpConnect:
// XML transaction answers and a multipart file served by nginx, and the same
// responses sent by a loopback server whole, one byte at a time and at seeded
// random split points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "reader_harness.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/nginx_server.h"
#include "tavrin/protocol/http_stream_writer.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/http_client_reader.h"
#include "tavrin/readers/mime_client_reader.h"
#include "tavrin/readers/xml_reader.h"

namespace {

using mx_test::RecordingFrameReader;
using mx_test::RecordingProtocol;
using Tavrin::HttpClientReader;
using Tavrin::HttpStreamWriter;
using Tavrin::MimeClientReader;
using Tavrin::StreamWriter;
using Tavrin::TcpConnect;
using Tavrin::XmlReader;
using tavrin_test::LogCapture;
using tavrin_test::LoopbackServer;
using tavrin_test::NginxServer;

using Events = std::vector<std::string>;

// Event that ends each complete answer in these expectations.
const char* const DONE = "http:-100";

// An HTTP reader with an XML child and a MIME child (itself with an XML and
// a frame child), on a connection to 127.0.0.1:port.
class Client {
public:
  // The readers form a tree: the HTTP reader holds an XML child and a MIME child, and the MIME
  // child holds its own XML and frame children. The connection is created once the tree is
  // complete, and the protocol is told of it before connecting, so events from the connection have
  // somewhere to go.
  explicit Client(unsigned short port) : m_reader(new HttpClientReader(&protocol)) {
    m_reader->compose(new XmlReader(&protocol));
    MimeClientReader* mime = new MimeClientReader(&protocol);
    mime->compose(new XmlReader(&protocol));
    mime->compose(new RecordingFrameReader(&protocol));
    m_reader->compose(mime);
    m_connection = new TcpConnect(&protocol, m_reader, "readers-peer");
    protocol.setConnection(m_connection);
    m_connection->connect("127.0.0.1", port, false, -1);
    m_writer.attachConnection(m_connection);
    m_writer.setMethod(StreamWriter::CGI_GET);
  }
  ~Client() {
    // The connection is destroyed before the reader tree is deleted, so no callback reaches a
    // freed reader.
    m_connection->destroy(); // no callback after this
    delete m_reader;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the request path and writes an empty body; true only when the writer reports a positive
  // count.
  bool get(const std::string& path) {
    m_writer.setCgi(path);
    return m_writer.write("", 0, nullptr, 0) > 0;
  }
  // The events recorded, without the attachments the frame child is
  // forwarded (their number depends on the buffer handshakes).
  Events events() {
    // Drops every event with the "frame:msg 5/" prefix, tested by rfind at position 0, so
    // expectations do not depend on how many buffers were attached.
    Events all = protocol.snapshot();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& e) { return e.rfind("frame:msg 5/", 0) == 0; }),
              all.end());
    return all;
  }
  // Waits until `count` events (as events() counts them) are there.
  bool waitForEvents(std::size_t count, int timeoutMs = 10000) {
    // Polls in 5 ms steps up to the timeout. Each step waits for the raw event count to grow by
    // one, because filtered events may arrive without raising the filtered count.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      if (events().size() >= count) {
        return true;
      }
      protocol.waitForCount(protocol.snapshot().size() + 1, 5);
    }
    // One last check after the loop, in case the final wait brought the missing events.
    return events().size() >= count;
  }

  RecordingProtocol protocol;

private:
  HttpClientReader* m_reader;
  TcpConnect* m_connection;
  HttpStreamWriter m_writer{"viewer", "secret"};
};

// Builds the event string recorded for one transaction item with octet-stream content.
std::string octets(const std::string& fields, const std::string& rest) {
  return "xml:1 item " + fields + " type=application/octet-stream " + rest;
}

// Items are expected in order of server, device, then start time, the same order largeAnswer sorts
// by.
const Events ORDERED_ITEMS = {octets("s=1 d=5 t=120 dur=10 size=5", "data=third lines=[]"),
                              octets("s=2 d=1 t=100 dur=60 size=9", "data=frame-one lines=[]"),
                              octets("s=2 d=1 t=300 dur=50 size=3", "data=two lines=[]"), "xml:2",
                              DONE};

const Events FRAMES_MPART = {"frame:block n=1 size=6 time=1000 current=first",
                             "frame:media audio=0 type=image/jpeg",
                             "frame:bytes \\xff\\xd8JP\\xff\\xd9",
                             octets("s=1 d=9 t=700 dur=1 size=0", "data=- lines=[]"),
                             octets("s=3 d=2 t=500 dur=40 size=5", "data=multi lines=[]"),
                             "xml:2",
                             "frame:block n=1 size=4 time=1001 current=first",
                             "frame:media audio=1 type=audio/basic",
                             "frame:bytes \\x00\\x01\\x02\\x03",
                             "frame:block n=1 size=5000 time=1002 current=first",
                             "frame:media audio=0 type=video/mp4",
                             "frame:bytes n=5000 fnv=7483f065",
                             DONE};

// An export answer of `count` items in scrambled order, and the events it
// must give: ordered by (server, device), then start time.
std::pair<std::string, Events> largeAnswer(int count) {
  // Item i gets server i % 3 + 1, device i % 2 and start 1000000 + 7·i. For example, i = 4 gives
  // server 2, device 0 and start 1000028. Every end is start + 40, hence dur=40.
  struct Item {
    unsigned server;
    unsigned device;
    long long start;
  };
  std::vector<Item> items;
  for (int i = 0; i < count; ++i) {
    items.push_back(
        {static_cast<unsigned>(i % 3 + 1), static_cast<unsigned>(i % 2), 1000000 + 7LL * i});
  }
  std::mt19937 random(42);
  // Seed 42 fixes the scrambled order written to the body, so the file is the same on every run.
  std::shuffle(items.begin(), items.end(), random);
  std::string body = "<?xml version=\"1.0\"?>\n<nextTransactionResponse><transactionList>\n";
  for (const Item& item : items) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "  <item><sourceNodeId><server>%u</server><device>%u</device></sourceNodeId>"
                  "<startTime>%lld</startTime><endTime>%lld</endTime><content>QUJD</content>"
                  "</item>\n",
                  item.server, item.device, item.start, item.start + 40);
    body += text;
  }
  body += "</transactionList></nextTransactionResponse>\n";
  // Sorting after the body is written turns the scrambled items into the expected event order.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.server, a.device, a.start) < std::tie(b.server, b.device, b.start);
  });
  Events expected;
  for (const Item& item : items) {
    expected.push_back(octets("s=" + std::to_string(item.server) +
                                  " d=" + std::to_string(item.device) +
                                  " t=" + std::to_string(item.start) + " dur=40 size=3",
                              "data=ABC lines=[]"));
  }
  expected.push_back("xml:2");
  expected.push_back(DONE);
  return {body, expected};
}

class NginxReadersTest : public ::testing::Test {
protected:
  // One server serves the whole suite. started is recorded rather than asserted here, so SetUp
  // fails each test with the server's last error.
  static void SetUpTestSuite() {
    nginx = new NginxServer();
    for (const char* file : {"ordered_items.xml", "error_answer.xml", "line_info.xml",
                             "malformed.xml", "inner_zero_content.xml"}) {
      nginx->writeFile(std::string("html/xml/") + file,
                       mx_test::readDataFile(std::string("xml/") + file));
    }
    large = new std::pair<std::string, Events>(largeAnswer(400));
    nginx->writeFile("html/xml/large.xml", large->first);
    nginx->writeFile("html/mime/frames.mpart", mx_test::readDataFile("mime/frames.mpart"));
    // Empty types blocks make every file under /xml/ text/xml and every file under /mime/
    // multipart with boundary "frame", whatever its extension.
    nginx->addServerLine("location /xml/ { types { } default_type text/xml; }");
    nginx->addServerLine(
        "location /mime/ { types { } default_type \"multipart/mixed; boundary=frame\"; }");
    started = nginx->start();
  }
  static void TearDownTestSuite() {
    delete nginx; // stops it
    nginx = nullptr;
    delete large;
    large = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started) << nginx->lastError(); }

  // GETs `path` on the client's connection and returns the events it caused
  // once `expected` many have come.
  static Events fetch(Client& client, const std::string& path, std::size_t expected) {
    // Only events after this count belong to the new request; min keeps the slice valid if events
    // were somehow fewer.
    const std::size_t before = client.events().size();
    EXPECT_TRUE(client.get(path)) << path;
    EXPECT_TRUE(client.waitForEvents(before + expected)) << path;
    const Events all = client.events();
    return Events(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  }

  LogCapture log;
  static NginxServer* nginx;
  static bool started;
  static std::pair<std::string, Events>* large;
};

NginxServer* NginxReadersTest::nginx = nullptr;
bool NginxReadersTest::started = false;
std::pair<std::string, Events>* NginxReadersTest::large = nullptr;

TEST_F(NginxReadersTest, XmlAnswersOneAfterAnotherOnOneConnection) {
  const struct {
    const char* path;
    Events expected;
  } rows[] = {
      {"/xml/ordered_items.xml", ORDERED_ITEMS},
      {"/xml/error_answer.xml", {"xml:0 root=nextTransactionResponse", DONE}},
      {"/xml/missing.xml", {"http:-94 404"}},
      {"/xml/line_info.xml",
       {octets("s=18446744073709551615 d=4 t=1700000000000 dur=5000 size=3",
               "data=ABC lines=[1700000001000:0:12,-5:13:40,1700000003000:41:0]"),
        "xml:2", DONE}},
      {"/xml/malformed.xml", {"xml:0", DONE}},
      {"/xml/inner_zero_content.xml",
       {octets("s=0 d=0 t=10 dur=1 size=2", "data=AB lines=[]"), "xml:2", DONE}},
      {"/xml/ordered_items.xml", ORDERED_ITEMS},
  };
  Client client(nginx->port());
  ASSERT_TRUE(client.protocol.waitConnected());
  for (const auto& row : rows) {
    EXPECT_EQ(fetch(client, row.path, row.expected.size()), row.expected) << row.path;
  }
  EXPECT_EQ(log.count("Incorrect Message"), 0);
}

TEST_F(NginxReadersTest, LargeXmlAnswerIsParsedOnceWhenComplete) {
  Client client(nginx->port());
  ASSERT_TRUE(client.protocol.waitConnected());
  const Events events = fetch(client, "/xml/large.xml", large->second.size());
  EXPECT_EQ(events, large->second);
  // The first buffer, then one for the whole body.
  EXPECT_GE(client.protocol.renewals(), 2);
}

TEST_F(NginxReadersTest, MultipartFileReachesTheFrameAndXmlChildren) {
  Client client(nginx->port());
  ASSERT_TRUE(client.protocol.waitConnected());
  EXPECT_EQ(fetch(client, "/mime/frames.mpart", FRAMES_MPART.size()), FRAMES_MPART);
  // Each response restarts the multipart walk.
  EXPECT_EQ(fetch(client, "/mime/frames.mpart", FRAMES_MPART.size()), FRAMES_MPART);
  EXPECT_EQ(fetch(client, "/xml/ordered_items.xml", ORDERED_ITEMS.size()), ORDERED_ITEMS);
  EXPECT_EQ(log.count("Incorrect Message"), 0);
}

// The same two responses (a multipart body, then an XML answer) sent by a
// loopback server in pieces.
class SplitDeliveryTest : public ::testing::TestWithParam<int> {};

// Builds a complete response whose Content-Length matches the body.
std::string response(const char* contentType, const std::string& body) {
  return std::string("HTTP/1.1 200 OK\r\nServer: loopback\r\nContent-Type: ") + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_P(SplitDeliveryTest, EventsDoNotDependOnSplitPoints) {
  LogCapture log;
  // Both responses are sent back to back, so the tail of the first body and the head of the next
  // response can land in the same read.
  const std::string bytes =
      response("multipart/mixed; boundary=frame", mx_test::readDataFile("mime/frames.mpart")) +
      response("text/xml", mx_test::readDataFile("xml/ordered_items.xml"));
  Events expected = FRAMES_MPART;
  expected.insert(expected.end(), ORDERED_ITEMS.begin(), ORDERED_ITEMS.end());

  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  Client client(server.port());
  ASSERT_TRUE(client.protocol.waitConnected());
  ASSERT_TRUE(server.waitForAccepted(1));
  const int mode = GetParam();
  if (mode == 0) {
    server.sendToClients(bytes);
  } else if (mode == 1) {
    for (char c : bytes) {
      server.sendToClients(std::string(1, c));
    }
  } else {
    std::mt19937 random(static_cast<unsigned>(mode));
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Chunks of 1 to 700 bytes, seeded by the mode so each run is reproducible.
      const std::size_t n = std::min<std::size_t>(bytes.size() - sent, 1 + random() % 700);
      server.sendToClients(bytes.substr(sent, n));
      sent += n;
    }
  }
  EXPECT_TRUE(client.waitForEvents(expected.size()));
  EXPECT_EQ(client.events(), expected);
  EXPECT_EQ(log.count("Incorrect Message"), 0);
}

// A multipart answer without Content-Length after one with it: the MIME
// child walks the new body from its first byte, not from where the previous
// answer left it.
TEST(HttpMimeAnswers, EveryAnswerIsWalkedFromItsFirstByte) {
  // Each body is a single 4-byte image part followed by the closing line.
  const auto body = [](const std::string& bytes, const std::string& time) {
    return "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nTime: " + time +
           "\r\nX: 1\r\n\r\n" + bytes + "\r\n--b--\r\n";
  };
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  Client client(server.port());
  ASSERT_TRUE(client.protocol.waitConnected());
  ASSERT_TRUE(server.waitForAccepted(1));
  server.sendToClients(response("multipart/mixed; boundary=b", body("ABCD", "1")));
  ASSERT_TRUE(client.waitForEvents(4));
  // This response has no Content-Length, so its body is whatever follows the headers.
  server.sendToClients("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
                       body("WXYZ", "2"));
  // Four events per answer: three from the frame child and the completion event.
  EXPECT_TRUE(client.waitForEvents(8));
  EXPECT_EQ(
      client.events(),
      (Events{"frame:block n=1 size=4 time=1 current=first", "frame:media audio=0 type=image/jpeg",
              "frame:bytes ABCD", DONE, "frame:block n=1 size=4 time=2 current=first",
              "frame:media audio=0 type=image/jpeg", "frame:bytes WXYZ", DONE}));
}

// 0: whole; 1: one byte at a time; others: seeds of random split points.
INSTANTIATE_TEST_SUITE_P(Modes, SplitDeliveryTest, ::testing::Values(0, 1, 7, 1234, 99991),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Mode 0 and mode 1 get fixed names; seeds are named after their value.
                           return info.param == 0   ? std::string("whole")
                                  : info.param == 1 ? std::string("byte_by_byte")
                                                    : "seed_" + std::to_string(info.param);
                         });

} // namespace
