// The normal states' transitions: (state, inputs) -> (next state, forced).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "flight/control/control.h"
#include "tests/flight/states/ctrl_states_fixture.h"

namespace ctrl_test {
namespace {

// One row of the table: the conditions before a single step and the state and forcing expected
// after it.
struct transition_case_t {
  std::string name;
  int32_t state;
  uint32_t word;     // AT*REF input word
  uint32_t bits_on;  // beside STATE_SENSOR_READY
  uint32_t bits_off;
  uint32_t emergency;  // a raised reason, 0 for none
  int32_t manual_trim;
  int32_t next_state;
  int32_t next_forced;
};

// Found by GoogleTest through the namespace of the type, so a failure shows the row's name instead
// of a dump of its bytes.
void PrintTo(const transition_case_t& c, std::ostream* out) {
  *out << c.name;
}

// Joins the fixture with the table, so the machine is reset before each row.
class CtrlTransitionTest : public CtrlStatesTest,
                           public ::testing::WithParamInterface<transition_case_t> {};

// Runs exactly one step, without entry code. The reported major is the state that ran, not the one
// it chose: the row from landed to take-off reports 2 while the machine already holds state 4 with
// 6 forced.
TEST_P(CtrlTransitionTest, GoesToItsNextState) {
  const transition_case_t& c = GetParam();
  input(c.word);
  bits(c.bits_on, true);
  bits(c.bits_off, false);
  if (c.emergency != 0) {
    emergency_raise(c.emergency, "test", 1);
  }
  config_record.manual_trim = c.manual_trim;
  // Placed after the inputs and the emergency, so the row's starting state stands whatever the
  // raise did to the machine.
  place(c.state);
  step();
  EXPECT_EQ(ctrl_fsm.state, c.next_state);
  EXPECT_EQ(ctrl_fsm.forced, c.next_forced);
  EXPECT_EQ(reported() >> 16, static_cast<uint32_t>(c.state));
}

constexpr uint32_t kCam = STATE_CAMERA_VELOCITY;
constexpr uint32_t kLinkLost = STATE_COM_WATCHDOG;
// The two words are combined by OR, which works because the pitch word already carries the neutral
// values of the other fields. OR with the neutral word would turn the pitch field from 2 into 3.
constexpr uint32_t kCommanded = kStart | kPitchForward;

// Neighbouring rows differ in one or two conditions and so pin down which one wins. In flying, for
// example, manual trim alone keeps state 3, but with the link lost as well the machine goes to 4
// with 7 forced. In hovering the same pair leads to flying. The last argument names the tests, and
// GoogleTest needs those names unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Transitions, CtrlTransitionTest,
    ::testing::Values(
        // name, state, word, on, off, emergency, manual trim -> state, forced
        transition_case_t{"InitLands", 1, kNeutral, 0, 0, 0, 0, 2, 0},
        transition_case_t{"LandedWaitsForStart", 2, kNeutral, 0, 0, 0, 0, 2, 0},
        transition_case_t{"LandedTakesOffOnStart", 2, kNeutral | kStart, 0, 0, 0, 0, 4, 6},
        transition_case_t{"LandedRefusesTakeOffOnLowBattery", 2, kNeutral | kStart, STATE_VBAT_LOW,
                          0, 0, 0, 2, 0},
        transition_case_t{"LandedStopsWithoutSensorBoard", 2, kNeutral | kStart, 0,
                          STATE_SENSOR_READY, 0, 0, 0, 0},
        transition_case_t{"LandedStopsOnAnyEmergency", 2, kNeutral | kStart, 0, 0, kEmergencyLink,
                          0, 0, 0},
        transition_case_t{"FlyingLandsOnStartReleased", 3, kNeutral, kCam, 0, 0, 0, 2, 8},
        transition_case_t{"FlyingLandsOnBatteryEmergency", 3, kCommanded, kCam, 0,
                          kEmergencyBattery, 0, 2, 8},
        transition_case_t{"FlyingStaysWithoutCameraVelocity", 3, kNeutral | kStart, 0, 0, 0, 0, 3,
                          0},
        transition_case_t{"FlyingStaysWithoutCameraVelocityAndLink", 3, kNeutral | kStart,
                          kLinkLost, 0, 0, 0, 3, 0},
        transition_case_t{"FlyingStaysOnManualTrim", 3, kNeutral | kStart, kCam, 0, 0, 1, 3, 0},
        transition_case_t{"FlyingHoversOnLinkLoss", 3, kCommanded, kCam | kLinkLost, 0, 0, 0, 4, 7},
        transition_case_t{"FlyingHoversOnLinkLossDespiteManualTrim", 3, kNeutral | kStart,
                          kCam | kLinkLost, 0, 0, 1, 4, 7},
        transition_case_t{"FlyingStaysWhileCommanded", 3, kCommanded, kCam, 0, 0, 0, 3, 0},
        transition_case_t{"FlyingBrakesWhenReleased", 3, kNeutral | kStart, kCam, 0, 0, 0, 4, 7},
        transition_case_t{"HoveringLandsOnStartReleased", 4, kNeutral, kCam, 0, 0, 0, 2, 8},
        transition_case_t{"HoveringLandsOnBatteryEmergency", 4, kNeutral | kStart, kCam, 0,
                          kEmergencyBattery, 0, 2, 8},
        // A forced landing goes back to the landed state whatever else holds.
        transition_case_t{"HoveringLandsDespiteManualTrim", 4, kNeutral, kCam, 0, 0, 1, 2, 8},
        transition_case_t{"HoveringLandsDespiteTilt", 4, kPitchForward, kCam, 0, 0, 0, 2, 8},
        transition_case_t{"HoveringLandsWithoutCameraVelocity", 4, kNeutral, 0, 0, 0, 0, 2, 8},
        transition_case_t{"HoveringFliesWhenCommanded", 4, kCommanded, kCam, 0, 0, 0, 3, 0},
        transition_case_t{"HoveringFliesWithoutCameraVelocity", 4, kNeutral | kStart, 0, 0, 0, 0, 3,
                          0},
        transition_case_t{"HoveringFliesOnManualTrim", 4, kNeutral | kStart, kCam, 0, 0, 1, 3, 0},
        transition_case_t{"HoveringHolds", 4, kNeutral | kStart, kCam, 0, 0, 0, 4, 0},
        transition_case_t{"HoveringHoldsOnLinkLoss", 4, kNeutral | kStart, kLinkLost, 0, 0, 0, 4,
                          0},
        transition_case_t{"HoveringHoldsOnLinkLossDespiteTilt", 4, kCommanded, kCam | kLinkLost, 0,
                          0, 0, 4, 0},
        transition_case_t{"HoveringFliesOnLinkLossWithManualTrim", 4, kNeutral | kStart,
                          kCam | kLinkLost, 0, 0, 1, 3, 0},
        transition_case_t{"PwmStays", 5, kNeutral | kStart, kCam, 0, 0, 0, 5, 0}),
    [](const ::testing::TestParamInfo<transition_case_t>& param) { return param.param.name; });

// The context was zeroed by the fixture, so 155 comes from the init step itself. It is the base
// thrust used when the stored trims can't be believed.
TEST_F(CtrlStatesTest, InitLoadsTheTrimsAndRearmsTheMotors) {
  place(kCtrlStateInit);
  step();
  EXPECT_EQ(control_context.hover_thrust, 155.0f);  // no believable trims
  EXPECT_EQ(fakes().rearm, 1);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
}

// All four bits and a motor command are set beforehand to show that landing in this state wipes
// what a flight left behind. The LED call belongs to the entry, so the second step must not add
// another.
TEST_F(CtrlStatesTest, LandedEntryClearsTheFlightBitsAndShowsItself) {
  bits(STATE_FLYING | STATE_ANGLES_OUT | STATE_CUTOUT | STATE_USER_EMERGENCY, true);
  control_context.motor_pwm[2] = 120;
  place(kCtrlStateLanded, 0, true);
  step();
  EXPECT_EQ(
      kelvane_state_test(STATE_FLYING | STATE_ANGLES_OUT | STATE_CUTOUT | STATE_USER_EMERGENCY), 0);
  EXPECT_EQ(control_context.motor_pwm[2], 0);
  EXPECT_EQ(fakes().leds, (std::vector<led_call_t>{{8, 10.0f, 0, 0}}));
  EXPECT_EQ(reported(), 2u << 16);
  step();
  EXPECT_EQ(fakes().leds.size(), 1u);  // only on entry
}

// The stale count of 77 has to be cleared when the take-off begins, or a later landing would start
// with part of its wait already used up. The state is placed without entry, so the single LED call
// comes from the take-off.
TEST_F(CtrlStatesTest, TakeOffStartsFromTheLandedState) {
  ctrl_states.landing_count = 77;
  input(kNeutral | kStart);
  place(kCtrlStateLanded);
  step();
  EXPECT_EQ(kelvane_state_test(STATE_FLYING), 1);
  EXPECT_EQ(fakes().leds, (std::vector<led_call_t>{{1, 2.0f, 0, 0}}));
  EXPECT_EQ(ctrl_states.landing_count, 0);
  // The take-off runs over the hovering state.
  step();
  EXPECT_EQ(reported(), 6u << 16);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateHovering);
}

