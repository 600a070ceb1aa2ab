// Text from a server made safe to show.
#ifndef TAVRIN_SRC_CLIENT_TEXT_H
#define TAVRIN_SRC_CLIENT_TEXT_H

#include <cstddef>
#include <string>

namespace Tavrin {
namespace client_detail {

// `text` with control bytes (an escape sequence, a line break) shown as \xNN
// and cut at `limit` bytes ("..." then follows): what a server sent, made safe
// for a terminal or a log line.
std::string printable(const std::string& text, std::size_t limit = 200);

} // namespace client_detail
} // namespace Tavrin

#endif
