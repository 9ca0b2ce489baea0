/*
 * Checks the byte layout of the stored flash records and the calls that open, read, append,
 * replace, rename and remove the files. The record tests need no files: they encode known values,
 * compare the result with bytes written out by hand and decode it again. The file tests run on
 * FlashRootTest, which empties the data and firmware folders first, so what they find there is
 * their own. They go through open, read until failure and close, and look at the stored files
 * directly with read_file and exists.
 */
#include "platform/flash/flash_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/flash/flash_records.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

using flash_test::bytes;
using flash_test::exists;
using flash_test::FlashRootTest;
using flash_test::read_file;
using flash_test::write_file;

// The values set here have their bytes spelled out in kEmergencyBytes, so the two must change
// together. -1000 and 0.5 are exact as floats, which lets the tests compare them with EXPECT_EQ.
emergency_record_t sample_emergency() {
  emergency_record_t record{};
  record.reason = 2;
  record.kelvane_state = 0x80080000u;
  record.vbat = 11500;
  record.accs[2] = -1000.0f;
  record.gyros[0] = 0.5f;
  record.altitude = -3;
  record.ctrl_state = 0;
  return record;
}

// Eleven words of four bytes, 44 in all, lowest byte first: 11500 is 0x2CEC and is stored as EC 2C
// 00 00, and -1000.0f is 0xC47A0000, stored as 00 00 7A C4.
const std::string kEmergencyBytes = bytes({
    0x02, 0x00, 0x00, 0x00,                                                  // reason
    0x00, 0x00, 0x08, 0x80,                                                  // state word
    0xEC, 0x2C, 0x00, 0x00,                                                  // vbat 11500 mV
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7A, 0xC4,  // accs
    0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // gyros
    0xFD, 0xFF, 0xFF, 0xFF,                                                  // altitude -3
    0x00, 0x00, 0x00, 0x00,                                                  // control state
});

TEST(FlashRecords, EmergencyRecordIsElevenLittleEndianWords) {
  uint8_t out[kEmergencyRecordSize];
  emergency_record_encode(sample_emergency(), out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof(out)), kEmergencyBytes);
  emergency_record_t back{};
  emergency_record_decode(out, &back);
  EXPECT_EQ(back.reason, 2u);
  EXPECT_EQ(back.kelvane_state, 0x80080000u);
  EXPECT_EQ(back.vbat, 11500);
  EXPECT_EQ(back.accs[2], -1000.0f);
  EXPECT_EQ(back.gyros[0], 0.5f);
  EXPECT_EQ(back.altitude, -3);
}

TEST(FlashRecords, ExceptionAndCalibrationRecords) {
  uint8_t code[kExceptionRecordSize];
  exception_record_encode(0x12345678u, code);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(code), 4), bytes({0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(exception_record_decode(code), 0x12345678u);

  calibrations_record_t record{};
  std::string golden;
  for (uint32_t i = 0; i < kCalibrationsWords; ++i) {
    // The index in the low byte makes each word different, so a swapped or skipped word shows.
    // Word 5 is 0xA0000005, stored as 05 00 00 A0.
    record.words[i] = 0xA0000000u | i;
    golden += bytes({static_cast<int>(i), 0x00, 0x00, 0xA0});
  }
  uint8_t out[kCalibrationsRecordSize];
  calibrations_record_encode(record, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof(out)), golden);
  calibrations_record_t back{};
  calibrations_record_decode(out, &back);
  EXPECT_EQ(memcmp(&back, &record, sizeof(record)), 0);
}

using FlashFilesTest = FlashRootTest;

