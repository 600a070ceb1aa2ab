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
