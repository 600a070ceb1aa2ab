#include "tavrin/readers/refcnt_pointer.h"

#include <string>

#include "platform/dynlib.h"

namespace Tavrin {

namespace {

// A function of this library with internal linkage: its address lies in the
// library's own file whoever else defines exported names like ours.
void anchor() {}

using CreateHolderFunction = IHolder* (*)(unsigned char*, IAllocator*);

// The library's own path and its "CreateHolder", looked up once: neither
// changes while the library is loaded, and these statics go away with it.
// Every reset still opens the library by that path, so each live holder keeps
// one load count.
struct OwnLibrary {
  std::string path;
  CreateHolderFunction createHolder = nullptr;

  OwnLibrary() : path(platform::loadedObjectPath(reinterpret_cast<const void*>(&anchor))) {
    if (void* self = path.empty() ? nullptr : platform::openLibrary(path.c_str())) {
      createHolder =
          reinterpret_cast<CreateHolderFunction>(platform::findSymbol(self, "CreateHolder"));
      platform::closeLibrary(self);
    }
  }
};

const OwnLibrary& ownLibrary() {
  static const OwnLibrary library;
  return library;
}

} // namespace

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
  const OwnLibrary& library = ownLibrary();
  void* self = library.path.empty() ? nullptr : platform::openLibrary(library.path.c_str());
  if (self != nullptr && library.createHolder != nullptr) {
    holder = library.createHolder(data, allocator);
  }
  if (holder == nullptr) {
    // Nobody would ever give the bytes or the load count back.
    platform::closeLibrary(self);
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
    platform::closeLibrary(module);
  }
  // This handle no longer refers to the holder, whether or not it was last.
  holder = nullptr;
  module = nullptr;
}

} // namespace Tavrin
