/*
 * Builds the constant key table and default record from the key list, then hands that table to the
 * configuration store for registering, binding and printing. Each entry ties a "SECTION:name" text
 * to a field offset, flags, a change callback and an optional range. Compile-time checks keep the
 * key count and the range list in step with the key list.
 */
#include "programs/kelvane/config/config_table.h"

#include <cfloat>
#include <cstddef>
#include <string_view>

#include "flight/main/control_port/config_callbacks.h"
#include "flight/main/control_port/pairing.h"
#include "platform/flash/flashmgr.h"
#include "platform/log/syslog.h"

namespace {

// Change callbacks of the flight core.
constexpr config_callback_t kOnNavdataDemo = config_changed_navdata_demo;
// The key list refers to these constants by name, and they are needed only where the callback
// argument is expanded, as in the table below.
constexpr config_callback_t kOnOwnerMac = pairing_run;
constexpr config_callback_t kOnUltrasoundFreq = config_changed_ultrasound_freq;

// Limits the control laws rely on: the vertical speed limit (mm/s) scales the
// pilot's climb and divides the manual thrust, so it stays above 0; the tilt
// limit (rad) stays above 0 and within 30 degrees.
constexpr config_range_t kVzMaxRange{0.0, FLT_MAX, false};
// 30 degrees is about 0.523599 rad, so the bound is rounded up slightly; the default of
// 0.209439516 is 12 degrees.
constexpr config_range_t kEulerAngleMaxRange{0.0, 0.5236, false};

struct ranged_key_t {
  std::string_view key;
  const config_range_t* range;
};
constexpr ranged_key_t kRangedKeys[] = {
    {"CONTROL:control_vz_max", &kVzMaxRange},
    {"CONTROL:euler_angle_max", &kEulerAngleMaxRange},
};

// The match is exact, section and case included. A null result means the key has no range.
constexpr const config_range_t* range_of(std::string_view key) {
  for (const ranged_key_t& ranged : kRangedKeys) {
    if (ranged.key == key) {
      return ranged.range;
    }
  }
  return nullptr;
}

#define KELVANE_CONFIG_TYPE_INT config_type_t::kInt
#define KELVANE_CONFIG_TYPE_BOOLEAN config_type_t::kBoolean
#define KELVANE_CONFIG_TYPE_FLOAT config_type_t::kFloat
#define KELVANE_CONFIG_TYPE_STRING config_type_t::kString
// The store sees an ordinary string; only the generated accessors differ.
#define KELVANE_CONFIG_TYPE_STRING_NO_SETTER config_type_t::kString
#define KELVANE_CONFIG_TYPE_VECTOR config_type_t::kVector
#define KELVANE_CONFIG_TYPE_VECTOR21 config_type_t::kVector21
#define KELVANE_CONFIG_TYPE_MATRIX config_type_t::kMatrix
#define KELVANE_CONFIG_FLAGS_CLIENT kConfigFileWins
#define KELVANE_CONFIG_FLAGS_CLIENT_SECRET (kConfigFileWins | kConfigFlagSecret)
#define KELVANE_CONFIG_FLAGS_PROGRAM kConfigProgramWins
// CONTROL and outdoor become "CONTROL:outdoor". Storing an offset instead of an address lets the
// same table serve whichever record the caller passes.
#define KELVANE_CONFIG_KEY(section, name, type, wins, callback, ...) \
  config_key_t{#section ":" #name,                                   \
               KELVANE_CONFIG_TYPE_##type,                           \
               offsetof(config_record_t, name),                      \
               KELVANE_CONFIG_FLAGS_##wins,                          \
               callback,                                             \
               range_of(#section ":" #name)},

constexpr config_key_t kConfigKeys[] = {KELVANE_CONFIG_KEYS(KELVANE_CONFIG_KEY)};
static_assert(std::size(kConfigKeys) == kConfigKeyCount);

// Every ranged key names a key of the table.
constexpr bool ranges_all_bound() {
  // A misspelt entry in kRangedKeys would match no key and leave its limit unapplied; the count
  // would then be 1 instead of 2 and the build stops.
  size_t bound = 0;
  for (const config_key_t& key : kConfigKeys) {
    bound += key.range != nullptr ? 1 : 0;
  }
  return bound == std::size(kRangedKeys);
}
static_assert(ranges_all_bound());

constexpr config_table_t kConfigTable{kConfigKeys, "general:num_version_soft", kKelvaneVersionText};

}  // namespace

// Designated initializers must follow field order, which holds because the struct expands the same
// list. The variadic part carries the commas of vector and matrix defaults.
#define KELVANE_CONFIG_DEFAULT(section, name, type, wins, callback, ...) .name = {__VA_ARGS__},
constexpr config_record_t kConfigRecordDefaults = {KELVANE_CONFIG_KEYS(KELVANE_CONFIG_DEFAULT)};

// Initialized from a constant, so the defaults are in place before any dynamic initializer runs.
config_record_t config_record = kConfigRecordDefaults;

const config_table_t* config_table() {
  return &kConfigTable;
}

int config_register_all(config_record_t* record) {
  return config_store_register(&kConfigTable, record);
}

// Both hooks are getters of the global config_record, whatever record is passed, and they stay
// installed even if the binding returns an error.
int config_bind_record(config_record_t* record) {
  syslog_set_nb_files_hook(config_get_nb_files);
  flashmgr_set_without_shell_hook(config_get_flight_without_shell);
  return config_store_bind(&kConfigTable, record);
}

int config_print_all(void* context, config_print_sink_t sink) {
  return config_store_print(&kConfigTable, context, sink);
}
