/*
 * Builds the pictures the simulator streams. For each size it draws a ring of moving test patterns
 * and a sheet of digit glyphs as RGB, compresses each with libturbojpeg, and finds where every
 * MCU's entropy-coded bytes start by scanning for restart markers. The constructor rejects output
 * with no restart interval, output whose marker count disagrees with the MCU grid, and a sheet
 * whose tables differ from the pattern's. frame() then makes a numbered picture without encoding,
 * by splicing glyph MCUs into a copy of a pattern and writing the restart marker each position
 * needs. PictureCache keeps one set per size and quality and builds it under its mutex on first
 * request.
 */
#include "picture.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>

#include "digit_font.h"

namespace tavrin_sim {

namespace {

struct Rgb {
  unsigned char r, g, b;
};

// Eight bar colours, one for each eighth of the width.
constexpr Rgb kBars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// Paints a w by h rectangle of colour c into a packed RGB buffer that is width by height pixels,
// clipped on all four sides, so callers may pass boxes that stick out of the picture.
void fill(std::vector<unsigned char>& rgb, int width, int x0, int y0, int w, int h, Rgb c,
          int height) {
  for (int y = y0; y < y0 + h && y < height; ++y) {
    for (int x = x0; x < x0 + w && x < width; ++x) {
      if (x < 0 || y < 0) {
        continue;
      }
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

// Pattern `phase` of the ring: colour bars over a grey ramp, a white square
// that crosses the picture once per ring, and a dark box where the number goes.
std::vector<unsigned char> pattern(int width, int height, int phase, int digits) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  const int barsHeight = height * 2 / 3;
  for (int x = 0; x < width; ++x) {
    // Each column takes the bar for its eighth of the width, shifted on by one bar every 5 phases:
    // at width 640, x=100 is bar 1, and at phase 12 it shows bar (1+2)%8=3.
    const Rgb bar = kBars[(x * 8 / width + phase / 5) % 8];
    fill(rgb, width, x, 0, 1, barsHeight, bar, height);
    // The ramp runs from 16 at the left edge to 235 at the right edge; the divisor guards a
    // picture one pixel wide.
    const unsigned char grey =
        static_cast<unsigned char>(16 + (x * 219 / (width > 1 ? width - 1 : 1)));
    fill(rgb, width, x, barsHeight, 1, height - barsHeight, {grey, grey, grey}, height);
  }
  // The square's side is a fifth of the height but at least 8, and it moves from x=0 at phase 0 to
  // width-side at phase 24: for 640x480 the side is 96 and phase 12 puts it at x=272.
  const int side = height / 5 > 8 ? height / 5 : 8;
  const int x = (width - side) * phase / (kPatternRing - 1);
  fill(rgb, width, x, height - side - height / 20, side, side, {255, 255, 255}, height);
  // The dark box leaves a 4-pixel margin around the digits; when digitsFor gave 0 digits no box is
  // drawn.
  if (digits > 0) {
    fill(rgb, width, kDigitLeft - 4, kDigitTop - 4, digits * kDigitWidth + 8, kDigitHeight + 8,
         {0, 0, 0}, height);
  }
  return rgb;
}

// Draws the digits 0..9 side by side, kDigitWidth pixels apart; bit kFontColumns-1-column of a
// font row is that column, so the most significant bit is leftmost, and each set bit becomes a
// white kCellSize square offset by the glyph insets.
std::vector<unsigned char> glyphSheet() {
  const int width = 10 * kDigitWidth;
  const int height = kDigitHeight;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3, 0);
  for (int d = 0; d < 10; ++d) {
    for (int row = 0; row < kFontRows; ++row) {
      for (int column = 0; column < kFontColumns; ++column) {
        if ((kDigitFont[d][row] >> (kFontColumns - 1 - column)) & 1) {
          fill(rgb, width, d * kDigitWidth + kGlyphInsetX + column * kCellSize,
               kGlyphInsetY + row * kCellSize, kCellSize, kCellSize, {255, 255, 255}, height);
        }
      }
    }
  }
  return rgb;
}

} // namespace

void configureEncoder() {
  setenv("TJ_RESTART", "1B", 1);
  // These two are unset so that an inherited environment cannot ask libturbojpeg for optimised
  // Huffman tables or for arithmetic coding, either of which would give pictures tables that the
  // glyph MCUs could not share.
  unsetenv("TJ_OPTIMIZE");
  unsetenv("TJ_ARITHMETIC");
}

PictureSet::PictureSet(int width, int height, int quality)
    : m_width(width), m_height(height), m_quality(quality) {
  // The column count rounds the width up to whole MCUs, because the encoder pads a partial MCU
  // column.
  m_digits = digitsFor(width, height);
  m_mcuColumns = (width + kMcuSize - 1) / kMcuSize;
  m_patterns.resize(kPatternRing);
  for (int phase = 0; phase < kPatternRing; ++phase) {
    // On any failed encode the constructor returns with m_error set, so ok() is false and the
    // cache drops the set.
    if (!encode(pattern(width, height, phase, m_digits), width, height, m_patterns[phase])) {
      return;
    }
  }
  if (!encode(glyphSheet(), 10 * kDigitWidth, kDigitHeight, m_sheet)) {
    return;
  }
  m_sheetColumns = 10 * kDigitWidthMcus;
  // Glyph bytes decode correctly only inside a picture with the same quantisation and Huffman
  // tables, so pattern 0's DQT and DHT segments are compared with the sheet's.
  const std::string expected = tables(m_patterns[0].bytes, m_patterns[0].headerEnd);
  if (tables(m_sheet.bytes, m_sheet.headerEnd) != expected) {
    m_error = "the glyph sheet was encoded with other tables than the pattern";
  }
}

// The DQT and DHT segments of a JPEG header, in order.
std::string PictureSet::tables(const std::string& jpeg, std::size_t end) {
  std::string out;
  // Starts after the 2-byte SOI and reads each segment's big-endian length, which counts the
  // length field but not the marker, so the next segment starts 2 + length bytes further on.
  std::size_t at = 2;
  while (at + 4 <= end) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xDB || marker == 0xC4) {
      out.append(jpeg, at, 2 + length);
    }
    at += 2 + length;
  }
  return out;
}

