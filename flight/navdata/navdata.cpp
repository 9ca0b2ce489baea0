/*
 * Turns values set piecemeal by the flight code into telemetry packets, and takes such packets
 * apart again. Initialisation must run before the first build, because it writes the option heads
 * whose sizes drive the copying. After that the setters store little-endian bytes at fixed offsets
 * in the staging block, and navdata_build_packet copies the options chosen by the mode and state
 * bits, then sums that copy. On the receiving side, navdata_unpack walks the options and lays each
 * one in a fixed slot, spaced by the same offset table as the staging areas.
 */
#include "flight/navdata/navdata.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <span>

#include "flight/state/kelvane_state.h"

// The fields follow the 4-byte head without gaps: four bytes at 4 and at 8, two words at 12 and at
// 20, four words at 28 and at 44, then eight bytes from 60 up to the size of 68.
const navdata_option9_layout_t kNavdataOption9Layout{.size = 68,
                                                     .motor_pwm = 4,
                                                     .motor_speeds = 8,
                                                     .vz_loop = 12,
                                                     .altitude_integrator = 20,
                                                     .mixing = 28,
                                                     .euler_refs = 44,
                                                     .analog4 = 60};

namespace {

// Option tags, in the order of the staging areas and of the unpacked record.
enum : uint16_t {
  kOptDemo = 0,
  kOptTime = 1,
  kOptRawMeasures = 2,
  kOptPhysMeasures = 3,
  kOptGyroOffsets = 4,
  kOptAccAngles = 5,
  kOptAttitudeLoop = 6,
  kOptTrims = 7,
  kOptUserInput = 8,
  kOptMotors = 9,
  kOptAltitude = 10,
  kOptVisionSpeed = 11,
  kOptVisionPairs = 12,
  kOptVision = 13,
  kOptSpare = 14,
  kOptTrackers = 15,
  kOptDetection = 16,
  kOptLoopTime = 17,
  kOptUnused = 18,
};
// Tags run from 0 to kNavdataLastTag and index the tables below directly, so the count is one more
// than the last tag: 19.
constexpr size_t kOptionCount = kNavdataLastTag + 1;

// Size of each option (head included); the staging area of option 9 is this
// large whatever the layout a program chooses.
constexpr std::array<uint16_t, kOptionCount> kOptionCapacity{
    148, 8, 38, 46, 16, 12, 36, 16, 24, 68, 20, 16, 44, 92, 108, 364, 104, 8, 40};

// Running sum of the capacities: area 0 starts at 0, area 1 at 148, area 2 at 156. Changing one
// capacity therefore moves every area behind it.
constexpr std::array<size_t, kOptionCount + 1> option_offsets() {
  std::array<size_t, kOptionCount + 1> offsets{};
  for (size_t tag = 0; tag < kOptionCount; ++tag) {
    offsets[tag + 1] = offsets[tag] + kOptionCapacity[tag];
  }
  return offsets;
}
// Offset of each staging area in the staging block; the last entry is the
// block's size.
constexpr std::array<size_t, kOptionCount + 1> kStagingOffset = option_offsets();
// The capacities add up to 1208 bytes.
constexpr size_t kStagingSize = kStagingOffset[kOptionCount];

// The unpacked record: the state word and the vision flag, then the options.
constexpr size_t kUnpackedFirstOption = 8;
// With the 8 leading bytes the record is 8 + 1208 = 1216 bytes. These checks pin the record's
// layout, so a changed capacity stops the build instead of silently shifting the slots that
// readers rely on.
static_assert(kUnpackedFirstOption + kStagingSize == kNavdataUnpackedSize);
static_assert(kUnpackedFirstOption + kStagingOffset[kOptMotors] == 352);
static_assert(kUnpackedFirstOption + kStagingOffset[kOptTrackers] == 700);
static_assert(kUnpackedFirstOption + kStagingOffset[kOptUnused] == 1176);

// Options of the short packet, in sending order. With header and checksum it comes to 16 + 148 +
// 16 + 104 + 8 = 292 bytes.
constexpr std::array<uint16_t, 3> kDemoOrder{kOptDemo, kOptTrims, kOptDetection};
// Sending order, which differs from tag order: option 7 goes second and option 16 last. Option 18
// has a staging area and a record slot but is not sent.
constexpr std::array<uint16_t, 18> kFullOrder{
    kOptDemo,        kOptTrims,       kOptTime,         kOptRawMeasures, kOptPhysMeasures,
    kOptGyroOffsets, kOptAccAngles,   kOptAttitudeLoop, kOptUserInput,   kOptMotors,
    kOptAltitude,    kOptVisionSpeed, kOptVisionPairs,  kOptVision,      kOptSpare,
    kOptTrackers,    kOptLoopTime,    kOptDetection};

// Adds up full capacities, so the result is the upper bound for a packet whatever size a layout
// gives option 9: 16 + 1168 + 8 = 1192.
constexpr size_t full_packet_size() {
  size_t size = kNavdataHeaderSize + kNavdataChecksumSize;
  for (uint16_t tag : kFullOrder) {
    size += kOptionCapacity[tag];
  }
  return size;
}
// g_packet has exactly kNavdataPacketMax bytes and append_option does not check the space left, so
// adding an option to kFullOrder has to raise that constant too.
static_assert(full_packet_size() == kNavdataPacketMax);

// Header fields.
constexpr size_t kHeaderMagic = 0;
constexpr size_t kHeaderState = 4;
constexpr size_t kHeaderSequence = 8;
constexpr size_t kHeaderVisionFlag = 12;
constexpr uint32_t kSequenceAtStart = 1;

// Field offsets from the head of their option.
constexpr size_t kDemoCtrlState = 4;
constexpr size_t kDemoBattery = 8;
constexpr size_t kDemoEuler = 12;
constexpr size_t kDemoAltitude = 24;
constexpr size_t kDemoVelocity = 28;
constexpr size_t kDemoDetectFrame = 40;
constexpr size_t kDemoDetectRotation = 44;
constexpr size_t kDemoDetectTranslation = 80;
constexpr size_t kDemoDetected = 92;
constexpr size_t kDemoDetectCamera = 96;
constexpr size_t kDemoAttitudeMatrix = 100;
constexpr size_t kDemoSpeeds = 136;
constexpr size_t kRawAccs = 4;
constexpr size_t kRawGyros = 10;
constexpr size_t kRawBattery = 20;
constexpr size_t kRawTail = 24;
// The tail runs from 24 to 38, the end of the option. As 38 is not a multiple of 4, the areas
// behind this one are not all word-aligned, which is one reason fields are written byte by byte.
constexpr size_t kRawTailBytes = 14;
constexpr size_t kPhysTemperature = 4;
constexpr size_t kPhysWord22 = 8;
// The field before is only 16 bits wide, so the floats from here on start at offsets that are not
// multiples of 4.
constexpr size_t kPhysAccs = 10;
constexpr size_t kPhysGyros = 22;
constexpr size_t kPhysWord26a = 34;
constexpr size_t kPhysWord24 = 38;
constexpr size_t kPhysWord26b = 42;
constexpr size_t kAltitudeCtrl = 4;
constexpr size_t kAltitudeVz = 8;
constexpr size_t kAltitudeRef = 12;
constexpr size_t kAltitudeRaw = 16;
constexpr size_t kPairsA = 4;
constexpr size_t kPairsB = 24;
constexpr uint32_t kPairsCount = 5;
constexpr size_t kVisionFrameGap = 4;
constexpr size_t kVisionHoverLoop = 12;
constexpr size_t kVisionFrameCount = 28;
constexpr size_t kVisionResult = 32;
constexpr size_t kVisionVelocity = 52;
constexpr size_t kVisionCameraRates = 64;
constexpr size_t kSpareWords = 4;
constexpr size_t kSpareTable = 28;
constexpr uint32_t kSpareTableCount = 20;
constexpr size_t kTrackersStatus = 4;
constexpr size_t kTrackersPositions = 124;
constexpr size_t kDetectionCount = 4;
// Arrays of x, y, width, height and distance of the tags, one after another.
constexpr size_t kDetectionArrays = 24;
constexpr int32_t kDetectionSlots = 4;
// Each array takes 16 bytes, so the five start at 24, 40, 56, 72 and 88 and end at 104, the
// option's capacity.
constexpr size_t kDetectionArrayBytes = kDetectionSlots * 4;

// Option 9 widths, for checking a layout.
constexpr size_t kMotorsBytes = 4;
constexpr size_t kTwoWords = 8;
constexpr size_t kFourWords = 16;
constexpr size_t kAnalog4Bytes = 8;

uint8_t g_header[kNavdataHeaderSize];
uint8_t g_staging[kStagingSize];
// Only the head of this option is kept here; the sum is written straight into the packet.
uint8_t g_checksum_option[kNavdataChecksumSize];
// Written with plain stores, unlike the header and staging bytes, so one thread at a time may
// build a packet or read this buffer.
uint8_t g_packet[kNavdataPacketMax];
// Set once by the Navdata thread at its start, read by every writer of
// option 9. Layouts are constant data of the programs, so the pointer alone
// needs to be shared: relaxed order.
std::atomic<const navdata_option9_layout_t*> g_option9{&kNavdataOption9Layout};

// Staging bytes are written by several threads while the Navdata thread
// copies them; each byte is an atomic access of its own (relaxed: a field may
// be copied half old, half new, which telemetry tolerates) so that the
// sharing is defined and costs what a plain byte access costs.
void put8(uint8_t* at, uint8_t value) {
  std::atomic_ref<uint8_t>(*at).store(value, std::memory_order_relaxed);
}
uint8_t get8(const uint8_t* at) {
  // The cast is needed because atomic_ref is used here on a non-const object; the load itself
  // changes nothing.
  return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(at)).load(std::memory_order_relaxed);
}
void put16(uint8_t* at, uint16_t value) {
  put8(at, static_cast<uint8_t>(value));
  put8(at + 1, static_cast<uint8_t>(value >> 8));
}
uint16_t get16(const uint8_t* at) {
  return static_cast<uint16_t>(get8(at) | get8(at + 1) << 8);
}
// Lowest byte first whatever the byte order of the machine, and with no alignment demand on the
// address.
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    put8(at + i, static_cast<uint8_t>(value >> (8 * i)));
  }
}
uint32_t get32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(get8(at + i)) << (8 * i);
  }
  return value;
}
// Only the reads are atomic. The destination must belong to the calling thread.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    to[i] = get8(from + i);
  }
}

