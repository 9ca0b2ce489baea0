// The typed configuration dictionary: each key ("section:name", lower case)
// holds its value as text and may be bound to a program variable of a
// declared type, with a change callback and permission flags. The dictionary
// takes no lock: its users serialise every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum class config_type_t : int32_t {
  kSection = 0,
  kString = 1,    // 64-byte text field
  kInt = 2,       // int32_t
  kFloat = 3,     // float
  kDouble = 4,    // double
  kBoolean = 5,   // int32_t, 0 or 1
  kVector = 6,    // 3 floats
  kMatrix = 7,    // 9 floats, row by row
  kText = 8,      // untyped text, no variable
  kVector21 = 9,  // 2 floats
};

// Entry flags.
inline constexpr uint8_t kConfigFlagRegistered = 1;
inline constexpr uint8_t kConfigFlagClient = 2;       // the client may set it remotely
inline constexpr uint8_t kConfigFlagProgramWins = 4;  // the variable's value wins at binding
inline constexpr uint8_t kConfigFlagSecret = 8;       // its value is never logged
// The two kinds of bound key: the client may set it and the file's value
// wins, or the program's value wins.
inline constexpr uint8_t kConfigFileWins = kConfigFlagRegistered | kConfigFlagClient;
inline constexpr uint8_t kConfigProgramWins = kConfigFlagRegistered | kConfigFlagProgramWins;

// A STRING field holds at most 63 characters and a terminating NUL.
inline constexpr size_t kConfigStringSize = 64;
// Keys, lines and stripped texts are handled in buffers of this size.
inline constexpr size_t kConfigTextBufferSize = 1025;
inline constexpr int32_t kConfigMinimumCapacity = 128;

// Change callbacks take no argument that carries meaning: they read the
// program's record themselves. Their result is not used.
using config_callback_t = int (*)();

struct config_entry_t {
  config_type_t type;
  char* text;  // owned copy, may be NULL
  void* variable;
  config_callback_t callback;
  uint8_t flags;
};

struct config_dict_t {
  int32_t count;
  int32_t capacity;
  config_entry_t* entries;
  char** keys;  // owned lower-case copies; NULL marks a free slot
  uint32_t* hashes;
};

uint32_t config_dict_hash(const char* key);
// Copies text lower-cased into buffer (cut to size - 1 characters); returns buffer.
const char* config_strlwc(const char* text, char* buffer, size_t size);
// Copy of text without leading and trailing white space, in a static buffer
// of 1025 bytes that the next call overwrites.
const char* config_strstrip(const char* text);

config_dict_t* config_dict_new(int32_t capacity);
void config_dict_delete(config_dict_t* dict);
void config_dict_free(config_dict_t* dict);

config_entry_t* config_dict_lookup(const config_dict_t* dict, const char* key);
int config_dict_find_entry(const config_dict_t* dict, const char* key);
config_entry_t* config_dict_set(config_dict_t* dict, const char* key, const char* text,
                                config_type_t type, void* variable);
void config_dict_unset_exact(config_dict_t* dict, const char* key);
void config_dict_unset(config_dict_t* dict, const char* key);
int config_dict_register(config_dict_t* dict, const char* full_key, config_type_t type,
                         void* variable, config_callback_t callback, uint8_t flags);
int config_dict_set_text(config_dict_t* dict, const char* key, const char* text);

void config_entry_text_to_value(config_entry_t* entry);
void config_entry_value_to_text(config_entry_t* entry);

const char* config_dict_get_string(const config_dict_t* dict, const char* key, const char* def);
int32_t config_dict_get_int(const config_dict_t* dict, const char* key, int32_t def);
double config_dict_get_double(const config_dict_t* dict, const char* key, double def);
int32_t config_dict_get_boolean(const config_dict_t* dict, const char* key, int32_t def);

// The board's strtol with base 0: `long` is 32 bits there, so values beyond
// the int32 range saturate.
int32_t config_parse_int(const char* text);

void config_dict_dump(const config_dict_t* dict, FILE* out);
void config_dict_list(const config_dict_t* dict);
