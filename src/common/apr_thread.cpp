/*
 * Runs a caller's body function on a joinable APR thread. start records the body, argument, policy
 * and priority under m_lock, then creates the thread. The thread's entry, threadStart, passes the
 * body a pointer to m_stop so the body can watch for a stop request. When the body returns,
 * threadStart resets policy and priority, sets m_finished and clears m_running. wait joins the
 * thread under the same lock and clears the pool, after which start may be called again.
 */
#include "tavrin/common/apr_thread.h"

#include <cstdio>

namespace Tavrin {

AprThread::AprThread() : AprThread(POLICY_NONE, PRIO_INHERIT) {}

AprThread::AprThread(Policy policy, int priority) : m_policy(policy), m_priority(priority) {}

AprThread::~AprThread() { thePool().clear(); }

void AprThread::start(Body body, void* argument, Policy policy, int priority) {
  MutexLock guard(m_lock);
  // A start while the thread is still running, or with a null body or a null argument, is ignored
  // without any report.
  if (m_running.load(std::memory_order_relaxed) || body == nullptr || argument == nullptr) {
    return;
  }
  m_running.store(true, std::memory_order_relaxed);
  m_finished.store(false, std::memory_order_relaxed);
  m_stop.store(false, std::memory_order_relaxed);
  setPolicyPriority(policy, priority);
  m_body = body;
  m_argument = argument;

  apr_threadattr_create(&m_attr, thePool().guts());
  // A detach state of 0 keeps the thread joinable, which wait's apr_thread_join relies on.
  apr_threadattr_detach_set(m_attr, 0);
  if (apr_thread_create(&m_thread, m_attr, threadStart, this, thePool().guts()) != APR_SUCCESS) {
    std::fprintf(stderr, "Create thread(%p) failed\n", static_cast<void*>(this));
    m_thread = nullptr;
    m_running.store(false, std::memory_order_relaxed);
    m_finished.store(false, std::memory_order_relaxed);
  }
}

bool AprThread::wait() {
  MutexLock guard(m_lock);
  if (m_thread == nullptr) {
    return true;
  }
  apr_status_t result = APR_SUCCESS;
  if (apr_thread_join(&result, m_thread) != APR_SUCCESS) {
    return false;
  }
  thePool().clear();
  m_thread = nullptr;
  m_attr = nullptr;
  return true;
}

bool AprThread::setPolicyPriority(Policy policy, int priority) {
  m_policy.store(policy, std::memory_order_relaxed);
  m_priority.store(priority, std::memory_order_relaxed);
  return true;
}

void* APR_THREAD_FUNC AprThread::threadStart(apr_thread_t* thread, void* self) {
  AprThread* t = static_cast<AprThread*>(self);
  t->m_body(&t->m_stop, t->m_argument);
  t->m_priority.store(PRIO_INHERIT, std::memory_order_relaxed);
  t->m_policy.store(POLICY_NONE, std::memory_order_relaxed);
  // m_finished is stored before m_running is cleared, both with release. An observer that reads
  // m_running as false with an acquire load therefore also sees m_finished as true.
  t->m_finished.store(true, std::memory_order_release);
  t->m_running.store(false, std::memory_order_release);
  apr_thread_exit(thread, APR_SUCCESS);
  return nullptr;
}

} // namespace Tavrin
