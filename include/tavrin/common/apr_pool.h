// An APR memory pool owned by one object.
#ifndef TAVRIN_COMMON_APR_POOL_H
#define TAVRIN_COMMON_APR_POOL_H

#include <apr_pools.h>

#include <cstddef>

#include "tavrin/common/export.h"

namespace Tavrin {

/// A child pool of the root pool, destroyed with this object. Memory from
/// alloc() lives until clear() or destruction. Not locked: one thread at a time.
/// Not copyable: two copies would destroy one pool twice.
class TAVRIN_API AprPool {
public:
  static constexpr unsigned int DEFAULT_CACHE_SIZE = 0x100000;

  AprPool();
  /// cacheSize: the most free memory, in bytes, that the pool's allocator keeps.
  explicit AprPool(unsigned int cacheSize);
  virtual ~AprPool();

  AprPool(const AprPool&) = delete;
  AprPool& operator=(const AprPool&) = delete;

  /// apr_palloc on the pool; null when the pool could not be created.
  void* alloc(size_t size);
  /// Releases everything allocated in the pool, and every APR object created
  /// in it; the pool stays usable.
  void clear();
  /// The handle to pass to APR calls; null when creation failed.
  apr_pool_t* guts() { return m_pool; }
  /// Changes the allocator's free-memory limit; the stored cache size stays.
  void setCacheSize(size_t size);
  unsigned int cacheSize() const { return m_cacheSize; }

private:
  apr_pool_t* m_pool = nullptr;
  unsigned int m_cacheSize;
};

} // namespace Tavrin

#endif
