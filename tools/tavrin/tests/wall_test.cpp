// The camera wall (tiles in a grid, names drawn above them), file names by
// part type and the picture stream written for another program.
#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_output.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"
#include "wall.h"

namespace {

// A frame of `size` bytes copied from `bytes`, held by the pool.
Tavrin::FrameDescriptor frameOf(const unsigned char* bytes, std::size_t size,
                                const std::string& contentType) {
  // Copies `size` bytes into a pool allocation and hands it, with the allocator, to the frame's
  // holder, so the caller may free its own buffer right after, as solidJpeg does.
  Tavrin::FrameDescriptor frame;
  Tavrin::IAllocator& allocator = Tavrin::theExtBufMgrAllocator();
  unsigned char* copy = allocator.alloc(static_cast<std::uint32_t>(size));
  std::copy_n(bytes, size, copy);
  frame.data.reset(copy, &allocator);
  frame.size = static_cast<std::uint32_t>(size);
  frame.attr.contentType = contentType;
  return frame;
}

// A JPEG of one colour.
Tavrin::FrameDescriptor solidJpeg(int width, int height, unsigned char r, unsigned char g,
                                  unsigned char b) {
  // Fills width x height pixels with one RGB triple and encodes them at quality 95 without chroma
  // subsampling, which keeps the decoded colour close enough for near().
  std::vector<unsigned char> rgb;
  for (int i = 0; i < width * height; ++i) {
    rgb.insert(rgb.end(), {r, g, b});
  }
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0);
  tjDestroy(encoder);
  EXPECT_EQ(rc, 0);
  Tavrin::FrameDescriptor frame = frameOf(jpeg, size, "image/jpeg");
  tjFree(jpeg);
  return frame;
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // Pixel (x, y) starts at (y * width + x) * 3; nothing checks bounds, so callers stay inside
  // width x height.
  const unsigned char* at(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

Picture readJpeg(const std::string& path) {
  Picture picture;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    return picture;
  }
  // Reads at most 4 MiB; a larger file would be read only in part.
  std::vector<unsigned char> bytes(4 << 20);
  const std::size_t size = std::fread(bytes.data(), 1, bytes.size(), in);
  std::fclose(in);
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, bytes.data(), size, &picture.width, &picture.height,
                          &subsampling, &colorspace) == 0) {
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    if (tjDecompress2(decoder, bytes.data(), size, picture.rgb.data(), picture.width, 0,
                      picture.height, TJPF_RGB, 0) != 0) {
      picture.rgb.clear();
    }
  }
  tjDestroy(decoder);
  return picture;
}

// True when each channel is within 23 of the wanted value, a margin for JPEG loss.
bool near(const unsigned char* pixel, int r, int g, int b) {
  return std::abs(pixel[0] - r) < 24 && std::abs(pixel[1] - g) < 24 && std::abs(pixel[2] - b) < 24;
}

// Lit (white) pixels in the label strip of tile n.
int litLabelPixels(const Picture& wall, int columns, int n) {
  using namespace tavrin_tool;
  // Tile n sits in column n % columns and row n / columns; one row pitch is the label strip, the
  // tile and a gap, and the strip lies above the tile.
  const int x0 = kWallGap + (n % columns) * (kWallTileWidth + kWallGap);
  const int y0 = kWallGap + (n / columns) * (kWallLabelHeight + kWallTileHeight + kWallGap);
  int lit = 0;
  for (int y = y0; y < y0 + kWallLabelHeight; ++y) {
    for (int x = x0; x < x0 + kWallTileWidth; ++x) {
      // Only red is tested: the strip's background is black and text is white, so red above 200
      // marks text.
      lit += wall.at(x, y)[0] > 200 ? 1 : 0;
    }
  }
  return lit;
}

TEST(Wall, TilesInAGridWithTheirNamesAndPictures) {
  using namespace tavrin_tool;
  // A red 4:3 picture, a blue tall one, a stream with no frame yet, and a
  // part that is not a picture.
  const unsigned char audio[] = {1, 2, 3, 4};
  // Tiles 0 and 1 are a red 640x480 and a blue 300x900 picture, tile 2 has no name and an empty
  // frame, tile 3 holds audio bytes, and tile 4 is a green 64x48 picture smaller than a tile.
  std::vector<WallTile> tiles = {{"1 CAM-A:80/LIVE", solidJpeg(640, 480, 255, 0, 0)},
                                 {"2 cam-b/live", solidJpeg(300, 900, 0, 0, 255)},
                                 {"", Tavrin::FrameDescriptor()},
                                 {"4 audio", frameOf(audio, sizeof audio, "audio/basic")},
                                 {"5", solidJpeg(64, 48, 0, 255, 0)}};
  const std::string path = ::testing::TempDir() + "wall_test.jpg";
  std::string error;
  ASSERT_TRUE(writeWall(tiles, path, error)) << error;
  const Picture wall = readJpeg(path);
  std::remove(path.c_str());
  ASSERT_FALSE(wall.rgb.empty());
  // Five tiles: three columns, two rows.
  ASSERT_EQ(wallColumns(5), 3);
  // 3 * 320 + 4 * 4 = 976 pixels wide, and 2 * (20 + 240) + 3 * 4 = 532 high.
  EXPECT_EQ(wall.width, 3 * kWallTileWidth + 4 * kWallGap);
  EXPECT_EQ(wall.height, 2 * (kWallLabelHeight + kWallTileHeight) + 3 * kWallGap);
  // The pixel in the middle of tile n's picture area, below its label strip.
  const auto centre = [&](int n) {
    const int x = kWallGap + (n % 3) * (kWallTileWidth + kWallGap) + kWallTileWidth / 2;
    const int y = kWallGap + (n / 3) * (kWallLabelHeight + kWallTileHeight + kWallGap) +
                  kWallLabelHeight + kWallTileHeight / 2;
    return wall.at(x, y);
  };
  EXPECT_TRUE(near(centre(0), 255, 0, 0));
  EXPECT_TRUE(near(centre(1), 0, 0, 255));
  EXPECT_TRUE(near(centre(2), 64, 64, 64)); // no frame: grey
  EXPECT_TRUE(near(centre(3), 64, 64, 64)); // not a picture: grey
  EXPECT_TRUE(near(centre(4), 0, 255, 0));  // a small picture is centred, not scaled up
  // The tall picture is fitted to the tile's height: its sides stay grey.
  const int tallLeft = kWallGap + (kWallTileWidth + kWallGap) + 4;
  EXPECT_TRUE(near(wall.at(tallLeft, kWallGap + kWallLabelHeight + 100), 64, 64, 64));
  // Names are drawn; an empty one leaves its strip dark.
  EXPECT_GT(litLabelPixels(wall, 3, 0), 100);
  EXPECT_GT(litLabelPixels(wall, 3, 1), 100);
  EXPECT_EQ(litLabelPixels(wall, 3, 2), 0);
}

