// What a ground client speaks to the aircraft: AT command lines for UDP
// 5556 and the navdata packets of UDP 5554, decoded field by field from
// their little-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr uint16_t kClientNavdataPort = 5554;
inline constexpr uint16_t kClientAtPort = 5556;
inline constexpr uint16_t kClientControlPort = 5559;

inline constexpr uint32_t kNavdataMagic = 0x55667788;
inline constexpr uint16_t kNavdataTagDemo = 0;
inline constexpr uint16_t kNavdataTagChecksum = 0xFFFF;
inline constexpr size_t kNavdataHeaderSize = 16;
inline constexpr size_t kNavdataBootstrapSize = 24;
inline constexpr size_t kNavdataDemoSize = 292;
inline constexpr size_t kNavdataFullSize = 1192;

// State word bits a client watches.
inline constexpr uint32_t kClientStateFlying = 0x1;
inline constexpr uint32_t kClientStateDemo = 0x400;
inline constexpr uint32_t kClientStateBootstrap = 0x800;
inline constexpr uint32_t kClientStateComWatchdog = 0x40000000;
inline constexpr uint32_t kClientStateEmergency = 0x80000000;

// AT*REF input word: every two-bit field at its neutral 1, and the start bit.
inline constexpr uint32_t kRefNeutral = 0x11540000;
inline constexpr uint32_t kRefStart = 1u << 9;
inline constexpr uint32_t kRefEmergency = 1u << 8;

// Major codes of the flight states in the demo option.
enum class flight_state_t : uint16_t {
  emergency = 0,
  init = 1,
  landed = 2,
  flying = 3,
  hovering = 4,
  pwm = 5,
  takeoff = 6,
  hover_entry = 7,
  landing = 8,
};
const char* client_flight_state_name(uint32_t major);

struct client_demo_t {
  uint16_t state_major;
  uint16_t state_minor;
  int32_t battery;
  float theta_mdeg;
  float phi_mdeg;
  float psi_mdeg;
  int32_t altitude_mm;
  float vx;
  float vy;
};

struct client_navdata_t {
  size_t length;
  uint32_t state;
  uint32_t sequence;
  uint32_t vision_flag;
  bool has_checksum;
  uint32_t checksum_sent;
  uint32_t checksum_computed;
  bool has_demo;
  client_demo_t demo;
  int option_count;  // options before the checksum option
};

uint32_t client_u32(std::span<const uint8_t> bytes, size_t offset);
uint16_t client_u16(std::span<const uint8_t> bytes, size_t offset);
float client_f32(std::span<const uint8_t> bytes, size_t offset);
// The byte sum of the packet's first `length` bytes.
uint32_t client_checksum(std::span<const uint8_t> bytes);

// false for a packet without the magic, or whose options run past its end
// or have a zero size.
bool client_navdata_parse(std::span<const uint8_t> bytes, client_navdata_t* out);
// A parsed packet whose checksum option is there and right.
bool client_navdata_sound(const client_navdata_t& packet);

// AT command lines, each ended by a carriage return.
std::string client_at_ref(uint32_t sequence, uint32_t word);
std::string client_at_pcmd(uint32_t sequence, int32_t flags, float roll, float pitch, float gaz,
                           float yaw);
std::string client_at_ftrim(uint32_t sequence);
std::string client_at_comwdg(uint32_t sequence);
std::string client_at_config(uint32_t sequence, const char* key, const char* value);
std::string client_at_ctrl(uint32_t sequence, int32_t mode, uint32_t size);
