// The navdata packet: a 16-byte header, options (tag, size, payload) and a
// checksum option, every field little-endian. Each option has a static
// staging area that the flight code, the video pipeline and the vision code
// fill through the writers below, byte by byte, with no lock, from any
// thread; the Navdata thread assembles a packet from them once per cycle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flight/state/vision_results.h"
#include "platform/os/os_memory.h"

inline constexpr uint32_t kNavdataMagic = 0x55667788;
inline constexpr size_t kNavdataHeaderSize = 16;
inline constexpr size_t kNavdataOptionHeadSize = 4;  // tag and size, u16 each
inline constexpr uint16_t kNavdataLastTag = 18;
inline constexpr uint16_t kNavdataChecksumTag = 0xFFFF;
inline constexpr size_t kNavdataChecksumSize = 8;
inline constexpr size_t kNavdataUnpackedSize = 1216;
// The largest packet: header, every option sent in full mode, checksum.
inline constexpr size_t kNavdataPacketMax = 1192;

// Assembly modes: 1 ignores the bootstrap and demo bits of the state word.
inline constexpr int32_t kNavdataModeState = 0;
inline constexpr int32_t kNavdataModeFull = 1;

// Where the fields of option 9 lie (offsets from the option's head, 0 for a
// field the layout does not have) and the option's size; the programs differ
// only in this option.
struct navdata_option9_layout_t {
  uint16_t size;
  uint16_t motor_pwm;
  uint16_t motor_speeds;
  uint16_t vz_loop;
  uint16_t altitude_integrator;
  uint16_t mixing;
  uint16_t euler_refs;
  uint16_t analog4;
};
extern const navdata_option9_layout_t kNavdataOption9Layout;  // the flight program's

// Writes the header (magic, sequence 1) and the head of every staging area;
// returns 0.
int navdata_init();
// The same with a program's own option 9 (constant data that lives as long as
// the program); -1 (nothing written) when a field of the layout does not fit
// in the staging area.
int navdata_init_with_layout(const navdata_option9_layout_t* option9);
int navdata_shutdown();

// Header.
void navdata_set_state(uint32_t state);
void navdata_set_sequence(uint32_t sequence);
uint32_t navdata_get_sequence();

// Option 0 (and the few fields of other options that share a writer).
void navdata_set_ctrl_state(uint32_t major, uint32_t minor);
void navdata_set_battery(int32_t millivolts, int32_t level);             // option 2 and option 0
void navdata_set_euler_angles(int32_t theta, int32_t phi, int32_t psi);  // millidegrees
void navdata_set_altitude(int32_t altitude);
void navdata_set_velocity(float vx, float vy, float vz);  // option 0 x, y; option 10 z
// The tag-detection listener: every argument a 32-bit word, floats as their
// bit patterns.
void navdata_vision_listener(uint32_t detected, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3,
                             uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                             uint32_t tx, uint32_t ty, uint32_t tz, uint32_t camera_type,
                             uint32_t frame_number);
void navdata_set_attitude_matrix(const float* matrix);  // 9 floats, row by row
void navdata_set_speeds_demo(float px, float py, float pz);

// Option 1.
void navdata_set_time(packed_time_t time);

// Option 2: the raw words as the sensor frame holds them.
void navdata_set_raw_accs(const uint16_t* accs);    // 3 words
void navdata_set_raw_gyros(const uint16_t* gyros);  // 5 words
void navdata_set_raw_tail(const uint8_t* tail);     // 14 bytes

// Option 3.
void navdata_set_temperature(float temperature);
void navdata_set_frame_word22(uint16_t word);
void navdata_set_phys_accs(float x, float y, float z);   // mg
void navdata_set_phys_gyros(float x, float y, float z);  // degrees per second
void navdata_set_frame_word26a(uint32_t word);
void navdata_set_frame_word24(uint32_t word);
void navdata_set_frame_word26b(uint32_t word);

// Options 4 to 8.
void navdata_set_gyro_offsets(float x, float y, float z);  // degrees per second
void navdata_set_acc_angles(int32_t theta, int32_t phi);   // millidegrees
void navdata_set_attitude_loop(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
void navdata_set_attitude_loop_b(int32_t a, int32_t b, int32_t c);
void navdata_set_trims(float a, float b, float c);
void navdata_set_user_input(int32_t pitch, int32_t roll, int32_t yaw, int32_t vertical,
                            int32_t bit0);

// Option 9.
void navdata_set_motor_pwm(uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4);
void navdata_set_motor_speeds(uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4);
void navdata_set_vz_loop(int32_t a, int32_t b);
void navdata_set_altitude_integrator(float a, float b);
void navdata_set_mixing(int32_t a, int32_t b, int32_t c, float d);
void navdata_set_euler_refs(int32_t a, int32_t b, int32_t c, float d);
void navdata_set_analog4(uint16_t a, uint16_t b, uint16_t c, uint16_t d);

// Option 10.
void navdata_set_ultrasound(int32_t altitude_ctrl);
void navdata_set_altitude_ref(int32_t reference);
void navdata_set_ultrasound_raw(int32_t echo);

// Options 11 to 13 and the header's vision flag.
void navdata_set_vision_flags(float speed_x, float speed_y, float speed_z, int32_t valid,
                              int32_t frame_gap);
void navdata_set_vision_pairs(int32_t a, int32_t b, uint32_t index);  // index 0 to 4
void navdata_set_hover_loop(float a, float b, float c, float d);
void navdata_set_vision_word(uint32_t frame_count);
void navdata_set_vision_result(float angle2, float angle1, float angle3, int32_t altitude,
                               packed_time_t time);
void navdata_set_vision_velocity(float x, float y, float z);
void navdata_set_camera_rates(float x, float y, float z);

// Option 14.
void navdata_set_opt14_word0(uint32_t word);
void navdata_set_opt14_word1(uint32_t word);
void navdata_set_opt14_word2(uint32_t word);
void navdata_set_opt14_word3(uint32_t word);
void navdata_set_opt14_word4(uint32_t word);
void navdata_set_opt14_word5(uint32_t word);
void navdata_set_opt14_table(uint32_t value, uint32_t index);  // index 0 to 19

// Options 15 to 17.
void navdata_set_trackers(const int32_t* status, const int32_t* positions);  // 30, 30 x 2
void navdata_set_detection(const color_tag_result_t* result);
void navdata_set_loop_time(uint32_t microseconds);

// Assembles a packet in the static packet buffer; returns its length.
int32_t navdata_build_packet(int32_t mode);
const uint8_t* navdata_packet();
uint32_t navdata_checksum(const uint8_t* bytes, size_t length);

// The receiving side. Both stop at the end of the packet and at an option
// too short to hold its own head.
// The option with the tag among the options from `first` on, NULL when none.
const uint8_t* navdata_find_option(const uint8_t* first, size_t length, uint16_t tag);
// Where option `tag` lies in the unpacked record.
size_t navdata_unpacked_offset(uint16_t tag);
// Clears the 1216-byte record, copies the header's state word and vision
// flag (words 0 and 1) and each option into its slot; 0 with the checksum
// option's word, or -1 for a packet that is malformed or ends before it.
int navdata_unpack(uint8_t* record, const uint8_t* packet, size_t length, uint32_t* checksum);
