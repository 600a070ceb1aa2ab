/// @file
/// @brief The session key of a recorder's authentication-key request, for
/// signed requests (Auth::Signed).
#ifndef TAVRIN_CLIENT_SESSION_KEY_H
#define TAVRIN_CLIENT_SESSION_KEY_H

#include <chrono>
#include <string>

#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief Result of requestSessionKey().
struct TAVRIN_API SessionKeyResult {
  Failure failure;        ///< None when `sessionKey` was received.
  std::string sessionKey; ///< The key; empty on failure.
  /// @brief True when the key came.
  bool ok() const { return !failure; }
};

/// @brief Sends the authentication-key request (POST /api/authentication_keys
/// with `user` and `password`, through ZoProtocolStreamWriter) to the host
/// and port of `url` and returns the "session_key" of its JSON answer.
///
/// Use the key with the same password as the secret of Auth::Signed. A 401
/// gives HttpStatus ("wrong credentials"); an answer without a key gives
/// MalformedStream. Blocks for at most `timeout` (connect included). Any
/// thread except a scheduler thread. The password is never logged. For an
/// https URL the TLS fields of `tls` (caFile, pinSha256, insecure) apply;
/// its other fields are not used.
TAVRIN_API SessionKeyResult
requestSessionKey(const std::string& url, const std::string& user, const std::string& password,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(15000),
                  const QueryOptions& tls = QueryOptions());

} // namespace Tavrin

#endif