// The start bit is held on entry and must be dropped along with its state bit. Otherwise the
// machine would take off again as soon as it returned to landed.
TEST_F(CtrlStatesTest, EmergencyEntryStopsEverything) {
  input(kNeutral | kStart);
  bits(STATE_FLYING, true);
  control_context.motor_pwm[0] = 150;
  place(kCtrlStateEmergency, 0, true);
  step();
  EXPECT_EQ(control_context.motor_pwm[0], 0);
  EXPECT_EQ(ui_get_start(), 0);  // a forced landing of the input
  EXPECT_EQ(kelvane_state_test(STATE_FLYING | STATE_START), 0);
  EXPECT_EQ(fakes().leds, (std::vector<led_call_t>{{7, 10.0f, 0, 0}}));
  EXPECT_EQ(reported(), 0u);
}

// Only the first member differs in effect here: animation 6 replaces the default 7 at the same
// frequency.
TEST_F(CtrlStatesTest, EmergencyEntryAnimationIsTheProgramsOwn) {
  const ctrl_states_params_t params{{6, 10.0f, 0}, 899999, 250.0f};
  ctrl_states_set_params(&params);
  place(kCtrlStateEmergency, 0, true);
  step();
  EXPECT_EQ(fakes().leds, (std::vector<led_call_t>{{6, 10.0f, 0, 0}}));
}

