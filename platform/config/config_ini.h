// INI text of the configuration file: sections in square brackets, one
// "key = value" line per key, typed values converted into bound variables.
#pragma once

#include <cstdio>

#include "platform/config/config_dict.h"

// Lines are read into a buffer of this size, continuation lines included.
inline constexpr int kConfigIniLineSize = 1024;
// Key names are padded to this width in the written file.
inline constexpr int kConfigIniKeyWidth = 30;

// Parses INI text into dict (a new dictionary when NULL). Returns the
// dictionary, or NULL after an error; a dictionary given by the caller stays
// in place with the entries read so far.
config_dict_t* config_ini_load(FILE* in, config_dict_t* dict);

// Writes the dictionary as INI text, renewing each bound key's text from its
// variable first. 0, or -1 when the stream reports a write error.
int config_ini_write(config_dict_t* dict, FILE* out);
