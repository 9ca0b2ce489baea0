// The forced states: take-off (6), hover entry (7) and landing (8).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flight/control/control.h"
#include "tests/flight/states/ctrl_states_fixture.h"

namespace ctrl_test {
namespace {

// Starts each test with the take-off forced over the hovering state, so ending the forcing leaves
// the machine in hovering. The start bit is held, because releasing it aborts the take-off. The
// thrust is still 0 from the base SetUp, below the hover thrust of 155, so the spin-up phase
// doesn't end on its first step.
class TakeoffTest : public CtrlStatesTest {
 protected:
  void SetUp() override {
    CtrlStatesTest::SetUp();
    input(kNeutral | kStart);
    control_context.hover_thrust = 155.0f;
    place(kCtrlStateHovering, kCtrlStateTakeoff);
  }
};

// A thrust of 100 against a hover thrust of 155 keeps phase 0, and reaching exactly 155 is enough
// to move on. The phase number is also the minor code, checked here one step after the change: 6
// << 16 | 1.
TEST_F(TakeoffTest, SpinUpLastsUntilTheThrustReachesHoverThrust) {
  control_context.thrust = 100.0f;
  step();
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateTakeoff);
  EXPECT_EQ(control_context.takeoff_phase, 0);
  EXPECT_EQ(reported(), 6u << 16);
  control_context.thrust = 155.0f;
  step();
  EXPECT_EQ(control_context.takeoff_phase, 1);
  step();
  EXPECT_EQ(reported(), 6u << 16 | 1);
}

// The climb has to be faster than 190 mm/s upwards: -191 ends the spin-up and -190 doesn't. A raw
// echo of 0 makes even -500 count for nothing, and a descent of 191 isn't mistaken for a climb
// because the sign matters.
TEST_F(TakeoffTest, SpinUpEndsEarlyOnAClimbSeenWithAnEcho) {
  struct climb_case_t {
    float vertical_speed;  // mm/s, positive down
    int32_t echo;
    int32_t phase;
  };
  const climb_case_t cases[] = {
      {-191.0f, 300, 1}, {-190.0f, 300, 0}, {-500.0f, 0, 0}, {191.0f, 300, 0}};
  for (const climb_case_t& c : cases) {
    SCOPED_TRACE(c.vertical_speed);
    // A case that ended the spin-up leaves takeoff_phase at 1, so the whole fixture is set up
    // again before the next one. The thrust returns to 0 too, which leaves the climb as the only
    // possible trigger.
    SetUp();
    kelvane_state_record.velocity[2] = c.vertical_speed;
    kelvane_state_record.ultrasound_raw = c.echo;
    step();
    EXPECT_EQ(control_context.takeoff_phase, c.phase);
  }
}

// The climb holds through step 300 and ends on step 301, about 1.5 s at 5 ms a step. The phase
// goes back to 0 for the next take-off, and the LED call comes only with the end, not during the
// climb.
TEST_F(TakeoffTest, ClimbEndsAfter300StepsIntoHovering) {
  control_context.takeoff_phase = 1;
  step(300);
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateTakeoff);
  EXPECT_TRUE(fakes().leds.empty());
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateHovering);
  EXPECT_EQ(control_context.takeoff_phase, 0);
  EXPECT_EQ(fakes().leds, (std::vector<led_call_t>{{6, 0.5f, 0, 0}}));
}

// Only 11 climb steps have run here, far from the 300-step limit, so it is the up bit that ends
// the take-off.
TEST_F(TakeoffTest, ClimbEndsOnAVerticalInput) {
  control_context.takeoff_phase = 1;
  step(10);
  input(kNeutral | kStart | kUp);
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateHovering);
}

// In phase 0 a released start drops the forcing and sets the landed state in the same step, with
// no landing state in between. Compare the release during the climb, which has to force a landing.
TEST_F(TakeoffTest, ReleaseDuringSpinUpGoesStraightToLanded) {
  step(5);
  input(kNeutral);
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
  EXPECT_EQ(control_context.takeoff_phase, 0);
}