// The reason is raised by the decoder on the rising edge of the bit, which is still set when the
// wait ends. No further input is needed, so the machine leaves by itself on step 202 and clears
// the reasons and the held bit.
TEST_F(CtrlStatesTest, EmergencyLeavesAfter202StepsWithTheBitAlreadySet) {
  input(kNeutral | kEmergencyBit);
  ASSERT_EQ(emergency_get_flags(), kEmergencyUser);
  // Set beforehand so that the last check shows it being cleared, not merely never set.
  bits(STATE_EMERGENCY_HELD, true);
  place(kCtrlStateEmergency, 0, true);
  int steps = 0;
  // The cap turns a state that never ends into a failed count instead of an endless test.
  while (ctrl_fsm.state == kCtrlStateEmergency && steps < 1000) {
    step();
    ++steps;
  }
  EXPECT_EQ(steps, 202);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
  EXPECT_EQ(emergency_get_flags(), 0u);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY_HELD), 0);
}

// The same wait without the bit: after 201 steps the aircraft isn't yet reported as held, and
// after it the machine stays until the pilot acts. Once the wait is over a single step with the
// bit is enough to leave.
TEST_F(CtrlStatesTest, EmergencyIsHeldUntilThePilotSetsTheBit) {
  place(kCtrlStateEmergency, 0, true);
  step(201);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY_HELD), 0);
  step(50);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateEmergency);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY_HELD), 1);
  input(kNeutral | kEmergencyBit);
  step();
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
}

// The steps don't count while the sensor board isn't ready. So 500 of them, more than twice the
// usual wait, leave the counter at 0 even with the pilot's bit set.
TEST_F(CtrlStatesTest, EmergencyWaitsForTheSensorBoard) {
  bits(STATE_SENSOR_READY, false);
  input(kNeutral | kEmergencyBit);
  place(kCtrlStateEmergency, 0, true);
  step(500);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateEmergency);
  EXPECT_EQ(ctrl_states.emergency_count, 0);
}

// One combination of measurements and pilot input, with the minor code it must report. Flying and
// hovering share the type, though only hovering uses the yaw.
struct minor_case_t {
  uint32_t bits;  // STATE_ALTITUDE_OK and STATE_COM_WATCHDOG
  int32_t altitude;
  int32_t near_ceiling;  // without the echo nothing updates it
  bool yaw;
  uint32_t minor;
};