TEST_F(FlashFilesTest, EmergencyRecordsAreAppendedAndReadBackInOrder) {
  // Opening does not create the file, so with none there open, read and close all give -1. The
  // appends below need no open and create it themselves.
  EXPECT_EQ(flashmgr_open_emergency(), -1);
  emergency_record_t record{};
  EXPECT_EQ(flashmgr_read_emergency(&record), -1);  // not open
  EXPECT_EQ(flashmgr_close_emergency(), -1);

  emergency_record_t first = sample_emergency();
  emergency_record_t second = sample_emergency();
  // A different reason tells the two records apart when they are read back.
  second.reason = 1024;
  EXPECT_EQ(flashmgr_append_emergency(&first), 0);
  EXPECT_EQ(flashmgr_append_emergency(&second), 0);
  EXPECT_EQ(read_file("/data/emergency.bin").substr(0, 44), kEmergencyBytes);
  EXPECT_EQ(read_file("/data/emergency.bin").size(), 88u);

  ASSERT_EQ(flashmgr_open_emergency(), 0);
  ASSERT_EQ(flashmgr_read_emergency(&record), 0);
  EXPECT_EQ(record.reason, 2u);
  ASSERT_EQ(flashmgr_read_emergency(&record), 0);
  EXPECT_EQ(record.reason, 1024u);
  // After both 44-byte records the next read gives -1, which is how a reader learns that it has
  // reached the end.
  EXPECT_EQ(flashmgr_read_emergency(&record), -1);
  EXPECT_EQ(flashmgr_close_emergency(), 0);
}

TEST_F(FlashFilesTest, ATruncatedLastEmergencyRecordIsNotRead) {
  // One whole record and 20 bytes of another, 64 bytes in all: the first reads normally, the cut
  // one counts as the end.
  write_file("/data/emergency.bin", kEmergencyBytes + kEmergencyBytes.substr(0, 20));
  emergency_record_t record{};
  ASSERT_EQ(flashmgr_open_emergency(), 0);
  EXPECT_EQ(flashmgr_read_emergency(&record), 0);
  EXPECT_EQ(flashmgr_read_emergency(&record), -1);
  flashmgr_close_emergency();
}

TEST_F(FlashFilesTest, ExceptionCodesAreFourBytesEach) {
  EXPECT_EQ(flashmgr_append_exception(7), 0);
  EXPECT_EQ(flashmgr_append_exception(0xCAFEBABEu), 0);
  EXPECT_EQ(read_file("/data/exception.bin"), bytes({0x07, 0, 0, 0, 0xBE, 0xBA, 0xFE, 0xCA}));
  uint32_t code = 0;
  ASSERT_EQ(flashmgr_open_exception(), 0);
  EXPECT_EQ(flashmgr_read_exception(&code), 0);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(flashmgr_read_exception(&code), 0);
  EXPECT_EQ(code, 0xCAFEBABEu);
  EXPECT_EQ(flashmgr_read_exception(&code), -1);
  EXPECT_EQ(flashmgr_close_exception(), 0);
}

TEST_F(FlashFilesTest, CalibrationsAreWrittenAndReadWhole) {
  calibrations_record_t record{};
  EXPECT_EQ(flashmgr_read_calibrations(&record), -1);
  for (uint32_t i = 0; i < kCalibrationsWords; ++i) {
    record.words[i] = i * 3;
  }
  EXPECT_EQ(flashmgr_write_calibrations(&record), 0);
  EXPECT_EQ(read_file("/data/calibrations.bin").size(), kCalibrationsRecordSize);
  // The temporary file beside the target must be gone once the write has succeeded.
  EXPECT_FALSE(exists("/data/calibrations.bin.tmp"));
  calibrations_record_t back{};
  EXPECT_EQ(flashmgr_read_calibrations(&back), 0);
  EXPECT_EQ(back.words[16], 48u);
  // Word 16 exists, so a record takes at least 17 * 4 = 68 bytes. 67 bytes are too few and the
  // read is refused.
  write_file("/data/calibrations.bin", std::string(67, 'c'));
  EXPECT_EQ(flashmgr_read_calibrations(&back), -1);
}

