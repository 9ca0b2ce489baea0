/*
 * Selects the volume the board boots next by sending requests to the Linux UBI driver. A switch
 * attaches the MTD partition, records the active-boot value, swaps the two volume names and
 * detaches again. The device number returned by the attach goes into the node paths of the later
 * steps, so the attach has to come first. Requests are built as little-endian bytes in zeroed
 * buffers, which leaves reserved fields at 0. No state is kept between calls: a function opens the
 * node it needs and closes it before returning.
 */
#include "platform/update/boot_volume.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "platform/os/os_memory.h"
#include "platform/update/ubi_abi.h"

namespace {

constexpr const char* kUbiCtrlPath = "/dev/ubi_ctrl";
// The board's NAND has 2048-byte pages and no sub-pages.
constexpr int32_t kVidHeaderOffset = 2048;
// The driver creates the volume nodes asynchronously after an attach.
constexpr long kAttachSettleNs = 100L * 1000 * 1000;
constexpr const char* kMainBootName = "main_boot";
constexpr const char* kAltBootName = "alt_boot";
constexpr size_t kPathSize = 64;

// Returned by value, so a path needs neither the heap nor a shared buffer. The longest volume path
// has two 11-character numbers: 8 + 11 + 1 + 11 characters and the terminator make 32 bytes, well
// within 64.
struct device_path {
  char text[kPathSize];
};

device_path ubi_device_path(int ubi) {
  device_path path{};
  std::snprintf(path.text, sizeof path.text, "/dev/ubi%d", ubi);
  return path;
}

device_path ubi_volume_path(int ubi, int volume) {
  device_path path{};
  std::snprintf(path.text, sizeof path.text, "/dev/ubi%d_%d", ubi, volume);
  return path;
}

// Sleeps for less than one second: nanosleep rejects a nanosecond field of 1000000000 or more, and
// the loop would then end at once. After a signal, left holds the remaining time, so the retry
// waits just for the rest.
void sleep_ns(long ns) {
  timespec left{0, ns};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int open_ctrl() {
  int fd = board_open(kUbiCtrlPath, O_RDONLY);
  if (fd < 0) {
    std::printf("can't open ubi_ctrl");
  }
  return fd;
}

// The active-boot and truncation requests are volume updates of a byte count.
int start_volume_update(int fd, int64_t bytes) {
  // For a non-zero count the driver then expects that many bytes written to the same descriptor; a
  // count of 0 empties the volume with no write to follow.
  std::array<uint8_t, kUbiVolupReqSize> record{};
  ubi_put_le(record.data(), static_cast<uint64_t>(bytes), record.size());
  return board_ioctl(fd, kUbiIocVolup, record.data());
}

// Fills one entry of a record the caller has zeroed, so the name ends in zero bytes although its
// terminator is not copied. Entry 1 starts at 16 + 136 = 152 and its name at 160.
void put_rename_entry(uint8_t* record, int index, int32_t volume, const char* name) {
  uint8_t* entry = record + kUbiRnvolEntries + static_cast<size_t>(index) * kUbiRnvolEntrySize;
  size_t length = std::strlen(name);
  ubi_put_le(entry + kUbiRnvolVolId, static_cast<uint32_t>(volume), 4);
  ubi_put_le(entry + kUbiRnvolNameLen, static_cast<uint16_t>(length), 2);
  std::memcpy(entry + kUbiRnvolName, name, length);
}

}  // namespace

int ubi_attach(int mtd) {
  int fd = open_ctrl();
  if (fd < 0) {
    return -1;
  }
  std::array<uint8_t, kUbiAttachReqSize> record{};
  // The first attempt asks for a UBI number equal to the MTD number, so MTD 1 becomes ubi1 when
  // that number is free.
  ubi_put_le(&record[kUbiAttachUbiNum], static_cast<uint32_t>(mtd), 4);
  ubi_put_le(&record[kUbiAttachMtdNum], static_cast<uint32_t>(mtd), 4);
  ubi_put_le(&record[kUbiAttachVidHdrOffset], static_cast<uint32_t>(kVidHeaderOffset), 4);
  int result = board_ioctl(fd, kUbiIocAtt, record.data());
  if (result < 0 && errno == EEXIST) {
    // That number is taken: let the driver choose one.
    ubi_put_le(&record[kUbiAttachUbiNum], static_cast<uint32_t>(kUbiNumAuto), 4);
    result = board_ioctl(fd, kUbiIocAtt, record.data());
  }
  if (result < 0) {
    std::printf("can't attach ubi to mtd %d %d\n", mtd, errno);
    result = -1;
  } else {
    // The driver returns the number it assigned in the record.
    result = static_cast<int>(ubi_get_le(&record[kUbiAttachUbiNum], 4));
    // Callers open volume nodes right after this returns, and those nodes may not exist yet when
    // the request completes.
    sleep_ns(kAttachSettleNs);
  }
  std::printf("ubi_attach on mtd%d : %d\n", mtd, result);
  board_close(fd);
  return result;
}

// Volumes of the device must be closed by now, because UBI refuses to detach a device that is in
// use.
int ubi_detach(int ubi) {
  int fd = open_ctrl();
  if (fd < 0) {
    return -1;
  }
  std::array<uint8_t, kUbiDetachReqSize> record{};
  ubi_put_le(record.data(), static_cast<uint32_t>(ubi), record.size());
  int result = 0;
  if (board_ioctl(fd, kUbiIocDet, record.data()) < 0) {
    std::printf("can't detach ubi to ubi %d %d\n", ubi, errno);
    result = -1;
  }
  std::printf("ubi_detach on ubi%d : %d\n", ubi, result);
  board_close(fd);
  return result;
}

int ubi_vol_act(int32_t value, int ubi) {
  device_path path = ubi_volume_path(ubi, kUbiActiveBootVolume);
  int fd = board_open(path.text, O_RDWR);
  if (fd < 0) {
    std::printf("can't open %s volume\n", path.text);
    return -1;
  }
  std::array<uint8_t, 4> bytes{};
  ubi_put_le(bytes.data(), static_cast<uint32_t>(value), bytes.size());
  int result = 0;
  // The byte count is announced before the data. Value 1 then goes out as the four bytes 01 00 00
  // 00.
  if (start_volume_update(fd, static_cast<int64_t>(bytes.size())) < 0) {
    std::printf("can't start act volume update %d\n", errno);
    result = -1;
  } else {
    ssize_t written = board_write(fd, bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size())) {
      // A short write does not set errno, so EIO is put there to keep the message below from
      // reporting an old error.
      if (written >= 0) {
        errno = EIO;
      }
      std::printf("can't write to act volume %s\n", std::strerror(errno));
      result = -1;
    }
  }
  std::printf("ubi_vol_act set to %d (err=%d)\n", static_cast<int>(value), result);
  board_close(fd);
  return result;
}

