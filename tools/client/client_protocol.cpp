/*
 * Decodes navdata datagrams and builds the text of AT commands; sending and receiving are left to
 * the caller. Parsing checks the header, then walks the options by their sizes until the checksum
 * option, filling in the demo values on the way. It records the sent and computed checksums
 * without comparing them, so a packet needs both a true parse and client_navdata_sound. The
 * command builders share one formatter.
 */
#include "tools/client/client_protocol.h"

#include <bit>
#include <cstdarg>
#include <cstdio>

namespace {

// A 16-bit tag and a 16-bit size. The size counts these four bytes too.
constexpr size_t kOptionHeadSize = 4;
constexpr size_t kChecksumOptionSize = 8;

// Option 0 field offsets from the option's start.
constexpr size_t kDemoState = 4;
constexpr size_t kDemoBattery = 8;
constexpr size_t kDemoTheta = 12;
constexpr size_t kDemoPhi = 16;
constexpr size_t kDemoPsi = 20;
constexpr size_t kDemoAltitude = 24;
constexpr size_t kDemoVx = 28;
constexpr size_t kDemoVy = 32;
constexpr size_t kDemoSize = 148;

constexpr const char* kStateNames[] = {"emergency", "init",    "landed",      "flying", "hovering",
                                       "pwm",       "takeoff", "hover-entry", "landing"};

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf returns the length the full text needs, which may exceed the buffer. A text of 300
// characters is therefore cut to 255, the last byte being the terminator.
std::string line(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    return {};
  }
  return std::string(
      text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// AT*PCMD carries its floats as the integer of their bit pattern.
int32_t float_word(float value) {
  return std::bit_cast<int32_t>(value);
}

}  // namespace

const char* client_flight_state_name(uint32_t major) {
  return major < std::size(kStateNames) ? kStateNames[major] : "unknown";
}

// Little-endian whatever the host: 01 02 00 00 gives 513. There is no bounds check, so the caller
// must make sure that offset + 4 bytes exist.
uint32_t client_u32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint16_t client_u16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

float client_f32(std::span<const uint8_t> bytes, size_t offset) {
  return std::bit_cast<float>(client_u32(bytes, offset));
}

uint32_t client_checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) {
    sum += b;
  }
  return sum;
}

// The result is cleared first, but after a false return it may hold the fields read so far. True
// requires a checksum option that ends exactly at the end of the datagram.
bool client_navdata_parse(std::span<const uint8_t> bytes, client_navdata_t* out) {
  *out = client_navdata_t{};
  out->length = bytes.size();
  if (bytes.size() < kNavdataHeaderSize || client_u32(bytes, 0) != kNavdataMagic) {
    return false;
  }
  out->state = client_u32(bytes, 4);
  out->sequence = client_u32(bytes, 8);
  out->vision_flag = client_u32(bytes, 12);
  size_t at = kNavdataHeaderSize;
  while (at + kOptionHeadSize <= bytes.size()) {
    const uint16_t tag = client_u16(bytes, at);
    const uint16_t size = client_u16(bytes, at + 2);
    // A size below 4 cannot cover its own head, and 0 would keep the loop on the same option
    // forever.
    if (size < kOptionHeadSize || at + size > bytes.size()) {
      return false;
    }
    const std::span<const uint8_t> option = bytes.subspan(at, size);
    if (tag == kNavdataTagChecksum) {
      if (size != kChecksumOptionSize) {
        return false;
      }
      out->has_checksum = true;
      out->checksum_sent = client_u32(option, kOptionHeadSize);
      // The sum covers everything before the checksum option, header included.
      out->checksum_computed = client_checksum(bytes.first(at));
      return at + size == bytes.size();
    }
    // A demo option of another size is skipped like an unknown tag, though still counted.
    if (tag == kNavdataTagDemo && size == kDemoSize) {
      out->has_demo = true;
      const uint32_t state = client_u32(option, kDemoState);
      // The major state is the high half: 0x00040001 gives major 4, "hovering", and minor 1.
      out->demo.state_major = static_cast<uint16_t>(state >> 16);
      out->demo.state_minor = static_cast<uint16_t>(state & 0xFFFF);
      out->demo.battery = static_cast<int32_t>(client_u32(option, kDemoBattery));
      out->demo.theta_mdeg = client_f32(option, kDemoTheta);
      out->demo.phi_mdeg = client_f32(option, kDemoPhi);
      out->demo.psi_mdeg = client_f32(option, kDemoPsi);
      out->demo.altitude_mm = static_cast<int32_t>(client_u32(option, kDemoAltitude));
      out->demo.vx = client_f32(option, kDemoVx);
      out->demo.vy = client_f32(option, kDemoVy);
    }
    ++out->option_count;
    at += size;
  }
  // The options ran out without a checksum.
  return false;
}

// Without has_checksum, a packet that had none would pass, as both sums would be 0.
bool client_navdata_sound(const client_navdata_t& packet) {
  return packet.has_checksum && packet.checksum_sent == packet.checksum_computed;
}

std::string client_at_ref(uint32_t sequence, uint32_t word) {
  // The word is printed as signed, so one with its top bit set appears as a negative number.
  return line("AT*REF=%u,%d\r", sequence, static_cast<int32_t>(word));
}

std::string client_at_pcmd(uint32_t sequence, int32_t flags, float roll, float pitch, float gaz,
                           float yaw) {
  return line("AT*PCMD=%u,%d,%d,%d,%d,%d\r", sequence, flags, float_word(roll), float_word(pitch),
              float_word(gaz), float_word(yaw));
}

std::string client_at_ftrim(uint32_t sequence) {
  return line("AT*FTRIM=%u\r", sequence);
}

std::string client_at_comwdg(uint32_t sequence) {
  return line("AT*COMWDG=%u\r", sequence);
}

// The value goes out in quotes like the key, even when it is a number.
std::string client_at_config(uint32_t sequence, const char* key, const char* value) {
  return line("AT*CONFIG=%u,\"%s\",\"%s\"\r", sequence, key, value);
}

std::string client_at_ctrl(uint32_t sequence, int32_t mode, uint32_t size) {
  return line("AT*CTRL=%u,%d,%u\r", sequence, mode, size);
}
