// A controller that does not answer at start: emergency 1024 is raised once,
// printed and recorded, and the motors report their problem.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flight/main/emergency.h"
#include "flight/motors/motors_boot.h"
#include "flight/state/kelvane_state.h"
#include "sim/motors/sim_motors.h"
#include "tests/sim/motors/sim_motors_support.h"

namespace {

// Builds the word low byte first. The last byte is widened before its shift, because shifting an
// int by 24 could reach the sign bit. The offsets are not checked, so the caller must first know
// that four bytes are there.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

TEST(MotorsEmergencyTest, ControllerThatDoesNotAnswerRaisesEmergency1024Once) {
  ASSERT_EQ(board_hw_init(), 0);
  ASSERT_EQ(sim_motors_start(), 0);
  ASSERT_EQ(pal_gpio_open_internal(), 0);
  // A record left by an earlier run would satisfy the size check below without this run writing
  // anything.
  std::remove(board_path("/data/emergency.bin").c_str());
  std::remove(board_path("/firmware/BLC.hex").c_str());
  // Controllers are counted from 0 here and from 1 in the log, so index 2 is the "motor 3"
  // expected below.
  sim::motor_controllers().set_silent(2, true);
  motors_driver.timeouts.answer_ms = 300;
  ASSERT_EQ(emergency_get_flags(), 0u);

  testing::internal::CaptureStdout();
  EXPECT_EQ(motors_init(), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("BLC motor 3 flash & start FAILED"), std::string::npos);
  EXPECT_NE(out.find("BLC motor 3 dead"), std::string::npos);
  EXPECT_NE(out.find("!!! Emergency landing from motors:1004. Reason is Motors have not been "
                     "initialized correctly !!!"),
            std::string::npos);

  EXPECT_EQ(emergency_get_flags(), kBlcEmergency);
  EXPECT_EQ(kelvane_state_test(STATE_MOTORS_PROBLEM), 1);
  EXPECT_EQ(kelvane_state_test(STATE_EMERGENCY), 1);
  EXPECT_EQ(motors_driver.ready.load(), 0);

  std::ifstream in(board_path("/data/emergency.bin").c_str(), std::ios::binary);
  const std::vector<uint8_t> record{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
  // Must stop the test on a mismatch, since word_at reads without a bounds check.
  ASSERT_EQ(record.size(), 44u);
  EXPECT_EQ(word_at(record, 0), kBlcEmergency);
  // The mask leaves out other state bits, which may be set as well.
  EXPECT_EQ(word_at(record, 4) & (STATE_MOTORS_PROBLEM | STATE_EMERGENCY),
            STATE_MOTORS_PROBLEM | STATE_EMERGENCY);

  // A second failed start records nothing more.
  sim_motors_test::ProgramSide line;
  line.drain();
  testing::internal::CaptureStdout();
  EXPECT_EQ(motors_init(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Emergency landing"), std::string::npos);
  in.close();
  // Opened at its end, so tellg gives the file size; a second record appended to the first would
  // make it 88.
  std::ifstream again(board_path("/data/emergency.bin").c_str(), std::ios::binary | std::ios::ate);
  EXPECT_EQ(again.tellg(), 44);
}

}  // namespace
