// The process-wide task manager.
#ifndef TAVRIN_TASK_TASK_MGR_H
#define TAVRIN_TASK_TASK_MGR_H

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"

namespace Tavrin {

class TAVRIN_API TaskMgr {
public:
  // Serialises creation and destruction of the singleton; a static object of
  // the library (library.cpp).
  static Mutex m_singletonMutex;
};

} // namespace Tavrin

#endif
