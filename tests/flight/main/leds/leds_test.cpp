// The LEDs: the animation table, the request and its guards, and the
// player of the "Leds" thread driven step by step over the two rings.
#include "flight/main/leds/leds.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

// A row as "repeats: mask/ms mask/ms ...".
std::string row_text(const led_animation_t& row) {
  std::string text = std::to_string(row.repeats) + ":";
  for (uint32_t i = 0; i < row.step_count; ++i) {
    char step[32];
    // Masks print as two upper-case hex digits and durations in plain decimal, so mask 0x09 held
    // for 200 ms reads " 09/200". The expected strings rely on this exact padding.
    std::snprintf(step, sizeof step, " %02" PRIX32 "/%" PRIu32, row.steps[i].mask,
                  row.steps[i].duration_ms);
    text += step;
  }
  return text;
}

TEST(LedAnimations, TableHoldsTheFourteenPatterns) {
  const std::vector<std::string> expected = {
      "0: 55/500 AA/500",
      "0: 00/500 AA/500",
      "0: 55/500 00/500",
      "0: FF/500 00/500",
      "0: 90/200 48/200 24/200 12/200 09/200 84/200 42/200 21/200",
      "0: 35/50 C5/50",
      "1: A5/100",
      "1: 55/100",
      "1: AA/100",
      "0: 40/500 10/500 04/500 01/500",
      "1: 00/100",
      "1: 00/500 04/300 1C/100 30/300 00/500",
      "1: 00/500 01/300 43/100 C0/300 00/500",
      "1: 00/500 05/300 5F/100 F0/300 00/500",
  };
  // The size check must stop the test, because the loop below takes its bound from the expected
  // list and would index past the end of a shorter table.
  ASSERT_EQ(kLedAnimations.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(row_text(kLedAnimations[i]), expected[i]) << "row " << i;
  }
}

// The two rings outlive a single test, so this fixture empties them before each one and gives the
// tests short ways to count and take requests.
class Leds : public ::testing::Test {
 protected:
  // LedsPlayer inherits this, so it runs once for each of the two suites, on the same mailboxes.
  // Creating them must therefore succeed a second time in one process.
  static void SetUpTestSuite() { ASSERT_EQ(leds_mailboxes_create(leds_mailboxes()), 0); }
  void SetUp() override {
    led_request_t dropped{};
    // A return of 0 means a request was taken, so the loop ends at the first failed attempt, when
    // the ring is empty.
    while (sup_mbox2_tryget(&boxes()->priority, &dropped) == 0) {
    }
    while (sup_mbox2_tryget(&boxes()->background, &dropped) == 0) {
    }
  }
  static leds_mailboxes_t* boxes() { return leds_mailboxes(); }
  static int waiting(int32_t mailbox) {
    return sup_mbox2_count(mailbox == kLedsMailboxPriority ? &boxes()->priority
                                                           : &boxes()->background);
  }
  static led_request_t take(int32_t mailbox) {
    // No accepted request carries index -1, so a failed take also shows up in the index comparison
    // of the calling test.
    led_request_t request{-1, 0.0f, 0};
    EXPECT_EQ(
        sup_mbox2_tryget(
            mailbox == kLedsMailboxPriority ? &boxes()->priority : &boxes()->background, &request),
        0);
    return request;
  }
};

TEST_F(Leds, RefusesBadRequestsAndPostsNothing) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Each row spoils one field and keeps the others valid, so a refusal can be traced to one guard.
  // Index 14 is the first one past the fourteen rows.
  struct {
    int32_t index;
    float frequency;
    int32_t seconds;
    int32_t mailbox;
  } cases[] = {
      {14, 2.0f, 1, 1}, {-1, 2.0f, 1, 1},        {INT32_MIN, 2.0f, 1, 1}, {3, 0.0f, 1, 1},
      {3, -2.0f, 1, 1}, {3, kNan, 1, 1},         {3, kInf, 1, 1},         {3, -kInf, 1, 1},
      {3, 2.0f, -1, 1}, {3, 2.0f, INT32_MIN, 0}, {3, 2.0f, 1, 2},         {3, 2.0f, 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leds_request(c.index, c.frequency, c.seconds, c.mailbox), -1)
        << c.index << " " << c.frequency << " " << c.seconds << " " << c.mailbox;
  }
  // A request could be refused by its return value and still have been posted, so both rings are
  // counted too.
  EXPECT_EQ(waiting(kLedsMailboxPriority), 0);
  EXPECT_EQ(waiting(kLedsMailboxBackground), 0);
}

