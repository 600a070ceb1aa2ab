/*
 * Copies server text up to `limit` input bytes, turning each control byte into a lowercase \xNN
 * escape; bytes from 0x80 up pass through unchanged.
 */
#include "text.h"

namespace Tavrin {
namespace client_detail {

std::string printable(const std::string& text, std::size_t limit) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // High nibble, then low nibble: ESC (0x1b) becomes "\x1b", a line feed (0x0a) "\x0a".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) {
    out += "...";
  }
  return out;
}

} // namespace client_detail
} // namespace Tavrin
