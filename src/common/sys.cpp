/*
 * Writes to standard error in pieces of at most 80 bytes, stopping at the first write that fails
 * or writes nothing. It also reports a page size, computed once, that is the larger of the
 * platform page size and the allocation granularity.
 */
#include "tavrin/common/sys.h"

#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"

void WriteToStderr(const char* buffer, int length) {
  while (length > 0) {
    const int piece = std::min(length, 80);
    const ssize_t written = write(STDERR_FILENO, buffer, static_cast<size_t>(piece));
    if (written <= 0) {
      return;
    }
    buffer += written;
    length -= static_cast<int>(written);
  }
}

namespace Tavrin {

int getpagesize() {
  static const int size =
      static_cast<int>(std::max(platform::pageSize(), platform::allocationGranularity()));
  return size;
}

void* __sbrk(std::intptr_t) { return nullptr; }

} // namespace Tavrin
