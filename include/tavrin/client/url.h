/// @file
/// @brief Parsing of the http:// and https:// URLs the client layer opens.
#ifndef TAVRIN_CLIENT_URL_H
#define TAVRIN_CLIENT_URL_H

#include <string>

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief The parts of an `http://user:password@host:port/path?query` URL
/// (or `https://...`).
///
/// A plain value: copy it freely. `password` holds a secret: never print a
/// Url with it; redacted() gives a text that is safe for logs and errors.
struct TAVRIN_API Url {
  std::string user;         ///< Percent-decoded user name; empty when the URL has none.
  std::string password;     ///< Percent-decoded password; empty when the URL has none.
  std::string host;         ///< Host name or address (IPv6 without brackets).
  unsigned short port = 80; ///< Port; 80 (https: 443) when the URL names none.
  bool secure = false;      ///< https: the connection speaks TLS.
  std::string path = "/";   ///< Path, at least "/".
  std::string query;        ///< Query text without the '?'; may be empty.

  /// @brief The path followed by "?query" when there is a query: the request target.
  std::string target() const;
  /// @brief "host:port" ("[addr]:port" for IPv6).
  std::string authority() const;
  /// @brief "http" or "https".
  const char* scheme() const { return secure ? "https" : "http"; }
  /// @brief The port used when the URL names none: 80, or 443 for https.
  unsigned short defaultPort() const { return secure ? 443 : 80; }
  /// @brief The URL as text with the password replaced by "***" (safe to log).
  std::string redacted() const;
};

/// @brief Parses `text` (with APR-util's apr_uri_parse) into `url`.
///
/// Accepted: the scheme "http" or "https" (any case), a host, an optional
/// port from 1 to 65535, optional user and password, path and query. Anything
/// else is refused with a one-line reason in `error`: no scheme, another
/// scheme, no host, a bad port, a fragment.
/// The password never appears in `error`. Any thread; no side effects.
/// @return true on success (`error` untouched), false otherwise (`url` unspecified).
TAVRIN_API bool parseUrl(const std::string& text, Url& url, std::string& error);

/// @brief `text` with the password of its user information replaced by "***".
///
/// Works on any text, parsable or not, so that error messages may quote what
/// the user typed without showing the secret.
TAVRIN_API std::string redactUrl(const std::string& text);

} // namespace Tavrin

#endif
