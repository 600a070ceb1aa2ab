/*
 * IBlock owns one allocator buffer and the FrameDescriptor records in frames, with current as a
 * cursor into that list. clear frees both, and a move hands them over through takeFrom, leaving
 * the source empty. FrameReader only passes construction on to StreamReader.
 */
#include "tavrin/readers/frame_reader.h"

#include "tavrin/buffer/ext_buf_mgr_allocator.h"

namespace Tavrin {

FrameReader::IBlock::IBlock()
    : userData(0), buffer(nullptr), userWord1(0), userWord2(0),
      allocator(&theExtBufMgrAllocator()) {
  // The cursor is set to end so it is valid while the list is empty.
  current = frames.end();
}

FrameReader::IBlock::IBlock(IBlock&& other) noexcept
    : userData(0), buffer(nullptr), userWord1(0), userWord2(0), allocator(other.allocator) {
  current = frames.end();
  takeFrom(other);
}

FrameReader::IBlock& FrameReader::IBlock::operator=(IBlock&& other) noexcept {
  if (this != &other) {
    // Clearing first frees this block's own buffer and records rather than losing them under the
    // splice.
    clear();
    takeFrom(other);
  }
  return *this;
}

FrameReader::IBlock::~IBlock() { clear(); }

void FrameReader::IBlock::clear() {
  // The buffer goes back to the allocator it came with, which takeFrom carries across moves.
  if (buffer != nullptr && allocator != nullptr) {
    allocator->free(buffer);
  }
  buffer = nullptr;
  for (FrameDescriptor* frame : frames) {
    delete frame;
  }
  frames.clear();
  current = frames.end();
}

void FrameReader::IBlock::takeFrom(IBlock& other) {
  userData = other.userData;
  userWord1 = other.userWord1;
  userWord2 = other.userWord2;
  allocator = other.allocator;
  buffer = other.buffer;
  other.buffer = nullptr;
  // Nodes move with splice, so an iterator to a record stays valid; the end
  // position belongs to each list and is set afresh.
  const bool atEnd = other.current == other.frames.end();
  frames.splice(frames.end(), other.frames);
  current = atEnd ? frames.end() : other.current;
  // The source is left with an empty list and an end cursor, so its destructor frees nothing that
  // moved.
  other.current = other.frames.end();
}

FrameReader::FrameReader(BaseProtocol* protocol, const char* type) : StreamReader(protocol, type) {}

FrameReader::~FrameReader() = default;

} // namespace Tavrin
