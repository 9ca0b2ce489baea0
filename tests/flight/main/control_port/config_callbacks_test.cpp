// The configuration keys the main module follows, set as the client sets
// them: demo navdata, the sensor board's ultrasound rate, and the ranges
// that keep the control laws' limits usable.
#include "flight/main/control_port/config_callbacks.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flight/sensor_board/sensor_board.h"
#include "tests/flight/main/control_port/control_port_test_support.h"

namespace {

using flash_test::read_file;
using flash_test::write_file;

class NavdataDemo : public control_port_test::BoundConfigTest {};

TEST_F(NavdataDemo, FollowsTheKeyAndEndsTheBootstrap) {
  // Raised by hand, so that finding it down afterwards shows that setting the demo key ended it.
  kelvane_state_set(STATE_NAVDATA_BOOTSTRAP, 1);
  ASSERT_EQ(config_remote_set("general:navdata_demo", "TRUE"), 0);
  EXPECT_NE(kelvane_state_test(STATE_NAVDATA_DEMO), 0);
  EXPECT_EQ(kelvane_state_test(STATE_NAVDATA_BOOTSTRAP), 0);
  ASSERT_EQ(config_remote_set("general:navdata_demo", "FALSE"), 0);
  EXPECT_EQ(kelvane_state_test(STATE_NAVDATA_DEMO), 0);
}

// The sensor line replaced by a recorder of the bytes written to it.
std::mutex g_line_mutex;
std::vector<uint8_t> g_line;

// Takes the place of the link's write function. It leaves the length as it was and returns
// kVpComOk, so the sender sees a complete write.
int record_write(vp_com_socket_t* /*socket*/, const uint8_t* bytes, int32_t* length) {
  std::lock_guard lock(g_line_mutex);
  g_line.insert(g_line.end(), bytes, bytes + *length);
  return kVpComOk;
}

class UltrasoundRate : public control_port_test::BoundConfigTest {
 protected:
  void SetUp() override {
    BoundConfigTest::SetUp();
    // The link is shared by the whole program, so what is replaced here is put back in TearDown,
    // before the base fixture's own teardown runs.
    saved_ = *adc_link();
    adc_link()->write = record_write;
    adc_link()->state = kAdcLinkOpen;
    // A version that has the rate command; 0x40002, used further down, is too old for it.
    config_record.pic_version = 0x40030;
    std::lock_guard lock(g_line_mutex);
    g_line.clear();
  }
  void TearDown() override {
    adc_link()->write = saved_.write;
    adc_link()->state = saved_.state;
    BoundConfigTest::TearDown();
  }
  // Returns a copy under the lock, because one test writes to the line from a second thread.
  static std::vector<uint8_t> line() {
    std::lock_guard lock(g_line_mutex);
    return g_line;
  }

