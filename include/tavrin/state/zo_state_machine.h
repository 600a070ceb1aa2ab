/// @file
/// @brief A state machine whose transitions are allowed by explicit rules.
#ifndef TAVRIN_STATE_ZO_STATE_MACHINE_H
#define TAVRIN_STATE_ZO_STATE_MACHINE_H

#include <atomic>
#include <map>

#include "tavrin/common/export.h"
#include "tavrin/common/mutex.h"

namespace Tavrin {

/// States are single bits. The rule of a state is the mask of the states from
/// which it may be entered; a state without a rule can never be entered from
/// another one, and a machine in state 0 never leaves it.
///
/// Thread-safety: SetRule and SetState are serialised; GetState and the
/// comparisons read the current state without the lock. Any thread may call
/// any operation.
class TAVRIN_API ZoStateMachine {
public:
  /// A machine in `initialState` with no rules. The default, 0, is a state
  /// the machine never leaves.
  explicit ZoStateMachine(unsigned int initialState = 0) : m_state(initialState) {}
  /// Drops the rules; no other thread may still be using the machine.
  virtual ~ZoStateMachine() = default;

  ZoStateMachine(const ZoStateMachine&) = delete;
  ZoStateMachine& operator=(const ZoStateMachine&) = delete;

  /// Replaces the rule of `state` (masks are not merged).
  void SetRule(unsigned int state, unsigned int fromMask);
  /// True when `state` is the current state or its rule shares a bit with the
  /// current state (which then becomes `state`); false, changing nothing,
  /// otherwise. A state without a rule gets an empty one (mask 0) here.
  bool SetState(unsigned int state);
  /// The current state (without the lock).
  unsigned int GetState() const { return m_state.load(std::memory_order_acquire); }

  /// True when the current state is `state`.
  bool operator==(const unsigned int& state) const { return GetState() == state; }
  /// True when the current state is not `state`.
  bool operator!=(const unsigned int& state) const { return GetState() != state; }

private:
  Mutex m_lock;
  std::atomic<unsigned int> m_state;
  std::map<unsigned int, unsigned int> m_rules;
};

} // namespace Tavrin

#endif
