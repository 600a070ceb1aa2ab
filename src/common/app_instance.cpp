#include "tavrin/common/app_instance.h"

#include <apr_general.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tavrin {

// m_instance itself is defined in library.cpp, with the other static objects,
// so that their construction order is fixed in one translation unit.

namespace {

// TAVRIN_QUIET set to anything but "" or "0" when the library is loaded turns
// the start and stop lines off (for clients whose standard output is data).
bool quiet() {
  const char* value = std::getenv("TAVRIN_QUIET");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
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