int ubi_rename_boot(int updater, int ubi) {
  device_path path = ubi_device_path(ubi);
  int fd = board_open(path.text, O_RDONLY);
  if (fd < 0) {
    std::printf("can't open %s volume\n", path.text);
    return -1;
  }
  // 4368 bytes: too much for a small thread stack.
  auto* record = static_cast<uint8_t*>(os_malloc(kUbiRnvolReqSize));
  // Stays -1 if the allocation fails, so that case passes through the same message and close as a
  // refused request.
  int result = -1;
  if (record != nullptr) {
    std::memset(record, 0, kUbiRnvolReqSize);
    // The two volumes exchange roles: a non-zero updater gives main 1 and alternate 0, and zero
    // gives main 0 and alternate 1. Both entries travel in one request because volume names must
    // be unique on a device, so renaming them one after the other would collide.
    const int32_t main_volume = updater != 0 ? 1 : 0;
    const int32_t alt_volume = 1 - main_volume;
    ubi_put_le(record + kUbiRnvolCount, 2, 4);
    put_rename_entry(record, 0, main_volume, kMainBootName);
    put_rename_entry(record, 1, alt_volume, kAltBootName);
    result = board_ioctl(fd, kUbiIocRnvol, record) < 0 ? -1 : 0;
    os_free(record);
  }
  if (result < 0) {
    std::printf("can't start ubi%d volume rename\n", ubi);
  }
  std::printf("ubi_rename_boot on ubi%d %s -> %d\n", ubi, updater != 0 ? "updater" : "kernel",
              result);
  board_close(fd);
  return result;
}

