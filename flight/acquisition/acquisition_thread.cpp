// The "Acquisition" thread: its start and the cycle of the main loop.
#include <atomic>

#include "flight/acquisition/acquisition.h"
#include "flight/main/emergency.h"
#include "flight/motors/motors.h"
#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/os/os_memory.h"
#include "platform/os/sup_thread.h"

namespace {

// 1 at load; the Master clears it when it releases the loop.
constinit std::atomic<int32_t> g_start_word{1};

// Bit 0x8 is never set but goes with the altitude bit at the start.
constexpr uint32_t kStateUnusedBit8 = 0x8;

constexpr const char kEmergencySource[] = "kelvane";
constexpr int32_t kEmergencyLineLink = 973;
constexpr int32_t kEmergencyLineAngles = 563;

// Control does not start before the flash manager has answered the user
// trims' load.
void wait_user_trims() {
  flash_request_t& trims = kelvane_state_record.user_trims;
  sup_mutex_lock(&trims.mutex);
  // An answer that came before this point has already changed the status, so the wait is skipped.
  if (trims.status.load(std::memory_order_acquire) == kFlashLoadPending) {
    sup_cond_wait(&trims.cond);
  }
  sup_mutex_unlock(&trims.mutex);
}

// The watchdog bit makes the short branch run once: at tick 50 nothing happens, at 51 the
// set-points are forgotten and the bit goes up, and later ticks skip it. While the input lock is
// held the bit stays clear, so the next cycle tries again. The long branch ignores the lock and
// repeats on each cycle above 120000.
void apply_watchdogs(const acq_links_t* links) {
  const uint32_t tick = kelvane_com_watchdog_tick();
  if (kelvane_state_test(STATE_COM_WATCHDOG) == 0 && tick > kAcqShortWatchdogTicks &&
      links->input_lock() == 0) {
    links->control_forget_pcmd();
    links->input_reset(0);
    kelvane_state_set(STATE_COM_WATCHDOG, 1);
  }
  if (tick > kAcqLongWatchdogTicks) {
    kelvane_state_set(STATE_COM_LOST, 1);
    emergency_raise(kEmergencyLink, kEmergencySource, kEmergencyLineLink);
    links->input_reset(1);
  }
}

// Each thread stores its own handle at its start, while others read it.
sup_thread_t* thread_slot(sup_thread_t*& slot) {
  // For the acquisition handle, this acquire pairs with the release store in acquisition_start.
  return std::atomic_ref(slot).load(std::memory_order_acquire);
}

uint32_t state_word() {
  return std::atomic_ref(kelvane_state_record.kelvane_state).load(std::memory_order_relaxed);
}

}  // namespace

sup_flag_t acq_start_flags;
sup_flag_t navdata_tick_flags;
sup_flag_t video_start_flags;

int32_t acquisition_start_word() {
  return g_start_word.load(std::memory_order_acquire);
}

int32_t acquisition_release() {
  if (g_start_word.load(std::memory_order_acquire) == 0 ||
      thread_slot(kelvane_state_record.acquisition_thread) == nullptr) {
    return -1;
  }
  // The word goes to 0 before the flag is set. A thread between storing its handle and testing the
  // word either sees 0 and skips the wait, or waits and is woken by the flag. A second release
  // finds 0 and returns -1.
  g_start_word.store(0, std::memory_order_release);
  sup_flag_set(&acq_start_flags, kAcqStartBit);
  return 0;
}

void acquisition_start(acq_loop_t* loop) {
  kelvane_state_record_t& record = kelvane_state_record;
  // Stored before the start word is tested, because acquisition_release refuses while this handle
  // is null.
  std::atomic_ref(record.acquisition_thread).store(sup_thread_current(), std::memory_order_release);
  if (g_start_word.load(std::memory_order_acquire) != 0) {
    sup_flag_wait(&acq_start_flags, kAcqStartBit, kSupFlagClear);
  }
  const acq_links_t* links = acquisition_links();
  acq_context_t& context = loop->context;
  // Later steps pass no context, so the loop record has to outlive the cycles.
  state_machine_init(&acq_fsm, &context);
  context.est_fsm = links->estimation_bind(&context, record.accs, record.gyros);
  loop->ctrl_fsm = links->control_bind(record.euler_angles, record.gyros);
  loop->loop_time_us = 0;
  kelvane_state_set(STATE_ACQ_ON, 1);
  kelvane_state_set(kStateUnusedBit8 | STATE_ALTITUDE_OK, 0);
  wait_user_trims();
  if (thread_slot(record.video_thread) != nullptr) {
    sup_flag_set(&video_start_flags, kVideoStartBit);
  }
}

int32_t acquisition_cycle(acq_loop_t* loop) {
  const acq_links_t* links = acquisition_links();
  kelvane_state_record_t& record = kelvane_state_record;
  links->loop_hook();
  // Taken before the step, so the loop time includes the blocking frame read.
  const packed_time_t start = packed_time_now();
  const int32_t step = state_machine_step(&acq_fsm);
  // Runs whatever the step returned, so a silent client is noticed without good frames, and before
  // control, which then works from the input as reset.
  apply_watchdogs(links);

  // Only a step result of 0 means a frame was taken; otherwise the motors get zero PWM instead of
  // a control step on old data.
  if (kelvane_state_test(STATE_ACQ_ON) == 0 || step != 0) {
    motors_send_zero_pwm();
  } else {
    float angles[3] = {};
    links->estimation_attitude(angles);
    kelvane_set_angles(angles);
    // While estimation calibrates no PWM frame at all goes out.
    if (loop->context.est_fsm->state == kEstStateRun) {
      state_machine_step(loop->ctrl_fsm);
      // Both sides are squared, so no root is needed: 1.5 rad gives 2.25 and passes, 1.6 rad gives
      // 2.56 and raises the emergency.
      if (record.tilt2 > kAcqTilt2Limit || record.accs[2] > kAcqAccZLimit) {
        emergency_raise(kEmergencyAngles, kEmergencySource, kEmergencyLineAngles);
      }
      loop->loop_time_us = packed_time_diff_us(packed_time_now(), start);
    }
  }

  // Reached on both branches; without a control step the loop time keeps its last value. The tick
  // flag comes last, so Navdata wakes to a complete cycle.
  navdata_set_state(state_word());
  navdata_set_loop_time(static_cast<uint32_t>(loop->loop_time_us));
  navdata_set_time(packed_time_now());
  if (thread_slot(record.navdata_thread) != nullptr) {
    sup_flag_set(&navdata_tick_flags, kNavdataTickBit);
  }
  return step;
}

void acquisition_thread_body(void* /*arg*/) {
  acq_loop_t loop{};
  acquisition_start(&loop);
  for (;;) {
    acquisition_cycle(&loop);
  }
}
