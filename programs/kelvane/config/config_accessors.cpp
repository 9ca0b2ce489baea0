/*
 * Generates the getter and setter of every configuration key by expanding the key list once, so a
 * key added there gains its accessors here without further code. Scalars are assigned directly to
 * the global config_record, while strings and float arrays go through two helpers that refuse a
 * null source before they touch the field.
 */
#include <cstring>

#include "programs/kelvane/config/config_table.h"

namespace {

int copy_string(char (&field)[kConfigStringSize], const char* source) {
  if (source == nullptr) {
    return -1;
  }
  // The length is taken before anything is written and the tail cleared last, so a source inside
  // the field itself still copies correctly. "0.0" copies 3 bytes and zeroes the rest; a text cut
  // at the limit leaves one byte for the terminator.
  size_t length = strnlen(source, kConfigStringSize - 1);
  memmove(field, source, length);
  memset(field + length, 0, kConfigStringSize - length);
  return 0;
}

// N comes from the field, so sizeof covers the whole array: 8 bytes for a VECTOR21, 36 for a
// MATRIX. The source must hold that many floats.
template <size_t N>
int copy_floats(float (&field)[N], const float* source) {
  if (source == nullptr) {
    return -1;
  }
  memmove(field, source, sizeof(field));
  return 0;
}

}  // namespace

#define KELVANE_CONFIG_DEFINE_INT(name)  \
  int32_t config_get_##name() {          \
    return config_record.name;           \
  }                                      \
  int config_set_##name(int32_t value) { \
    config_record.name = value;          \
    return 0;                            \
  }
#define KELVANE_CONFIG_DEFINE_BOOLEAN(name) KELVANE_CONFIG_DEFINE_INT(name)
#define KELVANE_CONFIG_DEFINE_FLOAT(name) \
  float config_get_##name() {             \
    return config_record.name;            \
  }                                       \
  int config_set_##name(float value) {    \
    config_record.name = value;           \
    return 0;                             \
  }
// The pointer leads into the live record, so its text changes with the next set.
#define KELVANE_CONFIG_DEFINE_STRING_NO_SETTER(name) \
  char* config_get_##name() {                        \
    return config_record.name;                       \
  }
#define KELVANE_CONFIG_DEFINE_STRING(name)          \
  KELVANE_CONFIG_DEFINE_STRING_NO_SETTER(name)      \
  int config_set_##name(const char* source) {       \
    return copy_string(config_record.name, source); \
  }
#define KELVANE_CONFIG_DEFINE_VECTOR(name)          \
  float* config_get_##name() {                      \
    return config_record.name;                      \
  }                                                 \
  int config_set_##name(const float* source) {      \
    return copy_floats(config_record.name, source); \
  }
#define KELVANE_CONFIG_DEFINE_VECTOR21(name) KELVANE_CONFIG_DEFINE_VECTOR(name)
#define KELVANE_CONFIG_DEFINE_MATRIX(name) KELVANE_CONFIG_DEFINE_VECTOR(name)
#define KELVANE_CONFIG_DEFINE(section, name, type, wins, callback, ...) \
  KELVANE_CONFIG_DEFINE_##type(name)

KELVANE_CONFIG_KEYS(KELVANE_CONFIG_DEFINE)
