/*
 * Turns Intel HEX text into the program and configuration images and back. Parsing goes line by
 * line: parse_record checks and decodes one line, a type 4 record sets the upper address used by
 * the data records after it, and place_words stores each 4-byte group in the image it addresses.
 * Writing goes the other way, write_record adding the checksum that parse_record verifies. The
 * image must be cleared before parsing, since words that no record covers keep what they held.
 */
#include "flight/sensor_board/icsp_image.h"

#include <array>

#include "platform/maths/hex_digit.h"

namespace {

constexpr uint8_t kRecordData = 0;
constexpr uint8_t kRecordEnd = 1;
constexpr uint8_t kRecordUpperAddress = 4;
constexpr size_t kMaxRecordBytes = 255;
// Count, address (2) and type before the data; the checksum after it.
constexpr size_t kRecordOverhead = 5;
constexpr size_t kWordsPerRecord = 4;

struct hex_record_t {
  uint8_t count;
  uint16_t address;
  uint8_t type;
  std::array<uint8_t, kMaxRecordBytes> data;
};

// One record from the line's characters (its line end removed).
bool parse_record(const char* line, size_t length, hex_record_t* record) {
  if (length < 1 || line[0] != ':') {
    return false;
  }
  const size_t digits = length - 1;
  // Two digits make a byte, so an odd number is damage; even a record without data has its five
  // overhead bytes.
  if (digits % 2 != 0 || digits < 2 * kRecordOverhead) {
    return false;
  }
  std::array<uint8_t, kMaxRecordBytes + kRecordOverhead> bytes{};
  const size_t count = digits / 2;
  // The count byte can announce at most 255 data bytes, so a longer line cannot be sound and would
  // overrun the array.
  if (count > bytes.size()) {
    return false;
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const int high = hex_digit_value(line[1 + 2 * i]);
    const int low = hex_digit_value(line[2 + 2 * i]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
    sum += bytes[i];
  }
  // The checksum byte is part of the sum, so a sound record totals 0 modulo 256. In :00000001FF
  // the count is 0, the bytes are 5, and 0x01 + 0xFF = 0x100 leaves a low byte of 0.
  if (bytes[0] + kRecordOverhead != count || (sum & 0xFF) != 0) {
    return false;
  }
  // The caller's record is filled only once the checks have passed; a false return leaves it
  // untouched.
  record->count = bytes[0];
  record->address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  record->type = bytes[3];
  for (size_t i = 0; i < record->count; ++i) {
    record->data[i] = bytes[4 + i];
  }
  return true;
}

void place_words(const hex_record_t& record, uint32_t upper, icsp_image_t* image) {
  for (size_t k = 0; k < record.count / kIcspHexBytesPerWord; ++k) {
    const uint8_t* b = record.data.data() + kIcspHexBytesPerWord * k;
    const uint32_t word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    const uint32_t offset = record.address + static_cast<uint32_t>(kIcspHexBytesPerWord * k);
    if (upper == kIcspConfigUpper) {
      const uint32_t index = offset / kIcspHexBytesPerWord;
      if (index < kIcspConfigWords) {
        // A configuration word takes 4 bytes of text, but only its low 16 bits are kept.
        image->config[index] = static_cast<uint16_t>(word & 0xFFFF);
      }
    } else {
      // With upper 0, a record at 0x0100 starts at byte 256, so its first word has index 64, the
      // first word of the second row.
      const uint32_t index = ((upper << 16) + offset) / kIcspHexBytesPerWord;
      if (index < kIcspProgramWords) {
        image->program[index] = word;
      }
    }
  }
}

int write_record(FILE* out, uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
  uint32_t sum = static_cast<uint32_t>(count) + (address >> 8) + (address & 0xFF) + type;
  if (std::fprintf(out, ":%02X%04X%02X", static_cast<unsigned>(count), address, type) < 0) {
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    sum += data[i];
    if (std::fprintf(out, "%02X", data[i]) < 0) {
      return -1;
    }
  }
  // The outer mask turns 0x100 into 00 when the sum's low byte is already 0. For the upper address
  // 0x1F0 the sum is 2 + 4 + 0x01 + 0xF0 = 0xF7, which gives the checksum 09.
  return std::fprintf(out, "%02X\n", static_cast<unsigned>((0x100 - (sum & 0xFF)) & 0xFF)) < 0 ? -1
                                                                                               : 0;
}

int write_upper(FILE* out, uint32_t upper) {
  const uint8_t data[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)};
  return write_record(out, kRecordUpperAddress, 0, data, sizeof data);
}

void put_word(uint32_t word, uint8_t* out) {
  for (size_t b = 0; b < kIcspHexBytesPerWord; ++b) {
    out[b] = static_cast<uint8_t>(word >> (8 * b));
  }
}

}  // namespace

