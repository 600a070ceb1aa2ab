/// @file
/// @brief HTTP/1.1 requests signed with a session key and a time stamp.
#ifndef TAVRIN_PROTOCOL_ZO_PROTOCOL_STREAM_WRITER_H
#define TAVRIN_PROTOCOL_ZO_PROTOCOL_STREAM_WRITER_H

#include <cstdint>
#include <string>

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"
#include "tavrin/protocol/stream_writer.h"

namespace Tavrin {

/// Writes requests to servers that authenticate with a session key and a
/// signature in the query string instead of an Authorization header. The two
/// constructor texts are the user name and password of the authentication-key
/// request, and the session key and signing secret of every other request.
///
/// The authentication-key request (cgi exactly AUTHENTICATION_KEYS_CGI,
/// method CGI_POST):
///
/// @code{.unparsed}
///   POST /api/authentication_keys HTTP/1.1\r\n
///   Host: <host>:<port>\r\n
///   Accept-Encoding: identity\r\n
///   Connection: close\r\n
///   Content-Length: <JSON length + bodyLength>\r\n
///   <extra header lines>
///   \r\n
///   {"username": "<user>","password": "<password>","app_code": "ZOVA Client",
///    "timestamp": "<UTC time>","vendor": "zova"}<body>
/// @endcode
///
/// with user and password escaped as JSON strings (quotation mark, backslash
/// and control characters; other bytes, UTF-8 included, as they are) and the
/// time as "%Y-%m-%dT%H:%M:%SZ". Written with any other method it goes out as
/// "GET /api/authentication_keys" with Content-Length 0 and neither the JSON
/// nor `body` (the server expects a POST). The stored cgi is not changed.
///
/// Every other request is signed: write() first appends "?" to the stored cgi
/// ("&" when it already holds a "?"; the stored cgi keeps it, so set the cgi
/// again before each signed write), then sends
///
/// @code{.unparsed}
///   <METHOD> <cgi>session_key=<key>&timestamp=<time>&signature=<sig>[<query>] HTTP/1.1\r\n
/// @endcode
///
/// and the header block above. The session key and the signature are
/// percent-encoded (every byte but A-Z a-z 0-9 - . _ ~ as "%XX"), so no key can
/// change the request. `<query>` is `body`, a NUL-terminated text appended
/// unsigned, for method CGI_GET only (at most bodyLength bytes of it when
/// bodyLength is not 0). The signature comes from the plug-in
/// libdizurerividi.so; its header dizurerividi/signature.h documents the
/// scheme for server authors. Method CGI_POST sends `body` (bodyLength bytes)
/// after the header block; any other method sends nothing after it and
/// announces Content-Length 0.
///
/// Host and port are those given to setAddressInfo(); before it is called,
/// those of the attached connection.
///
/// The plug-in is loaded by the constructor from the folder of libtavrin.so,
/// else through the loader's search path, and kept until destruction. Without
/// it (or with one of its functions missing) requests still go out, with an
/// empty signature value; the first signed write of such a writer logs a
/// warning.
///
/// Threads: write() and the setters may be called from any thread; the
/// writer's lock makes each request go out whole, one after the other, and is
/// held while write() waits for a stalled peer (up to STALL_TIMEOUT after the
/// last progress) and while the plug-in runs.
class TAVRIN_API ZoProtocolStreamWriter : public StreamWriter {
public:
  /// The cgi of the authentication-key request (compared whole, byte for
  /// byte: no query, no trailing separator).
  static constexpr const char* AUTHENTICATION_KEYS_CGI = "/api/authentication_keys";
  /// File name of the signature plug-in the constructor loads.
  static constexpr const char* PLUGIN_FILE = "libdizurerividi.so";
  /// Bytes of the first request buffer.
  static constexpr unsigned int INITIAL_BUFFER_SIZE = 1024;
  /// write() gives up (-1) after this long without sending a byte, in
  /// microseconds, counted in WOULD_BLOCK_SLEEP steps.
  static constexpr std::int64_t STALL_TIMEOUT = 3000000;
  /// Sleep of write() while the socket would block, in microseconds.
  static constexpr std::int64_t WOULD_BLOCK_SLEEP = 1000;

