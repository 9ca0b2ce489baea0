/*
 * Stores configuration values as text in three parallel arrays that share one slot index, and
 * converts between that text and bound program variables in both directions. A lookup walks the
 * slots in order, so a removed key leaves a hole that the next insertion may fill. New text goes
 * through config_dict_set, then config_entry_text_to_value, then the entry's callback; the typed
 * getters read the bound variable when there is one and the text otherwise. Pointers to entries
 * stay good only until the arrays grow or the dictionary is deleted.
 */
#include "platform/config/config_dict.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Text buffers of the value-to-text conversion, by type.
constexpr size_t kNumberTextSize = 64;
// A float printed with %.7e takes at most 14 characters, as in -3.4028235e+38, so three of them
// with braces and blanks need 48.
constexpr size_t kVectorTextSize = 256;
constexpr size_t kMatrixTextSize = 1024;
// A BOOLEAN text that is none of the known letters leaves this mark.
constexpr uint32_t kBooleanUnknown = 0xDEADBEEFu;

// The caller owns the copy. NULL comes back both for a NULL text and for a failed malloc, so
// callers that must tell the two apart also test text.
char* copy_text(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t length = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(length));
  if (copy != nullptr) {
    memcpy(copy, text, length);
  }
  return copy;
}

// Compares spelling exactly and needs a dictionary and a key that are not NULL. The walk covers
// the whole capacity because a hole left by a removed key can lie before the key sought.
int32_t find_slot(const config_dict_t* dict, const char* key) {
  uint32_t hash = config_dict_hash(key);
  for (int32_t i = 0; i < dict->capacity; ++i) {
    // The key is tested first, since a free slot has no string to compare. The hash spares most
    // strcmp calls, and strcmp settles the case of two keys with equal hashes.
    if (dict->keys[i] != nullptr && dict->hashes[i] == hash && strcmp(dict->keys[i], key) == 0) {
      return i;
    }
  }
  return -1;
}

// Doubles the three arrays; on failure the dictionary keeps its capacity (an
// array that did grow is simply larger than needed).
bool grow(config_dict_t* dict) {
  // Doubling a capacity above 1073741823 would overflow int32_t.
  if (dict->capacity > std::numeric_limits<int32_t>::max() / 2) {
    return false;
  }
  int32_t old_capacity = dict->capacity;
  int32_t new_capacity = old_capacity * 2;
  auto* entries = static_cast<config_entry_t*>(
      realloc(dict->entries, sizeof(config_entry_t) * static_cast<size_t>(new_capacity)));
  if (entries == nullptr) {
    return false;
  }
  // Each new pointer is stored at once because realloc has already released the old block; if a
  // later step fails, the dictionary must not be left with the old address.
  dict->entries = entries;
  auto* keys =
      static_cast<char**>(realloc(dict->keys, sizeof(char*) * static_cast<size_t>(new_capacity)));
  if (keys == nullptr) {
    return false;
  }
  dict->keys = keys;
  auto* hashes = static_cast<uint32_t*>(
      realloc(dict->hashes, sizeof(uint32_t) * static_cast<size_t>(new_capacity)));
  if (hashes == nullptr) {
    return false;
  }
  dict->hashes = hashes;
  size_t added = static_cast<size_t>(new_capacity - old_capacity);
  // realloc leaves the added part unset. Zeroing it gives NULL keys, which is how the new slots
  // count as free.
  memset(dict->entries + old_capacity, 0, sizeof(config_entry_t) * added);
  memset(dict->keys + old_capacity, 0, sizeof(char*) * added);
  memset(dict->hashes + old_capacity, 0, sizeof(uint32_t) * added);
  dict->capacity = new_capacity;
  return true;
}

