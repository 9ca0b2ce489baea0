/*
 * Drives a state machine whose handlers return values queued by each test, then checks which
 * handlers ran and how the state fields moved. The fixture fills the handler slots from one
 * template and binds the script as the context through state_machine_init, so a handler can find
 * its queue and log its call. A test writes the fields and queues directly, steps the machine and
 * compares the outcome. The last tests do without the fixture and look at init alone.
 */
#include "platform/os/state_machine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// What each handler returns, and the handlers called so far.
struct Script {
  std::array<std::vector<int32_t>, kStateMachineMaxStates> results;
  std::vector<int32_t> calls;
};

// A handler receives nothing but the context, so the state number has to be part of the function
// itself for slot n to log n.
template <int32_t kState>
int32_t scripted_handler(void* context) {
  auto* script = static_cast<Script*>(context);
  script->calls.push_back(kState);
  auto& results = script->results[kState];
  // A state with nothing queued returns itself, so it stays put without any scripting.
  if (results.empty()) {
    return kState;
  }
  int32_t next = results.front();
  results.erase(results.begin());
  return next;
}

template <size_t... kStates>
state_machine_t scripted_machine(std::index_sequence<kStates...>) {
  return state_machine_t{1, 0, 0, 0, nullptr, nullptr, {&scripted_handler<kStates>...}};
}

class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = scripted_machine(std::make_index_sequence<kStateMachineMaxStates>{});
    ASSERT_EQ(state_machine_init(&machine_, &script_), 0);
  }
  Script script_;
  state_machine_t machine_{};
};

TEST_F(StateMachineTest, NormalStepMovesToTheHandlersResult) {
  script_.results[1] = {2};
  EXPECT_EQ(state_machine_step(&machine_), 0);
  EXPECT_EQ(script_.calls, std::vector<int32_t>{1});
  EXPECT_EQ(machine_.state, 2);
  EXPECT_EQ(machine_.previous, 1);
  EXPECT_EQ(machine_.last_different, 1);
}

// State 3 has no script and returns 3. The step still writes 3 to previous, but last_different
// keeps 7 because the state did not change.
TEST_F(StateMachineTest, HandlerReturningItsOwnStateKeepsLastDifferent) {
  machine_.state = 3;
  machine_.last_different = 7;
  machine_.previous = 5;
  EXPECT_EQ(state_machine_step(&machine_), 0);
  EXPECT_EQ(machine_.state, 3);
  EXPECT_EQ(machine_.previous, 3);
  EXPECT_EQ(machine_.last_different, 7);
}

// Handler 6 gives 7, handler 7 gives 0, and 0 ends the forcing. In a forced step previous takes
// the value returned, 7 and then 0, whereas a normal step stores the state that ran.
TEST_F(StateMachineTest, ForcedStateRunsInsteadUntilItReturnsZero) {
  machine_.state = 4;
  machine_.last_different = 2;
  machine_.forced = 6;
  script_.results[6] = {7};
  script_.results[7] = {0};
  EXPECT_EQ(state_machine_step(&machine_), 0);
  EXPECT_EQ(machine_.forced, 7);
  EXPECT_EQ(machine_.previous, 7);
  EXPECT_EQ(state_machine_step(&machine_), 0);
  EXPECT_EQ(machine_.forced, 0);
  EXPECT_EQ(machine_.previous, 0);
  // The normal state was kept underneath.
  EXPECT_EQ(machine_.state, 4);
  EXPECT_EQ(machine_.last_different, 2);
  EXPECT_EQ(state_machine_step(&machine_), 0);
  EXPECT_EQ(script_.calls, (std::vector<int32_t>{6, 7, 4}));
}

TEST_F(StateMachineTest, NegativeForcedStateIsNoForcing) {
  machine_.state = 2;
  machine_.forced = -1;
  EXPECT_EQ(state_machine_step(&machine_), 0);
  EXPECT_EQ(script_.calls, std::vector<int32_t>{2});
  EXPECT_EQ(machine_.forced, -1);
}

TEST_F(StateMachineTest, StateZeroOrBelowRunsResetHandlerAndReportsIt) {
  for (int32_t state : {0, -3}) {
    SCOPED_TRACE(state);
    script_.calls.clear();
    machine_.state = state;
    machine_.last_different = 9;
    // Queued again in each round because the handler removes the result it returns.
    script_.results[0] = {1};
    EXPECT_EQ(state_machine_step(&machine_), -1);
    EXPECT_EQ(script_.calls, std::vector<int32_t>{0});
    EXPECT_EQ(machine_.state, 1);
    EXPECT_EQ(machine_.previous, state);
    EXPECT_EQ(machine_.last_different, 9);
  }
}

int32_t g_init_result = 0;
void* g_init_context = nullptr;

int32_t recording_init(void* context) {
  g_init_context = context;
  return g_init_result;
}

// 0x10000 has zero low bits and so counts as success, while 0x10001 and -1 do not. The caller gets
// the full result either way.
TEST(StateMachineInit, OnlyTheLow16BitsOfTheInitResultTellFailure) {
  struct Row {
    int32_t result;
    bool bound;
  };
  constexpr std::array kRows = {Row{0, true}, Row{0x10000, true}, Row{1, false},
                                Row{0x10001, false}, Row{-1, false}};
  int context = 0;
  int earlier = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.result);
    state_machine_t machine{};
    // An earlier context shows that a failed init sets the field to null instead of leaving it as
    // it was.
    machine.context = &earlier;
    machine.init = recording_init;
    g_init_result = row.result;
    g_init_context = nullptr;
    EXPECT_EQ(state_machine_init(&machine, &context), row.result);
    EXPECT_EQ(g_init_context, &context);
    EXPECT_EQ(machine.context, row.bound ? &context : nullptr);
  }
}

TEST(StateMachineInit, WithoutCallbackBindsAndReturnsZero) {
  state_machine_t machine{};
  int context = 0;
  EXPECT_EQ(state_machine_init(&machine, &context), 0);
  EXPECT_EQ(machine.context, &context);
}

}  // namespace