// The overload follows the argument's type: integers keep their bits and a float goes out as its
// bit pattern, so 1.0f becomes 0x3F800000 and not 1. Changing an argument's type in a setter thus
// changes the wire format. A double does not compile, as no overload is the better match.
constexpr uint32_t word_of(uint32_t value) {
  return value;
}
constexpr uint32_t word_of(int32_t value) {
  return static_cast<uint32_t>(value);
}
constexpr uint32_t word_of(float value) {
  return std::bit_cast<uint32_t>(value);
}

// The tag is an index without a range check, so it must be below kOptionCount. Tag 9, for example,
// gives g_staging + 344.
uint8_t* area(uint16_t tag) {
  return g_staging + kStagingOffset[tag];
}

// Consecutive 32-bit words from `at` on.
template <typename... Words>
void put_words_at(uint8_t* at, Words... words) {
  ((put32(at, word_of(words)), at += 4), ...);
}

// The offset counts from the option's head, so payload starts at 4. Words land four bytes apart in
// argument order.
template <typename... Words>
void put_words(uint16_t tag, size_t offset, Words... words) {
  put_words_at(area(tag) + offset, words...);
}

// A block of floats or integers, one word each.
template <typename T>
void put_block(uint16_t tag, size_t offset, const T* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    put32(area(tag) + offset + 4 * i, word_of(values[i]));
  }
}

