// The playback stream reader.
#ifndef TAVRIN_READERS_PLAYBACK_READER_ORVIK_H
#define TAVRIN_READERS_PLAYBACK_READER_ORVIK_H

#include <cstdint>

#include "tavrin/common/export.h"

namespace Tavrin {

class TAVRIN_API PlaybackReaderOrvik {
public:
  // A small attribute record; no operation of the library uses it.
  struct TAVRIN_API otherattr {
    // All three fields 0.
    otherattr();
    otherattr(const otherattr& other) = default;
    // Copies all three fields.
    otherattr& operator=(const otherattr& other);

    std::int64_t time;
    std::uint8_t isKeyFrame;
    std::uint8_t isFlip;
  };
};

} // namespace Tavrin

#endif
