// The configuration store: one dictionary for the process, bound to a
// program's record through that program's key table, loaded from
// "/data/config.ini" at start and saved through the flash manager. Every
// operation on the dictionary holds the dictionary mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "platform/config/config_dict.h"
#include "platform/flash/flashmgr.h"

// Bounds of a numeric key (INT, FLOAT or DOUBLE): a value above `low` (or at
// it when low_inclusive) and at most `high`. The client's value outside them
// is refused; a file's value outside them keeps the record's own value.
struct config_range_t {
  double low;
  double high;
  bool low_inclusive;
};

// One key of a program's table: its field in the program's record.
struct config_key_t {
  const char* key;  // "SECTION:name" as printed
  config_type_t type;
  size_t offset;
  uint8_t flags;
  config_callback_t callback;
  const config_range_t* range = nullptr;  // NULL: any value the type takes
};

struct config_table_t {
  std::span<const config_key_t> keys;  // registration and print order
  const char* version_key;             // key holding the program's version text
  const char* version_text;            // written into it at binding; NULL keeps the file's text
};

// The do-nothing change callback.
int config_changed_nop();

// True when the key has no range or the text's value lies inside it.
bool config_value_in_range(const config_key_t* key, const char* text);

// Mode 0 loads "/data/config.ini" at once, mode 1 asks the flash manager.
int config_init(int32_t mode);
// Registers every key of the table on the record's fields (a NULL record
// removes them). 0, or -1 without a dictionary.
int config_store_register(const config_table_t* table, void* record);
// The start-up binding: waits for a pending load, registers the table, writes
// the program's version and queues a save. 0, or -1 without a dictionary.
int config_store_bind(const config_table_t* table, void* record);
// Sends "%s = %s\n" per key in table order through sink, then one zero byte.
using config_print_sink_t = int (*)(void* context, const void* data, int32_t* length);
int config_store_print(const config_table_t* table, void* context, config_print_sink_t sink);

int config_request_save();
int config_wait_save();
int config_load_locked(FILE* in, config_dict_t* dict);
int config_save_locked(FILE* out, config_dict_t* dict);
int config_reset_dictionary();
// The client's configuration command: only keys the client may set, with a
// value the file can keep. 0 when set, -1 when refused.
int config_remote_set(const char* key, const char* value);

// Run at every remote set, before anything else (the program marks its
// configuration-busy state there). The default does nothing; NULL restores it.
using config_busy_hook_t = void (*)();
void config_set_busy_hook(config_busy_hook_t hook);

config_dict_t* config_dictionary();
flash_request_t* config_request();
