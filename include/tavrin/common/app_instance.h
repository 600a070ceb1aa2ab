/// @file
/// @brief The process-wide APR runtime instance and its root pool.
#ifndef TAVRIN_COMMON_APP_INSTANCE_H
#define TAVRIN_COMMON_APP_INSTANCE_H

#include <apr_pools.h>

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief The APR runtime of the process.
///
/// Exactly one AppInstance exists: a static object of the library, built while
/// the library loads (it initialises APR and creates the root pool) and
/// destroyed at unload (root pool destroyed, APR terminated). Every AprPool is a
/// child of its root pool.
///
/// It prints "APR Application Instance initiating ...", "... init done ..." at
/// load and "... fini done ..." at unload on standard output, except in a
/// program that uses the client layer (LiveStream, PlaybackStream,
/// runTransactionQuery, requestSessionKey, holdKeepAlive: found among the
/// symbols the program and its loaded modules import), whose standard output
/// stays its own. The environment variable TAVRIN_QUIET, read once when the
/// library is loaded, decides instead when set: 1 turns the lines off (a
/// client whose standard output is data), 0 turns them on.
///
/// Thread-safety: instance() and getRootPool() may be called from any thread.
class TAVRIN_API AppInstance {
public:
  /// Initialises APR and creates the root pool. Run once, by the library's
  /// static initialisation; clients never construct an AppInstance.
  AppInstance();
  /// Destroys the root pool (and with it every pool still alive) and
  /// terminates APR. Runs at library unload, after the other static objects.
  virtual ~AppInstance();

  /// The address of the one instance. Never null; creates nothing.
  static AppInstance* instance();

  /// The root pool, owned by the instance (do not destroy it); null only
  /// before construction and after destruction.
  apr_pool_t* getRootPool() { return m_rootPool; }

private:
  friend struct LibraryStatics;
  static AppInstance m_instance;
  apr_pool_t* m_rootPool = nullptr;
};

} // namespace Tavrin

#endif
