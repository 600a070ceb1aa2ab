#include "tavrin/common/tsd.h"

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

namespace {

// The most recent key registered with a destructor. Thread exit is handled by
// the platform key's own destructor; the thread that ends the process gets the
// same call from an exit handler.
std::atomic<void (*)(void*)> g_destructor{nullptr};
std::atomic<unsigned int> g_destructorKey{0};
std::atomic<bool> g_exitHandlerInstalled{false};

void runDestructorAtExit() {
  void (*destructor)(void*) = g_destructor.load();
  if (destructor == nullptr) {
    return;
  }
  const unsigned int key = g_destructorKey.load();
  void* value = Tavrin::platform::tlsGet(key);
  if (value != nullptr) {
    Tavrin::platform::tlsSet(key, nullptr);
    destructor(value);
  }
}

} // namespace

int tsd_key_create(unsigned int* key, void (*destructor)(void*)) {
  if (!Tavrin::platform::tlsCreateKey(key, destructor)) {
    *key = 0xFFFFFFFFu;
    return -1;
  }
  if (destructor != nullptr) {
    g_destructorKey.store(*key);
    g_destructor.store(destructor);
    if (!g_exitHandlerInstalled.exchange(true)) {
      std::atexit(runDestructorAtExit);
    }
  }
  return 0;
}

int tsd_setspecific(unsigned int key, void* value) {
  return Tavrin::platform::tlsSet(key, value) ? 0 : 1;
}

void* tsd_getspecific(unsigned int key) { return Tavrin::platform::tlsGet(key); }

int tsd_key_delete(unsigned int key) {
  if (g_destructor.load() != nullptr && g_destructorKey.load() == key) {
    g_destructor.store(nullptr);
  }
  return Tavrin::platform::tlsDeleteKey(key) ? 0 : 1;
}
