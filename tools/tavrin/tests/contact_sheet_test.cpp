// The contact sheet stays small whatever the frames' picture sizes.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "contact_sheet.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"

namespace {

// A grey JPEG of width x height as a frame whose bytes come from the pool.
Tavrin::FrameDescriptor jpegFrame(int width, int height) {
  tjhandle encoder = tjInitCompress();
  std::vector<unsigned char> grey(static_cast<std::size_t>(width) * height, 128);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(encoder, grey.data(), width, 0, height, TJPF_GRAY, &jpeg, &size,
                             TJSAMP_GRAY, 50, 0);
  tjDestroy(encoder);
  Tavrin::FrameDescriptor frame;
  if (rc != 0) {
    return frame;
  }
  Tavrin::IAllocator& allocator = Tavrin::theExtBufMgrAllocator();
  unsigned char* bytes = allocator.alloc(static_cast<std::uint32_t>(size));
  std::copy_n(jpeg, size, bytes);
  tjFree(jpeg);
  frame.data.reset(bytes, &allocator);
  frame.size = static_cast<std::uint32_t>(size);
  return frame;
}

TEST(ContactSheet, CellsAreBoundedWhateverTheFrameSize) {
  // Tall, wide and huge pictures: TurboJPEG's 1/8 scale alone leaves them
  // larger than a cell.
  const std::vector<Tavrin::FrameDescriptor> frames = {
      jpegFrame(640, 480), jpegFrame(400, 12000), jpegFrame(12000, 300), jpegFrame(9000, 9000)};
  for (const auto& frame : frames) {
    ASSERT_GT(frame.size, 0u);
  }
  const std::string path = ::testing::TempDir() + "contact_sheet_test.jpg";
  std::string error;
  ASSERT_TRUE(tavrin_tool::writeContactSheet(frames, path, 4, 320, error)) << error;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<unsigned char> sheet(1 << 20);
  const std::size_t size = std::fread(sheet.data(), 1, sheet.size(), in);
  std::fclose(in);
  std::remove(path.c_str());
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, sheet.data(), static_cast<unsigned long>(size), &width,
                                &height, &subsampling, &colorspace),
            0);
  tjDestroy(decoder);
  // Four cells of at most 320 x 320 in one row, with the gaps.
  EXPECT_LE(width, 4 * 320 + 5 * 4);
  EXPECT_LE(height, 320 + 2 * 4);
  EXPECT_GE(width, 4 * 100);
}

} // namespace