TEST_F(Leds, OnePassLastsOneOverTheFrequency) {
  struct {
    int32_t index;
    float frequency;
    int32_t seconds;
    float time_scale;
    uint32_t repeats;
  } cases[] = {
      {3, 2.0f, 3, 0.5f, 6},   // 1000 ms a pass at 1, six passes
      {6, 10.0f, 0, 1.0f, 1},  // the row's own single pass
      {0, 4.0f, 0, 0.25f, 0},  // for ever
      {1, 0.5f, 1, 2.0f, 1},   // half a pass is still one
      {4, 1.0f, INT32_MAX, 1000.0f / 1600.0f, 2147483648u},
      {13, 1e30f, 1000, 1000.0f / (1e30f * 1700.0f), UINT32_MAX},  // too many passes
  };
  for (const auto& c : cases) {
    ASSERT_EQ(leds_request(c.index, c.frequency, c.seconds, kLedsMailboxPriority), 0) << c.index;
    const led_request_t request = take(kLedsMailboxPriority);
    EXPECT_EQ(request.index, c.index);
    EXPECT_FLOAT_EQ(request.time_scale, c.time_scale) << c.index;
    EXPECT_EQ(request.repeats, c.repeats) << c.index;
  }
}

TEST_F(Leds, StepDurationsSaturateAndNeverReachZero) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(leds_scaled_ms(500, 0.5f), 250u);
  // A scale of 0, or one so small that 50 ms shrinks to a tiny fraction, must still give the
  // minimum step.
  EXPECT_EQ(leds_scaled_ms(500, 0.0f), kLedsMinStepMs);
  EXPECT_EQ(leds_scaled_ms(50, 1e-9f), kLedsMinStepMs);
  // Infinity and 500 * 1e30 lie far outside uint32_t, where a plain conversion from float is
  // undefined, so the result has to be clamped first.
  EXPECT_EQ(leds_scaled_ms(500, kInf), UINT32_MAX);
  EXPECT_EQ(leds_scaled_ms(500, 1e30f), UINT32_MAX);
  // NaN compares false with every bound, so a simple range check would let it through. It has to
  // end at the minimum.
  EXPECT_EQ(leds_scaled_ms(500, std::numeric_limits<float>::quiet_NaN()), kLedsMinStepMs);
  // A frequency so low that the scale overflows still plays, for as long as
  // a step can last.
  ASSERT_EQ(leds_request(3, 1e-45f, 0, kLedsMailboxBackground), 0);
  EXPECT_EQ(leds_scaled_ms(500, take(kLedsMailboxBackground).time_scale), UINT32_MAX);
}

TEST_F(Leds, ThirdRequestIntoAFullRingIsRefused) {
  EXPECT_EQ(leds_request(1, 2.0f, 1, kLedsMailboxBackground), 0);
  EXPECT_EQ(leds_request(2, 2.0f, 1, kLedsMailboxBackground), 0);
  // A ring holds two requests. The third is refused and displaces nothing, as the two takes in
  // posting order show, and the other ring still has room.
  EXPECT_EQ(leds_request(3, 2.0f, 1, kLedsMailboxBackground), -1);
  EXPECT_EQ(leds_request(3, 2.0f, 1, kLedsMailboxPriority), 0);
  EXPECT_EQ(take(kLedsMailboxBackground).index, 1);
  EXPECT_EQ(take(kLedsMailboxBackground).index, 2);
}

// The player as the thread runs it, without its sleeps: each played step is
// "mask/ms".
class LedsPlayer : public Leds {
 protected:
  // Plays until idle or `limit` steps.
  std::vector<std::string> play(size_t limit = 64) {
    std::vector<std::string> shown;
    while (shown.size() < limit) {
      // The rings are polled for a new animation only when none is playing. If the poll starts
      // nothing the player is idle and the loop ends. The limit is what stops an animation that
      // repeats for ever.
      if (!leds_player_playing(&player_) && !leds_player_poll(&player_, boxes())) {
        break;
      }
      shown.push_back(next());
    }
    return shown;
  }
  std::string next() {
    const led_step_t step = leds_player_next(&player_);
    // The check follows the fetch, as if the rings were looked at while the step shows. A test
    // that posts between two calls of play() therefore runs the check once more itself.
    leds_player_check(&player_, boxes());
    char text[32];
    std::snprintf(text, sizeof text, "%02" PRIX32 "/%" PRIu32, step.mask, step.duration_ms);
    return text;
  }
  static std::vector<std::string> repeated(std::vector<std::string> pass, size_t times) {
    std::vector<std::string> out;
    for (size_t i = 0; i < times; ++i) {
      out.insert(out.end(), pass.begin(), pass.end());
    }
    return out;
  }

