#ifndef TAVRIN_READERS_BODY_BUFFER_H
#define TAVRIN_READERS_BODY_BUFFER_H

// What the live and the playback reader do alike with the buffer a body is
// received into, the frame record made of it and the way a stream is failed:
// one plan, with the overflow guards, instead of a copy in each reader.
// Internal to the library.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "readers/byte_layers.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

class TcpConnect;

namespace readers {

// Largest body buffer ever asked for.
constexpr std::uint32_t kLargestBodyBuffer = 0x7FFFFFFFu;

// The reader's fields that make up its body buffer: `size` bytes may be
// received, `capacity` are held (the rest is room to read ahead), `received`
// have come.
struct BodyBuffer {
  IAllocator* allocator;
  unsigned char*& content;
  std::uint32_t& size;
  std::uint32_t& capacity;
  std::uint32_t& received;

  // Frees the buffer and takes one of `size` bytes (none for 0), with
  // `spare` bytes more when they can be had and the sum stays below
  // kLargestBodyBuffer; false when no buffer of `size` bytes can be had.
  bool renew(std::uint32_t newSize, std::uint32_t spare = 0);

  enum class Grow {
    Done,     // twice as large (at most `limit`), the bytes received kept
    AtLimit,  // it may not grow past its size: nothing changed
    NoBuffer, // the allocator has none of the size asked for
  };
  // Makes room for more bytes of a body read to its end; `grown` is the
  // size asked for.
  Grow grow(std::uint32_t limit, std::uint32_t* grown);

  // grow(), and when it fails, why (for the stream's failure): the body of
  // type `contentType` is over its limit, or no buffer can be had for a
  // `what`.
  bool growOrSay(std::uint32_t limit, const std::string& contentType, const char* what,
                 std::string* why);

  // Hands the bytes received to `frame` (its holder owns them from here on;
  // an empty buffer is freed) and leaves the buffer empty.
  void handTo(FrameDescriptor& frame);
};

// What a part's Content-Type makes of it: a media frame (audio, video or an
// image) or an octet-stream record.
struct PartKind {
  bool audio = false;
  bool media = false;
  bool octet = false;
  bool frame() const { return media || octet; }
};
PartKind partKind(const std::string& contentType);

// The attributes every media part header may carry.
struct PartAttributes {
  std::int64_t time;
  bool isKeyFrame;
  bool isFlip;
  std::int32_t immervisionSetting;
  std::int32_t immervisionSDKId;
};

// The frame record of a part: the bytes of `buffer` and the attributes
// every reader gives (a media part's audio flag and SDK id too).
void buildFrame(BodyBuffer buffer, const std::string& contentType, const PartKind& kind,
                const PartAttributes& attributes, FrameDescriptor& frame);

// What a socket reader does with an attach message: takes the connection
// (also into the socket layer); true when a new byte stream begins (a
// connection, or a reset).
bool attach(const StreamReader::Message* message, TcpConnect*& connection,
            layers::SocketLayer& socket);

// One look at the bytes of a part without length, which ends at its
// delimiter ("\r\n--boundary"): the bytes the layer has are taken into the
// buffer (as far as it has room) and searched.
struct DelimitedStep {
  enum Kind {
    More,   // taken, no delimiter yet
    Found,  // the part is `size` bytes; the delimiter is consumed
    Ended,  // the message ended: the part is `size` bytes (its line end dropped)
    Closed, // the peer closed: as Ended, but the part is whole only when
            // its line end came (`size` < the bytes received)
    Failed, // `result` is the layer's failure
  };
  Kind kind = More;
  int result = 0;
  std::uint32_t size = 0;
};
DelimitedStep readDelimited(BodyBuffer buffer, layers::DelimiterSearch& search,
                            layers::ByteLayer* layer, const layers::SocketLayer& socket,
                            TcpConnect* connection);

// Logs "<reader>: <formatted text>" as a warning (the text cut at 1200
// bytes, room for a field of peer text with every byte escaped).
void logFailure(const char* reader, const char* format, va_list arguments) TAVRIN_PRINTF(2, 0);

// Called for every frame: defined here so that the readers inline them.

inline bool BodyBuffer::renew(std::uint32_t newSize, std::uint32_t spare) {
  if (content != nullptr) {
    allocator->free(content);
    content = nullptr;
  }
  size = 0;
  capacity = 0;
  received = 0;
  if (newSize == 0) {
    return true;
  }
  if (newSize > kLargestBodyBuffer || spare > kLargestBodyBuffer - newSize) {
    spare = 0;
  }
  content = allocator->alloc(newSize + spare);
  if (content == nullptr && spare > 0) {
    spare = 0;
    content = allocator->alloc(newSize);
  }
  if (content == nullptr) {
    return false;
  }
  size = newSize;
  capacity = newSize + spare;
  return true;
}

inline void BodyBuffer::handTo(FrameDescriptor& frame) {
  if (content != nullptr && received > 0) {
    frame.data.reset(content, allocator);
  } else if (content != nullptr) {
    allocator->free(content);
  }
  content = nullptr;
  capacity = 0;
  frame.size = received;
  size = 0;
  received = 0;
}

inline PartKind partKind(const std::string& contentType) {
  PartKind kind;
  kind.audio = contentType.find("audio/") != std::string::npos;
  kind.media = kind.audio || contentType.find("video/") != std::string::npos ||
               contentType.find("image/") != std::string::npos;
  kind.octet = !kind.media && contentType.find("application/octet-stream") != std::string::npos;
  return kind;
}

inline void buildFrame(BodyBuffer buffer, const std::string& contentType, const PartKind& kind,
                       const PartAttributes& attributes, FrameDescriptor& frame) {
  buffer.handTo(frame);
  frame.time = attributes.time;
  frame.isKeyFrame = attributes.isKeyFrame ? 1 : 0;
  frame.attr.contentType = contentType;
  frame.attr.isFlip = attributes.isFlip ? 1 : 0;
  frame.attr.immervisionSetting = attributes.immervisionSetting;
  if (kind.media) {
    frame.isAudio = kind.audio ? 1 : 0;
    frame.attr.immervisionSDKId = attributes.immervisionSDKId;
  }
}

} // namespace readers
} // namespace Tavrin

#endif
