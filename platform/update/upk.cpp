/*
 * Reads update packages, from a file or from an image in memory, through a fixed set of numbered
 * slots. Opening checks the magic and keeps a copy of the header; listing walks the section
 * headers into a linked list; lookups, reads and checksum tests then work from that list. A
 * package must therefore be listed before its sections can be found, though verifying everything
 * or asking for the list's end does the listing itself. A negative descriptor marks a package in
 * memory. The slot array is shared by all calls without a lock, so callers must serialise their
 * use of it.
 */
#include "platform/update/upk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "board/board.h"
#include "platform/os/os_memory.h"
#include "platform/update/cksum.h"

namespace {

constexpr uint8_t kMagic[4] = {'U', 'P', 'K', '!'};
constexpr size_t kVerifyChunkSize = 4096;
// Results are ints: no single read or inflate reports more than this.
constexpr size_t kMaxTransfer = INT_MAX;

upk_slot_t g_slots[kUpkSlotCount];

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 78 56 34 12 gives 0x12345678. The casts come before the shifts so that a high top byte
// does not shift into a sign bit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The magic in the stored header doubles as the in-use mark, so clearing the header is what
// releases a slot.
bool is_open(const upk_slot_t& slot) {
  return std::memcmp(slot.header, kMagic, 4) == 0;
}

upk_slot_t* open_slot(int index) {
  if (index < 0 || index >= kUpkSlotCount || !is_open(g_slots[index])) {
    return nullptr;
  }
  return &g_slots[index];
}

int first_free_slot() {
  for (int i = 0; i < kUpkSlotCount; ++i) {
    if (!is_open(g_slots[i])) {
      return i;
    }
  }
  return kUpkErrNoSlot;
}

// Section n of an open slot, or nullptr.
const upk_section_t* section_at(const upk_slot_t& slot, int n) {
  if (n < 0) {
    return nullptr;
  }
  // The list is empty until the package has been listed, so before that every n ends in nullptr,
  // as does an n past the last section.
  const upk_section_t* node = slot.sections;
  for (int i = 0; node != nullptr && i < n; ++i) {
    node = node->next;
  }
  return node;
}

// The open slot and its section n, or the code of what is missing.
int find(int index, int n, const upk_slot_t** slot, const upk_section_t** section) {
  *slot = open_slot(index);
  if (*slot == nullptr) {
    return kUpkErrBadSlot;
  }
  *section = section_at(**slot, n);
  return *section == nullptr ? kUpkErrNoSection : 0;
}

void free_sections(upk_slot_t* slot) {
  upk_section_t* node = slot->sections;
  while (node != nullptr) {
    // The link has to be read before its node is freed.
    upk_section_t* next = node->next;
    os_free(node);
    node = next;
  }
  // Clearing the head keeps a later lookup or close from following freed nodes.
  slot->sections = nullptr;
}

// Reads up to `count` bytes at `offset` of the file; returns the bytes read
// (fewer at the end of the file) or -1.
ssize_t read_file_at(int fd, uint64_t offset, uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      break;
    }
    // pread leaves the descriptor's own position alone, so a position set by upk_seek_section
    // survives reads made here. The loop continues after short reads and signals.
    ssize_t got = ::pread(fd, buffer + done, count - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // An error after some bytes were read gives the partial count. Callers that need the whole
      // range compare the result with the size they asked for.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Bytes read at `offset` of the package, or -1. The caller has bounded the
// range by the package's length.
ssize_t read_at(const upk_slot_t& slot, uint64_t offset, uint8_t* buffer, size_t count) {
  if (slot.fd < 0) {
    std::memcpy(buffer, slot.memory + offset, count);
    return static_cast<ssize_t>(count);
  }
  return read_file_at(slot.fd, offset, buffer, count);
}

bool package_length(const upk_slot_t& slot, uint64_t* length) {
  if (slot.fd < 0) {
    *length = slot.memory_length;
    return true;
  }
  struct stat info {};
  if (::fstat(slot.fd, &info) != 0 || info.st_size < 0) {
    return false;
  }
  *length = static_cast<uint64_t>(info.st_size);
  return true;
}

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8. The 64-bit type keeps a 32-bit size
// near its maximum from wrapping to 0.
uint64_t padded(uint64_t size) {
  return (size + 3) & ~static_cast<uint64_t>(3);
}

// Takes the slot for a header already checked; clears the bytes beyond the
// package's own header size, but never the magic that marks the slot used.
int take_slot(int index, const uint8_t* header, int fd, const uint8_t* memory, size_t length) {
  upk_slot_t& slot = g_slots[index];
  upk_slot_reset(&slot);
  std::memcpy(slot.header, header, kUpkHeaderSize);
  uint32_t header_size = le32(header + kUpkHeaderSizeOffset);
  // A package may declare a header shorter than the stored one; fields past its end then read as
  // 0. A declared size of 2 still keeps the 4 magic bytes, without which the slot would count as
  // free.
  if (header_size < kUpkHeaderSize) {
    size_t keep = std::max<size_t>(header_size, sizeof kMagic);
    std::memset(slot.header + keep, 0, kUpkHeaderSize - keep);
  }
  slot.fd = fd;
  slot.memory = memory;
  slot.memory_length = length;
  return index;
}

// Drops the partial list and leaves count at -1, so a later call walks the package again from the
// start.
int refuse_listing(upk_slot_t* slot) {
  free_sections(slot);
  return kUpkErrMemory;
}

}  // namespace

// Sets the fields to their unlisted, unopened state. It closes no descriptor, frees no nodes and
// does not touch the header, so upk_close does those things around it. A count of -1 means not
// listed yet, whereas 0 means listed and empty.
void upk_slot_reset(upk_slot_t* slot) {
  if (slot == nullptr) {
    return;
  }
  slot->count = -1;
  slot->sections = nullptr;
  slot->fd = -1;
  slot->memory = nullptr;
  slot->memory_length = 0;
  slot->list_end = 0;
}

int upk_open_file(const char* path) {
  // The slot is looked for before the file is opened, so a full table leaves no descriptor to
  // close.
  int index = first_free_slot();
  if (index < 0) {
    return index;
  }
  if (path == nullptr) {
    return kUpkErrRead;
  }
  // The file is opened for writing as well, so one without write permission is refused.
  int fd = ::open(board_path(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return kUpkErrRead;
  }
  uint8_t header[kUpkHeaderSize];
  if (read_file_at(fd, 0, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    ::close(fd);
    return kUpkErrRead;
  }
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    ::close(fd);
    return kUpkErrMagic;
  }
  return take_slot(index, header, fd, nullptr, 0);
}

// Copies the header but keeps a pointer to the rest of the image, so the caller must leave the
// image in place and unchanged until upk_close.
int upk_open_memory(const void* image, size_t length) {
  int index = first_free_slot();
  if (index < 0) {
    return index;
  }
  if (image == nullptr || length < kUpkHeaderSize) {
    return kUpkErrRead;
  }
  const auto* bytes = static_cast<const uint8_t*>(image);
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    return kUpkErrMagic;
  }
  return take_slot(index, bytes, -1, bytes, length);
}

int upk_close(int index) {
  upk_slot_t* slot = open_slot(index);
  if (slot == nullptr) {
    return kUpkErrBadSlot;
  }
  // The slot is released even if close reports an error; that -1 is still returned. The descriptor
  // and the list have to be dealt with before the reset overwrites them.
  int result = slot->fd >= 0 ? ::close(slot->fd) : 0;
  free_sections(slot);
  std::memset(slot->header, 0, sizeof slot->header);
  upk_slot_reset(slot);
  return result;
}

int upk_list_sections(int index) {
  upk_slot_t* slot = open_slot(index);
  if (slot == nullptr) {
    return kUpkErrBadSlot;
  }
  // A finished listing is kept, so repeated calls cost no reads and section numbers stay stable
  // until the slot is closed.
  if (slot->count >= 0) {
    return slot->count;
  }
  uint64_t length = 0;
  if (!package_length(*slot, &length)) {
    return kUpkErrRead;
  }
  // The package states its own section header size. If it is smaller than the size known here, the
  // missing words stay 0; if larger, the extra bytes are skipped because the data offset uses the
  // full stated size.
  const uint64_t section_header_size = le32(slot->header + kUpkSectionHeaderSizeOffset);
  const size_t used =
      static_cast<size_t>(std::min<uint64_t>(section_header_size, kUpkSectionHeaderSize));
  // Positions are 64-bit, so adding 32-bit sizes from the package does not wrap before the
  // comparisons with its length.
  uint64_t offset = le32(slot->header + kUpkHeaderSizeOffset);
  uint64_t end = offset;
  int count = 0;
  // tail points at the link to fill next, first the list head and then the last node's next, so
  // sections are appended in package order.
  upk_section_t** tail = &slot->sections;
  for (;;) {
    // Running out of room for another header is the normal end of the list, not an error. A
    // section whose data would pass the package's end also stops the walk and is not listed.
    if (offset + section_header_size > length) {
      break;
    }
    std::array<uint8_t, kUpkSectionHeaderSize> words{};
    if (read_at(*slot, offset, words.data(), used) != static_cast<ssize_t>(used)) {
      break;
    }
    const uint64_t data_offset = offset + section_header_size;
    const uint32_t data_size = le32(&words[4]);
    if (data_offset + data_size > length) {
      break;
    }
    // At offset 100 with a 20-byte header and 5 data bytes, the data starts at 120 and the next
    // section at 128. The padding is not checked against the length, so the last section may lack
    // it and the list's end can lie up to 3 bytes past the package.
    const uint64_t next = data_offset + padded(data_size);
    // A walk that stands still would list the same place for ever.
    if (next <= offset || count == kUpkMaxSections) {
      return refuse_listing(slot);
    }
    auto* node = static_cast<upk_section_t*>(os_malloc(sizeof(upk_section_t)));
    if (node == nullptr) {
      return refuse_listing(slot);
    }
    node->type = le32(&words[0]);
    node->data_size = data_size;
    node->crc = le32(&words[8]);
    node->word3 = le32(&words[12]);
    node->uncompressed_size = le32(&words[16]);
    node->data_offset = data_offset;
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
    ++count;
    end = next;
    offset = next;
  }
  // Set once the walk has ended normally, which is what marks the list as complete.
  slot->count = count;
  slot->list_end = end;
  return count;
}

int upk_get_list_end(int index, uint64_t* end, uint64_t* length) {
  int count = upk_list_sections(index);
  if (count < 0) {
    return count;
  }
  // The listing has already checked the index, so it can be used directly here.
  const upk_slot_t& slot = g_slots[index];
  // The length is asked for afresh, while the list's end comes from the stored listing, so a file
  // that has grown since shows its new length.
  uint64_t size = 0;
  if (!package_length(slot, &size)) {
    return kUpkErrRead;
  }
  if (end != nullptr) {
    *end = slot.list_end;
  }
  if (length != nullptr) {
    *length = size;
  }
  return count;
}

int upk_get_header(int index, void* destination, size_t length) {
  const upk_slot_t* slot = open_slot(index);
  if (slot == nullptr) {
    return kUpkErrBadSlot;
  }
  if (destination == nullptr) {
    return kUpkErrMemory;
  }
  size_t count = std::min(length, kUpkHeaderSize);
  std::memcpy(destination, slot->header, count);
  return static_cast<int>(count);
}

int upk_get_section_header(int index, int n, void* destination, size_t length) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  if (destination == nullptr) {
    return kUpkErrMemory;
  }
  // Rebuilds the header from the listed values in the package's own word order, without reading
  // the package again. Bytes past the five words are 0.
  std::array<uint8_t, kUpkSectionHeaderSize> bytes{};
  put_le32(&bytes[0], section->type);
  put_le32(&bytes[4], section->data_size);
  put_le32(&bytes[8], section->crc);
  put_le32(&bytes[12], section->word3);
  put_le32(&bytes[16], section->uncompressed_size);
  size_t count = std::min(length, bytes.size());
  std::memcpy(destination, bytes.data(), count);
  return static_cast<int>(count);
}

