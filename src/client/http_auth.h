// HTTP authentication for the client layer: the challenges of a 401 answer
// (WWW-Authenticate, several per header or several headers), the choice of
// the strongest scheme offered, and the Authorization header of each request:
// Basic, or Digest with MD5, MD5-sess, SHA-256 or SHA-256-sess, qop "auth" or
// none (the old form without qop).
#ifndef TAVRIN_SRC_CLIENT_HTTP_AUTH_H
#define TAVRIN_SRC_CLIENT_HTTP_AUTH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"

namespace Tavrin {
namespace client_detail {

// One challenge: the scheme as sent, its parameters with lower-case names
// (values unquoted), or its token68.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
  std::string token68;
  // The scheme compared without case.
  bool is(const char* name) const;
};

// Every challenge of the given WWW-Authenticate values, in order. Malformed
// pieces end the value they are in (what was parsed before stays).
std::vector<Challenge> parseChallenges(const std::vector<std::string>& values);

// The WWW-Authenticate values of a raw answer head (field lines after the
// status line, CR LF or LF ended).
std::vector<std::string> headerValues(const std::string& head, const char* name);

// Lower-case hex of the digest of `text`: "MD5" or "SHA-256".
std::string hashHex(const std::string& algorithm, const std::string& text);

// What one request needs to compute its Authorization header.
class Authenticator {
public:
  // `mode`: None or Any negotiate (nothing is sent before a challenge),
  // Basic sends Basic from the first request, Digest answers only Digest
  // challenges. `user` and `password` may be empty (no credentials).
  Authenticator(Auth mode, std::string user, std::string password);

  bool hasCredentials() const { return !m_user.empty() || !m_password.empty(); }

  // A 401 came with these WWW-Authenticate values. True: the request is to
  // be sent again (a scheme was chosen, or a stale nonce renewed). False:
  // the 401 stands, with `failure` saying why (no credentials, the same
  // challenge failed already, nothing supported offered).
  bool challenged(const std::vector<std::string>& values, Failure& failure);

  // The Authorization header value for the next request, or "" when none is
  // to be sent. Counts the nonce's use.
  std::string authorization(const std::string& method, const std::string& uri);

  // A request was answered with something other than 401: the next 401
  // (a new nonce on a later connection) is a new challenge, not a refusal.
  void succeeded() { m_answered = 0; }

  // The scheme in use: "", "Basic", "Digest".
  std::string scheme() const;
  // The realm the server named ("" before a challenge).
  const std::string& realm() const { return m_realm; }

  // For tests: a fixed client nonce instead of a random one.
  void setClientNonce(const std::string& cnonce) { m_fixedCnonce = cnonce; }

private:
  enum class Scheme { None, Basic, Digest };

  Auth m_mode;
  std::string m_user;
  std::string m_password;
  Scheme m_scheme = Scheme::None;
  // Digest state.
  std::string m_realm;
  std::string m_nonce;
  std::string m_opaque;
  std::string m_algorithm; // as the server wrote it
  std::string m_hash;      // "MD5" or "SHA-256"
  bool m_session = false;  // a -sess algorithm
  bool m_qop = false;      // qop=auth
  std::uint32_t m_count = 0;
  std::string m_fixedCnonce;
  std::string m_sessionKey; // HA1 of a -sess algorithm, per nonce and cnonce
  std::string m_sessionCnonce;
  // A challenge was answered and no success has come since.
  int m_answered = 0;
};

} // namespace client_detail
} // namespace Tavrin

#endif
