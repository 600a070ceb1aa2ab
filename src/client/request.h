// Pieces the client layer's streams and queries share: the name lookup that
// tells "not resolved" apart from "refused", the writer for the chosen
// authorization, and the request itself.
#ifndef TAVRIN_SRC_CLIENT_REQUEST_H
#define TAVRIN_SRC_CLIENT_REQUEST_H

#include <cstddef>
#include <memory>
#include <string>

#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/client/url.h"
#include "tavrin/protocol/http_stream_writer.h"

namespace Tavrin {
namespace client_detail {

// Parses `text`; InvalidUrl with the reason otherwise.
Failure parse(const std::string& text, Url& url);

// Looks `host` up (IPv4) and sets `address` to the numeric address the
// connection is to use; NameNotResolved when that fails. Blocks for the
// lookup. Given a name, a connection would look it up again on its scheduler
// thread at every attempt, holding up every other connection of that thread
// for as long as the resolver takes: it gets the address instead.
Failure resolve(const std::string& host, std::string& address);

// The writer for `auth`: Basic with the given or the URL's credentials, None
// with empty ones, Signed a ZoProtocolStreamWriter with the session key and
// secret, addressed to the URL's host and port.
Failure makeWriter(Auth auth, const std::string& user, const std::string& password,
                   const std::string& sessionKey, const std::string& secret, const Url& url,
                   std::unique_ptr<StreamWriter>& writer);

// InvalidOption when `value`, to be sent as the header `name`, holds a CR, LF
// or another control byte (it would add header lines of its own).
Failure checkHeaderValue(const char* name, const std::string& value);

// Sends the request for `url` (GET, or POST when `body` is not empty). False
// when it could not be sent.
bool sendRequest(StreamWriter& writer, const Url& url, const std::string& body,
                 const std::string& contentType);

// `text` with control bytes (an escape sequence, a line break) shown as \xNN
// and cut at `limit` bytes ("..." then follows): what a server sent, made safe
// for a terminal or a log line.
std::string printable(const std::string& text, std::size_t limit = 200);

} // namespace client_detail
} // namespace Tavrin

#endif