// With a valid altitude the ceiling is judged from the altitude itself, so 3100 gives code 3
// although near_ceiling starts at 0. Without it the remembered flag decides between 1 and 2.
TEST_F(CtrlStatesTest, FlyingMinorCodeFollowsEchoAndCeiling) {
  const minor_case_t cases[] = {
      {STATE_ALTITUDE_OK, 1000, 0, false, 0},
      {STATE_ALTITUDE_OK, 3100, 0, false, 3},
      {0, 1000, 0, false, 1},
      {0, 1000, 1, false, 2},
  };
  for (const minor_case_t& c : cases) {
    SCOPED_TRACE(c.minor);
    // Clears the fake counters and the last minor code, so the call counts below start from 0 for
    // each case.
    SetUp();
    input(kCommanded);
    bits(STATE_CAMERA_VELOCITY | c.bits, true);
    kelvane_state_record.altitude_ctrl = c.altitude;
    control_context.near_ceiling = c.near_ceiling;
    place(kCtrlStateFlying, 0, true);
    step();
    EXPECT_EQ(reported(), 3u << 16 | c.minor);
    // Entry, and a minor code different from the last one (0 at first).
    EXPECT_EQ(fakes().gpio64, c.minor == 0 ? 1 : 2);
    // Nothing has changed since the last step, so the flight-mode line must stay quiet.
    step();
    EXPECT_EQ(fakes().gpio64, c.minor == 0 ? 1 : 2);
  }
}

// With the link up, the code combines echo, ceiling and yaw. With it lost these matter less: a
// valid altitude gives 11 with yaw or near the ceiling alike, and no altitude gives 9. The
// flight-mode line is called once, for the entry, even when the minor code isn't 0, unlike in
// flying.
TEST_F(CtrlStatesTest, HoveringMinorCodeFollowsEchoCeilingYawAndLink) {
  const minor_case_t cases[] = {
      {STATE_ALTITUDE_OK, 1000, 0, false, 0},
      {STATE_ALTITUDE_OK, 1000, 0, true, 1},
      {STATE_ALTITUDE_OK, 3100, 0, false, 4},
      {STATE_ALTITUDE_OK, 3100, 0, true, 5},
      {0, 1000, 0, false, 6},
      {0, 1000, 0, true, 2},
      {0, 1000, 1, false, 7},
      {0, 1000, 1, true, 3},
      {STATE_ALTITUDE_OK | STATE_COM_WATCHDOG, 1000, 0, true, 11},
      {STATE_ALTITUDE_OK | STATE_COM_WATCHDOG, 3100, 0, false, 11},
      {STATE_COM_WATCHDOG, 1000, 1, true, 9},
  };
  for (const minor_case_t& c : cases) {
    SCOPED_TRACE(c.minor);
    SetUp();
    // The start bit keeps the machine from landing in this step. The yaw bit doesn't count as a
    // tilt, so it doesn't lead to flying either.
    input(kNeutral | kStart | (c.yaw ? kYawRight : 0));
    bits(STATE_CAMERA_VELOCITY | c.bits, true);
    kelvane_state_record.altitude_ctrl = c.altitude;
    control_context.near_ceiling = c.near_ceiling;
    place(kCtrlStateHovering, 0, true);
    step();
    EXPECT_EQ(reported(), 4u << 16 | c.minor);
    EXPECT_EQ(ctrl_states.hovering_minor, static_cast<int32_t>(c.minor));
    EXPECT_EQ(fakes().gpio64, 1);
    EXPECT_EQ(ctrl_fsm.state, kCtrlStateHovering);
  }
}

// Without link and echo the hovering state counts; at the limit one step
// reports minor 10 and the count starts over. The echo clears the count,
// and any other minor code restarts it.
TEST_F(CtrlStatesTest, CommunicationLossCountWrapsAtTheProgramsLimit) {
  // A limit of 3 gives three steps with code 9 and then one with code 10, a cycle of four. The
  // default limit would need far too many steps.
  const ctrl_states_params_t params{{7, 10.0f, 0}, 3, 250.0f};
  ctrl_states_set_params(&params);
  input(kNeutral | kStart);
  bits(STATE_COM_WATCHDOG, true);
  place(kCtrlStateHovering);
  std::vector<uint32_t> minors;
  for (int i = 0; i < 8; ++i) {
    step();
    minors.push_back(reported() & 0xFFFF);
  }
  EXPECT_EQ(minors, (std::vector<uint32_t>{9, 9, 9, 10, 9, 9, 9, 10}));

  minors.clear();
  // Brings the count to 2. If the echo didn't clear it, code 10 would follow after a single 9
  // instead of after three.
  step(2);
  bits(STATE_ALTITUDE_OK, true);
  step();
  minors.push_back(reported() & 0xFFFF);
  EXPECT_EQ(ctrl_states.com_loss_count, 0);
  bits(STATE_ALTITUDE_OK, false);
  for (int i = 0; i < 4; ++i) {
    step();
    minors.push_back(reported() & 0xFFFF);
  }
  EXPECT_EQ(minors, (std::vector<uint32_t>{11, 9, 9, 9, 10}));
}