// From phase 1 on the release forces the landing over the landed state, so the machine is in
// landed once the touchdown ends the forcing. The phase is cleared here as well, or the next
// take-off would start in the climb.
TEST_F(TakeoffTest, ReleaseDuringClimbLands) {
  control_context.takeoff_phase = 1;
  step(5);
  input(kNeutral);
  step();
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateLanding);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
  EXPECT_EQ(control_context.takeoff_phase, 0);
}

// The start bit stays held, so the battery reason alone turns the climb into a landing.
TEST_F(TakeoffTest, BatteryEmergencyDuringClimbLands) {
  control_context.takeoff_phase = 1;
  step();
  emergency_raise(kEmergencyBattery, "test", 1);
  step();
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateLanding);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
}

// A phase that is neither 0 nor 1 doesn't advance, even with a thrust of 200 above the hover
// thrust of 155, and it isn't reset to 0 either.
TEST_F(TakeoffTest, UnknownPhaseKeepsSpinningUp) {
  control_context.takeoff_phase = 5;
  control_context.thrust = 200.0f;
  step(3);
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateTakeoff);
  EXPECT_EQ(control_context.takeoff_phase, 5);
}

// From the ground on the start bit, through the spin-up of the real laws and
// the climb, into hovering.
TEST_F(CtrlStatesTest, StartBitTakesOffThroughSpinUpAndClimbIntoHover) {
  place(kCtrlStateInit);
  step(3);
  ASSERT_EQ(ctrl_fsm.state, kCtrlStateLanded);
  // Without this bit the hovering state would hand over to flying, and the final check for
  // hovering would fail.
  bits(STATE_CAMERA_VELOCITY, true);
  input(kNeutral | kStart);
  std::vector<uint32_t> majors;
  int steps = 0;
  // Only changes of the major code are recorded, so the list reads as the path taken: landed,
  // take-off, hovering. The empty test has to come before back(), which is undefined on an empty
  // vector.
  while (steps < 4000 && (majors.empty() || majors.back() != kCtrlStateHovering)) {
    step();
    ++steps;
    const uint32_t major = reported() >> 16;
    if (majors.empty() || majors.back() != major) {
      majors.push_back(major);
    }
  }
  EXPECT_EQ(majors, (std::vector<uint32_t>{2, 6, 4}));
  step(100);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateHovering);
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_GE(control_context.thrust, 150.0f);
  // The spin-up takes about 3 s and the climb 1.5 s.
  EXPECT_GT(steps, 300);
  // The upper bound equals the cap of the loop, so a run that never reaches hovering fails here
  // instead of looping forever.
  EXPECT_LT(steps, 4000);
}

// Forces the hover entry over hovering, with the start held and both the camera velocity and the
// altitude valid, so that neither a landing nor a missing measurement cuts the braking short.
class HoverEntryTest : public CtrlStatesTest {
 protected:
  void SetUp() override {
    CtrlStatesTest::SetUp();
    input(kNeutral | kStart);
    bits(STATE_CAMERA_VELOCITY | STATE_ALTITUDE_OK, true);
    kelvane_state_record.altitude_ctrl = 1000;
    place(kCtrlStateHovering, kCtrlStateHoverEntry);
  }
};

// The tilt ends the braking after 10 steps, well before any duration has run out. The reported
// major is still 7 because the hover entry is what ran in this step.
TEST_F(HoverEntryTest, CommandedPilotReturnsToFlyingAtOnce) {
  step(10);
  input(kStart | kPitchForward);
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateFlying);
  EXPECT_EQ(control_context.braking_time, 0.0f);
  EXPECT_EQ(reported(), 7u << 16);
}

struct braking_case_t {
  int32_t without_shell;
  float vx;
  float vy;
  float duration;
};

