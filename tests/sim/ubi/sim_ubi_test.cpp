// The simulated UBI driver, driven through the board seam as a program would:
// attach and detach rules, volume updates, renames, new volumes, the flash
// kept under the board root, and injected failures.
#include "sim/ubi/sim_ubi.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/sim_device.h"
#include "gtest/gtest.h"
#include "platform/update/ubi_abi.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// -errno of a failed call, or its result.
int outcome(int result) {
  // errno is read at once, so the call under test must be the last one made before this, with no
  // cleanup in between.
  return result < 0 ? -errno : result;
}

// The record starts zeroed, so bytes outside the three fields go out as 0. The casts keep the bit
// pattern of negative numbers.
bytes_t attach_record(int32_t ubi, int32_t mtd, int32_t vid_header_offset = 2048) {
  bytes_t record(kUbiAttachReqSize, 0);
  ubi_put_le(&record[kUbiAttachUbiNum], static_cast<uint32_t>(ubi), 4);
  ubi_put_le(&record[kUbiAttachMtdNum], static_cast<uint32_t>(mtd), 4);
  ubi_put_le(&record[kUbiAttachVidHdrOffset], static_cast<uint32_t>(vid_header_offset), 4);
  return record;
}

// Keeping the length apart from the name lets a case send one that does not match, such as 5 for
// "abc".
struct rename_entry {
  int32_t volume;
  std::string name;
  int16_t name_length;  // as sent, which may lie
};

// The count is sent as given and need not match the entries, so a case can claim 33 while filling
// in one. The loop and the copy are both bounded, so an oversized case still stays inside the
// record.
bytes_t rename_record(const std::vector<rename_entry>& entries, int32_t count) {
  bytes_t record(kUbiRnvolReqSize, 0);
  ubi_put_le(&record[kUbiRnvolCount], static_cast<uint32_t>(count), 4);
  for (size_t i = 0; i < entries.size() && i < static_cast<size_t>(kUbiMaxRnvol); ++i) {
    uint8_t* entry = &record[kUbiRnvolEntries + i * kUbiRnvolEntrySize];
    ubi_put_le(entry + kUbiRnvolVolId, static_cast<uint32_t>(entries[i].volume), 4);
    ubi_put_le(entry + kUbiRnvolNameLen, static_cast<uint16_t>(entries[i].name_length), 2);
    std::memcpy(entry + kUbiRnvolName, entries[i].name.data(),
                std::min(entries[i].name.size(), kUbiNameField));
  }
  return record;
}

// Builds an entry whose length is true, for cases that test something else.
rename_entry named(int32_t volume, const std::string& name) {
  return {volume, name, static_cast<int16_t>(name.size())};
}

// The name is copied whole with no bound, so it must fit the record's name field. The alignment
// defaults to 1, and one case passes 0 to have it refused.
bytes_t mkvol_record(int32_t id, int64_t bytes, int8_t type, const std::string& name,
                     int32_t alignment = 1) {
  bytes_t record(kUbiMkvolReqSize, 0);
  ubi_put_le(&record[kUbiMkvolVolId], static_cast<uint32_t>(id), 4);
  ubi_put_le(&record[kUbiMkvolAlignment], static_cast<uint32_t>(alignment), 4);
  ubi_put_le(&record[kUbiMkvolBytes], static_cast<uint64_t>(bytes), 8);
  record[kUbiMkvolVolType] = static_cast<uint8_t>(type);
  ubi_put_le(&record[kUbiMkvolNameLen], name.size(), 2);
  std::memcpy(&record[kUbiMkvolName], name.data(), name.size());
  return record;
}

// The size argument of a volume update. A negative value keeps its two's complement form, so -1
// becomes eight bytes of 0xFF.
bytes_t le64(int64_t value) {
  bytes_t record(8);
  ubi_put_le(record.data(), static_cast<uint64_t>(value), 8);
  return record;
}

// Gives "(none)" when the lookup fails, so a missing volume shows up as a plain string mismatch.
std::string volume_name(int mtd, int id) {
  sim_ubi_volume_t volume;
  return sim_ubi_volume(mtd, id, &volume) ? volume.name : "(none)";
}