// At scale 1 a character needs 5 pixels and advances 6, so the 16th starts at 90 and ends at 95,
// inside 96, while the 17th would run from 96 to 101. At scale 2, "ab" needs 0 to 10 and 12 to 22,
// both inside 100.
TEST(Wall, LongNamesAreCutAtTheTileEdge) {
  std::vector<unsigned char> rgb(100 * 20 * 3, 0);
  // 5 x 7 glyphs 6 pixels apart at scale 1: 16 fit into 96 pixels.
  EXPECT_EQ(tavrin_tool::drawText(rgb, 100, 20, 0, 0, 96, 1, std::string(40, 'W')), 16);
  EXPECT_EQ(tavrin_tool::drawText(rgb, 100, 20, 0, 0, 100, 2, "ab"), 2);
}

// Opening the temporary "/nonexistent-folder/wall.jpg.part" fails, so the error names that path
// after "cannot write".
TEST(Wall, AnUnwritablePathIsAnError) {
  std::string error;
  EXPECT_FALSE(tavrin_tool::writeWall({{"x", solidJpeg(16, 16, 1, 2, 3)}},
                                      "/nonexistent-folder/wall.jpg", error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

// Parameters after ';' and letter case do not change the result; unknown, empty and path-like
// types all give "bin".
TEST(FrameOutput, ExtensionsByPartType) {
  const struct {
    const char* type;
    const char* extension;
  } cases[] = {{"image/jpeg", "jpg"},
               {"Image/JPEG; charset=x", "jpg"},
               {"video/h264", "h264"},
               {"video/H265", "h265"},
               {"audio/aac", "aac"},
               {"audio/basic", "ulaw"},
               {"text/xml", "xml"},
               {"application/octet-stream", "bin"},
               {"", "bin"},
               {"image/jpeg/../../x", "bin"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(tavrin_tool::extensionFor(c.type), c.extension) << c.type;
  }
}

// Writes frames through a PipeWriter into a temporary file; returns its bytes.
std::string writeAll(bool raw, const std::vector<Tavrin::FrameDescriptor>& frames,
                     std::vector<tavrin_tool::PipeWriter::Result>& results) {
  std::FILE* file = std::tmpfile();
  tavrin_tool::PipeWriter writer(file, raw);
  for (const auto& frame : frames) {
    results.push_back(writer.write(frame));
  }
  // Switching the same stream from writing to reading needs a positioning call; rewind provides it
  // and starts the read at byte 0.
  std::rewind(file);
  std::string bytes;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, n);
  }
  std::fclose(file);
  return bytes;
}

// In both forms only the pictures are written and the audio part is Skipped. Multipart wraps each
// picture in a "--tavrinframe" line, Content-Type and Content-Length headers, a blank line and a
// closing CRLF, while raw writes the JPEG bytes back to back.
TEST(FrameOutput, MultipartPartsOrBarePictures) {
  using Result = tavrin_tool::PipeWriter::Result;
  const unsigned char jpeg[] = {0xff, 0xd8, 'a', 'b', 0xff, 0xd9};
  const unsigned char sound[] = {9, 9};
  const std::vector<Tavrin::FrameDescriptor> frames = {frameOf(jpeg, sizeof jpeg, "image/jpeg"),
                                                       frameOf(sound, sizeof sound, "audio/basic"),
                                                       frameOf(jpeg, sizeof jpeg, "image/jpeg")};
  const std::string picture(reinterpret_cast<const char*>(jpeg), sizeof jpeg);
  std::vector<Result> results;
  const std::string part =
      "--tavrinframe\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n\r\n" + picture + "\r\n";
  EXPECT_EQ(writeAll(false, frames, results), part + part);
  EXPECT_EQ(results, (std::vector<Result>{Result::Written, Result::Skipped, Result::Written}));
  results.clear();
  EXPECT_EQ(writeAll(true, frames, results), picture + picture);
}

TEST(FrameOutput, AReaderThatWentAwayIsClosedNotFailed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // With the read end closed, a write fails with EPIPE; ignoring SIGPIPE keeps that failure from
  // ending the test process, and the writer reports it as Closed.
  std::signal(SIGPIPE, SIG_IGN);
  std::FILE* out = fdopen(fds[1], "wb");
  ASSERT_NE(out, nullptr);
  const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
  tavrin_tool::PipeWriter writer(out, false);
  EXPECT_EQ(writer.write(frameOf(jpeg, sizeof jpeg, "image/jpeg")),
            tavrin_tool::PipeWriter::Result::Closed);
  std::fclose(out);
}

} // namespace