  // googletest builds a new fixture object for each test, so a background request kept by one
  // player does not reach the next test.
  leds_player_t player_ = leds_player(kLedAnimations.data(), kLedAnimations.size());
};

TEST_F(LedsPlayer, PlaysEachPassAtTheRequestedPace) {
  ASSERT_EQ(leds_request(3, 2.0f, 3, kLedsMailboxPriority), 0);
  // Row 3 takes 1000 ms a pass at scale 1. At 2 passes a second each 500 ms step shrinks to 250
  // ms, and 3 seconds hold six passes.
  EXPECT_EQ(play(), repeated({"FF/250", "00/250"}, 6));
  EXPECT_FALSE(leds_player_playing(&player_));
}

TEST_F(LedsPlayer, DefaultRepeatsPlayOnceOrForEver) {
  ASSERT_EQ(leds_request(6, 10.0f, 0, kLedsMailboxBackground), 0);
  EXPECT_EQ(play(), (std::vector<std::string>{"A5/100"}));
  ASSERT_EQ(leds_request(0, 1.0f, 0, kLedsMailboxBackground), 0);
  // Row 0 repeats for ever, so only the limit ends this run: 40 steps are 20 passes of two steps,
  // and the player is still playing afterwards.
  EXPECT_EQ(play(40), repeated({"55/500", "AA/500"}, 20));
  EXPECT_TRUE(leds_player_playing(&player_));
}

TEST_F(LedsPlayer, PriorityInterruptsAndTheBackgroundResumes) {
  ASSERT_EQ(leds_request(0, 1.0f, 0, kLedsMailboxBackground), 0);
  EXPECT_EQ(play(3), (std::vector<std::string>{"55/500", "AA/500", "55/500"}));
  // Arrives while the third step shows: the priority pass comes next, then
  // the background animation starts over.
  ASSERT_EQ(leds_request(6, 10.0f, 0, kLedsMailboxPriority), 0);
  leds_player_check(&player_, boxes());
  // The step due next was AA/500. After the priority pass the background begins again at 55/500,
  // so its position within the pass is not kept.
  EXPECT_EQ(play(4), (std::vector<std::string>{"A5/100", "55/500", "AA/500", "55/500"}));
}

TEST_F(LedsPlayer, BackgroundRequestWaitsForThePriorityAnimation) {
  ASSERT_EQ(leds_request(3, 1.0f, 1, kLedsMailboxPriority), 0);
  EXPECT_EQ(play(1), (std::vector<std::string>{"FF/500"}));
  ASSERT_EQ(leds_request(9, 1.0f, 1, kLedsMailboxBackground), 0);
  leds_player_check(&player_, boxes());
  // The priority pass first shows its second step, 00/500. Row 9 lasts 2000 ms, so one pass a
  // second halves its steps to 250 ms.
  EXPECT_EQ(play(), (std::vector<std::string>{"00/500", "40/250", "10/250", "04/250", "01/250"}));
  // The background request is kept: it plays again after the next priority
  // animation.
  ASSERT_EQ(leds_request(6, 10.0f, 0, kLedsMailboxPriority), 0);
  EXPECT_EQ(play(), (std::vector<std::string>{"A5/100", "40/250", "10/250", "04/250", "01/250"}));
}

TEST_F(LedsPlayer, NewerBackgroundRequestTakesOverAfterOneStep) {
  ASSERT_EQ(leds_request(0, 1.0f, 0, kLedsMailboxBackground), 0);
  EXPECT_EQ(play(1), (std::vector<std::string>{"55/500"}));
  ASSERT_EQ(leds_request(8, 10.0f, 0, kLedsMailboxBackground), 0);
  leds_player_check(&player_, boxes());
  // AA/500 of the old animation never shows; the 100 ms tells the new step from it. The run then
  // ends, so the endless request was replaced and does not come back.
  EXPECT_EQ(play(), (std::vector<std::string>{"AA/100"}));
}

TEST_F(LedsPlayer, PriorityEndingWithoutBackgroundLeavesThePlayerIdle) {
  ASSERT_EQ(leds_request(7, 10.0f, 0, kLedsMailboxPriority), 0);
  EXPECT_EQ(play(), (std::vector<std::string>{"55/100"}));
  // No background request was ever posted, so the player has nothing to resume, unlike in the
  // tests above.
  EXPECT_FALSE(leds_player_poll(&player_, boxes()));
  EXPECT_FALSE(leds_player_playing(&player_));
}

}  // namespace
