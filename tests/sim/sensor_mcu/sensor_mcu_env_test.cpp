// The simulated sensor board's fault settings from the environment (this
// test runs with KELVANE_SIM_SENSOR_VERSION=4002c and
// KELVANE_SIM_SENSOR_CORRUPT_FRAME=3).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "board/board.h"
#include "sim/devices/sim_devices.h"
#include "sim/sensor_mcu/sensor_firmware.h"
#include "sim/sensor_mcu/sensor_mcu.h"

namespace {

// Starts the board, the devices and the sensor board in that order, then checks that the running
// version is the one from the environment while the version file still names the shipped one. It
// then starts the stream with a 1, decodes five frames and expects the third alone to fail its
// check. A 2 stops the stream before the line is closed.
TEST(SensorMcuEnvironmentTest, RunsTheVersionAndCorruptsTheFrameItIsTold) {
  ASSERT_EQ(board_hw_init(), 0);
  ASSERT_EQ(sim_devices_start(), 0);
  ASSERT_EQ(sim_sensor_mcu_start(), 0);
  sim::SensorMcu& mcu = sim::sensor_mcu();
  EXPECT_EQ(mcu.running_version(), 0x4002Cu);
  FILE* file = std::fopen(board_path(sim::kSensorFirmwareVersionPath).c_str(), "r");
  ASSERT_NE(file, nullptr);
  unsigned shipped = 0;
  EXPECT_EQ(std::fscanf(file, "%x", &shipped), 1);
  std::fclose(file);
  EXPECT_EQ(shipped, sim::kSensorFirmwareVersion);

  const int fd = board_open("/dev/ttyPA2", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  tcgetattr(fd, &tio);
  // Frames are binary, so the terminal must not translate bytes or hold them back until a line
  // end.
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  const uint8_t start = 1;
  ASSERT_EQ(board_write(fd, &start, 1), 1);
  for (int number = 1; number <= 5; ++number) {
    uint8_t bytes[kAdcFrameSize];
    size_t done = 0;
    // One read may return part of a frame. Nothing is skipped between frames, so each must be read
    // to its full size for the next to start on its boundary.
    while (done < sizeof bytes) {
      const ssize_t n = board_read(fd, bytes + done, sizeof bytes - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    adc_frame_t frame{};
    adc_frame_decode(bytes, &frame);
    EXPECT_EQ(adc_frame_check(frame, nullptr), number != 3) << "frame " << number;
  }
  const uint8_t stop = 2;
  board_write(fd, &stop, 1);
  board_close(fd);
}

}  // namespace
