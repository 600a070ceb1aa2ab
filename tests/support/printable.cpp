/*
 * Builds a one-line escaped copy of raw bytes, one byte at a time, for test messages.
 */
#include "support/printable.h"

#include <cstdio>

namespace tavrin_test {

std::string printable(const char* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // Converting to unsigned makes bytes from 0x80 on compare as at least 0x7f instead of as
    // negative values.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      // Holds the four characters of an escape plus the terminator; for example, byte 0x9b becomes
      // \x9b.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace tavrin_test
