/*
 * Computes the POSIX cksum value one byte at a time from a table built at compile time. A context
 * must be initialised, may then take any number of updates, and is finished by folding in the byte
 * count.
 */
#include "platform/update/cksum.h"

#include <array>

namespace {

constexpr uint32_t kCksumPolynomial = 0x04C11DB7u;

// Entry i is the result of shifting byte i through eight polynomial steps. For i = 1 the bit
// reaches the top after seven shifts and the eighth gives 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kCksumPolynomial : crc << 1;
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

constexpr uint32_t step(uint32_t crc, uint8_t byte) {
  return (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFFu];
}

}  // namespace

void cksum_init(cksum_ctx_t* context) {
  context->crc = 0;
  context->count = 0;
}

void cksum_update_byte(cksum_ctx_t* context, uint8_t byte) {
  context->crc = step(context->crc, byte);
  ++context->count;
}

void cksum_update(cksum_ctx_t* context, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t crc = context->crc;
  for (size_t i = 0; i < count; ++i) {
    crc = step(crc, p[i]);
  }
  context->crc = crc;
  context->count += static_cast<uint32_t>(count);
}

uint32_t cksum_final(const cksum_ctx_t* context) {
  // Works on a copy, so the context can take more bytes afterwards. A count of 300 (0x012C) feeds
  // 0x2C, then 0x01.
  uint32_t crc = context->crc;
  for (uint32_t length = context->count; length != 0; length >>= 8) {
    crc = step(crc, static_cast<uint8_t>(length & 0xFFu));
  }
  return ~crc;
}

uint32_t cksum_compute(const void* bytes, size_t count) {
  cksum_ctx_t context;
  cksum_init(&context);
  cksum_update(&context, bytes, count);
  return cksum_final(&context);
}
