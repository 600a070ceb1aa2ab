#include "request.h"

#include <apr_network_io.h>
#include <apr_pools.h>

#include "tavrin/protocol/zo_protocol_stream_writer.h"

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

Failure resolve(const std::string& host, std::string& numeric) {
  Failure failure;
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
    failure.reason = FailureReason::NameNotResolved;
    failure.detail = "no memory for the lookup";
    return failure;
  }
  apr_sockaddr_t* address = nullptr;
  const apr_status_t status = apr_sockaddr_info_get(&address, host.c_str(), APR_INET, 80, 0, pool);
  if (status != APR_SUCCESS || address == nullptr) {
    char text[128];
    apr_strerror(status, text, sizeof text);
    failure.reason = FailureReason::NameNotResolved;
    failure.detail = "\"" + host + "\": " + text;
  } else {
    char* ip = nullptr;
    if (apr_sockaddr_ip_get(&ip, address) == APR_SUCCESS && ip != nullptr) {
      numeric = ip;
    } else {
      numeric = host;
    }
  }
  apr_pool_destroy(pool);
  return failure;
}

Failure makeWriter(Auth auth, const std::string& user, const std::string& password,
                   const std::string& sessionKey, const std::string& secret, const Url& url,
                   std::unique_ptr<StreamWriter>& writer) {
  Failure failure;
  switch (auth) {
  case Auth::Signed: {
    // The session key and secret take the places of user and password; the
    // signed text names the host and port the request goes to.
    auto* signer = new ZoProtocolStreamWriter(sessionKey.c_str(), secret.c_str());
    signer->setAddressInfo(url.host.c_str(), url.port);
    writer.reset(signer);
    return failure;
  }
  case Auth::Basic:
  case Auth::None: {
    const bool fromUrl = user.empty() && password.empty();
    const std::string& u = fromUrl ? url.user : user;
    const std::string& p = fromUrl ? url.password : password;
    if (u.find(':') != std::string::npos) {
      // Basic sends "user:password" and the server splits at the first colon.
      failure.reason = fromUrl ? FailureReason::InvalidUrl : FailureReason::InvalidOption;
      failure.detail = "the user name contains ':', which Basic authentication cannot carry";
      return failure;
    }
    auto* basic = new HttpStreamWriter(u.c_str(), p.c_str());
    // The connection gets the address looked up by open(); the request
    // names the host the URL names.
    basic->setHost(url.port == 80 ? url.authority().substr(0, url.authority().rfind(':'))
                                  : url.authority());
    writer.reset(basic);
    return failure;
  }
  }
  failure.reason = FailureReason::NotSupported;
  return failure;
}

Failure checkHeaderValue(const char* name, const std::string& value) {
  Failure failure;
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

bool sendRequest(StreamWriter& writer, const Url& url, const std::string& body,
                 const std::string& contentType) {
  // The writer sends the Host header itself.
  if (dynamic_cast<ZoProtocolStreamWriter*>(&writer) != nullptr) {
    // A signed write appends its separator and the signature to the stored
    // cgi, so the whole target (query included) is set again each time and
    // signed with it.
    writer.setMethod(body.empty() ? StreamWriter::CGI_GET : StreamWriter::CGI_POST);
    writer.setCgi(url.target());
    writer.setContentType(contentType);
    return writer.write(body.empty() ? "" : body.data(), static_cast<unsigned int>(body.size()),
                        nullptr, 0) >= 0;
  }
  if (body.empty()) {
    writer.setMethod(StreamWriter::CGI_GET);
    writer.setCgi(url.path);
    const std::string query = url.query.empty() ? std::string() : "?" + url.query;
    return writer.write(query.c_str(), 0, nullptr, 0) >= 0;
  }
  writer.setMethod(StreamWriter::CGI_POST);
  writer.setCgi(url.target());
  writer.setContentType(contentType);
  return writer.write(body.data(), static_cast<unsigned int>(body.size()), nullptr, 0) >= 0;
}

std::string printable(const std::string& text, std::size_t limit) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) {
    out += "...";
  }
  return out;
}

} // namespace client_detail
} // namespace Tavrin
