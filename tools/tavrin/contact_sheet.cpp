/*
 * Builds a JPEG contact sheet from a stream's frames. FrameSampler thins the offered frames to an
 * evenly spaced set no larger than its capacity. writeContactSheet decodes each kept frame through
 * decodeToFit, which scales it in TurboJPEG's decoder and, if it is still too large, samples it
 * down pixel by pixel. The pictures are then laid out in a grid with grey gaps and encoded as one
 * JPEG file, using one decoder handle for all frames of a sheet.
 */
#include "contact_sheet.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tavrin_tool {

// The frame's index is counted before any other check, so the index stays in step with the stride
// even while capacity is zero. Worked case with capacity 4: frames 0 to 3 are kept. Frame 4 finds
// the set full, keeps 0 and 2, doubles the stride to 2 and is added (0, 2, 4). Frame 5 is skipped
// and frame 6 is added. Frame 8 thins the set to 0 and 4, sets stride 4 and is added.
void FrameSampler::offer(const Tavrin::FrameDescriptor& frame) {
  if (m_seen++ % m_stride != 0 || m_capacity == 0) {
    return;
  }
  if (m_frames.size() == m_capacity) {
    std::vector<Tavrin::FrameDescriptor> kept;
    for (std::size_t i = 0; i < m_frames.size(); i += 2) {
      kept.push_back(m_frames[i]);
    }
    m_frames.swap(kept);
    m_stride *= 2;
    // After doubling, the arriving frame is kept only if its index is a multiple of the new
    // stride; m_seen was already incremented, hence the minus one.
    if ((m_seen - 1) % m_stride != 0) {
      return;
    }
  }
  m_frames.push_back(frame);
}

namespace {

// Owns a tjhandle and destroys it on scope exit, so each return from writeContactSheet releases
// both handles; copying is deleted so one handle is never destroyed twice.
struct Handle {
  explicit Handle(tjhandle h) : handle(h) {}
  ~Handle() {
    if (handle != nullptr) {
      tjDestroy(handle);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  tjhandle handle;
};

// The most pixels decoded for one frame: TurboJPEG scales by 1/8 at most,
// so a frame of 32000 x 32000 would still be 4000 x 4000 decoded.
constexpr long long kMostDecodedPixels = 4096LL * 4096;

} // namespace

// TurboJPEG's scaling first (cheap, in the decoder), then sampling.
bool decodeToFit(void* decoder, const Tavrin::FrameDescriptor& frame, int cell, Image& image) {
  // Every false return leaves `image` as it was; it is assigned only on success.
  if (decoder == nullptr || frame.data.holder == nullptr || frame.size == 0 || cell < 1) {
    return false;
  }
  unsigned char* bytes = frame.data.holder->getData();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder, bytes, frame.size, &width, &height, &subsampling, &colorspace) !=
          0 ||
      width < 1 || height < 1) {
    return false;
  }
  int count = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&count);
  int scaledWidth = width;
  int scaledHeight = height;
  // Factors come largest first: take the largest that fits, else the smallest.
  for (int i = 0; i < count; ++i) {
    scaledWidth = TJSCALED(width, factors[i]);
    scaledHeight = TJSCALED(height, factors[i]);
    if (scaledWidth <= cell && scaledHeight <= cell) {
      break;
    }
  }
  // Refuses the frame before allocating when it is too big even after the decoder's scaling.
  if (static_cast<long long>(scaledWidth) * scaledHeight > kMostDecodedPixels) {
    return false;
  }
  Image decoded;
  decoded.width = scaledWidth;
  decoded.height = scaledHeight;
  decoded.rgb.assign(static_cast<std::size_t>(scaledWidth) * scaledHeight * 3, 0);
  // Pitch 0 means rows packed at scaledWidth times 3 bytes; the fast DCT trades a little accuracy
  // for speed.
  if (tjDecompress2(decoder, bytes, frame.size, decoded.rgb.data(), scaledWidth, 0, scaledHeight,
                    TJPF_RGB, TJFLAG_FASTDCT) != 0) {
    return false;
  }
  if (scaledWidth <= cell && scaledHeight <= cell) {
    image = std::move(decoded);
    return true;
  }
  // Still larger than the cell: sample it down.
  const double scale =
      std::min(static_cast<double>(cell) / scaledWidth, static_cast<double>(cell) / scaledHeight);
  image.width = std::max(1, static_cast<int>(scaledWidth * scale));
  image.height = std::max(1, static_cast<int>(scaledHeight * scale));
  image.rgb.assign(static_cast<std::size_t>(image.width) * image.height * 3, 0);
  for (int y = 0; y < image.height; ++y) {
    // The min keeps the source index inside the decoded picture.
    const int sy = std::min(scaledHeight - 1, static_cast<int>(y / scale));
    for (int x = 0; x < image.width; ++x) {
      const int sx = std::min(scaledWidth - 1, static_cast<int>(x / scale));
      std::copy_n(&decoded.rgb[(static_cast<std::size_t>(sy) * scaledWidth + sx) * 3], 3,
                  &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3]);
    }
  }
  return true;
}