TEST_F(HoverEntryTest, BrakesForTheDurationItsSpeedAndHullAsk) {
  const braking_case_t cases[] = {
      {1, 6000.0f, 6000.0f, 0.7f}, {0, 5000.0f, 0.0f, 2.2f},  {0, 0.0f, 5000.0f, 2.2f},
      {0, 4999.0f, 0.0f, 1.5f},    {0, -6000.0f, 0.0f, 1.5f},
  };
  for (const braking_case_t& c : cases) {
    SCOPED_TRACE(c.duration);
    SetUp();
    config_record.flight_without_shell = c.without_shell;
    kelvane_state_record.velocity[0] = c.vx;
    kelvane_state_record.velocity[1] = c.vy;
    int steps = 0;
    while (ctrl_fsm.forced == kCtrlStateHoverEntry && steps < 1000) {
      step();
      ++steps;
    }
    EXPECT_FLOAT_EQ(control_braking_duration, c.duration);
    // At 5 ms a step, 0.7 s is 140 steps, 1.5 s is 300 and 2.2 s is 440. One step of slack absorbs
    // the rounding of the summed float time.
    EXPECT_NEAR(steps, c.duration / 0.005f, 1.0f);
    EXPECT_EQ(ctrl_fsm.state, kCtrlStateHovering);
    EXPECT_EQ(control_context.theta_ref, 0.0f);
    EXPECT_EQ(control_context.phi_ref, 0.0f);
    EXPECT_EQ(control_context.braking_time, 0.0f);
  }
}

// Forces the landing over the landed state with everything ready for touchdown in a single step: a
// valid altitude of 200, inside the default window of 250, and almost no base thrust. Each test
// then spoils one of these conditions.
class LandingTest : public CtrlStatesTest {
 protected:
  void SetUp() override {
    CtrlStatesTest::SetUp();
    bits(STATE_ALTITUDE_OK, true);
    kelvane_state_record.altitude_ctrl = 200;
    // A base thrust this low reads as no lift at all.
    control_context.hover_thrust = 40.0f;
    control_context.trim_theta = 0.01f;
    control_context.trim_phi = -0.02f;
    control_context.input_source = kControlSourceRef;
    place(kCtrlStateLanded, kCtrlStateLanding);
  }
};

// The animation is started first to show that touchdown also cancels a running one. The reference
// input source set by the fixture is what lets the trims be stored, and the base thrust is saved
// beside them.
TEST_F(LandingTest, TouchdownStopsTheMotorsAndKeepsTheTrims) {
  anim_start(6, 5);
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(reported(), 8u << 16);
  for (const int32_t command : control_context.motor_pwm) {
    EXPECT_EQ(command, 0);
  }
  EXPECT_EQ(fakes().leds, (std::vector<led_call_t>{{1, 2.0f, 0, 0}}));
  EXPECT_EQ(anim_get_duration(), 0);
  EXPECT_EQ(ctrl_states.landing_count, 0);
  const float* saved = kelvane_state_record.user_trims.payload.trims;
  EXPECT_EQ(saved[0], 0.01f);
  EXPECT_EQ(saved[1], -0.02f);
  EXPECT_EQ(saved[kTrimsGazWithShell], 40.0f);
  step();
  EXPECT_EQ(reported(), 2u << 16);
}

// With the other input source the stored 0.5 survives touchdown, although the context holds a trim
// of 0.01.
TEST_F(LandingTest, SteeredFlightKeepsTheStoredTrims) {
  control_context.input_source = kControlSourcePcmd;
  kelvane_state_record.user_trims.payload.trims[0] = 0.5f;
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
  EXPECT_EQ(kelvane_state_record.user_trims.payload.trims[0], 0.5f);
}