// A field of option 9 in the layout in force, NULL when the layout has none.
uint8_t* option9_field(uint16_t navdata_option9_layout_t::*field) {
  const uint16_t at = g_option9.load(std::memory_order_relaxed)->*field;
  // Offset 0 can stand for "no such field" because the option's head lies there.
  return at == 0 ? nullptr : area(kOptMotors) + at;
}

// The first argument ends up at the lowest address once put32 stores the word: 1, 2, 3, 4 give
// 0x04030201, stored as bytes 1, 2, 3, 4. The cast on the last byte keeps values from 128 up out
// of the sign bit of an int.
uint32_t bytes_word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return b0 | b1 << 8 | b2 << 16 | static_cast<uint32_t>(b3) << 24;
}

// A distance in the tag option is an unsigned integer: negative values and
// NaN give 0, fractions are cut, values beyond the range give its end.
uint32_t distance_word(float distance) {
  constexpr float kTwoTo32 = 4294967296.0f;
  // Written as a negated comparison so that NaN, which compares false with everything, takes this
  // branch as well.
  if (!(distance > 0.0f)) {
    return 0;
  }
  // Converting a float beyond the integer's range is undefined, so the limit is tested first. 2^32
  // is exact as a float, while UINT32_MAX is not.
  if (distance >= kTwoTo32) {
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(distance);
}

// An absent field fits by definition. A present one must start behind the head and end within the
// layout's own size: with size 68, eight bytes at 60 end at 68 and fit, at 64 they would end at 72
// and do not.
bool layout_field_fits(uint16_t offset, size_t width, uint16_t size) {
  return offset == 0 || (offset >= kNavdataOptionHeadSize && offset + width <= size);
}

// The size is bounded by the staging area first, so that fields lying within the size also lie
// within the area.
bool layout_fits(const navdata_option9_layout_t& l) {
  return l.size >= kNavdataOptionHeadSize && l.size <= kOptionCapacity[kOptMotors] &&
         layout_field_fits(l.motor_pwm, kMotorsBytes, l.size) &&
         layout_field_fits(l.motor_speeds, kMotorsBytes, l.size) &&
         layout_field_fits(l.vz_loop, kTwoWords, l.size) &&
         layout_field_fits(l.altitude_integrator, kTwoWords, l.size) &&
         layout_field_fits(l.mixing, kFourWords, l.size) &&
         layout_field_fits(l.euler_refs, kFourWords, l.size) &&
         layout_field_fits(l.analog4, kAnalog4Bytes, l.size);
}

// Heads are written at initialisation only. The setters leave these four bytes alone, since
// payload offsets start at 4.
void put_head(uint8_t* at, uint16_t tag, uint16_t size) {
  put16(at, tag);
  put16(at + 2, size);
}

// Appends a staged option whole, with the size its head holds.
size_t append_option(uint16_t tag, size_t at) {
  const uint8_t* staged = area(tag);
  // The size in the head decides how much is sent, so a layout with a shorter option 9 makes the
  // next option follow directly. The capacity caps it, which keeps the total within g_packet.
  const size_t size = std::min<size_t>(get16(staged + 2), kOptionCapacity[tag]);
  copy_bytes(g_packet + at, staged, size);
  return size;
}

// Plain reads, for bytes of a packet that no other thread is writing; get16 is the counterpart for
// shared bytes.
uint16_t read_u16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}
uint32_t read_u32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

