// Altitude and vertical-speed loops: the spin-up ramp, the hover-thrust
// adaptation, tilt compensation, the reference modes, the ceiling and the
// touchdown detector.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/flight/control/control_fixture.h"

namespace {

constexpr float kVzMax = 700.0f;

// Adds a full control_reset to the common setup, so the tests start with a hover thrust of 155, a
// pause of 24 ticks and the ramp at rest.
class Vertical : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    control_reset(c_, 1);
  }
  // Returns a reference, so a test can plant a value in the vertical reference as well as read it.
  float& vc() { return control_altitude_reference_state.vc; }
};

// From rest the ramp adds 4 every 10 steps, holds for the pause once it is
// above the floor, then climbs on; the first tick comes at once.
TEST_F(Vertical, SpinUpRampClimbsPausesAboveTheFloorThenClimbsOn) {
  std::vector<float> ticks;  // thrust after each tick
  int steps = 0;
  // The step limit keeps a ramp that never reaches the hover thrust from hanging the test; the
  // check on the number of ticks then reports it.
  while (c_->thrust < c_->hover_thrust && steps < 2000) {
    control_vz_loop(c_, 0);
    if (steps % 10 == 0) {
      ticks.push_back(c_->thrust);
    }
    ++steps;
  }
  // The checks below index up to 62, so a short run must stop here and not read past the end.
  ASSERT_GE(ticks.size(), 63u);
  EXPECT_EQ(ticks[0], 4.0f);
  EXPECT_EQ(ticks[17], 72.0f);  // first above the floor of 70
  EXPECT_EQ(ticks[18], 72.0f);  // 24 ticks of pause
  EXPECT_EQ(ticks[41], 72.0f);
  EXPECT_EQ(ticks[42], 76.0f);
  // Twenty more ticks of 4 after 76 reach 156, the first value above 155. Tick 62 falls on step
  // 620, which makes 621 steps in all.
  EXPECT_EQ(ticks[62], 156.0f);
  EXPECT_EQ(steps, 621);  // about 3.1 s to the hover thrust
  EXPECT_EQ(c_->spinup_pause, 0);
  EXPECT_EQ(c_->vz_out, 0.0f);

  // Above 180 the ramp slows to 1 per tick.
  c_->thrust = 178.0f;
  // A countdown of 1 makes the next call a tick without running the nine steps between. 178 is
  // still below 180 and takes the full 4; 182 is above and takes 1.
  control_vz_state.spinup_countdown = 1;
  control_vz_loop(c_, 0);
  EXPECT_EQ(c_->thrust, 182.0f);
  control_vz_state.spinup_countdown = 1;
  control_vz_loop(c_, 0);
  EXPECT_EQ(c_->thrust, 183.0f);
}

// The tilt factor divides the ramp value itself at every step.
TEST_F(Vertical, SpinUpRampIsDividedByTheTiltFactorStepAfterStep) {
  c_->theta_ref = 0.1f;
  const float c = std::cos(0.1f) * std::cos(0.0f);
  control_vz_loop(c_, 0);
  EXPECT_FLOAT_EQ(c_->thrust, 4.0f / c);
  control_vz_loop(c_, 0);
  // No tick falls on this second step, yet the thrust grows again, from 4.0201 to 4.0402, because
  // the divided value is stored and divided once more.
  EXPECT_FLOAT_EQ(c_->thrust, 4.0f / c / c);
}

