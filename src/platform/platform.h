// The platform layer: the few operating-system services the library needs,
// each with the contract its callers rely on. Only files in src/platform
// include pthread.h, dlfcn.h, time or system-information headers.
#ifndef TAVRIN_PLATFORM_PLATFORM_H
#define TAVRIN_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace Tavrin {
namespace platform {

// ---- Recursive mutex -------------------------------------------------------
// A mutex the holding thread may lock again; each lock needs its own unlock.
// The object lives in caller-provided storage of at least kRecursiveMutexSize
// bytes aligned to 8. init/destroy must not race with other use.
constexpr std::size_t kRecursiveMutexSize = 48;
void recursiveMutexInit(void* storage);
void recursiveMutexDestroy(void* storage);
void recursiveMutexLock(void* storage);
void recursiveMutexUnlock(void* storage);
// True when the lock was taken (also when already held by this thread).
bool recursiveMutexTryLock(void* storage);

// ---- Thread-local keys -----------------------------------------------------
// createKey: false when no key is left. destructor (may be null) runs at thread
// exit for each thread holding a non-null value, with the slot already null.
bool tlsCreateKey(unsigned int* key, void (*destructor)(void*));
bool tlsDeleteKey(unsigned int key);
bool tlsSet(unsigned int key, void* value);
// Null when never set in this thread. Leaves errno exactly as it found it.
void* tlsGet(unsigned int key);

// ---- System information ----------------------------------------------------
// Online processors, at least 1.
int processorCount();
// Page size in bytes; the allocation granularity is the same on Linux.
std::size_t pageSize();
std::size_t allocationGranularity();

// ---- Address space ---------------------------------------------------------
// Reserves `size` bytes of zeroed, readable and writable memory without
// committing it: pages become resident only when first touched. Null when the
// address space (or an address-space limit) does not allow it.
void* reserveMemory(std::size_t size);
// Gives back a reservation made by reserveMemory with the same size.
void releaseMemory(void* address, std::size_t size);

// ---- Time ------------------------------------------------------------------
// Sleeps at least `ms` milliseconds; 0 gives up the time slice.
void sleepMilliseconds(unsigned int ms);
// Microseconds on a monotonic clock (never goes back, unaffected by changes
// of the wall clock); the origin is unspecified.
std::int64_t monotonicMicros();
// Seconds since 1970-01-01 00:00:00 UTC on the wall clock.
std::int64_t wallClockSeconds();
// `seconds` (since 1970-01-01 UTC) broken down in UTC and formatted with
// strftime's `format` into `out` (`size` bytes, NUL included). Returns the
// length written, or 0 (and an empty text when size > 0) when the time cannot
// be broken down or the text does not fit.
std::size_t formatUtcTime(std::int64_t seconds, const char* format, char* out, std::size_t size);

// ---- Loaded objects --------------------------------------------------------
// True when some object loaded in the process (the program or a shared object,
// this library excepted) imports a dynamic symbol whose name starts with one
// of `prefixes` (a null-terminated array). Reads the objects' dynamic symbol
// tables in memory; safe during static initialisation.
bool loadedObjectImports(const char* const* prefixes);

} // namespace platform
} // namespace Tavrin

#endif
