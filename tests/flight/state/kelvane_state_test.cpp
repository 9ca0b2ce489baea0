/*
 * Runs the setters and getters of the process-wide kelvane_state_record and checks where each
 * value ends up. Flight values are followed from the setter into the record and on to the staged
 * navdata, which the probe functions read back. Calibration values go from the record to the flash
 * mailbox as save requests, and flashmgr_serve_next, called by the test itself, answers them one
 * at a time and writes the files. Because the record outlives each test, the fixtures restore the
 * state word or reset the flash requests. The watchdog test instead relies on the count still
 * being as loaded.
 */
#include "flight/state/kelvane_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "flight/navdata/navdata.h"
#include "platform/flash/flash_files.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

using navdata_probe::staged_float;
using navdata_probe::staged_word;

// Puts the shared state word back after each test, so bits set here do not reach later ones.
class StateWord : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = kelvane_state_record.kelvane_state; }
  void TearDown() override { kelvane_state_record.kelvane_state = saved_; }
  uint32_t saved_ = 0;
};

TEST_F(StateWord, SetOrsTheMaskInAndClearRemovesExactlyItsBits) {
  kelvane_state_record.kelvane_state = 0;
  // The call returns the mask it was given, not the resulting word: the next call returns
  // STATE_ACQ_ON alone although two other bits are set by then. Any nonzero second argument, such
  // as 7, means set.
  EXPECT_EQ(kelvane_state_set(STATE_FLYING | STATE_EMERGENCY, 1), STATE_FLYING | STATE_EMERGENCY);
  EXPECT_EQ(kelvane_state_set(STATE_ACQ_ON, 7), STATE_ACQ_ON);
  EXPECT_EQ(kelvane_state_record.kelvane_state, 0x88000001u);
  // Clearing takes 0x80000000 out of 0x88000001. STATE_VBAT_LOW was not set, and clearing it
  // changes nothing, yet it is still part of the returned mask.
  EXPECT_EQ(kelvane_state_set(STATE_EMERGENCY | STATE_VBAT_LOW, 0),
            STATE_EMERGENCY | STATE_VBAT_LOW);
  EXPECT_EQ(kelvane_state_record.kelvane_state, 0x08000001u);
}

// The answer is 1 and not the masked bits, one matching bit is enough, and an empty mask gives 0.
TEST_F(StateWord, TestIsOneWhenAnyBitOfTheMaskIsSet) {
  kelvane_state_record.kelvane_state = STATE_COM_WATCHDOG;
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 1);
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG | STATE_FLYING), 1);
  EXPECT_EQ(kelvane_state_test(STATE_FLYING), 0);
  EXPECT_EQ(kelvane_state_test(0), 0);
}

// Two threads set different bits at the same moment, round after round; a
// read-modify-write that is not atomic loses some of them.
TEST_F(StateWord, ConcurrentWritersLoseNoBits) {
  constexpr int kRounds = 5000;
  int incomplete_rounds = 0;
  kelvane_state_record.kelvane_state = 0;
  // Runs as the barrier's completion step, once per round while both writers are held, so it can
  // use the word and the counter without a lock. std::barrier requires a completion that cannot
  // throw, hence noexcept.
  auto check = [&]() noexcept {
    if (kelvane_state_record.kelvane_state != 0xFFFFFFFF) {
      ++incomplete_rounds;
    }
    // Each round must start from zero, or bits left by the last round would hide a lost update in
    // this one.
    kelvane_state_record.kelvane_state = 0;
  };
  std::barrier round_end(2, check);
  // The writers own separate halves, bits 0 to 15 and 16 to 31, so a round without losses ends at
  // 0xFFFFFFFF.
  auto writer = [&](uint32_t first_bit) {
    for (int round = 0; round < kRounds; ++round) {
      for (uint32_t bit = first_bit; bit < first_bit + 16; ++bit) {
        kelvane_state_set(1u << bit, 1);
      }
      round_end.arrive_and_wait();
    }
  };
  std::thread low(writer, 0u);
  std::thread high(writer, 16u);
  low.join();
  high.join();
  EXPECT_EQ(incomplete_rounds, 0);
}

