// The firmware the simulated sensor board runs, and the files of it that the
// simulated board ships: "/firmware/ADC/KELVANE.hex" with the image and
// "/firmware/ADC/KELVANE.txt" with its version. The image says which version
// it is in a few words of program memory, so that a board programmed with it
// reports that version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "flight/sensor_board/icsp_image.h"

namespace sim {

// The version the simulated board ships and runs: at least 4.43 (the frame
// the program reads) and the configuration's PIC:pic_version.
inline constexpr uint32_t kSensorFirmwareVersion = 0x40030;
inline constexpr char kSensorFirmwareHexPath[] = "/firmware/ADC/KELVANE.hex";
inline constexpr char kSensorFirmwareVersionPath[] = "/firmware/ADC/KELVANE.txt";

// The image of a firmware version: a start vector, the identity words, a few
// rows of program and the configuration words.
void sensor_firmware_image(uint32_t version, icsp_image_t* image);
std::string sensor_firmware_hex(uint32_t version);
// The version whose image a program memory holds, or 0 when it holds none
// (erased, or damaged).
uint32_t sensor_firmware_version(const uint32_t* program, size_t words);
// Writes both files under the board root; 0 or an errno value.
int sensor_firmware_write_files(uint32_t version);

}  // namespace sim