// Each test starts from the same flash with nothing attached. The helpers turn failures into
// -errno, and fds_ holds the descriptors a test has left open.
class SimUbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(board_hw_init(), 0);
    ASSERT_EQ(sim_ubi_start(), 0);
    // Starting keeps what is on the flash, so without this reset the renames and updates of one
    // test would reach the next.
    sim_ubi_reset();
  }

  void TearDown() override {
    for (int fd : fds_) {
      board_close(fd);
    }
  }

  // Successful opens are remembered for TearDown, so a test may drop the result of an open it only
  // checks.
  int open(const char* path, int flags = O_RDWR) {
    int fd = board_open(path, flags);
    if (fd >= 0) {
      fds_.push_back(fd);
    }
    return fd < 0 ? -errno : fd;
  }

  void close(int fd) {
    // Forgetting the descriptor first keeps TearDown from closing it again, when its number might
    // belong to something else.
    std::erase(fds_, fd);
    board_close(fd);
  }

  // Makes one request on a descriptor of its own. The record is passed by reference because the
  // driver may write its answer into it.
  int ioctl(const char* path, unsigned long request, bytes_t& record) {
    int fd = open(path);
    if (fd < 0) {
      return fd;
    }
    // The outcome is taken before the close, which could overwrite errno.
    int result = outcome(board_ioctl(fd, request, record.data()));
    close(fd);
    return result;
  }

  // On success the driver has put the assigned device number in the first four bytes of the
  // record, and that is returned instead of the ioctl's 0.
  int attach(int32_t ubi, int32_t mtd, int32_t vid_header_offset = 2048) {
    bytes_t record = attach_record(ubi, mtd, vid_header_offset);
    int result = ioctl("/dev/ubi_ctrl", kUbiIocAtt, record);
    return result < 0 ? result : static_cast<int>(ubi_get_le(record.data(), 4));
  }

  int detach(int32_t ubi) {
    bytes_t record(4);
    ubi_put_le(record.data(), static_cast<uint32_t>(ubi), 4);
    return ioctl("/dev/ubi_ctrl", kUbiIocDet, record);
  }

  std::vector<int> fds_;
};

TEST_F(SimUbiTest, AttachesAsTheDriverDoes) {
  struct attach_case {
    const char* name;
    int32_t ubi;
    int32_t mtd;
    int32_t vid_header_offset;
    int expected;  // the assigned number or -errno
  };
  // The cases share one driver and depend on their order. The first puts partition 1 on device 1,
  // which the next two collide with. The driver's choice then gives 0. The last two refusals use
  // partition 0, which is still unattached, so only the offset or the number can be at fault.
  const attach_case cases[] = {
      {"boot partition at its own number", 1, 1, 2048, 1},
      {"partition already attached", 2, 1, 2048, -EEXIST},
      {"number already taken", 1, 2, 2048, -EEXIST},
      {"driver's choice", kUbiNumAuto, 2, 2048, 0},
      {"default header offset", 3, 3, 0, 3},
      {"unknown partition", kUbiNumAuto, 7, 2048, -ENODEV},
      {"header offset the flash was not formatted with", 2, 0, 512, -EINVAL},
      {"number out of range", 9, 0, 2048, -EINVAL},
  };
  for (const attach_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach(c.ubi, c.mtd, c.vid_header_offset), c.expected);
  }
  // The argument is the partition and the result its device number: partition 2 went to device 0.
  EXPECT_EQ(sim_ubi_attached(1), 1);
  EXPECT_EQ(sim_ubi_attached(2), 0);
  EXPECT_EQ(sim_ubi_attached(3), 3);
}

TEST_F(SimUbiTest, DetachIsRefusedWhileAVolumeIsOpen) {
  ASSERT_EQ(attach(1, 1), 1);
  int fd = open("/dev/ubi1_2");
  ASSERT_GE(fd, 0);
  // The open descriptor on volume 2 holds the device. Once it is closed the same request succeeds,
  // and a further one finds no device 1 and gives -EINVAL.
  EXPECT_EQ(detach(1), -EBUSY);
  close(fd);
  EXPECT_EQ(detach(1), 0);
  EXPECT_EQ(detach(1), -EINVAL);
  EXPECT_EQ(sim_ubi_attached(1), -1);
  // The nodes are gone with the device.
  EXPECT_EQ(open("/dev/ubi1"), -ENOENT);
  EXPECT_EQ(open("/dev/ubi1_0"), -ENOENT);
}

