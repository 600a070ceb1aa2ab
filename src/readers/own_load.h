#ifndef TAVRIN_SRC_READERS_OWN_LOAD_H
#define TAVRIN_SRC_READERS_OWN_LOAD_H

namespace Tavrin {
namespace readers {

// A share in the library's load of itself (refcnt_pointer.cpp), the one frame
// holders keep: opened by its own path with the first share, closed with the
// last. False when the library cannot be opened by its path; only a share
// taken may be given back.
bool acquireOwnLoad();
void releaseOwnLoad();

} // namespace readers
} // namespace Tavrin

#endif
