/*
 * Reads INI text into the dictionary and writes it back in a form the same reader accepts. The
 * loader joins continued lines, has parse_line classify and split each one, and stores a value
 * under "section:key", converting it and calling the callback if that key is bound. The writer
 * renews each text from its variable and groups the keys by section prefix. Neither takes a lock,
 * and the loader relies on the static buffer of config_strstrip, so callers must serialise them.
 */
#include "platform/config/config_ini.h"

#include <cctype>
#include <cstring>

namespace {

// Holds two names of 1024 characters, the colon and the NUL.
constexpr size_t kFullKeySize = 2 * kConfigTextBufferSize + 1;

enum class line_kind_t { kEmpty, kSection, kValue, kError };

// Splits one stripped line into a section name or a key and its value.
line_kind_t parse_line(const char* line, char (&key)[kConfigTextBufferSize],
                       char (&value)[kConfigTextBufferSize]) {
  size_t length = strlen(line);
  key[0] = 0;
  value[0] = 0;
  if (length == 0 || line[0] == '#') {
    return line_kind_t::kEmpty;
  }
  if (line[0] == '[' && line[length - 1] == ']') {
    char name[kConfigTextBufferSize] = "";
    // The name ends at the first closing bracket. With "[]" the scan stores nothing, which is why
    // name starts out empty.
    sscanf(line, "[%1024[^]]", name);
    config_strlwc(config_strstrip(name), key, sizeof(key));
    return line_kind_t::kSection;
  }
  // The quoted forms are tried first because the plain form would cut at a comment sign: name =
  // "a;b" gives a;b here but only "a with the plain pattern.
  if (sscanf(line, "%1024[^=] = \"%1024[^\"]\"", key, value) == 2 ||
      sscanf(line, "%1024[^=] = '%1024[^']'", key, value) == 2 ||
      sscanf(line, "%1024[^=] = %1024[^;#]", key, value) == 2) {
    char stripped[kConfigTextBufferSize];
    snprintf(stripped, sizeof(stripped), "%s", config_strstrip(value));
    // Empty quotes fail the quoted patterns, which need at least one character between them, and
    // arrive through the plain one as two quote signs.
    if (strcmp(stripped, "\"\"") == 0 || strcmp(stripped, "''") == 0) {
      stripped[0] = 0;
    }
    memcpy(value, stripped, sizeof(value));
  } else if (sscanf(line, "%1024[^=] = %1024[;#]", key, value) == 2 ||
             sscanf(line, "%1024[^=] %1024[=]", key, value) == 2) {
    // Here the second scan has stored the comment sign of "key = ;note" or the equals sign of "key
    // =", not a value.
    value[0] = 0;
  } else {
    return line_kind_t::kError;
  }
  char lower[kConfigTextBufferSize];
  // The pattern takes everything before the equals sign, so "Name " still has its blank and
  // capital.
  config_strlwc(config_strstrip(key), lower, sizeof(lower));
  memcpy(key, lower, sizeof(key));
  return line_kind_t::kValue;
}

// A value the reader would change (cut at ';' or '#', taken as a
// continuation, or taken as quoted) is written between quotes; the reader
// strips its quotes again.
int write_value(FILE* out, const char* text) {
  size_t length = strlen(text);
  bool quote = strpbrk(text, ";#") != nullptr || (length > 0 && text[length - 1] == '\\') ||
               text[0] == '"' || text[0] == '\'';
  if (!quote) {
    return fprintf(out, "%s\n", text);
  }
  // A text that contains a double quote goes between single quotes, because the reader ends a
  // double-quoted value at the first double quote.
  return strchr(text, '"') == nullptr ? fprintf(out, "\"%s\"\n", text)
                                      : fprintf(out, "'%s'\n", text);
}

}  // namespace