bool PictureSet::encode(const std::vector<unsigned char>& rgb, int width, int height,
                        Encoded& out) {
  // One handle per call, destroyed on every path out.
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) {
    m_error = "tjInitCompress failed";
    return false;
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // 4:2:0 chroma subsampling with the accurate DCT, at the set's quality, the same for patterns
  // and sheet.
  const int result = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                                 TJSAMP_420, m_quality, TJFLAG_ACCURATEDCT);
  if (result != 0) {
    m_error = std::string("tjCompress2 failed: ") + tjGetErrorStr2(handle);
    tjDestroy(handle);
    return false;
  }
  // The bytes are copied into a std::string so that tjFree can release the encoder's buffer at
  // once.
  out.bytes.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);

  // Walk the marker segments up to SOS; DRI must be there.
  const std::string& b = out.bytes;
  std::size_t at = 2;
  bool restart = false;
  while (true) {
    // Every header segment must begin with 0xFF; running past the data also means the layout is
    // not the one expected.
    if (at + 4 > b.size() || static_cast<unsigned char>(b[at]) != 0xFF) {
      m_error = "unexpected JPEG layout from the encoder";
      return false;
    }
    const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
    // 0xDD is DRI. SOS (0xDA) is the last header segment, and its end is where the entropy-coded
    // data starts.
    restart |= marker == 0xDD;
    at += 2 + length;
    if (marker == 0xDA) {
      break;
    }
  }
  if (!restart) {
    m_error = "the encoder wrote no restart markers (TJ_RESTART not honoured)";
    return false;
  }
  out.headerEnd = at;
  out.mcu.clear();
  out.mcu.push_back(at);
  std::size_t i = at;
  // 0xFF followed by D0..D7 is a restart marker, so the next MCU starts 2 bytes on; any other 0xFF
  // pair, such as a stuffed 0x00, is stepped over one byte at a time.
  while (i + 1 < b.size()) {
    if (static_cast<unsigned char>(b[i]) == 0xFF) {
      const unsigned char next = static_cast<unsigned char>(b[i + 1]);
      if (next >= 0xD0 && next <= 0xD7) {
        out.mcu.push_back(i + 2);
        i += 2;
        continue;
      }
      if (next == 0xD9) {
        out.mcu.push_back(i + 2); // past the EOI: the end of the last MCU is at mcu[count] - 2
        break;
      }
    }
    ++i;
  }
  // With a restart after every MCU there is one start per marker, plus the first start and the end
  // entry: a 3x2-MCU picture gives 6 starts and 1 end, 7 entries.
  const std::size_t count = static_cast<std::size_t>((width + kMcuSize - 1) / kMcuSize) *
                            ((height + kMcuSize - 1) / kMcuSize);
  if (out.mcu.size() != count + 1) {
    m_error = "restart markers do not match the MCU count";
    return false;
  }
  return true;
}

