// Reads staged navdata back the way a client sees it: from a built packet.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "flight/navdata/navdata.h"

namespace navdata_probe {

// A word of an option in a freshly built full packet.
inline uint32_t staged_word(uint16_t tag, size_t offset) {
  const int32_t length = navdata_build_packet(kNavdataModeFull);
  const uint8_t* option = navdata_find_option(
      navdata_packet() + kNavdataHeaderSize, static_cast<size_t>(length) - kNavdataHeaderSize, tag);
  if (option == nullptr) {
    ADD_FAILURE() << "option " << tag << " missing";
    return 0;
  }
  return static_cast<uint32_t>(option[offset]) | static_cast<uint32_t>(option[offset + 1]) << 8 |
         static_cast<uint32_t>(option[offset + 2]) << 16 |
         static_cast<uint32_t>(option[offset + 3]) << 24;
}

inline float staged_float(uint16_t tag, size_t offset) {
  return std::bit_cast<float>(staged_word(tag, offset));
}

}  // namespace navdata_probe
