// Any byte string as a package image: every operation must stay inside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/update/upk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the image is caught.
  std::vector<uint8_t> image(data, data + size);
  int slot = upk_open_memory(image.data(), image.size());
  if (slot < 0) {
    return 0;
  }
  uint64_t end = 0;
  uint64_t length = 0;
  upk_get_list_end(slot, &end, &length);
  upk_verify_all(slot);
  int count = upk_list_sections(slot);
  std::vector<uint8_t> buffer(1 << 16);
  uint8_t header[kUpkHeaderSize];
  upk_get_header(slot, header, sizeof header);
  for (int n = 0; n < count; ++n) {
    uint8_t section[kUpkSectionHeaderSize];
    upk_get_section_header(slot, n, section, sizeof section);
    upk_read_section(slot, n, buffer.data(), buffer.size());
    upk_read_section_part(slot, n, buffer.data(), buffer.size(), static_cast<uint32_t>(n * 7));
    upk_find_section(slot, n, static_cast<uint32_t>(n));
  }
  upk_close(slot);
  return 0;
}
