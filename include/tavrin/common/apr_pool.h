/// @file
/// @brief An APR memory pool owned by one object.
#ifndef TAVRIN_COMMON_APR_POOL_H
#define TAVRIN_COMMON_APR_POOL_H

#include <apr_pools.h>

#include <cstddef>

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief A child pool of the root pool, owned by one object.
///
/// A child pool of the root pool, destroyed with this object. Memory from
/// alloc() lives until clear() or destruction. Not locked: one thread at a time.
/// Not copyable: two copies would destroy one pool twice.
class TAVRIN_API AprPool {
public:
  /// The cache size of a pool made without one: 1 MiB.
  static constexpr unsigned int DEFAULT_CACHE_SIZE = 0x100000;

  /// A pool with DEFAULT_CACHE_SIZE. Needs the AppInstance (the library's
  /// static objects are built first); guts() is null when creation failed.
  AprPool();
  /// cacheSize: the most free memory, in bytes, that the pool's allocator
  /// keeps. The pool uses the root pool's allocator, which every AprPool
  /// shares: the limit set last (here or by setCacheSize()) holds for all.
  explicit AprPool(unsigned int cacheSize);
  /// Destroys the pool: its memory and every APR object created in it.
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
  /// The cache size given at construction.
  unsigned int cacheSize() const { return m_cacheSize; }

private:
  apr_pool_t* m_pool = nullptr;
  unsigned int m_cacheSize;
};

} // namespace Tavrin

#endif
