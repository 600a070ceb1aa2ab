/*
 * Wraps dlfcn. loadedObjectPath maps an address to the file of the object holding it through
 * dladdr. openLibraryBeside uses that file's folder to load a plug-in next to the object before
 * falling back to the bare name.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace Tavrin {
namespace platform {

std::string loadedObjectPath(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  return std::string(info.dli_fname);
}

void* openLibrary(const char* path) {
  if (path == nullptr || *path == '\0') {
    return nullptr;
  }
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* openLibraryBeside(const void* address, const char* fileName, std::string* error) {
  if (fileName == nullptr || *fileName == '\0') {
    if (error != nullptr) {
      *error = "no file name";
    }
    return nullptr;
  }
  const std::string self = loadedObjectPath(address);
  // With no slash, for example the empty path returned when no object contains the address, the
  // folder attempt is skipped and only the loader's search path is tried.
  const size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = self.substr(0, slash + 1) + fileName;
    if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return handle;
    }
  }
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    // dlerror describes only the most recent failure, which is the bare-name attempt.
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "not found";
  }
  return handle;
}

void* findSymbol(void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) {
    return nullptr;
  }
  return dlsym(handle, name);
}

void closeLibrary(void* handle) {
  if (handle != nullptr) {
    dlclose(handle);
  }
}

} // namespace platform
} // namespace Tavrin