// For setters that also stage navdata, which is why navdata is initialised before the first call.
class StateRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(navdata_init(), 0);
    saved_ = kelvane_state_record.kelvane_state;
  }
  void TearDown() override { kelvane_state_record.kelvane_state = saved_; }
  uint32_t saved_ = 0;
};

TEST_F(StateRecord, UltrasoundGivesTheControlAltitudeAndStagesAllThree) {
  struct Case {
    bool deaf;
    int32_t echo;
    int32_t altitude_ctrl;
  };
  // The plain altitude subtracts the first offset and the control altitude the second: an echo of
  // 52 gives 42 and 32. While STATE_US_DEAF is set, an echo of 51 gives a control altitude of 3000
  // instead; with the bit clear, 51 gives the ordinary 31.
  for (const Case& c :
       {Case{true, 51, 3000}, Case{true, 52, 32}, Case{false, 51, 31}, Case{false, 700, 680}}) {
    // The flag has to be in place before the echo is handed over, since it decides the control
    // altitude that is staged.
    kelvane_state_set(STATE_US_DEAF, c.deaf ? 1 : 0);
    kelvane_set_ultrasound(c.echo, 10, 20);
    EXPECT_EQ(kelvane_get_altitude(), c.echo - 10);
    EXPECT_EQ(kelvane_get_ultrasound_raw(), c.echo);
    EXPECT_EQ(kelvane_get_altitude_ctrl(), c.altitude_ctrl) << c.deaf << " " << c.echo;
    EXPECT_EQ(staged_word(0, 24), static_cast<uint32_t>(c.echo - 10));
    EXPECT_EQ(staged_word(10, 4), static_cast<uint32_t>(c.altitude_ctrl));
    EXPECT_EQ(staged_word(10, 16), static_cast<uint32_t>(c.echo));
  }
}

