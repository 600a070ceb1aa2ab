#include "tavrin/common/app_instance.h"

#include <apr_general.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace Tavrin {

// m_instance itself is defined in library.cpp, with the other static objects,
// so that their construction order is fixed in one translation unit.

namespace {

// The entry points of the client layer, as the loader names them. A program
// (or a module it loaded) that takes one of them from the library reads frames
// through the client layer, and its standard output is its own.
const char* const kClientLayer[] = {
    "_ZN6Tavrin10LiveStream",          "_ZNK6Tavrin10LiveStream",
    "_ZN6Tavrin14PlaybackStream",      "_ZNK6Tavrin14PlaybackStream",
    "_ZN6Tavrin19runTransactionQuery", "_ZN6Tavrin17requestSessionKey",
    "_ZN6Tavrin13holdKeepAlive",       nullptr};

// The start and stop lines are off when TAVRIN_QUIET, read when the library
// is loaded, is set to anything but "" or "0" (for clients whose standard
// output is data), and by default in a client-layer program; "0" turns them
// on in any program.
bool quiet() {
  const char* value = std::getenv("TAVRIN_QUIET");
  if (value != nullptr && value[0] != '\0') {
    return std::strcmp(value, "0") != 0;
  }
  return platform::loadedObjectImports(kClientLayer);
}

bool g_quiet = false;

} // namespace

AppInstance::AppInstance() {
  g_quiet = quiet();
  if (!g_quiet) {
    std::printf("APR Application Instance initiating ...\n");
  }
  apr_initialize();
  apr_pool_create_ex(&m_rootPool, nullptr, nullptr, nullptr);
  if (!g_quiet) {
    std::printf("APR Application Instance init done ...\n");
    std::fflush(stdout);
  }
}

AppInstance::~AppInstance() {
  if (m_rootPool != nullptr) {
    apr_pool_destroy(m_rootPool);
  }
  m_rootPool = nullptr;
  apr_terminate();
  if (!g_quiet) {
    std::printf("APR Application Instance fini done ...\n");
    std::fflush(stdout);
  }
}

AppInstance* AppInstance::instance() { return &m_instance; }

} // namespace Tavrin
