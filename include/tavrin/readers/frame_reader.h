// The caller's frame reader and the blocks of frame records it receives.
#ifndef TAVRIN_READERS_FRAME_READER_H
#define TAVRIN_READERS_FRAME_READER_H

#include <cstdint>
#include <list>

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

// The abstract reader a caller derives its own frame reader from. Composed
// into a MimeClientReader (which accepts the type name "frame"), it receives
// for each media part a MSG_MEDIA message carrying a new IBlock, then the
// part's bytes through setBuffer and a call of parse().
class TAVRIN_API FrameReader : public StreamReader {
public:
  // A block of frame records. The block owns its records (created with new,
  // deleted by the block) and its buffer (given back to `allocator` by the
  // block); whoever receives a block pointer from the MIME reader owns the
  // block.
  //
  // Blocks are not copyable: two copies would delete the same records and
  // free the same buffer. Moving transfers the records, the buffer and the
  // position of `current`, and leaves the source empty (no records, no
  // buffer, `current` at the end).
  class TAVRIN_API IBlock {
  public:
    using FrameList = std::list<FrameDescriptor*>;

    // No records, no buffer, user fields 0, `current` at the end of
    // `frames`, `allocator` the process-wide theExtBufMgrAllocator().
    IBlock();
    IBlock(const IBlock&) = delete;
    IBlock& operator=(const IBlock&) = delete;
    IBlock(IBlock&& other) noexcept;
    // Gives up the own records and buffer first.
    IBlock& operator=(IBlock&& other) noexcept;
    // Gives `buffer` back through allocator->free when it is not null, then
    // deletes every record in `frames`.
    virtual ~IBlock();

    std::uint64_t userData; // for the frame reader; the library never reads it
    unsigned char* buffer;  // owned; null when none
    std::uint32_t userWord1;
    std::uint32_t userWord2;
    FrameList::iterator current; // the record the reader is at
    FrameList frames;            // owned records
    IAllocator* allocator;       // where `buffer` goes back to

  private:
    // Frees the buffer and deletes the records; leaves the block empty.
    void clear();
    void takeFrom(IBlock& other);
  };

  // `type` is the reader's type name; a MimeClientReader adopts only "frame".
  explicit FrameReader(BaseProtocol* protocol, const char* type = "frame");
  FrameReader(const FrameReader& other);
  FrameReader& operator=(const FrameReader& other);
  ~FrameReader() override;

  void parse() override = 0;
  void compose(StreamReader* child) override = 0;
  void notify(Message* message) override = 0;
};

} // namespace Tavrin

#endif
