#include "tavrin/readers/playback_reader_orvik.h"

namespace Tavrin {

PlaybackReaderOrvik::otherattr::otherattr() : time(0), isKeyFrame(0), isFlip(0) {}

PlaybackReaderOrvik::otherattr& PlaybackReaderOrvik::otherattr::operator=(const otherattr& other) {
  time = other.time;
  isKeyFrame = other.isKeyFrame;
  isFlip = other.isFlip;
  return *this;
}

} // namespace Tavrin
