/*
 * Runs acq_frame_check on hand-made sensor frames and looks at its verdict, the sum it hands back,
 * the echo flag it moves into the state record and the words it stages for the navdata. Each test
 * puts a frame into a fresh context, calls the check, then reads the global record or the staged
 * options. Link, record and options outlive a test, so whatever a result depends on is set before
 * the call.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "flight/acquisition/acquisition.h"
#include "flight/navdata/navdata.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "tests/flight/acquisition/acq_test_frames.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

using acq_test::frame_at_rest;
using acq_test::with_byte;
using navdata_probe::staged_word;

constexpr uint16_t kRawOption = 2;
constexpr uint16_t kPhysOption = 3;

class FrameCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { navdata_init(); }
  // The version test leaves its last value in the shared link, so each test starts again from 0.
  void SetUp() override { adc_link()->hard_version = 0; }
};

// The checksum stays as made for the old count; with_ultrasound sums again, so there only the echo
// word differs from a good frame.
adc_frame_t with_count(adc_frame_t frame, uint16_t count) {
  frame.count = count;
  return frame;
}

adc_frame_t with_ultrasound(adc_frame_t frame, uint16_t word) {
  frame.ultrasound = word;
  frame.checksum = adc_frame_sum(frame);
  return frame;
}

struct check_case_t {
  const char* name;
  adc_frame_t frame;
  bool passes;
  int32_t ultrasound_flag;
  uint16_t echo;  // what estimation reads
};

TEST_F(FrameCheck, AcceptsOnlyAWholeFrameWithItsChecksum) {
  const adc_frame_t valid = frame_at_rest(7);
  const adc_frame_t zero{};
  adc_frame_t short_covering_checksum = frame_at_rest(7);
  short_covering_checksum.count = 30;
  short_covering_checksum.checksum = 0;
  const check_case_t cases[] = {
      {"valid", valid, true, 0, 0x0300},
      {"gyro byte flipped", with_byte(valid, 12, 0x7F), false, 0, 0x0300},
      {"tail byte flipped", with_byte(valid, 40, 0x00), false, 0, 0x0300},
      {"checksum byte flipped", with_byte(valid, 31, 0xFF), false, 0, 0x0300},
      {"count 45", with_count(valid, 45), false, 0, 0x0300},
      {"count 46", with_count(valid, 46), false, 0, 0x0300},
      {"count 42", with_count(valid, 42), false, 0, 0x0300},
      // A count below 30 leaves the checksum word out: all zeros must not pass.
      {"all zero", zero, false, 0, 0},
      {"count 30", short_covering_checksum, false, 0, 0x0300},
      {"echo flagged", with_ultrasound(valid, 0x8123), true, 1, 0x0123},
      {"echo not flagged", with_ultrasound(valid, 0x0123), true, 0, 0x0123},
      {"flag alone", with_ultrasound(valid, 0x8000), true, 1, 0},
  };
  for (const check_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    acq_context_t context{};
    context.frame = c.frame;
    // No case expects -1, so a check that left the flag unwritten on a refused frame would show.
    kelvane_state_record.ultrasound_flag = -1;
    uint16_t sum = 0xDEAD;
    EXPECT_EQ(acq_frame_check(&context, &sum), c.passes ? 0 : -1);
    // Summed from the untouched case, because the check strips the top bit of the context's echo
    // word: 0x8123 becomes 0x0123.
    EXPECT_EQ(sum, adc_frame_sum(c.frame));
    EXPECT_EQ(kelvane_state_record.ultrasound_flag, c.ultrasound_flag);
    EXPECT_EQ(context.frame.ultrasound, c.echo);
  }
}

TEST_F(FrameCheck, RawWordsReachTheNavdataWhetherTheFramePassesOrNot) {
  for (bool passes : {true, false}) {
    SCOPED_TRACE(passes);
    acq_context_t context{};
    context.frame = frame_at_rest(9);
    // Two values, so the refused frame cannot succeed on words the accepted one left staged.
    // Without a new checksum the frame keeps the sum made for 2048 and is refused.
    context.frame.accs[0] = static_cast<uint16_t>(passes ? 0x1111 : 0x2222);
    if (passes) {
      context.frame.checksum = adc_frame_sum(context.frame);
    }
    uint16_t sum = 0;
    ASSERT_EQ(acq_frame_check(&context, &sum), passes ? 0 : -1);
    EXPECT_EQ(staged_word(kRawOption, 4) & 0xFFFF, context.frame.accs[0]);
    EXPECT_EQ(staged_word(kRawOption, 8), 0x067E0000u | context.frame.accs[2]);  // z, gyro x
    EXPECT_EQ(staged_word(kRawOption, 16), 1662u | 1662u << 16);
    EXPECT_EQ(staged_word(kRawOption, 24), 0xA3A2A1A0u);
    EXPECT_EQ(staged_word(kRawOption, 34) >> 16, 0xADACu);
    EXPECT_EQ(staged_word(kPhysOption, 8) & 0xFFFF, 0x2222u);
    EXPECT_EQ(staged_word(kPhysOption, 38), 0x2424u);
  }
}

TEST_F(FrameCheck, HardwareVersionChoosesTheFieldOfWord26) {
  struct version_case_t {
    uint8_t hard_version;
    uint32_t word26a;
    uint32_t word26b;
  };
  // The field not chosen must read zero, so the step from 0xE0 to 0 also shows that offset 34 is
  // cleared again.
  const version_case_t cases[] = {
      {1, 0x2626, 0}, {0xE0, 0x2626, 0}, {0, 0, 0x2626}, {2, 0, 0x2626}};
  for (const version_case_t& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hard_version));
    adc_link()->hard_version = c.hard_version;
    acq_context_t context{};
    context.frame = frame_at_rest(1);
    uint16_t sum = 0;
    acq_frame_check(&context, &sum);
    EXPECT_EQ(staged_word(kPhysOption, 34), c.word26a);
    EXPECT_EQ(staged_word(kPhysOption, 42), c.word26b);
  }
}

}  // namespace