// Passing the previous result plus 1 as from continues a search; a negative from behaves like 0.
// An unlisted package has no sections to match.
int upk_find_section(int index, int from, uint32_t type) {
  const upk_slot_t* slot = open_slot(index);
  if (slot == nullptr) {
    return kUpkErrBadSlot;
  }
  int n = 0;
  for (const upk_section_t* node = slot->sections; node != nullptr; node = node->next, ++n) {
    if (n >= from && (type == kUpkAnyType || node->type == type)) {
      return n;
    }
  }
  return kUpkErrNoSection;
}

// A package in memory gives -1. The descriptor still belongs to the slot, so the caller must not
// close it.
int upk_get_fd(int index) {
  const upk_slot_t* slot = open_slot(index);
  return slot == nullptr ? kUpkErrBadSlot : slot->fd;
}

int upk_seek_section(int index, int n) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  if (slot->fd < 0) {
    return kUpkErrRead;
  }
  // Positions the shared descriptor for a caller that reads it directly; the reads in this code
  // pass their own offsets and do not depend on it.
  off_t at = ::lseek(slot->fd, static_cast<off_t>(section->data_offset), SEEK_SET);
  return at < 0 ? kUpkErrRead : 0;
}

int upk_get_section_offset(int index, int n, int* fd, int64_t* offset) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  // For a package in memory both outputs are set to -1 along with the error. When the slot or
  // section is missing they are left untouched.
  bool file = slot->fd >= 0;
  if (fd != nullptr) {
    *fd = file ? slot->fd : -1;
  }
  if (offset != nullptr) {
    *offset = file ? static_cast<int64_t>(section->data_offset) : -1;
  }
  return file ? 0 : kUpkErrRead;
}