TEST_F(StateRecord, VelocityIsStoredAndStagedAsBothTriples) {
  // The order is easy to swap: the first triple is what kelvane_get_velocity_aux returns, the
  // second what kelvane_get_velocity returns. The second is also split when staged, with its third
  // component apart from the other two.
  kelvane_set_velocity({1.0f, 2.0f, 3.0f}, {10.0f, -20.0f, 30.0f});
  EXPECT_EQ(std::vector<float>(kelvane_get_velocity(), kelvane_get_velocity() + 3),
            (std::vector<float>{10.0f, -20.0f, 30.0f}));
  EXPECT_EQ(std::vector<float>(kelvane_get_velocity_aux(), kelvane_get_velocity_aux() + 3),
            (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(staged_float(0, 28), 10.0f);
  EXPECT_EQ(staged_float(0, 32), -20.0f);
  EXPECT_EQ(staged_float(10, 8), 30.0f);
  EXPECT_EQ(staged_float(13, 52), 1.0f);
  EXPECT_EQ(staged_float(13, 56), 2.0f);
  EXPECT_EQ(staged_float(13, 60), 3.0f);
}

TEST_F(StateRecord, AnglesGoToTheNavdataInMillidegreesTruncated) {
  const float angles[3] = {0.1f, -0.2f, 3.0f};
  kelvane_set_angles(angles);
  // Radians times 180000 / pi, cut towards zero: -11459.156 becomes -11459, where rounding down
  // would give -11460.
  EXPECT_EQ(staged_float(0, 12), 5729.0f);    // 5729.578
  EXPECT_EQ(staged_float(0, 16), -11459.0f);  // -11459.156
  EXPECT_EQ(staged_float(0, 20), 171887.0f);  // 171887.34
  // The sum of the squares of the first two angles, 0.01 + 0.04; the third does not enter.
  EXPECT_FLOAT_EQ(kelvane_state_record.tilt2, 0.05f);
  EXPECT_EQ(std::memcmp(kelvane_state_record.euler_angles, angles, sizeof angles), 0);

  // Values no 32-bit integer can hold still have a defined result: NaN gives 0 and the others stop
  // at the integer limits. The upper limit, 2147483647, has no exact float and reads as
  // 2147483648.
  const float wild[3] = {std::numeric_limits<float>::quiet_NaN(), 1.0e30f, -1.0e30f};
  kelvane_set_angles(wild);
  EXPECT_EQ(staged_float(0, 12), 0.0f);
  EXPECT_EQ(staged_float(0, 16), 2147483648.0f);
  EXPECT_EQ(staged_float(0, 20), -2147483648.0f);
}

TEST_F(StateRecord, PlainSettersAndHooks) {
  kelvane_set_pol(1, -2, 3, -4, 5);
  EXPECT_EQ(std::vector<int32_t>(kelvane_get_pol(), kelvane_get_pol() + 5),
            (std::vector<int32_t>{1, -2, 3, -4, 5}));
  kelvane_set_ultrasound_word(0x1234);
  EXPECT_EQ(kelvane_get_ultrasound_word(), 0x1234);
  const float sum[3] = {0.5f, -0.5f, 2.0f};
  kelvane_set_gyro_sum(sum, 77);
  EXPECT_EQ(kelvane_state_record.gyro_sum_count, 77u);
  EXPECT_EQ(std::memcmp(kelvane_state_record.gyro_sum, sum, sizeof sum), 0);
  EXPECT_EQ(kelvane_visp_hook(-9), -9);
  EXPECT_EQ(kelvane_viso_hook(12), 12);
  EXPECT_EQ(kelvane_nop_print("%s %d", "ignored", 1), 0);
}

TEST(VisionRecords, ExistFromStartWithNothingPublished) {
  // Asserted rather than expected, because the checks below dereference both pointers.
  ASSERT_NE(kelvane_get_vision_record(), nullptr);
  ASSERT_NE(kelvane_get_detection_record(), nullptr);
  EXPECT_EQ(kelvane_get_vision_record()->valid, 0);
  EXPECT_EQ(kelvane_get_vision_record()->published_speed[0], 0.0f);
  EXPECT_EQ(kelvane_get_detection_record()->count, 0);
}

// The only test that counts the watchdog, so its value at load is still there.
TEST(ComWatchdog, StartsPastTheShortLimitAndRestartsFromZero) {
  // The tick returns the count after adding one, so the first tick after a reset gives 1 and not
  // 0.
  EXPECT_EQ(kelvane_com_watchdog_tick(), kComWatchdogTicksAtLoad + 1);
  kelvane_reset_com_watchdog();
  EXPECT_EQ(kelvane_com_watchdog_tick(), 1u);
  EXPECT_EQ(kelvane_com_watchdog_tick(), 2u);
}

// Gives each test an empty data directory, a new mailbox and four blank flash requests. No flash
// manager thread is started here, so a request stays pending until the test calls
// flashmgr_serve_next.
class Calibration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A board's flash has its data directory; the test's board root starts
    // empty.
    const std::filesystem::path data(board_path("/data").c_str());
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    ASSERT_EQ(flashmgr_mailbox_create(), 0);
    // Just the type, status and payload are reset. The mutex and condition in the same struct are
    // left alone, as clearing them bytewise could break them.
    for (flash_request_t* r : requests()) {
      r->type = 0;
      r->status = 0;
      std::memset(&r->payload, 0, sizeof r->payload);
    }
    config_set_flight_without_shell(0);
  }
  void TearDown() override {
    // Some tests end with a save still unserved; with a mailbox per test it cannot be answered in
    // the next one.
    flashmgr_mailbox_destroy();
    config_set_flight_without_shell(0);
  }
  static std::vector<flash_request_t*> requests() {
    kelvane_state_record_t& r = kelvane_state_record;
    return {&r.user_trims, &r.factory_trims, &r.accs_infos, &r.factory_accs_infos};
  }
  // Copies the full size of the payload, so words must hold at least kTrimsWords floats. The
  // status is untouched and has to be set separately for the trims to count as loaded.
  static void set_trims(flash_request_t& r, std::vector<float> words) {
    std::memcpy(r.payload.trims, words.data(), sizeof r.payload.trims);
  }
  static std::vector<float> trims_of(const flash_request_t& r) {
    return std::vector<float>(r.payload.trims, r.payload.trims + kTrimsWords);
  }
  static std::vector<float> accs_of(const flash_request_t& r) {
    return std::vector<float>(r.payload.accs, r.payload.accs + kAccsWords);
  }
  // The floats of a flash file, little-endian.
  static std::vector<float> file_floats(const char* path, size_t count) {
    std::vector<uint8_t> bytes(count * 4);
    if (flash_read_file(path, bytes.data(), bytes.size()) != 0) {
      ADD_FAILURE() << path << " not readable";
      // The empty result also makes the caller's comparison fail, so an unreadable file cannot
      // pass for a match.
      return {};
    }
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
      // The top byte is widened to unsigned first, because shifting it by 24 as a signed int could
      // reach the sign bit.
      uint32_t w = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                   static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
      values[i] = std::bit_cast<float>(w);
    }
    return values;
  }
};

