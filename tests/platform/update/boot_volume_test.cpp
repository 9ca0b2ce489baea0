// The boot-volume switch on the simulated UBI devices: the exact requests,
// records and writes, its messages, and what each failure leaves behind.
#include "platform/update/boot_volume.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "gtest/gtest.h"
#include "platform/update/ubi_abi.h"
#include "sim/ubi/sim_ubi.h"

#if __has_include(<mtd/ubi-user.h>)
#include <sys/ioctl.h>
// After the ioctl macros it needs.
#include <mtd/ubi-user.h>

#include <cstddef>
// Our request codes and layouts are the kernel's own.
static_assert(kUbiIocAtt == UBI_IOCATT && kUbiIocDet == UBI_IOCDET);
// Where the kernel's header is present, a wrong request code, size or offset in our own constants
// stops the build instead of reaching a driver.
static_assert(kUbiIocVolup == UBI_IOCVOLUP && kUbiIocRnvol == UBI_IOCRNVOL);
static_assert(kUbiIocMkvol == UBI_IOCMKVOL);
static_assert(sizeof(ubi_attach_req) == kUbiAttachReqSize);
static_assert(offsetof(ubi_attach_req, mtd_num) == kUbiAttachMtdNum);
static_assert(offsetof(ubi_attach_req, vid_hdr_offset) == kUbiAttachVidHdrOffset);
static_assert(sizeof(ubi_rnvol_req) == kUbiRnvolReqSize);
static_assert(offsetof(ubi_rnvol_req, ents) == kUbiRnvolEntries);
// The offset of the second entry pins down the distance between entries, which the total size
// alone would not show.
static_assert(offsetof(ubi_rnvol_req, ents[1]) == kUbiRnvolEntries + kUbiRnvolEntrySize);
static_assert(offsetof(ubi_rnvol_req, ents[0].name_len) == kUbiRnvolEntries + kUbiRnvolNameLen);
static_assert(offsetof(ubi_rnvol_req, ents[0].name) == kUbiRnvolEntries + kUbiRnvolName);
static_assert(sizeof(ubi_mkvol_req) == kUbiMkvolReqSize);
static_assert(offsetof(ubi_mkvol_req, bytes) == kUbiMkvolBytes);
static_assert(offsetof(ubi_mkvol_req, vol_type) == kUbiMkvolVolType);
static_assert(offsetof(ubi_mkvol_req, name_len) == kUbiMkvolNameLen);
static_assert(offsetof(ubi_mkvol_req, name) == kUbiMkvolName);
static_assert(UBI_DYNAMIC_VOLUME == kUbiDynamicVolume && UBI_STATIC_VOLUME == kUbiStaticVolume);
#endif

