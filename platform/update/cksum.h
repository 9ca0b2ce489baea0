// The CRC of the POSIX cksum utility: CRC-32 with polynomial 0x04C11DB7,
// most significant bit first, start value 0, the byte count appended least
// significant byte first (only as many bytes as it has), then complemented.
#pragma once

#include <cstddef>
#include <cstdint>

struct cksum_ctx_t {
  uint32_t crc;
  // The count is 32-bit: inputs of 4 GiB or more wrap.
  uint32_t count;
};

// A count of 0 gives 0xFFFFFFFF, as cksum prints for an empty file.
uint32_t cksum_compute(const void* bytes, size_t count);

void cksum_init(cksum_ctx_t* context);
void cksum_update(cksum_ctx_t* context, const void* bytes, size_t count);
void cksum_update_byte(cksum_ctx_t* context, uint8_t byte);
uint32_t cksum_final(const cksum_ctx_t* context);
