// What the library's tests and measurements read of a reader that no caller
// needs: not installed, so the public headers do not carry it.
#ifndef TAVRIN_SRC_READERS_READER_PROBE_H
#define TAVRIN_SRC_READERS_READER_PROBE_H

#include <cstdint>

#include "tavrin/common/export.h"

namespace Tavrin {

class PlaybackReaderOrvik;
class ZoStreamReader;

class TAVRIN_API ReaderProbe {
public:
  // Receive calls the reader made on its connection so far (any thread).
  static std::uint64_t receiveCount(const ZoStreamReader& reader);
  static std::uint64_t receiveCount(const PlaybackReaderOrvik& reader);
};

} // namespace Tavrin

#endif
