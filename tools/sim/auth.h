// What the simulator checks before it serves: Basic credentials, the
// authentication-key request's JSON body, and signed requests
// (session_key, timestamp, signature in the query).
#ifndef TAVRIN_SIM_AUTH_H
#define TAVRIN_SIM_AUTH_H

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace tavrin_sim {

// RFC 4648 Base64 (standard alphabet, padding required); false on any
// character outside it.
bool base64Decode(const std::string& text, std::string& out);
// Base64url without padding (RFC 4648 section 5).
std::string base64UrlEncode(const std::string& bytes);
std::string lowercaseHex(const unsigned char* bytes, std::size_t length);
// HMAC-SHA256 as lowercase hex.
std::string hmacSha256Hex(const std::string& key, const std::string& message);
// Percent-decodes; false on a malformed escape.
bool percentDecode(const std::string& text, std::string& out);

// Parses a JSON object whose members the caller reads as strings (escapes,
// \uXXXX and surrogate pairs decoded to UTF-8). Members of other types are
// parsed and skipped. False when the text is not one well-formed object.
bool parseJsonObject(const std::string& text, std::map<std::string, std::string>& strings);

// "%Y-%m-%dT%H:%M:%SZ" (UTC) to seconds since the epoch; false when the text
// is not exactly of that form.
bool parseTimestamp(const std::string& text, std::time_t& out);

// The expected signature of a signed request: see the README.
std::string expectedSignature(const std::string& password, const std::string& timestamp,
                              const std::string& textToSign);

// How plain requests are authorised: "basic", "digest" (MD5), "digest-sha256"
// (SHA-256 and MD5 offered), "any" (both Digests and Basic) or "none".
enum class Scheme { None, Basic, Digest, DigestSha256, Any };
// The scheme named by `text`; false when it names none.
bool parseScheme(const std::string& text, Scheme& scheme);

class Auth {
public:
  Auth(std::string user, std::string password, bool enabled)
      : m_user(std::move(user)), m_password(std::move(password)), m_enabled(enabled) {}

  bool enabled() const { return m_enabled; }
  // How long a Digest nonce is accepted before it is answered with
  // stale=true.
  void setNonceLifetime(int seconds) { m_nonceSeconds = seconds; }

  enum class Verdict { Ok, Stale, Refused };
  // An Authorization value under `scheme` for a request of `method` on
  // `uri` (the request target as sent). Digest: the nonce must be one this
  // server gave and still fresh, the nonce count must grow, the uri must be
  // the request's, and the response must be right for the user and password.
  Verdict check(Scheme scheme, const std::string& authorization, const std::string& method,
                const std::string& uri, std::string* why);
  // The WWW-Authenticate lines (each ending CR LF) of a 401 under `scheme`,
  // with fresh nonces; `stale` marks the Digest challenges stale=true.
  std::string challenge(Scheme scheme, bool stale);
  // The value of an Authorization header: true for "Basic" with the right
  // user and password.
  bool basicOk(const std::string& authorization) const;
  // The authentication-key request's body: a new session key, or "" when the
  // body is malformed or the credentials are wrong.
  std::string login(const std::string& body);
  // A request target carrying session_key, timestamp and signature, sent
  // with Host `host`: true when the signature is right for a known key and
  // the timestamp lies within +-300 s of now. `why` says what failed.
  bool signedOk(const std::string& target, const std::string& host, std::string* why);

private:
  std::string m_user;
  std::string m_password;
  bool m_enabled;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_sessions; // key -> user; m_mutex
  struct Nonce {
    std::time_t issued = 0;
    unsigned long lastCount = 0;
  };
  std::map<std::string, Nonce> m_nonces; // m_mutex
  int m_nonceSeconds = 300;
  std::string m_opaque = "b0c9a6e1";
};

} // namespace tavrin_sim

#endif
