/*
 * Handles HTTP Basic and Digest authentication for a client. parseValue reads WWW-Authenticate
 * values into Challenge records holding a scheme, lower-cased parameters or a token68; rank scores
 * each against the allowed mode, and Authenticator::challenged picks the best, decides whether a
 * retry can help and stores the Digest state. authorization then builds the Authorization header
 * from that state, counting requests per nonce. For Digest, challenged must run first; in Basic
 * mode the scheme is chosen at construction.
 */
#include "http_auth.h"

#include <apr_base64.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "readers/http_head.h"
#include "text.h"

namespace Tavrin {
namespace client_detail {

namespace {

// Case-insensitive ASCII compare; true only when both end together, so "basic" matches "Basic" but
// "Basicx" does not.
bool sameNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// RFC 9110 tchar.
bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// Token68 characters apart from the trailing '=' padding, which the caller reads separately.
bool token68Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string("-._~+/").find(c) != std::string::npos;
}

void skipSpaces(const std::string& text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
    ++at;
  }
}

// Gives an empty string and leaves `at` unmoved when `at` is not on a token character.
std::string takeToken(const std::string& text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && tokenChar(text[at])) {
    ++at;
  }
  return text.substr(start, at - start);
}

// A quoted-string from its opening quote; false when it does not close.
bool takeQuoted(const std::string& text, std::size_t& at, std::string& value) {
  // A backslash takes the next character literally, so "a\"b" gives a"b; an unclosed string leaves
  // `at` at the end.
  ++at; // the opening quote
  value.clear();
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') {
      return true;
    }
    if (c == '\\' && at < text.size()) {
      value.push_back(text[at++]);
    } else {
      value.push_back(c);
    }
  }
  return false;
}

// Parses one WWW-Authenticate value into `out`.
void parseValue(const std::string& text, std::vector<Challenge>& out) {
  std::size_t at = 0;
  bool inChallenge = false;
  // Commas and blanks between items are skipped; each token is then a parameter of the current
  // challenge, a token68 after its scheme, or a new scheme.
  while (at < text.size()) {
    skipSpaces(text, at);
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at >= text.size()) {
      break;
    }
    const std::size_t start = at;
    const std::string word = takeToken(text, at);
    if (word.empty()) {
      return; // not a token: the rest cannot be read
    }
    std::size_t after = at;
    skipSpaces(text, after);
    // A parameter only inside a challenge and only when '=' is not followed by the end, another
    // '=' or a comma, as those are token68 padding: "realm=x" is a parameter, "abc==" is not.
    const bool param =
        inChallenge && after < text.size() && text[after] == '=' &&
        !(after + 1 >= text.size() || text[after + 1] == '=' || text[after + 1] == ',');
    if (param) {
      at = after + 1;
      skipSpaces(text, at);
      std::string value;
      if (at < text.size() && text[at] == '"') {
        if (!takeQuoted(text, at, value)) {
          return;
        }
      } else {
        value = takeToken(text, at);
      }
      // Names are lower-cased so lookups such as "nonce" match any case; a repeated name keeps its
      // last value.
      out.back().params[lower(word)] = value;
      continue;
    }
    // A token68 is only taken as the first item after a scheme with no parameters yet; otherwise
    // the word starts a new challenge below.
    if (inChallenge && out.back().params.empty() && out.back().token68.empty() && at - start > 0 &&
        (after >= text.size() || text[after] == ',' || text[after] == '=')) {
      // "Negotiate abc==": a token68 after the scheme.
      std::size_t end = start;
      while (end < text.size() && token68Char(text[end])) {
        ++end;
      }
      while (end < text.size() && text[end] == '=') {
        ++end;
      }
      std::size_t next = end;
      skipSpaces(text, next);
      if (next >= text.size() || text[next] == ',') {
        // Only when the scheme and this piece are separated by a space.
        if (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) {
          out.back().token68 = text.substr(start, end - start);
          at = next;
          inChallenge = true;
          continue;
        }
      }
    }
    // "Basic realm=\"x\", Digest nonce=\"n\"" yields two challenges, each holding its own
    // parameter.
    Challenge challenge;
    challenge.scheme = word;
    out.push_back(challenge);
    inChallenge = true;
  }
}

// Backslash-escapes quotes and backslashes, the inverse of takeQuoted.
std::string quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  // A failed RAND_bytes gives an empty string; 16 bytes give 32 hex digits.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::string();
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : random) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// "MD5" or "SHA-256" for a Digest algorithm name; "" when not supported.
std::string hashOf(const std::string& algorithm, bool& session) {
  const std::string name = lower(algorithm);
  // A "-sess" suffix marks the session variant: "SHA-256-sess" gives SHA-256 with session true. No
  // algorithm at all means MD5.
  session = name.size() > 5 && name.compare(name.size() - 5, 5, "-sess") == 0;
  const std::string base = session ? name.substr(0, name.size() - 5) : name;
  if (base.empty() || base == "md5") {
    return "MD5";
  }
  if (base == "sha-256") {
    return "SHA-256";
  }
  return std::string();
}

