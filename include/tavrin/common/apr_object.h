/// @file
/// @brief Base class of the objects that own an APR pool.
#ifndef TAVRIN_COMMON_APR_OBJECT_H
#define TAVRIN_COMMON_APR_OBJECT_H

#include "tavrin/common/apr_pool.h"

namespace Tavrin {

/// @brief Base of every class that owns APR resources.
///
/// Base of every class that owns APR resources: they are created in
/// thePool().guts() and released with it. Not copyable.
class TAVRIN_API AprObject {
public:
  /// Creates the object's own pool (a child of the root pool).
  AprObject() = default;
  AprObject(const AprObject&) = delete;
  AprObject& operator=(const AprObject&) = delete;

  /// The object's own pool, owned by the object and destroyed with it; pass
  /// thePool().guts() to APR calls. Same thread rules as the pool.
  AprPool& thePool() { return m_pool; }

private:
  AprPool m_pool;
};

} // namespace Tavrin

#endif
