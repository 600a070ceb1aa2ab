/// @file
/// @brief The multipart MIME body reader.
#ifndef TAVRIN_READERS_MIME_CLIENT_READER_H
#define TAVRIN_READERS_MIME_CLIENT_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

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
  /// Stored by ControlMessage command 0; not used otherwise.
  const std::vector<std::uint32_t>& getValues() const { return m_values; }
  /// Media parts handed to the frame child since the last command 0.
  std::uint32_t getPartCount() const { return m_partCount; }
  /// Offset of the first unconsumed byte of the body.
  int getParsePos() const { return m_parsePos; }
  /// The text of the last boundary line, without "--" and line end.
  const std::string& getBoundary() const { return m_boundary; }
  /// True while the walk expects a boundary line next (at the start of a
  /// body and after each part).
  bool getExpectBoundary() const { return m_expectBoundary; }

private:
  enum Scan { SCAN_OK, SCAN_NEED_MORE, SCAN_MALFORMED };
  struct Value {
    std::size_t start = 0; ///< First byte of the value.
    std::size_t end = 0;   ///< Offset of the CR or LF that ends it.
    std::string text;
  };

  /// Bytes of the body that may be read: min(read position, buffer length).
  std::size_t receivedEnd() const;
  bool bodyComplete(std::size_t end) const { return end >= m_bufferLength; }
  /// Offset just past the first `pattern` lying wholly in [from, end), or
  /// npos.
  std::size_t findAfter(std::size_t from, std::size_t end, const char* pattern,
                        std::size_t length) const;
  Scan readBoundaryLine(std::size_t pos, std::size_t end, std::size_t& consumed);
  /// The searches that may have to wait for more bytes. A search that found
  /// nothing remembers how far it looked, so that the next parse (same body,
  /// same start) goes on from there instead of scanning the body again. The
  /// value slots follow SEARCH_COUNT (an int type: they are values of it too).
  enum Search : int {
    SEARCH_BOUNDARY_LINE,
    SEARCH_CONTENT_TYPE,
    SEARCH_CONTENT_LENGTH,
    SEARCH_TIME,
    SEARCH_HEADER_END,
    SEARCH_DELIMITER,
    SEARCH_DATA_START,
    SEARCH_COUNT
  };
  struct Resume {
    const char* buffer = nullptr; ///< The body the search ran on.
    std::size_t from = 0;         ///< Where it started.
    std::size_t next = 0;         ///< No match starts before this.
  };
  /// Where a search `search` starting at `from` may begin looking.
  std::size_t resumeFrom(Search search, std::size_t from, std::size_t end) const;
  void remember(Search search, std::size_t from, std::size_t next);
  void forgetSearches();
  /// findAfter that resumes where the last fruitless search from `from` stopped.
  std::size_t findResumed(Search search, std::size_t from, std::size_t end, const char* pattern,
                          std::size_t length);
  /// The header `name` searched from pos; `search` and the slot after it
  /// (the value's line end) remember how far the name and the value were
  /// looked for.
  Scan readHeaderValue(std::size_t pos, std::size_t end, const char* name, Search search,
                       Value& value);
  /// What parse() reads of a part's headers.
  struct PartHead {
    Value contentType;
    Value contentLength;
    Value time;
    const char* keyword = nullptr; ///< The media keyword found in the type.
    std::size_t valueEnd = 0;      ///< The end of the last value read.
  };
  /// The steps of parse(): false when it is to return.
  TAVRIN_LOCAL bool takeBoundaryLine(std::size_t& pos, std::size_t end);
  TAVRIN_LOCAL bool readPartHead(std::size_t& pos, std::size_t end, PartHead& part);
  TAVRIN_LOCAL bool takeXmlPart(std::size_t& pos, std::size_t end, std::size_t valueEnd);
  TAVRIN_LOCAL bool takeMediaPart(std::size_t& pos, std::size_t end, const PartHead& part);
  TAVRIN_LOCAL void deliverMedia(StreamReader* child, std::size_t dataStart, std::size_t size,
                                 const PartHead& part);
  /// Logs, reports MIME_INCORRECT_MESSAGE and stops the walk until a restart.
  void handleError(_error error, void* data);

  ChildList m_children;
  std::vector<std::uint32_t> m_values;
  std::uint32_t m_partCount = 0;
  int m_parsePos = 0;
  std::string m_boundary;
  bool m_expectBoundary = true;
  /// Malformed data was reported for the current body.
  bool m_failed = false;
  /// The name searches and, one slot per header, the value line ends.
  Resume m_resume[SEARCH_COUNT + 3];
};

} // namespace Tavrin

#endif
