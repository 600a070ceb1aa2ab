// The framed-protocol body reader.
#ifndef TAVRIN_READERS_ZO_PROTOCOL_READER_H
#define TAVRIN_READERS_ZO_PROTOCOL_READER_H

#include <string>

#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

/// Child reader (type "zoprotocol") for a body of the library's own framed
/// protocol, which carries one JSON object. Its parent points it at the body
/// with setBuffer; parse() looks at that region only (buffer, buffer length;
/// the read position is not consulted) and reports one read event 0:
///   - a region starting with '{': everything after the last '}' of the region
///     (after the '{' when there is no '}') is zeroed, in the parent's buffer,
///     and `data` is the object as NUL-terminated text. When nothing follows
///     the object inside the region, the text is a copy held by the reader
///     during the call (the region has no byte left for the terminator);
///   - any other region (also an empty one): `data` is null.
/// No buffer: nothing is reported. compose() and notify() do nothing.
/// Threads: runs inside its parent's parse (see StreamReader).
class TAVRIN_API ZoProtocolReader : public StreamReader {
public:
  explicit ZoProtocolReader(BaseProtocol* protocol);
  ~ZoProtocolReader() override;
  ZoProtocolReader(const ZoProtocolReader&) = default;
  ZoProtocolReader& operator=(const ZoProtocolReader&) = default;

  void parse() override;
  void compose(StreamReader* child) override;
  void notify(Message* message) override;
};

} // namespace Tavrin

#endif
