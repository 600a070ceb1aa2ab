// JPEG pictures of a moving test pattern with the frame number drawn in.
//
// Encoding a picture per frame and connection would cost far too much for
// hundreds of streams, so nothing is encoded on the serve path. Per picture
// size the maker encodes, once, a ring of 25 pattern pictures and a sheet of
// the ten digit glyphs, all with a restart marker after every MCU. With a
// restart after every MCU each MCU's entropy-coded bytes stand alone (the DC
// predictors restart and the bytes are aligned), so a frame is put together
// by copying the pattern's bytes and splicing the glyph MCUs of its number
// over the MCUs where the number stands, with the restart marker that
// belongs at each position. All pictures of one size share quantisation and
// Huffman tables (same quality, standard tables), which the maker checks.
#ifndef TAVRIN_SIM_PICTURE_H
#define TAVRIN_SIM_PICTURE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_sim {

constexpr int kPatternRing = 25;

// The encoded pictures of one size. Immutable once built; shared by every
// connection that asks for that size.
class PictureSet {
public:
  // Builds the set; on failure ok() is false and error() says why.
  PictureSet(int width, int height, int quality);

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  int digits() const { return m_digits; }

  // Writes frame `number`'s picture into `out` (replacing its content): the
  // pattern number % 25 with number % 10^digits() drawn in. Thread-safe.
  void frame(std::uint64_t number, std::string& out) const;

private:
  struct Encoded {
    std::string bytes;            // whole JPEG file
    std::vector<std::size_t> mcu; // start of MCU k's bytes; mcu[count] = EOI offset
    std::size_t headerEnd = 0;    // end of the SOS segment
  };
  bool encode(const std::vector<unsigned char>& rgb, int width, int height, Encoded& out);
  static std::string tables(const std::string& jpeg, std::size_t end);

  int m_width;
  int m_height;
  int m_quality;
  int m_digits = 0;
  int m_mcuColumns = 0;
  std::vector<Encoded> m_patterns;
  Encoded m_sheet; // 10 glyphs side by side, kDigitWidthMcus x kDigitHeightMcus MCUs each
  int m_sheetColumns = 0;
  std::string m_error;
};

// One PictureSet per (width, height, quality), built on first use.
class PictureCache {
public:
  // The set, or null when it cannot be built (error set).
  std::shared_ptr<const PictureSet> get(int width, int height, int quality, std::string* error);

private:
  std::mutex m_mutex;
  std::map<std::pair<std::pair<int, int>, int>, std::shared_ptr<const PictureSet>> m_sets;
};

// Makes libturbojpeg put a restart marker after every MCU. Call once at
// start-up, before any thread starts (it sets the environment).
void configureEncoder();

} // namespace tavrin_sim

#endif