TEST_F(Calibration, GazFeedForwardOutsideItsBandReadsAsTheDefault) {
  struct Case {
    float stored;
    float read;
  };
  // The band from 130 to 175 includes both ends. NaN needs its own case because it compares false
  // with either limit, so a test for "below or above" would let it through.
  for (const Case& c :
       {Case{129.9f, 155.0f}, Case{175.1f, 155.0f}, Case{130.0f, 130.0f}, Case{175.0f, 175.0f},
        Case{std::numeric_limits<float>::quiet_NaN(), 155.0f}}) {
    kelvane_state_record.user_trims.status = kFlashLoaded;
    set_trims(kelvane_state_record.user_trims, {1.0f, 2.0f, 3.0f, c.stored, 140.0f});
    float trims[3];
    float gaz = 0.0f;
    kelvane_get_trims(trims, &gaz);
    EXPECT_EQ(gaz, c.read) << c.stored;
    // Reading also repairs the record: the default replaces the bad value in the payload, not just
    // in the result.
    EXPECT_EQ(kelvane_state_record.user_trims.payload.trims[kTrimsGazWithShell], c.read);
    EXPECT_EQ(std::vector<float>(trims, trims + 3), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  }
}

TEST_F(Calibration, TrimsComeFromTheUserRecordOnlyWhenLoaded) {
  set_trims(kelvane_state_record.user_trims, {1.0f, 1.0f, 1.0f, 140.0f, 150.0f});
  set_trims(kelvane_state_record.factory_trims, {2.0f, 2.0f, 2.0f, 160.0f, 170.0f});
  float trims[3];
  float gaz = 0.0f;
  // Even kFlashSaved does not count as loaded, so after a save the getter falls back to the
  // factory trims.
  for (int32_t status : {0, kFlashLoadPending, kFlashLoadFailed, kFlashSaved}) {
    kelvane_state_record.user_trims.status = status;
    kelvane_get_trims(trims, &gaz);
    EXPECT_EQ(trims[0], 2.0f) << status;
    EXPECT_EQ(gaz, 160.0f) << status;
  }
  kelvane_state_record.user_trims.status = kFlashLoaded;
  kelvane_get_trims(trims, &gaz);
  EXPECT_EQ(trims[0], 1.0f);
  EXPECT_EQ(gaz, 140.0f);
  // Flying without the hull reads the other slot.
  config_set_flight_without_shell(1);
  kelvane_get_trims(trims, &gaz);
  EXPECT_EQ(gaz, 150.0f);
  // The factory status is still 0 here: this getter reads the payload whatever the status, but
  // follows the same choice of slot.
  kelvane_get_factory_trims(trims, &gaz);
  EXPECT_EQ(trims[0], 2.0f);
  EXPECT_EQ(gaz, 170.0f);
}

TEST_F(Calibration, FirstTrimsLearntAreSavedAsUserAndFactoryTrims) {
  // Selects the last slot for the feed-forward value, so the slot before it stays 0 in the
  // expected trims.
  config_set_flight_without_shell(1);
  const float trims[3] = {0.01f, -0.02f, 0.5f};
  kelvane_set_trims(trims, 148.5f);
  EXPECT_EQ(kelvane_state_record.user_trims.type, kFlashSaveTrims);
  EXPECT_EQ(kelvane_state_record.user_trims.status, kFlashSavePending);
  EXPECT_EQ(kelvane_state_record.factory_trims.type, kFlashSaveFactTrims);
  EXPECT_EQ(kelvane_state_record.factory_trims.status, kFlashSavePending);
  // One call answers one request, and the setter posted two, user and factory.
  ASSERT_EQ(flashmgr_serve_next(), 0);
  ASSERT_EQ(flashmgr_serve_next(), 0);
  const std::vector<float> expected{0.01f, -0.02f, 0.5f, 0.0f, 148.5f};
  EXPECT_EQ(file_floats("/data/trims.bin", 5), expected);
  EXPECT_EQ(file_floats("/data/fact_trims.bin", 5), expected);
  EXPECT_EQ(kelvane_state_record.factory_trims.status, kFlashSaved);

  // Once the factory trims are stored they stay as they are.
  const float later[3] = {0.1f, 0.1f, 0.1f};
  kelvane_set_trims(later, 152.0f);
  EXPECT_EQ(kelvane_state_record.factory_trims.status, kFlashSaved);
  EXPECT_EQ(trims_of(kelvane_state_record.factory_trims), expected);
  EXPECT_EQ(trims_of(kelvane_state_record.user_trims),
            (std::vector<float>{0.1f, 0.1f, 0.1f, 0.0f, 152.0f}));
  // A single request is waiting this time, because the second call posted no factory save.
  ASSERT_EQ(flashmgr_serve_next(), 0);
  EXPECT_EQ(file_floats("/data/fact_trims.bin", 5), expected);
}

TEST_F(Calibration, FlatTrimAnglesAreLimitedInBothRecords) {
  float angles[3] = {200.0f, -200.0f, -900.0f};
  // The first two angles are held within 174.5329 either way, while the third passes unlimited.
  // The limits are applied to the caller's array too, so it cannot be const.
  kelvane_set_accs_infos(angles);
  const std::vector<float> limited{174.5329f, -174.5329f, -900.0f};
  EXPECT_EQ(std::vector<float>(angles, angles + 3), limited);
  EXPECT_EQ(accs_of(kelvane_state_record.accs_infos), limited);
  EXPECT_EQ(accs_of(kelvane_state_record.factory_accs_infos), limited);
  EXPECT_EQ(kelvane_state_record.accs_infos.type, kFlashSaveAccs);
  EXPECT_EQ(kelvane_state_record.factory_accs_infos.type, kFlashSaveFactAccs);
  ASSERT_EQ(flashmgr_serve_next(), 0);
  ASSERT_EQ(flashmgr_serve_next(), 0);
  EXPECT_EQ(file_floats("/data/accs_infos.bin", 3), limited);

  float inside[3] = {-174.0f, 3.0f, 0.25f};
  // The factory record was written above, so this call changes the user record and leaves the
  // factory one with the first angles.
  kelvane_set_accs_infos(inside);
  EXPECT_EQ(accs_of(kelvane_state_record.accs_infos), (std::vector<float>{-174.0f, 3.0f, 0.25f}));
  EXPECT_EQ(accs_of(kelvane_state_record.factory_accs_infos), limited);
}

TEST_F(Calibration, FlatTrimReadsTheLoadedRecordOrZeros) {
  kelvane_state_record.accs_infos.payload.accs[0] = 5.0f;
  kelvane_state_record.factory_accs_infos.payload.accs[0] = 6.0f;
  float out[3] = {9.0f, 9.0f, 9.0f};
  // With neither record loaded the caller gets zeros, and the call also zeroes the factory
  // payload, as the 6.0f set above shows. The user payload is kept: its 5.0f is read further down.
  kelvane_get_accs_infos(out);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(kelvane_state_record.factory_accs_infos.payload.accs[0], 0.0f);

  // Set again because the call above wiped it. From here the factory record answers until the user
  // record is loaded, which then takes precedence.
  kelvane_state_record.factory_accs_infos.payload.accs[0] = 6.0f;
  kelvane_state_record.factory_accs_infos.status = kFlashLoaded;
  kelvane_get_accs_infos(out);
  EXPECT_EQ(out[0], 6.0f);
  kelvane_state_record.accs_infos.status = kFlashLoaded;
  kelvane_get_accs_infos(out);
  EXPECT_EQ(out[0], 5.0f);
  kelvane_get_factory_accs_infos(out);
  EXPECT_EQ(out[0], 6.0f);
}

TEST_F(Calibration, SwapKeepsTheTrimsAndWritesThemBack) {
  kelvane_state_record.user_trims.status = kFlashLoaded;
  kelvane_state_record.factory_trims.status = kFlashLoaded;
  set_trims(kelvane_state_record.user_trims, {1.0f, 2.0f, 3.0f, 150.0f, 0.0f});
  // An argument of 0 puts the user trims aside, and 1 brings them back and requests a save. The
  // sevens written in between stand for trims changed meanwhile, and must be gone afterwards.
  kelvane_swap_trims(0);
  set_trims(kelvane_state_record.user_trims, {7.0f, 7.0f, 7.0f, 160.0f, 0.0f});
  kelvane_swap_trims(1);
  EXPECT_EQ(trims_of(kelvane_state_record.user_trims),
            (std::vector<float>{1.0f, 2.0f, 3.0f, 150.0f, 0.0f}));
  EXPECT_EQ(kelvane_state_record.user_trims.type, kFlashSaveTrims);
  // The factory trims take no part in the swap, so no save is requested for them.
  EXPECT_EQ(kelvane_state_record.factory_trims.status, kFlashLoaded);
}

// The Acquisition thread waits on the user trims' condition until the flash
// manager has answered their load.
TEST_F(Calibration, UserTrimsLoadWakesItsWaiter) {
  flash_request_t& trims = kelvane_state_record.user_trims;
  ASSERT_EQ(flashmgr_request_load_trims(&trims), 0);
  int waited = -1;
  std::atomic<bool> holding{false};
  std::thread waiter([&] {
    sup_mutex_lock(&trims.mutex);
    // Raised with the mutex already held, so once the main thread sees it, the answer cannot be
    // stored until the waiter is inside its wait.
    holding = true;
    if (trims.status == kFlashLoadPending) {
      waited = sup_cond_wait(&trims.cond);
    }
    sup_mutex_unlock(&trims.mutex);
  });
  // The answer is stored under the mutex, which the waiter gives up only
  // inside its wait: the signal cannot come before the wait.
  while (!holding) {
    std::this_thread::yield();
  }
  ASSERT_EQ(flashmgr_serve_next(), 0);
  waiter.join();
  // This would still be -1 if the waiter had found the load already answered and skipped the wait.
  EXPECT_EQ(waited, 0);
  // The data directory is empty, so the load need not succeed; what matters is that the request
  // has been answered.
  EXPECT_NE(trims.status, kFlashLoadPending);
}

TEST(NumVersionSoft, CopiesAtMostSixtyThreeBytesAndTerminates) {
  // Held as a copy, so the later comparison shows whether the long version text ran over into the
  // build date.
  const std::string before_next(config_get_soft_build_date());
  EXPECT_EQ(config_set_num_version_soft(nullptr), -1);
  EXPECT_EQ(config_set_num_version_soft("2.5.1"), 0);
  EXPECT_STREQ(config_get_num_version_soft(), "2.5.1");
  const std::string longer(100, 'v');
  // A text that is too long is cut to 63 bytes and still reported as success; a null pointer alone
  // gives -1 here.
  EXPECT_EQ(config_set_num_version_soft(longer.c_str()), 0);
  EXPECT_EQ(std::string(config_get_num_version_soft()), std::string(63, 'v'));
  EXPECT_EQ(std::string(config_get_soft_build_date()), before_next);
  // The version text is shared by the whole process, so it is put back for later tests.
  config_set_num_version_soft(kKelvaneVersionText);
}

}  // namespace
