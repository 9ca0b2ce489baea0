// Whole reprogrammings of the simulated sensor board through its
// programming port, and what each keeps of the board's records.
#include <gtest/gtest.h>

#include <cstring>

#include "programs/kelvane/config/config_table.h"
#include "tests/flight/sensor_board/sim_board_fixture.h"

namespace {

using sensor_board_test::file_exists;
using sensor_board_test::write_file;

using PicReflashTest = sensor_board_test::SimBoardTest;

TEST_F(PicReflashTest, ReprogramsABoardWithAnotherVersionAndKeepsItsRecords) {
  mcu().flash_firmware(0x4002C);
  auto production = sim::SensorMcu::factory_production();
  // One byte is made to differ from the factory record. Finding it again afterwards shows that
  // this board's own record was carried over the erase, not a default one.
  production[5] ^= 0x42;
  mcu().set_production(production);
  const auto calibration = mcu().calibration();

  EXPECT_EQ(pic_check_version() & 0xFFFF, 0);
  const std::vector<std::string> expected = {
      "version actuelle du PIC 4002c, version du UPK 40030",
      "debut icsp_Initialise_Memoire",
      "fin icsp_Initialise_Memoire",
      "ecriture des donnees Programme",
      "ecriture des donnees config",
      "   cf    7   87   e7   df   c3   e3   ff   ff   ff   ff   ff",
  };
  // Compares the complete log, so an additional message, such as a retry or an error, fails the
  // test as well.
  EXPECT_EQ(log().texts(), expected);
  const auto counters = mcu().icsp().counters();
  EXPECT_EQ(counters.entries, 1u);
  EXPECT_EQ(counters.bulk_erases, 1u);
  EXPECT_EQ(counters.rows_written, 88u);
  // As many writes as there are values on the last log line: seven set ones and five of ff.
  EXPECT_EQ(counters.config_writes, 12u);
  EXPECT_EQ(counters.unknown_instructions, 0u);
  EXPECT_EQ(mcu().running_version(), sim::kSensorFirmwareVersion);
  EXPECT_EQ(pic_get_version(), sim::kSensorFirmwareVersion);
  EXPECT_EQ(mcu().production(), production);
  EXPECT_EQ(mcu().calibration(), calibration);
  // The save file goes once the records are back on the board. If it stayed, the next start would
  // reprogram again.
  EXPECT_FALSE(file_exists(kPicFirmwareFiles.save));
  EXPECT_EQ(adc_get_link_state(), kAdcLinkOpen);
  EXPECT_EQ(pic_get_hard_version(), sim::SensorMcu::kHardVersion);
  EXPECT_EQ(adc_link()->production_valid, 1);
  EXPECT_EQ(adc_link()->records_lost, 0);
}

TEST_F(PicReflashTest, ASaveFileAtStartResumesTheReprogrammingWithItsRecords) {
  std::string saved(134, '\0');
  for (size_t i = 0; i < saved.size(); ++i) {
    // Multiplying by 3 repeats no value within 256 steps, so the 134 bytes all differ and a record
    // taken from the wrong offset cannot match. The calibration, for example, starts at i = 104
    // with 313 - 256 = 57.
    saved[i] = static_cast<char>(i * 3 + 1);
  }
  write_file(kPicFirmwareFiles.save, saved);

  pic_check_version();
  // The save file alone forces the reprogramming: the version is logged as 0 and the board is
  // erased, although nothing in this test gave it another firmware.
  EXPECT_TRUE(log().has("version actuelle du PIC 0, version du UPK 40030"));
  EXPECT_EQ(mcu().icsp().counters().bulk_erases, 1u);
  const auto production = mcu().production();
  const auto calibration = mcu().calibration();
  EXPECT_EQ(0, std::memcmp(production.data(), saved.data(), kPicProductionSize));
  EXPECT_EQ(0, std::memcmp(calibration.data(), saved.data() + 104, kPicCalibrationSize));
  EXPECT_FALSE(file_exists(kPicFirmwareFiles.save));
  EXPECT_EQ(pic_get_version(), sim::kSensorFirmwareVersion);
}

TEST_F(PicReflashTest, RecordsThatCannotBeReadAreNeitherSavedNorWrittenBack) {
  mcu().flash_firmware(0x4002C);
  // Only the calibration goes unanswered, yet neither record may be written back: they are kept as
  // a pair or not at all.
  mcu().ignore_command(kAdcCmdReadCalibration, true);
  testing::internal::CaptureStderr();
  pic_check_version();
  const std::string errors = testing::internal::GetCapturedStderr();
  mcu().ignore_command(kAdcCmdReadCalibration, false);

  EXPECT_NE(errors.find("lecture_production_pic:"), std::string::npos);
  EXPECT_EQ(mcu().running_version(), sim::kSensorFirmwareVersion);
  EXPECT_FALSE(sent(kAdcCmdWriteProduction));
  EXPECT_FALSE(sent(kAdcCmdWriteCalibration));
  EXPECT_FALSE(file_exists(kPicFirmwareFiles.save));
  // The erased board's record was read, but the configuration keeps its own.
  auto erased = mcu().production();
  EXPECT_EQ(erased[0], 0xFF);
  EXPECT_EQ(adc_link()->production_valid, 1);
  // production_valid alone is not enough for the sync. The erased record was read properly, and
  // this flag is what keeps its 0xFF bytes out of the configuration.
  EXPECT_EQ(adc_link()->records_lost, 1);
  EXPECT_EQ(pic_sync_production_config(), 0);
  EXPECT_EQ(config_get_pwm_ref_gyros(), 500);
  EXPECT_EQ(config_get_accs_offset()[0], -2048.0f);
}

}  // namespace
