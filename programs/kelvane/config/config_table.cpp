#include "programs/kelvane/config/config_table.h"

#include <cstddef>

#include "platform/flash/flashmgr.h"
#include "platform/log/syslog.h"

namespace {

// Change callbacks of the flight core; each is the do-nothing callback until
// its module is linked into the program.
constexpr config_callback_t kOnNavdataDemo = config_changed_nop;
constexpr config_callback_t kOnOwnerMac = config_changed_nop;
constexpr config_callback_t kOnUltrasoundFreq = config_changed_nop;

#define KELVANE_CONFIG_TYPE_INT config_type_t::kInt
#define KELVANE_CONFIG_TYPE_BOOLEAN config_type_t::kBoolean
#define KELVANE_CONFIG_TYPE_FLOAT config_type_t::kFloat
#define KELVANE_CONFIG_TYPE_STRING config_type_t::kString
#define KELVANE_CONFIG_TYPE_STRING_NO_SETTER config_type_t::kString
#define KELVANE_CONFIG_TYPE_VECTOR config_type_t::kVector
#define KELVANE_CONFIG_TYPE_VECTOR21 config_type_t::kVector21
#define KELVANE_CONFIG_TYPE_MATRIX config_type_t::kMatrix
#define KELVANE_CONFIG_FLAGS_CLIENT kConfigFileWins
#define KELVANE_CONFIG_FLAGS_CLIENT_SECRET (kConfigFileWins | kConfigFlagSecret)
#define KELVANE_CONFIG_FLAGS_PROGRAM kConfigProgramWins
#define KELVANE_CONFIG_KEY(section, name, type, wins, callback, ...)                            \
  config_key_t{#section ":" #name, KELVANE_CONFIG_TYPE_##type, offsetof(config_record_t, name), \
               KELVANE_CONFIG_FLAGS_##wins, callback},

constexpr config_key_t kConfigKeys[] = {KELVANE_CONFIG_KEYS(KELVANE_CONFIG_KEY)};
static_assert(std::size(kConfigKeys) == kConfigKeyCount);

constexpr config_table_t kConfigTable{kConfigKeys, "general:num_version_soft", kKelvaneVersionText};

}  // namespace

#define KELVANE_CONFIG_DEFAULT(section, name, type, wins, callback, ...) .name = {__VA_ARGS__},
constexpr config_record_t kConfigRecordDefaults = {KELVANE_CONFIG_KEYS(KELVANE_CONFIG_DEFAULT)};

config_record_t config_record = kConfigRecordDefaults;

const config_table_t* config_table() {
  return &kConfigTable;
}

int config_register_all(config_record_t* record) {
  return config_store_register(&kConfigTable, record);
}

int config_bind_record(config_record_t* record) {
  syslog_set_nb_files_hook(config_get_nb_files);
  flashmgr_set_without_shell_hook(config_get_flight_without_shell);
  return config_store_bind(&kConfigTable, record);
}

int config_print_all(void* context, config_print_sink_t sink) {
  return config_store_print(&kConfigTable, context, sink);
}
