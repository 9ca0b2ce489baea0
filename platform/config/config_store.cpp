/*
 * Owns the program's one configuration dictionary and the one request through which the flash
 * manager loads and saves it. The usual path is config_init, which creates the dictionary and
 * starts or performs the load, then config_store_bind, which waits for the load, ties a table of
 * keys to a record and asks for a save. Later changes come through config_remote_set, which checks
 * permission and range before it stores and saves. One mutex guards the dictionary and another the
 * request; where both are held, the dictionary's is taken first.
 */
#include "platform/config/config_store.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "platform/config/config_ini.h"
#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"

namespace {

constexpr char kConfigPath[] = "/data/config.ini";
constexpr size_t kPrintLineSize = 1024;
constexpr char kSecretMask[] = "********";

config_dict_t* s_dict = nullptr;
sup_mutex_t s_dict_mutex = {PTHREAD_MUTEX_INITIALIZER};
// The table last registered on a record, for the ranges of remote sets;
// guarded by the dictionary mutex.
const config_table_t* s_table = nullptr;
flash_request_t s_request{};
// Until config_init has prepared the request's mutex and condition, saving and waiting return at
// once without touching them.
bool s_request_ready = false;
// Guarded by the request mutex: the flash manager has begun writing the
// file of the pending save, and a change came after that.
bool s_save_writing = false;
bool s_save_again = false;

void busy_nothing() {}
// Never NULL, so config_remote_set calls it without a test; atomic, so it can be replaced while
// another thread reads it.
std::atomic<config_busy_hook_t> s_busy_hook{busy_nothing};

// Holds a mutex for a scope.
class scoped_lock_t {
 public:
  explicit scoped_lock_t(sup_mutex_t* mutex) : mutex_(mutex) { sup_mutex_lock(mutex_); }
  ~scoped_lock_t() { sup_mutex_unlock(mutex_); }
  scoped_lock_t(const scoped_lock_t&) = delete;
  scoped_lock_t& operator=(const scoped_lock_t&) = delete;

