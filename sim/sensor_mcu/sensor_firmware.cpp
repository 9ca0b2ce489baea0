/*
 * Builds a complete chip image from a version number, turns it into hex text, reads the version
 * back out of a program memory and writes the hex and version files. The file and a chip loaded
 * directly both come from the same image builder, so they agree for a given version. The identity
 * words tie the two directions together: the builder stores them and the version reader accepts a
 * memory only when they are consistent.
 */
#include "sim/sensor_mcu/sensor_firmware.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "board/board.h"

namespace sim {

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;
constexpr uint32_t kGotoStart = 0x040200;  // GOTO 0x200, then its second word
constexpr size_t kIdentityWord = 0x100;    // program address 0x200
constexpr uint32_t kSignature = 0x4B454C;  // "KEL"
// Program words after the identity: three rows and a half, so that a
// programming writes and verifies several rows with data in them.
constexpr size_t kBodyWords = 224;
constexpr uint16_t kConfigWords[kIcspConfigWords] = {
    0x00CF, 0x0007, 0x0087, 0x00E7, 0x00DF, 0x00C3, 0x00E3, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF};

// Unsigned wraparound makes this repeatable, so a version gives the same words on each build. The
// low 8 bits are dropped because they repeat with a short period.
uint32_t next_body_word(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  return (*state >> 8) & kWordMask;
}

}  // namespace

void sensor_firmware_image(uint32_t version, icsp_image_t* image) {
  icsp_image_clear(image);
  image->program[0] = kGotoStart;
  image->program[1] = 0;
  image->program[kIdentityWord] = kSignature;
  image->program[kIdentityWord + 1] = version & kWordMask;
  // The complement lets a reader detect a damaged version word: 0x040030 is stored with 0xFBFFCF.
  image->program[kIdentityWord + 2] = ~version & kWordMask;
  uint32_t state = version;
  for (size_t i = 0; i < kBodyWords; ++i) {
    image->program[kIdentityWord + 3 + i] = next_body_word(&state);
  }
  for (size_t i = 0; i < kIcspConfigWords; ++i) {
    image->config[i] = kConfigWords[i];
  }
}

std::string sensor_firmware_hex(uint32_t version) {
  auto image = std::make_unique<icsp_image_t>();
  sensor_firmware_image(version, image.get());
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) {
    return {};
  }
  icsp_image_write(*image, out);
  // Closing settles text and size, so it has to come before the copy. The buffer is malloc'd and
  // is freed here.
  std::fclose(out);
  std::string hex(text, size);
  std::free(text);
  return hex;
}

uint32_t sensor_firmware_version(const uint32_t* program, size_t words) {
  // The length test comes first, so the three identity words are read only when they exist.
  if (words <= kIdentityWord + 2 || (program[kIdentityWord] & kWordMask) != kSignature) {
    return 0;
  }
  const uint32_t version = program[kIdentityWord + 1] & kWordMask;
  // Version 0 is refused even with a matching complement, since 0 is the answer for no firmware.
  if ((program[kIdentityWord + 2] & kWordMask) != (~version & kWordMask) || version == 0) {
    return 0;
  }
  return version;
}

int sensor_firmware_write_files(uint32_t version) {
  ::mkdir(board_path("/firmware").c_str(), 0755);
  ::mkdir(board_path("/firmware/ADC").c_str(), 0755);
  const std::string hex = sensor_firmware_hex(version);
  FILE* file = std::fopen(board_path(kSensorFirmwareHexPath).c_str(), "w");
  if (file == nullptr) {
    return errno;
  }
  const bool hex_written = std::fwrite(hex.data(), 1, hex.size(), file) == hex.size();
  // The close runs even after a short write, and it can itself report buffered data that failed to
  // reach the file.
  if (std::fclose(file) != 0 || !hex_written) {
    return EIO;
  }
  file = std::fopen(board_path(kSensorFirmwareVersionPath).c_str(), "w");
  if (file == nullptr) {
    return errno;
  }
  const bool version_written = std::fprintf(file, "%x\n", version) > 0;
  if (std::fclose(file) != 0 || !version_written) {
    return EIO;
  }
  return 0;
}

}  // namespace sim
