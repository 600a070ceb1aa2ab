// Text that a peer sent (a header value, the bytes of a message that could
// not be read), made fit for a log line: a server must not be able to write
// escape sequences or line breaks into the client's terminal or log file,
// nor fill it. Internal to the library; every reader that logs what a peer
// sent goes through it.
#ifndef TAVRIN_SRC_READERS_PEER_TEXT_H
#define TAVRIN_SRC_READERS_PEER_TEXT_H

#include <cstddef>
#include <string>

namespace Tavrin {
namespace readers {

// Bytes of peer text shown at most; "..." marks a cut.
constexpr std::size_t kPeerTextShown = 200;

// The first kPeerTextShown bytes of bytes[0, length), each byte outside
// printable ASCII (0x20 to 0x7e: control bytes, DEL, and bytes from 0x80 on,
// which some terminals take for 8-bit controls) written as \xNN, followed by
// "..." when bytes were left out. Null bytes give "".
std::string peerText(const char* bytes, std::size_t length);
inline std::string peerText(const std::string& text) { return peerText(text.data(), text.size()); }

} // namespace readers
} // namespace Tavrin

#endif
