#include "tavrin/client/url.h"

#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_uri.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace Tavrin {

namespace {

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

std::string percentDecode(const char* text) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(p[1]) * 16 + hexValue(p[2])));
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

bool equalsNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

// A pool for one parse; apr_uri_parse allocates the parts from it.
class ScratchPool {
public:
  ScratchPool() { apr_pool_create(&m_pool, nullptr); }
  ~ScratchPool() {
    if (m_pool != nullptr) {
      apr_pool_destroy(m_pool);
    }
  }
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;
  apr_pool_t* get() const { return m_pool; }

private:
  apr_pool_t* m_pool = nullptr;
};

} // namespace

std::string redactUrl(const std::string& text) {
  // The user information starts after "scheme:" and its slashes ("http://",
  // also the mistyped "http:/"), or at the start of a text without a scheme.
  // A "name:" not followed by a slash is no scheme: it may be "user:".
  std::size_t start = 0;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                               text[i] == '+' || text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i + 1 < text.size() && text[i] == ':' && (text[i + 1] == '/' || text[i + 1] == '\\')) {
      start = i + 1;
    }
  }
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) {
    ++start;
  }
  // It ends at the last '@': a password may hold '/', '?' or '#' that were
  // not percent-encoded, and hiding a path that holds an '@' is better than
  // showing a secret.
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at < start) {
    return text;
  }
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) {
    return text;
  }
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (!query.empty()) {
    out += "?" + query;
  }
  return out;
}

std::string Url::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Url::redacted() const {
  std::string out = std::string(scheme()) + "://";
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) {
      out += ":***";
    }
    out += "@";
  }
  return out + authority() + target();
}

bool parseUrl(const std::string& text, Url& url, std::string& error) {
  const std::string shown = redactUrl(text);
  if (text.empty()) {
    error = "empty URL";
    return false;
  }
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) {
      error = "the URL contains a space or control character: " + shown;
      return false;
    }
  }
  ScratchPool pool;
  if (pool.get() == nullptr) {
    error = "no memory to parse the URL";
    return false;
  }
  apr_uri_t uri{};
  const apr_status_t status = apr_uri_parse(pool.get(), text.c_str(), &uri);
  if (uri.scheme == nullptr || text.find("://") == std::string::npos) {
    error = "no scheme: write http://host/path (" + shown + ")";
    return false;
  }
  const std::string scheme = uri.scheme;
  const bool secure = equalsNoCase(scheme, "https");
  if (!secure && !equalsNoCase(scheme, "http")) {
    error = "unsupported scheme \"" + scheme + "\" (http or https): " + shown;
    return false;
  }
  if (uri.port_str != nullptr) {
    const std::string port = uri.port_str;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      digits = digits && c >= '0' && c <= '9';
    }
    const long value = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (!digits || value < 1 || value > 65535) {
      // With an '@' in the text the "port" may be a piece of a password
      // that holds a '/': it is not quoted then.
      const bool quote = text.find('@') == std::string::npos;
      error = quote ? "bad port \"" + port + "\" (1 to 65535): " + shown
                    : "bad port (1 to 65535), or a password with a '/', '?' or '#' not "
                      "written as %2F, %3F, %23: " +
                          shown;
      return false;
    }
  }
  if (status != APR_SUCCESS) {
    error = "the URL does not parse: " + shown;
    return false;
  }
  if (uri.hostname == nullptr || uri.hostname[0] == '\0') {
    error = "no host in the URL: " + shown;
    return false;
  }
  if (uri.fragment != nullptr) {
    error = "a fragment (#...) cannot be requested: " + shown;
    return false;
  }
  url = Url();
  url.secure = secure;
  url.host = uri.hostname;
  url.port = uri.port_str != nullptr ? static_cast<unsigned short>(uri.port) : url.defaultPort();
  url.user = percentDecode(uri.user);
  url.password = percentDecode(uri.password);
  if (url.user.find(':') != std::string::npos) {
    // "us%3Aer": Basic authentication would send "us:er:password", which a
    // server reads as the user "us".
    error = "the user name contains ':' (%3A), which HTTP authentication cannot carry: " + shown;
    return false;
  }
  url.path = uri.path != nullptr && uri.path[0] != '\0' ? uri.path : "/";
  url.query = uri.query != nullptr ? uri.query : "";
  return true;
}

} // namespace Tavrin
