// Faults named in the environment when the board starts: three lost echoes,
// controller 2 silent, controllers 3 and 4 with another software version.
#include <gtest/gtest.h>

#include "sim/motors/sim_motors.h"
#include "sim_motors_support.h"

namespace {

using sim::MotorControllers;
using sim::MotorVersion;
using sim_motors_test::Bytes;
using sim_motors_test::ProgramSide;
using sim_motors_test::select_only;

TEST(SimMotorsEnvTest, StartsWithTheFaultsOfTheEnvironment) {
  ASSERT_EQ(board_hw_init(), 0);
  ASSERT_EQ(sim_motors_start(), 0);
  ProgramSide line;
  ASSERT_TRUE(line.is_open());
  select_only(0);
  // The first three bytes come back without their echo.
  EXPECT_EQ(line.exchange({0xE0, 0xE0, 0xE0}, 0), (Bytes{'P', 'P', 'P'}));
  EXPECT_EQ(line.exchange({0xE0}, 1), (Bytes{0xE0, 'P'}));

  select_only(1);
  EXPECT_EQ(line.exchange({0xE0}, 1, 200), (Bytes{0xE0}));

  const MotorVersion& wrong = MotorControllers::wrong_version();
  for (int k : {2, 3}) {
    select_only(k);
    line.exchange({0xE0}, 1);
    line.exchange({0xA1}, 4);
    const Bytes answer = line.exchange({static_cast<uint8_t>(k + 1), 0x40}, 11);
    ASSERT_EQ(answer.size(), 13u) << k;
    EXPECT_EQ(answer[2], wrong.soft_major) << k;
    EXPECT_EQ(answer[3], wrong.soft_minor) << k;
  }
}

}  // namespace
