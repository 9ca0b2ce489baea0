// The LEDs of the four motor controllers: the "Leds" thread plays animations
// from one table of 14 patterns and hands each step's mask to the motor
// driver, which sends it with the next PWM frame. Requests arrive in two
// rings: a priority one, whose animations interrupt anything, and a
// background one, whose last animation resumes when a priority one ends.
//
// leds_request and leds_thread_body sit in files of their own (other
// programs link their own versions); the table, the rings and the player
// below stay, and take the table as data.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/sup_sync.h"

inline constexpr size_t kLedStepMax = 10;

struct led_step_t {
  uint32_t mask;         // 8 bits used, one per LED
  uint32_t duration_ms;  // at time scale 1
};

struct led_animation_t {
  uint32_t repeats;  // passes when the request names none; 0 plays for ever
  uint32_t step_count;
  std::array<led_step_t, kLedStepMax> steps;
};

// clang-format off
inline constexpr std::array<led_animation_t, 14> kLedAnimations = {{
    {0, 2, {{{0x55, 500}, {0xAA, 500}}}},
    {0, 2, {{{0x00, 500}, {0xAA, 500}}}},
    {0, 2, {{{0x55, 500}, {0x00, 500}}}},
    {0, 2, {{{0xFF, 500}, {0x00, 500}}}},
    {0, 8, {{{0x90, 200}, {0x48, 200}, {0x24, 200}, {0x12, 200},
             {0x09, 200}, {0x84, 200}, {0x42, 200}, {0x21, 200}}}},
    {0, 2, {{{0x35, 50}, {0xC5, 50}}}},
    {1, 1, {{{0xA5, 100}}}},
    {1, 1, {{{0x55, 100}}}},
    {1, 1, {{{0xAA, 100}}}},
    {0, 4, {{{0x40, 500}, {0x10, 500}, {0x04, 500}, {0x01, 500}}}},
    {1, 1, {{{0x00, 100}}}},
    {1, 5, {{{0x00, 500}, {0x04, 300}, {0x1C, 100}, {0x30, 300}, {0x00, 500}}}},
    {1, 5, {{{0x00, 500}, {0x01, 300}, {0x43, 100}, {0xC0, 300}, {0x00, 500}}}},
    {1, 5, {{{0x00, 500}, {0x05, 300}, {0x5F, 100}, {0xF0, 300}, {0x00, 500}}}},
}};
// clang-format on

// Every row's step count covers exactly its steps of non-zero duration.
constexpr bool led_table_consistent(const std::array<led_animation_t, 14>& table) {
  for (const led_animation_t& row : table) {
    if (row.step_count == 0 || row.step_count > kLedStepMax) {
      return false;
    }
    for (size_t i = 0; i < kLedStepMax; ++i) {
      if ((row.steps[i].duration_ms != 0) != (i < row.step_count)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(led_table_consistent(kLedAnimations));

// One request as it travels in a ring (12 bytes, in-process only).
struct led_request_t {
  int32_t index;
  float time_scale;  // multiplies every step duration
  uint32_t repeats;  // 0 plays for ever
};
static_assert(sizeof(led_request_t) == 12);

inline constexpr int32_t kLedsMailboxBackground = 0;
inline constexpr int32_t kLedsMailboxPriority = 1;
inline constexpr uint32_t kLedsRingCount = 2;  // messages per ring
// While idle the thread looks at its rings this often.
inline constexpr uint32_t kLedsPollMs = 100;
// The rings are polled with this absolute deadline, long past: never waits.
inline constexpr uint64_t kLedsPollDeadlineMs = 100;
// A step lasts at least this long, so that no request can make the thread
// spin and starve the threads below it.
inline constexpr uint32_t kLedsMinStepMs = 1;

struct leds_mailboxes_t {
  sup_mbox2_t priority;
  sup_mbox2_t background;
  std::atomic<int32_t> ready;  // 1 once both rings exist; requests before are refused
};
// The flight program's two rings, created by the thread at its start.
leds_mailboxes_t* leds_mailboxes();
// Creates both rings (once); 0 or the first failure.
int leds_mailboxes_create(leds_mailboxes_t* boxes);

// A request for row `index` of the table: one pass lasts 1000 / frequency
// ms; `seconds` of 0 plays the row's own number of passes, otherwise
// seconds x frequency passes (at least one). 0, or -1 for an index outside
// the table, a frequency that is not finite and above 0, or negative seconds.
int32_t leds_make_request(const led_animation_t* table, size_t count, int32_t index,
                          float frequency, int32_t seconds, led_request_t* out);
// Posts a request without waiting: mailbox 1 the priority ring, 0 the
// background ring. 0, or -1 for a bad request, another mailbox or a full ring.
int32_t leds_request(int32_t index, float frequency, int32_t seconds, int32_t mailbox);

// The thread's player, apart from its sleeps.
struct leds_player_t {
  const led_animation_t* table;
  size_t count;
  led_request_t current;
  uint32_t remaining;  // passes left; wraps below 0 when playing for ever
  int32_t forever;
  uint32_t step;
  int32_t priority_playing;
  led_request_t background;  // the last background request
  int32_t background_saved;
};
leds_player_t leds_player(const led_animation_t* table, size_t count);
// True while an animation plays.
bool leds_player_playing(const leds_player_t* player);
// One look at the rings while idle: a priority request, else a background
// one (kept), else, after a priority animation, the kept background request.
// True when an animation starts.
bool leds_player_poll(leds_player_t* player, leds_mailboxes_t* boxes);
// The step to show now, with its scaled duration; moves to the next step.
// Idle, it shows all LEDs off for the shortest step.
led_step_t leds_player_next(leds_player_t* player);
// After a step: a waiting request that may interrupt stops the animation.
void leds_player_check(leds_player_t* player, leds_mailboxes_t* boxes);
// A step's duration at a time scale, ms: saturated to 32 bits, at least
// kLedsMinStepMs.
uint32_t leds_scaled_ms(uint32_t duration_ms, float time_scale);

// The thread table's body of "Leds".
void leds_thread_body(void* arg);
