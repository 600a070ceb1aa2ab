// runTransactionQuery against nginx serving XML answers, and against peers
// that refuse or never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/loopback_server.h"
#include "support/nginx_server.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FailureReason;
using Tavrin::QueryResult;

std::string dataFile(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string bytesOf(const Tavrin::FrameDescriptor& frame) {
  if (frame.data.holder == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(frame.data.holder->getData()), frame.size);
}

class TransactionQueryNginx : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (tavrin_test::NginxServer::binary().empty()) {
      return;
    }
    nginx = new tavrin_test::NginxServer();
    for (const char* file : {"ordered_items.xml", "error_answer.xml", "malformed.xml"}) {
      nginx->writeFile(std::string("html/xml/") + file, dataFile(std::string("xml/") + file));
    }
    nginx->writeFile("htpasswd", "admin:{PLAIN}right\n");
    nginx->writeFile("html/secret/ordered_items.xml", dataFile("xml/ordered_items.xml"));
    nginx->addServerLine("location /xml/ { types { } default_type text/xml; }");
    nginx->addServerLine("location /secret/ { types { } default_type text/xml; auth_basic \"t\"; "
                         "auth_basic_user_file " +
                         nginx->path("htpasswd") + "; }");
    started = nginx->start();
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }
  void SetUp() override {
    if (nginx == nullptr) {
      GTEST_SKIP() << "nginx is not installed";
    }
    ASSERT_TRUE(started) << nginx->lastError();
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx->port()) + path;
  }
  static tavrin_test::NginxServer* nginx;
  static bool started;
};

tavrin_test::NginxServer* TransactionQueryNginx::nginx = nullptr;
bool TransactionQueryNginx::started = false;

TEST_F(TransactionQueryNginx, ReturnsTheItemsInOrder) {
  const QueryResult result = Tavrin::runTransactionQuery(url("/xml/ordered_items.xml"));
  ASSERT_TRUE(result.ok()) << result.failure.text();
  EXPECT_EQ(result.httpStatus, 200);
  ASSERT_EQ(result.items.size(), 3u);
  EXPECT_EQ(result.items[0].attr.sourceServerId, 1u);
  EXPECT_EQ(result.items[0].time, 120);
  EXPECT_EQ(bytesOf(result.items[0]), "third");
  EXPECT_EQ(result.items[1].time, 100);
  EXPECT_EQ(result.items[1].duration, 60);
  EXPECT_EQ(bytesOf(result.items[1]), "frame-one");
  EXPECT_EQ(result.items[2].time, 300);
  EXPECT_EQ(bytesOf(result.items[2]), "two");
}

TEST_F(TransactionQueryNginx, BasicCredentialsFromTheUrl) {
  QueryResult result =
      Tavrin::runTransactionQuery("http://admin:right@127.0.0.1:" + std::to_string(nginx->port()) +
                                  "/secret/ordered_items.xml");
  ASSERT_TRUE(result.ok()) << result.failure.text();
  EXPECT_EQ(result.items.size(), 3u);
  // Without credentials the server's question is named; with wrong ones the
  // 401 that follows the answer to its challenge stands.
  result = Tavrin::runTransactionQuery(url("/secret/ordered_items.xml"));
  EXPECT_EQ(result.failure.reason, FailureReason::AuthenticationRequired);
  EXPECT_EQ(result.httpStatus, 401);
  EXPECT_NE(result.failure.text().find("realm \"t\""), std::string::npos) << result.failure.text();
  result =
      Tavrin::runTransactionQuery("http://admin:wrong@127.0.0.1:" + std::to_string(nginx->port()) +
                                  "/secret/ordered_items.xml");
  EXPECT_EQ(result.failure.reason, FailureReason::HttpStatus);
  EXPECT_EQ(result.httpStatus, 401);
  EXPECT_EQ(result.failure.text().find("wrong\""), std::string::npos);
}

TEST_F(TransactionQueryNginx, FailuresNameTheirCause) {
  struct Case {
    const char* path;
    FailureReason reason;
  } cases[] = {
      {"/xml/none.xml", FailureReason::HttpStatus},
      {"/xml/error_answer.xml", FailureReason::MalformedStream},
      {"/xml/malformed.xml", FailureReason::MalformedStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const QueryResult result = Tavrin::runTransactionQuery(url(c.path));
    EXPECT_EQ(result.failure.reason, c.reason) << result.failure.text();
    EXPECT_TRUE(result.items.empty());
  }
}

TEST(TransactionQuery, RefusedAndSilentPeers) {
  QueryResult result = Tavrin::runTransactionQuery(
      "http://127.0.0.1:" + std::to_string(tavrin_test::LoopbackServer::freePort()) + "/q");
  EXPECT_EQ(result.failure.reason, FailureReason::Refused) << result.failure.text();

  tavrin_test::LoopbackServer silent(tavrin_test::LoopbackServer::READ_ALL);
  ASSERT_TRUE(silent.ok());
  Tavrin::QueryOptions options;
  options.timeout = 300ms;
  options.connectTimeout = 500ms;
  result = Tavrin::runTransactionQuery("http://127.0.0.1:" + std::to_string(silent.port()) + "/q",
                                       options);
  EXPECT_EQ(result.failure.reason, FailureReason::Timeout) << result.failure.text();

  result = Tavrin::runTransactionQuery("ftp://host/q");
  EXPECT_EQ(result.failure.reason, FailureReason::InvalidUrl);
}

} // namespace
