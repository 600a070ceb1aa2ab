/*
 * Turns the client layer's URLs, credentials and TLS settings into what a connection needs. parse
 * and resolve give an InvalidUrl or NameNotResolved Failure, or the numeric addresses to try, and
 * followLocation computes a redirect's next URL. The TLS helpers build options, check them and map
 * a connection's TLS failure onto FailureReason. A Requester is set up once by init, which checks
 * headers and credentials and picks either an Authenticator or a signing writer; each send then
 * either formats and writes one request or hands target and body to the signer.
 */
#include "request.h"

#include <apr_network_io.h>
#include <apr_pools.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "protocol/send_all.h"
#include "protocol/tls_layer.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {
namespace client_detail {

Failure parse(const std::string& text, Url& url) {
  Failure failure;
  std::string error;
  if (!parseUrl(text, url, error)) {
    failure.reason = FailureReason::InvalidUrl;
    failure.detail = error;
  }
  return failure;
}

Failure resolve(const std::string& host, std::vector<std::string>& addresses) {
  Failure failure;
  // Cleared first, so on NameNotResolved the list stays empty.
  addresses.clear();
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
    failure.reason = FailureReason::NameNotResolved;
    failure.detail = "no memory for the lookup";
    return failure;
  }
  apr_sockaddr_t* address = nullptr;
  // The port 80 only fills the lookup's argument: just the numeric text of each result is kept
  // below.
  const apr_status_t status =
      apr_sockaddr_info_get(&address, host.c_str(), APR_UNSPEC, 80, 0, pool);
  if (status != APR_SUCCESS || address == nullptr) {
    char text[128];
    apr_strerror(status, text, sizeof text);
    failure.reason = FailureReason::NameNotResolved;
    failure.detail = "\"" + printable(host, 100) + "\": " + text;
  }
  // Each address is copied into a std::string before the pool that owns the result list is
  // destroyed; an address listed twice is kept once.
  for (apr_sockaddr_t* a = address; status == APR_SUCCESS && a != nullptr; a = a->next) {
    char* ip = nullptr;
    if (apr_sockaddr_ip_get(&ip, a) == APR_SUCCESS && ip != nullptr &&
        std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  // A lookup that succeeded but gave no readable address falls back to the host text itself, so
  // without a failure there is always at least one entry.
  if (!failure && addresses.empty()) {
    addresses.push_back(host);
  }
  apr_pool_destroy(pool);
  return failure;
}

Failure followLocation(const Url& base, const std::string& location, Url& next) {
  Failure failure;
  std::string text = location;
  if (text.compare(0, 2, "//") == 0) {
    text = std::string(base.scheme()) + ":" + text;
  } else if (text.find("://") == std::string::npos) {
    // A path: absolute, or relative to the folder of the base's path.
    std::string path = text;
    std::string query;
    const std::size_t mark = path.find('?');
    if (mark != std::string::npos) {
      query = path.substr(mark + 1);
      path.erase(mark);
    }
    path.erase(std::min(path.find('#'), path.size()));
    // With base.path "/a/b/c", the Location "d?x=1" gives path "/a/b/d" and query "x=1"; a bare
    // "?x=1" keeps "/a/b/c" with the new query.
    if (path.empty()) {
      path = base.path;
    } else if (path[0] != '/') {
      path = base.path.substr(0, base.path.rfind('/') + 1) + path;
    }
    // Copies base whole, so scheme, host, port and base's credentials carry over; only path and
    // query change.
    next = base;
    next.path = path;
    next.query = query;
    return failure;
  }
  const std::size_t hash = text.find('#');
  if (hash != std::string::npos) {
    text.erase(hash); // a fragment is not sent
  }
  std::string error;
  if (!parseUrl(text, next, error)) {
    failure.reason = FailureReason::InvalidUrl;
    failure.detail = "the redirect's Location cannot be followed: " + printable(error, 300);
    return failure;
  }
  // Userinfo in an absolute Location never reaches the next request.
  next.user.clear();
  next.password.clear();
  return failure;
}

TlsOptions tlsOptions(const Url& url, const std::string& caFile, const std::string& pinSha256,
                      bool insecure) {
  TlsOptions options;
  options.enabled = url.secure;
  if (url.secure) {
    options.serverName = url.host;
    options.caFile = caFile;
    options.pinSha256 = pinSha256;
    options.insecure = insecure;
  }
  return options;
}

Failure checkTls(const TlsOptions& options) {
  Failure failure;
  TlsFailure why;
  if (!TlsLayer::check(options, why)) {
    failure.reason = FailureReason::InvalidOption;
    failure.detail = why.text;
  }
  return failure;
}

Failure tlsFailure(const TlsFailure& failure) {
  Failure out;
  // Each known kind sets a reason and falls through to the shared detail, capped at 600
  // characters; None returns an empty Failure with no detail.
  switch (failure.kind) {
  case TlsFailureKind::None:
    return out;
  case TlsFailureKind::Untrusted:
    out.reason = FailureReason::TlsUntrusted;
    break;
  case TlsFailureKind::HostMismatch:
    out.reason = FailureReason::TlsHostMismatch;
    break;
  case TlsFailureKind::Expired:
    out.reason = FailureReason::TlsExpired;
    break;
  case TlsFailureKind::ProtocolVersion:
    out.reason = FailureReason::TlsProtocolVersion;
    break;
  case TlsFailureKind::Handshake:
    out.reason = FailureReason::TlsHandshake;
    break;
  case TlsFailureKind::PinMismatch:
    out.reason = FailureReason::TlsPinMismatch;
    break;
  case TlsFailureKind::Cut:
    out.reason = FailureReason::ClosedByPeer;
    break;
  case TlsFailureKind::Setup:
    out.reason = FailureReason::InvalidOption;
    break;
  }
  out.detail = printable(failure.text, 600);
  return out;
}

// A failed handshake, ClosedByPeer (a cut) and every non-TLS reason return false, so they may be
// retried; InvalidOption is final, Setup being mapped to it.
bool finalTlsFailure(FailureReason reason) {
  switch (reason) {
  case FailureReason::TlsUntrusted:
  case FailureReason::TlsHostMismatch:
  case FailureReason::TlsProtocolVersion:
  case FailureReason::TlsExpired:
  case FailureReason::TlsPinMismatch:
  case FailureReason::InvalidOption:
    return true;
  default:
    return false;
  }
}

bool sameOrigin(const Url& a, const Url& b) {
  std::string ha = a.host;
  std::string hb = b.host;
  for (char& c : ha) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (char& c : hb) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ha == hb && a.port == b.port && a.secure == b.secure;
}

std::string hostHeader(const Url& url) {
  const std::string authority = url.authority();
  // When the port is the scheme's default, the authority is cut at its last ':', so "cam:80" for
  // http becomes "cam" while "cam:8080" is sent whole.
  return url.port == url.defaultPort() ? authority.substr(0, authority.rfind(':')) : authority;
}

Failure Requester::init(const Url& url, Auth auth, const std::string& user,
                        const std::string& password, const std::string& sessionKey,
                        const std::string& secret, const std::vector<Header>& headers,
                        const std::string& userAgent) {
  Failure failure;
  m_url = url;
  m_userAgent = userAgent.empty() ? std::string("tavrin/" TAVRIN_VERSION) : userAgent;
  failure = checkHeaderValue("User-Agent", m_userAgent);
  for (const Header& header : headers) {
    // Checked at the top of each pass, so a bad value from the previous header stops the loop; the
    // last header's value is caught after it.
    if (failure) {
      return failure;
    }
    // A name must be non-empty and made only of letters, digits and the listed punctuation, so a
    // space, colon or CR in it is refused.
    bool token = !header.name.empty();
    for (const char c : header.name) {
      token = token && (std::isalnum(static_cast<unsigned char>(c)) ||
                        std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos);
    }
    if (!token) {
      failure.reason = FailureReason::InvalidOption;
      failure.detail = "\"" + printable(header.name, 60) + "\" is not a header name";
      return failure;
    }
    failure = checkHeaderValue(header.name.c_str(), header.value);
  }
  if (failure) {
    return failure;
  }
  // Stored only once every header has passed, so a failed init keeps none.
  m_headers = headers;
  if (auth == Auth::Signed) {
    // The session key and secret take the places of user and password; the
    // signed text names the host and port the request goes to.
    m_signer.reset(new ZoProtocolStreamWriter(sessionKey.c_str(), secret.c_str()));
    m_signer->setAddressInfo(url.host.c_str(), url.port);
    // A None authenticator is still installed, so authenticator() has an object to return in
    // signed mode.
    m_auth.reset(new Authenticator(Auth::None, std::string(), std::string()));
    return failure;
  }
  // Explicit credentials win; the URL's are used only when both arguments are empty, and then a
  // ':' is reported as InvalidUrl.
  const bool fromUrl = user.empty() && password.empty();
  const std::string& u = fromUrl ? url.user : user;
  const std::string& p = fromUrl ? url.password : password;
  if (u.find(':') != std::string::npos) {
    // Basic sends "user:password" and the server splits at the first colon.
    failure.reason = fromUrl ? FailureReason::InvalidUrl : FailureReason::InvalidOption;
    failure.detail = "the user name contains ':', which Basic authentication cannot carry";
    return failure;
  }
  m_auth.reset(new Authenticator(auth, u, p));
  return failure;
}

std::string Requester::format(const std::string& body, const std::string& contentType) {
  // GET without a body, POST with one; Content-Type is written only when given, Content-Length
  // with every body.
  const std::string method = body.empty() ? "GET" : "POST";
  const std::string target = m_url.target();
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader(m_url) +
                        "\r\nUser-Agent: " + m_userAgent +
                        "\r\nAccept: */*\r\nConnection: keep-alive\r\n";
  const std::string authorization = m_auth->authorization(method, target);
  if (!authorization.empty()) {
    request += "Authorization: " + authorization + "\r\n";
  }
  for (const Header& header : m_headers) {
    request += header.name + ": " + header.value + "\r\n";
  }
  if (!body.empty()) {
    if (!contentType.empty()) {
      request += "Content-Type: " + contentType + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

bool Requester::send(TcpConnect* connection, const std::string& body,
                     const std::string& contentType) {
  // Signed mode never calls format; m_headers and m_userAgent are not handed to the writer.
  if (m_signer != nullptr) {
    // A signed write appends its separator and the signature to the stored
    // cgi, so the whole target (query included) is set again each time and
    // signed with it.
    m_signer->attachConnection(connection);
    m_signer->setMethod(body.empty() ? StreamWriter::CGI_GET : StreamWriter::CGI_POST);
    m_signer->setCgi(m_url.target());
    m_signer->setContentType(contentType);
    return m_signer->write(body.empty() ? "" : body.data(), static_cast<unsigned int>(body.size()),
                           nullptr, 0) >= 0;
  }
  const std::string request = format(body, contentType);
  // A request over INT_MAX bytes is reported as a send failure without writing.
  if (request.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // As the library's writers: give up after 3 s without a byte moving.
  return sendAll(connection, request.data(), request.size(), 3000000, 1000) >= 0;
}

Failure checkHeaderValue(const char* name, const std::string& value) {
  Failure failure;
  // Stops at the first offending byte; tab is allowed and bytes 0x80 and above pass, so UTF-8 text
  // is accepted.
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      failure.reason = FailureReason::InvalidOption;
      failure.detail = std::string("the ") + name +
                       " value holds a line break or control byte: " + printable(value, 60);
      break;
    }
  }
  return failure;
}

} // namespace client_detail
} // namespace Tavrin