int navdata_init_with_layout(const navdata_option9_layout_t* layout) {
  // Checked before anything is stored, so a refused layout leaves the previous one in force.
  if (layout == nullptr || !layout_fits(*layout)) {
    return -1;
  }
  // Only the pointer is kept, so the layout must outlive all later calls to the option 9 setters.
  g_option9.store(layout, std::memory_order_relaxed);
  put32(g_header + kHeaderMagic, kNavdataMagic);
  put32(g_header + kHeaderSequence, kSequenceAtStart);
  for (uint16_t tag = 0; tag < kOptionCount; ++tag) {
    // Option 9 takes its size from the layout, but its area keeps its place and full capacity, so
    // the offsets of the others do not depend on the layout. Payload bytes are not cleared here.
    put_head(area(tag), tag, tag == kOptMotors ? layout->size : kOptionCapacity[tag]);
  }
  put_head(g_checksum_option, kNavdataChecksumTag, kNavdataChecksumSize);
  return 0;
}

int navdata_shutdown() {
  return 0;
}

void navdata_set_state(uint32_t state) {
  put32(g_header + kHeaderState, state);
}
void navdata_set_sequence(uint32_t sequence) {
  put32(g_header + kHeaderSequence, sequence);
}
// Advancing the sequence takes a get and a set, two separate steps, so a single thread has to own
// the counter.
uint32_t navdata_get_sequence() {
  return get32(g_header + kHeaderSequence);
}

void navdata_set_ctrl_state(uint32_t major, uint32_t minor) {
  // Both parts are cut to 16 bits and share a word, major on top: major 3 and minor 2 give
  // 0x00030002.
  put_words(kOptDemo, kDemoCtrlState, (major & 0xFFFF) << 16 | (minor & 0xFFFF));
}

