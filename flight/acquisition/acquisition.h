// The "Acquisition" thread, the main loop of the flight program: one cycle per
// 46-byte sensor frame, paced by the blocking frame read. Each cycle steps the
// acquisition state machine (read and check the frame, step the estimation),
// then, while estimation runs, the control state machine, applies the
// command watchdogs and the tilt limit, publishes the cycle to the navdata
// and wakes the "Navdata" thread.
//
// Functions that another program links in its own version sit in files of
// their own: acq_state_frame, acq_frame_check, acq_state_board_init.
#pragma once

#include <cstdint>

#include "flight/sensor_board/adc_frame.h"
#include "platform/os/state_machine.h"
#include "platform/os/sup_sync.h"

// The frame state's working record, on the thread's stack: the frame, then
// the battery count that estimation reads beside it, then the estimation
// machine the frame state steps.
struct acq_context_t {
  adc_frame_t frame;
  uint16_t battery_raw;  // the "vbat" thread's raw count at the previous frame
  state_machine_t* est_fsm;
};

// States of acq_fsm. Idle is final; nothing leads to the test-frame state.
inline constexpr int32_t kAcqStateIdle = 0;
inline constexpr int32_t kAcqStateStart = 1;
inline constexpr int32_t kAcqStateBoardInit = 2;
inline constexpr int32_t kAcqStateFrame = 3;
inline constexpr int32_t kAcqStateResync = 4;
inline constexpr int32_t kAcqStateTestFrame = 5;

// The estimation machine's run state: control runs only then.
inline constexpr int32_t kEstStateRun = 2;

// Cycles without a command before the watchdog bit is set (about 250 ms),
// and before the link is declared lost (about 600 s).
inline constexpr uint32_t kAcqShortWatchdogTicks = 50;
inline constexpr uint32_t kAcqLongWatchdogTicks = 120000;
// The tilt limit, (pi/2)^2 in rad^2, and the vertical acceleration limit, mg.
inline constexpr float kAcqTilt2Limit = 2.4674012f;
inline constexpr float kAcqAccZLimit = 500.0f;
// The idle state's pause, and the poll of the sensor link while it opens.
inline constexpr uint32_t kAcqIdlePauseMs = 100;
inline constexpr uint32_t kAcqLinkPollUs = 5000;

// The acquisition state machine, in its start state at load.
extern state_machine_t acq_fsm;

int32_t acq_state_idle(void* context);
int32_t acq_state_start(void* context);
int32_t acq_state_board_init(void* context);
int32_t acq_state_frame(void* context);
int32_t acq_state_resync(void* context);
int32_t acq_state_test_frame(void* context);

// Checks the frame of the context and hands its raw words to the navdata:
// 0 when it passes, -1 otherwise. The ultrasound word keeps its echo only
// (its flag goes to the state record). `sum` receives the computed sum.
int32_t acq_frame_check(acq_context_t* context, uint16_t* sum);

// What the loop drives that the program links in: the estimation and control
// laws, the pilot's input and the main module's hooks.
// Until a program installs its own, the cycle runs without them: frames are
// read and checked, estimation stays in its calibrating state, so control
// never runs and no PWM frame is sent.
struct acq_links_t {
  // Binds the estimation machine to the frame of the context and to the
  // accelerations and rates it publishes, and returns it.
  state_machine_t* (*estimation_bind)(acq_context_t* context, float* accs, float* gyros);
  // The estimated theta, phi and psi, rad.
  void (*estimation_attitude)(float* angles);
  // Binds the control machine to the published angles and rates, and
  // returns it. Its step ends in the cycle's PWM frame.
  state_machine_t* (*control_bind)(float* euler_angles, float* gyros);
  // The short command watchdog: the pilot's steering set-points are
  // forgotten and the AT*REF axes become the input again.
  void (*control_forget_pcmd)();
  // The input lock (no watchdog while held) and the input reset (forced:
  // a landing).
  int32_t (*input_lock)();
  void (*input_reset)(int32_t force);
  // The main module's per-cycle hook and its start block.
  int32_t (*loop_hook)();
  void (*print_start_info)(int32_t wifi_ok);
};
// NULL brings the defaults back. Called before the thread starts.
void acquisition_set_links(const acq_links_t* links);
const acq_links_t* acquisition_links();

// Event flag groups, created by the program's start-up: Master to
// Acquisition (its release), Acquisition to Navdata (each cycle),
// Acquisition to Video (once).
extern sup_flag_t acq_start_flags;
extern sup_flag_t navdata_tick_flags;
extern sup_flag_t video_start_flags;
inline constexpr uint32_t kAcqStartBit = 1;
inline constexpr uint32_t kNavdataTickBit = 1;
inline constexpr uint32_t kVideoStartBit = 1;

// The Master's release of the loop: when the loop still waits for it and
// its thread has stored its handle, the start word goes to 0 and the start
// flag is set (0); otherwise nothing happens (-1).
int32_t acquisition_release();
// 1 until the release.
int32_t acquisition_start_word();

// The loop's own record: the context, the machines it steps and the
// duration of the last control cycle (µs, 0 until the first).
struct acq_loop_t {
  acq_context_t context;
  state_machine_t* ctrl_fsm;
  int32_t loop_time_us;
};

// The thread's start: stores its handle, waits for the release, binds the
// three machines, marks the acquisition on, waits for the user trims' load
// and starts the Video thread.
void acquisition_start(acq_loop_t* loop);
// One cycle; the acquisition machine's step result (-1 while it idles).
int32_t acquisition_cycle(acq_loop_t* loop);
// The thread table's body of "Acquisition": the start, then cycles for ever.
void acquisition_thread_body(void* arg);