bool writeContactSheet(const std::vector<Tavrin::FrameDescriptor>& frames, const std::string& path,
                       int columns, int cellWidth, std::string& error) {
  Handle decoder(tjInitDecompress());
  Handle encoder(tjInitCompress());
  if (decoder.handle == nullptr || encoder.handle == nullptr) {
    error = "TurboJPEG could not be initialised";
    return false;
  }
  std::vector<Image> images;
  for (const Tavrin::FrameDescriptor& frame : frames) {
    Image image;
    if (decodeToFit(decoder.handle, frame, cellWidth, image)) {
      images.push_back(std::move(image));
    }
  }
  if (images.empty()) {
    error = "no frame could be decoded as JPEG";
    return false;
  }
  // Columns below 1 become 1, and more columns than pictures shrink to the picture count, so no
  // empty column is laid out.
  columns = std::max(1, std::min<int>(columns, static_cast<int>(images.size())));
  const int rows = (static_cast<int>(images.size()) + columns - 1) / columns;
  // Cells take the largest decoded width and height; smaller pictures sit at their cell's top-left
  // corner.
  int cellW = 0;
  int cellH = 0;
  for (const Image& image : images) {
    cellW = std::max(cellW, image.width);
    cellH = std::max(cellH, image.height);
  }
  const int gap = 4;
  // Example: 3 pictures, 2 columns, cells 300 x 200 give 2 rows, a sheet of 612 x 412, and picture
  // 2 starting at (4, 208).
  const int width = columns * cellW + (columns + 1) * gap;
  const int height = rows * cellH + (rows + 1) * gap;
  // Byte 32 paints the gaps and unused cells grey.
  std::vector<unsigned char> sheet(static_cast<std::size_t>(width) * height * 3, 32);
  for (std::size_t n = 0; n < images.size(); ++n) {
    const Image& image = images[n];
    const int x0 = gap + static_cast<int>(n % columns) * (cellW + gap);
    const int y0 = gap + static_cast<int>(n / columns) * (cellH + gap);
    for (int y = 0; y < image.height; ++y) {
      // Copied one row at a time because a picture's row is narrower than a sheet row.
      std::copy_n(&image.rgb[static_cast<std::size_t>(y) * image.width * 3], image.width * 3,
                  &sheet[(static_cast<std::size_t>(y0 + y) * width + x0) * 3]);
    }
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  // Encodes with 4:2:0 chroma subsampling at quality 85; TurboJPEG allocates the output buffer.
  if (tjCompress2(encoder.handle, sheet.data(), width, 0, height, TJPF_RGB, &jpeg, &jpegSize,
                  TJSAMP_420, 85, 0) != 0) {
    error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(encoder.handle);
    return false;
  }
  // From here the encoded buffer is released with tjFree on every return.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    error = "cannot write " + path;
    return false;
  }
  const bool written = std::fwrite(jpeg, 1, jpegSize, out) == jpegSize;
  if (std::fclose(out) != 0 || !written) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

} // namespace tavrin_tool