  /// A time source for the time stamps: returns seconds since 1970-01-01
  /// UTC. Called on the thread of write(), under the writer's lock.
  using Clock = std::int64_t (*)();

  /// Null user or password count as empty texts; both are copied. Loads the
  /// plug-in (see the class), on the calling thread. No connection is
  /// attached yet; host and port come from the connection until
  /// setAddressInfo().
  ZoProtocolStreamWriter(const char* user, const char* password);
  /// Frees the request buffer and unloads the plug-in (under the writer's
  /// lock). The attached connection is left alone. No write() may be running
  /// or follow.
  virtual ~ZoProtocolStreamWriter();

  ZoProtocolStreamWriter(const ZoProtocolStreamWriter&) = delete;
  ZoProtocolStreamWriter& operator=(const ZoProtocolStreamWriter&) = delete;

  /// The bytes sent (the whole request), or -1: no connection attached, a
  /// POST body that is null but not empty, a request larger than INT_MAX
  /// bytes (logged), memory exhausted, a send error, or STALL_TIMEOUT without
  /// progress (bytes already sent stay sent).
  int write(const char* body, unsigned int bodyLength, const char* extraHeaders,
            unsigned int extraLength) override;
  /// Does nothing: this writer has no parts.
  void compose(StreamWriter* writer) override;
  /// Stores `connection` (not owned) under the writer's lock; host and port
  /// are taken from it on each write() until setAddressInfo() is called.
  void attachConnection(TcpConnect* connection) override;
  /// Stores the method under the writer's lock: CGI_POST sends a body,
  /// CGI_GET appends the query text; any other value goes out as a GET
  /// without the query text.
  void setMethod(CgiMethod method) override;
  /// Stores the request path under the writer's lock (a signed write()
  /// appends its separator to the stored text). Sent as it is: the caller
  /// keeps spaces, CR and LF out of it (and out of the query text).
  void setCgi(const std::string& cgi) override;
  /// Stored only: no Content-Type header is sent (pass one as an extra
  /// header when the server needs it).
  void setContentType(const std::string& contentType) override;

  /// The host (null: empty; copied) and port of the Host header and the
  /// signed text, from the next write() on, instead of the connection's.
  /// Under the writer's lock.
  void setAddressInfo(const char* host, unsigned int port);

  /// A copy of the stored cgi, with the separators signed writes appended
  /// (taken under the writer's lock).
  std::string getCgi();
  /// Bytes of the request buffer; 0 before the first write.
  unsigned int getBufferSize();
  /// Whether both plug-in functions were found (fixed at construction).
  bool canSign() const { return m_hmac != nullptr && m_base64 != nullptr; }

  /// For tests: the time source of the time stamps, from the next write() on;
  /// null is the system's wall clock (the default). Under the writer's lock.
  void setClock(Clock clock);

private:
  using HmacFunction = int (*)(const char* message, const char* key, char* out);
  using Base64Function = int (*)(const char* in, char* out);

  TcpConnect* m_connection = nullptr;
  CgiMethod m_method = CGI_POST;
  std::string m_cgi;
  std::string m_contentType;
  Mutex m_lock;
  char* m_buffer = nullptr;
  std::uint32_t m_bufferSize = 0;
  std::string m_host;
  std::uint32_t m_port = 80;
  bool m_addressSet = false;
  std::string m_user;
  std::string m_password;
  void* m_plugin = nullptr;
  HmacFunction m_hmac = nullptr;
  Base64Function m_base64 = nullptr;
  std::string m_pluginError; // why signing is not possible; empty when it is
  bool m_unsignedLogged = false;
  Clock m_clock = nullptr;
};

} // namespace Tavrin

#endif
