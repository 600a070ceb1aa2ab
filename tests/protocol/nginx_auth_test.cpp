// HttpStreamWriter against a real nginx with Basic authorization: the right
// credentials get 200, wrong ones 401. The status line is read with a plain
// receive.
#include <gtest/gtest.h>

#include <string>

#include "connection_fixture.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "tavrin/protocol/http_stream_writer.h"

namespace {

using Tavrin::HttpStreamWriter;
using Tavrin::StreamWriter;
using Tavrin::TcpConnect;
using tavrin_test::ConnectionHolder;
using tavrin_test::eventually;
using tavrin_test::LogCapture;
using tavrin_test::NginxServer;
using tavrin_test::RecordingProtocol;
using tavrin_test::SocketReader;

class NginxAuthTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    nginx = new NginxServer();
    // The password "pa:ss" as a SHA-1 entry: a plain entry would end at the
    // colon.
    nginx->writeFile("htpasswd", "admin:{SHA}XyRLaTIb/WCdo8CuWc58gPVHl68=\n");
    nginx->writeFile("html/index.html", "hello from nginx\n");
    nginx->addServerLine("location / {");
    nginx->addServerLine("  auth_basic \"tavrin\";");
    nginx->addServerLine("  auth_basic_user_file " + nginx->path("htpasswd") + ";");
    nginx->addServerLine("}");
    started = nginx->start();
  }
  static void TearDownTestSuite() {
    delete nginx; // stops it
    nginx = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started) << nginx->lastError(); }

  // Connects, lets `send` write on the connected connection and returns the
  // status line of the answer ("" when none came).
  template <typename Send> std::string exchange(Send send) {
    RecordingProtocol protocol;
    SocketReader reader(&protocol);
    ConnectionHolder connection(&protocol, &reader);
    protocol.attach(connection.get());
    connection->connect("127.0.0.1", nginx->port(), false, -1);
    if (!protocol.waitFor(TcpConnect::STATE_CONNECTED)) {
      return "";
    }
    send(connection.get());
    if (!eventually([&] { return reader.received().find("\r\n") != std::string::npos; })) {
      return "";
    }
    const std::string answer = reader.received();
    return answer.substr(0, answer.find("\r\n"));
  }

  std::string getWith(const char* user, const char* password) {
    return exchange([&](TcpConnect* connection) {
      HttpStreamWriter writer(user, password);
      writer.attachConnection(connection);
      writer.setMethod(StreamWriter::CGI_GET);
      writer.setCgi("/index.html");
      EXPECT_GT(writer.write("", 0, nullptr, 0), 0);
    });
  }

  LogCapture log;
  static NginxServer* nginx;
  static bool started;
};

NginxServer* NginxAuthTest::nginx = nullptr;
bool NginxAuthTest::started = false;

TEST_F(NginxAuthTest, CredentialsDecideTheStatus) {
  const struct {
    const char* user;
    const char* password;
    const char* status;
  } rows[] = {
      {"admin", "pa:ss", "HTTP/1.1 200 OK"},
      {"admin", "pa", "HTTP/1.1 401 Unauthorized"},
      {"admin", "pa:ss:", "HTTP/1.1 401 Unauthorized"},
      {"guest", "pa:ss", "HTTP/1.1 401 Unauthorized"},
      {"", "", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.user) + ":" + row.password);
    EXPECT_EQ(getWith(row.user, row.password), row.status);
  }
}

// Why the writer sends Host: an HTTP/1.1 request without it is refused.
TEST_F(NginxAuthTest, RequestWithoutHostIsRefused) {
  const std::string status = exchange([](TcpConnect* connection) {
    const std::string request = "GET /index.html HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                                "Authorization: Basic YWRtaW46cGE6c3M=\r\n\r\n";
    size_t length = request.size();
    EXPECT_EQ(connection->SocketSend(request.data(), &length), APR_SUCCESS);
    EXPECT_EQ(length, request.size());
  });
  EXPECT_EQ(status, "HTTP/1.1 400 Bad Request");
}

TEST_F(NginxAuthTest, PostIsAnsweredOnTheSameTerms) {
  const std::string status = exchange([](TcpConnect* connection) {
    HttpStreamWriter writer("admin", "pa:ss");
    writer.attachConnection(connection);
    writer.setCgi("/index.html");
    writer.setContentType("text/plain");
    // nginx does not serve POST on static files (405) but only after the
    // credentials passed; wrong ones would give 401.
    EXPECT_GT(writer.write("body", 4, nullptr, 0), 0);
  });
  EXPECT_EQ(status, "HTTP/1.1 405 Not Allowed");
}

} // namespace
