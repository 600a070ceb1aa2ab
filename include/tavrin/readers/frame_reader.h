/// @file
/// @brief The caller's frame reader base, the frame blocks the MIME multipart
/// reader hands it and the media message that carries them.
#ifndef TAVRIN_READERS_FRAME_READER_H
#define TAVRIN_READERS_FRAME_READER_H

#include <cstdint>
#include <list>
#include <string>

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

/// @brief The base of the caller's own frame reader.
///
/// Construct it with the type name
/// "frame" (the name MimeClientReader accepts in its slot 1) and compose it
/// into a MimeClientReader, which then owns it. For every media part the MIME
/// reader sends it, synchronously on the connection's thread:
///   1. notify() with a MediaMessage of kind MEDIA_BLOCK: a new IBlock whose
///      one FrameDescriptor has the part's size and time; the block belongs to
///      the frame reader from then on (delete it when done);
///   2. notify() with a MediaMessage of kind MEDIA_DESCRIPTION: audio flag and
///      the part's media type (for example "image/jpeg");
///   3. setBuffer(part bytes, part size), setReadPos(part size), then parse().
/// The part bytes lie in the connection's buffer and are valid only during
/// parse(): copy what must be kept.
///
/// The subclass implements parse(), compose() and notify() (pure in
/// StreamReader); they run on the connection's scheduler thread.
class TAVRIN_API FrameReader : public StreamReader {
public:
  /// @brief A block of frame records.
  ///
  /// The block owns its records (created with new,
  /// deleted by the block) and its `buffer` (given back through
  /// allocator->free when the block is destroyed); whoever receives a block
  /// pointer from the MIME reader owns the block.
  ///
  /// Blocks are not copyable: two blocks holding the same record pointers and
  /// buffer would both delete them. Moving transfers the records, the buffer
  /// and the position of `current`, and leaves the source empty (no records,
  /// no buffer, `current` at its end). To keep a frame beyond its block, copy
  /// the FrameDescriptor: copies share the bytes through their holders.
  class TAVRIN_API IBlock {
  public:
    /// The record list; the block owns the records it points to.
    using FrameList = std::list<FrameDescriptor*>;

    /// Empty list, `current` at frames.end(), user fields 0, no buffer,
    /// allocator theExtBufMgrAllocator().
    IBlock();
    IBlock(const IBlock&) = delete;
    IBlock& operator=(const IBlock&) = delete;
    /// Takes other's records, buffer, allocator, `current` and user fields;
    /// other is left empty.
    IBlock(IBlock&& other) noexcept;
    /// Lets go of the own records and buffer first, then moves as the move
    /// constructor does.
    IBlock& operator=(IBlock&& other) noexcept;
    /// Gives `buffer` back through allocator->free when it is not null, then
    /// deletes every record in `frames`.
    virtual ~IBlock();

    std::uint64_t userData;      ///< 0; for the frame reader, never read by the library.
    unsigned char* buffer;       ///< Null; owned, freed through allocator at destruction.
    std::uint32_t userWord1;     ///< 0; for the frame reader, never read by the library.
    std::uint32_t userWord2;     ///< 0; for the frame reader, never read by the library.
    FrameList::iterator current; ///< The record the reader is at.
    FrameList frames;            ///< Owned records (created with new).
    IAllocator* allocator;       ///< Where `buffer` goes back to; not owned.

  private:
    /// Frees the buffer and deletes the records; leaves the block empty.
    void clear();
    /// REQUIRES: this block is empty.
    void takeFrom(IBlock& other);
  };

  /// A reader reporting to `protocol` (not owned; may be null), named `type`
  /// (keep "frame" to be accepted by MimeClientReader; the pointer is kept,
  /// so it must be a literal or otherwise static).
  explicit FrameReader(BaseProtocol* protocol, const char* type = "frame");
  /// Copies the StreamReader part (protocol, type name, buffer pointers and
  /// read position; the buffer itself is shared, not duplicated).
  FrameReader(const FrameReader& other) = default;
  /// Assigns the StreamReader part, as the copy constructor.
  FrameReader& operator=(const FrameReader& other) = default;
  /// Destroys the reader. Blocks handed to it are the subclass's to delete.
  ~FrameReader() override;
};

/// @brief The message a MimeClientReader sends its frame child.
///
/// The message a MimeClientReader sends its frame child (code MSG_MEDIA,
/// sub-code 1, data null, length 0). Valid only during the notify() call;
/// the block it carries outlives it and belongs to the receiver.
struct MediaMessage : StreamReader::Message {
  /// What the message carries.
  enum _kind {
    MEDIA_BLOCK = 0,       ///< `block` is a new block for the receiver.
    MEDIA_DESCRIPTION = 1, ///< isAudio and mediaType describe the part.
  };

  bool isAudio = false;   ///< MEDIA_DESCRIPTION: the part is audio ("audio/").
  std::string mediaType;  ///< MEDIA_DESCRIPTION: the part's media type, e.g. "image/jpeg".
  int kind = MEDIA_BLOCK; ///< A _kind value.
  /// MEDIA_BLOCK: the new block, owned by the receiver from then on; null
  /// otherwise.
  FrameReader::IBlock* block = nullptr;
};

} // namespace Tavrin

#endif
