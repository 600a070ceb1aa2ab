/*
 * Checks the credentials of requests in four ways: a Basic header, a JSON login that issues random
 * session keys, a query string signed under a session key, and Digest with MD5 or SHA-256 against
 * nonces this object issued. The Auth members share two maps under m_mutex. login fills m_sessions
 * and signedOk reads it. challenge fills m_nonces, and check looks nonces up there, raises their
 * counts or erases them when stale. So a Digest answer can only pass after a challenge made its
 * nonce. The decoders in the anonymous namespace and the free functions return false on malformed
 * text rather than partial results.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tavrin_sim {

namespace {

// Maps a character of the standard base64 alphabet to its 6-bit value, e.g. 'a' gives 26 and '/'
// gives 63. It returns -1 for anything else, '=' included, so padding must be handled by the
// caller.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Accepts digits in either case; -1 tells callers the text is malformed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Picks the UTF-8 length from the code point's range, e.g. 0xE9 gives 0xC3 0xA9. The four-byte
// branch gets at most 0x10FFFF here, the largest value a surrogate pair can combine to.
void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A small recursive-descent JSON reader over [at, end) of `text`.
class Json {
public:
  // Only a reference is kept, so the string passed in must outlive this reader.
  explicit Json(const std::string& text) : m_text(text) {}

  // Parses one object from the current position; "{}" is accepted. Only members whose values are
  // strings go into `strings`, and a repeated name keeps its last value. Other values are parsed
  // and dropped through value(). A null `strings` is how nested objects are skipped. A comma
  // before '}' fails because string() then finds no opening quote.
  bool object(std::map<std::string, std::string>* strings) {
    space();
    if (!take('{')) {
      return false;
    }
    space();
    if (take('}')) {
      return true;
    }
    while (true) {
      space();
      std::string name;
      if (!string(name)) {
        return false;
      }
      space();
      if (!take(':')) {
        return false;
      }
      space();
      if (peek() == '"') {
        std::string value;
        if (!string(value)) {
          return false;
        }
        if (strings != nullptr) {
          (*strings)[name] = value;
        }
      } else if (!value()) {
        return false;
      }
      space();
      if (take('}')) {
        return true;
      }
      if (!take(',')) {
        return false;
      }
    }
  }

  // Only whitespace may follow the object for the whole text to count as one object.
  bool atEnd() {
    space();
    return m_at == m_text.size();
  }

private:
  // At the end this yields '\0', which matches no branch of value() and so falls to number(),
  // which then consumes nothing and fails.
  char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
  bool take(char c) {
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  void space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                    m_text[m_at] == '\r' || m_text[m_at] == '\n')) {
      ++m_at;
    }
  }
  // Reads exactly four hex digits, e.g. "00e9" gives 233; fewer than four remaining characters
  // fail before any is read.
  bool hex4(unsigned long& code) {
    if (m_at + 4 > m_text.size()) {
      return false;
    }
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(m_text[m_at++]);
      if (v < 0) {
        return false;
      }
      code = code * 16 + static_cast<unsigned long>(v);
    }
    return true;
  }
  // Requires the opening quote, rejects raw control characters below 0x20, and decodes escapes
  // into `out`. Running off the end before a closing quote returns false at the bottom.
  bool string(std::string& out) {
    if (!take('"')) {
      return false;
    }
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') {
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (m_at >= m_text.size()) {
        return false;
      }
      const char e = m_text[m_at++];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned long code = 0;
        if (!hex4(code)) {
          return false;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned long low = 0;
          if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return false;
        }
        appendUtf8(out, code);
        break;
      }
      default:
        return false;
      }
    }
    return false;
  }
  // m_at never passes the text's size here, so compare() is given a valid position; it matches
  // only when the whole word is present.
  bool literal(const char* word) {
    const std::string w(word);
    if (m_text.compare(m_at, w.size(), w) == 0) {
      m_at += w.size();
      return true;
    }
    return false;
  }
  // An optional '-' is taken, then any run of digits, '.', 'e', 'E', '+' and '-' in any order.
  // Success only means at least one character was consumed.
  bool number() {
    const std::size_t start = m_at;
    take('-');
    while (m_at < m_text.size() &&
           ((m_text[m_at] >= '0' && m_text[m_at] <= '9') || m_text[m_at] == '.' ||
            m_text[m_at] == 'e' || m_text[m_at] == 'E' || m_text[m_at] == '+' ||
            m_text[m_at] == '-')) {
      ++m_at;
    }
    return m_at > start;
  }
  // m_depth counts nesting through value() recursion and is decremented on every exit, so siblings
  // do not add up: the 65th nested level fails. Arrays accept "[]", but a comma before ']' fails
  // because value() cannot start on ']'.
  bool value() {
    if (++m_depth > 64) {
      return false;
    }
    bool ok = false;
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      ok = string(ignored);
    } else if (c == '{') {
      ok = object(nullptr);
    } else if (c == '[') {
      ++m_at;
      space();
      if (take(']')) {
        ok = true;
      } else {
        while (true) {
          space();
          if (!value()) {
            break;
          }
          space();
          if (take(']')) {
            ok = true;
            break;
          }
          if (!take(',')) {
            break;
          }
        }
      }
    } else if (c == 't') {
      ok = literal("true");
    } else if (c == 'f') {
      ok = literal("false");
    } else if (c == 'n') {
      ok = literal("null");
    } else {
      ok = number();
    }
    --m_depth;
    return ok;
  }

  const std::string& m_text;
  std::size_t m_at = 0;
  int m_depth = 0;
};

// Draws 64 random bytes per batch and keeps only those below 248, so each of the 62 characters
// comes from exactly four byte values. It repeats batches until `length` characters are collected.
std::string randomToken(std::size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  while (token.size() < length) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      std::abort(); // no randomness: no session keys can be made safely
    }
    for (unsigned char b : bytes) {
      if (b < 248 && token.size() < length) { // 248 = 4 * 62: no bias
        token.push_back(kAlphabet[b % 62]);
      }
    }
  }
  return token;
}

} // namespace

// Expects standard base64 whose length is a multiple of four. '=' is allowed only as the third or
// fourth character of the last group, and any non-'=' after one fails. For example "TWE=" has pad
// 1, so the group yields two bytes, "Ma". An empty text decodes to an empty string and returns
// true.
bool base64Decode(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) {
          return false;
        }
        v[k] = base64Value(c);
        if (v[k] < 0) {
          return false;
        }
      }
    }
    const unsigned long group =
        (static_cast<unsigned long>(v[0]) << 18) | (static_cast<unsigned long>(v[1]) << 12) |
        (static_cast<unsigned long>(v[2]) << 6) | static_cast<unsigned long>(v[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (pad < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(group & 0xFF));
    }
  }
  return true;
}

// Encodes with the URL-safe alphabet and no padding. A leftover of one byte gives two characters
// and two bytes give three, e.g. "Ma" encodes as "TWE".
std::string base64UrlEncode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned long g = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(kAlphabet[(g >> 6) & 63]);
    out.push_back(kAlphabet[g & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned long g = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
  } else if (rest == 2) {
    const unsigned long g = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(kAlphabet[(g >> 6) & 63]);
  }
  return out;
}

// Writes the high nibble first, two characters per byte.
std::string lowercaseHex(const unsigned char* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// A SHA-256 HMAC is 32 bytes, so the result is 64 lowercase hex characters.
std::string hmacSha256Hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return lowercaseHex(digest, length);
}

// Only %XX escapes are decoded, and '+' stays as it is. For example "a%2Fb" gives "a/b".
bool percentDecode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Fewer than two characters after the '%', e.g. a trailing "%4", is malformed.
    if (i + 2 >= text.size()) {
      return false;
    }
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return false;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool parseJsonObject(const std::string& text, std::map<std::string, std::string>& strings) {
  Json json(text);
  return json.object(&strings) && json.atEnd();
}

// The fixed 20-character shape is checked character by character first, so atoi below only ever
// sees digits. The parts are then read as UTC through timegm. A seconds value of 60 is allowed to
// pass.
bool parseTimestamp(const std::string& text, std::time_t& out) {
  // YYYY-MM-DDTHH:MM:SSZ
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
      return false;
    }
  }
  struct tm parts {};
  parts.tm_year = std::atoi(text.substr(0, 4).c_str()) - 1900;
  parts.tm_mon = std::atoi(text.substr(5, 2).c_str()) - 1;
  parts.tm_mday = std::atoi(text.substr(8, 2).c_str());
  parts.tm_hour = std::atoi(text.substr(11, 2).c_str());
  parts.tm_min = std::atoi(text.substr(14, 2).c_str());
  parts.tm_sec = std::atoi(text.substr(17, 2).c_str());
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60) {
    return false;
  }
  out = timegm(&parts);
  return true;
}

// Chains two HMACs: the timestamp keys a hash of the password, and that hex string keys a hash of
// the text. The 64 hex characters then encode to 86 base64url characters (21 full groups of 3 give
// 84, plus 2 for the last byte).
std::string expectedSignature(const std::string& password, const std::string& timestamp,
                              const std::string& textToSign) {
  const std::string k1 = hmacSha256Hex(timestamp, password);
  const std::string k2 = hmacSha256Hex(k1, textToSign);
  return base64UrlEncode(k2);
}

// The scheme word is matched case-insensitively, and spaces around both it and the credentials are
// skipped. The decoded "user:password" is compared with CRYPTO_memcmp only when lengths match, so
// the time taken does not reveal where the bytes differ.
bool Auth::basicOk(const std::string& authorization) const {
  std::size_t at = 0;
  while (at < authorization.size() && authorization[at] == ' ') {
    ++at;
  }
  if (authorization.size() < at + 6 || strncasecmp(authorization.c_str() + at, "basic ", 6) != 0) {
    return false;
  }
  at += 6;
  while (at < authorization.size() && authorization[at] == ' ') {
    ++at;
  }
  std::size_t end = authorization.size();
  while (end > at && authorization[end - 1] == ' ') {
    --end;
  }
  std::string decoded;
  if (!base64Decode(authorization.substr(at, end - at), decoded)) {
    return false;
  }
  const std::string expected = m_user + ":" + m_password;
  return decoded.size() == expected.size() &&
         CRYPTO_memcmp(decoded.data(), expected.data(), expected.size()) == 0;
}

// Takes the username and password only as JSON string members, so a password given as a number is
// not found and fails. Failure returns an empty string. Success returns a 32-character token
// stored in m_sessions against the user, for signedOk to find.
std::string Auth::login(const std::string& body) {
  std::map<std::string, std::string> fields;
  if (!parseJsonObject(body, fields)) {
    return "";
  }
  const auto user = fields.find("username");
  const auto password = fields.find("password");
  if (user == fields.end() || password == fields.end() || user->second != m_user ||
      password->second.size() != m_password.size() ||
      CRYPTO_memcmp(password->second.data(), m_password.data(), m_password.size()) != 0) {
    return "";
  }
  const std::string key = randomToken(32);
  std::lock_guard<std::mutex> guard(m_mutex);
  m_sessions[key] = user->second;
  return key;
}

// Reads the query of `target` into parameters that keep their offsets, so the signed text can be
// cut from the raw target. The first session_key must be followed directly by timestamp and then
// signature. The timestamp must lie within 300 seconds of the clock, and the key must be a session
// from login. The signature is compared as given, without percent-decoding.
bool Auth::signedOk(const std::string& target, const std::string& host, std::string* why) {
  auto fail = [why](const char* text) {
    if (why != nullptr) {
      *why = text;
    }
    return false;
  };
  const std::size_t question = target.find('?');
  if (question == std::string::npos) {
    return fail("no query");
  }
  // The parameters with their offsets in the target.
  struct Param {
    std::size_t start;
    std::string name;
    std::string value;
  };
  std::vector<Param> params;
  std::size_t at = question + 1;
  // Using <= lets an empty query or a trailing '&' give an empty last parameter; the loop ends
  // once `end` reaches the size, making `at` one past it.
  while (at <= target.size()) {
    std::size_t end = target.find('&', at);
    if (end == std::string::npos) {
      end = target.size();
    }
    const std::string item = target.substr(at, end - at);
    const std::size_t equals = item.find('=');
    params.push_back(
        {at, item.substr(0, equals), equals == std::string::npos ? "" : item.substr(equals + 1)});
    at = end + 1;
  }
  std::size_t index = 0;
  while (index < params.size() && params[index].name != "session_key") {
    ++index;
  }
  // This also catches a session_key that was not found, where index equals params.size().
  if (index + 2 >= params.size() || params[index + 1].name != "timestamp" ||
      params[index + 2].name != "signature") {
    return fail("session_key, timestamp and signature missing or out of order");
  }
  std::string key;
  std::string timestamp;
  if (!percentDecode(params[index].value, key) ||
      !percentDecode(params[index + 1].value, timestamp)) {
    return fail("bad percent escape");
  }
  std::time_t when = 0;
  if (!parseTimestamp(timestamp, when)) {
    return fail("bad timestamp");
  }
  const std::time_t now = std::time(nullptr);
  if (when > now + 300 || when < now - 300) {
    return fail("timestamp out of range");
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_sessions.find(key) == m_sessions.end()) {
      return fail("unknown session key");
    }
  }
  // The text up to, not including, "&signature=".
  const std::string textToSign = "http://" + host + target.substr(0, params[index + 2].start - 1);
  const std::string expected = expectedSignature(m_password, timestamp, textToSign);
  const std::string& given = params[index + 2].value;
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return fail("bad signature");
  }
  return true;
}

namespace {

// The same text gives a 64-character hex digest under SHA-256 and a 32-character one under MD5.
std::string hashHex(bool sha256, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  return lowercaseHex(digest, length);
}

// The parameters of a "Digest a=b, c="d"" value, names in lower case.
bool digestParams(const std::string& value, std::map<std::string, std::string>& params) {
  std::size_t at = value.find_first_not_of(' ');
  if (at == std::string::npos || strncasecmp(value.c_str() + at, "digest ", 7) != 0) {
    return false;
  }
  at += 7;
  // Each pass skips spaces and commas, reads a name up to '=', trims it and lowercases it. A
  // quoted value drops the backslash of each escape. An unquoted value runs to the next comma with
  // trailing spaces trimmed. A repeated name keeps the last value. Text with no further '=' ends
  // parsing with success, while an unclosed quote fails.
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) {
      ++at;
    }
    const std::size_t equals = value.find('=', at);
    if (equals == std::string::npos) {
      break;
    }
    std::string name = value.substr(at, equals - at);
    while (!name.empty() && name.back() == ' ') {
      name.pop_back();
    }
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    at = equals + 1;
    while (at < value.size() && value[at] == ' ') {
      ++at;
    }
    std::string text;
    if (at < value.size() && value[at] == '"') {
      ++at;
      while (at < value.size() && value[at] != '"') {
        if (value[at] == '\\' && at + 1 < value.size()) {
          ++at;
        }
        text.push_back(value[at++]);
      }
      if (at >= value.size()) {
        return false;
      }
      ++at;
    } else {
      const std::size_t end = value.find(',', at);
      text = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!text.empty() && text.back() == ' ') {
        text.pop_back();
      }
      at = end == std::string::npos ? value.size() : end;
    }
    params[name] = text;
  }
  return true;
}

} // namespace

// The match is exact and case-sensitive; on no match `scheme` is left unchanged.
bool parseScheme(const std::string& text, Scheme& scheme) {
  static const std::pair<const char*, Scheme> names[] = {{"none", Scheme::None},
                                                         {"basic", Scheme::Basic},
                                                         {"digest", Scheme::Digest},
                                                         {"digest-sha256", Scheme::DigestSha256},
                                                         {"any", Scheme::Any}};
  for (const auto& name : names) {
    if (text == name.first) {
      scheme = name.second;
      return true;
    }
  }
  return false;
}

// Each Digest header gets its own fresh 16-byte nonce, written as 32 hex characters and recorded
// with its issue time. DigestSha256 and Any therefore record two nonces, with SHA-256 offered
// first. `stale` adds stale=true to every Digest header, and None gives an empty string.
std::string Auth::challenge(Scheme scheme, bool stale) {
  auto digest = [&](const char* algorithm) {
    unsigned char random[16];
    RAND_bytes(random, sizeof random);
    const std::string nonce = lowercaseHex(random, sizeof random);
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_nonces.size() > 10000) {
        m_nonces.clear(); // a client that never answers cannot grow this for ever
      }
      m_nonces[nonce].issued = std::time(nullptr);
    }
    return std::string("WWW-Authenticate: Digest realm=\"tavrin-sim\", qop=\"auth\", algorithm=") +
           algorithm + ", nonce=\"" + nonce + "\", opaque=\"" + m_opaque + "\"" +
           (stale ? ", stale=true" : "") + "\r\n";
  };
  switch (scheme) {
  case Scheme::Basic:
    return "WWW-Authenticate: Basic realm=\"tavrin-sim\"\r\n";
  case Scheme::Digest:
    return digest("MD5");
  case Scheme::DigestSha256:
    return digest("SHA-256") + digest("MD5");
  case Scheme::Any:
    return digest("SHA-256") + digest("MD5") + "WWW-Authenticate: Basic realm=\"tavrin-sim\"\r\n";
  case Scheme::None:
    break;
  }
  return std::string();
}

// Basic is tried first for Basic and Any, and only Any falls through to Digest on failure. The
// response is checked before the nonce map is touched, so a wrong password leaves the nonce's
// count unchanged.
Auth::Verdict Auth::check(Scheme scheme, const std::string& authorization,
                          const std::string& method, const std::string& uri, std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why != nullptr) {
      *why = reason;
    }
    return Verdict::Refused;
  };
  if (scheme == Scheme::None) {
    return Verdict::Ok;
  }
  if (scheme == Scheme::Basic || scheme == Scheme::Any) {
    if (basicOk(authorization)) {
      return Verdict::Ok;
    }
    if (scheme == Scheme::Basic) {
      return refuse("Basic credentials missing or wrong");
    }
  }
  std::map<std::string, std::string> params;
  if (!digestParams(authorization, params)) {
    return refuse("no Digest authorization");
  }
  // An answer without an algorithm field is taken as MD5.
  const std::string algorithm = params.count("algorithm") ? params["algorithm"] : "MD5";
  const bool sha256 = strcasecmp(algorithm.c_str(), "SHA-256") == 0;
  if (!sha256 && strcasecmp(algorithm.c_str(), "MD5") != 0) {
    return refuse("unknown algorithm");
  }
  if (sha256 && scheme == Scheme::Digest) {
    return refuse("SHA-256 was not offered");
  }
  if (params["username"] != m_user || params["realm"] != "tavrin-sim") {
    return refuse("wrong user or realm");
  }
  if (params["uri"] != uri) {
    return refuse("the uri is not the request's");
  }
  if (params["opaque"] != m_opaque) {
    return refuse("opaque not echoed");
  }
  if (params["qop"] != "auth" || params["cnonce"].empty() || params["nc"].size() != 8) {
    return refuse("qop=auth with cnonce and an 8-digit nc expected");
  }
  // The qop=auth Digest computation: HA1 is H(user:realm:password), HA2 is H(method:uri), and the
  // response is H(HA1:nonce:nc:cnonce:auth:HA2).
  const std::string ha1 = hashHex(sha256, m_user + ":tavrin-sim:" + m_password);
  const std::string ha2 = hashHex(sha256, method + ":" + uri);
  const std::string expected = hashHex(sha256, ha1 + ":" + params["nonce"] + ":" + params["nc"] +
                                                   ":" + params["cnonce"] + ":auth:" + ha2);
  const std::string& response = params["response"];
  if (response.size() != expected.size() ||
      CRYPTO_memcmp(response.data(), expected.data(), expected.size()) != 0) {
    return refuse("wrong response (password)");
  }
  // nc is read as hex, e.g. "0000000a" gives 10.
  const unsigned long count = std::strtoul(params["nc"].c_str(), nullptr, 16);
  // The lookup, the count check and the count update happen under one lock, so two answers
  // carrying the same count cannot both pass.
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto nonce = m_nonces.find(params["nonce"]);
  if (nonce == m_nonces.end()) {
    return refuse("unknown nonce");
  }
  // Counts must rise for each nonce; a repeated or lower count is refused.
  if (count <= nonce->second.lastCount) {
    return refuse("nonce count replayed");
  }
  // A nonce at or past m_nonceSeconds old is erased and Stale is returned instead of Refused. The
  // caller can then send a new challenge with stale set.
  if (std::time(nullptr) - nonce->second.issued >= m_nonceSeconds) {
    m_nonces.erase(nonce);
    if (why != nullptr) {
      *why = "stale nonce";
    }
    return Verdict::Stale;
  }
  nonce->second.lastCount = count;
  return Verdict::Ok;
}

} // namespace tavrin_sim