namespace {

using bytes_t = std::vector<uint8_t>;

std::string request_name(unsigned long request) {
  switch (request) {
    case kUbiIocAtt:
      return "ATT";
    case kUbiIocDet:
      return "DET";
    case kUbiIocVolup:
      return "VOLUP";
    case kUbiIocRnvol:
      return "RNVOL";
    case kUbiIocMkvol:
      return "MKVOL";
    default:
      return "?";
  }
}

// Turns one event into a line such as "ioctl /dev/ubi1 RNVOL -> -22". A failure shows as the
// negative error number, so the expected traffic names both the step and its cause.
std::string describe(const sim_ubi_event& e) {
  std::string text;
  switch (e.op) {
    case sim_ubi_op::open:
      // The mask leaves only the access mode, so other open flags do not change the text.
      text = "open " + e.path + ((e.flags & O_ACCMODE) == O_RDWR ? " rw" : " ro");
      break;
    case sim_ubi_op::close:
      text = "close " + e.path;
      break;
    case sim_ubi_op::ioctl:
      text = "ioctl " + e.path + " " + request_name(e.request);
      break;
    case sim_ubi_op::write:
      text = "write " + e.path;
      break;
  }
  return text + " -> " + std::to_string(e.result);
}

std::vector<std::string> traffic() {
  std::vector<std::string> lines;
  for (const sim_ubi_event& e : sim_ubi_events()) {
    lines.push_back(describe(e));
  }
  return lines;
}

// The records and data the devices were given, in order.
std::vector<bytes_t> payloads() {
  std::vector<bytes_t> out;
  for (const sim_ubi_event& e : sim_ubi_events()) {
    if (e.op == sim_ubi_op::ioctl || e.op == sim_ubi_op::write) {
      out.push_back(e.bytes);
    }
  }
  return out;
}

// Builds by hand the 24 bytes the driver should get, without using the code under test. The UBI
// number comes first, then MTD number 1, then the header offset, where 00 08 00 00 is 2048 in
// little-endian order. The rest stays zero. A number of -1 becomes four bytes of 0xff.
bytes_t attach_record(int32_t ubi) {
  bytes_t record(24, 0);
  ubi_put_le(record.data(), static_cast<uint32_t>(ubi), 4);
  const uint8_t rest[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
  std::memcpy(&record[4], rest, sizeof rest);
  return record;
}

// The record is a 16-byte head and 32 entries of 136 bytes: 16 + 32 * 136 = 4368. Only two entries
// are used, as the count in the first byte says, and the others stay zero.
bytes_t rename_record(int main_volume) {
  bytes_t record(4368, 0);
  record[0] = 2;
  // An entry holds the volume number, the name's length at offset 4 and the name at offset 8. One
  // byte is enough for each number here, because the remaining bytes are already zero.
  auto entry = [&](size_t at, int volume, const char* name) {
    record[at] = static_cast<uint8_t>(volume);
    record[at + 4] = static_cast<uint8_t>(std::strlen(name));
    std::memcpy(&record[at + 8], name, std::strlen(name));
  };
  entry(16, main_volume, "main_boot");
  // The two boot volumes are 0 and 1, so 1 - main_volume is the other one. Both names travel in
  // one request, which lets them swap without two volumes sharing a name in between.
  entry(16 + 136, 1 - main_volume, "alt_boot");
  return record;
}

// The full sequence of a successful switch: attach, write the active value to volume 2, rename,
// detach. Each step opens its own device and closes it before the next begins. The retry test
// edits this list by position, so the attach request has to stay at index 1.
std::vector<std::string> switch_traffic(int ubi) {
  const std::string ctrl = "/dev/ubi_ctrl";
  const std::string device = "/dev/ubi" + std::to_string(ubi);
  const std::string act = device + "_2";
  return {
      "open " + ctrl + " ro -> 0",       "ioctl " + ctrl + " ATT -> 0",
      "close " + ctrl + " -> 0",         "open " + act + " rw -> 0",
      "ioctl " + act + " VOLUP -> 0",    "write " + act + " -> 4",
      "close " + act + " -> 0",          "open " + device + " ro -> 0",
      "ioctl " + device + " RNVOL -> 0", "close " + device + " -> 0",
      "open " + ctrl + " ro -> 0",       "ioctl " + ctrl + " DET -> 0",
      "close " + ctrl + " -> 0",
  };
}

// Searches by name because a switch moves the name and not the data: the number returned tells
// which volume would be booted. It gives -1 when no volume has the name.
int main_boot_volume() {
  for (int id = 0; id < kSimUbiMaxVolumes; ++id) {
    sim_ubi_volume_t volume;
    if (sim_ubi_volume(kUbiBootMtd, id, &volume) && volume.name == "main_boot") {
      return id;
    }
  }
  return -1;
}

sim_ubi_volume_t active_volume() {
  sim_ubi_volume_t volume;
  // An EXPECT is used because an ASSERT can only stand in a function that returns nothing; on
  // failure the volume comes back with its default values.
  EXPECT_TRUE(sim_ubi_volume(kUbiBootMtd, kUbiActiveBootVolume, &volume));
  return volume;
}

class BootVolumeTest : public ::testing::Test {
 protected:
  // The tests compare the complete traffic and the volumes' contents, so each must begin from the
  // same devices with no events. The reset therefore comes after the simulation is running.
  void SetUp() override {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_ubi_start(), 0);
    sim_ubi_reset();
  }

  // Runs `step` with standard output captured.
  static std::string output_of(const std::function<void()>& step) {
    ::testing::internal::CaptureStdout();
    step();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(BootVolumeTest, SwitchesToTheUpdaterWithTheExactRequests) {
  // Starts at a value that a successful call does not return, so the 0 below has to come from the
  // call.
  int result = 1;
  std::string out = output_of([&] { result = ubi_switch_boot(1); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out,
            "ubi_attach on mtd1 : 1\n"
            "ubi_vol_act set to 1 (err=0)\n"
            "ubi_rename_boot on ubi1 updater -> 0\n"
            "ubi_detach on ubi1 : 0\n");
  EXPECT_EQ(traffic(), switch_traffic(1));
  // In order: the attach for UBI number 1, the update's length of 4 as eight bytes, the value 1 as
  // four bytes, the rename that makes volume 1 the main one, and the number to detach.
  const std::vector<bytes_t> expected = {
      attach_record(1), {4, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0}, rename_record(1), {1, 0, 0, 0},
  };
  EXPECT_EQ(payloads(), expected);

  EXPECT_EQ(main_boot_volume(), 1);
  sim_ubi_volume_t alt;
  // The former main volume keeps its place and takes the other name.
  ASSERT_TRUE(sim_ubi_volume(kUbiBootMtd, 0, &alt));
  EXPECT_EQ(alt.name, "alt_boot");
  EXPECT_EQ(active_volume().data, (bytes_t{1, 0, 0, 0}));
  // The switch leaves nothing behind: the partition is detached again and no device is open.
  EXPECT_EQ(sim_ubi_attached(kUbiBootMtd), -1);
  EXPECT_EQ(sim_ubi_open_count(), 0);
}

TEST_F(BootVolumeTest, SwitchesBackToTheKernel) {
  // The first switch only prepares the state to switch back from. Its messages are captured and
  // its events cleared, while the volumes keep their changes.
  ASSERT_EQ(output_of([] { ubi_switch_boot(1); }).empty(), false);
  sim_ubi_clear_events();
  int result = 1;
  std::string out = output_of([&] { result = ubi_switch_boot(0); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out,
            "ubi_attach on mtd1 : 1\n"
            "ubi_vol_act set to 0 (err=0)\n"
            "ubi_rename_boot on ubi1 kernel -> 0\n"
            "ubi_detach on ubi1 : 0\n");
  EXPECT_EQ(traffic(), switch_traffic(1));
  // Compared with the switch to the updater, only the value written and the order of the volumes
  // in the rename differ; the update's length is still 4.
  const std::vector<bytes_t> expected = {
      attach_record(1), {4, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, rename_record(0), {1, 0, 0, 0},
  };
  EXPECT_EQ(payloads(), expected);
  EXPECT_EQ(main_boot_volume(), 0);
  EXPECT_EQ(active_volume().data, (bytes_t{0, 0, 0, 0}));
}

TEST_F(BootVolumeTest, RetriesATakenNumberWithTheDriversChoice) {
  // Another partition holds UBI number 1.
  ASSERT_EQ(sim_ubi_attach(2, 1), 1);
  int result = 1;
  std::string out = output_of([&] { result = ubi_switch_boot(1); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out,
            "ubi_attach on mtd1 : 0\n"
            "ubi_vol_act set to 1 (err=0)\n"
            "ubi_rename_boot on ubi0 updater -> 0\n"
            "ubi_detach on ubi0 : 0\n");
  // With number 1 taken, the driver picks 0, so the later device paths and messages use ubi0 and
  // not the number first asked for.
  std::vector<std::string> expected = switch_traffic(0);
  // The first attach is refused with 17 (EEXIST), and a second follows on the same open control
  // device. It goes in at index 2, before the close.
  expected[1] = "ioctl /dev/ubi_ctrl ATT -> -17";
  expected.insert(expected.begin() + 2, "ioctl /dev/ubi_ctrl ATT -> 0");
  EXPECT_EQ(traffic(), expected);
  const std::vector<bytes_t> records = payloads();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], attach_record(1));
  // A UBI number of -1 asks the driver to choose a free one.
  EXPECT_EQ(records[1], attach_record(-1));
  EXPECT_EQ(main_boot_volume(), 1);
  // The other partition keeps its number; the detach at the end took away only the one this switch
  // attached.
  EXPECT_EQ(sim_ubi_attached(2), 1);
}

// One way for the switch to the updater to fail, with all it should leave behind. A missing active
// value stands for a volume whose update was begun and not finished.
struct failure_case {
  const char* name;
  // Runs in the test body after the fixture's reset, which would otherwise wipe out the fault or
  // the attachment it sets up.
  std::function<void()> arrange;
  int result;
  std::string output;
  std::vector<std::string> traffic;
  int main_volume;                // volume named "main_boot" afterwards
  std::optional<bytes_t> active;  // the active-boot value, nullopt when damaged
};

// The test framework finds this by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* os) {
  *os << c.name;
}

// Steps that many cases share, written for UBI number 1. The cases put their own failing step
// between them.
const std::vector<std::string> kAttached = {
    "open /dev/ubi_ctrl ro -> 0", "ioctl /dev/ubi_ctrl ATT -> 0", "close /dev/ubi_ctrl -> 0"};
const std::vector<std::string> kRenamed = {"open /dev/ubi1 ro -> 0", "ioctl /dev/ubi1 RNVOL -> 0",
                                           "close /dev/ubi1 -> 0"};
const std::vector<std::string> kDetached = {
    "open /dev/ubi_ctrl ro -> 0", "ioctl /dev/ubi_ctrl DET -> 0", "close /dev/ubi_ctrl -> 0"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The switch gives -1 when attaching, opening the device or renaming fails. Trouble with the
// active value or with detaching is only reported: the names are still swapped and the result is
// 0. The value is written before the rename, so a failed rename leaves it at 1 while volume 0 is
// still the main one.
const std::vector<failure_case>& failure_cases() {
  static const std::vector<failure_case> table = {
      {"ControlDeviceWontOpen",
       [] { sim_ubi_fail(sim_ubi_fault::open_ctrl, ENOENT); },
       -1,
       "can't open ubi_ctrl",
       {"open /dev/ubi_ctrl ro -> -2"},
       0,
       bytes_t{0, 0, 0, 0}},
      {"AttachRefused",
       [] { sim_ubi_fail(sim_ubi_fault::attach, ENOMEM); },
       -1,
       "can't attach ubi to mtd 1 12\nubi_attach on mtd1 : -1\n",
       {"open /dev/ubi_ctrl ro -> 0", "ioctl /dev/ubi_ctrl ATT -> -12", "close /dev/ubi_ctrl -> 0"},
       0,
       bytes_t{0, 0, 0, 0}},
      {"PartitionAlreadyAttached",
       [] { sim_ubi_attach(kUbiBootMtd, 3); },
       -1,
       "can't attach ubi to mtd 1 17\nubi_attach on mtd1 : -1\n",
       {"open /dev/ubi_ctrl ro -> 0", "ioctl /dev/ubi_ctrl ATT -> -17",
        "ioctl /dev/ubi_ctrl ATT -> -17", "close /dev/ubi_ctrl -> 0"},
       0,
       bytes_t{0, 0, 0, 0}},
      {"ActiveVolumeWontOpen", [] { sim_ubi_fail(sim_ubi_fault::open_volume, EACCES); }, 0,
       "ubi_attach on mtd1 : 1\ncan't open /dev/ubi1_2 volume\n"
       "ubi_rename_boot on ubi1 updater -> 0\nubi_detach on ubi1 : 0\n",
       join({kAttached, {"open /dev/ubi1_2 rw -> -13"}, kRenamed, kDetached}), 1,
       bytes_t{0, 0, 0, 0}},
      {"ActiveUpdateRefused", [] { sim_ubi_fail(sim_ubi_fault::volume_update, EIO); }, 0,
       "ubi_attach on mtd1 : 1\ncan't start act volume update 5\nubi_vol_act set to 1 (err=-1)\n"
       "ubi_rename_boot on ubi1 updater -> 0\nubi_detach on ubi1 : 0\n",
       join(
           {kAttached,
            {"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> -5", "close /dev/ubi1_2 -> 0"},
            kRenamed,
            kDetached}),
       1, bytes_t{0, 0, 0, 0}},
      {"ActiveWriteFails", [] { sim_ubi_fail(sim_ubi_fault::volume_write, ENOSPC); }, 0,
       "ubi_attach on mtd1 : 1\ncan't write to act volume No space left on device\n"
       "ubi_vol_act set to 1 (err=-1)\n"
       "ubi_rename_boot on ubi1 updater -> 0\nubi_detach on ubi1 : 0\n",
       join({kAttached,
             {"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> 0",
              "write /dev/ubi1_2 -> -28", "close /dev/ubi1_2 -> 0"},
             kRenamed,
             kDetached}),
       1, std::nullopt},
      {"ActiveWriteShort", [] { sim_ubi_fail(sim_ubi_fault::volume_write, 0); }, 0,
       "ubi_attach on mtd1 : 1\ncan't write to act volume Input/output error\n"
       "ubi_vol_act set to 1 (err=-1)\n"
       "ubi_rename_boot on ubi1 updater -> 0\nubi_detach on ubi1 : 0\n",
       join({kAttached,
             {"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> 0", "write /dev/ubi1_2 -> 2",
              "close /dev/ubi1_2 -> 0"},
             kRenamed,
             kDetached}),
       1, std::nullopt},
      {"DeviceWontOpen", [] { sim_ubi_fail(sim_ubi_fault::open_device, ENOENT); }, -1,
       "ubi_attach on mtd1 : 1\nubi_vol_act set to 1 (err=0)\n"
       "can't open /dev/ubi1 volume\nubi_detach on ubi1 : 0\n",
       join({kAttached,
             {"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> 0", "write /dev/ubi1_2 -> 4",
              "close /dev/ubi1_2 -> 0", "open /dev/ubi1 ro -> -2"},
             kDetached}),
       0, bytes_t{1, 0, 0, 0}},
      {"RenameRefused", [] { sim_ubi_fail(sim_ubi_fault::rename, EINVAL); }, -1,
       "ubi_attach on mtd1 : 1\nubi_vol_act set to 1 (err=0)\n"
       "can't start ubi1 volume rename\nubi_rename_boot on ubi1 updater -> -1\n"
       "ubi_detach on ubi1 : 0\n",
       join({kAttached,
             {"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> 0", "write /dev/ubi1_2 -> 4",
              "close /dev/ubi1_2 -> 0", "open /dev/ubi1 ro -> 0", "ioctl /dev/ubi1 RNVOL -> -22",
              "close /dev/ubi1 -> 0"},
             kDetached}),
       0, bytes_t{1, 0, 0, 0}},
      {"DetachRefused", [] { sim_ubi_fail(sim_ubi_fault::detach, EBUSY); }, 0,
       "ubi_attach on mtd1 : 1\nubi_vol_act set to 1 (err=0)\n"
       "ubi_rename_boot on ubi1 updater -> 0\n"
       "can't detach ubi to ubi 1 16\nubi_detach on ubi1 : -1\n",
       join({kAttached,
             {"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> 0", "write /dev/ubi1_2 -> 4",
              "close /dev/ubi1_2 -> 0"},
             kRenamed,
             {"open /dev/ubi_ctrl ro -> 0", "ioctl /dev/ubi_ctrl DET -> -16",
              "close /dev/ubi_ctrl -> 0"}}),
       1, bytes_t{1, 0, 0, 0}},
  };
  // An update refused at its start keeps the old value, but a write that fails or stops after 2 of
  // 4 bytes damages the volume. The short write has no error number of its own and is reported as
  // an input/output error. Once the partition is attached, even a failed rename is followed by the
  // detach.
  return table;
}

// Joins the fixture's reset devices with the table of cases, so each failure begins from untouched
// volumes.
class BootVolumeFailure : public BootVolumeTest,
                          public ::testing::WithParamInterface<failure_case> {};

TEST_P(BootVolumeFailure, ReportsAndLeavesTheVolumesAsExpected) {
  const failure_case& c = GetParam();
  c.arrange();
  // The switch is expected to give 0 or -1, so 99 shows that it never returned a result.
  int result = 99;
  std::string out = output_of([&] { result = ubi_switch_boot(1); });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out, c.output);
  EXPECT_EQ(traffic(), c.traffic);
  // The volumes are checked as well as the result, because a switch may return 0 after a failed
  // step, or -1 after part of its work is done.
  EXPECT_EQ(main_boot_volume(), c.main_volume);
  sim_ubi_volume_t active = active_volume();
  // The damage mark is checked in both branches, so an old value in a damaged volume cannot pass
  // for an intact one.
  if (c.active) {
    EXPECT_FALSE(active.corrupted);
    EXPECT_EQ(active.data, *c.active);
  } else {
    EXPECT_TRUE(active.corrupted);
  }
  // Every step closes what it opened, whatever happened.
  EXPECT_EQ(sim_ubi_open_count(), 0);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, BootVolumeFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(BootVolumeTest, MakesVolumesWithTheirExactRecord) {
  ASSERT_EQ(sim_ubi_attach(kUbiBootMtd, 1), 1);
  // The longest name allowed: with its ending zero it fills the record's 128-byte name field
  // exactly.
  const std::string name(127, 'v');
  int result = 1;
  std::string out = output_of([&] { result = ubi_mkvol(1, 5, 1, 65536, name.c_str()); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "ubi_mkvol on /dev/ubi1 : 0\n");
  EXPECT_EQ(traffic(),
            (std::vector<std::string>{"open /dev/ubi1 ro -> 0", "ioctl /dev/ubi1 MKVOL -> 0",
                                      "close /dev/ubi1 -> 0"}));
  bytes_t record(152, 0);
  // Read in order: volume 5, alignment 1, the size in eight bytes (00 00 01 is 65536), type 4 for
  // a static volume, one byte of padding, and the name's length, 127.
  const uint8_t head[] = {5, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 4, 0, 127, 0};
  std::memcpy(record.data(), head, sizeof head);
  // The name begins at offset 24, and 24 + 128 gives the record's 152 bytes.
  std::memcpy(&record[24], name.data(), name.size());
  EXPECT_EQ(payloads(), std::vector<bytes_t>{record});
  sim_ubi_volume_t made;
  ASSERT_TRUE(sim_ubi_volume(kUbiBootMtd, 5, &made));
  EXPECT_EQ(made.name, name);
  EXPECT_EQ(made.type, kUbiStaticVolume);
  EXPECT_EQ(made.reserved, 65536);

  sim_ubi_clear_events();
  // The third argument picks the kind of volume: 1 above made a static one, and 0 makes a dynamic
  // one.
  out = output_of([&] { result = ubi_mkvol(1, 6, 0, 4096, "data"); });
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(sim_ubi_volume(kUbiBootMtd, 6, &made));
  EXPECT_EQ(made.type, kUbiDynamicVolume);
}

TEST_F(BootVolumeTest, RefusesAVolumeNameOf128CharactersWithoutOpeningAnything) {
  ASSERT_EQ(sim_ubi_attach(kUbiBootMtd, 1), 1);
  // One character more than fits beside the ending zero.
  const std::string name(128, 'v');
  int result = 0;
  std::string out = output_of([&] { result = ubi_mkvol(1, 5, 0, 4096, name.c_str()); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "");
  // The length is checked before any device is touched, so there is neither a message nor traffic.
  EXPECT_TRUE(sim_ubi_events().empty());
  // A missing name is refused in the same way as one that is too long.
  EXPECT_EQ(ubi_mkvol(1, 5, 0, 4096, nullptr), -1);
}

TEST_F(BootVolumeTest, ReportsVolumesThatCannotBeMade) {
  ASSERT_EQ(sim_ubi_attach(kUbiBootMtd, 1), 1);
  // Volume 0 already exists, so the device opens and the request itself fails. The message gives
  // the call's result of -1, not the error number.
  EXPECT_EQ(output_of([] { EXPECT_EQ(ubi_mkvol(1, 0, 0, 4096, "again"), -1); }),
            "can't create vol ubi1_0 (->-1)\nubi_mkvol on /dev/ubi1 : -1\n");
  // UBI number 2 is not attached, so the open already fails and the closing "ubi_mkvol on" line
  // does not appear.
  EXPECT_EQ(output_of([] { EXPECT_EQ(ubi_mkvol(2, 5, 0, 4096, "elsewhere"), -1); }),
            "can't open /dev/ubi2\n");
  EXPECT_EQ(sim_ubi_open_count(), 0);
}

TEST_F(BootVolumeTest, TruncatesAVolumeWithAnUpdateOfNoBytes) {
  ASSERT_EQ(sim_ubi_attach(kUbiBootMtd, 1), 1);
  // Puts four bytes into the active volume first; otherwise finding it empty at the end would
  // prove nothing.
  ASSERT_EQ(output_of([] { ubi_vol_act(1, 1); }), "ubi_vol_act set to 1 (err=0)\n");
  sim_ubi_clear_events();
  int result = 1;
  std::string out = output_of([&] { result = ubi_truncate(1, 2); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "ubi_truncate on /dev/ubi1_2 : 0\n");
  EXPECT_EQ(traffic(),
            (std::vector<std::string>{"open /dev/ubi1_2 rw -> 0", "ioctl /dev/ubi1_2 VOLUP -> 0",
                                      "close /dev/ubi1_2 -> 0"}));
  // The only thing sent is an update length of zero in eight bytes. Such an update is complete at
  // once, so no write follows.
  EXPECT_EQ(payloads(), std::vector<bytes_t>{bytes_t(8, 0)});
  EXPECT_TRUE(active_volume().data.empty());

  // Volume 6 was never made, so this fails at the open, before any update is asked for.
  EXPECT_EQ(output_of([] { EXPECT_EQ(ubi_truncate(1, 6), -1); }), "can't open /dev/ubi1_6\n");
  // With the update refused, the volume does open, so both the error and the closing line with -1
  // are printed.
  sim_ubi_fail(sim_ubi_fault::volume_update, EPERM);
  EXPECT_EQ(output_of([] { EXPECT_EQ(ubi_truncate(1, 2), -1); }),
            "can't truncate vol ubi1_2 (->-1)\nubi_truncate on /dev/ubi1_2 : -1\n");
  EXPECT_EQ(sim_ubi_open_count(), 0);
}

TEST_F(BootVolumeTest, DetachReportsANumberThatIsNotAttached) {
  // Nothing is attached as number 3. The control device opens, but the driver refuses the request
  // with 22 (EINVAL), which the message shows beside the UBI number.
  EXPECT_EQ(output_of([] { EXPECT_EQ(ubi_detach(3), -1); }),
            "can't detach ubi to ubi 3 22\nubi_detach on ubi3 : -1\n");
}

}  // namespace