TEST_F(SimUbiTest, NodesExistOnlyForAttachedDevicesAndTheirVolumes) {
  EXPECT_EQ(open("/dev/ubi1_2"), -ENOENT);
  ASSERT_EQ(attach(1, 1), 1);
  EXPECT_GE(open("/dev/ubi1"), 0);
  EXPECT_GE(open("/dev/ubi1_2"), 0);
  EXPECT_EQ(open("/dev/ubi1_3"), -ENOENT);
  EXPECT_EQ(open("/dev/ubi0"), -ENOENT);
  // Of the six opens only two succeeded, and both stay open until TearDown. Refused opens do not
  // count.
  EXPECT_EQ(sim_ubi_open_count(), 2);
}

TEST_F(SimUbiTest, AVolumeUpdateTakesExactlyItsBytes) {
  ASSERT_EQ(attach(1, 1), 1);
  int fd = open("/dev/ubi1_2");
  ASSERT_GE(fd, 0);
  // Four bytes for the update and two 9s beyond it, which must never reach the volume.
  const uint8_t value[] = {7, 0, 0, 0, 9, 9};
  // No update started: writes are refused.
  EXPECT_EQ(outcome(static_cast<int>(board_write(fd, value, 4))), -EPERM);

  bytes_t bytes = le64(4);
  ASSERT_EQ(outcome(board_ioctl(fd, kUbiIocVolup, bytes.data())), 0);
  EXPECT_EQ(board_write(fd, value, 1), 1);
  sim_ubi_volume_t volume;
  // With one byte of four written, the 7 is not visible yet: the volume still shows four zeros
  // until the update is complete.
  ASSERT_TRUE(sim_ubi_volume(1, 2, &volume));
  EXPECT_TRUE(volume.updating);
  EXPECT_EQ(volume.data, (bytes_t{0, 0, 0, 0}));
  // Only what the update still expects is taken.
  EXPECT_EQ(board_write(fd, value + 1, 5), 3);
  // Five bytes were offered with 4 - 1 = 3 outstanding, so three were taken. That ended the update
  // and made the new content visible.
  ASSERT_TRUE(sim_ubi_volume(1, 2, &volume));
  EXPECT_FALSE(volume.updating);
  EXPECT_EQ(volume.data, (bytes_t{7, 0, 0, 0}));

  bytes = le64(-1);
  EXPECT_EQ(outcome(board_ioctl(fd, kUbiIocVolup, bytes.data())), -EINVAL);
  // 127 * 1024 is 130048, more than the 129024 listed for this volume in the index that
  // TheFlashOutlivesTheProgram reads.
  bytes = le64(127 * 1024);
  EXPECT_EQ(outcome(board_ioctl(fd, kUbiIocVolup, bytes.data())), -EINVAL);
  EXPECT_EQ(outcome(board_ioctl(fd, 0x4F42, bytes.data())), -ENOTTY);
}

TEST_F(SimUbiTest, AnUpdateLeftUnfinishedDamagesTheVolume) {
  ASSERT_EQ(attach(1, 1), 1);
  int fd = open("/dev/ubi1_2");
  bytes_t bytes = le64(4);
  ASSERT_EQ(outcome(board_ioctl(fd, kUbiIocVolup, bytes.data())), 0);
  const uint8_t half[] = {1, 0};
  ASSERT_EQ(board_write(fd, half, 2), 2);
  // Closing with two of the four announced bytes written is what damages the volume. Neither the
  // old content nor the half written one is left.
  close(fd);
  sim_ubi_volume_t volume;
  ASSERT_TRUE(sim_ubi_volume(1, 2, &volume));
  EXPECT_TRUE(volume.corrupted);
  EXPECT_TRUE(volume.data.empty());
  // A complete update repairs it.
  fd = open("/dev/ubi1_2");
  ASSERT_EQ(outcome(board_ioctl(fd, kUbiIocVolup, bytes.data())), 0);
  const uint8_t whole[] = {1, 0, 0, 0};
  ASSERT_EQ(board_write(fd, whole, 4), 4);
  ASSERT_TRUE(sim_ubi_volume(1, 2, &volume));
  EXPECT_FALSE(volume.corrupted);
}

