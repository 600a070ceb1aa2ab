/*
 * Wraps a platform recursive mutex kept in the inline storage m_cs. Lock, Unlock and TryLock act
 * only when m_isSafe is set; otherwise they do nothing, and TryLock reports success.
 */
#include "tavrin/common/mutex.h"

#include "platform/platform.h"

namespace Tavrin {

static_assert(platform::kRecursiveMutexSize <= 48, "Mutex storage too small");

Mutex::Mutex() : m_destroy(true) {
  platform::recursiveMutexInit(m_cs);
  SetIsSafe();
}

Mutex::Mutex(LinkerInitialized) : m_destroy(false) {
  platform::recursiveMutexInit(m_cs);
  SetIsSafe();
}

Mutex::~Mutex() {
  if (m_destroy) {
    platform::recursiveMutexDestroy(m_cs);
  }
}

void Mutex::Lock() {
  if (m_isSafe) {
    platform::recursiveMutexLock(m_cs);
  }
}

void Mutex::Unlock() {
  if (m_isSafe) {
    platform::recursiveMutexUnlock(m_cs);
  }
}

bool Mutex::TryLock() { return m_isSafe ? platform::recursiveMutexTryLock(m_cs) : true; }

} // namespace Tavrin
