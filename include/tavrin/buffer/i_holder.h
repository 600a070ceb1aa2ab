/// @file
/// @brief The reference-counted owner of one buffer, and the exported function
/// that makes one.
#ifndef TAVRIN_BUFFER_I_HOLDER_H
#define TAVRIN_BUFFER_I_HOLDER_H

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief Owns one buffer and counts the references to it.
///
/// The count is changed atomically, so references may be taken and dropped on
/// any thread. The holder never deletes itself: whoever sees release() return
/// 0 deletes it, and the destructor gives the buffer back to its allocator.
class TAVRIN_API IHolder {
public:
  /// Gives the buffer back to its allocator (when there is one).
  virtual ~IHolder();
  /// Adds one reference; returns the count as it was before.
  virtual unsigned int addRef() = 0;
  /// Drops one reference; returns 0 exactly when the count reached 0.
  virtual int release() = 0;
  /// The buffer held; it stays valid while the holder lives.
  virtual unsigned char* getData() = 0;
  /// The allocator the buffer goes back to; null when it goes nowhere.
  virtual IAllocator* getAllocator() = 0;
};

} // namespace Tavrin

/// A new holder of `data` with reference count 0, or null when out of memory.
/// The caller owns it: addRef once for its own reference, release for each
/// reference dropped, and delete it when release returns 0; the deletion gives
/// `data` back through allocator->free(data) unless `allocator` is null.
/// C linkage: looked up by name ("CreateHolder").
TAVRIN_C_API Tavrin::IHolder* CreateHolder(unsigned char* data, Tavrin::IAllocator* allocator);

#endif
