#include "readers/peer_text.h"

namespace Tavrin {
namespace readers {

std::string peerText(const char* bytes, std::size_t length) {
  std::string out;
  if (bytes == nullptr) {
    return out;
  }
  static const char kHex[] = "0123456789abcdef";
  const std::size_t shown = length < kPeerTextShown ? length : kPeerTextShown;
  out.reserve(shown + 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (length > shown) {
    out += "...";
  }
  return out;
}

} // namespace readers
} // namespace Tavrin
