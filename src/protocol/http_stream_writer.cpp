/*
 * Builds HTTP/1.1 requests with Basic authorization and sends them through an attached TcpConnect.
 * The constructor encodes the credentials once, and the setters, each under m_lock, set the
 * method, CGI path, content type and Host value that later requests use. write() refuses to run
 * before attachConnection() has given it a connection. It assembles the request line and headers,
 * copies header and body into a malloc'd buffer kept between calls, and passes that buffer to
 * sendAll.
 */
#include "tavrin/protocol/http_stream_writer.h"

#include <apr_base64.h>
#include <apr_errno.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/send_all.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

namespace {

// Lets a null user or password count as empty, so that strlen and the formatting never see null.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

} // namespace

HttpStreamWriter::HttpStreamWriter(const char* user, const char* password) {
  user = orEmpty(user);
  password = orEmpty(password);
  // "user:password" without its NUL, in Base64. The user name may not contain
  // a colon (the server splits at the first one); the password may.
  const size_t n = std::strlen(user) + std::strlen(password);
  // Room for both texts, the colon and the NUL: user "ab" and password "c" give n = 3, a 5-byte
  // buffer holding "ab:c", and n + 1 = 4 bytes to encode.
  std::vector<char> plain(n + 2, '\0');
  apr_snprintf(plain.data(), plain.size(), "%s:%s", user, password);
  // apr_base64_encode_len includes the terminating NUL, so encoded.data() is a complete C string
  // when it is assigned below.
  std::vector<char> encoded(static_cast<size_t>(apr_base64_encode_len(static_cast<int>(n + 1))));
  apr_base64_encode(encoded.data(), plain.data(), static_cast<int>(n + 1));
  m_authorization = encoded.data();
}

HttpStreamWriter::~HttpStreamWriter() {
  MutexLock guard(m_lock);
  std::free(m_buffer);
  m_buffer = nullptr;
  m_bufferSize = 0;
}

// This writer composes nothing, so the argument is ignored.
void HttpStreamWriter::compose(StreamWriter*) {}

void HttpStreamWriter::attachConnection(TcpConnect* connection) {
  MutexLock guard(m_lock);
  m_connection = connection;
}

void HttpStreamWriter::setMethod(CgiMethod method) {
  MutexLock guard(m_lock);
  m_method = method;
}

void HttpStreamWriter::setCgi(const std::string& cgi) {
  MutexLock guard(m_lock);
  m_cgi = cgi;
}

void HttpStreamWriter::setContentType(const std::string& contentType) {
  MutexLock guard(m_lock);
  m_contentType = contentType;
}

void HttpStreamWriter::setHost(const std::string& host) {
  MutexLock guard(m_lock);
  m_host = host;
}

unsigned int HttpStreamWriter::getBufferSize() {
  MutexLock guard(m_lock);
  return m_bufferSize;
}

int HttpStreamWriter::write(const char* body, unsigned int bodyLength, const char* extraHeaders,
                            unsigned int extraLength) {
  MutexLock guard(m_lock);
  if (m_connection == nullptr) {
    return -1;
  }
  const bool post = m_method == CGI_POST;
  // A POST that declares a body length needs a body pointer; a GET may pass none.
  if (post && body == nullptr && bodyLength != 0) {
    return -1;
  }

  // Request line.
  std::string header(post ? "POST " : "GET ");
  header += m_cgi;
  // A GET carries its body on the request line as query text: a nonzero bodyLength bounds it
  // through strnlen, while 0 reads up to the NUL, so "?a=1" with length 0 appends 4 bytes.
  if (!post && body != nullptr) {
    header.append(body, bodyLength != 0 ? strnlen(body, bodyLength) : std::strlen(body));
  }
  // A GET sends no body, so its Content-Length is 0.
  const unsigned int sentBodyLength = post ? bodyLength : 0;

  if (m_buffer == nullptr) {
    m_buffer = static_cast<char*>(std::malloc(INITIAL_BUFFER_SIZE));
    if (m_buffer == nullptr) {
      return -1;
    }
    m_buffer[INITIAL_BUFFER_SIZE - 1] = '\0';
    m_bufferSize = INITIAL_BUFFER_SIZE;
  }

  // Header block. An HTTP/1.1 server must refuse a request without Host (400).
  header += " HTTP/1.1\r\nHost: ";
  // Without a configured host, the Host field is the connection's host text and port joined by a
  // colon.
  if (m_host.empty()) {
    header += m_connection->getHostText();
    header += ':';
    header += std::to_string(m_connection->getPort());
  } else {
    header += m_host;
  }
  header += "\r\nConnection: Keep-Alive\r\nAuthorization: Basic ";
  header += m_authorization;
  header += "\r\nContent-Type: ";
  header += m_contentType;
  header += "\r\nContent-Length: ";
  header += std::to_string(sentBodyLength);
  header += "\r\n";
  // Extra headers are appended up to their NUL, with extraLength acting only as a gate, so they
  // must end in their own CRLF: only the blank line follows them.
  if (extraHeaders != nullptr && extraLength != 0) {
    header += extraHeaders;
  }
  header += "\r\n";

  const std::uint64_t total = header.size() + static_cast<std::uint64_t>(sentBodyLength);
  // Keeps total + 1 within std::uint32_t and lets sendAll return the total as an int.
  if (total > static_cast<std::uint64_t>(INT_MAX) - 1) {
    return -1;
  }
  const std::uint32_t need = static_cast<std::uint32_t>(total + 1);
  // A GET reuses any buffer big enough, while a POST keeps it only when the request fills at least
  // half of it. For example, with 1000 bytes held, a 400-byte need reallocates to 400 bytes, and a
  // 600-byte need keeps the buffer.
  const bool keep =
      post ? (need <= m_bufferSize && need >= (m_bufferSize >> 1)) : need <= m_bufferSize;
  if (!keep) {
    char* buffer = static_cast<char*>(std::malloc(need));
    if (buffer == nullptr) {
      return -1;
    }
    // The old buffer is freed only after the new one has been allocated, so a failed malloc leaves
    // the previous buffer and size in place.
    std::free(m_buffer);
    m_buffer = buffer;
    m_bufferSize = need;
  }
  std::memcpy(m_buffer, header.data(), header.size());
  if (sentBodyLength != 0) {
    std::memcpy(m_buffer + header.size(), body, sentBodyLength);
  }
  // The NUL sits after the request and is not sent; need counted it.
  m_buffer[total] = '\0';

  return sendAll(m_connection, m_buffer, static_cast<std::size_t>(total), STALL_TIMEOUT,
                 WOULD_BLOCK_SLEEP);
}

} // namespace Tavrin