// One call feeds two options: the voltage goes to the raw measures, sent in full packets only, and
// the level to option 0, which demo packets carry too.
void navdata_set_battery(int32_t millivolts, int32_t level) {
  put_words(kOptRawMeasures, kRawBattery, millivolts);
  put_words(kOptDemo, kDemoBattery, level);
}

void navdata_set_euler_angles(int32_t theta, int32_t phi, int32_t psi) {
  // The option holds floats, so the integers are converted by value: 1500 is sent as 1500.0f,
  // still in the caller's unit. Without the casts word_of would store the integer's bits.
  put_words(kOptDemo, kDemoEuler, static_cast<float>(theta), static_cast<float>(phi),
            static_cast<float>(psi));
}

void navdata_set_altitude(int32_t altitude) {
  put_words(kOptDemo, kDemoAltitude, altitude);
}

void navdata_set_velocity(float vx, float vy, float vz) {
  put_words(kOptDemo, kDemoVelocity, vx, vy);
  put_words(kOptAltitude, kAltitudeVz, vz);
}

void navdata_vision_listener(uint32_t detected, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3,
                             uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                             uint32_t tx, uint32_t ty, uint32_t tz, uint32_t camera_type,
                             uint32_t frame_number) {
  // Arguments arrive as ready 32-bit words, so floats among them must already be bit patterns;
  // they are stored unconverted. The frame number comes last in the call but first in the option.
  put_words(kOptDemo, kDemoDetectFrame, frame_number);
  put_words(kOptDemo, kDemoDetectRotation, r0, r1, r2, r3, r4, r5, r6, r7, r8);
  put_words(kOptDemo, kDemoDetectTranslation, tx, ty, tz);
  put_words(kOptDemo, kDemoDetected, detected);
  put_words(kOptDemo, kDemoDetectCamera, camera_type);
}

void navdata_set_attitude_matrix(const float* matrix) {
  put_block(kOptDemo, kDemoAttitudeMatrix, matrix, 9);
}

void navdata_set_speeds_demo(float px, float py, float pz) {
  put_words(kOptDemo, kDemoSpeeds, px, py, pz);
}

void navdata_set_time(packed_time_t time) {
  put_words(kOptTime, 4, time);
}

// Reads three 16-bit words, stored at offsets 4, 6 and 8.
void navdata_set_raw_accs(const uint16_t* accs) {
  for (size_t i = 0; i < 3; ++i) {
    put16(area(kOptRawMeasures) + kRawAccs + 2 * i, accs[i]);
  }
}

void navdata_set_raw_gyros(const uint16_t* gyros) {
  for (size_t i = 0; i < 5; ++i) {
    put16(area(kOptRawMeasures) + kRawGyros + 2 * i, gyros[i]);
  }
}

// Reads exactly kRawTailBytes bytes from the caller's buffer.
void navdata_set_raw_tail(const uint8_t* tail) {
  for (size_t i = 0; i < kRawTailBytes; ++i) {
    put8(area(kOptRawMeasures) + kRawTail + i, tail[i]);
  }
}

void navdata_set_temperature(float temperature) {
  put_words(kOptPhysMeasures, kPhysTemperature, temperature);
}
void navdata_set_frame_word22(uint16_t word) {
  put16(area(kOptPhysMeasures) + kPhysWord22, word);
}
void navdata_set_phys_accs(float x, float y, float z) {
  put_words(kOptPhysMeasures, kPhysAccs, x, y, z);
}
void navdata_set_phys_gyros(float x, float y, float z) {
  put_words(kOptPhysMeasures, kPhysGyros, x, y, z);
}
void navdata_set_frame_word26a(uint32_t word) {
  put_words(kOptPhysMeasures, kPhysWord26a, word);
}
void navdata_set_frame_word24(uint32_t word) {
  put_words(kOptPhysMeasures, kPhysWord24, word);
}
void navdata_set_frame_word26b(uint32_t word) {
  put_words(kOptPhysMeasures, kPhysWord26b, word);
}

void navdata_set_gyro_offsets(float x, float y, float z) {
  put_words(kOptGyroOffsets, 4, x, y, z);
}

void navdata_set_acc_angles(int32_t theta, int32_t phi) {
  put_words(kOptAccAngles, 4, static_cast<float>(theta), static_cast<float>(phi));
}

