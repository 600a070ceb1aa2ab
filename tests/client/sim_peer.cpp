#include "sim_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace client_test {

std::string sessionKey(unsigned short port, const std::string& user, const std::string& password,
                       std::string* status) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return std::string();
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string body = "{\"username\": \"" + user + "\",\"password\": \"" + password + "\"}";
    const std::string request =
        "POST /api/authentication_keys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  if (status != nullptr) {
    *status = answer.substr(0, answer.find("\r\n"));
  }
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0) {
    return std::string();
  }
  const std::string field = "\"session_key\":\"";
  const std::size_t at = answer.find(field);
  if (at == std::string::npos) {
    return std::string();
  }
  const std::size_t begin = at + field.size();
  const std::size_t end = answer.find('"', begin);
  return end == std::string::npos ? std::string() : answer.substr(begin, end - begin);
}

} // namespace client_test
