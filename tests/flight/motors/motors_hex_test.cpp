// The controllers' image from Intel HEX text: records placed at their
// addresses over a blank image, and every damaged text refused whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "flight/motors/motors_boot.h"
#include "motors_log_capture.h"
#include "platform/os/os_memory.h"

namespace {

using Image = std::vector<uint8_t>;

// One data record with its checksum.
std::string record(uint16_t address, const std::vector<uint8_t>& data, uint8_t type = 0) {
  // Builds ":", count, address, type, data and checksum, where the checksum brings the sum of all
  // the bytes to 0 modulo 256. For address 0 and the single byte 0x11 the sum is 0x01 + 0x11 =
  // 0x12, so the line is ":0100000011EE".
  char text[16];
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  std::string line = ":";
  std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                type);
  line += text;
  for (uint8_t byte : data) {
    std::snprintf(text, sizeof text, "%02X", byte);
    line += text;
    sum = static_cast<uint8_t>(sum + byte);
  }
  // The mask matters when the sum is 0: 0x100 would otherwise print as three digits.
  std::snprintf(text, sizeof text, "%02X\r\n", static_cast<unsigned>((0x100 - sum) & 0xFF));
  return line + text;
}

const std::string kEnd = ":00000001FF\r\n";

struct Parsed {
  int result;
  Image image;
  std::vector<std::string> log;
};

// The capture has to exist before the parser runs and is cleared on construction, so log holds the
// lines of this one call. The image starts out blank, which lets a test see which bytes no record
// touched.
Parsed parse(const std::string& text) {
  MotorsLogCapture capture;
  Parsed parsed{0, Image(kBlcImageSize, kBlcBlank), {}};
  parsed.result = motors_parse_hex(text.c_str(), text.size(), parsed.image.data());
  parsed.log = capture.lines();
  return parsed;
}

TEST(MotorsHexTest, PlacesRecordsOverABlankImage) {
  // The stray "::" between the two records must be passed over without an error.
  const std::string text =
      record(0x0000, {0x01, 0x02, 0x03}) + "::" + record(0x0040, {0xAA, 0xBB}) + kEnd;
  const Parsed parsed = parse(text);
  ASSERT_EQ(parsed.result, 0);
  EXPECT_EQ(parsed.image[0], 0x01);
  EXPECT_EQ(parsed.image[2], 0x03);
  EXPECT_EQ(parsed.image[3], 0xFF);
  EXPECT_EQ(parsed.image[0x40], 0xAA);
  EXPECT_EQ(parsed.image[0x41], 0xBB);
  EXPECT_TRUE(parsed.log.empty());

  uint8_t* sums = motors_page_checksums(parsed.image.data());
  ASSERT_NE(sums, nullptr);
  // A page is 64 bytes, so three data bytes leave 61 blank ones: 6 + 61 x 255 = 15561, whose low
  // byte is 0xC9.
  EXPECT_EQ(sums[0], static_cast<uint8_t>(1 + 2 + 3 + 61 * 0xFF));
  EXPECT_EQ(sums[1], static_cast<uint8_t>(0xAA + 0xBB + 62 * 0xFF));
  for (size_t page = 2; page < kBlcPageCount; ++page) {
    EXPECT_EQ(sums[page], 0xC0) << "page " << page;  // 64 x 0xFF
  }
  // The caller owns the returned array and gives it back with os_free.
  os_free(sums);
  EXPECT_EQ(motors_page_checksums(nullptr), nullptr);
}

TEST(MotorsHexTest, AcceptsLowerCaseAndLastBytesOfTheImage) {
  // Sixteen bytes from 0x1FF0 end exactly at 0x1FFF; the PastTheImage case below has one byte more
  // and is refused.
  std::string text = record(0x1FF0, std::vector<uint8_t>(16, 0x5A));
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const Parsed parsed = parse(text);
  ASSERT_EQ(parsed.result, 0);
  EXPECT_EQ(parsed.image[0x1FFF], 0x5A);
}

TEST(MotorsHexTest, FirstRecordOfAnotherTypeEndsTheFile) {
  const std::string text = record(0x0000, {0x11}) + kEnd + record(0x0001, {0x22});
  const Parsed parsed = parse(text);
  ASSERT_EQ(parsed.result, 0);
  EXPECT_EQ(parsed.image[0], 0x11);
  EXPECT_EQ(parsed.image[1], 0xFF);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string message;
};

class MotorsHexRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MotorsHexRefusedTest, RefusesTheWholeText) {
  const Parsed parsed = parse(GetParam().text);
  EXPECT_EQ(parsed.result, -1);
  // Comparing the whole list also proves that the refusal logs a single line.
  EXPECT_EQ(parsed.log, std::vector<std::string>{GetParam().message});
}

// The first record starts with ":04", so ":02" finds the second. Ten characters on, past the
// colon, count, address, type and one digit, lies the low digit of its first data byte. The sum
// then comes to 0x102 instead of 0x100.
std::string flipped_digit() {
  std::string text = record(0x0000, {0x01, 0x02, 0x03, 0x04}) + record(0x0004, {0x05, 0x06});
  text[text.find(":02") + 10] = '7';  // 0x05 becomes 0x07
  return text + kEnd;
}

// ShortCount and DigitsAfterTheChecksum have bytes that still add up to 0x100, so the checksum
// alone would accept them; the length has to be compared with the count.
INSTANTIATE_TEST_SUITE_P(
    Damaged, MotorsHexRefusedTest,
    ::testing::Values(
        RefusedCase{"FlippedDataDigit", flipped_digit(), "BLC.hex record 2 corrupted"},
        RefusedCase{"TruncatedRecord", record(0, {1, 2, 3}) + ":0400100001",
                    "BLC.hex record 2 corrupted"},
        RefusedCase{"ShortCount", ":0200000001FD\r\n" + kEnd, "BLC.hex record 1 corrupted"},
        RefusedCase{"NotHex", ":01000000G1FE\r\n" + kEnd, "BLC.hex record 1 corrupted"},
        RefusedCase{"DigitsAfterTheChecksum", ":0100000001FE00\r\n" + kEnd,
                    "BLC.hex record 1 corrupted"},
        RefusedCase{"DamagedEndRecord", record(0, {1}) + ":00000001FE\r\n",
                    "BLC.hex record 2 corrupted"},
        RefusedCase{"NoDataRecord", kEnd, "BLC.hex holds no data record"},
        RefusedCase{"EmptyText", "", "BLC.hex holds no data record"},
        RefusedCase{"TextBeforeTheFirstRecord", "garbage" + record(0, {1}) + kEnd,
                    "BLC.hex record 1 corrupted"},
        RefusedCase{"PastTheImage", record(0x1FF0, std::vector<uint8_t>(17, 0)) + kEnd,
                    "BLC.hex too large"}),
    [](const ::testing::TestParamInfo<RefusedCase>& c) { return c.param.name; });

}  // namespace
