// The "Master" thread: runs once at start. It clears what an earlier run
// left in the state word, asks for the calibration records, brings up the
// motor controllers, waits for the wireless link, releases the Acquisition
// thread, reports earlier runs' incidents, and ends.
#pragma once

#include <cstdint>

// The wireless link gets this long to come up before the process ends.
inline constexpr uint32_t kMasterServerWaitMs = 3000;
inline constexpr int kMasterServerFailureStatus = -1;

inline constexpr char kMasterServerFailedText[] =
    "\n !!! VP_Com server failed to run          !!! \n";
inline constexpr char kMasterWifiModuleText[] =
    "\n ??? Is the wifi module correctly plugged ??? \n";

// Bits the Master clears at start: configuration busy, emergency held, the
// never-set 0x10000000 and the sensor time-out.
inline constexpr uint32_t kMasterStateKeepMask = 0x8ffdffbf;

// The thread table's body of "Master".
void master_thread_body(void* arg);
