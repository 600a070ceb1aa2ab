// A contact sheet: a JPEG grid of frames sampled evenly over a stream.
#ifndef TAVRIN_TOOLS_TAVRIN_CONTACT_SHEET_H
#define TAVRIN_TOOLS_TAVRIN_CONTACT_SHEET_H

#include <cstddef>
#include <string>
#include <vector>

#include "tavrin/readers/frame_descriptor.h"

namespace tavrin_tool {

// Keeps at most `capacity` frames spread evenly over all frames offered: when
// full, every second kept frame goes and only every (2 x stride)-th frame is
// taken from then on. The kept records share the frames' bytes.
class FrameSampler {
public:
  explicit FrameSampler(std::size_t capacity) : m_capacity(capacity) {}
  void offer(const Tavrin::FrameDescriptor& frame);
  const std::vector<Tavrin::FrameDescriptor>& frames() const { return m_frames; }

private:
  std::size_t m_capacity;
  std::size_t m_stride = 1;
  std::size_t m_seen = 0;
  std::vector<Tavrin::FrameDescriptor> m_frames;
};

// A decoded picture, 3 bytes (R, G, B) per pixel, rows top down.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// Decodes the JPEG `frame` with the TurboJPEG `decoder` (a tjhandle) and
// scales it to fit a `cell` x `cell` square, keeping its aspect. False for
// what is not a JPEG image or would decode to more than 4096 x 4096 pixels.
bool decodeToFit(void* decoder, const Tavrin::FrameDescriptor& frame, int cell, Image& image);

// Decodes the JPEG frames, scales each to fit a square cell of `cellWidth`
// pixels (whatever a frame's own size: the sheet stays small), lays them out
// `columns` wide and writes the grid as a JPEG to `path`. Frames that are not
// JPEG images, or would decode to more than 4096 x 4096 pixels even at
// TurboJPEG's smallest scale, are skipped.
// False with `error` set when nothing could be drawn or written.
bool writeContactSheet(const std::vector<Tavrin::FrameDescriptor>& frames, const std::string& path,
                       int columns, int cellWidth, std::string& error);

} // namespace tavrin_tool

#endif
