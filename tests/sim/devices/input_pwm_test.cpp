// The simulated button input device and the PWM driver, through the board
// seam, and the start function that puts every device at its path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/input.h>
#include <poll.h>

#include <climits>
#include <thread>

#include "board/board.h"
#include "platform/drivers/gpio.h"
#include "sim/devices/sim_devices.h"

namespace {

// Runs the button device, the PWM device and sim_devices_start through the same board calls. The
// button fixture registers its own ButtonInput before it opens the path, so what a test presses on
// input_ comes out of reads on fd_. The descriptor is non-blocking, which lets read_all stop at an
// empty queue instead of hanging. The PWM test also registers a device of its own and removes it,
// while the start test works on the shared objects behind the sim accessors.
class ButtonInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::register_device("/dev/input/event0", &input_);
    fd_ = board_open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    board_close(fd_);
    sim::unregister_device("/dev/input/event0");
  }
  std::vector<input_event> read_all() {
    std::vector<input_event> out;
    input_event events[8];
    ssize_t got;
    while ((got = board_read(fd_, events, sizeof events)) > 0) {
      // The division below would drop the tail of a partly delivered event, so a read must return
      // whole events.
      EXPECT_EQ(got % static_cast<ssize_t>(sizeof(input_event)), 0);
      out.insert(out.end(), events, events + got / static_cast<ssize_t>(sizeof(input_event)));
    }
    return out;
  }

  sim::ButtonInput input_;
  int fd_ = -1;
};

TEST_F(ButtonInputTest, AnswersTheEvdevQueries) {
  int version = 0;
  ASSERT_EQ(board_ioctl(fd_, EVIOCGVERSION, &version), 0);
  EXPECT_EQ(version, 0x10000);
  unsigned long types[4] = {};
  // The kernel copies its own bitmap, one long for the event types.
  EXPECT_EQ(board_ioctl(fd_, EVIOCGBIT(0, sizeof types), types),
            static_cast<int>(sizeof(unsigned long)));
  EXPECT_EQ(types[0], (1UL << EV_SYN) | (1UL << EV_KEY) | (1UL << EV_REP));
  unsigned int repeat[2] = {};
  ASSERT_EQ(board_ioctl(fd_, EVIOCGREP, repeat), 0);
  // The first value is the delay before a held key repeats and the second the period between
  // repeats, both in milliseconds.
  EXPECT_EQ(repeat[0], 250u);
  EXPECT_EQ(repeat[1], 33u);
  EXPECT_EQ(board_ioctl(fd_, EVIOCGNAME(16), repeat), -1);
  // The refused name query is recorded too: version, event types, repeat and name make 4.
  EXPECT_EQ(input_.requests().size(), 4u);
}