TEST_F(SimUbiTest, RenamesOnlyWellFormedRequests) {
  ASSERT_EQ(attach(1, 1), 1);
  const std::string long_name(128, 'n');
  struct rename_case {
    const char* name;
    std::vector<rename_entry> entries;
    int32_t count;
    int expected;
  };
  // The cases run in order on one device with volumes 0 to 2. Refused requests must leave the
  // names alone, since later cases rely on them: "active_boot" has to be held by volume 2 until
  // "one volume" renames it. In "swap" both new names are in use, but by volumes renamed in the
  // same request, so it is accepted.
  const std::vector<rename_case> cases = {
      {"no entry", {}, 0, -EINVAL},
      {"more than 32", {named(0, "a")}, 33, -EINVAL},
      {"empty name", {named(0, "")}, 1, -EINVAL},
      {"name of 128", {{0, long_name, 128}}, 1, -EINVAL},
      {"length longer than the name", {{0, "abc", 5}}, 1, -EINVAL},
      {"negative length", {{0, "abc", -1}}, 1, -EINVAL},
      {"volume out of range", {named(8, "x")}, 1, -EINVAL},
      {"same volume twice", {named(0, "x"), named(0, "y")}, 2, -EINVAL},
      {"same name twice", {named(0, "x"), named(1, "x")}, 2, -EINVAL},
      {"missing volume", {named(5, "x")}, 1, -ENOENT},
      {"name held by a volume left alone", {named(0, "active_boot")}, 1, -EEXIST},
      {"one volume", {named(2, "boot_value")}, 1, 0},
      {"swap", {named(1, "main_boot"), named(0, "alt_boot")}, 2, 0},
  };
  for (const rename_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t record = rename_record(c.entries, c.count);
    EXPECT_EQ(ioctl("/dev/ubi1", kUbiIocRnvol, record), c.expected);
  }
  EXPECT_EQ(volume_name(1, 0), "alt_boot");
  EXPECT_EQ(volume_name(1, 1), "main_boot");
  EXPECT_EQ(volume_name(1, 2), "boot_value");
}

TEST_F(SimUbiTest, MakesVolumesAndGivesBackTheChosenId) {
  ASSERT_EQ(attach(1, 1), 1);
  bytes_t record = mkvol_record(kUbiNumAuto, 4096, kUbiStaticVolume, "config");
  ASSERT_EQ(ioctl("/dev/ubi1", kUbiIocMkvol, record), 0);
  // Volumes 0 to 2 exist already, so the driver picks 3 and writes it over the first four bytes of
  // the record.
  EXPECT_EQ(ubi_get_le(record.data(), 4), 3);
  EXPECT_EQ(volume_name(1, 3), "config");

  struct mkvol_case {
    const char* name;
    bytes_t record;
    int expected;
  };
  // Apart from the fault being tested, a case uses free id 4 and the unused name "other", so the
  // expected error can have only one cause. The oversized request is 64 << 20 = 67108864 bytes.
  const std::vector<mkvol_case> cases = {
      {"id taken", mkvol_record(0, 4096, kUbiDynamicVolume, "other"), -EEXIST},
      {"name taken", mkvol_record(4, 4096, kUbiDynamicVolume, "config"), -EEXIST},
      {"bad type", mkvol_record(4, 4096, 5, "other"), -EINVAL},
      {"no size", mkvol_record(4, 0, kUbiDynamicVolume, "other"), -EINVAL},
      {"no alignment", mkvol_record(4, 4096, kUbiDynamicVolume, "other", 0), -EINVAL},
      {"id out of range", mkvol_record(8, 4096, kUbiDynamicVolume, "other"), -EINVAL},
      {"too large", mkvol_record(4, 64 << 20, kUbiDynamicVolume, "other"), -ENOSPC},
  };
  // Each case is copied because the ioctl helper needs a record it can change, and the table is
  // const.
  for (mkvol_case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ioctl("/dev/ubi1", kUbiIocMkvol, c.record), c.expected);
  }
  // No refused request may leave a volume behind at the id it asked for.
  EXPECT_EQ(volume_name(1, 4), "(none)");
}

