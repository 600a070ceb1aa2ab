/// @file
/// @brief The multipart MIME body reader.
#ifndef TAVRIN_READERS_MIME_CLIENT_READER_H
#define TAVRIN_READERS_MIME_CLIENT_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

namespace readers {
class ReaderAccess;
}

/// @brief Reads a multipart body and hands its parts to its children.
///
/// Walks a multipart body part by part (type name "mime"). The parent (an
/// HttpClientReader, slot 1) points it at the body: buffer = first body byte,
/// buffer length = the body's Content-Length, read position = body bytes
/// received so far; then calls parse() on every read. The walk keeps its place
/// between calls, so a body arriving in pieces is read incrementally and gives
/// the same events whatever the split points.
///
/// Per part, after its boundary line: the part headers Content-Type,
/// Content-Length and, for media, Time are looked up in this order, each search
/// starting where the previous value ended (names ignore case and may match
/// inside a longer name: a header "X-Content-Type-Options" before Content-Type
/// is reported as malformed).
///   - A Content-Type containing "xml": the part's bytes (after its blank line,
///     up to the line end before the next "--<boundary>") go to the "xml" child
///     (slot 0), with setBuffer and setReadPos, then its parse().
///   - A Content-Type containing "audio/", "video/" or "image/": once all
///     Content-Length bytes after the blank line are there, the "frame" child
///     (slot 1, a FrameReader) receives a block and a description
///     (MediaMessage, see frame_reader.h) and then the bytes; without a frame
///     child the part is skipped. A media part is handed over exactly once.
///   - Any other Content-Type: the walk searches on for the next Content-Type.
/// Nothing is read past min(read position, buffer length).
///
/// Malformed data (a boundary line not starting with "--", or too long, or
/// without line end in a complete body; a searched header name followed by
/// something else than optional white space and ':'; a value starting with a
/// byte of 128 or more; a media Content-Length that is negative or larger than
/// what is left of the body; an empty XML part, or one without a following
/// delimiter in a complete body) logs "MIME parser Incorrect Message:<received
/// bytes>\n" (log_msgx), reports read event MIME_INCORRECT_MESSAGE (0) with
/// null data and sets the read position to 0. The rest of that body is then
/// ignored until the walk restarts.
///
/// Messages: ATTACH_BUFFER as every reader; a ControlMessage (code MSG_CONTROL,
/// consumed here, never forwarded) with command 0 replaces the stored values
/// and zeroes the part counter, with command 1 restarts the walk at the body's
/// first byte expecting a boundary (the HTTP parent sends it for each response
/// with a Content-Length); other commands do nothing. ATTACH_RESET (a new
/// connection starts) restarts the walk the same way and sets the read
/// position to 0. Every message but a ControlMessage is forwarded to the
/// children in slot order.
///
/// Threads: as every reader, on the connection's scheduler thread only.
///
/// Ownership: composed into its parent, which owns and deletes it.
class TAVRIN_API MimeClientReader : public StreamReader {
public:
  /// Read events.
  enum _error {
    MIME_INCORRECT_MESSAGE = 0, ///< Malformed data (see above); null data.
  };
  /// Child slots.
  enum _slot {
    SLOT_XML = 0,   ///< The "xml" child: XML parts.
    SLOT_FRAME = 1, ///< The "frame" child (a FrameReader): media parts.
  };
  /// A boundary (the text between "--" and the line end) longer than this is
  /// malformed; real ones are at most 70 bytes.
  static const std::size_t MAX_BOUNDARY = 1000;

  /// A reader named "mime" reporting to `protocol` (not owned; may be
  /// null), without children, expecting a boundary.
  explicit MimeClientReader(BaseProtocol* protocol);
  /// Deletes the children; the buffer belongs to the parent.
  ~MimeClientReader() override;
  /// Not copyable: the reader owns its children.
  MimeClientReader(const MimeClientReader&) = delete;
  MimeClientReader& operator=(const MimeClientReader&) = delete;

  /// Walks on from where the last call stopped, up to min(read position,
  /// buffer length) (see above).
  void parse() override;
  /// "xml" to slot 0, "frame" to slot 1; other types are ignored.
  void compose(StreamReader* child) override;
  /// Handles the messages described above.
  void notify(Message* message) override;

  /// The child in `slot` (still owned by this reader), or null.
  StreamReader* getChild(int slot) const;

private:
  friend class readers::ReaderAccess; // what the tests look at (not installed)
  /// The walk's state and its steps (mime_client_reader.cpp).
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