config_dict_t* config_ini_load(FILE* in, config_dict_t* dict) {
  if (in == nullptr) {
    return nullptr;
  }
  bool created = dict == nullptr;
  if (created) {
    dict = config_dict_new(0);
    if (dict == nullptr) {
      return nullptr;
    }
  }
  char line[kConfigIniLineSize];
  char section[kConfigTextBufferSize] = "";
  bool in_section = false;
  bool syntax_error = false;
  bool failed = false;
  int line_number = 0;
  size_t continued = 0;  // where a continued line goes on in the buffer
  // A continued line uses up part of the buffer, so all its pieces together must fit in the 1024
  // bytes.
  while (fgets(line + continued, kConfigIniLineSize - static_cast<int>(continued), in) != nullptr) {
    ++line_number;
    size_t piece = strlen(line + continued);
    // No newline means that the line did not fit or that the file ends without one; both stop the
    // load.
    if (piece == 0 || line[continued + piece - 1] != '\n') {
      fprintf(stderr, "cfgstore: input line too long in file (line %d)\n", line_number);
      failed = true;
      break;
    }
    size_t length = continued + piece;
    while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1]))) {
      line[--length] = 0;
    }
    if (length > 0 && line[length - 1] == '\\') {
      // The next piece overwrites the backslash: "a = 1\" followed by "2" becomes "a = 12". Blanks
      // after the backslash were trimmed before, so they do not prevent the joining.
      continued = length - 1;
      continue;
    }
    continued = 0;

    char text[kConfigTextBufferSize];
    // Copied out of the static buffer because parse_line calls config_strstrip again.
    snprintf(text, sizeof(text), "%s", config_strstrip(line));
    char key[kConfigTextBufferSize];
    char value[kConfigTextBufferSize];
    line_kind_t kind = parse_line(text, key, value);
    if (kind == line_kind_t::kEmpty) {
      continue;
    }
    if (kind == line_kind_t::kError) {
      fprintf(stderr, "cfgstore: syntax error in file (%d):\n", line_number);
      fprintf(stderr, "-> %s\n", text);
      syntax_error = true;
      continue;
    }
    config_entry_t* entry = nullptr;
    if (kind == line_kind_t::kSection) {
      memcpy(section, key, sizeof(section));
      in_section = true;
      entry = config_dict_set(dict, section, nullptr, config_type_t::kSection, nullptr);
    } else {
      char full_key[kFullKeySize];
      if (in_section) {
        snprintf(full_key, sizeof(full_key), "%s:%s", section, key);
      } else {
        // Keys that come before the first section header have no prefix.
        snprintf(full_key, sizeof(full_key), "%s", key);
      }
      for (char* p = full_key; *p != 0; ++p) {
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
      }
      // A key not bound yet waits as text until config_dict_register gives it a type and a
      // variable.
      entry = config_dict_set(dict, full_key, value, config_type_t::kText, nullptr);
      if (entry != nullptr) {
        config_entry_text_to_value(entry);
        if (entry->callback != nullptr) {
          entry->callback();
        }
      }
    }
    if (entry == nullptr) {
      fprintf(stderr, "cfgstore: memory allocation failure\n");
      failed = true;
      break;
    }
    // A good section or value line clears the mark, so a syntax error fails the load only when
    // none follows it.
    syntax_error = false;
  }
  if (failed || syntax_error) {
    if (created) {
      config_dict_free(dict);
    }
    return nullptr;
  }
  return dict;
}

int config_ini_write(config_dict_t* dict, FILE* out) {
  if (dict == nullptr || out == nullptr) {
    return -1;
  }
  bool failed = false;
  int32_t sections = 0;
  for (int32_t i = 0; i < dict->capacity; ++i) {
    if (dict->keys[i] != nullptr && dict->entries[i].type == config_type_t::kSection) {
      ++sections;
    }
  }
  // Without sections the keys are written whole, one per line; otherwise each section collects its
  // own keys in a further walk over the slots.
  if (sections == 0) {
    for (int32_t i = 0; i < dict->capacity; ++i) {
      if (dict->keys[i] == nullptr) {
        continue;
      }
      config_entry_value_to_text(&dict->entries[i]);
      const char* text = dict->entries[i].text;
      failed |= fprintf(out, "%s = ", dict->keys[i]) < 0;
      failed |= write_value(out, text != nullptr ? text : "") < 0;
    }
  } else {
    for (int32_t s = 0; s < dict->capacity; ++s) {
      if (dict->keys[s] == nullptr || dict->entries[s].type != config_type_t::kSection) {
        continue;
      }
      failed |= fprintf(out, "\n[%s]\n", dict->keys[s]) < 0;
      char prefix[kConfigTextBufferSize + 1];
      char lower[kConfigTextBufferSize];
      // The colon is part of the prefix so that section "net" does not pick up "network:ip". Lower
      // case is needed because registration may store a section as spelled while its keys are
      // lowered.
      snprintf(prefix, sizeof(prefix), "%s:", config_strlwc(dict->keys[s], lower, sizeof(lower)));
      size_t prefix_length = strlen(prefix);
      for (int32_t i = 0; i < dict->capacity; ++i) {
        const char* key = dict->keys[i];
        if (key == nullptr || dict->entries[i].type == config_type_t::kSection ||
            strncmp(key, prefix, prefix_length) != 0) {
          continue;
        }
        // The text pointer is read only after this call, which frees the old string.
        config_entry_value_to_text(&dict->entries[i]);
        const char* text = dict->entries[i].text;
        failed |= fprintf(out, "%-*s = ", kConfigIniKeyWidth, key + prefix_length) < 0;
        failed |= write_value(out, text != nullptr ? text : "") < 0;
      }
    }
    failed |= fprintf(out, "\n") < 0;
  }
  // Output still in the stream's buffer is not covered; the caller's flush or close can fail
  // later.
  return failed || ferror(out) != 0 ? -1 : 0;
}
