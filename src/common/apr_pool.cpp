/*
 * Owns one child pool of the application's root pool and caps how much freed memory its allocator
 * keeps for reuse. A failed creation leaves the pool null; alloc() then gives null, and clear()
 * and setCacheSize() do nothing.
 */
#include "tavrin/common/apr_pool.h"

#include <apr_allocator.h>

#include "tavrin/common/app_instance.h"

namespace Tavrin {

AprPool::AprPool() : AprPool(DEFAULT_CACHE_SIZE) {}

AprPool::AprPool(unsigned int cacheSize) : m_cacheSize(cacheSize) {
  if (apr_pool_create_ex(&m_pool, AppInstance::instance()->getRootPool(), nullptr, nullptr) !=
      APR_SUCCESS) {
    m_pool = nullptr;
    return;
  }
  if (apr_allocator_t* allocator = apr_pool_allocator_get(m_pool)) {
    // Blocks freed beyond cacheSize go back to the system instead of staying cached in the
    // allocator.
    apr_allocator_max_free_set(allocator, cacheSize);
  }
}

AprPool::~AprPool() {
  if (m_pool != nullptr) {
    apr_pool_destroy(m_pool);
  }
}

void* AprPool::alloc(size_t size) { return m_pool != nullptr ? apr_palloc(m_pool, size) : nullptr; }

void AprPool::clear() {
  if (m_pool != nullptr) {
    // Frees every allocation from this pool at once; the pool itself stays usable.
    apr_pool_clear(m_pool);
  }
}

void AprPool::setCacheSize(size_t size) {
  if (m_pool == nullptr) {
    return;
  }
  if (apr_allocator_t* allocator = apr_pool_allocator_get(m_pool)) {
    apr_allocator_max_free_set(allocator, size);
  }
}

} // namespace Tavrin