// The window includes its limit: 251 keeps the landing going for 200 steps, and 250 ends it on the
// next one.
TEST_F(LandingTest, ControlAltitudeAboveTheWindowNeverTouchesDown) {
  kelvane_state_record.altitude_ctrl = 251;
  step(200);
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateLanding);
  kelvane_state_record.altitude_ctrl = 250;
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
}

// An altitude of 300 would be refused by the default limit of 250, so a touchdown shows that the
// last parameter is in use.
TEST_F(LandingTest, TouchdownWindowIsTheProgramsOwn) {
  const ctrl_states_params_t params{{7, 10.0f, 0}, 899999, 300.0f};
  ctrl_states_set_params(&params);
  kelvane_state_record.altitude_ctrl = 300;
  step();
  EXPECT_EQ(ctrl_fsm.forced, 0);
}

// The altitude still reads 200, inside the window, but without its valid bit it must not count as
// a touchdown. The landing moves to phase 1, which is also its minor code.
TEST_F(LandingTest, LostEchoRunsTheThrustCutWithoutTouchdown) {
  bits(STATE_ALTITUDE_OK, false);
  step(20);
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateLanding);
  EXPECT_EQ(reported(), 8u << 16 | 1);
  EXPECT_EQ(ctrl_states.landing_phase, 1);
  EXPECT_EQ(fakes().leds.size(), 1u);  // on the first step only
}

// The first step stores 900 while the echo is valid. The 100 written afterwards has no valid bit
// and is ignored, so the fallback descent in phase 2 still sees 900, above the window, and keeps
// landing.
TEST_F(LandingTest, AltitudeLastSeenWithTheEchoDecidesAfterItIsLost) {
  kelvane_state_record.altitude_ctrl = 900;
  bits(STATE_ALTITUDE_OK, true);
  step();
  bits(STATE_ALTITUDE_OK, false);
  kelvane_state_record.altitude_ctrl = 100;
  // Presetting the counter saves running the whole wait, 6000 steps for 30 s at 5 ms.
  ctrl_states.landing_count = kCtrlLandingFallbackSteps;
  step(5);
  EXPECT_EQ(reported(), 8u << 16 | 2);
  EXPECT_EQ(ctrl_fsm.forced, kCtrlStateLanding);
}

// The counterpart of the test above: with a last seen altitude of 200 the fallback step reaches
// phase 2 and touches down at once. The altitude is written after the ten steps so that it is the
// value the fallback step reads.
TEST_F(LandingTest, FallbackDescentAfter30SecondsStillTouchesDown) {
  bits(STATE_ALTITUDE_OK, false);
  step(10);
  ctrl_states.landing_altitude = 200.0f;
  ctrl_states.landing_count = kCtrlLandingFallbackSteps;
  step();
  EXPECT_EQ(ctrl_states.landing_phase, 2);
  EXPECT_EQ(ctrl_fsm.forced, 0);
}

// The land command in the first hovering step with CONTROL:manual_trim set
// ends on the ground with the motors stopped, not back in the flying state.
TEST_F(LandingTest, LandingFromHoverWithManualTrimEndsLanded) {
  config_record.manual_trim = 1;
  bits(STATE_CAMERA_VELOCITY, true);
  input(kNeutral);
  // Entered afresh, so this step also runs the entry code of hovering, and the released start must
  // still win over the manual trim.
  place(kCtrlStateHovering, 0, true);
  step();
  ASSERT_EQ(ctrl_fsm.forced, kCtrlStateLanding);
  control_context.hover_thrust = 40.0f;  // the hovering step may have adapted it
  step();
  ASSERT_EQ(ctrl_fsm.forced, 0);
  // The very next step is on the ground, not a flying step with the motors on.
  step();
  EXPECT_EQ(reported(), 2u << 16);
  EXPECT_EQ(ctrl_fsm.state, kCtrlStateLanded);
  for (const int32_t command : control_context.motor_pwm) {
    EXPECT_EQ(command, 0);
  }
}

}  // namespace
}  // namespace ctrl_test
