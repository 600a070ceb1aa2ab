// The camera wall: one JPEG grid with the latest frame of each stream and
// its name above it, rewritten while the streams run.
#ifndef TAVRIN_TOOLS_TAVRIN_WALL_H
#define TAVRIN_TOOLS_TAVRIN_WALL_H

#include <string>
#include <vector>

#include "tavrin/readers/frame_descriptor.h"

namespace tavrin_tool {

struct WallTile {
  std::string name;              // drawn above the picture (cut to fit)
  Tavrin::FrameDescriptor frame; // empty (no holder) until a frame came: a grey tile
};

// Geometry of the wall, in pixels: tiles of kWallTileWidth x kWallTileHeight
// under a label strip of kWallLabelHeight, kWallGap apart, in a grid of
// wallColumns(n) columns.
constexpr int kWallTileWidth = 320;
constexpr int kWallTileHeight = 240;
constexpr int kWallLabelHeight = 20;
constexpr int kWallGap = 4;
int wallColumns(int tiles);

// Draws `text` in white, `scale` pixels per font cell, into the RGB picture
// `rgb` of `width` x `height` from (x, y); characters that would pass
// `right` are left out. Returns the number of characters drawn.
int drawText(std::vector<unsigned char>& rgb, int width, int height, int x, int y, int right,
             int scale, const std::string& text);

// Composes the wall and writes it to `path` (through a temporary file
// renamed over it, so a viewer never sees half a picture). A frame that is
// not a JPEG picture leaves its tile grey. False with `error` set when the
// picture could not be encoded or written.
bool writeWall(const std::vector<WallTile>& tiles, const std::string& path, std::string& error);

} // namespace tavrin_tool

#endif
