// The requests of the Linux UBI user interface that the boot-volume switch
// uses: codes and record layouts as the kernel defines them, written and read
// byte by byte (little-endian, as both the board and the host are).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned long kUbiIocAtt = 0x40186F40ul;    // on "/dev/ubi_ctrl"
inline constexpr unsigned long kUbiIocDet = 0x40046F41ul;    // on "/dev/ubi_ctrl"
inline constexpr unsigned long kUbiIocVolup = 0x40084F00ul;  // on a volume
inline constexpr unsigned long kUbiIocRnvol = 0x51106F03ul;  // on "/dev/ubi%d"
inline constexpr unsigned long kUbiIocMkvol = 0x40986F00ul;  // on "/dev/ubi%d"

// The size the kernel copies in for an _IOW request.
constexpr size_t ubi_ioc_size(unsigned long request) {
  return (request >> 16) & 0x3FFFu;
}

inline constexpr int32_t kUbiNumAuto = -1;  // let the driver choose
inline constexpr size_t kUbiMaxVolumeName = 127;
inline constexpr size_t kUbiNameField = kUbiMaxVolumeName + 1;
inline constexpr int32_t kUbiMaxRnvol = 32;
inline constexpr int8_t kUbiDynamicVolume = 3;
inline constexpr int8_t kUbiStaticVolume = 4;

// ubi_attach_req: s32 ubi_num, s32 mtd_num, s32 vid_hdr_offset, then
// s16 max_beb_per1024, s8 disable_fm and 9 reserved bytes, all left 0.
inline constexpr size_t kUbiAttachUbiNum = 0;
inline constexpr size_t kUbiAttachMtdNum = 4;
inline constexpr size_t kUbiAttachVidHdrOffset = 8;
inline constexpr size_t kUbiAttachReqSize = 24;

// The detach argument is the s32 UBI number; a volume update's the s64 byte
// count that follows.
inline constexpr size_t kUbiDetachReqSize = 4;
inline constexpr size_t kUbiVolupReqSize = 8;

// ubi_rnvol_req (packed): s32 count, 12 reserved bytes, then 32 entries of
// s32 vol_id, s16 name_len, 2 reserved bytes, name[128].
inline constexpr size_t kUbiRnvolCount = 0;
inline constexpr size_t kUbiRnvolEntries = 16;
inline constexpr size_t kUbiRnvolEntrySize = 136;
inline constexpr size_t kUbiRnvolVolId = 0;
inline constexpr size_t kUbiRnvolNameLen = 4;
inline constexpr size_t kUbiRnvolName = 8;
inline constexpr size_t kUbiRnvolReqSize = kUbiRnvolEntries + kUbiMaxRnvol * kUbiRnvolEntrySize;

// ubi_mkvol_req: s32 vol_id, s32 alignment, s64 bytes, s8 vol_type, u8 flags,
// s16 name_len, 4 reserved bytes, name[128].
inline constexpr size_t kUbiMkvolVolId = 0;
inline constexpr size_t kUbiMkvolAlignment = 4;
inline constexpr size_t kUbiMkvolBytes = 8;
inline constexpr size_t kUbiMkvolVolType = 16;
inline constexpr size_t kUbiMkvolFlags = 17;
inline constexpr size_t kUbiMkvolNameLen = 18;
inline constexpr size_t kUbiMkvolName = 24;
inline constexpr size_t kUbiMkvolReqSize = kUbiMkvolName + kUbiNameField;

static_assert(ubi_ioc_size(kUbiIocAtt) == kUbiAttachReqSize);
static_assert(ubi_ioc_size(kUbiIocDet) == kUbiDetachReqSize);
static_assert(ubi_ioc_size(kUbiIocVolup) == kUbiVolupReqSize);
static_assert(ubi_ioc_size(kUbiIocRnvol) == kUbiRnvolReqSize);
static_assert(ubi_ioc_size(kUbiIocMkvol) == kUbiMkvolReqSize);

inline void ubi_put_le(uint8_t* p, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A signed field of `bytes` bytes, sign-extended.
inline int64_t ubi_get_le(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    value |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  if (bytes < 8 && (value >> (8 * bytes - 1)) != 0) {
    value |= ~static_cast<uint64_t>(0) << (8 * bytes);
  }
  return static_cast<int64_t>(value);
}
