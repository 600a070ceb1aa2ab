// The TLS layer of a TcpConnect: one OpenSSL client connection over the
// connection's non-blocking socket. The handshake is driven step by step by
// the scheduler's poll events; afterwards receive and send go through
// SSL_read and SSL_write with the APR statuses the readers and writers know.
#ifndef TAVRIN_SRC_PROTOCOL_TLS_LAYER_H
#define TAVRIN_SRC_PROTOCOL_TLS_LAYER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrin/protocol/tls_options.h"

typedef struct ssl_st SSL;

namespace Tavrin {

// Threads: not thread-safe; the connection calls every member under its
// socket lock. The SSL_CTX behind it is shared by every layer with the same
// trust settings (one per process and settings), and so is the session cache
// that lets a reconnect resume the session (keyed by the settings, the server
// name and the port).
class TlsLayer {
public:
  enum class Step { Done, WantRead, WantWrite, Failed };

  explicit TlsLayer(const TlsOptions& options);
  // Frees the OpenSSL connection without a close_notify (close() first for a
  // clean end). The socket is not the layer's: the caller closes it.
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  // Checks options that can be checked without a peer: the pin's form, the
  // CA file or folder being readable. False with `failure` (kind Setup).
  static bool check(const TlsOptions& options, TlsFailure& failure);

  // Prepares the handshake on the connected socket `fd`. `host` is the host
  // given to connect (the name checked when the options name none), `port`
  // keys the session cache. False with failure() set (kind Setup).
  bool start(int fd, const std::string& host, unsigned short port);
  // One step of the handshake; Failed with failure() set. Done once the
  // handshake has completed and the certificate (or the pin) was accepted.
  Step handshake();

  // One SSL_read / SSL_write (after Done): APR_SUCCESS with *length bytes;
  // the EAGAIN family when the record is not complete yet or the socket
  // cannot take more; APR_EOF after the peer's close_notify; APR_ECONNRESET
  // when the connection ended without it (failure() kind Cut), or another
  // error status when TLS failed (the text logged).
  int recv(char* buffer, std::size_t* length);
  int send(const char* buffer, std::size_t* length);

  // Whether a receive now would return bytes without waiting for the socket:
  // decrypted bytes are buffered, or a complete record sits in OpenSSL's
  // read-ahead buffer. A poll says nothing about either.
  bool readable();
  // Sends close_notify once (without waiting for the peer's) when the
  // connection is up and has not failed.
  void close();

  bool established() const { return m_established; }
  bool resumed() const { return m_resumed; }
  const TlsFailure& failure() const { return m_failure; }
  // Bytes of application data received so far.
  std::uint64_t received() const { return m_received; }

private:
  Step fail(TlsFailureKind kind, const std::string& text);
  Step handshakeFailed(int result);
  bool checkPin();
  // The APR status for a non-positive SSL_read or SSL_peek result.
  int readStatus(int result);

  TlsOptions m_options;
  std::string m_name;   // the name verified and sent as SNI
  std::string m_key;    // session cache key
  std::string m_ctxKey; // SSL_CTX cache key
  SSL* m_ssl = nullptr;
  void* m_bio = nullptr; // the socket state under the BIO (tls_layer.cpp)
  int m_deferred = 0;    // a receive status found by readable(), reported next
  bool m_established = false;
  bool m_resumed = false;
  bool m_fatal = false; // no close_notify may follow
  bool m_closed = false;
  std::uint64_t m_received = 0;
  TlsFailure m_failure;

  // Filled by the verify callback: the first certificate error.
  int m_verifyError = 0;
  std::string m_verifySubject;
  std::string m_verifyIssuer;
  std::string m_verifyNotAfter;
  std::string m_verifyNames;

  friend struct TlsHooks; // OpenSSL's callbacks (tls_layer.cpp)
};

// "AB:CD:..." upper-case, ':' between bytes: how fingerprints are shown.
std::string tlsFingerprintText(const unsigned char* digest, std::size_t length);

} // namespace Tavrin

#endif
