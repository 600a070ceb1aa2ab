/// @file
/// @brief A re-entrant mutex that is safe to use in static objects.
#ifndef TAVRIN_COMMON_MUTEX_H
#define TAVRIN_COMMON_MUTEX_H

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief A re-entrant (recursive) mutex.
///
/// The holding thread may lock it again (each Lock needs its
/// own Unlock). Reader and writer locking are the same exclusive lock.
///
/// In static storage a Mutex may be used before its constructor has run: until
/// then the is-safe flag is false (zero-initialised) and every operation is a
/// no-op, TryLock returning true.
///
/// Thread-safety: all operations may be called from any thread.
class TAVRIN_API Mutex {
public:
  /// Tag of the constructor for static mutexes that are never torn down.
  enum LinkerInitialized {
    LINKER_INITIALIZED ///< The only value.
  };

  /// Initialises the lock; the destructor destroys it.
  Mutex();
  /// For static objects that must never be torn down: the destructor leaves
  /// the lock alone.
  explicit Mutex(LinkerInitialized);
  /// Destroys the lock (not for LINKER_INITIALIZED ones). No thread may
  /// hold it.
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// Blocks until the calling thread holds the lock (again, if it held it).
  void Lock();
  /// Releases one Lock() (or successful TryLock()) of the calling thread,
  /// which must hold the lock.
  void Unlock();
  /// Takes the lock without blocking: true when the calling thread now holds
  /// it (also when it held it already), false when another thread holds it.
  bool TryLock();
  /// Same as Lock(): readers are not shared.
  void ReaderLock() { Lock(); }
  /// Same as Unlock().
  void ReaderUnlock() { Unlock(); }
  /// Same as Lock().
  void WriterLock() { Lock(); }
  /// Same as Unlock().
  void WriterUnlock() { Unlock(); }

  /// True once the constructor has run (the operations lock for real).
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

/// @brief Scoped guard: locks on construction, unlocks on destruction.
///
/// Header-only (not exported); used on one thread, inside one scope.
class MutexLock {
public:
  /// Locks `mutex`, which must outlive the guard.
  explicit MutexLock(Mutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  /// Unlocks the mutex.
  ~MutexLock() { m_mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

private:
  Mutex& m_mutex;
};

} // namespace Tavrin

#endif
