#include "tavrin/readers/refcnt_pointer.h"

#include "platform/dynlib.h"

namespace Tavrin {

namespace {

// A function of this library with internal linkage: its address lies in the
// library's own file whoever else defines exported names like ours.
void anchor() {}

using CreateHolderFunction = IHolder* (*)(unsigned char*, IAllocator*);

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
  void* self = platform::openLibraryContaining(reinterpret_cast<const void*>(&anchor));
  void* symbol = platform::findSymbol(self, "CreateHolder");
  if (symbol != nullptr) {
    holder = reinterpret_cast<CreateHolderFunction>(symbol)(data, allocator);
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
