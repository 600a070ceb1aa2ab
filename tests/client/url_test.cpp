// URL parsing, failure texts and state names of the client layer.
#include <gtest/gtest.h>

#include <utility>

#include "tavrin/client/client.h"
#include "tavrin/protocol/tcp_connect.h"

namespace {

using Tavrin::Failure;
using Tavrin::FailureReason;
using Tavrin::Url;

struct GoodCase {
  const char* text;
  const char* user;
  const char* password;
  const char* host;
  unsigned short port;
  const char* target;
};

TEST(ParseUrl, AcceptsHttpUrls) {
  const GoodCase cases[] = {
      {"https://cam.local/live", "", "", "cam.local", 443, "/live"},
      {"HTTPS://admin:pw@10.0.0.7:8443/a", "admin", "pw", "10.0.0.7", 8443, "/a"},
      {"http://cam.local/live", "", "", "cam.local", 80, "/live"},
      {"HTTP://10.0.0.7:8080/video.cgi?res=hi&fps=5", "", "", "10.0.0.7", 8080,
       "/video.cgi?res=hi&fps=5"},
      {"http://admin:s%40cret@127.0.0.1:65535", "admin", "s@cret", "127.0.0.1", 65535, "/"},
      {"http://viewer@host:1/a/b", "viewer", "", "host", 1, "/a/b"},
      {"http://[::1]:81/x", "", "", "::1", 81, "/x"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    std::string error;
    ASSERT_TRUE(Tavrin::parseUrl(c.text, url, error)) << error;
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target(), c.target);
  }
}

struct BadCase {
  const char* text;
  const char* errorPart;
};

TEST(ParseUrl, RefusesOthersWithAReasonAndNeverThePassword) {
  const BadCase cases[] = {
      {"", "empty"},
      {"cam.local/live", "no scheme"},
      {"//u:topsecret@cam/live", "no scheme"},
      {"ftps://u:topsecret@cam/live", "unsupported scheme"},
      {"rtsp://u:topsecret@cam/live", "unsupported scheme"},
      {"http://u:topsecret@cam:0/", "bad port"},
      {"http://u:topsecret@cam:65536/", "bad port"},
      {"http://u:topsecret@cam:80a/", "bad port"},
      {"http://u:topsecret@cam:-1/", "bad port"},
      {"http:///live", "no host"},
      {"http://u:topsecret@cam/live#frag", "fragment"},
      {"http://u:topsecret@cam/li ve", "space"},
      // A password holding a raw '/', '?' or '#' makes the parser see a port,
      // a path or a fragment in it: the error must quote none of it.
      {"http://admin:top/secret@cam/live", "bad port"},
      {"http://admin:topsecret/x@cam/live", "bad port"},
      {"http://admin:top?secret@cam/live", "bad port"},
      {"http://admin:top#secret@cam/live", "bad port"},
      {"http:/admin:topsecret@cam/live", "no scheme"},
      // Basic authentication splits "user:password" at the first colon.
      {"http://us%3Aer:topsecret@cam/live", "user name contains ':'"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    std::string error;
    EXPECT_FALSE(Tavrin::parseUrl(c.text, url, error));
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_EQ(error.find("topsecret"), std::string::npos) << error;
  }
}

TEST(ParseUrl, RedactsThePassword) {
  EXPECT_EQ(Tavrin::redactUrl("http://u:pw@h:1/p?q=1"), "http://u:***@h:1/p?q=1");
  EXPECT_EQ(Tavrin::redactUrl("http://u@h/p"), "http://u@h/p");
  // Hiding a path with an '@' in it is better than showing a password with a
  // '/' in it.
  const std::pair<const char*, const char*> table[] = {
      {"http://h/p@x:y", "http://h/p@x:y"},
      {"http://admin:Sup3r/Secret@cam/live", "http://admin:***@cam/live"},
      {"http://admin:Sup3r?x#y@cam:81/live", "http://admin:***@cam:81/live"},
      {"http:/admin:Sup3r@cam/", "http:/admin:***@cam/"},
      {"admin:Sup3r@cam/live", "admin:***@cam/live"},
      {"//admin:Sup3r@cam/live", "//admin:***@cam/live"},
      {"http://host:8080/a@b", "http://host:***@b"},
      {"no url at all", "no url at all"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(Tavrin::redactUrl(row.first), row.second) << row.first;
  }
  Url url;
  std::string error;
  ASSERT_TRUE(Tavrin::parseUrl("http://u:pw@h/p", url, error));
  EXPECT_EQ(url.redacted(), "http://u:***@h:80/p");
  EXPECT_FALSE(url.secure);
  ASSERT_TRUE(Tavrin::parseUrl("https://u:pw@h/p", url, error));
  EXPECT_TRUE(url.secure);
  EXPECT_EQ(url.redacted(), "https://u:***@h:443/p");
}

TEST(FailureText, NamesWhatToDo) {
  Failure failure;
  EXPECT_FALSE(failure);
  failure.reason = FailureReason::HttpStatus;
  failure.httpStatus = 401;
  EXPECT_TRUE(failure);
  EXPECT_EQ(failure.text(), "HTTP status 401: wrong credentials");
  failure.httpStatus = 404;
  EXPECT_EQ(failure.text(), "HTTP status 404: not found");
  failure.reason = FailureReason::NotMultipart;
  failure.contentType = "text/plain";
  EXPECT_EQ(failure.text(), "not a multipart stream (Content-Type: text/plain)");
  // The server's text cannot drive a terminal or flood a log line.
  failure.contentType = "text/\x1b[2Jplain\x7f";
  EXPECT_EQ(failure.text(), "not a multipart stream (Content-Type: text/\\x1b[2Jplain\\x7f)");
  failure.contentType = std::string(5000, 'x');
  EXPECT_EQ(failure.text(),
            "not a multipart stream (Content-Type: " + std::string(200, 'x') + "...)");
  EXPECT_STREQ(Tavrin::failureReasonName(FailureReason::NameNotResolved), "name-not-resolved");
  // The TLS reasons: stable numbers (the tool's exit statuses) and names.
  const std::pair<FailureReason, const char*> tls[] = {
      {FailureReason::TlsUntrusted, "tls-untrusted"},
      {FailureReason::TlsHostMismatch, "tls-host-mismatch"},
      {FailureReason::TlsHandshake, "tls-handshake"},
      {FailureReason::TlsProtocolVersion, "tls-version"},
      {FailureReason::TlsExpired, "tls-expired"},
      {FailureReason::TlsPinMismatch, "tls-pin-mismatch"},
  };
  int number = 21;
  for (const auto& row : tls) {
    EXPECT_EQ(static_cast<int>(row.first), number++);
    EXPECT_STREQ(Tavrin::failureReasonName(row.first), row.second);
  }
}

TEST(StateNames, NameEveryTcpConnectState) {
  using Tavrin::TcpConnect;
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_CONNECTED), "connected");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_CONNECTING), "connecting");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_READABLE), "readable");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_RECONNECT), "reconnect pending");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_CLOSED), "closed");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_FAILED), "failed");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_IDLE), "idle");
  EXPECT_STREQ(Tavrin::tcpStateName(TcpConnect::STATE_DISCONNECTED), "disconnected");
  EXPECT_STREQ(Tavrin::tcpStateName(12), "unknown");
}

} // namespace
