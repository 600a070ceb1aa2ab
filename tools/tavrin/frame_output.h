// Where frames go: files named by their part type, or standard output as a
// multipart/x-mixed-replace stream (or bare JPEGs) for another program.
#ifndef TAVRIN_TOOLS_TAVRIN_FRAME_OUTPUT_H
#define TAVRIN_TOOLS_TAVRIN_FRAME_OUTPUT_H

#include <cstdio>
#include <string>

#include "tavrin/readers/frame_descriptor.h"

namespace tavrin_tool {

// The media type of a Content-Type value: lower case, without parameters
// and spaces ("Image/JPEG; q=1" -> "image/jpeg").
std::string mediaType(const std::string& contentType);

// The file name extension for a part's Content-Type: "jpg", "h264", "h265",
// "aac", "ulaw" (audio/basic), "xml", else "bin".
const char* extensionFor(const std::string& contentType);

// Writes JPEG frames to `out` for a reader such as `ffmpeg -f mpjpeg -i -`:
// each as a part of a multipart/x-mixed-replace body (boundary kBoundary),
// or with `raw` the bare pictures one after the other (`ffmpeg -f mjpeg`).
// Parts of another type are not written (the pipe carries pictures only).
class PipeWriter {
public:
  static constexpr const char* kBoundary = "tavrinframe";
  enum class Result { Written, Skipped, Closed, Failed };
  PipeWriter(FILE* out, bool raw) : m_out(out), m_raw(raw) {}
  // Closed when the reader went away (EPIPE), Failed for another error.
  Result write(const Tavrin::FrameDescriptor& frame);

private:
  FILE* m_out;
  bool m_raw;
};

} // namespace tavrin_tool

#endif
