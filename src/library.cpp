// The library's static objects, in their start-up order. They live in this one
// translation unit so that C++ constructs them in the order written here and
// destroys them in the reverse order at unload: the singleton mutexes first,
// the runtime instance (and with it APR) last.

#include "platform/platform.h"
#include "tavrin/buffer/buffer_mgr.h"
#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/common/app_instance.h"
#include "tavrin/common/spin_lock.h"
#include "tavrin/task/task_mgr.h"

namespace Tavrin {

// 1. Spin count of SpinLock: spinning only pays when another processor can
//    release the lock meanwhile.
struct LibraryStatics {
  LibraryStatics() {
    if (platform::processorCount() > 1) {
      SpinLock::setSpinCount(1000);
    }
  }
};
static LibraryStatics s_libraryStatics;

// 2. The runtime instance: APR initialised, root pool created.
AppInstance AppInstance::m_instance;

// 3.-5. The singleton mutexes.
Mutex BufferMgr::m_singletonMutex;
Mutex ExtBufMgr::m_MutexSingleton;
Mutex TaskMgr::m_singletonMutex;

} // namespace Tavrin
