/// @file
/// @brief The allocator interface that carries buffers across the library
/// boundary.
#ifndef TAVRIN_BUFFER_I_ALLOCATOR_H
#define TAVRIN_BUFFER_I_ALLOCATOR_H

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief Hands out buffers and takes them back.
///
/// A buffer must be given back to the allocator it came from.
/// Implementations used by the library are safe to call from any thread.
/// Readers keep a pointer to their allocator without owning it: it must
/// outlive every buffer taken from it.
class TAVRIN_API IAllocator {
public:
  /// Virtual: implementations may be deleted through this base.
  virtual ~IAllocator();
  /// A buffer of at least `size` bytes, or null when none can be had.
  virtual unsigned char* alloc(unsigned int size) = 0;
  /// Gives `buffer` back; null is ignored.
  virtual void free(unsigned char* buffer) = 0;
};

} // namespace Tavrin

#endif
