// HttpClientReader against a real nginx on 127.0.0.1: static XML answers with
// Content-Length, a large one that needs the buffer handshake, and 404 answers
// between them on one keep-alive connection, also with requests pipelined.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_harness.h"
#include "support/nginx_server.h"
#include "tavrin/protocol/http_stream_writer.h"
#include "tavrin/readers/http_client_reader.h"

namespace {

using http_test::FakeXml;
using http_test::printable;
using http_test::Probe;
using http_test::Recorder;
using http_test::Session;
using Tavrin::HttpClientReader;
using Tavrin::HttpStreamWriter;
using Trace = std::vector<std::string>;

// Same form as the line FakeXml adds, so it can be compared with the trace directly.
std::string xmlLine(const std::string& body) {
  return "xml " + std::to_string(body.size()) + " '" + printable(body) + "'";
}

class HttpNginx : public ::testing::Test {
protected:
  void SetUp() override {
    small = "<nextTransactionResponse><transactionList/></nextTransactionResponse>\n";
    large = "<exportResponse><transactionList>";
    // The large answer grows to at least 20000 bytes, beyond the 4096-byte buffer, so the reader
    // has to ask for a bigger one; the test checks for a renew request above 20000.
    for (int i = 0; large.size() < 20000; ++i) {
      large += "<item><startTime>" + std::to_string(1000 + i) + "</startTime></item>";
    }
    large += "</transactionList></exportResponse>\n";
    // nginx serves .xml files as text/xml.
    nginx.addHttpLine("types { text/xml xml; }");
    nginx.writeFile("html/small.xml", small);
    nginx.writeFile("html/large.xml", large);
    ASSERT_TRUE(nginx.start()) << nginx.lastError();
    reader = new Probe<HttpClientReader>(&recorder);
    xml = new FakeXml(&recorder);
    reader->compose(xml);
    // Given nginx's port, the session connects there, and the bytes come from nginx instead of
    // deliver().
    session.reset(new Session(recorder, reader, reader->begun, reader->ended, nginx.port()));
    ASSERT_TRUE(session->ready()) << session->error();
    writer.reset(new HttpStreamWriter("viewer", "secret"));
    writer->attachConnection(session->connection());
    writer->setMethod(HttpStreamWriter::CGI_GET);
  }
  void TearDown() override {
    writer.reset();
    session.reset();
    delete reader;
  }
  // Sends a GET for `path` with an empty body on the shared connection; true when the write
  // reports bytes sent.
  bool get(const std::string& path) {
    writer->setCgi(path);
    return writer->write("", 0, nullptr, 0) > 0;
  }

  tavrin_test::NginxServer nginx;
  Recorder recorder;
  Probe<HttpClientReader>* reader = nullptr;
  FakeXml* xml = nullptr;
  std::unique_ptr<Session> session;
  std::unique_ptr<HttpStreamWriter> writer;
  std::string small;
  std::string large;
};

TEST_F(HttpNginx, AnswersAndNotFoundInTurnOnOneConnection) {
  ASSERT_TRUE(get("/small.xml"));
  // The counts add up: each XML answer adds two lines and a 404 adds one, giving 2, 3, 5 and 7.
  ASSERT_TRUE(recorder.waitForTrace(2));
  ASSERT_TRUE(get("/missing.xml"));
  ASSERT_TRUE(recorder.waitForTrace(3));
  ASSERT_TRUE(get("/large.xml"));
  ASSERT_TRUE(recorder.waitForTrace(5));
  ASSERT_TRUE(get("/small.xml"));
  ASSERT_TRUE(recorder.waitForTrace(7));
  ASSERT_TRUE(session->quiet());
  EXPECT_EQ(recorder.trace(), (Trace{xmlLine(small), "done", "status 404", xmlLine(large), "done",
                                     xmlLine(small), "done"}));
  EXPECT_EQ(xml->parses.load(), 3);
  // The large answer needed a body buffer; after it the reader is back to
  // 4096 bytes.
  bool handshake = false;
  for (const auto& event : recorder.raw()) {
    handshake |= event.event == HttpClientReader::READ_RENEW_BUFFER && event.required > 20000;
  }
  EXPECT_TRUE(handshake);
  EXPECT_EQ(reader->getBufferLength(), 4096u);
  EXPECT_NE(session->connection()->state(), Tavrin::TcpConnect::STATE_CLOSED);
  EXPECT_NE(session->connection()->state(), Tavrin::TcpConnect::STATE_FAILED);
}

TEST_F(HttpNginx, PipelinedRequestsWithANotFoundBetween) {
  // nginx answers pipelined requests back to back, so answers share reads.
  ASSERT_TRUE(get("/missing.xml"));
  // All five requests go out before any answer is read.
  ASSERT_TRUE(get("/small.xml"));
  ASSERT_TRUE(get("/missing-too.xml"));
  ASSERT_TRUE(get("/large.xml"));
  ASSERT_TRUE(get("/small.xml"));
  ASSERT_TRUE(recorder.waitForTrace(8));
  ASSERT_TRUE(session->quiet());
  EXPECT_EQ(recorder.trace(), (Trace{"status 404", xmlLine(small), "done", "status 404",
                                     xmlLine(large), "done", xmlLine(small), "done"}));
}

} // namespace