void navdata_set_attitude_loop(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  // The third argument does not sit between its neighbours: a, b, d, e fill offsets 4 to 19 and c
  // goes to 32, the last word of the option.
  put_words(kOptAttitudeLoop, 4, a, b, d, e);
  put_words(kOptAttitudeLoop, 32, c);
}

void navdata_set_attitude_loop_b(int32_t a, int32_t b, int32_t c) {
  // Fills the gap at 20 to 31 left by the other setter of this option. Note that b is stored ahead
  // of a.
  put_words(kOptAttitudeLoop, 20, b, a, c);
}

void navdata_set_trims(float a, float b, float c) {
  put_words(kOptTrims, 4, a, b, c);
}

void navdata_set_user_input(int32_t pitch, int32_t roll, int32_t yaw, int32_t vertical,
                            int32_t bit0) {
  put_words(kOptUserInput, 4, pitch, roll, yaw, vertical, bit0);
}

void navdata_set_motor_pwm(uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4) {
  // A layout without the field makes the call do nothing, so shared flight code can call the
  // option 9 setters under any layout.
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::motor_pwm)) {
    put_words_at(field, bytes_word(m1, m2, m3, m4));
  }
}

void navdata_set_motor_speeds(uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4) {
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::motor_speeds)) {
    put_words_at(field, bytes_word(m1, m2, m3, m4));
  }
}

void navdata_set_vz_loop(int32_t a, int32_t b) {
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::vz_loop)) {
    put_words_at(field, a, b);
  }
}

void navdata_set_altitude_integrator(float a, float b) {
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::altitude_integrator)) {
    put_words_at(field, a, b);
  }
}

void navdata_set_mixing(int32_t a, int32_t b, int32_t c, float d) {
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::mixing)) {
    put_words_at(field, a, b, c, d);
  }
}

void navdata_set_euler_refs(int32_t a, int32_t b, int32_t c, float d) {
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::euler_refs)) {
    put_words_at(field, a, b, c, d);
  }
}

void navdata_set_analog4(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  if (uint8_t* field = option9_field(&navdata_option9_layout_t::analog4)) {
    // Four 16-bit values packed into eight bytes; in the default layout they lie at 60, 62, 64 and
    // 66.
    put16(field, a);
    put16(field + 2, b);
    put16(field + 4, c);
    put16(field + 6, d);
  }
}

void navdata_set_ultrasound(int32_t altitude_ctrl) {
  put_words(kOptAltitude, kAltitudeCtrl, altitude_ctrl);
}
void navdata_set_altitude_ref(int32_t reference) {
  put_words(kOptAltitude, kAltitudeRef, reference);
}
void navdata_set_ultrasound_raw(int32_t echo) {
  put_words(kOptAltitude, kAltitudeRaw, echo);
}

void navdata_set_vision_flags(float speed_x, float speed_y, float speed_z, int32_t valid,
                              int32_t frame_gap) {
  put_words(kOptVisionSpeed, 4, speed_x, speed_y, speed_z);
  // The flag lives in the header, so it is sent even in a packet without options, unlike the
  // speeds and the frame gap.
  put32(g_header + kHeaderVisionFlag, word_of(valid));
  put_words(kOptVision, kVisionFrameGap, frame_gap);
}

void navdata_set_vision_pairs(int32_t a, int32_t b, uint32_t index) {
  // An index past the table is dropped, since it would write into the neighbouring words. The two
  // halves are separate arrays of five: index 4 puts a at 20 and b at 40.
  if (index < kPairsCount) {
    put_words(kOptVisionPairs, kPairsA + 4 * index, a);
    put_words(kOptVisionPairs, kPairsB + 4 * index, b);
  }
}

void navdata_set_hover_loop(float a, float b, float c, float d) {
  put_words(kOptVision, kVisionHoverLoop, a, b, c, d);
}

// The sender stores 0 here after it has built a packet, so a count is reported once unless it is
// set again.
void navdata_set_vision_word(uint32_t frame_count) {
  put_words(kOptVision, kVisionFrameCount, frame_count);
}

void navdata_set_vision_result(float angle2, float angle1, float angle3, int32_t altitude,
                               packed_time_t time) {
  // Stored in argument order, the second angle ahead of the first, at offsets 32, 36 and 40,
  // followed by altitude and time.
  put_words(kOptVision, kVisionResult, angle2, angle1, angle3, altitude, time);
}

