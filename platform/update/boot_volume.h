// The boot-volume switch. The board boots from one of two UBI volumes of MTD
// partition 1, the one named "main_boot"; volume 2 holds the 4-byte
// active-boot value (1 the updater, 0 the kernel). Each step prints its
// progress on standard output and closes what it opened.
#pragma once

#include <cstdint>

inline constexpr int kUbiBootMtd = 1;
inline constexpr int kUbiActiveBootVolume = 2;
inline constexpr int32_t kUbiActiveUpdater = 1;
inline constexpr int32_t kUbiActiveKernel = 0;

// Attaches MTD 1, runs the boot step for `updater` (non-zero: the updater
// boots next), detaches; the boot step's result, or the attach's failure.
int ubi_switch_boot(int updater);
int ubi_boot_updater(int ubi);
int ubi_boot_kernel(int ubi);

// The UBI number the driver assigned, or -1.
int ubi_attach(int mtd);
int ubi_detach(int ubi);
// Writes the active-boot value into volume 2.
int ubi_vol_act(int32_t value, int ubi);
// Names volume 1 (updater) or volume 0 (kernel) "main_boot", the other
// "alt_boot", in one atomic request.
int ubi_rename_boot(int updater, int ubi);
// Empties a volume.
int ubi_truncate(int ubi, int volume);
// Creates a volume of `size` bytes, static when `is_static` is non-zero.
int ubi_mkvol(int ubi, int volume_id, int is_static, int64_t size, const char* name);
