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
/// A handle on an IHolder made by the library's CreateHolder, plus a share in
/// one load of the library itself (held while any holder lives): the bytes, the pool they came from
/// and the library's code stay alive while any handle refers to them. Copies share the holder (one
/// reference each); the last handle to let go deletes the holder, which gives the bytes back to
/// their allocator, and then gives back its share of the load.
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
  /// their allocator) and gives back its share of the library's load.
  virtual ~RefcntPointer();

  /// Lets go of the own holder, then takes ownership of `data`: the bytes go
  /// back through allocator->free(data) (unless `allocator` is null) when the
  /// last handle lets go. The holder is made with the library's own
  /// "CreateHolder", found by the library's own path, so this works wherever
  /// the client loaded the library from; the library stays loaded by that
  /// path (one load, opened with the first holder and closed with the last)
  /// for as long as any holder lives. When no holder can be made, `data` is
  /// given back at once and the handle stays empty.
  void reset(unsigned char* data, IAllocator* allocator);

  /// The library's load handle, taken by reset and shared by every holder;
  /// null when none.
  void* module;
  /// Owner of the bytes and their count; null when empty.
  IHolder* holder;

private:
  void releaseHolder();
};

} // namespace Tavrin

#endif