// IEEE narrowing as the board does it: out of range becomes an infinity.
float narrow_to_float(double value) {
  // Casting a finite double beyond the float range is undefined in C++, so 1e39 is turned into
  // infinity and -1e39 into minus infinity here. NaN and infinities go through the plain cast.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// 1 for "Y", "y", "t", "1", "T"; 0 for "N", "n", "f", "0", "F"; -1 otherwise.
int boolean_of(const char* text) {
  // Only the first character decides: "yes" and "10" give 1, "no" gives 0, while "2" and an empty
  // text give -1.
  switch (text[0]) {
    case 'Y':
    case 'y':
    case 't':
    case 'T':
    case '1':
      return 1;
    case 'N':
    case 'n':
    case 'f':
    case 'F':
    case '0':
      return 0;
    default:
      return -1;
  }
}

// The entry of the lower-cased key; NULL for a NULL key.
const config_entry_t* lookup_lowered(const config_dict_t* dict, const char* key) {
  if (key == nullptr) {
    return nullptr;
  }
  // A local buffer is enough, as the lookup only compares the key and does not keep it.
  char lower[kConfigTextBufferSize];
  return config_dict_lookup(dict, config_strlwc(key, lower, sizeof(lower)));
}

// Both types keep an int32_t in the variable, so the integer and boolean getters can read either.
bool is_int_type(config_type_t type) {
  return type == config_type_t::kInt || type == config_type_t::kBoolean;
}

}  // namespace

// Arithmetic is unsigned and wraps at 32 bits. An empty key hashes to 0, the same value a free
// slot holds, so a hash alone never proves a match. Bytes are read as unsigned so that characters
// above 127 hash alike whatever the sign of char.
uint32_t config_dict_hash(const char* key) {
  uint32_t hash = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
    hash += *p;
    hash += hash << 10;
    hash ^= hash >> 6;
  }
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  return hash;
}

