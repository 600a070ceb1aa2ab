/// @file
/// @brief The process-wide allocator over ExtBufMgr.
#ifndef TAVRIN_BUFFER_EXT_BUF_MGR_ALLOCATOR_H
#define TAVRIN_BUFFER_EXT_BUF_MGR_ALLOCATOR_H

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief The IAllocator of the extendable buffer pools.
///
/// alloc and free go to theExtBufMgr(). Stateless; thread-safe.
class TAVRIN_API ExtBufMgrAllocator : public IAllocator {
public:
  /// Stateless: creates nothing.
  ExtBufMgrAllocator();
  /// Buffers handed out stay valid (they belong to the pools).
  ~ExtBufMgrAllocator() override;
  /// theExtBufMgr().alloc(size).
  unsigned char* alloc(unsigned int size) override;
  /// theExtBufMgr().free(buffer); null is ignored.
  void free(unsigned char* buffer) override;
};

/// The allocator the library's readers and frame blocks take their buffers
/// from: one static object, constructed on the first call and destroyed when
/// the library is unloaded.
TAVRIN_API IAllocator& theExtBufMgrAllocator();

} // namespace Tavrin

/// A second static ExtBufMgrAllocator, constructed on the first call and
/// destroyed when the library is unloaded. Every call returns the same object;
/// the caller never deletes it. C linkage: looked up by name.
TAVRIN_C_API Tavrin::IAllocator* CreateAllocator();

#endif
