// The start-up firmware check against the simulated sensor board: when it
// reprograms and when not, what it reads for the rest of the run, and the
// reprogramming's failures (the full reprogrammings are in
// pic_reflash_test.cpp).
#include <gtest/gtest.h>

#include <cstring>

#include "flight/sensor_board/icsp.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/sensor_board/sim_board_fixture.h"

namespace {

using sensor_board_test::file_exists;
using sensor_board_test::read_file;
using sensor_board_test::write_file;

class PicFirmwareTest : public sensor_board_test::SimBoardTest {
 protected:
  static void write_version_file(uint32_t version) {
    char text[16];
    // The file holds the version as bare hexadecimal digits, so 0x40030 becomes "40030". Eight
    // digits, the newline and the closing zero need 10 bytes at most, which fits the buffer.
    std::snprintf(text, sizeof text, "%x\n", version);
    write_file(kPicFirmwareFiles.version, text);
  }
  // How often the board was put into programming mode. Zero shows that the programming port was
  // not even entered, which is stronger than finding the firmware unchanged.
  static uint32_t icsp_entries() { return mcu().icsp().counters().entries; }
};

TEST_F(PicFirmwareTest, ABoardWithTheFilesVersionIsNotReprogrammed) {
  // Only the low 16 bits of the result tell success from failure; a failing call gives -1, which
  // is 0xFFFF there.
  EXPECT_EQ(pic_check_version() & 0xFFFF, 0);
  EXPECT_TRUE(log().has("version actuelle du PIC 40030, version du UPK 40030"));
  EXPECT_EQ(icsp_entries(), 0u);
  // The whole list is compared, so order and absence of extras both count. The stream is stopped
  // before the first question, and the hardware version comes after the version because the
  // version decides whether it may be asked.
  EXPECT_EQ(mcu().commands(), (std::vector<uint8_t>{kAdcCmdStop, kAdcCmdVersion,
                                                    kAdcCmdReadProduction, kAdcCmdHardVersion}));
  EXPECT_EQ(pic_get_version(), sim::kSensorFirmwareVersion);
  EXPECT_EQ(pic_get_hard_version(), sim::SensorMcu::kHardVersion);
  EXPECT_EQ(adc_get_link_state(), kAdcLinkOpen);
  EXPECT_EQ(adc_link()->production_valid, 1);
  EXPECT_EQ(0, std::memcmp(adc_link()->board_production.bytes,
                           sim::SensorMcu::factory_production().data(), kPicProductionSize));
}

TEST_F(PicFirmwareTest, TheBringUpsResetLineLeavesTheBoardRunning) {
  // As the bring-up leaves the microcontroller's reset line before the check.
  ASSERT_EQ(pal_gpio_config(kIcspResetLine, kPalGpioModeLow), 0);
  ASSERT_EQ(pal_gpio_set(kIcspResetLine), 0);
  EXPECT_EQ(pic_check_version() & 0xFFFF, 0);
  EXPECT_EQ(pic_get_version(), sim::kSensorFirmwareVersion);
  EXPECT_EQ(icsp_entries(), 0u);
  // Stops driving the reset line, so the level set here does not carry over to later tests.
  pal_gpio_config(kIcspResetLine, kPalGpioModeInput);
}

TEST_F(PicFirmwareTest, WithoutAVersionFileTheBoardIsStoppedAndReadButNotReprogrammed) {
  std::remove(board_path(kPicFirmwareFiles.version).c_str());
  // An older firmware than the usual one, so that a comparison, had there been one, would have led
  // to a reprogramming.
  mcu().flash_firmware(0x4002C);
  EXPECT_EQ(pic_check_version() & 0xFFFF, 0);
  EXPECT_TRUE(log().has("erreur fichier /firmware/ADC/KELVANE.txt introuvable"));
  EXPECT_EQ(log().count_starting("version actuelle du PIC"), 0);
  EXPECT_EQ(icsp_entries(), 0u);
  EXPECT_EQ(pic_get_version(), 0x4002Cu);  // the frames can be read
  EXPECT_EQ(mcu().running_version(), 0x4002Cu);
  EXPECT_EQ(adc_link()->production_valid, 1);
  EXPECT_EQ(adc_get_link_state(), kAdcLinkOpen);
}

TEST_F(PicFirmwareTest, AVersionFileWithoutANumberCountsAsMissing) {
  // The text starts with a letter that is no hexadecimal digit, so no number can be read from it.
  write_file(kPicFirmwareFiles.version, "none\n");
  pic_check_version();
  EXPECT_TRUE(log().has("erreur fichier /firmware/ADC/KELVANE.txt introuvable"));
  EXPECT_EQ(icsp_entries(), 0u);
}

TEST_F(PicFirmwareTest, AsksTheHardwareVersionOnlyFromBoardsThatHaveIt) {
  const struct {
    uint32_t version;
    // The two sides of the limit: 0x40021 is the last version not asked and 0x40022 the first that
    // is. Each case writes a version file equal to the board's firmware, which keeps reprogramming
    // out of the picture.
    bool asked;
  } cases[] = {{0x40021, false}, {0x40022, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    mcu().flash_firmware(c.version);
    write_version_file(c.version);
    mcu().clear_commands();
    // Cleared so that a value left by an earlier check cannot pass for an answer in this case.
    adc_link()->hard_version = 0;
    pic_check_version();
    EXPECT_EQ(icsp_entries(), 0u);
    EXPECT_EQ(sent(kAdcCmdHardVersion), c.asked);
    EXPECT_EQ(pic_get_hard_version(), c.asked ? sim::SensorMcu::kHardVersion : 0);
    fermeture_uart_pic();
  }
}

TEST_F(PicFirmwareTest, WithoutTheProgramFileNothingIsReprogrammed) {
  mcu().flash_firmware(0x4002C);
  std::remove(board_path(kPicFirmwareFiles.hex).c_str());
  pic_check_version();
  EXPECT_TRUE(log().has("erreur fichier /firmware/ADC/KELVANE.hex introuvable"));
  EXPECT_EQ(icsp_entries(), 0u);
  // No save file means that the program file is looked for before the board's records are put
  // aside. A save file left here would make the next start take up a reprogramming.
  EXPECT_FALSE(file_exists(kPicFirmwareFiles.save));
  fermeture_uart_pic();

  // The second case: the file exists but is empty, which is reported as a wrong size and not as a
  // missing file.
  write_file(kPicFirmwareFiles.hex, "");
  log_clear();
  pic_check_version();
  EXPECT_TRUE(log().has("fichier /firmware/ADC/KELVANE.hex mauvaise taille"));
  EXPECT_EQ(icsp_entries(), 0u);
}

TEST_F(PicFirmwareTest, ADamagedProgramFileIsRefusedBeforeAnythingIsErased) {
  mcu().flash_firmware(0x4002C);
  std::string hex = sim::sensor_firmware_hex(sim::kSensorFirmwareVersion);
  // Third record: one data digit changed, so its checksum no longer holds.
  size_t at = 0;
  // Steps over two line ends, which leaves the index on the colon that opens the third record.
  for (int line = 0; line < 2; ++line) {
    at = hex.find('\n', at) + 1;
  }
  // A record opens with a colon, two digits of length, four of address and two of type. That is
  // nine characters, so offset 9 is the first data digit. The swap between 0 and 1 changes it
  // whatever it was.
  hex[at + 9] = hex[at + 9] == '0' ? '1' : '0';
  write_file(kPicFirmwareFiles.hex, hex);

  pic_check_version();
  EXPECT_TRUE(log().has("icsp_write_hexbuf: INHX8M hex file format error at line 3"));
  EXPECT_TRUE(log().has("fail icsp_program"));
  EXPECT_FALSE(log().has("debut icsp_Initialise_Memoire"));
  // The counter comes from the simulated chip itself, so it confirms what the missing log line
  // suggests: the file is checked as a whole before the erase.
  EXPECT_EQ(mcu().icsp().counters().bulk_erases, 0u);
  EXPECT_EQ(mcu().running_version(), 0x4002Cu);
  // The line came back: the check went on to the board's records.
  EXPECT_EQ(adc_link()->production_valid, 1);
  EXPECT_NE(adc_link()->read, nullptr);
  // The 104 bytes of the production record followed by the 30 of the calibration. The file stays
  // after a failure, so that the next start can take the records from it.
  EXPECT_EQ(read_file(kPicFirmwareFiles.save).size(), 134u);
}

TEST_F(PicFirmwareTest, AFailedProgrammingReopensTheLineAndKeepsTheSaveFile) {
  mcu().flash_firmware(0x4002C);
  // With the data line held low, what is read back cannot match what was written. The failure thus
  // falls in the check of the first program words, after the erase has begun, unlike in the
  // damaged file's case.
  mcu().icsp().set_data_stuck_low(true);
  pic_check_version();
  EXPECT_TRUE(log().has("debut icsp_Initialise_Memoire"));
  EXPECT_GT(log().count_starting("erreur relecture programme W0 adresse 0 lut 0 pour "), 0);
  EXPECT_TRUE(log().has("erreur ecriture des donnees Programme, adresse =        0"));
  EXPECT_TRUE(log().has("fail icsp_program"));
  EXPECT_FALSE(log().has("fail ouvrir_uart_pic"));
  EXPECT_FALSE(log().has("fail set pic version"));
  // The configuration words come after the program, so a program that fails its check must keep
  // them from being written.
  EXPECT_EQ(log().count_starting("ecriture des donnees config"), 0);
  EXPECT_NE(adc_link()->read, nullptr);
  EXPECT_EQ(adc_link()->production_valid, 1);
  EXPECT_TRUE(file_exists(kPicFirmwareFiles.save));
  uint32_t version = 0;
  EXPECT_EQ(lecture_version_pic(&version) & 0xFFFF, 0);
  EXPECT_EQ(version, 0x4002Cu);
}

TEST_F(PicFirmwareTest, ReadsABlockOfProgramMemoryThroughTheProgrammingPort) {
  ASSERT_EQ(icsp_enter(), 0);
  uint32_t words[kIcspBlockWords] = {};
  EXPECT_EQ(icsp_read_block(0x200, words), 0);
  // The pulse on the reset line takes the board out of programming mode; the last check of this
  // test relies on the firmware running again.
  icsp_pulse(kIcspResetLine, kIcspResetPulseUs);
  icsp_image_t image;
  sim::sensor_firmware_image(sim::kSensorFirmwareVersion, &image);
  for (uint32_t i = 0; i < kIcspBlockWords; ++i) {
    // Addresses advance by two for each program word, so address 0x200 is word 0x100 of the image.
    EXPECT_EQ(words[i], image.program[0x100 + i]) << "word " << i;
  }
  char first[80];
  std::snprintf(first, sizeof first, "i 0 %x %x %x %x", words[0], words[1], words[2], words[3]);
  EXPECT_TRUE(log().has(first));
  EXPECT_EQ(log().count_starting("i "), 16);
  EXPECT_EQ(mcu().running_version(), sim::kSensorFirmwareVersion);
}

TEST_F(PicFirmwareTest, SyncCopiesADifferentBoardRecordIntoTheConfiguration) {
  pic_production_values_t values{};
  pic_production_record_t record{};
  std::memcpy(record.bytes, sim::SensorMcu::factory_production().data(), kPicProductionSize);
  // The factory record is decoded, two values are changed and it is encoded again, so that every
  // other field stays a valid one and a difference can be traced to these two.
  pic_production_decode(record, &values);
  values.accs_offset[0] = -2000.0f;
  values.pwm_ref_gyros = 0x8000;
  pic_production_encode(values, &record);
  std::array<uint8_t, kPicProductionSize> bytes{};
  std::memcpy(bytes.data(), record.bytes, kPicProductionSize);
  mcu().set_production(bytes);

  pic_check_version();
  EXPECT_EQ(pic_sync_production_config(), 0);
  EXPECT_EQ(config_get_accs_offset()[0], -2000.0f);
  // The record holds the value as unsigned and the configuration as signed 16 bits: 0x8000 is
  // 32768, which reads as 32768 - 65536 = -32768.
  EXPECT_EQ(config_get_pwm_ref_gyros(), -32768);
  EXPECT_EQ(config_get_gyros_offset()[2], 1662.5f);
}

TEST_F(PicFirmwareTest, SyncOfTheFactoryBoardChangesNothing) {
  pic_check_version();
  config_set_control_level(7);  // a key outside the record, to see nothing is reloaded
  EXPECT_EQ(pic_sync_production_config(), 0);
  // Compares the stretch from accs_offset up to control_level, which is itself left out because it
  // was just set to 7.
  EXPECT_EQ(0, std::memcmp(&config_record.accs_offset, &kConfigRecordDefaults.accs_offset,
                           offsetof(config_record_t, control_level) -
                               offsetof(config_record_t, accs_offset)));
}

TEST_F(PicFirmwareTest, AnUnreadProductionRecordIsNeverCopied) {
  std::array<uint8_t, kPicProductionSize> garbage{};
  garbage.fill(0x5A);
  mcu().set_production(garbage);
  // The board holds a record that would be easy to recognise but never hands it over, so
  // production_valid stays 0 and the sync has nothing it may copy. That counts as success, and the
  // defaults 500 and -2048 remain.
  mcu().ignore_command(kAdcCmdReadProduction, true);
  pic_check_version();
  EXPECT_EQ(adc_link()->production_valid, 0);
  EXPECT_EQ(pic_sync_production_config(), 0);
  EXPECT_EQ(config_get_pwm_ref_gyros(), 500);
  EXPECT_EQ(config_get_accs_offset()[0], -2048.0f);
}

}  // namespace
