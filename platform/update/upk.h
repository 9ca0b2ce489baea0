// Reader of firmware update packages: a 56-byte "UPK!" header, then typed
// sections, each a section header, its data and 0 to 3 padding bytes up to a
// multiple of 4. Every word is little-endian 32-bit. A package comes from a
// file or from an image in memory; everything in it is checked against the
// real length before use. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kUpkSlotCount = 8;
inline constexpr size_t kUpkHeaderSize = 56;
inline constexpr size_t kUpkSectionHeaderSize = 20;
// A listing stops being plausible long before this; it bounds the nodes a
// lying package can make us allocate.
inline constexpr int kUpkMaxSections = 1024;
// Type that matches any section in upk_find_section.
inline constexpr uint32_t kUpkAnyType = 0xFFFFFFFFu;

// Result codes (slot indexes are 0 to 7).
inline constexpr int kUpkErrRead = -1;
inline constexpr int kUpkErrNoSlot = -2;
inline constexpr int kUpkErrMagic = -3;
inline constexpr int kUpkErrBadSlot = -5;
inline constexpr int kUpkErrNoSection = -6;
inline constexpr int kUpkErrMemory = -7;
inline constexpr int kUpkErrCrc = -8;

// Header fields the reader uses (byte offsets).
inline constexpr size_t kUpkHeaderSizeOffset = 8;
inline constexpr size_t kUpkSectionHeaderSizeOffset = 12;
inline constexpr size_t kUpkVersionMajorOffset = 36;
inline constexpr size_t kUpkVersionMinorOffset = 40;
inline constexpr size_t kUpkVersionRevisionOffset = 44;

struct upk_section_t {
  uint32_t type;
  uint32_t data_size;          // bytes stored in the package
  uint32_t crc;                // cksum of the stored bytes
  uint32_t word3;              // kept as it stands
  uint32_t uncompressed_size;  // 0: stored as is; else its size once inflated
  uint64_t data_offset;        // in the file or the memory image
  upk_section_t* next;
};

struct upk_slot_t {
  uint8_t header[kUpkHeaderSize];  // begins with "UPK!" while the slot is open
  int32_t count = -1;              // -1 until listed
  upk_section_t* sections = nullptr;
  int fd = -1;  // -1 for an image in memory
  const uint8_t* memory = nullptr;
  size_t memory_length = 0;
  uint64_t list_end = 0;  // offset where the listing walk stopped
};

// A system path (it goes through the board seam). Slot or code.
int upk_open_file(const char* path);
// The image must outlive the slot. Slot or code.
int upk_open_memory(const void* image, size_t length);
// The close result (0 for a memory image) or -5.
int upk_close(int slot);
void upk_slot_reset(upk_slot_t* slot);

// Number of sections, listed once per slot.
int upk_list_sections(int slot);
// Lists when needed and gives the offset just past the last listed section
// and its padding (the header-size offset when none is listed) with the
// package's length: a package is listed to its end when the count is at least
// 1 and end >= length. Returns the section count or a code.
int upk_get_list_end(int slot, uint64_t* end, uint64_t* length);

int upk_get_header(int slot, void* destination, size_t length);
int upk_get_section_header(int slot, int n, void* destination, size_t length);
int upk_find_section(int slot, int from, uint32_t type);
int upk_get_fd(int slot);
int upk_seek_section(int slot, int n);
int upk_get_section_offset(int slot, int n, int* fd, int64_t* offset);
int upk_get_section_pointer(int slot, int n, const void** pointer);
// At most what remains of the section after `offset`; an offset at or past
// the section's end gives -1.
int upk_read_section_part(int slot, int n, void* buffer, size_t length, uint32_t offset);
// Stored sections are copied, compressed ones inflated into the buffer.
int upk_read_section(int slot, int n, void* buffer, size_t length);

int upk_verify_section(int slot, int n);
int upk_verify_all(int slot);
