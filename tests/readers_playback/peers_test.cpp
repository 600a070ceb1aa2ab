// The playback reader against a real HTTP server: nginx answering an XML
// query with Content-Length and, through a filter that drops the length,
// chunked; both answers on one connection give the same records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "playback_session.h"
#include "support/nginx_server.h"

namespace {

using playback_test::PlaybackSession;
using tavrin_test::NginxServer;
using Lines = std::vector<std::string>;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the server sends for one request on a connection it then closes.
std::string fetch(unsigned short port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return "";
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

TEST(PlaybackPeers, NginxAnswersWithContentLengthAndChunkedGiveTheSameRecords) {
  const int buffers = playback_test::buffersInUse();
  NginxServer nginx;
  const std::string body = readFile(std::string(TAVRIN_TEST_DATA_DIR) + "/xml/ordered_items.xml");
  ASSERT_FALSE(body.empty());
  nginx.writeFile("html/answer.xml", body);
  const std::string root = nginx.path("html") + "/";
  nginx.addServerLine("location /plain/ { alias " + root + "; types { } default_type text/xml; }");
  // sub_filter may change the length, so nginx drops Content-Length and
  // sends the body chunked.
  nginx.addServerLine("location /chunked/ { alias " + root +
                      "; types { } default_type text/xml; sub_filter_types text/xml; "
                      "sub_filter '<item>' '<item>'; sub_filter_once off; }");
  ASSERT_TRUE(nginx.start()) << nginx.lastError();

  // The wire: one answer with Content-Length, one chunked.
  const std::string plain = fetch(nginx.port(), "/plain/answer.xml");
  const std::string chunked = fetch(nginx.port(), "/chunked/answer.xml");
  ASSERT_NE(plain.find("Content-Length: " + std::to_string(body.size())), std::string::npos)
      << plain;
  ASSERT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos) << chunked;
  ASSERT_EQ(chunked.find("Content-Length"), std::string::npos) << chunked;
  ASSERT_EQ(chunked.find("\r\n\r\n" + body.substr(0, 20)), std::string::npos)
      << "the body is not framed";

  // Both requests on one connection.
  {
    PlaybackSession session;
    session.connect(nginx.port(), "GET /plain/answer.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  "GET /chunked/answer.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(session.waitForLine("xml end", 2));
    session.stop();
    const Lines lines = session.recorder.lines();
    ASSERT_EQ(lines.size() % 2, 0u);
    const Lines first(lines.begin(), lines.begin() + static_cast<long>(lines.size() / 2));
    const Lines second(lines.begin() + static_cast<long>(lines.size() / 2), lines.end());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.front(), "code 200");
    EXPECT_EQ(first.back(), "xml end");
    EXPECT_EQ(first.size(), 5u); // the code, three items, the end
  }
  EXPECT_EQ(playback_test::buffersInUse(), buffers);
}

} // namespace
