// Binding of a program variable to its key. Kept apart from the rest of the
// dictionary: a program whose binding rules differ links its own version.
#include <cstring>

#include "platform/config/config_dict.h"

// Binds, rebinds or, with a NULL variable, removes a key; removing one that does not exist gives
// -1. The dictionary keeps the variable's address, so the variable must outlive the binding.
int config_dict_register(config_dict_t* dict, const char* full_key, config_type_t type,
                         void* variable, config_callback_t callback, uint8_t flags) {
  if (dict == nullptr || full_key == nullptr) {
    return -1;
  }
  // The first colon ends the section name: "net:port" belongs to "net". A key without a colon is
  // refused.
  const char* colon = strchr(full_key, ':');
  if (colon == nullptr) {
    return -1;
  }
  char section[kConfigTextBufferSize];
  size_t section_length = static_cast<size_t>(colon - full_key);
  if (section_length >= sizeof(section)) {
    section_length = sizeof(section) - 1;
  }
  memcpy(section, full_key, section_length);
  section[section_length] = 0;
  char lower[kConfigTextBufferSize];
  if (config_dict_lookup(dict, config_strlwc(section, lower, sizeof(lower))) == nullptr &&
      config_dict_set(dict, section, nullptr, config_type_t::kSection, nullptr) == nullptr) {
    return -1;
  }

  config_strlwc(full_key, lower, sizeof(lower));
  config_entry_t* entry = config_dict_lookup(dict, lower);
  if (entry != nullptr) {
    if (variable == nullptr) {
      config_dict_unset(dict, full_key);
      return 0;
    }
    entry->flags = flags;
    entry->type = type;
    entry->variable = variable;
    entry->callback = callback;
    // This choice settles a conflict between the text already stored, usually from the file, and
    // the variable.
    if ((flags & kConfigFlagProgramWins) != 0) {
      config_entry_value_to_text(entry);
    } else {
      config_entry_text_to_value(entry);
    }
  } else {
    if (variable == nullptr) {
      return -1;
    }
    entry = config_dict_set(dict, lower, nullptr, type, variable);
    if (entry == nullptr) {
      return -1;
    }
    entry->flags = flags;
    entry->callback = callback;
    // A new key has no text yet, so the variable supplies it whatever the flags say.
    config_entry_value_to_text(entry);
  }
  // Binding also counts as a change.
  if (entry->callback != nullptr) {
    entry->callback();
  }
  return 0;
}
