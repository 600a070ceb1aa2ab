// The slab buffer manager.
#ifndef TAVRIN_BUFFER_BUFFER_MGR_H
#define TAVRIN_BUFFER_BUFFER_MGR_H

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"

namespace Tavrin {

class TAVRIN_API BufferMgr {
public:
  // Serialises creation and destruction of the singleton; a static object of
  // the library (library.cpp).
  static Mutex m_singletonMutex;
};

} // namespace Tavrin

#endif
