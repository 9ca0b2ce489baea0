// Change callbacks of the configuration keys that the main module follows:
// demo navdata and the sensor board's ultrasound rate. (The owner address's
// callback is the pairing, in pairing.h.)
//
// config_changed_ultrasound_freq sits in a file of its own: another program
// links its own version, which accepts other rates through
// config_ultrasound_freq_send.
#pragma once

#include <cstdint>

// STATE_NAVDATA_DEMO follows GENERAL:navdata_demo; the bootstrap ends.
int config_changed_navdata_demo();

// Sends PIC:ultrasound_freq to the sensor board.
int config_changed_ultrasound_freq();

// Firmware whose version's low 16 bits are at most this has no rate command.
inline constexpr uint32_t kUltrasoundFreqFirmwareMin = 2;
// The link state from which the board takes commands, and how often it is
// looked at while waiting for it.
inline constexpr int32_t kUltrasoundFreqLinkReady = 2;
inline constexpr uint32_t kUltrasoundFreqPollUs = 5000;

// Nothing when the board's firmware has no rate command or the configured
// rate is outside [lowest, highest]; otherwise waits until the link takes
// commands and sends the rate as the command of the same number. 0 when
// sent, -1 when not.
int config_ultrasound_freq_send(int32_t lowest, int32_t highest);
