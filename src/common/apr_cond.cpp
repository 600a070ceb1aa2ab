/*
 * An event flag built on an APR mutex and condition variable: set() raises it and wakes one
 * waiter, while wait() and timedwait() block until it is raised. With manualReset false, each
 * successful wait lowers the flag again, so one set() releases one wait. With true, the flag stays
 * raised until reset().
 */
#include "tavrin/common/apr_cond.h"

namespace Tavrin {

AprCond::AprCond(bool manualReset) : m_manualReset(manualReset) {
  apr_thread_mutex_create(&m_mutex, APR_THREAD_MUTEX_UNNESTED, thePool().guts());
  apr_thread_cond_create(&m_cond, thePool().guts());
}

AprCond::~AprCond() {
  if (m_cond != nullptr) {
    apr_thread_cond_destroy(m_cond);
  }
  if (m_mutex != nullptr) {
    apr_thread_mutex_destroy(m_mutex);
  }
  thePool().clear();
}

void AprCond::set() {
  apr_thread_mutex_lock(m_mutex);
  m_signalled = true;
  apr_thread_cond_signal(m_cond);
  apr_thread_mutex_unlock(m_mutex);
}

bool AprCond::wait() {
  apr_thread_mutex_lock(m_mutex);
  // The loop absorbs spurious wake-ups, and a set() made before any wait is kept, because the flag
  // persists.
  while (!m_signalled) {
    m_waiting = true;
    apr_thread_cond_wait(m_cond, m_mutex);
    m_waiting = false;
  }
  if (!m_manualReset) {
    m_signalled = false;
  }
  apr_thread_mutex_unlock(m_mutex);
  return true;
}

bool AprCond::timedwait(apr_interval_time_t timeout) {
  apr_thread_mutex_lock(m_mutex);
  apr_status_t status = APR_SUCCESS;
  while (!m_signalled) {
    if (APR_STATUS_IS_TIMEUP(status)) {
      break;
    }
    // Each pass waits the full timeout again, so spurious wake-ups can stretch the total wait
    // beyond it.
    status = apr_thread_cond_timedwait(m_cond, m_mutex, timeout);
  }
  if (!m_manualReset && !APR_STATUS_IS_TIMEUP(status)) {
    m_signalled = false;
  }
  apr_thread_mutex_unlock(m_mutex);
  return !APR_STATUS_IS_TIMEUP(status);
}

void AprCond::reset() {
  apr_thread_mutex_lock(m_mutex);
  m_signalled = false;
  apr_thread_mutex_unlock(m_mutex);
}

bool AprCond::is_waiting_status() {
  apr_thread_mutex_lock(m_mutex);
  const bool waiting = m_waiting;
  apr_thread_mutex_unlock(m_mutex);
  return waiting;
}

} // namespace Tavrin
