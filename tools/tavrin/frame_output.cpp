/*
 * Maps frame content types to file extensions, and writes JPEG frames to an output stream either
 * bare or as parts of a multipart body separated by kBoundary.
 */
#include "frame_output.h"

#include <cctype>
#include <cerrno>

namespace tavrin_tool {

// Keeps only the media type: parameters after ';' are dropped, spaces and tabs removed, letters
// lowercased, so "Image/JPEG; q=1" gives "image/jpeg".
std::string mediaType(const std::string& contentType) {
  std::string type;
  for (char c : contentType) {
    if (c == ';') {
      break;
    }
    if (c != ' ' && c != '\t') {
      type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return type;
}

// Unlisted or empty types fall back to "bin".
const char* extensionFor(const std::string& contentType) {
  const std::string type = mediaType(contentType);
  if (type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg") {
    return "jpg";
  }
  if (type == "video/h264" || type == "video/avc") {
    return "h264";
  }
  if (type == "video/h265" || type == "video/hevc") {
    return "h265";
  }
  if (type == "audio/aac" || type == "audio/mp4a-latm" || type == "audio/mpeg4-generic") {
    return "aac";
  }
  if (type == "audio/basic" || type == "audio/pcmu") {
    return "ulaw";
  }
  if (type == "text/xml" || type == "application/xml") {
    return "xml";
  }
  return "bin";
}

// Only non-empty JPEG frames are written; all others are Skipped.
PipeWriter::Result PipeWriter::write(const Tavrin::FrameDescriptor& frame) {
  if (frame.data.holder == nullptr || frame.size == 0 ||
      std::string(extensionFor(frame.attr.contentType)) != "jpg") {
    return Result::Skipped;
  }
  // errno is cleared so that a broken pipe in any step below is reported as Closed rather than
  // Failed.
  errno = 0;
  bool ok = true;
  if (!m_raw) {
    ok = std::fprintf(m_out, "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n",
                      kBoundary, frame.size) > 0;
  }
  // Each step runs only if the earlier ones succeeded.
  ok = ok && std::fwrite(frame.data.holder->getData(), 1, frame.size, m_out) == frame.size;
  if (!m_raw) {
    ok = ok && std::fputs("\r\n", m_out) >= 0;
  }
  ok = ok && std::fflush(m_out) == 0;
  if (ok) {
    return Result::Written;
  }
  return errno == EPIPE ? Result::Closed : Result::Failed;
}

} // namespace tavrin_tool
