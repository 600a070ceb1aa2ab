#include "tavrin/readers/refcnt_pointer.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/dynlib.h"
#include "readers/own_load.h"

namespace Tavrin {

namespace {

// A function of this library with internal linkage: its address lies in the
// library's own file whoever else defines exported names like ours.
void anchor() {}

using CreateHolderFunction = IHolder* (*)(unsigned char*, IAllocator*);

// The library's own path and its "CreateHolder", looked up once: neither
// changes while the library is loaded, and these statics go away with it.
// The library is opened by that path when the first holder is made and closed
// when the last one is deleted: one load for as long as any holder lives,
// counted in `holders` (the open and the close happen under `transition`, the
// holders in between only count). The task manager holds a share too while
// it lives, so that frames received one after another do not open and close
// the library each.
struct OwnLibrary {
  std::string path;
  CreateHolderFunction createHolder = nullptr;
  std::atomic<long> holders{0};
  std::atomic<void*> handle{nullptr};
  std::mutex transition;

  OwnLibrary() : path(platform::loadedObjectPath(reinterpret_cast<const void*>(&anchor))) {
    if (void* self = path.empty() ? nullptr : platform::openLibrary(path.c_str())) {
      createHolder =
          reinterpret_cast<CreateHolderFunction>(platform::findSymbol(self, "CreateHolder"));
      platform::closeLibrary(self);
    }
  }
};

// Never destroyed: a holder may outlive the static objects of the library
// (the load it keeps holds the code, this record is all it needs).
OwnLibrary& ownLibrary() {
  static OwnLibrary* library = new OwnLibrary;
  return *library;
}

// A load for one more holder: the library's handle, null when it cannot be
// opened.
void* acquireLoad(OwnLibrary& library) {
  for (long count = library.holders.load(std::memory_order_acquire); count > 0;) {
    if (library.holders.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
      return library.handle.load(std::memory_order_acquire);
    }
  }
  std::lock_guard<std::mutex> guard(library.transition);
  if (library.holders.load(std::memory_order_acquire) == 0) {
    void* self = library.path.empty() ? nullptr : platform::openLibrary(library.path.c_str());
    if (self == nullptr) {
      return nullptr;
    }
    library.handle.store(self, std::memory_order_release);
  }
  library.holders.fetch_add(1, std::memory_order_acq_rel);
  return library.handle.load(std::memory_order_acquire);
}

// Gives back the load of a deleted holder; the last one closes the library.
void releaseLoad(OwnLibrary& library) {
  for (long count = library.holders.load(std::memory_order_acquire); count > 1;) {
    if (library.holders.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard<std::mutex> guard(library.transition);
  if (library.holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    platform::closeLibrary(library.handle.exchange(nullptr, std::memory_order_acq_rel));
  }
}

} // namespace

namespace readers {

bool acquireOwnLoad() { return acquireLoad(ownLibrary()) != nullptr; }

void releaseOwnLoad() { releaseLoad(ownLibrary()); }

} // namespace readers

RefcntPointer::RefcntPointer() : module(nullptr), holder(nullptr) {}

RefcntPointer::RefcntPointer(const RefcntPointer& other)
    : module(other.module), holder(other.holder) {
  if (holder != nullptr) {
    holder->addRef();
  }
}

RefcntPointer& RefcntPointer::operator=(const RefcntPointer& other) {
  if (holder == other.holder) {
    return *this;
  }
  releaseHolder();
  module = other.module;
  holder = other.holder;
  if (holder != nullptr) {
    holder->addRef();
  }
  return *this;
}

RefcntPointer::~RefcntPointer() { releaseHolder(); }

void RefcntPointer::reset(unsigned char* data, IAllocator* allocator) {
  releaseHolder();
  OwnLibrary& library = ownLibrary();
  void* self = library.createHolder != nullptr ? acquireLoad(library) : nullptr;
  if (self != nullptr) {
    holder = library.createHolder(data, allocator);
  }
  if (holder == nullptr) {
    // Nobody would ever give the bytes or the load back.
    if (self != nullptr) {
      releaseLoad(library);
    }
    if (allocator != nullptr) {
      allocator->free(data);
    }
    return;
  }
  module = self;
  holder->addRef();
}

void RefcntPointer::releaseHolder() {
  if (holder != nullptr && holder->release() == 0) {
    delete holder; // gives the bytes back to their allocator
    if (module != nullptr) {
      releaseLoad(ownLibrary());
    }
  }
  // This handle no longer refers to the holder, whether or not it was last.
  holder = nullptr;
  module = nullptr;
}

} // namespace Tavrin
