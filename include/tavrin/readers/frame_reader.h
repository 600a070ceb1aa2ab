// The caller's frame reader base, the frame blocks the MIME multipart reader
// hands it and the media message that carries them.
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

/// The base of the caller's own frame reader. Construct it with the type name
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
class TAVRIN_API FrameReader : public StreamReader {
public:
  /// A block of frame records. The block owns its records (created with new,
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
    using FrameList = std::list<FrameDescriptor*>;

    /// Empty list, `current` at frames.end(), user fields 0, no buffer,
    /// allocator theExtBufMgrAllocator().
    IBlock();
    IBlock(const IBlock&) = delete;
    IBlock& operator=(const IBlock&) = delete;
    IBlock(IBlock&& other) noexcept;
    /// Lets go of the own records and buffer first.
    IBlock& operator=(IBlock&& other) noexcept;
    /// Gives `buffer` back through allocator->free when it is not null, then
    /// deletes every record in `frames`.
    virtual ~IBlock();

    std::uint64_t userData; // 0; for the frame reader, never read by the library
    unsigned char* buffer;  // null; owned, freed through allocator at destruction
    std::uint32_t userWord1;
    std::uint32_t userWord2;
    FrameList::iterator current; // the record the reader is at
    FrameList frames;            // owned records
    IAllocator* allocator;       // where `buffer` goes back to

  private:
    /// Frees the buffer and deletes the records; leaves the block empty.
    void clear();
    /// REQUIRES: this block is empty.
    void takeFrom(IBlock& other);
  };

  explicit FrameReader(BaseProtocol* protocol, const char* type = "frame");
  FrameReader(const FrameReader& other) = default;
  FrameReader& operator=(const FrameReader& other) = default;
  ~FrameReader() override;
};

/// The message a MimeClientReader sends its frame child (code MSG_MEDIA,
/// sub-code 1, data null, length 0). Valid only during the notify() call;
/// the block it carries outlives it and belongs to the receiver.
struct MediaMessage : StreamReader::Message {
  enum _kind {
    MEDIA_BLOCK = 0,       // `block` is a new block for the receiver
    MEDIA_DESCRIPTION = 1, // isAudio and mediaType describe the part
  };

  bool isAudio = false;
  std::string mediaType;
  int kind = MEDIA_BLOCK;
  FrameReader::IBlock* block = nullptr;
};

} // namespace Tavrin

#endif
