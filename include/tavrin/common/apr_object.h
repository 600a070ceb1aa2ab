// Base class of the objects that own an APR pool.
#ifndef TAVRIN_COMMON_APR_OBJECT_H
#define TAVRIN_COMMON_APR_OBJECT_H

#include "tavrin/common/apr_pool.h"

namespace Tavrin {

/// Base of every class that owns APR resources: they are created in
/// thePool().guts() and released with it. Not copyable.
class TAVRIN_API AprObject {
public:
  AprObject() = default;
  AprObject(const AprObject&) = delete;
  AprObject& operator=(const AprObject&) = delete;

  AprPool& thePool() { return m_pool; }

private:
  AprPool m_pool;
};

} // namespace Tavrin

#endif
