#ifndef TAVRIN_READERS_READER_ACCESS_H
#define TAVRIN_READERS_READER_ACCESS_H

// What the tests look at inside the readers, whose state is kept behind
// their implementation pointers. Internal to the library: not installed.

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/export.h"
#include "tavrin/readers/http_client_reader.h"
#include "tavrin/readers/mime_client_reader.h"

namespace Tavrin {

class TcpConnect;

namespace readers {

class TAVRIN_API ReaderAccess {
public:
  // HttpClientReader: the current response. Read them on the connection's
  // thread (in a read event) or while no parse() can run.

  // The status code of the last status line read (0 before one).
  static int statusCode(const HttpClientReader& reader);
  // The Content-Length of the current response (at most 2^32 - 1);
  // NO_CONTENT_LENGTH when it had none; 0 before the first header block and
  // after ATTACH_RESET.
  static std::uint32_t contentLength(const HttpClientReader& reader);
  // The body type of the current response.
  static HttpClientReader::_type bodyType(const HttpClientReader& reader);
  // Bytes of the status line and header block, blank line included.
  static std::uint32_t headerLength(const HttpClientReader& reader);
  // True while the body of the current response is still arriving.
  static bool inBody(const HttpClientReader& reader);
  // Body bytes still missing when the header block was parsed (0 when none).
  static int missing(const HttpClientReader& reader);
  // Start of the body in the buffer; null between responses.
  static char* bodyStart(const HttpClientReader& reader);
  // The connection attached with ATTACH_CONNECTION (not owned); null before.
  static TcpConnect* connection(const HttpClientReader& reader);
  // True while the reader discards the body of an answer it dropped.
  static bool skipping(const HttpClientReader& reader);

  // MimeClientReader: the walk.

  // Stored by ControlMessage command 0; not used otherwise.
  static const std::vector<std::uint32_t>& values(const MimeClientReader& reader);
  // Media parts handed to the frame child since the last command 0.
  static std::uint32_t partCount(const MimeClientReader& reader);
  // Offset of the first unconsumed byte of the body.
  static int parsePos(const MimeClientReader& reader);
  // The text of the last boundary line, without "--" and line end.
  static const std::string& boundary(const MimeClientReader& reader);
  // True while the walk expects a boundary line next (at the start of a
  // body and after each part).
  static bool expectBoundary(const MimeClientReader& reader);
};

} // namespace readers
} // namespace Tavrin

#endif
