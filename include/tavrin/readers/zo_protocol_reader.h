/// @file
/// @brief The framed-protocol body reader.
#ifndef TAVRIN_READERS_ZO_PROTOCOL_READER_H
#define TAVRIN_READERS_ZO_PROTOCOL_READER_H

#include <memory>
#include <string>

#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

/// @brief Reads the JSON object of a framed-protocol body.
///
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
/// No buffer (or no protocol): nothing is reported. compose() and notify() do nothing.
/// Threads: runs inside its parent's parse (see StreamReader).
class TAVRIN_API ZoProtocolReader : public StreamReader {
public:
  /// A reader named "zoprotocol" reporting to `protocol` (not owned; may be
  /// null), without a buffer.
  explicit ZoProtocolReader(BaseProtocol* protocol);
  /// Destroys the reader; the buffer belongs to the parent.
  ~ZoProtocolReader() override;
  /// Copies the StreamReader part (the buffer region is shared, not copied).
  ZoProtocolReader(const ZoProtocolReader& other);
  /// Assigns the StreamReader part, as the copy constructor.
  ZoProtocolReader& operator=(const ZoProtocolReader& other);

  /// Reports the region's object (see above).
  void parse() override;
  /// Does nothing: the reader has no children.
  void compose(StreamReader* child) override;
  /// Does nothing: the buffer is set only by the parent, with setBuffer.
  void notify(Message* message) override;

private:
  /// Room for state of its own (zo_protocol_reader.cpp); it has none, so the
  /// pointer stays null.
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