// The pointer leads into the caller's own image, so it is good for as long as that image is. It
// addresses the data as stored, still compressed if the section is.
int upk_get_section_pointer(int index, int n, const void** pointer) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  bool memory = slot->fd < 0;
  if (pointer != nullptr) {
    *pointer = memory ? slot->memory + section->data_offset : nullptr;
  }
  return memory ? 0 : kUpkErrRead;
}

// Delivers stored bytes without inflating them. With 10 data bytes, offset 8 and length 100 it
// copies 2; an offset at or past the end, or a length of 0, is a read error rather than a count of
// 0.
int upk_read_section_part(int index, int n, void* buffer, size_t length, uint32_t offset) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  if (buffer == nullptr) {
    return kUpkErrMemory;
  }
  if (offset >= section->data_size) {
    return kUpkErrRead;
  }
  size_t count = std::min({length, static_cast<size_t>(section->data_size - offset), kMaxTransfer});
  if (count < 1) {
    return kUpkErrRead;
  }
  ssize_t got = read_at(*slot, section->data_offset + offset, static_cast<uint8_t*>(buffer), count);
  return got < 1 ? kUpkErrRead : static_cast<int>(got);
}

int upk_read_section(int index, int n, void* buffer, size_t length) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  if (buffer == nullptr) {
    return kUpkErrMemory;
  }
  // An uncompressed size of 0 marks data stored plain, which is copied as it is and cut to the
  // buffer's length.
  if (section->uncompressed_size == 0) {
    return upk_read_section_part(index, n, buffer, length, 0);
  }
  const uint8_t* source = nullptr;
  uint8_t* stored = nullptr;
  if (slot->fd < 0) {
    source = slot->memory + section->data_offset;
  } else {
    // Inflating needs the whole compressed section in one block. At least 1 byte is requested,
    // because an allocation of 0 bytes may yield null and look like a failure.
    stored = static_cast<uint8_t*>(os_malloc(std::max<size_t>(section->data_size, 1)));
    if (stored == nullptr) {
      return kUpkErrMemory;
    }
    if (read_at(*slot, section->data_offset, stored, section->data_size) !=
        static_cast<ssize_t>(section->data_size)) {
      os_free(stored);
      return kUpkErrRead;
    }
    source = stored;
  }
  // Goes in as the room in the buffer and comes back as the number of bytes produced. The limit is
  // the caller's length, not the size stated in the section.
  uLongf inflated = std::min(length, kMaxTransfer);
  int z = ::uncompress(static_cast<Bytef*>(buffer), &inflated, source, section->data_size);
  os_free(stored);
  switch (z) {
    case Z_OK:
      return static_cast<int>(inflated);
    // zlib reports a buffer error when the output does not fit, so unlike a plain section, a
    // compressed one is not cut short to fit.
    case Z_BUF_ERROR:
    case Z_MEM_ERROR:
      return kUpkErrMemory;
    default:
      return kUpkErrCrc;
  }
}

