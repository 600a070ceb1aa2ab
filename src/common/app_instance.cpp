#include "tavrin/common/app_instance.h"

#include <apr_general.h>

#include <cstdio>

namespace Tavrin {

// m_instance itself is defined in library.cpp, with the other static objects,
// so that their construction order is fixed in one translation unit.

AppInstance::AppInstance() {
  std::printf("APR Application Instance initiating ...\n");
  apr_initialize();
  apr_pool_create_ex(&m_rootPool, nullptr, nullptr, nullptr);
  std::printf("APR Application Instance init done ...\n");
  std::fflush(stdout);
}

AppInstance::~AppInstance() {
  if (m_rootPool != nullptr) {
    apr_pool_destroy(m_rootPool);
  }
  m_rootPool = nullptr;
  apr_terminate();
  std::printf("APR Application Instance fini done ...\n");
  std::fflush(stdout);
}

AppInstance* AppInstance::instance() { return &m_instance; }

} // namespace Tavrin