void PictureSet::frame(std::uint64_t number, std::string& out) const {
  const Encoded& p = m_patterns[number % kPatternRing];
  out.clear();
  // With no digits to draw, the pattern is returned whole.
  if (m_digits == 0) {
    out = p.bytes;
    return;
  }
  // The digits, most significant first, with leading zeros.
  int digit[kMaxDigits];
  // The digits are filled from the right, so with 4 digits 123 gives 0,1,2,3 and 12345 gives
  // 2,3,4,5.
  std::uint64_t rest = number;
  for (int k = m_digits - 1; k >= 0; --k) {
    digit[k] = static_cast<int>(rest % 10);
    rest /= 10;
  }
  const std::size_t count = p.mcu.size() - 1;
  std::size_t cursor = 0; // bytes of p copied so far
  // Each row of glyph MCUs replaces a run of MCUs in the pattern's MCU row kDigitTopMcus+row; the
  // bytes between runs, restart markers included, come from the pattern.
  for (int row = 0; row < kDigitHeightMcus; ++row) {
    const std::size_t first =
        static_cast<std::size_t>(kDigitTopMcus + row) * m_mcuColumns + kDigitLeftMcus;
    out.append(p.bytes, cursor, p.mcu[first] - cursor);
    for (int k = 0; k < m_digits; ++k) {
      for (int c = 0; c < kDigitWidthMcus; ++c) {
        const std::size_t index = first + static_cast<std::size_t>(k * kDigitWidthMcus + c);
        const std::size_t glyph = static_cast<std::size_t>(row) * m_sheetColumns +
                                  static_cast<std::size_t>(digit[k] * kDigitWidthMcus + c);
        // A glyph MCU's bytes without the marker that follows it in the sheet.
        const std::size_t begin = m_sheet.mcu[glyph];
        // The sheet's own marker is left out because its number fits the MCU's place in the sheet,
        // not in the picture.
        const std::size_t end = m_sheet.mcu[glyph + 1] - 2;
        out.append(m_sheet.bytes, begin, end - begin);
        // The marker written is the MCU's index mod 8, because restart markers cycle through
        // D0..D7; no marker follows the picture's last MCU.
        if (index + 1 < count) {
          out.push_back(static_cast<char>(0xFF));
          out.push_back(static_cast<char>(0xD0 + index % 8));
        }
      }
    }
    const std::size_t after = first + static_cast<std::size_t>(m_digits * kDigitWidthMcus);
    // The cursor skips the replaced MCUs and also the pattern's marker before the next MCU,
    // because the last spliced glyph already wrote one; when the run reaches the last MCU it
    // resumes at the EOI.
    cursor = after < count ? p.mcu[after] : p.mcu[count] - 2; // the EOI when nothing follows
  }
  out.append(p.bytes, cursor, std::string::npos);
}

std::shared_ptr<const PictureSet> PictureCache::get(int width, int height, int quality,
                                                    std::string* error) {
  // The lock is held while a new set is encoded, so concurrent first requests for one size wait
  // and the set is built once.
  std::lock_guard<std::mutex> guard(m_mutex);
  auto& slot = m_sets[{{width, height}, quality}];
  if (!slot) {
    auto set = std::make_shared<PictureSet>(width, height, quality);
    if (!set->ok()) {
      if (error != nullptr) {
        *error = set->error();
      }
      // operator[] created an empty entry; it is erased so that only built sets stay in the map
      // and a later call tries again.
      m_sets.erase({{width, height}, quality});
      return nullptr;
    }
    slot = set;
  }
  return slot;
}

} // namespace tavrin_sim