void navdata_set_vision_velocity(float x, float y, float z) {
  put_words(kOptVision, kVisionVelocity, x, y, z);
}

void navdata_set_camera_rates(float x, float y, float z) {
  put_words(kOptVision, kVisionCameraRates, x, y, z);
}

void navdata_set_opt14_word0(uint32_t word) {
  put_words(kOptSpare, kSpareWords, word);
}
void navdata_set_opt14_word1(uint32_t word) {
  put_words(kOptSpare, kSpareWords + 4, word);
}
void navdata_set_opt14_word2(uint32_t word) {
  put_words(kOptSpare, kSpareWords + 8, word);
}
void navdata_set_opt14_word3(uint32_t word) {
  put_words(kOptSpare, kSpareWords + 12, word);
}
void navdata_set_opt14_word4(uint32_t word) {
  put_words(kOptSpare, kSpareWords + 16, word);
}
void navdata_set_opt14_word5(uint32_t word) {
  put_words(kOptSpare, kSpareWords + 20, word);
}

void navdata_set_opt14_table(uint32_t value, uint32_t index) {
  // The last valid index, 19, writes at 28 + 76 = 104, the final word of the 108-byte option;
  // anything higher would reach into option 15.
  if (index < kSpareTableCount) {
    put_words(kOptSpare, kSpareTable + 4 * index, value);
  }
}

// Reads kVisionTrackerCells status words and twice as many position words, so both arrays must be
// that long.
void navdata_set_trackers(const int32_t* status, const int32_t* positions) {
  put_block(kOptTrackers, kTrackersStatus, status, kVisionTrackerCells);
  put_block(kOptTrackers, kTrackersPositions, positions, 2 * kVisionTrackerCells);
}

// The option has four slots per array while a result may hold ten tags: the
// first four are sent and the count says how many of them are valid.
void navdata_set_detection(const color_tag_result_t* result) {
  // Without a result the option keeps the previous detection.
  if (result == nullptr) {
    return;
  }
  // A negative count becomes 0 and a count of ten becomes 4, which bounds the loop below to the
  // slots that exist.
  const int32_t count = std::clamp(result->count, 0, kDetectionSlots);
  put_words(kOptDetection, kDetectionCount, count);
  for (int32_t i = 0; i < count; ++i) {
    // Slot i sits at the same place in each of the five arrays. For i = 2 the slot is 32, so x
    // goes to 32, y to 48, width to 64, height to 80 and distance to 96. Slots from count on keep
    // old values, so readers must go by the count.
    const size_t slot = kDetectionArrays + 4 * static_cast<size_t>(i);
    put_words(kOptDetection, slot, result->position[i][0]);
    put_words(kOptDetection, slot + kDetectionArrayBytes, result->position[i][1]);
    put_words(kOptDetection, slot + 2 * kDetectionArrayBytes, result->width[i]);
    put_words(kOptDetection, slot + 3 * kDetectionArrayBytes, result->height[i]);
    put_words(kOptDetection, slot + 4 * kDetectionArrayBytes, distance_word(result->distance[i]));
  }
}

void navdata_set_loop_time(uint32_t microseconds) {
  put_words(kOptLoopTime, 4, microseconds);
}

int32_t navdata_build_packet(int32_t mode) {
  // Any mode but kNavdataModeFull follows the state bits.
  const bool by_state = mode != kNavdataModeFull;
  copy_bytes(g_packet, g_header, kNavdataHeaderSize);
  size_t length = kNavdataHeaderSize;
  // While the bootstrap bit is set the packet is header and checksum alone, 24 bytes. The bits are
  // read from the shared state here, not from the state word staged in the header.
  if (!(by_state && kelvane_state_test(STATE_NAVDATA_BOOTSTRAP) != 0)) {
    const std::span<const uint16_t> order = by_state && kelvane_state_test(STATE_NAVDATA_DEMO) != 0
                                                ? std::span<const uint16_t>(kDemoOrder)
                                                : std::span<const uint16_t>(kFullOrder);
    for (uint16_t tag : order) {
      length += append_option(tag, length);
    }
  }
  // Summed over the packet's own copy, not over the staging areas, so the sum matches the bytes
  // sent even when a setter writes in the meantime. It covers everything ahead of the checksum
  // option.
  const uint32_t sum = navdata_checksum(g_packet, length);
  copy_bytes(g_packet + length, g_checksum_option, kNavdataOptionHeadSize);
  uint8_t* word = g_packet + length + kNavdataOptionHeadSize;
  for (int i = 0; i < 4; ++i) {
    word[i] = static_cast<uint8_t>(sum >> (8 * i));
  }
  return static_cast<int32_t>(length + kNavdataChecksumSize);
}

