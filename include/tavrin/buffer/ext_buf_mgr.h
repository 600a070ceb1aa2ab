// The extendable buffer pools.
#ifndef TAVRIN_BUFFER_EXT_BUF_MGR_H
#define TAVRIN_BUFFER_EXT_BUF_MGR_H

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"

namespace Tavrin {

class TAVRIN_API ExtBufMgr {
public:
  // Serialises creation and destruction of the singleton; a static object of
  // the library (library.cpp).
  static Mutex m_MutexSingleton;
};

} // namespace Tavrin

#endif
