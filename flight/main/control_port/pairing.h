// Pairing with the owner's phone: the system script "/bin/pairing_setup.sh"
// runs with the owner's MAC address whenever NETWORK:owner_mac changes, at
// start, on a request from the program, and when the unpair button is
// released.
//
// app_set_owner_mac and app_unpair_button sit in files of their own: another
// program links its own versions.
#pragma once

#include <cstdint>

inline constexpr char kPairingScript[] = "/bin/pairing_setup.sh";
inline constexpr char kPairingNoOwner[] = "00:00:00:00:00:00";
// The script runs below the flight threads, so that a slow script never
// holds them up.
inline constexpr int32_t kPairingPriority = 26;
// LED animations: paired (row 1, 2 Hz, for 1 s), unpaired (row 0, 4 Hz).
inline constexpr int32_t kPairingLedPaired = 1;
inline constexpr float kPairingLedPairedHz = 2.0f;
inline constexpr int32_t kPairingLedPairedSeconds = 1;
inline constexpr int32_t kPairingLedUnpaired = 0;
inline constexpr float kPairingLedUnpairedHz = 4.0f;

// True for six two-digit hexadecimal groups separated by colons, nothing
// more.
bool pairing_mac_well_formed(const char* text);

// The owner-MAC change handler: runs the pairing script with the configured
// address (only a well-formed one). From a thread of the system it first
// shows the pairing on the LEDs and runs the script at kPairingPriority. 0
// when the script ran, -1 when the address was refused.
int pairing_run();

// NETWORK:owner_mac := text (the no-owner address for NULL), a save, then
// the pairing. Returns the pairing's result.
int app_set_owner_mac(const char* text);
// Key 102's button callback: its release (event bit 0 clear, bit 1 set: the
// long and the short release) unpairs the aircraft and returns the pairing's
// result; anything else returns 0 at once.
int app_unpair_button(int32_t key_code, int32_t event, void* user_data);