// With the link up the function returns 0 and must leave the caller's values alone, which the -1
// makes visible because no expected result uses it. With the link lost but the altitude valid it
// returns 1 and fills in all three.
TEST_F(CtrlStatesTest, HoverModeSelectLeavesTheLinkedRowsAlone) {
  int32_t minor = -1;
  int32_t reference = -1;
  int32_t vz = -1;
  EXPECT_EQ(control_hover_mode_select(&control_context, &minor, &reference, &vz), 0);
  EXPECT_EQ(minor, -1);
  bits(STATE_COM_WATCHDOG | STATE_ALTITUDE_OK, true);
  control_context.above_ceiling = 1;
  EXPECT_EQ(control_hover_mode_select(&control_context, &minor, &reference, &vz), 1);
  EXPECT_EQ(minor, 11);
  EXPECT_EQ(reference, 1);
  EXPECT_EQ(vz, 3);
}

// A forced state runs in place of the normal one, so a leftover landing would keep the emergency
// state from running. The step at the end proves that the handler of the new state is reached.
TEST_F(CtrlStatesTest, SetStateEndsTheForcing) {
  place(kCtrlStateHovering, kCtrlStateLanding);
  ctrl_set_state(kCtrlStateEmergency);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateEmergency);
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(ctrl_get_state(), kCtrlStateEmergency);
  EXPECT_EQ(control_machine_state(), kCtrlStateEmergency);
  step();
  EXPECT_EQ(reported(), 0u);  // the emergency handler ran
}

// The motor command of 99 has to survive the entry and the steps after it, since here the commands
// come from elsewhere.
TEST_F(CtrlStatesTest, PwmStateSendsNothingItself) {
  control_context.motor_pwm[1] = 99;
  place(kCtrlStatePwm, 0, true);
  step(3);
  EXPECT_EQ(control_context.motor_pwm[1], 99);
  EXPECT_EQ(reported(), 5u << 16);
}

}  // namespace
}  // namespace ctrl_test

namespace ctrl_test {
namespace {

// The emergency module drives the machine through ctrl_set_state: a raise
// in flight stops it, the pilot's acknowledgement clears the reasons and
// re-arms the motors, and the landed state follows.
TEST_F(CtrlStatesTest, EmergencyRaisedInFlightStopsAndReturnsToLanded) {
  const emergency_links_t links{ctrl_set_state, ctrl_get_state, fake_rearm};
  // These links are global and the fixture doesn't reset them, so the test takes them out again at
  // its end.
  emergency_set_links(&links);
  input(kNeutral | kStart);
  bits(STATE_CAMERA_VELOCITY, true);
  // The hover entry is forced to show that a raise ends the forcing as well as changing the state.
  place(kCtrlStateHovering, kCtrlStateHoverEntry);
  step();
  emergency_raise(kEmergencyAngles, "test", 1);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateEmergency);
  EXPECT_EQ(ctrl_fsm.forced, 0);
  // Longer than the wait of 202 steps. With no acknowledgement from the pilot the machine is held
  // and the reason stays raised.
  step(205);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateEmergency);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY_HELD), 1);
  // The decoder raises the user reason on this edge, and the next step clears it together with the
  // angles reason. The re-arm count of 1 shows that the motors are re-armed once for the whole
  // sequence.
  input(kNeutral | kEmergencyBit);
  step();
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
  EXPECT_EQ(emergency_get_flags(), 0u);
  EXPECT_EQ(fakes().rearm, 1);
  step();
  EXPECT_EQ(reported(), 2u << 16);
  emergency_set_links(nullptr);
}

}  // namespace
}  // namespace ctrl_test