 private:
  adc_link_t saved_{};
};

TEST_F(UltrasoundRate, SendsTheTwoKnownRatesAsCommands) {
  ASSERT_EQ(config_remote_set("pic:ultrasound_freq", "7"), 0);
  ASSERT_EQ(config_remote_set("pic:ultrasound_freq", "8"), 0);
  // A rate travels as a single byte equal to its number: 7 is sent as 7 and 8 as 8.
  EXPECT_EQ(line(), (std::vector<uint8_t>{7, 8}));
}

TEST_F(UltrasoundRate, SendsNothingForOtherRatesOrOldFirmware) {
  // 263 is 256 + 7 and would become 7 if cut to one byte, so the rate has to be compared before it
  // is narrowed. Setting such a rate still succeeds; it just causes no command.
  for (const char* rate : {"6", "9", "0", "-7", "263"}) {
    ASSERT_EQ(config_remote_set("pic:ultrasound_freq", rate), 0) << rate;
  }
  // With the older version even a known rate sends nothing.
  config_record.pic_version = 0x40002;
  ASSERT_EQ(config_remote_set("pic:ultrasound_freq", "7"), 0);
  EXPECT_TRUE(line().empty());
}

TEST_F(UltrasoundRate, WaitsUntilTheLinkTakesCommands) {
  adc_link()->state = kAdcLinkClosed;
  // Written straight into the record, because setting the key through the client's path would make
  // the callback wait on this thread, the one that opens the link later.
  config_record.ultrasound_freq = 7;
  std::atomic<bool> returned{false};
  std::thread change([&] {
    config_changed_ultrasound_freq();
    returned.store(true);
  });
  // Holds whether or not the new thread has reached its wait yet: with the link closed, nothing
  // may be written.
  EXPECT_TRUE(line().empty());
  adc_link()->state = kAdcLinkOpen;
  // The join returns once the callback has ended, so a callback that ignored the opened link would
  // hang here.
  change.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(line(), (std::vector<uint8_t>{7}));
}

// Client values of the two control limits.
struct range_case {
  const char* key;
  const char* value;
  bool accepted;
};

class ControlLimits : public control_port_test::BoundConfigTest,
                      public ::testing::WithParamInterface<range_case> {};

TEST_P(ControlLimits, TakeOnlyValuesTheLawsCanUse) {
  const range_case& c = GetParam();
  // A copy of the whole record, so that a refusal can be shown to leave both limits as they were,
  // whichever key was tried.
  const config_record_t before = config_record;
  EXPECT_EQ(config_remote_set(c.key, c.value), c.accepted ? 0 : -1);
  if (!c.accepted) {
    EXPECT_EQ(config_record.control_vz_max, before.control_vz_max);
    EXPECT_EQ(config_record.euler_angle_max, before.euler_angle_max);
    EXPECT_TRUE(logged(std::string("Value refused for toy's configuration param:") + c.key));
  }
}

// Both limits must be above zero, and 0.001 is enough. For the angle the upper bound lies between
// 0.5236, still taken, and 0.5237, refused. The text 1e39 is a valid number but beyond the largest
// float, about 3.4e38, so it is refused along with nan, inf and a word.
INSTANTIATE_TEST_SUITE_P(Values, ControlLimits,
                         ::testing::Values(range_case{"control:control_vz_max", "700.5", true},
                                           range_case{"control:control_vz_max", "0.001", true},
                                           range_case{"control:control_vz_max", "0", false},
                                           range_case{"control:control_vz_max", "-200", false},
                                           range_case{"control:control_vz_max", "nan", false},
                                           range_case{"control:control_vz_max", "inf", false},
                                           range_case{"control:control_vz_max", "1e39", false},
                                           range_case{"control:control_vz_max", "fast", false},
                                           range_case{"control:euler_angle_max", "0.3", true},
                                           range_case{"control:euler_angle_max", "0.5236", true},
                                           range_case{"control:euler_angle_max", "0.5237", false},
                                           range_case{"control:euler_angle_max", "0", false},
                                           range_case{"control:euler_angle_max", "-0.1", false},
                                           range_case{"control:euler_angle_max", "3.14", false}));

class ControlLimitsFromTheFile : public control_port_test::BoundConfigTest {
 protected:
  // The program's start with this configuration file.
  static void start_with(const std::string& file) {
    write_file("/data/config.ini", file);
    config_record = kConfigRecordDefaults;
    config_record.pic_version = control_port_test::kFirmwareWithoutRateCommand;
    ASSERT_EQ(config_init(0), 0);
    ASSERT_EQ(config_bind_record(&config_record), 0);
  }
};

TEST_F(ControlLimitsFromTheFile, AValueOutsideItsRangeKeepsTheDefault) {
  start_with("[control]\ncontrol_vz_max = -1\neuler_angle_max = 0.9\ncontrol_yaw = 2.5\n");
  EXPECT_EQ(config_record.control_vz_max, kConfigRecordDefaults.control_vz_max);
  EXPECT_EQ(config_record.euler_angle_max, kConfigRecordDefaults.euler_angle_max);
  // The valid key in the same section is still taken, so one refused value does not spoil the rest
  // of the file.
  EXPECT_EQ(config_record.control_yaw, 2.5f);
  // Carries out the waiting work, which includes writing the file back, before the file is read.
  ASSERT_TRUE(flash_test::serve_waiting());
  const std::string saved = read_file("/data/config.ini");
  // The saved file holds the defaults, 700 and about 0.2094, in place of the refused -1 and 0.9.
  EXPECT_NE(saved.find("control_vz_max                 = 7.0000000e+02\n"), std::string::npos);
  EXPECT_NE(saved.find("euler_angle_max                = 2.0943952e-01\n"), std::string::npos);
}

TEST_F(ControlLimitsFromTheFile, AValueInsideItsRangeIsTaken) {
  start_with("[control]\ncontrol_vz_max = 350\neuler_angle_max = 0.25\n");
  // 350 and 0.25 have exact float values, so plain equality is enough.
  EXPECT_EQ(config_record.control_vz_max, 350.0f);
  EXPECT_EQ(config_record.euler_angle_max, 0.25f);
}

}  // namespace
