// A re-entrant mutex that is safe to use in static objects.
#ifndef TAVRIN_COMMON_MUTEX_H
#define TAVRIN_COMMON_MUTEX_H

#include "tavrin/common/export.h"

namespace Tavrin {

/// A recursive mutex: the holding thread may lock it again (each Lock needs its
/// own Unlock). Reader and writer locking are the same exclusive lock.
///
/// In static storage a Mutex may be used before its constructor has run: until
/// then the is-safe flag is false (zero-initialised) and every operation is a
/// no-op, TryLock returning true.
///
/// Thread-safety: all operations may be called from any thread.
class TAVRIN_API Mutex {
public:
  enum LinkerInitialized { LINKER_INITIALIZED };

  Mutex();
  /// For static objects that must never be torn down: the destructor leaves
  /// the lock alone.
  explicit Mutex(LinkerInitialized);
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();
  bool TryLock();
  void ReaderLock() { Lock(); }
  void ReaderUnlock() { Unlock(); }
  void WriterLock() { Lock(); }
  void WriterUnlock() { Unlock(); }

  bool isSafe() const { return m_isSafe; }

private:
  explicit Mutex(Mutex*) {}
  void SetIsSafe() { m_isSafe = true; }

  /// Storage for the platform's recursive mutex (kept opaque so that clients
  /// do not see platform headers); sized and checked in mutex.cpp.
  alignas(8) unsigned char m_cs[48];
  volatile bool m_isSafe;
  bool m_destroy;
};

/// Scoped guard: locks on construction, unlocks on destruction.
class MutexLock {
public:
  explicit MutexLock(Mutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~MutexLock() { m_mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

private:
  Mutex& m_mutex;
};

} // namespace Tavrin

#endif
