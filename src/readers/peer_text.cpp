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
  // Room for every byte escaped and the cut mark; trimmed at the end.
  out.resize(shown * 4 + 3);
  char* to = &out[0];
  const unsigned char* from = reinterpret_cast<const unsigned char*>(bytes);
  for (const unsigned char* const end = from + shown; from != end; ++from) {
    const unsigned char c = *from;
    if (static_cast<unsigned char>(c - 0x20) < 0x5f) { // 0x20 to 0x7e
      *to++ = static_cast<char>(c);
    } else {
      *to++ = '\\';
      *to++ = 'x';
      *to++ = kHex[c >> 4];
      *to++ = kHex[c & 15];
    }
  }
  if (length > shown) {
    *to++ = '.';
    *to++ = '.';
    *to++ = '.';
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

} // namespace readers
} // namespace Tavrin