TEST_F(FlashFilesTest, TheBlackBoxGoesOnFromItsFifthBytePast6MB) {
  EXPECT_EQ(flashmgr_append_blackbox("x", 1), -1);
  write_file("/data/navdata_blackbox.bin", "old contents");
  // Opening empties the file, so an earlier recording does not survive it.
  ASSERT_EQ(flashmgr_open_blackbox(), 0);
  EXPECT_EQ(read_file("/data/navdata_blackbox.bin"), "");
  std::string chunk(0x10000, 'n');
  // 0x60 chunks of 0x10000 bytes make 0x600000, which is 6291456.
  for (int i = 0; i < 0x60; ++i) {
    ASSERT_EQ(flashmgr_append_blackbox(chunk.data(), chunk.size()), 0x10000);
  }
  // Exactly 6291456 bytes: not past the limit yet.
  EXPECT_EQ(flashmgr_append_blackbox("A", 1), 1);
  // The file is now one byte past the limit, so this write lands at offset 4, over old data. The
  // size stays 0x600001, the first four bytes stay as they were and 'A' is still last.
  EXPECT_EQ(flashmgr_append_blackbox("BC", 2), 2);
  EXPECT_EQ(flashmgr_close_blackbox(), 0);
  std::string file = read_file("/data/navdata_blackbox.bin");
  EXPECT_EQ(file.size(), 0x600001u);
  EXPECT_EQ(file.substr(0, 8), "nnnnBCnn");
  EXPECT_EQ(file.back(), 'A');
}

TEST_F(FlashFilesTest, TheMotorImageIsReadWholeWithANulAfterIt) {
  // The odd start value shows that a failed read sets the length to 0 and does not leave it alone.
  size_t length = 99;
  EXPECT_EQ(flashmgr_open_blc_hex(), -1);
  EXPECT_EQ(flashmgr_read_blc_hex(&length), nullptr);
  EXPECT_EQ(length, 0u);
  write_file("/firmware/BLC.hex", "");
  // An empty image is refused at the open, just like a missing one.
  EXPECT_EQ(flashmgr_open_blc_hex(), -1);
  write_file("/firmware/BLC.hex", ":00000001FF\n");
  ASSERT_EQ(flashmgr_open_blc_hex(), 0);
  uint8_t* image = flashmgr_read_blc_hex(&length);
  ASSERT_NE(image, nullptr);
  // The length counts the 12 bytes of the file and not the NUL after them, which the string
  // comparison below relies on.
  EXPECT_EQ(length, 12u);
  EXPECT_STREQ(reinterpret_cast<char*>(image), ":00000001FF\n");
  EXPECT_EQ(flashmgr_close_blc_hex(), 0);
  EXPECT_EQ(flashmgr_close_blc_hex(), -1);

  // Backup and restore move the file, so just one of the two names exists after each step.
  EXPECT_EQ(flashmgr_backup_blc_hex(), 0);
  EXPECT_FALSE(exists("/firmware/BLC.hex"));
  EXPECT_EQ(read_file("/firmware/BLC.hex.backup"), ":00000001FF\n");
  EXPECT_EQ(flashmgr_restore_blc_backup(), 0);
  EXPECT_TRUE(exists("/firmware/BLC.hex"));
  EXPECT_FALSE(exists("/firmware/BLC.hex.backup"));
}

TEST_F(FlashFilesTest, TheReceivedFileIsReadWholeAndRemoved) {
  write_file("/data/pic.hex", "abc");
  ASSERT_EQ(flashmgr_open_pic_hex(), 0);
  size_t length = 0;
  uint8_t* data = flashmgr_read_pic_hex(&length);
  ASSERT_NE(data, nullptr);
  // The text is built from the returned length, so this check needs no NUL after the data.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abc");
  EXPECT_EQ(flashmgr_close_pic_hex(), 0);
  EXPECT_EQ(flashmgr_remove_pic_hex(), 0);
  EXPECT_FALSE(exists("/data/pic.hex"));
  EXPECT_EQ(flashmgr_remove_pic_hex(), -1);
}

TEST_F(FlashFilesTest, SmallOperationsReturnZero) {
  EXPECT_EQ(flashmgr_prepare(), 0);
  EXPECT_EQ(flashmgr_sync(), 0);
}

}  // namespace
