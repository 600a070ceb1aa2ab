// Dynamic loading: how the library keeps its own code loaded while objects it
// made (frame-byte holders) are still alive in the client, and how it finds
// functions by name. Only src/platform/dynlib.cpp includes dlfcn.h.
#ifndef TAVRIN_PLATFORM_DYNLIB_H
#define TAVRIN_PLATFORM_DYNLIB_H

#include <string>

namespace Tavrin {
namespace platform {

// The file of the loaded object (libtavrin.so itself, when `address` is one of
// its functions or objects) that contains `address`, as the loader opened it:
// an absolute path, or a path relative to the working directory when the
// object was opened so. Empty when no loaded object contains `address`.
// Thread-safe.
std::string loadedObjectPath(const void* address);

// Opens the object at `path` and returns a handle that keeps it loaded until
// closeLibrary; null on failure. An object that is already loaded is not
// loaded again: its load count grows by one. `path` must name a file (it is
// used as given; the loader's search path matters only for a bare name).
// Symbols resolve immediately and stay local to the object. Thread-safe.
void* openLibrary(const char* path);

// Opens a plug-in by its file name (no folder, for example
// "libdizurerividi.so"): first from the folder of the loaded object that
// contains `address` (the library itself, for one of its own functions), then
// by the bare name through the loader's search path (LD_LIBRARY_PATH, the
// cache, the system folders). Returns the handle (release it with
// closeLibrary) or null when neither opened; `error`, when not null, then
// receives the loader's reason for the last attempt. Thread-safe.
void* openLibraryBeside(const void* address, const char* fileName, std::string* error);

// The address of the function or object `name` in `handle`; null when absent
// or when `handle` is null.
void* findSymbol(void* handle, const char* name);

// Gives back one load count taken by openLibrary/openLibraryContaining. A null
// handle is ignored. The object is unloaded when its count reaches 0 and
// nothing else (the program, another object) depends on it.
void closeLibrary(void* handle);

} // namespace platform
} // namespace Tavrin

#endif
