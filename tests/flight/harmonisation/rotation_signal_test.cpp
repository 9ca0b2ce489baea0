/*
 * Feeds synthetic records, made of constant runs, to the rotation analysis and checks the sample
 * indices it finds for the start and end of two movements. The helper record() lays the runs end
 * to end, and analyse() returns the indices together with the status and the printed text. An
 * index that is not found is -1 with a message on stdout while the status stays 0; a status of -1
 * is kept for input that is refused.
 */
#include "flight/harmonisation/rotation_signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A record of level runs: (length, value) in turn.
std::vector<int16_t> record(std::initializer_list<std::pair<int, int16_t>> runs) {
  // An edge lies at the sum of the lengths before it: runs of 600, 300 and 600 put the edges at
  // samples 600 and 900.
  std::vector<int16_t> samples;
  for (const auto& [length, value] : runs) {
    samples.insert(samples.end(), static_cast<size_t>(length), value);
  }
  return samples;
}

struct Analysis {
  rotation_analysis_t result{};
  int status = 0;
  std::string printed;
};

Analysis analyse(const std::vector<int16_t>& samples, int32_t mode) {
  Analysis a;
  ::testing::internal::CaptureStdout();
  // Runs between the start and the end of the capture, since GoogleTest permits one stdout capture
  // at a time.
  a.status = analyse_rotation_signal(&a.result, samples.data(),
                                     static_cast<int32_t>(samples.size()), mode);
  a.printed = ::testing::internal::GetCapturedStdout();
  return a;
}

// The rest level is not zero, so a movement has to be recognised against the measured baseline; a
// turn is a step of 400 from it.
constexpr int16_t kRest = -100;
constexpr int16_t kTurning = 300;

TEST(RotationSignal, FindsBothRotationsAndTheBaseline) {
  // The true edges are at 600, 900, 1500 and 1800. The bounds below let a start come up to 54
  // samples early but not late, and place an end 51 to 89 samples after its edge.
  const auto samples =
      record({{600, kRest}, {300, kTurning}, {600, kRest}, {300, kTurning}, {600, kRest}});
  const Analysis a = analyse(samples, kRotationModeCollect);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.result.baseline_first, 0);
  EXPECT_EQ(a.result.baseline_scan_end, kRotationBaselineSpan);
  // The back pass leaks a little of the first rotation into the baseline span.
  EXPECT_NEAR(a.result.baseline_mean, kRest, 1.0);
  // The zero-phase filter spreads each edge evenly to both sides.
  EXPECT_GT(a.result.rotation, 545);
  EXPECT_LE(a.result.rotation, 600);
  EXPECT_GT(a.result.end_rotation1, 950);
  EXPECT_LT(a.result.end_rotation1, 990);
  EXPECT_GT(a.result.separation2, 1445);
  EXPECT_LE(a.result.separation2, 1500);
  EXPECT_GT(a.result.end_rotation2, 1850);
  EXPECT_LT(a.result.end_rotation2, 1890);
  EXPECT_EQ(a.printed, "");
}

TEST(RotationSignal, ModeZeroSkipsTheFirstBurst) {
  // The short burst covers samples 600 to 699, and the two long turns start at 1100 and 2000.
  // Collect mode takes the burst as the first rotation, while the other mode passes over it and
  // reports the long turns.
  const auto samples = record({{600, kRest},
                               {100, kTurning},
                               {400, kRest},
                               {300, kTurning},
                               {600, kRest},
                               {300, kTurning},
                               {600, kRest}});
  const Analysis collect = analyse(samples, kRotationModeCollect);
  const Analysis skip = analyse(samples, kRotationModeSkipBurst);
  EXPECT_LE(collect.result.rotation, 600);
  EXPECT_GT(skip.result.rotation, 1045);
  EXPECT_LE(skip.result.rotation, 1100);
  EXPECT_GT(skip.result.separation2, 1945);
  EXPECT_LE(skip.result.separation2, 2000);
}

