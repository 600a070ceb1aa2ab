/*
 * Tests ZoStateMachine's transition rules: SetRule(state, mask) says from which current states a
 * state may be entered, and SetState returns whether the move happened, leaving the state
 * unchanged when it did not. The expected results match a bitwise test of the current state
 * against the target's mask, with a move to the current state always allowed.
 */
#include <gtest/gtest.h>

#include "tavrin/state/zo_state_machine.h"

using Tavrin::ZoStateMachine;

namespace {

struct Step {
  unsigned int to;
  bool allowed;
  unsigned int after;
};

} // namespace

TEST(ZoStateMachine, TransitionsFollowTheRules) {
  ZoStateMachine machine(1);
  machine.SetRule(2, 1);
  machine.SetRule(4, 2);
  // The mask 4 | 2 = 6 lets state 1 be entered from 4 or from 2.
  machine.SetRule(1, 4 | 2);
  const Step steps[] = {
      {4, false, 1}, // 4 is entered only from 2
      {1, true, 1},  // the current state needs no rule
      {2, true, 2},  {4, true, 4}, {2, false, 4}, {1, true, 1}, {8, false, 1}, // no rule at all
      {0, false, 1}, // neither has state 0 a rule
  };
  // Each step starts from the state the previous step left, so the table order matters.
  for (const Step& step : steps) {
    EXPECT_EQ(machine.SetState(step.to), step.allowed) << "to " << step.to;
    EXPECT_EQ(machine.GetState(), step.after) << "to " << step.to;
    EXPECT_TRUE(machine == step.after);
    EXPECT_FALSE(machine != step.after);
  }
}

TEST(ZoStateMachine, SetRuleReplacesTheMask) {
  ZoStateMachine machine(1);
  machine.SetRule(2, 1);
  machine.SetRule(2, 4);
  EXPECT_FALSE(machine.SetState(2));
  machine.SetRule(4, 1);
  EXPECT_TRUE(machine.SetState(4));
  EXPECT_TRUE(machine.SetState(2));
}

TEST(ZoStateMachine, DefaultMachineNeverLeavesZero) {
  ZoStateMachine machine;
  // Even an all-ones mask shares no bit with state 0, so a default machine cannot leave 0.
  machine.SetRule(1, 0xFFFFFFFFu);
  EXPECT_FALSE(machine.SetState(1));
  EXPECT_TRUE(machine.SetState(0));
  EXPECT_EQ(machine.GetState(), 0u);
}