 private:
  sup_mutex_t* mutex_;
};

struct dict_lock_t : scoped_lock_t {
  dict_lock_t() : scoped_lock_t(&s_dict_mutex) {}
};
struct request_lock_t : scoped_lock_t {
  request_lock_t() : scoped_lock_t(&s_request.mutex) {}
};

// Runs on the flash manager's thread once a save is answered.
void save_done(flash_request_t* /*request*/) {
  // The flag is taken under the lock, but the new save is requested after the lock is released,
  // because config_request_save takes the same mutex.
  bool again = false;
  {
    request_lock_t lock;
    again = s_save_again;
    s_save_again = false;
    s_save_writing = false;
  }
  if (again) {
    config_request_save();
  }
}

bool is_blank(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// A value the file keeps as sent: the reader strips blanks at both ends, even
// inside quotes, and a quote or a line break would change the line.
bool storable(const config_entry_t& entry, const char* value) {
  if (strpbrk(value, "\"\r\n") != nullptr) {
    return false;
  }
  size_t length = strlen(value);
  // A STRING field keeps 63 characters, so the last one kept is tested, not the last one sent: a
  // value of 70 characters with a blank as its 63rd is refused.
  if (entry.type == config_type_t::kString && length > kConfigStringSize - 1) {
    length = kConfigStringSize - 1;
  }
  return length == 0 || (!is_blank(value[0]) && !is_blank(value[length - 1]));
}

// Lower-cases the key so that a secret value is masked in the log however the sender spelled its
// key. With no dictionary the lookup gives NULL and the answer is false.
bool is_secret(const char* key) {
  char lower[kConfigTextBufferSize];
  const config_entry_t* entry =
      config_dict_lookup(s_dict, config_strlwc(key, lower, sizeof(lower)));
  return entry != nullptr && (entry->flags & kConfigFlagSecret) != 0;
}

// NULL, for no table or an unlisted key, makes config_value_in_range accept the value.
const config_key_t* table_key(const char* key) {
  if (s_table == nullptr) {
    return nullptr;
  }
  for (const config_key_t& entry : s_table->keys) {
    if (strcasecmp(entry.key, key) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// A file's value outside the key's range gives way to the record's value, so
// that neither the record nor the next save takes it.
void keep_record_value_when_out_of_range(const config_key_t& key, void* variable) {
  // Must run before the key is registered, as registration copies the text into the variable. With
  // a range of 0 to 10, a record value of 5 and "50" in the file, the text becomes "5".
  char lower[kConfigTextBufferSize];
  config_strlwc(key.key, lower, sizeof(lower));
  const config_entry_t* entry = config_dict_lookup(s_dict, lower);
  if (entry == nullptr || entry->text == nullptr || config_value_in_range(&key, entry->text)) {
    return;
  }
  syslog_printf(kLogAll, "Value refused for toy's configuration param:%s\n", lower);
  // A temporary entry borrows the usual conversion to turn the record's value into text, without
  // binding anything yet.
  config_entry_t own{key.type, nullptr, variable, nullptr, 0};
  config_entry_value_to_text(&own);
  if (own.text != nullptr) {
    config_dict_set(s_dict, lower, own.text, key.type, variable);
    // config_dict_set made its own copy, so this one is released here.
    free(own.text);
  }
}

// Packs major, minor and revision into one word: "1.2.3" gives 0x00010203. Missing parts and a
// NULL text count as 0, and minor and revision keep their low 8 bits, so 300 becomes 44.
uint32_t version_word(const char* text) {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned revision = 0;
  if (text != nullptr) {
    sscanf(text, "%u.%u.%u", &major, &minor, &revision);
  }
  return (major & 0xFFFFu) << 16 | (minor & 0xFFu) << 8 | (revision & 0xFFu);
}

}  // namespace

int config_changed_nop() {
  return 0;
}

// The text is judged as the number the variable would receive, so "abc" counts as 0. Without a
// range everything passes; with one, a NULL text fails.
bool config_value_in_range(const config_key_t* key, const char* text) {
  if (key == nullptr || key->range == nullptr) {
    return true;
  }
  if (text == nullptr) {
    return false;
  }
  double value = 0;
  switch (key->type) {
    case config_type_t::kInt:
      // Saturates first: "3000000000" is compared as 2147483647.
      value = config_parse_int(text);
      break;
    case config_type_t::kFloat:
      // Narrowing can move a value across a bound: 1e39 becomes infinity, and 1e-50 becomes 0,
      // which an exclusive low bound of 0 refuses.
      value = strtod(text, nullptr);
      // The field keeps a float: what the narrowing makes of the text counts.
      value = std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)
                  ? std::copysign(HUGE_VAL, value)
                  : static_cast<double>(static_cast<float>(value));
      break;
    case config_type_t::kDouble:
      value = strtod(text, nullptr);
      break;
    default:
      // Other types are not limited, even if the key names a range.
      return true;
  }
  const config_range_t& range = *key->range;
  // Written so that a NaN is outside every range.
  const bool above_low = range.low_inclusive ? value >= range.low : value > range.low;
  return above_low && value <= range.high;
}

void config_set_busy_hook(config_busy_hook_t hook) {
  s_busy_hook = hook != nullptr ? hook : busy_nothing;
}

// Returned without the lock. config_init and config_reset_dictionary replace the dictionary, so
// the pointer must not be kept across them.
config_dict_t* config_dictionary() {
  return s_dict;
}

flash_request_t* config_request() {
  return &s_request;
}

int config_init(int32_t mode) {
  // A second call keeps the existing mutex and condition and renews only the state and the
  // dictionary.
  if (!s_request_ready) {
    os_mutex_init(&s_request.mutex);
    os_cond_init(&s_request.cond, &s_request.mutex);
    s_request_ready = true;
  }
  s_request.type = kFlashLoadConfig;
  s_request.done = save_done;
  {
    request_lock_t lock;
    s_save_writing = false;
    s_save_again = false;
  }
  {
    dict_lock_t lock;
    config_dict_free(s_dict);
    s_dict = config_dict_new(kConfigMinimumCapacity);
    // The request carries its own pointer to the dictionary, which would otherwise still name the
    // one just freed.
    s_request.payload.dictionary = s_dict;
  }
  // Mode 1 only queues the load and returns; config_store_bind waits for the result. Other modes
  // read the file before returning.
  if (mode == 1) {
    flashmgr_request_load_config(&s_request);
    return 0;
  }
  FILE* in = s_dict != nullptr ? fopen(board_path(kConfigPath).c_str(), "r") : nullptr;
  // A missing file is no error for the caller: the status records it, and binding then saves the
  // program's values as a new file.
  if (in == nullptr) {
    s_request.status = kFlashLoadFailed;
    return 0;
  }
  {
    dict_lock_t lock;
    config_ini_load(in, s_dict);
  }
  fclose(in);
  s_request.status = kFlashLoaded;
  return 0;
}

// A NULL record removes the table's keys and with them the range checks of remote sets. The
// dictionary keeps addresses inside the record, so the record must stay in place until then.
int config_store_register(const config_table_t* table, void* record) {
  if (table == nullptr) {
    return -1;
  }
  dict_lock_t lock;
  if (s_dict == nullptr) {
    return -1;
  }
  for (const config_key_t& key : table->keys) {
    void* variable = record != nullptr ? static_cast<uint8_t*>(record) + key.offset : nullptr;
    // Keys whose program value wins need no check, since registration replaces their text anyway.
    if (key.range != nullptr && variable != nullptr && (key.flags & kConfigFlagProgramWins) == 0) {
      keep_record_value_when_out_of_range(key, variable);
    }
    config_dict_register(s_dict, key.key, key.type, variable, key.callback, key.flags);
  }
  s_table = record != nullptr ? table : nullptr;
  return 0;
}

int config_store_bind(const config_table_t* table, void* record) {
  if (s_dict == nullptr || table == nullptr) {
    return -1;
  }
  {
    request_lock_t lock;
    // The status is tested again after each wake-up, because waking alone does not prove that the
    // load has ended.
    while (s_request.status == kFlashLoadPending) {
      sup_cond_wait(&s_request.cond);
    }
  }
  // Has to follow the load, so that the file's texts are there for the keys whose file value wins.
  config_store_register(table, record);
  if (s_request.status == kFlashLoadFailed) {
    syslog_printf(kLogAll, "Creating configuration file...\n");
  }
  uint32_t version = 0;
  if (table->version_key != nullptr) {
    dict_lock_t lock;
    if (table->version_text != nullptr) {
      // Overwrites the version read from the file, and the bound variable too if the key has one.
      config_dict_set_text(s_dict, table->version_key, table->version_text);
    }
    version = version_word(config_dict_get_string(s_dict, table->version_key, nullptr));
  }
  // Requested even when nothing differs, so that keys the file lacked are written to it.
  config_request_save();
  syslog_printf(kLogAll, "SW VERSION : %08X\n", version);
  return 0;
}

// A save still waiting to be written will pick up the latest change, so nothing is queued for it.
// If writing has begun, the change may have come too late, and save_done is told to ask for
// another save.
int config_request_save() {
  if (!s_request_ready) {
    return 0;
  }
  request_lock_t lock;
  if (s_request.status == kFlashSavePending) {
    if (s_save_writing) {
      s_save_again = true;
    }
    return 0;
  }
  s_save_writing = false;
  s_save_again = false;
  flashmgr_request_save_config(&s_request);
  return 0;
}

// Must not be called with the dictionary mutex held: a writer going through config_save_locked
// needs that mutex to finish.
int config_wait_save() {
  if (!s_request_ready) {
    return 0;
  }
  request_lock_t lock;
  while (s_request.status == kFlashSavePending) {
    sup_cond_wait(&s_request.cond);
  }
  return 0;
}

int config_load_locked(FILE* in, config_dict_t* dict) {
  if (in == nullptr || dict == nullptr) {
    return -1;
  }
  dict_lock_t lock;
  return config_ini_load(in, dict) != nullptr ? 0 : -1;
}

int config_save_locked(FILE* out, config_dict_t* dict) {
  if (out == nullptr || dict == nullptr) {
    return -1;
  }
  dict_lock_t lock;
  // Marked before the writing starts, so a change made after it leads to a second save. Only the
  // shared dictionary counts. The request mutex is released before the slow writing, so other
  // threads can still request saves.
  if (s_request_ready && dict == s_dict) {
    request_lock_t request_lock;
    s_save_writing = true;
  }
  return config_ini_write(dict, out);
}

// All bindings go with the old dictionary, so tables have to be registered again before remote
// sets can succeed.
int config_reset_dictionary() {
  dict_lock_t lock;
  config_dict_free(s_dict);
  s_dict = config_dict_new(kConfigMinimumCapacity);
  s_request.payload.dictionary = s_dict;
  return 0;
}

int config_remote_set(const char* key, const char* value) {
  s_busy_hook.load()();
  if (key == nullptr || value == nullptr) {
    return -1;
  }
  dict_lock_t lock;
  const char* shown = is_secret(key) ? kSecretMask : value;
  syslog_printf(kLogAll, "Setting toy's configuration for param:%s with value:%s\n", key, shown);
  if (s_dict == nullptr) {
    return -1;
  }
  // The key is looked up as sent, without lower-casing, so a key in another spelling is refused
  // here.
  const config_entry_t* entry = config_dict_lookup(s_dict, key);
  if (entry == nullptr || (entry->flags & kConfigFlagClient) == 0) {
    syslog_printf(kLogAll, "No permission to set toy's configuration for param:%s with value:%s\n",
                  key, shown);
    return -1;
  }
  if (!storable(*entry, value) || !config_value_in_range(table_key(key), value)) {
    syslog_printf(kLogAll, "Value refused for toy's configuration param:%s\n", key);
    return -1;
  }
  if (config_dict_set_text(s_dict, key, value) != 0) {
    return -1;
  }
  // Runs with the dictionary mutex still held, which fixes the order of the two locks.
  config_request_save();
  return 0;
}

int config_store_print(const config_table_t* table, void* context, config_print_sink_t sink) {
  if (table == nullptr || context == nullptr || sink == nullptr) {
    return -1;
  }
  {
    dict_lock_t lock;
    for (const config_key_t& key : table->keys) {
      char line[kPrintLineSize];
      int written = snprintf(line, sizeof(line), "%s = %s\n", key.key,
                             config_dict_get_string(s_dict, key.key, ""));
      // snprintf returns the length the whole line would need, so a line of 1500 characters is
      // passed on as the 1023 that are in the buffer.
      int32_t length = written < 0 ? 0
                       : static_cast<size_t>(written) >= sizeof(line)
                           ? static_cast<int32_t>(sizeof(line) - 1)
                           : written;
      // The sink runs with the dictionary mutex held, so a slow sink delays every other user of
      // the dictionary.
      sink(context, line, &length);
    }
  }
  // A single NUL byte tells the sink that the list is complete; it is sent after the lock is
  // released.
  static const char kEndMark[1] = {0};
  int32_t one = 1;
  sink(context, kEndMark, &one);
  return 0;
}
