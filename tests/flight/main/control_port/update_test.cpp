// AT*CTRL 1: the update package stored on the aircraft is checked and the
// boot volume switched to the updater only for a whole package newer than
// the running program (1.0.2), on the simulated UBI volumes.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "flight/main/control_port/control_port.h"
#include "platform/update/boot_volume.h"
#include "platform/update/cksum.h"
#include "platform/update/upk.h"
#include "sim/ubi/sim_ubi.h"
#include "tests/flight/main/control_port/control_port_test_support.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Stores the value with its low byte first: 1000, which is 0x3E8, becomes E8 03 00 00. The buffer
// must already reach at + 4, because nothing here makes it grow.
void put32(bytes_t& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

struct version_t {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
};

// A package of stored sections with the given data, each padded to 4 bytes.
bytes_t package(version_t version, const std::vector<bytes_t>& sections) {
  // The header starts as zeros and only the fields named below are filled in, so the rest of it
  // stays 0.
  bytes_t bytes(kUpkHeaderSize, 0);
  std::memcpy(bytes.data(), "UPK!", 4);
  put32(bytes, kUpkHeaderSizeOffset, kUpkHeaderSize);
  put32(bytes, kUpkSectionHeaderSizeOffset, kUpkSectionHeaderSize);
  put32(bytes, kUpkVersionMajorOffset, version.major);
  put32(bytes, kUpkVersionMinorOffset, version.minor);
  put32(bytes, kUpkVersionRevisionOffset, version.revision);
  for (const bytes_t& data : sections) {
    bytes_t header(kUpkSectionHeaderSize, 0);
    put32(header, 0, 1);
    // Size and checksum describe the data alone. The padding comes after it and is counted in
    // neither.
    put32(header, 4, static_cast<uint32_t>(data.size()));
    put32(header, 8, cksum_compute(data.data(), data.size()));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The outer remainder turns a padding of 4 into 0: 301 bytes leave a remainder of 1 and get 3
    // more, while 1000 bytes get none.
    bytes.resize(bytes.size() + (4 - data.size() % 4) % 4, 0);
  }
  return bytes;
}

// The two sizes cover both padding cases, 301 with filler bytes and 1000 without.
const bytes_t kKernel(301, 0x5A);
const bytes_t kRootFs(1000, 0xC3);

bytes_t whole(version_t version) {
  return package(version, {kKernel, kRootFs});
}

enum class damage { none, bad_sum, no_section, cut_inside_second_section, trailing_bytes };

// The field whole is the expected state of the valid bit, switched that of the started bit and the
// boot volume. A package can be whole without being switched to, but not the other way round.
struct update_case {
  const char* name;
  version_t version;
  damage harm;
  bool whole;
  bool switched;
};

bytes_t built(const update_case& c) {
  bytes_t bytes = c.harm == damage::no_section ? package(c.version, {}) : whole(c.version);
  switch (c.harm) {
    case damage::bad_sum:
      // Flips one bit in the eighth data byte of the first section, 0x5A to 0x5B. All sizes still
      // agree, so only the checksum can reveal it.
      bytes[kUpkHeaderSize + kUpkSectionHeaderSize + 7] ^= 0x01;
      break;
    case damage::cut_inside_second_section:
      // The last section has 1000 bytes and no padding, so 800 remain while its header still
      // announces 1000.
      bytes.resize(bytes.size() - 200);
      break;
    case damage::trailing_bytes:
      // Both sections stay intact here; the 64 bytes after them alone must make the package count
      // as not whole.
      bytes.insert(bytes.end(), 64, 0xEE);
      break;
    default:
      break;
  }
  return bytes;
}

class Update : public control_port_test::BoundConfigTest {
 protected:
  // Resets the simulated volumes and removes a stored package, since either would carry the
  // outcome of one test into the next.
  void SetUp() override {
    BoundConfigTest::SetUp();
    ASSERT_EQ(sim_ubi_start(), 0);
    sim_ubi_reset();
    std::filesystem::create_directories(flash_test::host_path("/update"));
    std::filesystem::remove(flash_test::host_path(kControlUpdatePackage));
  }
  void TearDown() override {
    // The port stays armed after a check, and arming it again would return 1 instead of 0.
    // Cancelling here lets the next test start from idle.
    control_port_set_mode(kControlModeCancel, 0);
    sim_ubi_clear_faults();
    BoundConfigTest::TearDown();
  }

  static void store(const bytes_t& bytes) {
    flash_test::write_file(kControlUpdatePackage, std::string(bytes.begin(), bytes.end()));
  }
  static bytes_t active_boot() {
    sim_ubi_volume_t volume;
    EXPECT_TRUE(sim_ubi_volume(kUbiBootMtd, kUbiActiveBootVolume, &volume));
    return volume.data;
  }
  // The updater is recognised by the contents of the active boot volume, which must be exactly the
  // four bytes 01 00 00 00.
  static bool updater_boots_next() { return active_boot() == bytes_t{1, 0, 0, 0}; }
  // After the check the pilot's input is back and the port is no longer
  // busy, though mode 1 stays armed.
  static void expect_check_done() {
    EXPECT_EQ(ui_get_lock(), 0);
    EXPECT_EQ(kelvane_state_test(STATE_CONFIG_BUSY), 0);
    EXPECT_EQ(control_port_state.mode, kControlModeInstallUpdate);
  }
};

class UpdateCases : public Update, public ::testing::WithParamInterface<update_case> {};

// The versions must be compared from the major number down: 0.9.0 has a higher minor number than
// 1.0.2 and is still older. Equal or older packages get the valid bit but leave the boot volume
// alone.
TEST_P(UpdateCases, SwitchesOnlyToAWholeNewerPackage) {
  const update_case& c = GetParam();
  store(built(c));
  ASSERT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
  expect_check_done();
  EXPECT_EQ(kelvane_state_test(STATE_UPDATE_VALID) != 0, c.whole);
  EXPECT_EQ(kelvane_state_test(STATE_UPDATE_STARTED) != 0, c.switched);
  EXPECT_EQ(updater_boots_next(), c.switched);
  EXPECT_EQ(logged("Opened /update/quadrel_update.upk"), c.switched);
  // Calls the check directly for its return value. It comes after the log test, so whatever this
  // second run logs cannot satisfy the line above.
  EXPECT_EQ(update_check_file(), c.switched ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, UpdateCases,
    ::testing::Values(
        update_case{"NewerRevision", {1, 0, 3}, damage::none, true, true},
        update_case{"NewerMinor", {1, 1, 0}, damage::none, true, true},
        update_case{"NewerMajor", {2, 0, 0}, damage::none, true, true},
        update_case{"SameVersion", {1, 0, 2}, damage::none, true, false},
        update_case{"OlderRevision", {1, 0, 1}, damage::none, true, false},
        update_case{"OlderMajorWithMinor", {0, 9, 0}, damage::none, true, false},
        update_case{"OlderMajorWithRevision", {0, 0, 9}, damage::none, true, false},
        update_case{"BadSum", {2, 0, 0}, damage::bad_sum, false, false},
        update_case{"NoSection", {2, 0, 0}, damage::no_section, false, false},
        update_case{"Truncated", {2, 0, 0}, damage::cut_inside_second_section, false, false},
        update_case{"TrailingBytes", {2, 0, 0}, damage::trailing_bytes, false, false}),
    [](const ::testing::TestParamInfo<update_case>& param) { return param.param.name; });

TEST_F(Update, AFailedSwitchLeavesTheStartedBitClear) {
  store(whole({1, 0, 3}));
  // The package itself is good, so the valid bit must still be set; only the switch fails. Arming
  // returns 0 all the same, and the state bits are what tell the two outcomes apart.
  sim_ubi_fail(sim_ubi_fault::attach, ENOMEM);
  ASSERT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
  expect_check_done();
  EXPECT_NE(kelvane_state_test(STATE_UPDATE_VALID), 0);
  EXPECT_EQ(kelvane_state_test(STATE_UPDATE_STARTED), 0);
  EXPECT_FALSE(updater_boots_next());
}

TEST_F(Update, WithoutAPackageNothingChanges) {
  ASSERT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
  expect_check_done();
  EXPECT_EQ(kelvane_state_test(STATE_UPDATE_VALID | STATE_UPDATE_STARTED), 0);
  EXPECT_FALSE(updater_boots_next());
  // Stricter than an unchanged boot volume: without a package the UBI layer must not be used at
  // all.
  EXPECT_TRUE(sim_ubi_events().empty());
}

TEST_F(Update, ADamagedPackageClearsAnEarlierVerdict) {
  // Version 1.0.2 is whole but not newer, so this sets the valid bit without switching the boot
  // volume.
  store(whole({1, 0, 2}));
  ASSERT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
  ASSERT_NE(kelvane_state_test(STATE_UPDATE_VALID), 0);
  // Needed before the second check, because arming a port that is already armed returns 1. The
  // valid bit from the first check has to be cleared by the second one, which finds a package
  // without sections.
  ASSERT_EQ(control_port_set_mode(kControlModeCancel, 0), 0);
  store(package({1, 0, 2}, {}));
  ASSERT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
  EXPECT_EQ(kelvane_state_test(STATE_UPDATE_VALID), 0);
}

TEST_F(Update, StaysArmedUntilCancelled) {
  ASSERT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
  // A repeated request is answered with 1 and leaves the mode armed; only after the cancel does
  // the same request return 0 again.
  EXPECT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 1);
  EXPECT_EQ(control_port_set_mode(kControlModeCancel, 0), 0);
  EXPECT_EQ(control_port_state.mode, kControlModeIdle);
  EXPECT_EQ(control_port_set_mode(kControlModeInstallUpdate, 0), 0);
}

}  // namespace