// hover_theta enters both cosines and hover_phi neither: in the second row the angles are 0.2 +
// 0.05 and 0.1 + 0.05, and the 0.3 leaves no trace. Code that changes this sum must change the
// expected factors.
TEST_F(Vertical, TiltCompensationAddsTheHoverPitchToBothFactorsAndKeepsAHalf) {
  struct Row {
    float theta_ref, phi_ref, hover_theta, hover_phi;
    float factor;
  };
  const Row rows[] = {
      {0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
      {0.2f, 0.1f, 0.05f, 0.3f, std::cos(0.25f) * std::cos(0.15f)},
      {1.0f, 0.0f, 0.5f, 0.0f, 0.5f},  // cos(1.5) cos(0.5) is 0.06
      {0.0f, 0.0f, 1.6f, 0.0f, 0.5f},  // past pi/2 the product turns negative
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.factor);
    c_->theta_ref = row.theta_ref;
    c_->phi_ref = row.phi_ref;
    c_->hover_theta = row.hover_theta;
    c_->hover_phi = row.hover_phi;
    c_->hover_thrust = 150.0f;
    c_->thrust_cmd = 20.0f;
    control_vz_loop(c_, 2);
    // With the factor held at 0.5 this is 300, above the 200 that VerticalTermsAreLimited expects,
    // so the limit acts on the hover thrust before the division. The lower bound on the factor
    // keeps the result from growing without end near 90 degrees.
    EXPECT_FLOAT_EQ(c_->thrust, 150.0f / row.factor);
    EXPECT_FLOAT_EQ(c_->vz_out, 20.0f / row.factor);
  }
}

// At zero tilt the factor is 1, so the limits show directly: 255 either way for the vertical
// command and 200 for the thrust.
TEST_F(Vertical, VerticalTermsAreLimited) {
  struct Row {
    float command, hover, vz_out, thrust;
  };
  const Row rows[] = {
      {300.0f, 150.0f, 255.0f, 150.0f},
      {-300.0f, 150.0f, -255.0f, 150.0f},
      {0.0f, 250.0f, 0.0f, 200.0f},
  };
  for (const Row& row : rows) {
    c_->thrust_cmd = row.command;
    c_->hover_thrust = row.hover;
    control_vz_loop(c_, 2);
    EXPECT_EQ(c_->vz_out, row.vz_out);
    EXPECT_EQ(c_->thrust, row.thrust);
  }
}

