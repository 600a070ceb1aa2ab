// Pieces the client layer's streams and queries share: the name lookup that
// tells "not resolved" apart from "refused", and the requests themselves.
#ifndef TAVRIN_SRC_CLIENT_REQUEST_H
#define TAVRIN_SRC_CLIENT_REQUEST_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http_auth.h"
#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/client/url.h"
#include "tavrin/protocol/tls_options.h"
#include "tavrin/protocol/zo_protocol_stream_writer.h"
#include "text.h"

namespace Tavrin {
namespace client_detail {

// Parses `text`; InvalidUrl with the reason otherwise.
Failure parse(const std::string& text, Url& url);

// Looks `host` up (IPv6 and IPv4, in the resolver's order) and sets
// `addresses` to the numeric addresses a connection is to try in turn;
// NameNotResolved when that fails. Blocks for the lookup. Given a name, a
// connection would look it up again on its scheduler thread at every attempt,
// holding up every other connection of that thread for as long as the
// resolver takes: it gets an address instead.
Failure resolve(const std::string& host, std::vector<std::string>& addresses);

// The requests of one stream or query: formats each request (method, target,
// Host naming the URL's host, User-Agent, the Authorization of the chosen
// scheme, the caller's headers; Content-Type and Content-Length only with a
// body) and sends it on a connection. Signed requests go through a
// ZoProtocolStreamWriter addressed to the URL's host. Called on one thread at
// a time (the connection's scheduler thread, or the caller's before the
// connection starts).
class Requester {
public:
  // Checks the options and the credentials: InvalidOption for a header name
  // or value that would change the request's framing, or a user name with a
  // ':' (InvalidUrl when it came from the URL).
  Failure init(const Url& url, Auth auth, const std::string& user, const std::string& password,
               const std::string& sessionKey, const std::string& secret,
               const std::vector<Header>& headers, const std::string& userAgent);
  // Sends the request (GET, or POST with `body`) on `connection`; false when
  // it could not be sent.
  bool send(TcpConnect* connection, const std::string& body = std::string(),
            const std::string& contentType = std::string());
  // The request as it would be sent now (counts a Digest nonce use).
  std::string format(const std::string& body, const std::string& contentType);

  bool isSigned() const { return m_signer != nullptr; }
  Authenticator& authenticator() { return *m_auth; }
  const Url& url() const { return m_url; }

private:
  Url m_url;
  std::unique_ptr<Authenticator> m_auth;
  std::unique_ptr<ZoProtocolStreamWriter> m_signer;
  std::vector<Header> m_headers;
  std::string m_userAgent;
};

// The URL a redirect's `location` names, relative to `base` (absolute
// "http://...", "//host/...", "/path", or a path relative to base's folder).
// InvalidUrl for what cannot be followed (another scheme, no host);
// credentials in the Location are dropped.
Failure followLocation(const Url& base, const std::string& location, Url& next);

// True when `a` and `b` name the same host and port: credentials given for
// one may go to the other.
bool sameOrigin(const Url& a, const Url& b);

// The TLS settings of a connection to `url`: off for http://; for https://
// the URL's host as the name to verify (the connection itself is made to a
// looked-up address).
TlsOptions tlsOptions(const Url& url, const std::string& caFile, const std::string& pinSha256,
                      bool insecure);
// InvalidOption for TLS settings that cannot work (a pin that is not 64 hex
// digits, a CA file that cannot be read); None for http://.
Failure checkTls(const TlsOptions& options);
// A connection's TLS failure in the client layer's terms (None for none; a
// cut connection is ClosedByPeer).
Failure tlsFailure(const TlsFailure& failure);
// A TLS failure that another attempt cannot mend (everything but a failed
// handshake and a cut).
bool finalTlsFailure(FailureReason reason);

// InvalidOption when `value`, to be sent as the header `name`, holds a CR, LF
// or another control byte (it would add header lines of its own).
Failure checkHeaderValue(const char* name, const std::string& value);

// The Host header's value for `url`: the host, and the port when it is not 80.
std::string hostHeader(const Url& url);

} // namespace client_detail
} // namespace Tavrin

#endif
