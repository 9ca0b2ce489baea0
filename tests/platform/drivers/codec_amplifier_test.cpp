// The codec amplifier's enable line, configured once per process: this
// binary holds the process's first use of it.
#include <gtest/gtest.h>

#include "board/sim/sim_device.h"
#include "platform/drivers/gpio.h"
#include "platform/drivers/platform_codec.h"
#include "sim/devices/gpio_bank.h"

namespace {

// Switches the amplifier line on and off through a simulated GPIO bank and reads from the recorded
// requests how often the line was configured.
TEST(CodecAmplifier, LineIsConfiguredOnceAndAFailedConfigurationIsRetried) {
  static sim::GpioBank* gpio = new sim::GpioBank;
  sim::register_device("/dev/gpio", gpio);
  ASSERT_EQ(pal_gpio_open_internal(), 0);
  gpio->faults().fail(kPalGpioConfigure, EIO);
  EXPECT_EQ(pal_codec_amplifier(1, 1), kPalCodecErrAmplifier);
  EXPECT_EQ(gpio->mode(104), 0);
  gpio->faults().clear();
  // Drops the failed attempt, so the list below shows one configure request for all the calls that
  // follow.
  gpio->clear_requests();
  EXPECT_EQ(pal_codec_amplifier(1, 1), 0);
  EXPECT_EQ(gpio->level(104), 1);
  EXPECT_EQ(pal_codec_amplifier(1, 0), 0);
  EXPECT_EQ(gpio->level(104), 0);
  // With a first argument of 0 the call succeeds but adds no request to the list.
  EXPECT_EQ(pal_codec_amplifier(0, 1), 0);
  std::vector<sim::GpioRequest> expected = {
      {kPalGpioConfigure, 104, 1, 0},
      {kPalGpioWrite, 104, 1, 0},
      {kPalGpioWrite, 104, 0, 0},
  };
  EXPECT_EQ(gpio->requests(), expected);
  pal_gpio_close();
}

}  // namespace
