// The flight program's settings: one static record with one field per key,
// bound to the configuration store through one key table. The record, the
// table and the per-key accessors are all generated from the key list below.
#pragma once

#include <cstdint>

#include "platform/config/config_store.h"

// Build constants of this program.
#define KELVANE_VERSION_TEXT "1.0.2"
#define KELVANE_SOFT_BUILD_DATE "2010-07-06 13:46"
inline constexpr char kKelvaneVersionText[] = KELVANE_VERSION_TEXT;

// The keys in table order, which is also the print order:
// X(section, name, type, wins, change callback, default...)
// - type: INT, BOOLEAN, FLOAT, STRING, VECTOR (3 floats), VECTOR21 (2),
//   MATRIX (9, row by row); STRING_NO_SETTER is a STRING whose setter lives
//   with the state record's operations.
// - wins: CLIENT (the client may set it and the file's value wins at
//   binding), CLIENT_SECRET (the same, never logged), PROGRAM (the record's
//   value wins and the client may not set it).
// - change callback: named in config_table.cpp.
#define KELVANE_CONFIG_KEYS(X)                                                                    \
  X(GENERAL, num_version_config, INT, PROGRAM, config_changed_nop, 1)                             \
  X(GENERAL, num_version_mb, INT, PROGRAM, config_changed_nop, 16)                                \
  X(GENERAL, num_version_soft, STRING_NO_SETTER, PROGRAM, config_changed_nop,                     \
    KELVANE_VERSION_TEXT)                                                                         \
  X(GENERAL, soft_build_date, STRING, PROGRAM, config_changed_nop, KELVANE_SOFT_BUILD_DATE)       \
  X(GENERAL, motor1_soft, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor1_hard, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor1_supplier, STRING, PROGRAM, config_changed_nop, "0.0")                         \
  X(GENERAL, motor2_soft, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor2_hard, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor2_supplier, STRING, PROGRAM, config_changed_nop, "0.0")                         \
  X(GENERAL, motor3_soft, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor3_hard, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor3_supplier, STRING, PROGRAM, config_changed_nop, "0.0")                         \
  X(GENERAL, motor4_soft, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor4_hard, STRING, PROGRAM, config_changed_nop, "0.0")                             \
  X(GENERAL, motor4_supplier, STRING, PROGRAM, config_changed_nop, "0.0")                         \
  X(GENERAL, quadrel_name, STRING, CLIENT, config_changed_nop, "My Quadrel")                      \
  X(GENERAL, navdata_demo, BOOLEAN, CLIENT, kOnNavdataDemo, 0)                                    \
  X(GENERAL, com_watchdog, INT, CLIENT, config_changed_nop, 2)                                    \
  X(GENERAL, video_enable, BOOLEAN, CLIENT, config_changed_nop, 1)                                \
  X(GENERAL, vision_enable, BOOLEAN, CLIENT, config_changed_nop, 1)                               \
  X(GENERAL, vbat_min, INT, PROGRAM, config_changed_nop, 9000)                                    \
  X(CONTROL, accs_offset, VECTOR, CLIENT, config_changed_nop, -2048.0f, 2048.0f, 2048.0f)         \
  X(CONTROL, accs_gains, MATRIX, CLIENT, config_changed_nop, 1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, \
    0.0f, 0.0f, -1.0f)                                                                            \
  X(CONTROL, gyros_offset, VECTOR, CLIENT, config_changed_nop, 1662.5f, 1662.5f, 1662.5f)         \
  X(CONTROL, gyros_gains, VECTOR, CLIENT, config_changed_nop, 0.00689405063f, -0.00689405063f,    \
    -0.00362155819f)                                                                              \
  X(CONTROL, gyros110_offset, VECTOR21, CLIENT, config_changed_nop, 1662.5f, 1662.5f)             \
  X(CONTROL, gyros110_gains, VECTOR21, CLIENT, config_changed_nop, 0.00152716308f,                \
    -0.00152716308f)                                                                              \
  X(CONTROL, gyro_offset_thr_x, FLOAT, CLIENT, config_changed_nop, 4.0f)                          \
  X(CONTROL, gyro_offset_thr_y, FLOAT, CLIENT, config_changed_nop, 4.0f)                          \
  X(CONTROL, gyro_offset_thr_z, FLOAT, CLIENT, config_changed_nop, 0.5f)                          \
  X(CONTROL, pwm_ref_gyros, INT, CLIENT, config_changed_nop, 500)                                 \
  X(CONTROL, control_level, INT, CLIENT, config_changed_nop, 0)                                   \
  X(CONTROL, shield_enable, INT, CLIENT, config_changed_nop, 1)                                   \
  X(CONTROL, euler_angle_max, FLOAT, CLIENT, config_changed_nop, 0.209439516f)                    \
  X(CONTROL, altitude_max, INT, CLIENT, config_changed_nop, 3000)                                 \
  X(CONTROL, altitude_min, INT, CLIENT, config_changed_nop, 50)                                   \
  X(CONTROL, control_trim_z, FLOAT, CLIENT, config_changed_nop, 0.0f)                             \
  X(CONTROL, control_iphone_tilt, FLOAT, CLIENT, config_changed_nop, 0.34906584f)                 \
  X(CONTROL, control_vz_max, FLOAT, CLIENT, config_changed_nop, 700.0f)                           \
  X(CONTROL, control_yaw, FLOAT, CLIENT, config_changed_nop, 1.74532926f)                         \
  X(CONTROL, outdoor, BOOLEAN, CLIENT, config_changed_nop, 0)                                     \
  X(CONTROL, flight_without_shell, BOOLEAN, CLIENT, config_changed_nop, 0)                        \
  X(CONTROL, brushless, BOOLEAN, CLIENT, config_changed_nop, 1)                                   \
  X(CONTROL, autonomous_flight, BOOLEAN, CLIENT, config_changed_nop, 0)                           \
  X(CONTROL, manual_trim, BOOLEAN, CLIENT, config_changed_nop, 0)                                 \
  X(NETWORK, ssid_single_player, STRING, CLIENT, config_changed_nop, "quadrel_lumo")              \
  X(NETWORK, ssid_multi_player, STRING, CLIENT, config_changed_nop, "quadrel_lumo")               \
  X(NETWORK, infrastructure, BOOLEAN, CLIENT, config_changed_nop, 1)                              \
  X(NETWORK, secure, BOOLEAN, CLIENT, config_changed_nop, 0)                                      \
  X(NETWORK, passkey, STRING, CLIENT_SECRET, config_changed_nop, "")                              \
  X(NETWORK, navdata_port, INT, PROGRAM, config_changed_nop, 5554)                                \
  X(NETWORK, video_port, INT, PROGRAM, config_changed_nop, 5555)                                  \
  X(NETWORK, at_port, INT, PROGRAM, config_changed_nop, 5556)                                     \
  X(NETWORK, cmd_port, INT, PROGRAM, config_changed_nop, 0)                                       \
  X(NETWORK, owner_mac, STRING, CLIENT, kOnOwnerMac, "00:00:00:00:00:00")                         \
  X(NETWORK, owner_ip_address, INT, CLIENT, config_changed_nop, 0)                                \
  X(NETWORK, local_ip_address, INT, CLIENT, config_changed_nop, 0)                                \
  X(NETWORK, broadcast_address, INT, CLIENT, config_changed_nop, 0)                               \
  X(PIC, ultrasound_freq, INT, CLIENT, kOnUltrasoundFreq, 8)                                      \
  X(PIC, ultrasound_watchdog, INT, CLIENT, config_changed_nop, 3)                                 \
  X(PIC, pic_version, INT, PROGRAM, config_changed_nop, 0x40030)                                  \
  X(VIDEO, camif_fps, INT, PROGRAM, config_changed_nop, 15)                                       \
  X(VIDEO, camif_buffers, INT, PROGRAM, config_changed_nop, 2)                                    \
  X(VIDEO, num_trackers, INT, PROGRAM, config_changed_nop, 12)                                    \
  X(DETECT, enemy_colors, INT, CLIENT, config_changed_nop, 1)                                     \
  X(SYSLOG, output, INT, CLIENT, config_changed_nop, 7)                                           \
  X(SYSLOG, max_size, INT, CLIENT, config_changed_nop, 102400)                                    \
  X(SYSLOG, nb_files, INT, CLIENT, config_changed_nop, 5)

