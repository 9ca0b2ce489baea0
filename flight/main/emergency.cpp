// The reason word, the reasons' effects and the links an emergency acts on.
#include "flight/main/emergency.h"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <span>

#include "flight/state/kelvane_state.h"

namespace {

// Raises come from several threads (Acquisition, AT commands, Master); the
// word is one atomic so that each read and write is whole.
constinit std::atomic<uint32_t> g_emergency_flags{0};

void no_control_set_state(int32_t /*state*/) {}
int32_t no_control_state() {
  return 0;
}
int32_t no_motors_rearm() {
  return 0;
}

constexpr emergency_links_t kNoLinks{no_control_set_state, no_control_state, no_motors_rearm};
// Never NULL: it starts at the defaults, and emergency_set_links puts them back when given NULL.
constinit std::atomic<const emergency_links_t*> g_links{&kNoLinks};

const emergency_reason_t* find_reason(std::span<const emergency_reason_t> reasons,
                                      uint32_t reason) {
  for (const emergency_reason_t& row : reasons) {
    // The match is on the whole value, not on single bits: a reason of 3 finds neither row 1 nor
    // row 2 and gets the unknown text.
    if (row.reason == reason) {
      return &row;
    }
  }
  return nullptr;
}

void apply_bits(uint32_t sets, uint32_t clears) {
  if (sets != 0) {
    kelvane_state_set(sets, 1);
  }
  if (clears != 0) {
    kelvane_state_set(clears, 0);
  }
}

constexpr int32_t kControlEmergencyState = 0;

}  // namespace

// The header's extern declarations give this table and its count external linkage, which constexpr
// alone would not. A row reads as raise bits, control stop, clear bits, kept: raising the sensor
// software reason clears STATE_SENSOR_READY, and a clear while it is raised sets it again.
constexpr emergency_reason_t kEmergencyReasons[] = {
    {kEmergencyBattery, "Vbat low", STATE_VBAT_LOW, 0, emergency_control_stop_t::none, 0, 0, false},
    {kEmergencyAngles, "Angles out of range", STATE_ANGLES_OUT, 0,
     emergency_control_stop_t::after_bits, 0, STATE_ANGLES_OUT, false},
    {kEmergencyUser, "Emergency signal sent by user", STATE_USER_EMERGENCY, 0,
     emergency_control_stop_t::before_bits, 0, STATE_USER_EMERGENCY, false},
    {kEmergencyLink, "Wifi disconnection", 0, 0, emergency_control_stop_t::none, 0, 0, false},
    {kEmergencySensorSoftware, "Pic software version not ok. PLEASE CHECK ADC VERSION!", 0,
     STATE_SENSOR_READY, emergency_control_stop_t::none, STATE_SENSOR_READY, 0, false},
    // The motor controllers stay unusable for the run: the reason is never lowered.
    {kEmergencyMotors, "Motors have not been initialized correctly", STATE_MOTORS_PROBLEM, 0,
     emergency_control_stop_t::none, STATE_MOTORS_PROBLEM, 0, true},
};
constexpr size_t kEmergencyReasonCount = std::size(kEmergencyReasons);

void emergency_set_links(const emergency_links_t* links) {
  // Only the pointer is stored, so the table must outlive its use. The release store pairs with
  // the acquire load in emergency_links, so a thread that sees the pointer also sees the filled
  // table.
  g_links.store(links != nullptr ? links : &kNoLinks, std::memory_order_release);
}

const emergency_links_t* emergency_links() {
  return g_links.load(std::memory_order_acquire);
}

int32_t emergency_raise_with(const emergency_reason_t* reasons, size_t count, uint32_t reason,
                             const char* source, int32_t line) {
  // Any shared bit ends the call, so a condition tested in a loop prints and records once until it
  // is cleared. With 4 raised, a reason of 6 also returns 0.
  if ((g_emergency_flags.load(std::memory_order_relaxed) & reason) != 0) {
    return 0;
  }
  g_emergency_flags.fetch_or(reason, std::memory_order_relaxed);
  // Set before the row is looked up, so a reason without a row still puts the aircraft in
  // emergency.
  kelvane_state_set(STATE_EMERGENCY, 1);
  const emergency_reason_t* row = find_reason({reasons, count}, reason);
  if (row != nullptr) {
    const emergency_links_t* links = emergency_links();
    if (row->control_stop == emergency_control_stop_t::before_bits) {
      links->control_set_state(kControlEmergencyState);
    }
    apply_bits(row->raise_sets, row->raise_clears);
    if (row->control_stop == emergency_control_stop_t::after_bits) {
      links->control_set_state(kControlEmergencyState);
    }
  }
  printf("!!! Emergency landing from %s:%d. Reason is %s !!!", source, line,
         row != nullptr ? row->text : kEmergencyUnknownText);
  // The text ends without a newline, so a buffered stdout could hold it back.
  fflush(stdout);
  emergency_write_record(reason);
  return 1;
}

void emergency_clear_with(const emergency_reason_t* reasons, size_t count, uint32_t mask) {
  const uint32_t raised = g_emergency_flags.load(std::memory_order_relaxed);
  // Each raised row applies its clear bits, whether or not the mask names it; the mask decides
  // only which reasons are lowered.
  for (const emergency_reason_t& row : std::span{reasons, count}) {
    if ((raised & row.reason) == 0) {
      continue;
    }
    apply_bits(row.clear_sets, row.clear_clears);
    if (row.kept) {
      // With 1028 raised (motors 1024, user 4) and a mask of 1028, the mask shrinks to 4. Then
      // 1024 is left, so the emergency bits stay and the motors are not re-armed.
      mask &= ~row.reason;
    }
  }
  // fetch_and returns the old word, so masking it again gives what is left from the same atomic
  // step; a separate load could already include another thread's change.
  const uint32_t left = g_emergency_flags.fetch_and(~mask, std::memory_order_relaxed) & ~mask;
  // This also holds when nothing was raised, so such a clear re-arms the motors too.
  if (left == 0) {
    kelvane_state_set(STATE_EMERGENCY | STATE_CUTOUT, 0);
    emergency_links()->motors_rearm();
  }
}

uint32_t emergency_get_flags() {
  return g_emergency_flags.load(std::memory_order_relaxed);
}

int32_t emergency_test(uint32_t mask) {
  // All bits must be present: with 6 raised, a mask of 2 gives 1 and a mask of 3 gives 0. A mask
  // of 0 gives 1.
  return (g_emergency_flags.load(std::memory_order_relaxed) & mask) == mask ? 1 : 0;
}

const char* emergency_reason_text(uint32_t reason) {
  const emergency_reason_t* row = find_reason(kEmergencyReasons, reason);
  return row != nullptr ? row->text : kEmergencyUnknownText;
}

int32_t kelvane_check_angles() {
  const kelvane_state_record_t& record = kelvane_state_record;
  // The tilt is compared squared, which needs no root: 1.6 rad gives 2.56, above the limit of
  // about 2.467. A value exactly at a limit does not raise.
  if (record.tilt2 > kCheckAnglesTilt2Limit || record.accs[2] > kCheckAnglesAccZLimit) {
    constexpr int32_t kSourceLine = 563;
    // Gives 1 only on the call that raises the reason; while it stays raised the result is 0, even
    // with the angles still out of range.
    return emergency_raise(kEmergencyAngles, "kelvane", kSourceLine);
  }
  return 0;
}
