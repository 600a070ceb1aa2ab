/// @file
/// @brief Why a stream or query failed, in terms a user can act on.
#ifndef TAVRIN_CLIENT_FAILURE_H
#define TAVRIN_CLIENT_FAILURE_H

#include <string>

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief The reasons the client layer reports. The numbers are stable (the
/// `tavrin` tool uses them as exit statuses).
enum class FailureReason {
  None = 0,             ///< No failure.
  InvalidOption = 1,    ///< An option cannot be used as given (a header value with a line break).
  InvalidUrl = 2,       ///< The URL does not parse or is not http:// or https://.
  Refused = 3,          ///< The connection was refused (or failed before it was up).
  NameNotResolved = 4,  ///< The host name does not resolve.
  ConnectTimeout = 5,   ///< The connect did not complete within the connect time-out.
  SilenceTimeout = 6,   ///< Connected, but nothing arrived within the silence time-out.
  ClosedByPeer = 7,     ///< The server closed (or reset) the connection.
  HttpStatus = 8,       ///< The server answered with a status other than 200.
  NotMultipart = 9,     ///< The answer is not a multipart frame stream.
  MalformedStream = 10, ///< The answer cannot be read (bad header, framing, XML).
  FrameTooLarge = 11,   ///< A frame is larger than the accepted maximum.
  Timeout = 12,         ///< A query got no complete answer within its time-out.
  NotSupported = 13,    ///< The option asked for is not available in this build.
  SendFailed = 14,      ///< The request could not be sent.
  /// The server answered 401 and no user name or password was given.
  AuthenticationRequired = 16,
  /// The server's 401 offers only schemes or algorithms this build cannot
  /// answer (named in the detail), or only Basic when Digest was required.
  AuthNotSupported = 17,
  /// More redirects than allowed, or a loop; the detail shows the last Location.
  TooManyRedirects = 18,
  /// A keep-alive channel was answered, then no heartbeat came within two
  /// heartbeat intervals.
  NoHeartbeat = 19,
  /// https: the server's certificate chain does not end at a trusted
  /// certificate (the detail names the certificate's subject and issuer).
  TlsUntrusted = 21,
  /// https: the certificate does not name the host of the URL (the detail
  /// lists the names it holds).
  TlsHostMismatch = 22,
  /// https: the TLS handshake failed (an alert, not a TLS server, closed
  /// during the handshake); the detail has OpenSSL's words.
  TlsHandshake = 23,
  /// https: the server offers no TLS version this side accepts (1.2 or later).
  TlsProtocolVersion = 24,
  /// https: a certificate of the chain has expired (or is not valid yet).
  TlsExpired = 25,
  /// https: the server's certificate is not the one pinned
  /// (StreamOptions::pinSha256); the detail shows the fingerprint it has.
  TlsPinMismatch = 26,
};

/// @brief A short name for `reason` ("refused", "http-status", ...), stable for
/// scripts. Any thread.
TAVRIN_API const char* failureReasonName(FailureReason reason);

/// @brief A failure with what is needed to act on it. Plain value.
///
/// `httpStatus` is set for FailureReason::HttpStatus, `contentType` for
/// FailureReason::NotMultipart (the Content-Type of the answer, or of the
/// part, that was not a frame stream; empty when it had none), `detail` may
/// add context (never a password).
struct TAVRIN_API Failure {
  FailureReason reason = FailureReason::None; ///< What went wrong.
  int httpStatus = 0;                         ///< The status code (HttpStatus only).
  std::string contentType; ///< The Content-Type that came (NotMultipart); empty: none came.
  std::string detail;      ///< Extra context, for people; may be empty.

  /// @brief True when this is a failure (reason is not None).
  explicit operator bool() const { return reason != FailureReason::None; }
  /// @brief One line for people, e.g. "HTTP status 401: wrong credentials".
  std::string text() const;
};

/// @brief The name of a TcpConnect state number ("connected", "connecting",
/// "readable", "reconnect pending", "closed", "failed", "idle",
/// "disconnected"); "unknown" for other numbers. Any thread.
TAVRIN_API const char* tcpStateName(int state);

} // namespace Tavrin

#endif
