// Set-points, gains and the Euler references.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/flight/control/control_fixture.h"

namespace {

// Angles are in radians and rates in radians per second: 0.2094 is 12 degrees, 0.3491 is 20
// degrees and 1.7453 is 100 degrees per second. The expected values below are built from these, so
// a change of the loaded defaults must be made here too.
constexpr float kAngleMax = 0.209439516f;  // CONTROL:euler_angle_max at load
constexpr float kTiltFull = 0.34906584f;   // CONTROL:control_iphone_tilt at load
constexpr float kVzMax = 700.0f;           // CONTROL:control_vz_max at load
constexpr float kYawMax = 1.74532926f;     // CONTROL:control_yaw at load
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using References = ControlFixture;

// Holds the four values in the order control_set_pcmd takes them after the flag. They are kept as
// floats here and turned into raw words by bits() at the call.
struct PcmdRow {
  const char* name;
  float roll, pitch, gaz, yaw;
};

// Any float that is not finite drops the whole command: nothing it carries
// reaches the laws.
TEST_F(References, DropsPcmdWhoseFloatsAreNotFinite) {
  const PcmdRow rows[] = {
      {"nan roll", kNaN, 0.1f, 0.1f, 0.1f},
      {"nan pitch", 0.1f, kNaN, 0.1f, 0.1f},
      {"nan gaz", 0.1f, 0.1f, kNaN, 0.1f},
      {"nan yaw", 0.1f, 0.1f, 0.1f, kNaN},
      {"+inf gaz", 0.1f, 0.1f, kInf, 0.1f},
      {"-inf yaw", 0.1f, 0.1f, 0.1f, -kInf},
      {"signalling nan", std::bit_cast<float>(0x7f800001u), 0.0f, 0.0f, 0.0f},
  };
  for (const PcmdRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // The arguments are 32-bit words holding float patterns, so the command has to decode them
    // before it can tell a NaN or an infinity. A refusal returns -1 and must leave the source on
    // kControlSourceRef.
    EXPECT_EQ(control_set_pcmd(1, bits(row.roll), bits(row.pitch), bits(row.gaz), bits(row.yaw)),
              -1);
    EXPECT_EQ(c_->input_source, kControlSourceRef);
    EXPECT_EQ(c_->pcmd_received, 0);
    // Roll is stored as the raw word, hence the comparison with 0u, while vz and yaw_rate are
    // stored as floats already scaled by their maxima.
    EXPECT_EQ(control_pcmd.roll, 0u);
    EXPECT_EQ(control_pcmd.vz, 0.0f);
    EXPECT_EQ(control_pcmd.yaw_rate, 0.0f);
  }
}

TEST_F(References, ClampsHugePcmdSoEveryScaledValueStaysFinite) {
  ASSERT_EQ(control_set_pcmd(1, bits(3e38f), bits(-1e20f), bits(1e30f), bits(-3e38f)), 0);
  EXPECT_EQ(std::bit_cast<float>(control_pcmd.roll), kControlPcmdMagnitudeMax);
  EXPECT_EQ(std::bit_cast<float>(control_pcmd.pitch), -kControlPcmdMagnitudeMax);
  EXPECT_FLOAT_EQ(control_pcmd.vz, kControlPcmdMagnitudeMax * kVzMax);
  EXPECT_FLOAT_EQ(control_pcmd.yaw_rate, -kControlPcmdMagnitudeMax * kYawMax);

  // The manual-thrust mode turns the vertical reference into an integer
  // and a thrust command; the whole chain stays finite.
  echo(300);
  machine_.state = kCtrlStateFlying;
  control_step(c_, 1, 7, 0, 2);
  // 700000 is the clamp of 1000 times kVzMax. The command then becomes 63750, far beyond what the
  // motors take, and the vertical loop cuts it to 255 in vz_out.
  EXPECT_FLOAT_EQ(c_->thrust_cmd, 700000.0f * 255.0f / (4.0f * kVzMax));
  EXPECT_EQ(c_->vz_out, 255.0f);
  EXPECT_TRUE(std::isfinite(c_->vz_ref));
  EXPECT_TRUE(std::isfinite(c_->r_ref));
  EXPECT_TRUE(std::isfinite(c_->psi_ref));
  // Even with such inputs the motors stay between the floor and the ceiling the mixer tests use.
  for (int32_t pwm : c_->motor_pwm) {
    EXPECT_GE(pwm, 70);
    EXPECT_LE(pwm, 255);
  }
}

TEST_F(References, StoresPcmdAndSelectsItsSource) {
  // Four different values with mixed signs, so that two swapped arguments would be noticed.
  ASSERT_EQ(control_set_pcmd(1, bits(0.1f), bits(-0.2f), bits(0.5f), bits(-0.25f)), 0);
  EXPECT_EQ(c_->input_source, kControlSourcePcmd);
  EXPECT_EQ(c_->pcmd_received, 1);
  EXPECT_EQ(control_pcmd.flag, 1);
  EXPECT_EQ(std::bit_cast<float>(control_pcmd.roll), 0.1f);
  EXPECT_EQ(std::bit_cast<float>(control_pcmd.pitch), -0.2f);
  // 0.5 of 700 gives 350, and -0.25 of 1.745 gives about -0.436 rad/s.
  EXPECT_FLOAT_EQ(control_pcmd.vz, 0.5f * kVzMax);
  EXPECT_FLOAT_EQ(control_pcmd.yaw_rate, -0.25f * kYawMax);

  // Forgetting has to hand the source back as well as clear the flags; otherwise the laws would go
  // on reading a command nobody sends.
  control_forget_pcmd();
  EXPECT_EQ(c_->input_source, kControlSourceRef);
  EXPECT_EQ(c_->pcmd_received, 0);
  EXPECT_EQ(control_pcmd.flag, 0);
}

// The phone's tilt maps linearly onto the angle limit and saturates at
// CONTROL:control_iphone_tilt, sign kept.
TEST_F(References, MapsPcmdTiltOntoTheAngleLimit) {
  // The value is the tilt sent in the command and the angle is the reference expected from it:
  // half of 0.349 gives half of 0.2094, and three times the full tilt still gives 0.2094.
  struct Row {
    float value;
    float angle;
  };
  const Row rows[] = {
      {0.0f, 0.0f},
      {kTiltFull, kAngleMax},
      {-kTiltFull, -kAngleMax},
      {kTiltFull / 2.0f, kAngleMax / 2.0f},
      {-kTiltFull / 4.0f, -kAngleMax / 4.0f},
      {3.0f * kTiltFull, kAngleMax},
      {-1000.0f, -kAngleMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    control_set_pcmd(1, bits(0.0f), bits(row.value), 0, 0);
    // One call is enough to reach the angle, since the command's tilt is not filtered. The AT*REF
    // input in the hover test below needs hundreds of steps.
    control_euler_reference(c_, 1);
    EXPECT_FLOAT_EQ(c_->theta_ref, row.angle);
    EXPECT_EQ(c_->phi_ref, 0.0f);
    // The same value goes through roll with pitch at zero, so each axis is shown to drive only its
    // own reference.
    control_set_pcmd(1, bits(row.value), bits(0.0f), 0, 0);
    control_euler_reference(c_, 1);
    EXPECT_FLOAT_EQ(c_->phi_ref, row.angle);
    EXPECT_EQ(c_->theta_ref, 0.0f);
  }
  // The flag at 0 means "hold level", whatever the tilt values.
  control_set_pcmd(0, bits(kTiltFull), bits(kTiltFull), 0, 0);
  control_euler_reference(c_, 1);
  EXPECT_EQ(c_->theta_ref, 0.0f);
  EXPECT_EQ(c_->phi_ref, 0.0f);
}

// Each axis alone is within the limit, 0.2 against 0.2094, but together they make 0.283 rad. Both
// are scaled by 0.74 to about 0.148, so the direction holds; clamping the axes one by one would
// let the whole tilt through.
TEST_F(References, LimitsTheTiltVectorToTheAngleLimitKeepingItsDirection) {
  const float value = 0.2f / kAngleMax * kTiltFull;  // maps to 0.2 rad
  control_set_pcmd(1, bits(value), bits(value), 0, 0);
  control_euler_reference(c_, 1);
  EXPECT_NEAR(std::hypot(c_->theta_ref, c_->phi_ref), kAngleMax, 1e-6f);
  EXPECT_NEAR(c_->theta_ref, c_->phi_ref, 1e-7f);
}

TEST_F(References, AtGainScalesAndLogsTheElevenIntegers) {
  // The order is fixed: pq_kp, r_kp, r_ki, ea_kp, ea_ki, alt_kp, alt_ki, vz_kp, vz_ki, hov_kp,
  // hov_ki. The tests below rely on it when they change word 3, which is ea_kp.
  const int32_t words[kControlGainCount] = {20000, 100000, 10000, 9000, 8000, 2000,
                                            400,   100,    50,    8000, 8000};
  ::testing::internal::CaptureStdout();
  control_set_gains_at(words);
  // The capture is ended before the first check, so that a failure message still reaches the
  // console.
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The hover gains are scaled by 32768 and the others by 1024: 8000 gives 0.2441 here, while 9000
  // gives 8.789 for ea_kp.
  EXPECT_EQ(control_gains.hov_kp, 0.244140625f);
  EXPECT_EQ(control_gains.ea_kp, 8.7890625f);
  EXPECT_EQ(control_gains.r_kp, 100000.0f / 1024.0f);
  // The text is compared character by character, including the long run of spaces and the missing
  // space after "hov_ki =".
  EXPECT_NE(out.find("GAINS AT : pq_kp = 20000, r_kp = 100000, r_ki = 10000, ea_kp = 9000, "
                     "ea_ki = 8000, alt_kp = 2000, alt_ki = 400, vz_kp = 100,                    "
                     "           vz_ki = 50, hov_kp = 8000, hov_ki =8000"),
            std::string::npos)
      << out;
}

// Only the four gains that differ between the two hulls are listed; the test checks the other
// seven against the same constants in both rows.
struct GainSetRow {
  int32_t without_shell;
  float ea_kp, ea_ki, hov_kp, hov_ki;
};

TEST_F(References, BuiltInGainSetsFollowTheHull) {
  const GainSetRow rows[] = {
      {0, 9000.0f / 1024, 8000.0f / 1024, 8000.0f / 32768, 8000.0f / 32768},
      {1, 8000.0f / 1024, 7000.0f / 1024, 7000.0f / 32768, 6000.0f / 32768},
  };
  for (const GainSetRow& row : rows) {
    SCOPED_TRACE(row.without_shell);
    control_default_gains(row.without_shell);
    const control_gains_t& g = control_gains;
    EXPECT_EQ(g.pq_kp, 20000.0f / 1024);
    EXPECT_EQ(g.r_kp, 100000.0f / 1024);
    EXPECT_EQ(g.r_ki, 10000.0f / 1024);
    EXPECT_EQ(g.ea_kp, row.ea_kp);
    EXPECT_EQ(g.ea_ki, row.ea_ki);
    EXPECT_EQ(g.alt_kp, 2000.0f / 1024);
    EXPECT_EQ(g.alt_ki, 400.0f / 1024);
    EXPECT_EQ(g.vz_kp, 100.0f / 1024);
    EXPECT_EQ(g.vz_ki, 50.0f / 1024);
    EXPECT_EQ(g.hov_kp, row.hov_kp);
    EXPECT_EQ(g.hov_ki, row.hov_ki);
  }
}

// Gains set by AT*GAIN hold over landed steps until the hull mode changes;
// a program may install its own built-in sets.
TEST_F(References, LandedResetReloadsGainsOnlyWhenTheHullModeChanges) {
  control_reset(c_, 0);  // the first call loads the set of the hull
  EXPECT_EQ(control_gains.ea_kp, 9000.0f / 1024);

  control_gain_words_t words = kControlBuiltinGains.with_shell;
  // Word 3 at 1024 gives an ea_kp of exactly 1, a value neither built-in set has, so it is plain
  // which gains are in force.
  words[3] = 1024;
  control_set_gains_at(words.data());
  control_reset(c_, 0);
  EXPECT_EQ(control_gains.ea_kp, 1.0f);

  // Changing the hull mode is what overrides the pilot's gains; the reset with 0 now loads 8000 /
  // 1024 = 7.8125.
  config_record.flight_without_shell = 1;
  control_reset(c_, 0);
  EXPECT_EQ(control_gains.ea_kp, 8000.0f / 1024);

  control_gain_sets_t other = kControlBuiltinGains;
  // 2048 gives 2.0. The change is made in the set without shell because that is the hull
  // remembered from the block above.
  other.without_shell[3] = 2048;
  control_set_builtin_gains(&other);
  control_reset(c_, 1);  // init reloads the remembered hull's set
  EXPECT_EQ(control_gains.ea_kp, 2.0f);
}

// The fields are filled with values that a full reset must wipe, while the attitude at that moment
// becomes the trims, so the ground the aircraft stands on counts as level.
TEST_F(References, FullResetSeedsHoverThrustAndTrimsFromTheAttitude) {
  angles_[0] = 0.03f;
  angles_[1] = -0.02f;
  c_->int_theta = 1.0f;
  c_->motor_pwm[2] = 99;
  c_->braking_chosen = 1;
  control_reset(c_, 1);
  EXPECT_EQ(c_->hover_thrust, 155.0f);
  EXPECT_EQ(c_->trim_theta, 0.03f);
  EXPECT_EQ(c_->trim_phi, -0.02f);
  EXPECT_EQ(c_->int_theta, 0.0f);
  EXPECT_EQ(c_->motor_pwm[2], 0);
  // Counted in ramp ticks and not in steps: the spin-up test finds 24 ticks of ten steps each.
  EXPECT_EQ(c_->spinup_pause, 24);
  EXPECT_EQ(c_->braking_chosen, 0);

  c_->hover_thrust = 160.0f;
  control_reset(c_, 0);
  EXPECT_EQ(c_->hover_thrust, 160.0f);  // kept by a landed step
}

// Each source looks only at its own input: the word counts for kControlSourceRef and the flag for
// kControlSourcePcmd. Rows with the other input set must give 0, and so must an unknown source
// such as 2.
TEST_F(References, IsCommandedFollowsTheInputSourceAndNotUnderTheWatchdog) {
  struct Row {
    int32_t source;
    uint32_t word;
    int32_t flag;
    bool watchdog;
    int32_t expected;
  };
  // A field is two bits wide and read as its value minus one, so 0 is -1, 1 is neutral and 2 is
  // +1. Pitch sits in bits 28-29 and roll in bits 24-25.
  constexpr uint32_t kPitchForward = 0x01540000;  // pitch field 0: -1
  constexpr uint32_t kRollRight = 0x12540000;     // roll field 2: +1
  const Row rows[] = {
      {kControlSourceRef, kUiNeutralWord, 1, false, 0},
      {kControlSourceRef, kPitchForward, 0, false, 1},
      {kControlSourceRef, kRollRight, 0, false, 1},
      {kControlSourceRef, kRollRight, 0, true, 0},
      {kControlSourcePcmd, kRollRight, 0, false, 0},
      {kControlSourcePcmd, kUiNeutralWord, 1, false, 1},
      {kControlSourcePcmd, kUiNeutralWord, 1, true, 0},
      {2, kRollRight, 1, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.source << " " << std::hex << row.word);
    c_->input_source = row.source;
    ui_set_word(row.word);
    control_pcmd.flag = row.flag;
    // The state word is written whole, so the watchdog is the only bit that can be set. It wins
    // over a command from either source.
    kelvane_state_record.kelvane_state = row.watchdog ? STATE_COM_WATCHDOG : 0;
    EXPECT_EQ(control_is_commanded(c_), row.expected);
  }
}

// Entering hover hands the references in force to the hover integrators;
// leaving it (AT*REF axes) the filtered references start from the hover
// corrections, so the attitude does not jump either way.
TEST_F(References, HoverEntryAndExitKeepTheAttitudeContinuous) {
  ui_set_word(0x21540000);  // pitch +1
  // 400 steps of 5 ms are two seconds, long enough for the filtered reference to settle on the
  // limit.
  for (int i = 0; i < 400; ++i) {
    control_euler_reference(c_, 1);
  }
  EXPECT_NEAR(c_->theta_ref, kAngleMax, 1e-4f);
  const float theta_before = c_->theta_ref;

  ui_set_word(kUiNeutralWord);
  // Mode 0 is the hover. The tilt asked for is theta_ref plus hover_theta, so as the first drops
  // to zero the second has to take over its value.
  control_euler_reference(c_, 0);
  EXPECT_EQ(c_->theta_ref, 0.0f);
  // Still aircraft: the first hover step adds nothing to the integrator.
  EXPECT_FLOAT_EQ(c_->hover_int_theta, theta_before);
  EXPECT_FLOAT_EQ(c_->hover_theta, theta_before);

  ui_set_word(0x21540000);  // the pilot commands again
  control_euler_reference(c_, 1);
  EXPECT_NEAR(c_->theta_ref, theta_before, 1e-6f);
  // The corrections must be cleared once theta_ref has taken them, or the same tilt would be
  // counted twice.
  EXPECT_EQ(c_->hover_theta, 0.0f);
  EXPECT_EQ(c_->hover_int_theta, 0.0f);
}

TEST_F(References, YawRateComesFromPcmdOrTheFilteredYawInput) {
  // The flag is 0 here and the yaw still counts: it switches off the tilt only. The heading
  // reference moves by the rate times the 5 ms step, about 0.0044 rad.
  control_set_pcmd(0, 0, 0, 0, bits(0.5f));
  control_euler_reference(c_, 1);
  EXPECT_FLOAT_EQ(c_->r_ref, 0.5f * kYawMax);
  EXPECT_FLOAT_EQ(c_->psi_ref, 0.5f * kYawMax * 0.005f);

  control_forget_pcmd();
  // Brought back to zero by hand, because the first half of the test has already moved it.
  c_->psi_ref = 0.0f;
  ui_set_word(kUiNeutralWord | (1u << kUiYawPlusBit));
  control_euler_reference(c_, 1);
  EXPECT_FLOAT_EQ(c_->r_ref, 0.015466291f * kYawMax);  // first step of the low-pass
  for (int i = 0; i < 1000; ++i) {
    control_euler_reference(c_, 1);
  }
  EXPECT_NEAR(c_->r_ref, kYawMax, 1e-3f);
}

TEST_F(References, PilotTrimsMoveBy5MillidegreesPerStepUpToTenDegrees) {
  // Clears the two-bit field before setting it, since the neutral word already holds a 1 there and
  // an OR alone would give 3.
  ui_set_word((kUiNeutralWord & ~(kUiFieldMask << kUiInput18Shift)) |
              (2u << kUiInput18Shift));  // bits 18-19 = 2: +1
  control_euler_reference(c_, 1);
  EXPECT_FLOAT_EQ(c_->trim_theta, 8.726646e-5f);
  EXPECT_EQ(c_->trim_phi, 0.0f);
  // 5000 steps of 5 millidegrees would be 25 degrees, so the limit of ten is reached well before
  // the end.
  for (int i = 0; i < 5000; ++i) {
    control_euler_reference(c_, 1);
  }
  EXPECT_NEAR(c_->trim_theta, 0.1745329f, 1e-6f);

  // Any other mode drops the trims and the hover corrections.
  c_->hover_theta = 0.1f;
  ui_set_word(kUiNeutralWord);
  // Mode 2 stands for the other modes here; the two values were left non-zero so that clearing
  // them can be seen.
  control_euler_reference(c_, 2);
  EXPECT_EQ(c_->trim_theta, 0.0f);
  EXPECT_EQ(c_->hover_theta, 0.0f);
}

}  // namespace
