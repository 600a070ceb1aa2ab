/*
 * Adapts the process-wide theExtBufMgr() to IAllocator: alloc and free forward each call to it,
 * and two function-local statics hand out adapter instances.
 */
#include "tavrin/buffer/ext_buf_mgr_allocator.h"

#include "tavrin/buffer/ext_buf_mgr.h"

namespace Tavrin {

IAllocator::~IAllocator() = default;

ExtBufMgrAllocator::ExtBufMgrAllocator() = default;
ExtBufMgrAllocator::~ExtBufMgrAllocator() = default;

unsigned char* ExtBufMgrAllocator::alloc(unsigned int size) { return theExtBufMgr().alloc(size); }

void ExtBufMgrAllocator::free(unsigned char* buffer) { theExtBufMgr().free(buffer); }

IAllocator& theExtBufMgrAllocator() {
  static ExtBufMgrAllocator s_allocator;
  return s_allocator;
}

} // namespace Tavrin

// A separate static from theExtBufMgrAllocator's, so the two return different objects forwarding
// to the same manager.
Tavrin::IAllocator* CreateAllocator() {
  static Tavrin::ExtBufMgrAllocator s_allocator;
  return &s_allocator;
}