// How good a challenge is: 0 not usable, then Basic < Digest MD5 < SHA-256.
int rank(const Challenge& challenge, Auth mode) {
  if (challenge.is("Basic")) {
    return mode == Auth::Digest ? 0 : 1;
  }
  if (!challenge.is("Digest")) {
    return 0;
  }
  const auto algorithm = challenge.params.find("algorithm");
  bool session = false;
  const std::string hash =
      hashOf(algorithm == challenge.params.end() ? std::string() : algorithm->second, session);
  const auto qop = challenge.params.find("qop");
  // A challenge without qop is usable; with one, "auth" must be among the listed items.
  bool qopOk = qop == challenge.params.end();
  if (!qopOk) {
    // A list such as "auth,auth-int": auth is what is answered.
    std::size_t at = 0;
    const std::string list = lower(qop->second);
    // The <= reads the piece after the last comma too; an empty list yields one empty item.
    while (at <= list.size()) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) {
        comma = list.size();
      }
      std::string item = list.substr(at, comma - at);
      const std::size_t first = item.find_first_not_of(" \t");
      const std::size_t last = item.find_last_not_of(" \t");
      item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
      qopOk = qopOk || item == "auth";
      at = comma + 1;
    }
  }
  const auto nonce = challenge.params.find("nonce");
  const auto userhash = challenge.params.find("userhash");
  // Unusable: unknown hash, no auth qop, no nonce, or userhash=true, since authorization sends the
  // user name unhashed.
  if (hash.empty() || !qopOk || nonce == challenge.params.end() ||
      (userhash != challenge.params.end() && sameNoCase(userhash->second, "true"))) {
    return 0;
  }
  return hash == "SHA-256" ? 3 : 2;
}

// A short description of what a challenge offers, for failure texts.
std::string describe(const Challenge& challenge) {
  std::string text = printable(challenge.scheme, 40);
  const auto algorithm = challenge.params.find("algorithm");
  if (algorithm != challenge.params.end()) {
    text += " " + printable(algorithm->second, 40);
  }
  const auto qop = challenge.params.find("qop");
  if (qop != challenge.params.end()) {
    text += " qop=" + printable(qop->second, 40);
  }
  return text;
}

} // namespace

bool Challenge::is(const char* name) const { return sameNoCase(scheme, name); }

std::vector<Challenge> parseChallenges(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const std::string& value : values) {
    parseValue(value, out);
  }
  return out;
}

std::vector<std::string> headerValues(const std::string& head, const char* name) {
  return http_head::headValues(head, name);
}