// The buffer is static and the next build overwrites it; its valid length is what that build
// returned.
const uint8_t* navdata_packet() {
  return g_packet;
}

// Plain sum of unsigned bytes: the four bytes of the magic add 136 + 119 + 102 + 85 = 442. A full
// packet reaches at most 1192 * 255, far below the range of the word.
uint32_t navdata_checksum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    sum += bytes[i];
  }
  return sum;
}

const uint8_t* navdata_find_option(const uint8_t* first, size_t length, uint16_t tag) {
  size_t at = 0;
  // The subtraction cannot wrap, because at grows only by sizes already checked against what is
  // left. A null start ends the loop at once.
  while (first != nullptr && length - at >= kNavdataOptionHeadSize) {
    const uint8_t* option = first + at;
    const uint16_t size = read_u16(option + 2);
    // Checked before the tag is compared, so a returned option lies wholly within the length
    // given. The minimum size also makes each step move forward.
    if (size < kNavdataOptionHeadSize || size > length - at) {
      return nullptr;
    }
    if (read_u16(option) == tag) {
      return option;
    }
    at += size;
  }
  return nullptr;
}

size_t navdata_unpacked_offset(uint16_t tag) {
  // An unknown tag gives the record's size, one past its last byte, which is no slot and must not
  // be written to.
  return tag < kOptionCount ? kUnpackedFirstOption + kStagingOffset[tag] : kNavdataUnpackedSize;
}

int navdata_unpack(uint8_t* record, const uint8_t* packet, size_t length, uint32_t* checksum) {
  if (record == nullptr || packet == nullptr) {
    return -1;
  }
  // Cleared ahead of the length check, so a packet that is too short still leaves zeros. After a
  // later failure the record holds the options copied up to that point.
  std::memset(record, 0, kNavdataUnpackedSize);
  if (length < kNavdataHeaderSize) {
    return -1;
  }
  std::memcpy(record, packet + kHeaderState, 4);
  std::memcpy(record + 4, packet + kHeaderVisionFlag, 4);
  size_t at = kNavdataHeaderSize;
  while (length - at >= kNavdataOptionHeadSize) {
    const uint8_t* option = packet + at;
    const uint16_t tag = read_u16(option);
    const uint16_t size = read_u16(option + 2);
    if (size == 0) {
      std::printf("One option is not a valid because its size is zero");
      return -1;
    }
    // The size must cover the head and stay within the packet.
    if (size < kNavdataOptionHeadSize || size > length - at) {
      return -1;
    }
    // Tested ahead of the range check below, because the checksum tag is itself above
    // kNavdataLastTag. This option ends the walk and whatever follows is ignored.
    if (tag == kNavdataChecksumTag) {
      if (size < kNavdataChecksumSize) {
        return -1;
      }
      // The word is passed on as received, without a comparison; navdata_checksum over the bytes
      // ahead of this option yields the value to compare it with.
      if (checksum != nullptr) {
        *checksum = read_u32(option + kNavdataOptionHeadSize);
      }
      return 0;
    }
    if (tag > kNavdataLastTag) {
      std::printf("Tag %d is not a valid navdata option tag\n", tag);
      return -1;
    }
    // The head is copied along, so a slot whose size field is still 0 means the option was not in
    // the packet. A shorter option leaves zeros behind it; a longer one is cut to its slot, while
    // its head keeps the size as sent. If a tag occurs twice, the later one overwrites the
    // earlier.
    std::memcpy(record + navdata_unpacked_offset(tag), option,
                std::min<size_t>(size, kOptionCapacity[tag]));
    // Advances by the size sent, not by the bytes copied, so a cut option does not put the walk
    // out of step.
    at += size;
  }
  // Reached when fewer than four bytes are left and no checksum option has been seen.
  return -1;
}
