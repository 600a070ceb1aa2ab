/*
 * Holds a state value and, for each target state, a mask set by SetRule; SetState moves to a
 * target only if the current state shares a bit with that mask.
 */
#include "tavrin/state/zo_state_machine.h"

namespace Tavrin {

void ZoStateMachine::SetRule(unsigned int state, unsigned int fromMask) {
  MutexLock guard(m_lock);
  m_rules[state] = fromMask;
}

bool ZoStateMachine::SetState(unsigned int state) {
  // Setting the current state again succeeds at once, without the lock or the rule.
  if (state == m_state.load(std::memory_order_acquire)) {
    return true;
  }
  MutexLock guard(m_lock);
  const unsigned int mask = m_rules[state];
  if ((mask & m_state.load(std::memory_order_relaxed)) == 0) {
    return false;
  }
  m_state.store(state, std::memory_order_release);
  return true;
}

} // namespace Tavrin