TEST(RotationSignal, SingleMovementHasNoSecondRotation) {
  const auto samples = record({{600, kRest}, {300, kTurning}, {600, kRest}});
  const Analysis a = analyse(samples, kRotationModeCollect);
  EXPECT_GE(a.result.rotation, 0);
  EXPECT_GE(a.result.end_rotation1, 0);
  EXPECT_EQ(a.result.separation2, -1);
  EXPECT_EQ(a.result.end_rotation2, -1);
  // The whole text is compared, so this also proves that the first rotation gave no message.
  EXPECT_EQ(a.printed,
            "erreur recherche ind_separation2\n"
            "erreur recherche ind_fin_rotation2 cas cmpt_ind_separation1 <= 1\n");
}

TEST(RotationSignal, SecondMovementThatNeverCalmsHasNoEnd) {
  // The record stops at sample 1799 while still turning. The start of the second movement is
  // found, but no calm stretch follows to mark its end.
  const auto samples = record({{600, kRest}, {300, kTurning}, {600, kRest}, {300, kTurning}});
  const Analysis a = analyse(samples, kRotationModeCollect);
  EXPECT_GE(a.result.separation2, 0);
  EXPECT_EQ(a.result.end_rotation2, -1);
  EXPECT_EQ(a.printed, "erreur recherche ind_fin_rotation2 cas cmpt_ind_separation1 > 1\n");
}

TEST(RotationSignal, QuietRecordFindsNothingAndSaysSoForEachIndex) {
  const Analysis a = analyse(record({{800, kRest}}), kRotationModeCollect);
  // Finding nothing is not a failure of the call; callers have to look at the indices.
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.result.rotation, -1);
  EXPECT_EQ(a.result.end_rotation1, -1);
  EXPECT_EQ(a.result.separation2, -1);
  EXPECT_EQ(a.result.end_rotation2, -1);
  EXPECT_THAT(a.printed, HasSubstr("erreur recherche ind_rotation\n"));
  EXPECT_THAT(a.printed, HasSubstr("erreur recherche ind_fin_rotation1\n"));
  EXPECT_THAT(a.printed, HasSubstr("erreur recherche ind_separation2\n"));
  EXPECT_THAT(a.printed, HasSubstr("cmpt_ind_separation1 <= 1\n"));
}

// The filter starts on samples reflected about each end; a record shorter than
// four samples has fewer to reflect, and each is read from an exact-size heap
// block so that a read past either end is caught.
TEST(RotationSignal, ShortRecordsStayInsideTheirSamples) {
  for (int32_t count = 1; count <= 4; ++count) {
    std::unique_ptr<int16_t[]> samples(new int16_t[static_cast<size_t>(count)]);
    for (int32_t i = 0; i < count; ++i) {
      // A ramp of -100, 100, 300, 500 rather than a level, so the samples differ from one another.
      samples[static_cast<size_t>(i)] = static_cast<int16_t>(kRest + 200 * i);
    }
    rotation_analysis_t result{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(analyse_rotation_signal(&result, samples.get(), count, kRotationModeCollect), 0)
        << count;
    ::testing::internal::GetCapturedStdout();
    // A record shorter than the baseline span ends the scan at its last sample, for example at
    // index 2 for three samples.
    EXPECT_EQ(result.baseline_scan_end, count - 1) << count;
  }
}

TEST(RotationSignal, RefusesEmptyAndOverlongRecords) {
  rotation_analysis_t result{};
  const int16_t one = 0;
  // The pointer is valid here, so the count of 0 alone causes the refusal; the next call has a
  // usable count and a null pointer instead.
  EXPECT_EQ(analyse_rotation_signal(&result, &one, 0, kRotationModeCollect), -1);
  EXPECT_EQ(result.rotation, -1);
  EXPECT_EQ(analyse_rotation_signal(&result, nullptr, 10, kRotationModeCollect), -1);
  // One sample more than the maximum, the smallest length that must be refused.
  const std::vector<int16_t> overlong(static_cast<size_t>(kRotationSignalMaxCount) + 1, 0);
  EXPECT_EQ(analyse_rotation_signal(&result, overlong.data(), static_cast<int32_t>(overlong.size()),
                                    kRotationModeCollect),
            -1);
  EXPECT_EQ(result.end_rotation2, -1);
  EXPECT_EQ(analyse_rotation_signal(nullptr, &one, 1, kRotationModeCollect), -1);
}

}  // namespace