// A NULL text gives an empty string. The size must be at least 1, because the terminator is
// written in every case.
const char* config_strlwc(const char* text, char* buffer, size_t size) {
  size_t i = 0;
  if (text != nullptr) {
    for (; i + 1 < size && text[i] != 0; ++i) {
      // tolower is defined only for unsigned char values and EOF, hence the cast.
      buffer[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    }
  }
  buffer[i] = 0;
  return buffer;
}

// The result must be copied before the next call, and text must not point into the static buffer,
// since memcpy needs separate areas. NULL gives NULL, and a text of blanks gives an empty string.
const char* config_strstrip(const char* text) {
  static char stripped[kConfigTextBufferSize];
  if (text == nullptr) {
    return nullptr;
  }
  while (*text != 0 && isspace(static_cast<unsigned char>(*text))) {
    ++text;
  }
  // Leading blanks are skipped before the length is limited, so the 1024 characters kept count
  // from the first visible one.
  size_t length = strnlen(text, sizeof(stripped) - 1);
  memcpy(stripped, text, length);
  while (length > 0 && isspace(static_cast<unsigned char>(stripped[length - 1]))) {
    --length;
  }
  stripped[length] = 0;
  return stripped;
}

// A capacity below 128, such as the 0 passed by the INI loader, is raised to 128. calloc makes
// every slot free from the start.
config_dict_t* config_dict_new(int32_t capacity) {
  if (capacity < kConfigMinimumCapacity) {
    capacity = kConfigMinimumCapacity;
  }
  auto* dict = static_cast<config_dict_t*>(calloc(1, sizeof(config_dict_t)));
  if (dict == nullptr) {
    return nullptr;
  }
  size_t slots = static_cast<size_t>(capacity);
  dict->entries = static_cast<config_entry_t*>(calloc(slots, sizeof(config_entry_t)));
  dict->keys = static_cast<char**>(calloc(slots, sizeof(char*)));
  dict->hashes = static_cast<uint32_t*>(calloc(slots, sizeof(uint32_t)));
  // free accepts NULL, so one branch undoes whichever of the allocations succeeded.
  if (dict->entries == nullptr || dict->keys == nullptr || dict->hashes == nullptr) {
    free(dict->entries);
    free(dict->keys);
    free(dict->hashes);
    free(dict);
    return nullptr;
  }
  dict->capacity = capacity;
  return dict;
}

// Releases the keys and texts but not the bound variables, which belong to the program.
void config_dict_delete(config_dict_t* dict) {
  if (dict == nullptr) {
    return;
  }
  for (int32_t i = 0; i < dict->capacity; ++i) {
    free(dict->keys[i]);
    free(dict->entries[i].text);
  }
  free(dict->entries);
  free(dict->keys);
  free(dict->hashes);
  free(dict);
}

void config_dict_free(config_dict_t* dict) {
  config_dict_delete(dict);
}

// Takes the key as spelled, so callers lower-case it first or use one of the getters. The returned
// pointer must not be kept across an insertion, which may move the entries.
config_entry_t* config_dict_lookup(const config_dict_t* dict, const char* key) {
  if (dict == nullptr || key == nullptr) {
    return nullptr;
  }
  int32_t slot = find_slot(dict, key);
  return slot < 0 ? nullptr : &dict->entries[slot];
}

// Tells whether the key exists, not whether it has a value: a section, whose text is NULL, also
// gives 1.
int config_dict_find_entry(const config_dict_t* dict, const char* key) {
  return lookup_lowered(dict, key) != nullptr ? 1 : 0;
}

// For a key already present only the text changes; type and variable are ignored and the callback
// and flags stay. This lets the INI loader pass kText for a key that is bound as, say, kInt
// without undoing the binding. NULL means a missing argument or failed memory, with the old value
// left in place.
config_entry_t* config_dict_set(config_dict_t* dict, const char* key, const char* text,
                                config_type_t type, void* variable) {
  if (dict == nullptr || key == nullptr) {
    return nullptr;
  }
  int32_t slot = find_slot(dict, key);
  if (slot >= 0) {
    // The copy is made before the old text is freed, so a failure loses nothing and text may even
    // be the entry's own string.
    char* copy = copy_text(text);
    if (text != nullptr && copy == nullptr) {
      return nullptr;
    }
    free(dict->entries[slot].text);
    dict->entries[slot].text = copy;
    return &dict->entries[slot];
  }
  if (dict->count >= dict->capacity && !grow(dict)) {
    return nullptr;
  }
  // The first free slot is taken, so after removals the slot order, which the dump and the written
  // file follow, is no longer the order of insertion.
  for (slot = 0; slot < dict->capacity && dict->keys[slot] != nullptr; ++slot) {
  }
  if (slot == dict->capacity) {
    return nullptr;
  }
  char* key_copy = copy_text(key);
  char* text_copy = copy_text(text);
  // Both copies must exist before the slot is touched; otherwise a half-filled entry would be
  // visible to later walks.
  if (key_copy == nullptr || (text != nullptr && text_copy == nullptr)) {
    free(key_copy);
    free(text_copy);
    return nullptr;
  }
  dict->keys[slot] = key_copy;
  dict->hashes[slot] = config_dict_hash(key);
  dict->entries[slot] = config_entry_t{type, text_copy, variable, nullptr, 0};
  ++dict->count;
  return &dict->entries[slot];
}

void config_dict_unset_exact(config_dict_t* dict, const char* key) {
  if (dict == nullptr || key == nullptr) {
    return;
  }
  int32_t slot = find_slot(dict, key);
  if (slot < 0) {
    return;
  }
  free(dict->keys[slot]);
  free(dict->entries[slot].text);
  dict->keys[slot] = nullptr;
  dict->hashes[slot] = 0;
  // The cleared entry has type kSection, whose value is 0, so code that walks the slots has to
  // test the key before the type.
  dict->entries[slot] = config_entry_t{};
  --dict->count;
}

void config_dict_unset(config_dict_t* dict, const char* key) {
  if (key == nullptr) {
    return;
  }
  char lower[kConfigTextBufferSize];
  config_dict_unset_exact(dict, config_strlwc(key, lower, sizeof(lower)));
}

// The callback runs last, when the bound variable already holds the new value, and under whatever
// lock the caller holds. A key that did not exist is created as unbound text.
int config_dict_set_text(config_dict_t* dict, const char* key, const char* text) {
  if (key == nullptr) {
    return -1;
  }
  char lower[kConfigTextBufferSize];
  config_entry_t* entry = config_dict_set(dict, config_strlwc(key, lower, sizeof(lower)), text,
                                          config_type_t::kText, nullptr);
  if (entry == nullptr) {
    return -1;
  }
  config_entry_text_to_value(entry);
  if (entry->callback != nullptr) {
    entry->callback();
  }
  return 0;
}

// Base 0 reads "0x10" as 16 and "010" as 8. Parsing stops at the first character that does not
// fit, so "12ab" gives 12 and "ab" gives 0; "3000000000" gives 2147483647. The text must not be
// NULL.
int32_t config_parse_int(const char* text) {
  long long value = strtoll(text, nullptr, 0);
  if (value > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

// Without a text or a variable nothing happens, and the variable keeps its value.
void config_entry_text_to_value(config_entry_t* entry) {
  if (entry == nullptr || entry->text == nullptr || entry->variable == nullptr) {
    return;
  }
  const char* text = entry->text;
  switch (entry->type) {
    case config_type_t::kString: {
      char* field = static_cast<char*>(entry->variable);
      size_t length = strnlen(text, kConfigStringSize - 1);
      memcpy(field, text, length);
      // Clears the rest of the field so that no tail of a longer old value remains. A text of 70
      // characters keeps 63, leaving one byte for the NUL.
      memset(field + length, 0, kConfigStringSize - length);
      break;
    }
    case config_type_t::kInt:
      *static_cast<int32_t*>(entry->variable) = config_parse_int(text);
      break;
    case config_type_t::kFloat:
      *static_cast<float*>(entry->variable) = narrow_to_float(strtod(text, nullptr));
      break;
    case config_type_t::kDouble:
      *static_cast<double*>(entry->variable) = strtod(text, nullptr);
      break;
    case config_type_t::kBoolean: {
      // A text with an unknown first letter stores the mark instead of leaving the old value. The
      // mark is not zero, so converting it back to text gives "TRUE".
      int value = boolean_of(text);
      *static_cast<int32_t*>(entry->variable) =
          value >= 0 ? value : static_cast<int32_t>(kBooleanUnknown);
      break;
    }
    case config_type_t::kVector: {
      float* v = static_cast<float*>(entry->variable);
      // Components that the text lacks keep their old values: "{ 1 2 }" sets the first two only. A
      // blank in the format matches any run of blanks, even none.
      sscanf(text, "{ %e %e %e }", &v[0], &v[1], &v[2]);
      break;
    }
    case config_type_t::kMatrix: {
      float* m = static_cast<float*>(entry->variable);
      sscanf(text, "{ %e %e %e %e %e %e %e %e %e }", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
             &m[6], &m[7], &m[8]);
      break;
    }
    case config_type_t::kVector21: {
      float* v = static_cast<float*>(entry->variable);
      sscanf(text, "{ %e %e }", &v[0], &v[1]);
      break;
    }
    case config_type_t::kSection:
    case config_type_t::kText:
      break;
  }
}

// Replaces the text of a bound entry, so strings obtained earlier from config_dict_get_string for
// this key are no longer valid. Unbound entries keep their text.
void config_entry_value_to_text(config_entry_t* entry) {
  if (entry == nullptr || entry->variable == nullptr) {
    return;
  }
  free(entry->text);
  entry->text = nullptr;
  const void* variable = entry->variable;
  const float* f = static_cast<const float*>(variable);
  switch (entry->type) {
    case config_type_t::kString: {
      const char* field = static_cast<const char*>(variable);
      // The search stops at 64 bytes, so a field filled to its end without a NUL is still copied
      // within its bounds.
      size_t length = strnlen(field, kConfigStringSize);
      char* copy = static_cast<char*>(malloc(length + 1));
      if (copy != nullptr) {
        memcpy(copy, field, length);
        copy[length] = 0;
      }
      entry->text = copy;
      break;
    }
    case config_type_t::kInt: {
      char text[kNumberTextSize];
      snprintf(text, sizeof(text), "%d", *static_cast<const int32_t*>(variable));
      entry->text = copy_text(text);
      break;
    }
    case config_type_t::kFloat: {
      char text[kNumberTextSize];
      // Always in exponent form: 0.5 becomes "5.0000000e-01".
      snprintf(text, sizeof(text), "%.7e", static_cast<double>(*f));
      entry->text = copy_text(text);
      break;
    }
    case config_type_t::kDouble: {
      char text[kNumberTextSize];
      // Seventeen significant digits are enough for strtod to give back the same double.
      snprintf(text, sizeof(text), "%.16e", *static_cast<const double*>(variable));
      entry->text = copy_text(text);
      break;
    }
    case config_type_t::kBoolean:
      // The words are chosen by zero or not zero, and boolean_of reads them back by their first
      // letter, so a variable holding 5 returns as 1.
      entry->text = copy_text(*static_cast<const int32_t*>(variable) != 0 ? "TRUE" : "FALSE");
      break;
    case config_type_t::kVector: {
      char text[kVectorTextSize];
      snprintf(text, sizeof(text), "{ %.7e %.7e %.7e }", static_cast<double>(f[0]),
               static_cast<double>(f[1]), static_cast<double>(f[2]));
      entry->text = copy_text(text);
      break;
    }
    case config_type_t::kMatrix: {
      char text[kMatrixTextSize];
      // The double blanks set the rows apart; the reading format's single blanks accept them.
      snprintf(text, sizeof(text), "{  %.7e %.7e %.7e  %.7e %.7e %.7e  %.7e %.7e %.7e }",
               static_cast<double>(f[0]), static_cast<double>(f[1]), static_cast<double>(f[2]),
               static_cast<double>(f[3]), static_cast<double>(f[4]), static_cast<double>(f[5]),
               static_cast<double>(f[6]), static_cast<double>(f[7]), static_cast<double>(f[8]));
      entry->text = copy_text(text);
      break;
    }
    case config_type_t::kVector21: {
      char text[kVectorTextSize];
      snprintf(text, sizeof(text), "{ %.7e %.7e }", static_cast<double>(f[0]),
               static_cast<double>(f[1]));
      entry->text = copy_text(text);
      break;
    }
    case config_type_t::kSection:
    case config_type_t::kText:
      break;
  }
}

// Returns the stored text itself, not a copy, and does not renew it from a bound variable. A
// change the program made directly shows only after config_entry_value_to_text.
const char* config_dict_get_string(const config_dict_t* dict, const char* key, const char* def) {
  const config_entry_t* entry = lookup_lowered(dict, key);
  return entry == nullptr || entry->text == nullptr ? def : entry->text;
}

// A bound variable is authoritative, and one of another type gives def. For unbound text def
// applies only when the text is NULL: "abc" gives 0.
int32_t config_dict_get_int(const config_dict_t* dict, const char* key, int32_t def) {
  const config_entry_t* entry = lookup_lowered(dict, key);
  if (entry == nullptr) {
    return def;
  }
  if (entry->variable != nullptr) {
    return is_int_type(entry->type) ? *static_cast<const int32_t*>(entry->variable) : def;
  }
  return entry->text == nullptr ? def : config_parse_int(entry->text);
}

// A bound INT or BOOLEAN gives def, but unbound text is parsed, so "3" gives 3.0.
double config_dict_get_double(const config_dict_t* dict, const char* key, double def) {
  const config_entry_t* entry = lookup_lowered(dict, key);
  if (entry == nullptr) {
    return def;
  }
  if (entry->variable != nullptr) {
    if (entry->type == config_type_t::kFloat) {
      return static_cast<double>(*static_cast<const float*>(entry->variable));
    }
    if (entry->type == config_type_t::kDouble) {
      return *static_cast<const double*>(entry->variable);
    }
    return def;
  }
  return entry->text == nullptr ? def : strtod(entry->text, nullptr);
}

// A bound INT is returned unchanged, so 7 stays 7; unbound text gives 0, 1 or, for an unknown
// first letter, def.
int32_t config_dict_get_boolean(const config_dict_t* dict, const char* key, int32_t def) {
  const config_entry_t* entry = lookup_lowered(dict, key);
  if (entry == nullptr) {
    return def;
  }
  if (entry->variable != nullptr) {
    return is_int_type(entry->type) ? *static_cast<const int32_t*>(entry->variable) : def;
  }
  if (entry->text == nullptr) {
    return def;
  }
  int value = boolean_of(entry->text);
  return value >= 0 ? value : def;
}

// Shows the stored texts, whereas config_dict_list shows the current values of bound variables.
void config_dict_dump(const config_dict_t* dict, FILE* out) {
  if (out == nullptr) {
    return;
  }
  if (dict == nullptr || dict->count == 0) {
    fprintf(out, "empty dictionary\n");
    return;
  }
  for (int32_t i = 0; i < dict->capacity; ++i) {
    if (dict->keys[i] != nullptr) {
      const char* text = dict->entries[i].text;
      fprintf(out, "%20s\t[%s]\n", dict->keys[i], text != nullptr ? text : "UNDEF");
    }
  }
}

void config_dict_list(const config_dict_t* dict) {
  if (dict == nullptr) {
    return;
  }
  for (int32_t i = 0; i < dict->capacity; ++i) {
    const char* key = dict->keys[i];
    if (key == nullptr) {
      continue;
    }
    const config_entry_t& e = dict->entries[i];
    if (e.variable != nullptr) {
      const float* f = static_cast<const float*>(e.variable);
      const auto d = [f](int k) { return static_cast<double>(f[k]); };
      // Cases that print go on to the next slot with continue; kSection and kText break out to the
      // common printing after the switch.
      switch (e.type) {
        case config_type_t::kString:
          // The precision limits the output to the field's 64 bytes even when it has no NUL.
          printf("%s= %.*s [STRING]\n", key, static_cast<int>(kConfigStringSize),
                 static_cast<const char*>(e.variable));
          continue;
        case config_type_t::kInt:
          printf("%s= %d [INT]\n", key, *static_cast<const int32_t*>(e.variable));
          continue;
        case config_type_t::kFloat:
          printf("%s= %f [FLOAT]\n", key, d(0));
          continue;
        case config_type_t::kDouble:
          printf("%s= %lf [DOUBLE]\n", key, *static_cast<const double*>(e.variable));
          continue;
        case config_type_t::kBoolean:
          printf("%s= %d [BOOLEAN]\n", key, *static_cast<const int32_t*>(e.variable));
          continue;
        case config_type_t::kVector:
          printf("%s= { %f %f %f } [VECTOR]\n", key, d(0), d(1), d(2));
          continue;
        case config_type_t::kMatrix:
          printf("%s= { %f %f %f %f %f %f %f %f %f } [MATRIX]\n", key, d(0), d(1), d(2), d(3), d(4),
                 d(5), d(6), d(7), d(8));
          continue;
        case config_type_t::kVector21:
          printf("%s= { %f %f } [VECTOR21]\n", key, d(0), d(1));
          continue;
        case config_type_t::kSection:
        case config_type_t::kText:
          break;
      }
    }
    if (e.type == config_type_t::kSection) {
      printf("[%s]\n", key);
    } else if (e.variable == nullptr && e.text != nullptr) {
      printf("%s=[%s]\n", key, e.text);
    } else {
      printf("%s=UNDEF\n", key);
    }
  }
}