// Writes the active value before renaming. The result is that of the rename, the step that decides
// which volume is called main_boot.
int ubi_boot_updater(int ubi) {
  ubi_vol_act(kUbiActiveUpdater, ubi);
  return ubi_rename_boot(1, ubi);
}

int ubi_boot_kernel(int ubi) {
  ubi_vol_act(kUbiActiveKernel, ubi);
  return ubi_rename_boot(0, ubi);
}

int ubi_switch_boot(int updater) {
  int ubi = ubi_attach(kUbiBootMtd);
  if (ubi < 0) {
    return ubi;
  }
  int result = updater != 0 ? ubi_boot_updater(ubi) : ubi_boot_kernel(ubi);
  // Detaches whether or not the boot step succeeded, and returns the boot step's result rather
  // than the detach's.
  ubi_detach(ubi);
  return result;
}

int ubi_truncate(int ubi, int volume) {
  device_path path = ubi_volume_path(ubi, volume);
  int fd = board_open(path.text, O_RDWR);
  if (fd < 0) {
    std::printf("can't open %s\n", path.text);
    return -1;
  }
  // An update of zero bytes is complete as soon as it starts, so no write follows.
  int result = start_volume_update(fd, 0);
  if (result < 0) {
    std::printf("can't truncate vol ubi%d_%d (->%d)\n", ubi, volume, result);
    result = -1;
  }
  std::printf("ubi_truncate on %s : %d\n", path.text, result);
  board_close(fd);
  return result;
}

int ubi_mkvol(int ubi, int volume_id, int is_static, int64_t size, const char* name) {
  if (name == nullptr) {
    return -1;
  }
  // The scan stops after 128 bytes, so an unterminated name is not read further. A name of 127
  // characters passes; a longer one yields 128 and is refused, which leaves room for a zero byte
  // in the name field.
  size_t length = strnlen(name, kUbiNameField);
  if (length > kUbiMaxVolumeName) {
    return -1;
  }
  device_path path = ubi_device_path(ubi);
  int fd = board_open(path.text, O_RDONLY);
  if (fd < 0) {
    std::printf("can't open %s\n", path.text);
    return -1;
  }
  std::array<uint8_t, kUbiMkvolReqSize> record{};
  ubi_put_le(&record[kUbiMkvolVolId], static_cast<uint32_t>(volume_id), 4);
  // An alignment of 1 puts no constraint on the usable size of the volume's blocks.
  ubi_put_le(&record[kUbiMkvolAlignment], 1, 4);
  ubi_put_le(&record[kUbiMkvolBytes], static_cast<uint64_t>(size), 8);
  record[kUbiMkvolVolType] =
      static_cast<uint8_t>(is_static != 0 ? kUbiStaticVolume : kUbiDynamicVolume);
  ubi_put_le(&record[kUbiMkvolNameLen], static_cast<uint16_t>(length), 2);
  std::memcpy(&record[kUbiMkvolName], name, length);
  int result = board_ioctl(fd, kUbiIocMkvol, record.data());
  if (result < 0) {
    std::printf("can't create vol ubi%d_%d (->%d)\n", ubi, volume_id, result);
    result = -1;
  }
  std::printf("ubi_mkvol on %s : %d\n", path.text, result);
  board_close(fd);
  return result;
}