inline constexpr size_t kConfigKeyCount = 69;

// Field of each type.
#define KELVANE_CONFIG_FIELD_INT(name) int32_t name;
#define KELVANE_CONFIG_FIELD_BOOLEAN(name) int32_t name;
#define KELVANE_CONFIG_FIELD_FLOAT(name) float name;
#define KELVANE_CONFIG_FIELD_STRING(name) char name[kConfigStringSize];
#define KELVANE_CONFIG_FIELD_STRING_NO_SETTER(name) char name[kConfigStringSize];
#define KELVANE_CONFIG_FIELD_VECTOR(name) float name[3];
#define KELVANE_CONFIG_FIELD_VECTOR21(name) float name[2];
#define KELVANE_CONFIG_FIELD_MATRIX(name) float name[9];
#define KELVANE_CONFIG_FIELD(section, name, type, wins, callback, ...) \
  KELVANE_CONFIG_FIELD_##type(name)

struct config_record_t {
  KELVANE_CONFIG_KEYS(KELVANE_CONFIG_FIELD)
};

// Read directly by every subsystem; changed through the store so that the
// file and the change callbacks follow.
extern config_record_t config_record;
// The record as it is at load.
extern const config_record_t kConfigRecordDefaults;

const config_table_t* config_table();
int config_register_all(config_record_t* record);
// The start-up binding of the record (after config_init); it also points the
// platform's settings hooks (stored log files, trims in use) at the record.
int config_bind_record(config_record_t* record);
int config_print_all(void* context, config_print_sink_t sink);

