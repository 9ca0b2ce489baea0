/*
 * Keeps the pilot's input record and gives the rest of the program access to it one field at a
 * time. Each field is read and written as a whole atomic word with relaxed order, so a reader may
 * see a new pitch beside an old roll. Changes that affect flight state or navdata are passed on
 * here too: the misc values set two state bits, and a reset clears axes and restages the navdata
 * option.
 */
#include "flight/ui/ui.h"

#include "flight/navdata/navdata.h"
#include "flight/state/kelvane_state.h"
#include "platform/log/syslog.h"

constinit user_input_t user_input{
    .pitch{0},
    .roll{0},
    .yaw{0},
    .vertical{0},
    .input18{0},
    .input20{0},
    .input22{0},
    .emergency{0},
    .start{0},
    .bit0{0},
    .bit2{0},
    .velocity_mode{2},
    .misc_a{2},
    .misc_b{20},
    .misc_c{2000},
    .misc_d{3000},
};
constinit std::atomic<int32_t> user_input_lock{0};

void ui_stage_navdata() {
  navdata_set_user_input(ui_load(user_input.pitch), ui_load(user_input.roll),
                         ui_load(user_input.yaw), ui_load(user_input.vertical),
                         ui_load(user_input.bit0));
}

void ui_set_misc(int32_t a, int32_t b, int32_t c, int32_t d) {
  ui_store(user_input.misc_a, a);
  ui_store(user_input.misc_b, b);
  ui_store(user_input.misc_c, c);
  ui_store(user_input.misc_d, d);
  // A value of 1 sets only the altitude bit and 2 sets both; -1 also sets both, because the cast
  // turns it into a large unsigned number.
  kelvane_state_set(STATE_ALTITUDE_OK, a != 0 ? 1 : 0);
  kelvane_state_set(STATE_CAMERA_VELOCITY, static_cast<uint32_t>(a) > 1 ? 1 : 0);
}

// The vertical input and the emergency bit keep their values. The lock is not tested here, so a
// caller that must respect it has to check first.
int32_t ui_reset_input(int32_t force) {
  ui_store(user_input.pitch, 0);
  ui_store(user_input.roll, 0);
  ui_store(user_input.yaw, 0);
  // Clearing start is what makes ctrl_landing_requested true; the record and STATE_START are
  // changed together so that they agree.
  if (force != 0 && ui_load(user_input.start) == 1) {
    ui_store(user_input.start, 0);
    kelvane_state_set(STATE_START, 0);
    syslog_printf(kLogAll, "Forced landing - start value is %d\n", 0);
  }
  // Staged last, so navdata carries the cleared axes.
  ui_stage_navdata();
  return 0;
}

// A plain store, not a count: a single 0 unlocks however often the lock was set.
void ui_set_lock(int32_t value) {
  ui_store(user_input_lock, value);
}

int32_t ui_get_lock() {
  return ui_load(user_input_lock);
}

int32_t ui_get_tilt_a() {
  return ui_load(user_input.pitch);
}

int32_t ui_get_tilt_b() {
  return ui_load(user_input.roll);
}

int32_t ui_get_yaw_input() {
  return ui_load(user_input.yaw);
}

int32_t ui_get_gaz_input() {
  return ui_load(user_input.vertical);
}

int32_t ui_get_input_bits18() {
  return ui_load(user_input.input18);
}

int32_t ui_get_input_bits20() {
  return ui_load(user_input.input20);
}

int32_t ui_get_input_bits22() {
  return ui_load(user_input.input22);
}

int32_t ui_get_emergency() {
  return ui_load(user_input.emergency);
}

int32_t ui_get_start() {
  return ui_load(user_input.start);
}

int32_t ui_get_bit0() {
  return ui_load(user_input.bit0);
}

int32_t ui_get_bit2() {
  return ui_load(user_input.bit2);
}

int32_t ui_get_velocity_mode() {
  return ui_load(user_input.velocity_mode);
}

int32_t ui_get_misc_b() {
  return ui_load(user_input.misc_b);
}

int32_t ui_get_misc_c() {
  return ui_load(user_input.misc_c);
}

int32_t ui_get_misc_d() {
  return ui_load(user_input.misc_d);
}
