// The simulated UBI layer: the control device "/dev/ubi_ctrl", the UBI
// devices "/dev/ubi%d" and their volumes "/dev/ubi%d_%d", serving the attach,
// detach, volume update, rename and make-volume requests as the Linux driver
// does. The flash behind them is kept as files under the board root
// (sim/ubi/mtd<N>/: "volumes", one line per volume, and vol<id>.img), so a
// switched boot volume outlives the program. Every open, close, request and
// write is recorded, and any step can be told to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kSimUbiMtdCount = 4;                // MTD partitions 0 to 3
inline constexpr int kSimUbiMaxDevices = 4;              // UBI numbers 0 to 3
inline constexpr int kSimUbiMaxVolumes = 8;              // volume ids 0 to 7
inline constexpr int32_t kSimUbiVidHeaderOffset = 2048;  // as the partitions were formatted

enum class sim_ubi_op { open, close, ioctl, write };

struct sim_ubi_event {
  sim_ubi_op op;
  std::string path;            // the system path of the device
  int flags = 0;               // open flags
  unsigned long request = 0;   // ioctl request code
  std::vector<uint8_t> bytes;  // the record as the driver copies it in, or the data written
  int result = 0;              // 0 or a byte count, or -errno
};

// Steps that can be told to fail.
enum class sim_ubi_fault {
  open_ctrl,
  attach,
  detach,
  open_device,
  rename,
  mkvol,
  open_volume,
  volume_update,
  volume_write,  // with error 0: a short write (half the bytes are taken)
};

struct sim_ubi_volume_t {
  std::string name;
  int type = 0;          // 3 dynamic, 4 static
  int64_t reserved = 0;  // bytes
  std::vector<uint8_t> data;
  bool updating = false;   // a volume update is waiting for its bytes
  bool corrupted = false;  // an update was left unfinished
};

// Loads the flash from the board root (the factory layout when there is
// none) and registers the devices. Returns 0.
int sim_ubi_start();
// Back to the factory layout: MTD 1 holds volume 0 "main_boot", volume 1
// "alt_boot" and volume 2 "active_boot" (4 bytes, 0: the kernel boots);
// nothing attached; records and faults cleared.
void sim_ubi_reset();

std::vector<sim_ubi_event> sim_ubi_events();
void sim_ubi_clear_events();
// The next `times` runs of that step fail with `error` (an errno value).
void sim_ubi_fail(sim_ubi_fault fault, int error, int times = 1);
void sim_ubi_clear_faults();

// Attaches as the driver would (ubi -1: its choice); the UBI number or -errno.
int sim_ubi_attach(int mtd, int ubi);
// The UBI number of an attached MTD, or -1.
int sim_ubi_attached(int mtd);
// Descriptors of the UBI devices and volumes open now.
int sim_ubi_open_count();
bool sim_ubi_volume(int mtd, int volume, sim_ubi_volume_t* out);