// The checksum covers the data as stored, before inflating and without header or padding.
int upk_verify_section(int index, int n) {
  const upk_slot_t* slot = nullptr;
  const upk_section_t* section = nullptr;
  if (int code = find(index, n, &slot, &section); code != 0) {
    return code;
  }
  uint32_t crc = 0;
  if (slot->fd < 0) {
    crc = cksum_compute(slot->memory + section->data_offset, section->data_size);
  } else {
    auto* chunk = static_cast<uint8_t*>(os_malloc(kVerifyChunkSize));
    if (chunk == nullptr) {
      return kUpkErrMemory;
    }
    cksum_ctx_t context;
    cksum_init(&context);
    uint64_t done = 0;
    // Reads in pieces to keep memory use small: 10000 bytes go as 4096, 4096 and 1808. The byte
    // count is folded in at the end, so the result equals that of one pass over the whole section.
    while (done < section->data_size) {
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(kVerifyChunkSize, section->data_size - done));
      if (read_at(*slot, section->data_offset + done, chunk, want) != static_cast<ssize_t>(want)) {
        os_free(chunk);
        return kUpkErrRead;
      }
      cksum_update(&context, chunk, want);
      done += want;
    }
    os_free(chunk);
    crc = cksum_final(&context);
  }
  return crc == section->crc ? 0 : kUpkErrCrc;
}

// Lists the package if needed and stops at the first section that fails, returning its code. A
// package without sections gives 0.
int upk_verify_all(int index) {
  int count = upk_list_sections(index);
  if (count < 0) {
    return count;
  }
  for (int n = 0; n < count; ++n) {
    int result = upk_verify_section(index, n);
    if (result != 0) {
      return result;
    }
  }
  return 0;
}
