/// @file
/// @brief HTTP/1.1 requests with Basic authorization.
#ifndef TAVRIN_PROTOCOL_HTTP_STREAM_WRITER_H
#define TAVRIN_PROTOCOL_HTTP_STREAM_WRITER_H

#include <cstdint>
#include <string>

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"
#include "tavrin/protocol/stream_writer.h"

namespace Tavrin {

/// Formats one HTTP/1.1 request per write() for a fixed user and sends it on
/// the attached connection's non-blocking socket. The request is
///
/// @code{.unparsed}
///   <METHOD> <cgi>[<query>] HTTP/1.1\r\n
///   Host: <host>:<port>\r\n              (of the attached connection)
///   Connection: Keep-Alive\r\n
///   Authorization: Basic <base64 of user:password>\r\n
///   Content-Type: <content type>\r\n
///   Content-Length: <body length>\r\n
///   <extra header lines>
///   \r\n
///   <body>                               (POST only)
/// @endcode
///
/// Method CGI_POST sends `body` (bodyLength bytes) after the header block.
/// Any other method is a GET: `body` is the query text appended to the cgi (a
/// NUL-terminated text; when bodyLength is not 0 at most bodyLength bytes of
/// it), nothing follows the header block and Content-Length is 0.
///
/// The request is kept in a buffer owned by the writer, created with 1024
/// bytes on the first write. A POST needs header + body + 1 bytes: a buffer
/// of that size or up to twice it is kept, any other is replaced by one of
/// exactly that size. A GET grows the buffer only when the header block does
/// not fit.
///
/// Threads: write() and the setters may be called from any thread; the
/// writer's lock makes each request go out whole, one after the other. The
/// lock is held while write() waits for a stalled peer (up to STALL_TIMEOUT
/// after the last progress).
class TAVRIN_API HttpStreamWriter : public StreamWriter {
public:
  /// Bytes of the first request buffer.
  static constexpr unsigned int INITIAL_BUFFER_SIZE = 1024;
  /// write() gives up (-1) after this long without sending a byte, in
  /// microseconds, counted in WOULD_BLOCK_SLEEP steps.
  static constexpr std::int64_t STALL_TIMEOUT = 3000000;
  /// Sleep of write() while the socket would block, in microseconds.
  static constexpr std::int64_t WOULD_BLOCK_SLEEP = 1000;

  /// Null user or password count as empty texts. Both are copied (into the
  /// Base64 authorization); the user name must not contain a colon, the
  /// password may. No connection is attached yet.
  HttpStreamWriter(const char* user, const char* password);
  /// Frees the request buffer (under the writer's lock). The attached
  /// connection is left alone. No write() may be running or follow.
  virtual ~HttpStreamWriter();

  HttpStreamWriter(const HttpStreamWriter&) = delete;
  HttpStreamWriter& operator=(const HttpStreamWriter&) = delete;

  /// The bytes sent (the whole request), or -1: no connection attached, a
  /// POST body that is null but not empty, a request larger than INT_MAX
  /// bytes, memory exhausted, a send error, or STALL_TIMEOUT without progress
  /// (bytes already sent stay sent). With no socket in the connection the
  /// send reports APR_EINVALSOCK and the result is -1.
  int write(const char* body, unsigned int bodyLength, const char* extraHeaders,
            unsigned int extraLength) override;
  /// Does nothing: this writer has no parts.
  void compose(StreamWriter* writer) override;
  /// Stores `connection` (not owned) under the writer's lock; the Host header
  /// is taken from it on each write().
  void attachConnection(TcpConnect* connection) override;
  /// Stores the method under the writer's lock: CGI_POST sends a body, any
  /// other value a GET.
  void setMethod(CgiMethod method) override;
  /// Stores the request path under the writer's lock. Sent as it is: the
  /// caller keeps spaces, CR and LF out of it (and out of the query text).
  void setCgi(const std::string& cgi) override;
  /// Stores the Content-Type value under the writer's lock; every request
  /// carries the header, with an empty value until this is called. Sent as
  /// it is (no CR or LF in it).
  void setContentType(const std::string& contentType) override;
  /// @brief Stores the Host header's value under the writer's lock.
  ///
  /// Empty (the default): the connection's host text and port, as given to
  /// its connect(). A caller that connects to an address it looked up itself
  /// sets the name the request is for ("camera.example" or "camera:8080"),
  /// which name-based virtual hosts and proxies need. Sent as it is (no CR or
  /// LF in it).
  void setHost(const std::string& host);

  /// Base64 of "user:password"; fixed at construction, so no lock is needed.
  /// The reference lives as long as the writer.
  const std::string& getAuthorization() const { return m_authorization; }
  /// Bytes of the request buffer; 0 before the first write.
  unsigned int getBufferSize();

private:
  TcpConnect* m_connection = nullptr;
  CgiMethod m_method = CGI_POST;
  std::string m_authorization;
  std::string m_cgi;
  std::string m_contentType;
  std::string m_host;
  Mutex m_lock;
  char* m_buffer = nullptr;
  std::uint32_t m_bufferSize = 0;
};

} // namespace Tavrin

#endif