TEST_F(ButtonInputTest, PressesComeOutAsKeyEventsWithReports) {
  pollfd entry{fd_, POLLIN, 0};
  EXPECT_EQ(board_poll(&entry, 1, 0), 0);
  input_.press(KEY_F1);
  EXPECT_EQ(board_poll(&entry, 1, 0), 1);
  input_.release(KEY_F1);
  std::vector<input_event> events = read_all();
  // A press and a release each queue a key event followed by an EV_SYN report, so two actions give
  // four events.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, EV_KEY);
  EXPECT_EQ(events[0].code, KEY_F1);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_GT(events[0].input_event_sec, 0);
  EXPECT_EQ(events[1].type, EV_SYN);
  EXPECT_EQ(events[2].value, 0);
  // read_all has emptied the queue, and the vector still has room to serve as the buffer.
  EXPECT_EQ(board_read(fd_, events.data(), sizeof(input_event)), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ButtonInputTest, HeldKeyRepeatsOnlyWhileTheRepeatIsOn) {
  // With a delay and a period of 1 ms, the 20 ms sleep leaves time for repeats to queue up.
  unsigned int fast[2] = {1, 1};
  ASSERT_EQ(board_ioctl(fd_, EVIOCSREP, fast), 0);
  input_.press(KEY_F2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<input_event> events = read_all();
  ASSERT_GT(events.size(), 2u);
  // Events 0 and 1 are the press and its report, so the first repeat stands at index 2, with value
  // 2.
  EXPECT_EQ(events[2].value, 2);

  unsigned int off[2] = {INT_MAX, INT_MAX};
  ASSERT_EQ(board_ioctl(fd_, EVIOCSREP, off), 0);
  // Repeats queued before the switch-off are thrown away here. The key is still held, so the
  // silence afterwards comes from the setting and not from a release.
  read_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(read_all().empty());
  EXPECT_EQ(input_.requests().back().values, (std::vector<int>{INT_MAX, INT_MAX}));
}

TEST_F(ButtonInputTest, ShortBuffersCutReadsAndFailures) {
  input_.press(KEY_F3);
  uint8_t small[8];
  // Eight bytes cannot hold one input_event, so the read is refused and the event stays queued.
  EXPECT_EQ(board_read(fd_, small, sizeof small), -1);
  EXPECT_EQ(errno, EINVAL);
  input_.cut_next_read(5);
  input_event event{};
  EXPECT_EQ(board_read(fd_, &event, sizeof event), 5);
  input_.fail_reads(ENODEV);
  EXPECT_EQ(board_read(fd_, &event, sizeof event), -1);
  EXPECT_EQ(errno, ENODEV);
  input_.fail_reads(0);
  EXPECT_EQ(board_read(fd_, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  // The cut read used up the whole key event although it delivered 5 bytes, and the failed reads
  // took nothing, so the report is next.
  EXPECT_EQ(event.type, EV_SYN);
  // Without the EV_REP bit the device refuses repeat settings with ENOSYS.
  input_.set_event_types(1U << EV_KEY);
  unsigned int repeat[2] = {1, 1};
  EXPECT_EQ(board_ioctl(fd_, EVIOCSREP, repeat), -1);
  EXPECT_EQ(errno, ENOSYS);
}

TEST(Pwm, RecordsTheCameraClockRequests) {
  sim::Pwm pwm;
  sim::register_device("/dev/pwm", &pwm);
  int fd = board_open("/dev/pwm", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwm.last_open_flags(), O_RDWR | O_NONBLOCK);
  uint32_t channel = 6;
  uint32_t frequency = 11000000;
  uint32_t duty = 5000;
  pwm.faults().fail(sim::Pwm::kSetFrequency, EINVAL);
  EXPECT_EQ(board_ioctl(fd, sim::Pwm::kRequestChannel, &channel), 0);
  EXPECT_EQ(board_ioctl(fd, sim::Pwm::kSetFrequency, &frequency), -1);
  EXPECT_EQ(board_ioctl(fd, sim::Pwm::kSetDutyCycle, &duty), 0);
  EXPECT_EQ(board_ioctl(fd, sim::Pwm::kStart, nullptr), 0);
  EXPECT_EQ(board_ioctl(fd, 0x7004, nullptr), -1);
  // Each entry holds the request number, whether it had an argument, the argument's value and the
  // result. Refused requests are recorded as well, with a negative error number.
  std::vector<sim::PwmRequest> expected = {
      {0x40047001, true, 6, 0}, {0x40047005, true, 11000000, -EINVAL}, {0x40047007, true, 5000, 0},
      {0x7003, false, 0, 0},    {0x7004, false, 0, -ENOTTY},
  };
  EXPECT_EQ(pwm.requests(), expected);
  sim::Pwm::State state = pwm.state();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.channel, 6u);
  // The refused request must not change the state, so the frequency stays 0 while the later duty
  // cycle is taken.
  EXPECT_EQ(state.frequency_hz, 0u);
  EXPECT_EQ(state.duty_cycle, 5000u);
  board_close(fd);
  sim::unregister_device("/dev/pwm");
}

TEST(SimDevices, StartPutsEveryDeviceAtItsPath) {
  ASSERT_EQ(sim_devices_start(), 0);
  // A second start must also succeed, since several tests in one process may call it.
  ASSERT_EQ(sim_devices_start(), 0);
  for (const char* path :
       {"/dev/gpio", "/dev/i2c-0", "/dev/i2c-1", "/dev/input/event0", "/dev/pwm"}) {
    int fd = board_open(path, O_RDWR);
    ASSERT_GE(fd, 0) << path;
    EXPECT_NE(sim::device_for_fd(fd), nullptr) << path;
    board_close(fd);
  }
  int gpio = board_open("/dev/gpio", O_RDWR);
  pal_gpio_request_t record{68, 2};
  ASSERT_EQ(board_ioctl(gpio, kPalGpioConfigure, &record), 0);
  EXPECT_EQ(sim::gpio_bank().mode(68), 2);
  board_close(gpio);

  sim::power_chip().set_reg(0x0A, 0x85);
  int bus = board_open("/dev/i2c-0", O_RDWR);
  ASSERT_EQ(board_ioctl(bus, I2C_SLAVE, 0x49UL), 0);
  const uint8_t reg = 0x0A;
  uint8_t value = 0;
  // Writing one byte only moves the register pointer; the read after it fetches the value set
  // above.
  EXPECT_EQ(board_write(bus, &reg, 1), 1);
  EXPECT_EQ(board_read(bus, &value, 1), 1);
  EXPECT_EQ(value, 0x85);
  board_close(bus);
  // Repeated lookups must give the same object, or settings made through one reference would not
  // reach the bus in use.
  EXPECT_EQ(&sim::i2c_bus(0), &sim::i2c_bus(0));
  EXPECT_EQ(sim::i2c_bus(1).path(), "/dev/i2c-1");
}

}  // namespace