// The integrator stops only when the error pushes further into the saturated side; an error the
// other way must still unwind it. References of 100 and more in size stop it too, while 90 does
// not.
TEST_F(Vertical, VerticalSpeedIntegratorStopsIntoASaturatedMixerAndOnLargeReferences) {
  struct Row {
    const char* name;
    int32_t saturation;
    float vz_ref, vz_down;
    bool integrates;
  };
  const Row rows[] = {
      {"free", 0, 50.0f, 0.0f, true},
      {"saturated low, asking down", -1, -50.0f, 0.0f, false},
      {"saturated low, asking up", -1, 50.0f, 0.0f, true},
      {"saturated high, asking up", 1, 50.0f, 0.0f, false},
      {"saturated high, asking down", 1, 0.0f, -40.0f, true},
      {"large reference", 0, 100.0f, 0.0f, false},
      {"large descent reference", 0, -150.0f, 0.0f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed in each row, because the loop would otherwise carry its state and the integrator from
    // the row before.
    SetUp();
    c_->mix_saturation = row.saturation;
    c_->vz_ref = row.vz_ref;
    vertical_speed(row.vz_down);
    c_->int_vz = 1.0f;
    control_vz_loop(c_, 3);
    // vz_ref is positive upwards and the measured speed positive downwards, so the error is their
    // sum: climbing at 40 with a reference of 0 gives -40.
    const float e = row.vz_ref + row.vz_down;
    const float vz_ki = 50.0f / 1024.0f;
    // For an error of 50 the step is 0.0488 * 0.005 * 50 = 0.0122.
    EXPECT_FLOAT_EQ(c_->int_vz, row.integrates ? 1.0f + vz_ki * 0.005f * e : 1.0f);
    EXPECT_FLOAT_EQ(c_->vz_out, (100.0f / 1024.0f) * e + c_->int_vz);
  }
  c_->mix_saturation = 0;
  c_->vz_ref = 90.0f;
  // One step adds about 0.022, which would give 50.012; the integrator has to stop at exactly 50.
  c_->int_vz = 49.99f;
  control_vz_loop(c_, 3);
  EXPECT_EQ(c_->int_vz, 50.0f);
}

// After the spin-up and a hold-off of 300 steps the hover thrust follows
// the vertical command; it stays in 135..170 and freezes after 1000 steps
// in the band.
TEST_F(Vertical, HoverThrustAdaptsInItsBandFromItsStartAndThenFreezes) {
  EXPECT_EQ(c_->hover_thrust, 155.0f);
  // The end of a spin-up: the ramp has reached the hover thrust.
  c_->thrust = 155.0f;
  // Keeps a ramp tick from falling on the next call, so the thrust stays at 155 and is seen as a
  // finished spin-up.
  control_vz_state.spinup_countdown = 5;
  control_vz_loop(c_, 0);
  c_->thrust_cmd = 0.5f;
  for (int i = 0; i < 300; ++i) {
    // The request is set again before each call, because the loop clears it when it has served it;
    // the ASSERT further down checks this.
    c_->hover_thrust_adapt = 1;
    control_vz_loop(c_, 2);
  }
  EXPECT_EQ(c_->hover_thrust, 155.0f);

  for (int i = 0; i < 1000; ++i) {
    c_->hover_thrust_adapt = 1;
    control_vz_loop(c_, 2);
    ASSERT_EQ(c_->hover_thrust_adapt, 0);
  }
  // 0.0025 / k per step, k growing from 0.5 by 0.001: about 0.0025 ln 3 / 0.001.
  EXPECT_NEAR(c_->hover_thrust, 155.0f + 2.7465f, 0.01f);
  // The step after the thousandth freezes it.
  c_->hover_thrust_adapt = 1;
  control_vz_loop(c_, 2);
  // Read after the extra step, so the comparison below covers only steps taken once the value is
  // frozen.
  const float learnt = c_->hover_thrust;
  for (int i = 0; i < 1000; ++i) {
    c_->hover_thrust_adapt = 1;
    control_vz_loop(c_, 2);
  }
  EXPECT_NEAR(c_->hover_thrust, learnt, 1e-4f);

  struct Row {
    float command;
    float bound;
  };
  // A command of 40 moves the hover thrust by up to 0.4 per step, so 500 steps are far more than
  // the 15 or 20 units to the edge of the band. The value must end on the bound itself.
  for (const Row& row : {Row{40.0f, 170.0f}, Row{-40.0f, 135.0f}}) {
    SCOPED_TRACE(row.bound);
    SetUp();
    control_vz_loop(c_, 0);
    // Skips the wait of 300 steps, and the tracked thrust is set by hand as a spin-up would have
    // left it.
    control_vz_state.holdoff = 0;
    control_vz_state.tracked_thrust = 155.0f;
    c_->thrust_cmd = row.command;
    for (int i = 0; i < 500; ++i) {
      c_->hover_thrust_adapt = 1;
      control_vz_loop(c_, 2);
      ASSERT_GE(c_->hover_thrust, 135.0f);
      ASSERT_LE(c_->hover_thrust, 170.0f);
    }
    EXPECT_EQ(c_->hover_thrust, row.bound);
  }
}

TEST_F(Vertical, HoverThrustHoldsWhileThePilotCommandsOrWithoutTheHoverState) {
  // With the hold-off already over, it cannot be the reason the hover thrust stays put in the
  // three cases below.
  control_vz_state.holdoff = 0;
  c_->thrust_cmd = 10.0f;
  control_vz_loop(c_, 2);  // hover_thrust_adapt is 0
  EXPECT_EQ(c_->hover_thrust, 155.0f);
  ui_set_gaz(1);
  // From here on the adaptation is requested, so the pilot's vertical input alone has to hold it
  // back: first through the input word, then through the command's third float.
  c_->hover_thrust_adapt = 1;
  control_vz_loop(c_, 2);
  EXPECT_EQ(c_->hover_thrust, 155.0f);
  ui_set_gaz(0);
  control_set_pcmd(1, 0, 0, bits(0.1f), 0);
  control_vz_loop(c_, 2);
  EXPECT_EQ(c_->hover_thrust, 155.0f);
}

// Calls without an echo alternate with calls that have one, so the reference may move on only half
// of the 80 calls.
TEST_F(Vertical, TakeOffClimbRaisesTheReferenceOnEachEchoTo500) {
  for (int i = 0; i < 40; ++i) {
    no_echo();
    control_altitude_reference(c_, 0);
    echo(200);
    control_altitude_reference(c_, 0);
  }
  // The value stops one step past 500 and not on it, so 500 is not a hard clamp.
  EXPECT_EQ(c_->alt_ref, 510);
}

// Below 50 only up is accepted and above 3000 only down; 50 and 3000 themselves belong to the
// band. An echo of 0 is treated like one that is too high, so it lets the aircraft go down and not
// up.
TEST_F(Vertical, PilotModeAcceptsOnlyTheWayBackIntoTheAltitudeBand) {
  struct Row {
    int32_t echo;
    int32_t gaz;
    bool accepted;
  };
  const Row rows[] = {
      {30, -1, false},  {30, 1, true},   {0, -1, true},    {0, 1, false},  {3100, 1, false},
      {3100, -1, true}, {1000, 1, true}, {1000, -1, true}, {50, -1, true}, {3000, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.echo << " " << row.gaz);
    // A marker no command produces: a refused input must leave the reference untouched and not set
    // it to zero.
    vc() = 123.0f;
    ui_set_gaz(row.gaz);
    echo(row.echo);
    control_altitude_reference(c_, 4);
    EXPECT_EQ(vc(), row.accepted ? row.gaz * kVzMax : 123.0f);
  }
}

// The command is cut during the first 24 echoes of each 90 and is zero for the rest. Running 180
// echoes shows that the counter wraps and starts a second cycle.
TEST_F(Vertical, ThrustCutCyclesOver90Echoes) {
  for (int32_t forced : {0, kCtrlStateLanding}) {
    SCOPED_TRACE(forced);
    SetUp();
    machine_.forced = forced;
    c_->thrust = 150.0f;
    // The command is a difference from the present thrust, so the cut lands on a fixed level: 100
    // - 150 = -50 normally and 120 - 150 = -30 in a forced landing.
    const float cut = (forced == kCtrlStateLanding ? 120.0f : 100.0f) - 150.0f;
    std::vector<float> commands;
    for (int i = 0; i < 180; ++i) {
      echo(0);
      control_altitude_reference(c_, 5);
      commands.push_back(c_->thrust_cmd);
      EXPECT_EQ(control_altitude_reference_flag, 1);
    }
    for (int i = 0; i < 180; ++i) {
      EXPECT_EQ(commands[i], (i % 90) < 24 ? cut : 0.0f) << i;
    }
  }
}

// The -20 in force is replaced, not used as the start. Three units are lost in 25 echoes, so the
// first one goes before ten echoes have passed.
TEST_F(Vertical, SlowDecreaseStartsAtMinus50AndSinksOneUnitPer10Echoes) {
  c_->thrust_cmd = -20.0f;
  for (int i = 0; i < 25; ++i) {
    echo(0);
    control_altitude_reference(c_, 6);
  }
  EXPECT_EQ(c_->thrust_cmd, -53.0f);
}

// The landing descent is the faster one, 700 against 500, and also leaves the flag at 0. In the
// first case alt_ref takes over the echo of 400.
TEST_F(Vertical, DescentSpeedDependsOnTheLanding) {
  echo(400);
  control_altitude_reference(c_, 1);
  EXPECT_EQ(vc(), -500.0f);
  EXPECT_EQ(control_altitude_reference_flag, 1);
  EXPECT_EQ(c_->alt_ref, 400);
  machine_.forced = kCtrlStateLanding;
  control_altitude_reference(c_, 1);
  EXPECT_EQ(vc(), -700.0f);
  EXPECT_EQ(control_altitude_reference_flag, 0);
}

// A short press of the manual vertical input trims the hover thrust by one
// unit; a long one is a thrust command.
TEST_F(Vertical, ShortManualPressTrimsTheHoverThrust) {
  struct Row {
    int32_t gaz;
    int echoes;
    float trim;
  };
  // The limit lies between 14 and 15 echoes. Both signs are tried on the short side and on the
  // long side.
  const Row rows[] = {{1, 14, 1.0f}, {1, 15, 0.0f}, {-1, 3, -1.0f}, {-1, 40, 0.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.gaz << " x" << row.echoes);
    SetUp();
    ui_set_gaz(row.gaz);
    for (int i = 0; i < row.echoes; ++i) {
      echo(500);
      control_altitude_reference(c_, 7);
    }
    // Even a short press acts as a thrust command while it lasts; whether it was short is known
    // only at the release.
    EXPECT_NE(c_->thrust_cmd, 0.0f);
    ui_set_gaz(0);
    // The call with the input back at neutral is the one that applies the trim, 155 to 156 or 154,
    // and clears the command.
    control_altitude_reference(c_, 7);
    EXPECT_EQ(c_->hover_thrust, 155.0f + row.trim);
    EXPECT_EQ(c_->thrust_cmd, 0.0f);
  }
}

TEST_F(Vertical, PcmdVerticalSpeedDrivesTheReferenceAndTheManualThrust) {
  control_set_pcmd(1, 0, 0, bits(-0.5f), 0);
  echo(500);
  control_altitude_reference(c_, 7);
  EXPECT_FLOAT_EQ(c_->thrust_cmd, -350.0f * 255.0f / (4.0f * kVzMax));  // -31.875
  // One call moves the reference only a small part of the way, to about -1.27 out of -350.
  EXPECT_FLOAT_EQ(c_->vz_ref, -350.0f * 0.0036173365f);
  // The descent mode follows its own command, not the pilot's.
  control_altitude_reference(c_, 1);
  EXPECT_EQ(vc(), -500.0f);
}

// The release build passes its stronger descents as data.
TEST_F(Vertical, AltitudeConstantsArePassedAsData) {
  // Thrust cuts here go down to 125 for 19 echoes, where the defaults in
  // ThrustCutCyclesOver90Echoes give 120 for 24.
  constexpr control_altitude_constants_t kStronger{1.5f, 19, 125.0f, 2.0f, 1.5f};
  control_set_altitude_constants(&kStronger);
  control_set_pcmd(1, 0, 0, bits(-0.5f), 0);
  echo(500);
  control_altitude_reference(c_, 7);
  // Twice the -31.875 the defaults give for the same command; the vertical reference aims at 1.5
  // times -350, which is -525.
  EXPECT_FLOAT_EQ(c_->thrust_cmd, -63.75f);
  EXPECT_FLOAT_EQ(c_->vz_ref, -525.0f * 0.0036173365f);

  control_forget_pcmd();
  ui_set_gaz(-1);
  control_altitude_reference(c_, 4);
  EXPECT_EQ(vc(), -1.5f * kVzMax);

  machine_.forced = kCtrlStateLanding;
  c_->thrust = 150.0f;
  // Counts the echoes with a cut of 125 - 150 = -25 over one full cycle of 90.
  int cut = 0;
  for (int i = 0; i < 90; ++i) {
    control_altitude_reference(c_, 5);
    cut += c_->thrust_cmd == -25.0f ? 1 : 0;
  }
  EXPECT_EQ(cut, 19);
}

// Starting the integrator at the present climb speed keeps vz_ref from dropping when the loop
// takes over a climbing aircraft. Later calls in the same mode integrate as usual.
TEST_F(Vertical, AltitudeIntegratorRestartsFromTheClimbOnAModeChange) {
  c_->alt_ref = 500;
  kelvane_state_record.altitude = 300;
  vertical_speed(-40.0f);  // climbing at 40 mm/s
  control_altitude_integrator(c_, 1);
  EXPECT_EQ(c_->alt_err, 200);
  EXPECT_EQ(c_->int_alt, 40.0f);
  EXPECT_EQ(c_->vz_ref, 430.625f);  // 2000/1024 * 200 + 40
  control_altitude_integrator(c_, 1);
  EXPECT_FLOAT_EQ(c_->int_alt, 40.0f + (400.0f / 1024.0f) * 0.005f * 200.0f);
  // The next step would add 0.39, so this shows the bound of 200.
  c_->int_alt = 199.9f;
  control_altitude_integrator(c_, 1);
  EXPECT_EQ(c_->int_alt, 200.0f);
  // An error of 600 would ask for more than 1170 from the proportional term alone.
  c_->alt_ref = 900;
  control_altitude_integrator(c_, 1);
  EXPECT_EQ(c_->vz_ref, 500.0f);  // the climb is limited
  c_->alt_ref = 500;
  kelvane_state_record.altitude = 600;
  control_altitude_integrator(c_, 1);
  EXPECT_FLOAT_EQ(c_->vz_ref, (2000.0f / 1024.0f) * -100.0f + c_->int_alt);
  // Mode 0 empties the integrator and the error, so the next entry starts again from the measured
  // climb.
  control_altitude_integrator(c_, 0);
  EXPECT_EQ(c_->int_alt, 0.0f);
  EXPECT_EQ(c_->alt_err, 0);
}

// The rows run in order on one state and must not be shuffled. Above 3000 both flags rise; at 2900
// both still hold; at 2850 only near_ceiling is left; at 2849 it goes too. Back at 3000,
// above_ceiling stays down because the limit itself is not above.
TEST_F(Vertical, CeilingTestsWithHysteresisOnlyWithTheAltitudeBit) {
  struct Row {
    bool altitude_ok;
    int32_t altitude;
    int32_t above, near;
  };
  const Row rows[] = {
      {false, 4000, 0, 0}, {true, 3001, 1, 1}, {true, 2900, 1, 1},
      {true, 2850, 0, 1},  {true, 2849, 0, 0}, {true, 3000, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.altitude);
    kelvane_state_record.kelvane_state = row.altitude_ok ? STATE_ALTITUDE_OK : 0;
    kelvane_state_record.altitude_ctrl = row.altitude;
    control_check_altitude_max(c_);
    EXPECT_EQ(c_->above_ceiling, row.above);
    EXPECT_EQ(c_->near_ceiling, row.near);
  }
}

class Touchdown : public ControlFixture {
 protected:
  // The same flag is handed to the detector on each call, so a test sees both its rise and its
  // clearing. -1000 is the steady reading the tests use between the shocks.
  int32_t step(float acc_z) {
    kelvane_state_record.accs[2] = acc_z;
    control_detect_touchdown(&flag_);
    return flag_;
  }
  int32_t flag_ = 0;
};

TEST_F(Touchdown, AJoltDownIsATouchdownAndTheFlagClearsAtTheNextCall) {
  // Gives the detector a steady signal first, so the later jump of 500 stands out against it.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(step(-1000.0f), 0);
  }
  EXPECT_EQ(step(-1500.0f), 1);
  EXPECT_EQ(step(-1500.0f), 0);
  // Going back from -1500 to -1000 is a jump as well, but upwards, and must not count as a
  // touchdown.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(step(-1000.0f), 0);
  }
}

// A spike up (the first contact) blanks the test for 40 steps, so the
// rebound inside that window is not taken for the touchdown.
TEST_F(Touchdown, ASpikeUpBlanksTheNext40Steps) {
  for (int i = 0; i < 20; ++i) {
    step(-1000.0f);
  }
  EXPECT_EQ(step(-500.0f), 0);
  // The swings of 1000 between steps would be taken for a touchdown outside the window. The
  // further spikes up at -500 do not restart it, or the last check would still be blanked.
  for (int i = 0; i < 39; ++i) {
    ASSERT_EQ(step(i % 2 == 0 ? -1500.0f : -500.0f), 0) << i;
  }
  step(-1000.0f);
  EXPECT_EQ(step(-1000.0f), 0);
  // The window has run out by now, so a jolt down is detected again.
  EXPECT_EQ(step(-1600.0f), 1);
}

}  // namespace
