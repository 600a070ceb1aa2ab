/// @file
/// @brief Shared ownership of frame bytes across copies of frame records.
#ifndef TAVRIN_READERS_REFCNT_POINTER_H
#define TAVRIN_READERS_REFCNT_POINTER_H

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/buffer/i_holder.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief A counted handle on frame bytes.
///
/// A handle on an IHolder made by the library's CreateHolder, plus a load
/// count on the library itself: the bytes, the pool they came from and the
/// library's code stay alive while any handle refers to them. Copies share
/// the holder (one reference each); the last handle to let go deletes the
/// holder, which gives the bytes back to their allocator, and then gives back
/// the load count.
///
/// Read the bytes with holder->getData() (holder is null when empty).
///
/// Thread-safety: handles sharing one holder may be copied and destroyed on
/// different threads at the same time (the count is atomic); one handle
/// object belongs to one thread at a time.
class TAVRIN_API RefcntPointer {
public:
  /// Empty: no module, no holder.
  RefcntPointer();
  /// Shares other's holder.
  RefcntPointer(const RefcntPointer& other);
  /// Lets go of the own holder and shares other's; nothing happens when both
  /// already share one holder.
  RefcntPointer& operator=(const RefcntPointer& other);
  /// Lets go of the holder: the last handle deletes it (the bytes go back to
  /// their allocator) and gives back the library's load count.
  virtual ~RefcntPointer();

  /// Lets go of the own holder, then takes ownership of `data`: the bytes go
  /// back through allocator->free(data) (unless `allocator` is null) when the
  /// last handle lets go. The library is loaded once more by its own path and
  /// the holder made with its "CreateHolder", so this works wherever the
  /// client loaded the library from. When no holder can be made, `data` is
  /// given back at once and the handle stays empty.
  void reset(unsigned char* data, IAllocator* allocator);

  /// The library's load handle, taken by reset; null when none.
  void* module;
  /// Owner of the bytes and their count; null when empty.
  IHolder* holder;

private:
  void releaseHolder();
};

} // namespace Tavrin

#endif