std::string hashHex(const std::string& algorithm, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Any name other than "SHA-256" uses MD5; a failed digest gives an empty string.
  const EVP_MD* md = algorithm == "SHA-256" ? EVP_sha256() : EVP_md5();
  if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) {
    return std::string();
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

Authenticator::Authenticator(Auth mode, std::string user, std::string password)
    : m_mode(mode), m_user(std::move(user)), m_password(std::move(password)) {
  // Basic mode starts with Basic chosen, so authorization gives a header before any challenge.
  if (m_mode == Auth::Basic) {
    m_scheme = Scheme::Basic;
  }
}

std::string Authenticator::scheme() const {
  switch (m_scheme) {
  case Scheme::Basic:
    return "Basic";
  case Scheme::Digest:
    return "Digest";
  case Scheme::None:
    break;
  }
  return std::string();
}

// True when a retry with the chosen scheme is worth sending; otherwise fills `failure` and returns
// false.
bool Authenticator::challenged(const std::vector<std::string>& values, Failure& failure) {
  const std::vector<Challenge> challenges = parseChallenges(values);
  const Challenge* best = nullptr;
  int bestRank = 0;
  for (const Challenge& challenge : challenges) {
    const int r = rank(challenge, m_mode);
    // Strictly greater, so among equal ranks the first challenge offered wins.
    if (r > bestRank) {
      best = &challenge;
      bestRank = r;
    }
  }
  // The failure is reset on every call, with status 401 preset.
  failure = Failure();
  failure.httpStatus = 401;
  std::string realm;
  if (best != nullptr) {
    const auto found = best->params.find("realm");
    realm = found == best->params.end() ? std::string() : found->second;
  } else {
    // With no usable challenge, the first realm offered is still reported.
    for (const Challenge& challenge : challenges) {
      const auto found = challenge.params.find("realm");
      if (found != challenge.params.end()) {
        realm = found->second;
        break;
      }
    }
  }
  const std::string named =
      realm.empty() ? std::string() : "realm \"" + printable(realm, 80) + "\"";
  if (!hasCredentials()) {
    failure.reason = FailureReason::AuthenticationRequired;
    failure.detail = named;
    return false;
  }
  if (best == nullptr) {
    failure.reason = FailureReason::AuthNotSupported;
    std::string offered;
    for (const Challenge& challenge : challenges) {
      offered += (offered.empty() ? "" : ", ") + describe(challenge);
    }
    failure.detail =
        challenges.empty() ? std::string("the 401 answer offers no scheme") : "offered: " + offered;
    if (m_mode == Auth::Digest && !challenges.empty()) {
      failure.detail += " (only Digest was allowed)";
    }
    return false;
  }
  if (best->is("Digest")) {
    // at() finds the nonce because rank scores a Digest challenge without one as 0.
    const std::string nonce = best->params.at("nonce");
    const auto stale = best->params.find("stale");
    const bool isStale = stale != best->params.end() && sameNoCase(stale->second, "true");
    // Answered before and challenged again without stale=true: the credentials were rejected.
    if (m_scheme == Scheme::Digest && m_answered > 0 && !isStale) {
      // The server asks again for what was answered: the credentials are wrong.
      failure.reason = FailureReason::HttpStatus;
      failure.detail = named;
      return false;
    }
    // A stale nonce allows a retry, but not once at least two answers have been sent.
    if (isStale && m_answered > 1) {
      failure.reason = FailureReason::HttpStatus;
      failure.detail = named + (named.empty() ? "" : ", ") + "the nonce went stale twice";
      return false;
    }
    const auto opaque = best->params.find("opaque");
    const auto algorithm = best->params.find("algorithm");
    const auto qop = best->params.find("qop");
    m_scheme = Scheme::Digest;
    m_realm = realm;
    m_opaque = opaque == best->params.end() ? std::string() : opaque->second;
    m_algorithm = algorithm == best->params.end() ? std::string() : algorithm->second;
    m_hash = hashOf(m_algorithm, m_session);
    m_qop = qop != best->params.end();
    // A new nonce restarts the count and drops the session key made from the old one.
    if (nonce != m_nonce) {
      m_count = 0;
      m_sessionKey.clear();
    }
    m_nonce = nonce;
    ++m_answered;
    return true;
  }
  // Basic.
  if (m_scheme == Scheme::Basic && m_answered > 0) {
    failure.reason = FailureReason::HttpStatus;
    failure.detail = named;
    return false;
  }
  if (m_scheme == Scheme::Basic && m_mode == Auth::Basic && m_answered == 0) {
    // Sent up front and refused.
    failure.reason = FailureReason::HttpStatus;
    failure.detail = named;
    return false;
  }
  m_scheme = Scheme::Basic;
  m_realm = realm;
  ++m_answered;
  return true;
}

// Empty when no scheme has been chosen, so no header is sent then.
std::string Authenticator::authorization(const std::string& method, const std::string& uri) {
  if (m_scheme == Scheme::Basic) {
    const std::string plain = m_user + ":" + m_password;
    std::vector<char> encoded(
        static_cast<std::size_t>(apr_base64_encode_len(static_cast<int>(plain.size()))));
    apr_base64_encode(encoded.data(), plain.data(), static_cast<int>(plain.size()));
    // apr_base64_encode writes a terminating NUL, so the buffer reads as a C string.
    return "Basic " + std::string(encoded.data());
  }
  if (m_scheme != Scheme::Digest) {
    return std::string();
  }
  // The count rises on every Digest header and prints as eight hex digits: the third request on a
  // nonce gives "00000003".
  ++m_count;
  char count[16];
  std::snprintf(count, sizeof count, "%08x", static_cast<unsigned>(m_count));
  // A preset client nonce, when set, replaces the random one.
  const std::string cnonce = !m_fixedCnonce.empty() ? m_fixedCnonce : randomHex(16);
  std::string ha1 = hashHex(m_hash, m_user + ":" + m_realm + ":" + m_password);
  if (m_session) {
    // The session key is made once per nonce, with the client nonce of then.
    if (m_sessionKey.empty()) {
      m_sessionCnonce = cnonce;
      m_sessionKey = hashHex(m_hash, ha1 + ":" + m_nonce + ":" + cnonce);
    }
    ha1 = m_sessionKey;
  }
  // Session variants keep sending the client nonce their session key was made with.
  const std::string usedCnonce = m_session ? m_sessionCnonce : cnonce;
  const std::string ha2 = hashHex(m_hash, method + ":" + uri);
  // With qop the response hashes HA1:nonce:nc:cnonce:auth:HA2; without it, HA1:nonce:HA2.
  const std::string response =
      m_qop ? hashHex(m_hash, ha1 + ":" + m_nonce + ":" + count + ":" + usedCnonce + ":auth:" + ha2)
            : hashHex(m_hash, ha1 + ":" + m_nonce + ":" + ha2);
  std::string header = "Digest username=" + quote(m_user) + ", realm=" + quote(m_realm) +
                       ", nonce=" + quote(m_nonce) + ", uri=" + quote(uri);
  if (!m_algorithm.empty()) {
    // The algorithm goes out unquoted and spelled as the server sent it.
    header += ", algorithm=" + m_algorithm;
  }
  header += ", response=\"" + response + "\"";
  if (m_qop) {
    header += ", qop=auth, nc=" + std::string(count) + ", cnonce=\"" + usedCnonce + "\"";
  }
  if (!m_opaque.empty()) {
    header += ", opaque=" + quote(m_opaque);
  }
  return header;
}

} // namespace client_detail
} // namespace Tavrin
