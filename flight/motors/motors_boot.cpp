/*
 * Turns the Intel HEX text of the controllers' firmware into a flat memory image, sums that image
 * page by page, and carries the short command and answer exchanges with a boot loader.
 * motors_load_hex owns the image during parsing and hands it to its caller only when
 * motors_parse_hex accepts the text. The sums from motors_page_checksums are what motors_bl_verify
 * later compares with a controller's own. The exchanges use motors_driver.socket, so the line must
 * be open first.
 */
#include "flight/motors/motors_boot.h"

#include <array>
#include <cstring>

#include "platform/flash/flash_files.h"
#include "platform/log/syslog.h"
#include "platform/maths/hex_digit.h"
#include "platform/os/os_memory.h"

namespace {

constexpr uint8_t kHexData = 0;
constexpr char kHexStart = ':';
// Count, address (2), type and checksum around the data bytes.
constexpr size_t kHexRecordOverhead = 5;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One record's text, from after its colons to the next colon or the end.
class hex_record_t {
 public:
  hex_record_t(const char* text, size_t length) : text_(text), length_(length) {}

  // Byte i of the record (count first); false when it is not two hex digits.
  bool byte(size_t i, uint8_t* out) const {
    if (2 * i + 1 >= length_) {
      return false;
    }
    const int high = hex_digit_value(text_[2 * i]);
    const int low = hex_digit_value(text_[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    *out = static_cast<uint8_t>(high << 4 | low);
    return true;
  }

  // True when the record holds `size` bytes summing to 0 mod 256 and only
  // line ends or blanks after them.
  bool whole(size_t size) const {
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
      uint8_t value = 0;
      if (!byte(i, &value)) {
        return false;
      }
      // The checksum byte makes the 8-bit sum wrap to zero: in the end record 00000001FF, 1 and
      // 0xFF add up to 0x100, kept as 0.
      sum = static_cast<uint8_t>(sum + value);
    }
    for (size_t i = 2 * size; i < length_; ++i) {
      if (!is_blank(text_[i])) {
        return false;
      }
    }
    return sum == 0;
  }

 private:
  const char* text_;
  size_t length_;
};

int refuse_record(int number) {
  syslog_printf(kLogAll, "BLC.hex record %d corrupted\n", number);
  return -1;
}

}  // namespace

int motors_parse_hex(const char* text, size_t length, uint8_t* image) {
  if (text == nullptr || image == nullptr) {
    return -1;
  }
  // A zero byte ends the text early, so padding after it is not taken for a damaged record.
  length = strnlen(text, length);
  size_t at = 0;
  // Anything but blanks before the first record is not a HEX file.
  while (at < length && text[at] != kHexStart) {
    if (!is_blank(text[at++])) {
      return refuse_record(1);
    }
  }
  int number = 0;
  int data_records = 0;
  while (at < length) {
    // A run of colons counts as one start. A colon with nothing after it gives an empty record,
    // which fails at byte 0.
    while (at < length && text[at] == kHexStart) {
      ++at;
    }
    const char* start = text + at;
    while (at < length && text[at] != kHexStart) {
      ++at;
    }
    const hex_record_t record(start, static_cast<size_t>(text + at - start));
    ++number;
    uint8_t count = 0;
    uint8_t address_high = 0;
    uint8_t address_low = 0;
    uint8_t type = 0;
    // The count is read first because it sets the size that whole() checks: 5 + 16 = 21 bytes for
    // 16 data bytes, and at most 260.
    if (!record.byte(0, &count) || !record.byte(1, &address_high) ||
        !record.byte(2, &address_low) || !record.byte(3, &type) ||
        !record.whole(kHexRecordOverhead + count)) {
      return refuse_record(number);
    }
    // The first record of another type ends the file.
    if (type != kHexData) {
      break;
    }
    const size_t address = static_cast<size_t>(address_high) << 8 | address_low;
    // The sum cannot overflow: it is at most 0xFFFF + 255. Sixteen bytes at 0x1FF0 end exactly at
    // 8192 and fit; seventeen are refused.
    if (address + count > kBlcImageSize) {
      syslog_printf(kLogAll, "BLC.hex too large\n");
      return -1;
    }
    for (size_t i = 0; i < count; ++i) {
      // whole() has already read these bytes, so the result needs no test. A later refusal leaves
      // the earlier records in the image; motors_load_hex then frees it.
      record.byte(4 + i, &image[address + i]);
    }
    ++data_records;
  }
  // A text without a single data record would flash blank controllers.
  if (data_records == 0) {
    syslog_printf(kLogAll, "BLC.hex holds no data record\n");
    return -1;
  }
  return 0;
}

uint8_t* motors_load_hex() {
  if (flashmgr_open_blc_hex() != 0) {
    return nullptr;
  }
  size_t length = 0;
  const uint8_t* text = flashmgr_read_blc_hex(&length);
  auto* image = text != nullptr ? static_cast<uint8_t*>(os_malloc(kBlcImageSize)) : nullptr;
  if (text != nullptr && image == nullptr) {
    syslog_printf(kLogAll, "BLC failed to allocate parsed memory\n");
  }
  if (image != nullptr) {
    // Addresses the text does not cover keep the erased value and enter the page sums: a blank
    // page adds up to 64 * 255 = 16320, which is 0xC0 in 8 bits.
    std::memset(image, kBlcBlank, kBlcImageSize);
    if (motors_parse_hex(reinterpret_cast<const char*>(text), length, image) != 0) {
      os_free(image);
      image = nullptr;
    }
  }
  flashmgr_close_blc_hex();
  return image;
}

uint8_t* motors_page_checksums(const uint8_t* image) {
  if (image == nullptr) {
    return nullptr;
  }
  auto* sums = static_cast<uint8_t*>(os_malloc(kBlcPageCount));
  if (sums == nullptr) {
    return nullptr;
  }
  for (size_t page = 0; page < kBlcPageCount; ++page) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kBlcPageSize; ++i) {
      sum = static_cast<uint8_t>(sum + image[page * kBlcPageSize + i]);
    }
    sums[page] = sum;
  }
  return sums;
}

int motors_bl_command(uint8_t command) {
  int32_t count = 1;
  return motors_transfer(&motors_driver.socket, &command, &count, nullptr);
}

int motors_bl_answer(uint8_t* buffer, int32_t count, uint32_t timeout_ms) {
  // count is this function's own copy, so a caller learns that an answer was short but not by how
  // much.
  return motors_read_answer(&motors_driver.socket, buffer, &count, motors_deadline_ms(timeout_ms));
}

int motors_bl_verify(const uint8_t* sums) {
  if (sums == nullptr) {
    return -1;
  }
  syslog_printf(kLogAll, "BLC verify\n");
  motors_bl_command(kBlcVerify);
  // Sums that do not come stay 0.
  std::array<uint8_t, kBlcPageCount> answer{};
  motors_bl_answer(answer.data(), static_cast<int32_t>(answer.size()),
                   motors_driver.timeouts.answer_ms);
  for (size_t page = 0; page < kBlcPageCount; ++page) {
    if (answer[page] != sums[page]) {
      syslog_printf(kLogAll, "BLC verify FAILED - page %d \n", static_cast<int>(page));
      return -1;
    }
  }
  syslog_printf(kLogAll, "BLC verify OK\n");
  return 0;
}
