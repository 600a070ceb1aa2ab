/*
 * Implements the platform layer on POSIX. It covers recursive mutexes built in caller-supplied
 * storage, thread-specific keys, processor and page counts, sleeps, clocks, UTC time formatting
 * and anonymous memory reservations. Where a function reports failure, it does so through a plain
 * result such as false, null, 0 or a fallback value, never an error code.
 */
#include "platform/platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace Tavrin {
namespace platform {

static_assert(sizeof(pthread_mutex_t) <= kRecursiveMutexSize, "recursive mutex storage too small");
static_assert(alignof(pthread_mutex_t) <= 8, "recursive mutex storage misaligned");

static pthread_mutex_t* asMutex(void* storage) { return static_cast<pthread_mutex_t*>(storage); }

void recursiveMutexInit(void* storage) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(asMutex(storage), &attr);
  pthread_mutexattr_destroy(&attr);
}

void recursiveMutexDestroy(void* storage) { pthread_mutex_destroy(asMutex(storage)); }
void recursiveMutexLock(void* storage) { pthread_mutex_lock(asMutex(storage)); }
void recursiveMutexUnlock(void* storage) { pthread_mutex_unlock(asMutex(storage)); }
bool recursiveMutexTryLock(void* storage) { return pthread_mutex_trylock(asMutex(storage)) == 0; }

static_assert(sizeof(pthread_key_t) == sizeof(unsigned int), "pthread_key_t is not unsigned int");

bool tlsCreateKey(unsigned int* key, void (*destructor)(void*)) {
  pthread_key_t k;
  if (pthread_key_create(&k, destructor) != 0) {
    return false;
  }
  *key = k;
  return true;
}

bool tlsDeleteKey(unsigned int key) { return pthread_key_delete(key) == 0; }
bool tlsSet(unsigned int key, void* value) { return pthread_setspecific(key, value) == 0; }

void* tlsGet(unsigned int key) {
  // errno is saved and restored, so a lookup never disturbs an errno value the caller has yet to
  // read.
  const int saved = errno;
  void* value = pthread_getspecific(key);
  errno = saved;
  return value;
}

int processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed or non-positive count falls back to 1, treating the machine as single-processor.
  return n > 0 ? static_cast<int>(n) : 1;
}

std::size_t pageSize() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

std::size_t allocationGranularity() { return pageSize(); }

void sleepMilliseconds(unsigned int ms) {
  if (ms == 0) {
    // Zero yields the processor instead of sleeping.
    sched_yield();
    return;
  }
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the remaining time back into ts, so after a signal the sleep resumes for only
  // what is left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::int64_t monotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 1500 ns give 2000001 µs: nanoseconds below a whole microsecond are
  // dropped.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t wallClockSeconds() { return static_cast<std::int64_t>(time(nullptr)); }

std::size_t formatUtcTime(std::int64_t seconds, const char* format, char* out, std::size_t size) {
  if (out == nullptr || size == 0) {
    return 0;
  }
  out[0] = '\0';
  const time_t when = static_cast<time_t>(seconds);
  struct tm broken;
  // The round-trip comparison rejects seconds that do not fit in time_t.
  if (format == nullptr || static_cast<std::int64_t>(when) != seconds ||
      gmtime_r(&when, &broken) == nullptr) {
    return 0;
  }
  const std::size_t length = strftime(out, size, format, &broken);
  // strftime returns 0 both for an empty result and when out is too small, and in the latter case
  // out's contents are unspecified, so out is cleared.
  if (length == 0) {
    out[0] = '\0';
  }
  return length;
}

void* reserveMemory(std::size_t size) {
  // No swap reservation: the caller touches only what it uses.
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap signals failure with MAP_FAILED, not null, so the result is mapped to null here.
  return address == MAP_FAILED ? nullptr : address;
}

void releaseMemory(void* address, std::size_t size) {
  if (address != nullptr) {
    munmap(address, size);
  }
}

} // namespace platform
} // namespace Tavrin
