// The LED animation requests, the two rings and the player of the "Leds"
// thread.
#include "flight/main/leds/leds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Turns LED requests into timed masks. leds_make_request converts a frequency and seconds into a
// time scale and a number of passes; the message then waits in one of two rings until
// leds_player_poll starts it. leds_player_next hands out one step per call, and leds_player_check,
// called after each step, ends the animation when a waiting message may interrupt, so that the
// next poll picks it up. The player has no lock of its own; the rings and their ready flag are
// what threads share.
constinit leds_mailboxes_t g_mailboxes{};

// A float to an unsigned 32-bit count: NaN and values below 1 give 0,
// values beyond the range its top.
uint32_t saturate_u32(float value) {
  constexpr float kTwoTo32 = 4294967296.0f;
  if (!(value > 0.0f)) {
    return 0;
  }
  // Converting a float outside the target's range is undefined, so the limit is tested first; 2^32
  // is exact as a float, while 2^32 - 1 would round up to it.
  if (value >= kTwoTo32) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

uint32_t step_count_of(const led_animation_t& row) {
  return std::min<uint32_t>(row.step_count, kLedStepMax);
}

bool known(const leds_player_t* player, const led_request_t& request) {
  return request.index >= 0 && static_cast<size_t>(request.index) < player->count &&
         step_count_of(player->table[request.index]) > 0;
}

// An unplayable request leaves remaining and forever at 0, so it is dropped and the result is
// false. priority_playing is set all the same, so after a priority request a later poll with empty
// rings still resumes the background.
bool start(leds_player_t* player, const led_request_t& request, int32_t priority) {
  player->current = request;
  const bool playable = known(player, request);
  player->forever = playable && request.repeats == 0 ? 1 : 0;
  player->remaining = playable ? request.repeats : 0;
  player->step = 0;
  player->priority_playing = priority;
  return leds_player_playing(player);
}

}  // namespace

leds_mailboxes_t* leds_mailboxes() {
  return &g_mailboxes;
}

int leds_mailboxes_create(leds_mailboxes_t* boxes) {
  if (boxes->ready.load(std::memory_order_acquire) == 1) {
    return 0;
  }
  int result = sup_mbox2_create(&boxes->priority, sizeof(led_request_t), kLedsRingCount);
  if (result != 0) {
    return result;
  }
  result = sup_mbox2_create(&boxes->background, sizeof(led_request_t), kLedsRingCount);
  if (result != 0) {
    // No ring stays behind after a failure, so a later call can start afresh.
    sup_mbox2_destroy(&boxes->priority);
    return result;
  }
  boxes->ready.store(1, std::memory_order_release);
  return 0;
}

int32_t leds_make_request(const led_animation_t* table, size_t count, int32_t index,
                          float frequency, int32_t seconds, led_request_t* out) {
  if (table == nullptr || out == nullptr || index < 0 || static_cast<size_t>(index) >= count ||
      !std::isfinite(frequency) || !(frequency > 0.0f) || seconds < 0) {
    return -1;
  }
  const led_animation_t& row = table[index];
  uint32_t pass_ms = 0;
  for (uint32_t i = 0; i < step_count_of(row); ++i) {
    pass_ms += row.steps[i].duration_ms;
  }
  out->index = index;
  // Two steps of 500 ms make a pass of 1000 ms; at frequency 2 the scale is 0.5 and each step
  // lasts 250 ms.
  out->time_scale = 1000.0f / (frequency * static_cast<float>(pass_ms));
  // 3 seconds at 0.5 give 1.5, cut to 1 pass; 1 second at 0.5 would give 0, which means for ever,
  // so at least 1 is kept.
  out->repeats = seconds == 0
                     ? row.repeats
                     : std::max<uint32_t>(1, saturate_u32(static_cast<float>(seconds) * frequency));
  return 0;
}

uint32_t leds_scaled_ms(uint32_t duration_ms, float time_scale) {
  return std::max(kLedsMinStepMs, saturate_u32(static_cast<float>(duration_ms) * time_scale));
}

leds_player_t leds_player(const led_animation_t* table, size_t count) {
  leds_player_t player{};
  player.table = table;
  player.count = table != nullptr ? count : 0;
  return player;
}

bool leds_player_playing(const leds_player_t* player) {
  return player->remaining != 0 || player->forever != 0;
}

bool leds_player_poll(leds_player_t* player, leds_mailboxes_t* boxes) {
  led_request_t request{};
  if (sup_mbox2_timedget(&boxes->priority, &request, kLedsPollDeadlineMs) == 0) {
    return start(player, request, 1);
  }
  if (sup_mbox2_timedget(&boxes->background, &request, kLedsPollDeadlineMs) == 0) {
    player->background = request;
    player->background_saved = 1;
    return start(player, request, 0);
  }
  if (player->priority_playing != 0) {
    player->priority_playing = 0;
    // Nothing to resume when no background animation was ever asked for.
    if (player->background_saved != 0) {
      // Starts again at the first step with all its passes, not where it was interrupted.
      return start(player, player->background, 0);
    }
  }
  return false;
}

led_step_t leds_player_next(leds_player_t* player) {
  if (!leds_player_playing(player) || !known(player, player->current)) {
    return {0, kLedsMinStepMs};
  }
  const led_animation_t& row = player->table[player->current.index];
  const led_step_t& step = row.steps[player->step];
  const led_step_t shown{step.mask, leds_scaled_ms(step.duration_ms, player->current.time_scale)};
  if (++player->step >= step_count_of(row)) {
    player->step = 0;
    // With forever set this wraps from 0 to the top of the range; the animation goes on, as
    // leds_player_playing also looks at forever.
    --player->remaining;
  }
  return shown;
}

void leds_player_check(leds_player_t* player, leds_mailboxes_t* boxes) {
  if (sup_mbox2_count(&boxes->priority) > 0 ||
      (player->priority_playing == 0 && sup_mbox2_count(&boxes->background) > 0)) {
    player->forever = 0;
    player->remaining = 0;
  }
}