void icsp_image_clear(icsp_image_t* image) {
  for (uint32_t& word : image->program) {
    word = kIcspErasedWord;
  }
  for (uint16_t& word : image->config) {
    word = kIcspErasedConfig;
  }
}

// Words are stored as the records are read, so after a result of 1 the image may hold the part
// before the damage and must not be programmed.
int icsp_image_parse(const char* text, icsp_image_t* image, int* bad_line) {
  uint32_t upper = 0;
  int line = 0;
  const char* p = text;
  auto fail = [&](int at) {
    if (bad_line != nullptr) {
      *bad_line = at;
    }
    return 1;
  };
  while (*p != '\0') {
    ++line;
    const char* end = p;
    while (*end != '\0' && *end != '\n') {
      ++end;
    }
    size_t length = static_cast<size_t>(end - p);
    // Text with CR LF line ends is taken too; a CR left in place would count as a digit.
    if (length > 0 && p[length - 1] == '\r') {
      --length;
    }
    hex_record_t record;
    if (!parse_record(p, length, &record)) {
      return fail(line);
    }
    if (record.type == kRecordEnd) {
      return 0;
    }
    // A sound record of a type other than 0, 1 or 4 is passed over without an error.
    if (record.type == kRecordUpperAddress) {
      if (record.count != 2) {
        return fail(line);
      }
      upper = static_cast<uint32_t>(record.data[0] << 8 | record.data[1]);
    } else if (record.type == kRecordData) {
      if (record.count % kIcspHexBytesPerWord != 0) {
        return fail(line);
      }
      place_words(record, upper, image);
    }
    // A last line without a line feed leaves p on the NUL, so the loop ends instead of stepping
    // past the text.
    p = *end == '\n' ? end + 1 : end;
  }
  return fail(line + 1);
}

int icsp_image_write(const icsp_image_t& image, FILE* out) {
  uint32_t upper = 0;
  for (size_t first = 0; first < kIcspProgramWords; first += kWordsPerRecord) {
    bool programmed = false;
    for (size_t i = first; i < first + kWordsPerRecord; ++i) {
      // One programmed word sends out the whole group; its erased neighbours are written as
      // FFFFFFFF, which changes nothing in a cleared image.
      programmed = programmed || image.program[i] != kIcspErasedWord;
    }
    if (!programmed) {
      continue;
    }
    const uint32_t byte_address = static_cast<uint32_t>(first) * kIcspHexBytesPerWord;
    if ((byte_address >> 16) != upper) {
      upper = byte_address >> 16;
      if (write_upper(out, upper) != 0) {
        return -1;
      }
    }
    uint8_t data[kWordsPerRecord * kIcspHexBytesPerWord];
    for (size_t i = 0; i < kWordsPerRecord; ++i) {
      put_word(image.program[first + i], data + kIcspHexBytesPerWord * i);
    }
    if (write_record(out, kRecordData, static_cast<uint16_t>(byte_address & 0xFFFF), data,
                     sizeof data) != 0) {
      return -1;
    }
  }
  if (write_upper(out, kIcspConfigUpper) != 0) {
    return -1;
  }
  for (size_t i = 0; i < kIcspConfigWords; ++i) {
    uint8_t data[kIcspHexBytesPerWord];
    // The 16-bit word is widened first, so its upper two bytes are 0: an erased 0xFFFF goes out as
    // FFFF0000.
    put_word(image.config[i], data);
    if (write_record(out, kRecordData, static_cast<uint16_t>(i * kIcspHexBytesPerWord), data,
                     sizeof data) != 0) {
      return -1;
    }
  }
  return write_record(out, kRecordEnd, 0, nullptr, 0);
}
