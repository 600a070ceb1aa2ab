// The HTTP reader family across connections: a connection that ends without
// the reader seeing it (a peer reset, the caller's renew, the silence
// time-out) must not leave a half-read answer that the next connection's
// first answer is taken to continue; ATTACH_RESET in the middle of an answer
// makes the reader, its MIME child and the MIME child's frame reader start
// afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "http_harness.h"
#include "readers/reader_access.h"
#include "support/step_server.h"
#include "support/wait.h"
#include "tavrin/readers/frame_reader.h"
#include "tavrin/readers/http_client_reader.h"
#include "tavrin/readers/keep_alive_client_reader.h"
#include "tavrin/readers/mime_client_reader.h"

namespace {

using Tavrin::readers::ReaderAccess;

using http_test::FakeXml;
using http_test::printable;
using http_test::Probe;
using http_test::RawEvent;
using http_test::Recorder;
using http_test::Session;
using Tavrin::HttpClientReader;
using Tavrin::KeepAliveClientReader;
using Tavrin::MimeClientReader;
using Tavrin::StreamReader;
using Tavrin::TcpConnect;
using tavrin_test::eventually;
using tavrin_test::StepServer;

using Trace = std::vector<std::string>;

std::string xmlAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string xmlLine(const std::string& body) {
  return "xml " + std::to_string(body.size()) + " '" + printable(body) + "'";
}

// `size` bytes that are not all alike, starting with `tag`.
std::string makeBody(const std::string& tag, size_t size) {
  std::string body = tag;
  for (size_t i = 0; body.size() < size; ++i) {
    body += "<i n=\"" + std::to_string(i) + "\"/>";
  }
  body.resize(size);
  return body;
}

void sendReset(StreamReader* reader) {
  StreamReader::Message message{nullptr, 0, StreamReader::MSG_ATTACH, StreamReader::ATTACH_RESET};
  reader->notify(&message);
}

// A recorder that sends a request each time the connection is connected, as
// a client does.
class Requester : public Recorder {
public:
  explicit Requester(bool needRWTimeout) : Recorder(needRWTimeout) {}
  void notifyStateChanged() override {
    Recorder::notifyStateChanged();
    TcpConnect* connection = this->connection.load();
    if (connection == nullptr || connection->state() != TcpConnect::STATE_CONNECTED) {
      return;
    }
    static const std::string kRequest = "GET /answer HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    size_t done = 0;
    while (done < kRequest.size()) {
      size_t length = kRequest.size() - done;
      if (connection->SocketSend(kRequest.data() + done, &length) != 0 && length == 0) {
        return;
      }
      done += length;
    }
  }
};

// ---- A connection that ends unseen, then a fresh one ------------------------------

enum class End { PEER_RESET, CALLER_RENEW, SILENCE };

struct EndCase {
  const char* name;
  End end;
};

// A reader with an "xml" stand-in child on a connection of its own; the
// connection ends before the reader goes.
struct Rig {
  explicit Rig(Requester& recorder) : recorder(recorder) {
    reader = new Probe<HttpClientReader>(&recorder);
    reader->compose(new FakeXml(&recorder));
    connection = new TcpConnect(&recorder, reader, "http-reconnect");
    recorder.connection.store(connection);
  }
  ~Rig() {
    stop();
    delete reader;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // No parse runs once this returns.
  void stop() {
    if (connection != nullptr) {
      connection->disconnect();
      connection->destroy();
      connection = nullptr;
      recorder.connection.store(nullptr);
    }
  }

  Requester& recorder;
  Probe<HttpClientReader>* reader = nullptr;
  TcpConnect* connection = nullptr;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class HttpReconnect : public ::testing::TestWithParam<EndCase> {};

TEST_P(HttpReconnect, TheNextConnectionsAnswerIsReadWhole) {
  const End end = GetParam().end;
  StepServer server;
  ASSERT_TRUE(server.ok());
  Requester recorder(end == End::SILENCE);
  Rig rig(recorder);
  Probe<HttpClientReader>* reader = rig.reader;
  TcpConnect* connection = rig.connection;
  connection->setReconnectDelay(10000);
  if (end == End::SILENCE) {
    connection->setFixedTimeoutTime(150000);
  }
  connection->connect("127.0.0.1", server.port(), true, -1);

  // First connection: the header block and half of a 600-byte body.
  const std::string first = xmlAnswer(makeBody("first", 600));
  const std::string second = makeBody("second", 400);
  const int fd1 = server.accept();
  ASSERT_GE(fd1, 0);
  ASSERT_FALSE(server.readRequest(fd1).empty());
  ASSERT_TRUE(server.send(fd1, first.substr(0, first.size() - 300)));
  // The reader is in the body: it asked for a buffer for the whole answer,
  // read every byte sent and its parse returned.
  ASSERT_TRUE(eventually([&] {
    for (const RawEvent& e : recorder.raw()) {
      if (e.event == HttpClientReader::READ_RENEW_BUFFER && !e.release &&
          e.required == first.size()) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(server.waitClientDrained(fd1));
  ASSERT_TRUE(eventually([&] { return reader->begun.load() == reader->ended.load(); }));

  switch (end) {
  case End::PEER_RESET:
    server.reset(fd1);
    break;
  case End::CALLER_RENEW:
    connection->disconnect();
    connection->renew();
    connection->connect("127.0.0.1", server.port(), true, -1);
    break;
  case End::SILENCE:
    break; // the time-out closes it
  }

  // Second connection: a whole answer.
  const int fd2 = server.accept();
  ASSERT_GE(fd2, 0);
  ASSERT_FALSE(server.readRequest(fd2).empty());
  ASSERT_TRUE(server.send(fd2, xmlAnswer(second)));
  ASSERT_TRUE(eventually([&] { return recorder.count(HttpClientReader::READ_PARSE_DONE) >= 1; }));
  ASSERT_TRUE(server.waitClientDrained(fd2));
  ASSERT_TRUE(eventually([&] { return reader->begun.load() == reader->ended.load(); }));

  rig.stop();

  Trace trace;
  for (const std::string& line : recorder.trace()) {
    if (line != "release") { // a reader that saw the reset itself gives its buffer up
      trace.push_back(line);
    }
  }
  EXPECT_EQ(trace, (Trace{xmlLine(second), "done"}));
  EXPECT_EQ(recorder.count(HttpClientReader::READ_SYNTAX_ERROR), 0);
  EXPECT_EQ(recorder.count(HttpClientReader::READ_PARSE_DONE), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, HttpReconnect,
                         ::testing::Values(EndCase{"PeerReset", End::PEER_RESET},
                                           EndCase{"CallerRenew", End::CALLER_RENEW},
                                           EndCase{"SilenceTimeOut", End::SILENCE}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- ATTACH_RESET in the middle of an answer ---------------------------------------

// The MIME reader's frame child: adds "frame <type> <size> '<bytes>'" per
// part and counts the resets it is forwarded.
class FrameChild : public Tavrin::FrameReader {
public:
  explicit FrameChild(Recorder* recorder) : FrameReader(recorder), m_recorder(recorder) {}
  void parse() override {
    const size_t size = m_readPos > 0 ? static_cast<size_t>(m_readPos) : 0;
    m_recorder->add("frame " + m_media + " " + std::to_string(m_bufferLength) + " '" +
                    printable(std::string(m_buffer, size)) + "'");
  }
  void compose(StreamReader*) override {}
  void notify(Message* message) override {
    if (message->code == MSG_MEDIA) {
      auto* media = static_cast<Tavrin::MediaMessage*>(message);
      if (media->kind == Tavrin::MediaMessage::MEDIA_BLOCK) {
        delete media->block;
      } else {
        m_media = media->mediaType;
      }
    } else if (message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
      resets.fetch_add(1);
    }
  }
  std::atomic<int> resets{0};

private:
  Recorder* m_recorder;
  std::string m_media;
};

struct CutCase {
  const char* name;
  std::string prefix;                       // what the first answer got to before the reset
  Trace prefixTrace;                        // the events it gave
  bool (*reached)(const HttpClientReader&); // the state it left the reader in
};

const std::string kMultipartType = "Content-Type: multipart/x-mixed-replace; boundary=b\r\n";
const std::string kPart1 = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nTime: 77\r\n"
                           "X: 1\r\n\r\nABCD\r\n";

std::vector<CutCase> cutCases() {
  const std::string bigXml = xmlAnswer(makeBody("big", 10000));
  return {
      {"status line",
       "HTTP/1.1 20",
       {},
       [](const HttpClientReader& r) { return r.getReadPos() == 11; }},
      {"header block",
       "HTTP/1.1 200 OK\r\n" + kMultipartType + "Content-Len",
       {},
       [](const HttpClientReader& r) { return r.getReadPos() > 0 && !ReaderAccess::inBody(r); }},
      {"multipart body after a part",
       "HTTP/1.1 200 OK\r\n" + kMultipartType + "Content-Length: 500\r\n\r\n" + kPart1 +
           "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 9\r\nTi",
       {"frame image/jpeg 4 'ABCD'"},
       [](const HttpClientReader& r) { return ReaderAccess::inBody(r); }},
      {"large xml body",
       bigXml.substr(0, bigXml.size() - 9900),
       {},
       [](const HttpClientReader& r) {
         return ReaderAccess::inBody(r) && r.getBufferLength() > 10000;
       }},
      {"error answer header",
       "HTTP/1.1 404 Not Found\r\nContent-Le",
       {"status 404"},
       [](const HttpClientReader& r) { return r.getReadPos() > 0; }},
      {"error answer body",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\nab",
       {"status 404"},
       [](const HttpClientReader& r) { return ReaderAccess::skipping(r); }},
  };
}

TEST(HttpAttachReset, AFreshAnswerAfterAResetMidAnswerIsReadWhole) {
  // Without Content-Length the MIME child gets no restart from the header:
  // only the reset brings its walk back to the start.
  const std::string freshA = "HTTP/1.1 200 OK\r\n" + kMultipartType +
                             "\r\n--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n"
                             "Time: 7\r\nX: 1\r\n\r\nWXYZ\r\n";
  const std::string bodyB = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n"
                            "Time: 8\r\nX: 1\r\n\r\nabc\r\n--b--\r\n";
  const std::string freshB = "HTTP/1.1 200 OK\r\n" + kMultipartType +
                             "Content-Length: " + std::to_string(bodyB.size()) + "\r\n\r\n" + bodyB;
  for (const CutCase& c : cutCases()) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    std::unique_ptr<Probe<HttpClientReader>> reader(new Probe<HttpClientReader>(&recorder));
    auto* mime = new MimeClientReader(&recorder);
    auto* frames = new FrameChild(&recorder);
    mime->compose(frames);
    reader->compose(mime);
    {
      Session session(recorder, reader.get(), reader->begun, reader->ended);
      ASSERT_TRUE(session.ready()) << session.error();
      ASSERT_TRUE(session.deliver(c.prefix));
      ASSERT_EQ(recorder.trace(), c.prefixTrace);
      ASSERT_TRUE(c.reached(*reader));
      char* const buffer = reader->getBaseBuffer();
      const int resets = frames->resets.load(); // one from the connect

      sendReset(reader.get());
      EXPECT_EQ(reader->getReadPos(), 0);
      EXPECT_FALSE(ReaderAccess::inBody(*reader));
      EXPECT_FALSE(ReaderAccess::skipping(*reader));
      EXPECT_EQ(ReaderAccess::bodyStart(*reader), nullptr);
      EXPECT_LE(reader->getBufferLength(), HttpClientReader::INITIAL_BUFFER_SIZE);
      EXPECT_EQ(reader->getBaseBuffer(), buffer); // kept, not released
      EXPECT_EQ(ReaderAccess::parsePos(*mime), 0);
      EXPECT_TRUE(ReaderAccess::expectBoundary(*mime));
      EXPECT_EQ(frames->resets.load(), resets + 1); // forwarded down the tree

      recorder.clear();
      ASSERT_TRUE(session.deliver(freshA));
      ASSERT_TRUE(session.deliver(freshB));
      EXPECT_EQ(recorder.trace(),
                (Trace{"frame image/jpeg 4 'WXYZ'", "done", "frame image/jpeg 3 'abc'", "done"}));
    }
  }
}

TEST(HttpAttachReset, KeepAliveReaderDropsAPartRecordAndKeepsZerosBehind) {
  Recorder recorder;
  std::unique_ptr<Probe<KeepAliveClientReader>> reader(new Probe<KeepAliveClientReader>(&recorder));
  {
    Session session(recorder, reader.get(), reader->begun, reader->ended);
    ASSERT_TRUE(session.ready()) << session.error();
    ASSERT_TRUE(session.deliver("12\r\n"));
    ASSERT_EQ(reader->getReadPos(), 4);
    char* const buffer = reader->getBuffer();
    sendReset(reader.get());
    EXPECT_EQ(reader->getReadPos(), 0);
    EXPECT_EQ(reader->getBuffer(), buffer);
    EXPECT_EQ(reader->getBufferLength(), HttpClientReader::INITIAL_BUFFER_SIZE);
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
    ASSERT_TRUE(session.deliver(KeepAliveClientReader::ANSWER_LINE));
    ASSERT_TRUE(session.deliver("13\r\n\r\n"));
    EXPECT_EQ(recorder.trace(), (Trace{"keepalive", "keepalive"}));
  }
}

} // namespace
