// The 5 x 7 digit font the simulator draws frame numbers with. Shared with
// the tests, which read the numbers back from decoded pictures.
#ifndef TAVRIN_SIM_DIGIT_FONT_H
#define TAVRIN_SIM_DIGIT_FONT_H

namespace tavrin_sim {

constexpr int kFontColumns = 5;
constexpr int kFontRows = 7;

// Row r of digit d: bit (4 - c) set when column c is lit.
constexpr unsigned char kDigitFont[10][kFontRows] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, // 9
};

// Layout of the number in a picture, in pixels: digit k (0 = most
// significant) of `digits` starts at x = kDigitLeft + k * kDigitWidth,
// y = kDigitTop; a lit font cell is a kCellSize x kCellSize square starting
// kGlyphInsetX / kGlyphInsetY pixels into the digit's box. A picture shows
// as many digits as fit (leading zeros included), see digitsFor().
constexpr int kMcuSize = 16; // 4:2:0 subsampling
constexpr int kDigitWidthMcus = 2;
constexpr int kDigitHeightMcus = 3;
constexpr int kDigitWidth = kDigitWidthMcus * kMcuSize;   // 32
constexpr int kDigitHeight = kDigitHeightMcus * kMcuSize; // 48
constexpr int kCellSize = 6;
constexpr int kGlyphInsetX = 1;
constexpr int kGlyphInsetY = 3;
constexpr int kDigitLeftMcus = 1;
constexpr int kDigitTopMcus = 1;
constexpr int kDigitLeft = kDigitLeftMcus * kMcuSize;
constexpr int kDigitTop = kDigitTopMcus * kMcuSize;
constexpr int kMaxDigits = 8;

// Digits drawn in a width x height picture (0 when it is too small).
constexpr int digitsFor(int width, int height) {
  if (height < kDigitTop + kDigitHeight) {
    return 0;
  }
  const int fit = (width / kMcuSize - kDigitLeftMcus) / kDigitWidthMcus;
  return fit < 0 ? 0 : (fit > kMaxDigits ? kMaxDigits : fit);
}

} // namespace tavrin_sim

#endif
