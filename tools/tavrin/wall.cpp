/*
 * Composes a grid of tiles into one RGB picture, encodes it as JPEG and writes it to disk.
 * writeWall sizes the grid with wallColumns, paints each tile grey, draws its name into the black
 * strip above with drawText, then decodes the frame to fit and centres it; a frame that does not
 * decode leaves the grey. The JPEG goes to a ".part" file that is renamed over the target only
 * after a complete write.
 */
#include "wall.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "contact_sheet.h"
#include "tiny_font.h"

namespace tavrin_tool {

// The smallest c with c * c ≥ tiles: 5 gives 3, 10 gives 4, and 0 or 1 give 1.
int wallColumns(int tiles) {
  int columns = 1;
  while (columns * columns < tiles) {
    ++columns;
  }
  return columns;
}

int drawText(std::vector<unsigned char>& rgb, int width, int height, int x, int y, int right,
             int scale, const std::string& text) {
  const int advance = (kGlyphColumns + 1) * scale;
  int drawn = 0;
  for (char c : text) {
    // Stops at the first character whose full glyph would pass `right` or the picture's width, so
    // later characters are not tried; this check also keeps px below width.
    if (x + kGlyphColumns * scale > std::min(right, width)) {
      break;
    }
    const unsigned char* rows = glyph(c);
    for (int r = 0; r < kGlyphRows; ++r) {
      for (int col = 0; col < kGlyphColumns; ++col) {
        // Column 0 tests bit 0x10 of the row byte, so each row's highest used bit is the glyph's
        // left edge.
        if ((rows[r] & (0x10 >> col)) == 0) {
          continue;
        }
        for (int dy = 0; dy < scale; ++dy) {
          const int py = y + r * scale + dy;
          if (py < 0 || py >= height) {
            continue;
          }
          for (int dx = 0; dx < scale; ++dx) {
            const int px = x + col * scale + dx;
            if (px >= 0) {
              std::fill_n(&rgb[(static_cast<std::size_t>(py) * width + px) * 3], 3, 255);
            }
          }
        }
      }
    }
    x += advance;
    ++drawn;
  }
  return drawn;
}

bool writeWall(const std::vector<WallTile>& tiles, const std::string& path, std::string& error) {
  std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
  std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
  if (decoder == nullptr || encoder == nullptr) {
    error = "TurboJPEG could not be initialised";
    return false;
  }
  // An empty list still yields one cell: 328 x 268 black pixels, since no tile is painted.
  const int count = std::max<int>(1, static_cast<int>(tiles.size()));
  const int columns = wallColumns(count);
  const int rows = (count + columns - 1) / columns;
  const int cellH = kWallLabelHeight + kWallTileHeight;
  const int width = columns * kWallTileWidth + (columns + 1) * kWallGap;
  const int height = rows * cellH + (rows + 1) * kWallGap;
  std::vector<unsigned char> wall(static_cast<std::size_t>(width) * height * 3, 0);
  for (std::size_t n = 0; n < tiles.size(); ++n) {
    const int x0 = kWallGap + static_cast<int>(n % columns) * (kWallTileWidth + kWallGap);
    const int y0 = kWallGap + static_cast<int>(n / columns) * (cellH + kWallGap);
    const int top = y0 + kWallLabelHeight;
    for (int y = top; y < top + kWallTileHeight; ++y) {
      std::fill_n(&wall[(static_cast<std::size_t>(y) * width + x0) * 3], kWallTileWidth * 3, 64);
    }
    drawText(wall, width, height, x0 + 2, y0 + 3, x0 + kWallTileWidth, 2, tiles[n].name);
    Image image;
    if (!decodeToFit(decoder.get(), tiles[n].frame, kWallTileWidth, image)) {
      continue;
    }
    // Decoded against the tile width first; a picture still taller than the tile is decoded again
    // against the tile height, and either failure leaves the tile grey.
    if (image.height > kWallTileHeight &&
        !decodeToFit(decoder.get(), tiles[n].frame, kWallTileHeight, image)) {
      continue;
    }
    // Centres the picture: a 64 x 48 one starts 128 pixels right of the picture area's corner and
    // 96 below it.
    const int left = x0 + (kWallTileWidth - image.width) / 2;
    const int upper = top + (kWallTileHeight - image.height) / 2;
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(&image.rgb[static_cast<std::size_t>(y) * image.width * 3], image.width * 3,
                  &wall[(static_cast<std::size_t>(upper + y) * width + left) * 3]);
    }
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (tjCompress2(encoder.get(), wall.data(), width, 0, height, TJPF_RGB, &jpeg, &jpegSize,
                  TJSAMP_420, 85, 0) != 0) {
    error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(encoder.get());
    return false;
  }
  // Frees the TurboJPEG buffer on each return that follows.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  const std::string temporary = path + ".part";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) {
    error = "cannot write " + temporary;
    return false;
  }
  const bool written = std::fwrite(jpeg, 1, jpegSize, out) == jpegSize;
  // fclose is checked because buffered bytes may fail only when flushed. On any failure the
  // temporary file is removed and the target is left as it was.
  if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = "cannot write " + path;
    return false;
  }
  return true;
}

} // namespace tavrin_tool