TEST_F(SimUbiTest, RecordsEveryCallWithItsRecord) {
  ASSERT_EQ(attach(1, 1), 1);
  const std::vector<sim_ubi_event> events = sim_ubi_events();
  // The attach helper opens the control node, makes one ioctl and closes it, which gives three
  // events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].op, sim_ubi_op::open);
  EXPECT_EQ(events[0].path, "/dev/ubi_ctrl");
  // Only the access mode is compared, so other open flags do not matter.
  EXPECT_EQ(events[0].flags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(events[1].op, sim_ubi_op::ioctl);
  EXPECT_EQ(events[1].request, kUbiIocAtt);
  // As it was sent, before the driver wrote its number back.
  EXPECT_EQ(events[1].bytes, attach_record(1, 1));
  EXPECT_EQ(events[1].result, 0);
  EXPECT_EQ(events[2].op, sim_ubi_op::close);
  sim_ubi_clear_events();
  EXPECT_TRUE(sim_ubi_events().empty());
}

TEST_F(SimUbiTest, InjectedFailuresHitTheirStepTheGivenNumberOfTimes) {
  // The count of 2 makes two attaches fail. The third works normally, which also shows that the
  // failed ones left nothing attached.
  sim_ubi_fail(sim_ubi_fault::attach, EIO, 2);
  EXPECT_EQ(attach(1, 1), -EIO);
  EXPECT_EQ(attach(1, 1), -EIO);
  EXPECT_EQ(attach(1, 1), 1);
  // With no count given the fault strikes once, so the second open succeeds.
  sim_ubi_fail(sim_ubi_fault::open_ctrl, EACCES);
  EXPECT_EQ(open("/dev/ubi_ctrl"), -EACCES);
  EXPECT_GE(open("/dev/ubi_ctrl"), 0);
  sim_ubi_fail(sim_ubi_fault::open_volume, ENOMEM);
  // The pending fault is dropped before any volume is opened, so the open below must not meet it.
  sim_ubi_clear_faults();
  EXPECT_GE(open("/dev/ubi1_0"), 0);
}

TEST_F(SimUbiTest, TheFlashOutlivesTheProgram) {
  ASSERT_EQ(attach(1, 1), 1);
  // Swaps the first two names so that the kept flash can be told from a freshly reset one.
  bytes_t record = rename_record({named(1, "main_boot"), named(0, "alt_boot")}, 2);
  ASSERT_EQ(ioctl("/dev/ubi1", kUbiIocRnvol, record), 0);
  int fd = open("/dev/ubi1_2");
  bytes_t bytes = le64(4);
  ASSERT_EQ(outcome(board_ioctl(fd, kUbiIocVolup, bytes.data())), 0);
  const uint8_t value[] = {1, 0, 0, 0};
  ASSERT_EQ(board_write(fd, value, 4), 4);
  close(fd);

  const std::string dir = sim::board_root() + "/sim/ubi/mtd1";
  // Reads the files directly, without the driver, to pin down how a volume's content and the
  // volume index are stored.
  std::ifstream image(dir + "/vol2.img", std::ios::binary);
  EXPECT_EQ(bytes_t(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()),
            (bytes_t{1, 0, 0, 0}));
  std::ifstream index(dir + "/volumes");
  std::string text((std::istreambuf_iterator<char>(index)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "0 3 8388608 0 alt_boot\n"
            "1 3 8388608 0 main_boot\n"
            "2 3 129024 0 active_boot\n");

  // A new start is a reboot: the flash is kept, nothing is attached.
  ASSERT_EQ(sim_ubi_start(), 0);
  EXPECT_EQ(sim_ubi_attached(1), -1);
  // Names and content can be looked up while the partition is detached, because they come from the
  // flash.
  EXPECT_EQ(volume_name(1, 1), "main_boot");
  sim_ubi_volume_t active;
  ASSERT_TRUE(sim_ubi_volume(1, 2, &active));
  EXPECT_EQ(active.data, (bytes_t{1, 0, 0, 0}));

  // Unlike a start, a reset restores the flash itself: both the swap and the update are undone.
  sim_ubi_reset();
  EXPECT_EQ(volume_name(1, 0), "main_boot");
  ASSERT_TRUE(sim_ubi_volume(1, 2, &active));
  EXPECT_EQ(active.data, (bytes_t{0, 0, 0, 0}));
}

}  // namespace