// Getters and setters of every key. They bypass the dictionary: a setter
// changes the record only, runs no change callback and queues no save.
#define KELVANE_CONFIG_ACCESSORS_INT(name) \
  int32_t config_get_##name();             \
  int config_set_##name(int32_t value);
#define KELVANE_CONFIG_ACCESSORS_BOOLEAN(name) KELVANE_CONFIG_ACCESSORS_INT(name)
#define KELVANE_CONFIG_ACCESSORS_FLOAT(name) \
  float config_get_##name();                 \
  int config_set_##name(float value);
// A STRING setter copies at most 63 characters and always terminates; -1 for NULL.
#define KELVANE_CONFIG_ACCESSORS_STRING(name) \
  char* config_get_##name();                  \
  int config_set_##name(const char* source);
#define KELVANE_CONFIG_ACCESSORS_STRING_NO_SETTER(name) char* config_get_##name();
// Vector setters copy the field's count of floats; -1 for NULL.
#define KELVANE_CONFIG_ACCESSORS_VECTOR(name) \
  float* config_get_##name();                 \
  int config_set_##name(const float* source);
#define KELVANE_CONFIG_ACCESSORS_VECTOR21(name) KELVANE_CONFIG_ACCESSORS_VECTOR(name)
#define KELVANE_CONFIG_ACCESSORS_MATRIX(name) KELVANE_CONFIG_ACCESSORS_VECTOR(name)
#define KELVANE_CONFIG_ACCESSORS(section, name, type, wins, callback, ...) \
  KELVANE_CONFIG_ACCESSORS_##type(name)

KELVANE_CONFIG_KEYS(KELVANE_CONFIG_ACCESSORS)
