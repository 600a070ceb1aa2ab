/// @file
/// @brief Options shared by the client layer's streams and queries.
#ifndef TAVRIN_CLIENT_STREAM_OPTIONS_H
#define TAVRIN_CLIENT_STREAM_OPTIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief How requests are authorized.
enum class Auth {
  /// Negotiated: the first request carries no credentials; when the server
  /// answers 401, the strongest scheme its challenges offer (Digest SHA-256,
  /// Digest MD5, then Basic) is answered with `user` and `password` (taken
  /// from the URL when empty). The password never goes to a server that did
  /// not ask for it.
  None,
  Basic,  ///< HTTP Basic sent with the first request (no challenge awaited).
  Signed, ///< Requests signed with `sessionKey` and `secret`.
  Digest, ///< As None, but only a Digest challenge is answered (never Basic).
};

/// @brief A request header the caller adds: a name and its value.
struct TAVRIN_API Header {
  std::string name;  ///< A token (letters, digits, "!#$%&'*+-.^_`|~"); no ':'.
  std::string value; ///< No CR, LF or other control byte but tab.
};

/// @brief Options of a LiveStream (plain value; defaults suit a LAN camera).
struct TAVRIN_API StreamOptions {
  /// How requests are authorized. None picks Basic when the URL carries a user.
  Auth auth = Auth::None;
  std::string user;       ///< User name for Basic or Digest (overrides the URL's).
  std::string password;   ///< Password for Basic or Digest (overrides the URL's). Never logged.
  std::string sessionKey; ///< Signed: the session key.
  std::string secret;     ///< Signed: the secret. Never logged.

  /// Reconnect after a connection-level failure (refused, time-outs, peer
  /// close, malformed stream). HTTP status, not-multipart and frame-size
  /// failures always end the stream.
  bool autoReconnect = false;
  std::chrono::milliseconds reconnectDelay{3000};  ///< Wait before a reconnect.
  std::chrono::milliseconds connectTimeout{15000}; ///< Longest connect.
  /// Longest silence once connected; 0 turns the check off. The check runs
  /// about twice a second, so the failure comes up to ~1 s later than this.
  std::chrono::milliseconds silenceTimeout{15000};
  /// Largest frame accepted, in bytes; a larger one fails the stream with
  /// FailureReason::FrameTooLarge (its bytes are never held whole).
  std::uint32_t maxFrameSize = 16u << 20;
  /// Frames kept for next() when the consumer is slower than the stream; the
  /// oldest is dropped (and counted) when a frame arrives on a full queue.
  std::size_t queueCapacity = 64;
  /// Scheduler to run on; -1 lets the task manager choose.
  int schedulerIndex = -1;
  /// Headers added to every request (after the library's own). A name or
  /// value that would change the request's framing fails open() with
  /// FailureReason::InvalidOption.
  std::vector<Header> headers;
  /// The User-Agent value; empty sends "tavrin/<version>".
  std::string userAgent;
  /// Redirects (301, 302, 303, 307, 308) followed, each told to the status
  /// handler; 0 turns following off (the 30x is then a failure). Credentials
  /// go only to the scheme, host and port of the URL opened.
  int maxRedirects = 5;
  /// https: a PEM file of trusted certificates, or a folder of them in
  /// OpenSSL's hashed layout; empty: the system's trust store. Read once per
  /// process.
  std::string caFile;
  /// https: the SHA-256 fingerprint of the server's certificate (64 hex
  /// digits, ':' between bytes allowed). When set, exactly that certificate
  /// is accepted, self-signed or not, and no other (FailureReason::TlsPinMismatch).
  std::string pinSha256;
  /// https: accept any certificate (no chain, date or name check); a warning
  /// is logged for each connection. For tests and trouble only.
  bool insecure = false;
};

/// @brief Options of a transaction query.
struct TAVRIN_API QueryOptions {
  Auth auth = Auth::None;                          ///< As StreamOptions::auth.
  std::string user;                                ///< As StreamOptions::user.
  std::string password;                            ///< As StreamOptions::password. Never logged.
  std::string sessionKey;                          ///< As StreamOptions::sessionKey.
  std::string secret;                              ///< As StreamOptions::secret. Never logged.
  std::string body;                                ///< POST body; empty: the request is a GET.
  std::string contentType = "text/xml";            ///< Content-Type of a POST body.
  std::chrono::milliseconds connectTimeout{15000}; ///< Longest connect.
  std::chrono::milliseconds timeout{30000};        ///< Longest wait for the whole answer.
  std::vector<Header> headers;                     ///< As StreamOptions::headers.
  std::string userAgent;                           ///< As StreamOptions::userAgent.
  /// As StreamOptions::maxRedirects; followed for a GET only.
  int maxRedirects = 5;
  std::string caFile;    ///< As StreamOptions::caFile.
  std::string pinSha256; ///< As StreamOptions::pinSha256.
  bool insecure = false; ///< As StreamOptions::insecure.
};

} // namespace Tavrin

#endif
