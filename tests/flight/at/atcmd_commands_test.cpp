// The commands as a client sends them: datagrams through the command port's
// receive callback, the codec thread, the handlers, and the effects in the
// modules they reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "flight/animations/animations.h"
#include "flight/at/atcmd.h"
#include "flight/control/control_context.h"
#include "flight/estimation/estimation.h"
#include "flight/main/control_port/control_port.h"
#include "flight/main/leds/leds.h"
#include "flight/state/kelvane_state.h"
#include "flight/states/ctrl_states.h"
#include "flight/ui/ui.h"
#include "platform/config/config_store.h"
#include "platform/os/sup_sync.h"
#include "programs/kelvane/config/config_table.h"
#include "tests/flight/at/atcmd_loop.h"
#include "tests/platform/atcodec/atcodec_test_support.h"
#include "tests/platform/flash/flash_test_support.h"

// The control port's AT*CTRL entry, recorded: the port itself has its own tests.
namespace {
struct CtrlCall {
  int32_t mode;
  uint32_t size;
};
std::vector<CtrlCall>& ctrl_calls() {
  static std::vector<CtrlCall> calls;
  return calls;
}
}  // namespace

// Needs external linkage, hence its place outside the anonymous namespace: the AT*CTRL handler's
// call has to resolve to this definition.
int control_port_set_mode(int32_t mode, uint32_t size) {
  ctrl_calls().push_back({mode, size});
  return 0;
}

namespace {

using atcmd_test::AtcmdLoop;

// Float arguments travel as the decimal value of their bit pattern, read as a signed 32-bit
// integer: 0.25f is 0x3E800000 and is sent as 1048576000, -0.25f is 0xBE800000 and is sent as
// -1098907648.
constexpr uint32_t kOne = 0x3F800000;      // 1.0f
constexpr uint32_t kTwo = 0x40000000;      // 2.0f
constexpr uint32_t kQuarter = 0x3E800000;  // 0.25f
constexpr uint32_t kMinusQuarter = 0xBE800000;
constexpr uint32_t kTagScale = 0x41600000;  // 14.0f
constexpr int32_t kRefWithStart = static_cast<int32_t>(kUiNeutralWord | (1u << kUiStartBit));

// What the video side was asked to do.
struct VideoCall {
  int32_t pipeline;
  int32_t stage;
  int32_t message;
  int32_t parameter;
  int32_t value;  // the word behind the data pointer, -1 without one
};
struct CameraCall {
  int32_t type;
  int32_t parameter;
};
struct VideoRecord {
  std::vector<VideoCall> posts;
  std::vector<CameraCall> cameras;
  std::vector<int32_t> color;
};
VideoRecord& video() {
  static VideoRecord record;
  return record;
}

// Reads the word during the call, so the record does not depend on how long the caller keeps the
// data alive.
int32_t fake_post(int32_t pipeline, int32_t stage, int32_t message, int32_t parameter, void* data) {
  const int32_t value = data != nullptr ? *static_cast<int32_t*>(data) : -1;
  video().posts.push_back({pipeline, stage, message, parameter, value});
  return 0;
}
int32_t fake_camera(int32_t type, int32_t parameter) {
  video().cameras.push_back({type, parameter});
  return 0;
}
void fake_color(int32_t enabled) {
  video().color.push_back(enabled);
}
constexpr atcmd_video_links_t kFakeVideo{fake_post, fake_camera, fake_color};

// The format must hold exactly one %u, which takes the sequence number; text past 255 characters
// would be cut without notice.
std::string line(const char* format, uint32_t seq) {
  char text[256];
  std::snprintf(text, sizeof text, format, seq);
  return text;
}

std::vector<int32_t> pol() {
  const int32_t* p = kelvane_get_pol();
  return {p[0], p[1], p[2], p[3], p[4]};
}

void drain_priority_leds() {
  led_request_t request{};
  while (sup_mbox2_tryget(&leds_mailboxes()->priority, &request) == 0) {
  }
}

// Puts the whole command path under test: a datagram goes in through loop_, the codec thread
// decodes it, and its handler writes to the real modules, except for the video side and AT*CTRL,
// which are recorded. The modules keep their state in globals, so SetUp resets the configuration
// record, the LED mailbox and the recorders.
class AtcmdCommandsTest : public flash_test::FlashRootTest {
 protected:
  void SetUp() override {
    FlashRootTest::SetUp();
    ASSERT_EQ(syslog_init(), 0);
    config_record = kConfigRecordDefaults;
    // No sensor board here: a board firmware without the ultrasound rate
    // command keeps the binding from waiting for its link.
    config_record.pic_version = 0;
    ::testing::internal::CaptureStdout();
    // The store comes before the record bound to it, and the record already holds its defaults by
    // then.
    ASSERT_EQ(config_init(0), 0);
    ASSERT_EQ(config_bind_record(&config_record), 0);
    // Lets flash work queued so far finish; a test further down expects none pending at its start.
    flash_test::serve_waiting();
    ASSERT_EQ(leds_mailboxes_create(leds_mailboxes()), 0);
    drain_priority_leds();
    video() = VideoRecord{};
    ctrl_calls().clear();
    atcmd_set_video_links(&kFakeVideo);
    loop_.start();
    ::testing::internal::GetCapturedStdout();
    connect();
  }
  void TearDown() override {
    // Stopped first, so that no handler is running when the video links and the flash root go
    // away.
    loop_.stop();
    atcmd_set_video_links(nullptr);
    FlashRootTest::TearDown();
  }

  // A client's first datagram, or its return after two seconds of silence.
  void connect() {
    // The pair sets the last accepted sequence number back to 0, which lets a test count from 1
    // again.
    atcmd_server_event(&listener_, &client_, kVpComEventDisconnect, nullptr);
    atcmd_server_event(&listener_, &client_, kVpComEventConnect, vp_com_udp_write);
  }

  // The tests read the effects right after this call, so they depend on it returning once the
  // datagram has been carried out.
  void send(const std::string& datagram) { loop_.send(datagram); }

  AtcmdLoop loop_;
  vp_com_socket_t listener_{};
  vp_com_socket_t client_{};
};

// One row per command: the line (with the sequence number as %u), what the
// target looks like before, and whether the command reached it. Rows without
// a visible effect are checked through their sequence number alone.
struct CommandCase {
  // prepare has to leave applied false, because applied is checked first after a stale line and
  // again after a fresh one. A null applied marks a command with no visible effect; prepare is
  // called without a check and may not be null.
  const char* name;
  const char* format;
  void (*prepare)();
  bool (*applied)();
};

void nothing() {}

// The Ref argument 290718208 is 0x11540200: the neutral word 0x11540000 with bit 9, the start bit,
// set.
const CommandCase kCommandCases[] = {
    {"Ref", "AT*REF=%u,290718208\r", [] { ui_decode_input(kUiNeutralWord); },
     [] { return ui_get_start() == 1 && kelvane_state_test(STATE_START) != 0; }},
    {"Pmode", "AT*PMODE=%u,1\r", nothing, nullptr},
    {"Misc", "AT*MISC=%u,2,21,2001,3001\r", [] { ui_set_misc(0, 20, 2000, 3000); },
     [] {
       return ui_get_misc_b() == 21 && ui_get_misc_c() == 2001 && ui_get_misc_d() == 3001 &&
              kelvane_state_test(STATE_ALTITUDE_OK) != 0 &&
              kelvane_state_test(STATE_CAMERA_VELOCITY) != 0;
     }},
    {"Gain", "AT*GAIN=%u,1024,2048,3072,4096,5120,6144,7168,8192,9216,32768,16384\r",
     [] { control_gains = control_gains_t{}; },
     [] {
       // The first three gains checked are divided by 1024 (2048 gives 2.0, 9216 gives 9.0), the
       // last two by 32768: 32768 gives 1.0 and 16384 gives 0.5.
       return control_gains.pq_kp == 1.0f && control_gains.r_kp == 2.0f &&
              control_gains.vz_ki == 9.0f && control_gains.hov_kp == 1.0f &&
              control_gains.hov_ki == 0.5f;
     }},
    {"Anim", "AT*ANIM=%u,3,2\r", [] { anim_start(0, 0); },
     [] { return anim_get_type() == 3 && anim_get_duration() == 2; }},
    {"Visp", "AT*VISP=%u,1,2,3,4,5,6,7,8,9\r", nothing, nullptr},
    {"Viso", "AT*VISO=%u,1\r", nothing, nullptr},
    {"Cap", "AT*CAP=%u\r", nothing,
     [] {
       return video().posts.size() == 1 && video().posts[0].pipeline == kAtcmdPipelineDownward &&
              video().posts[0].stage == 1 && video().posts[0].message == 0 &&
              video().posts[0].parameter == 0 && video().posts[0].value == -1;
     }},
    {"Zap", "AT*ZAP=%u,2\r", nothing,
     [] {
       // The channel arrives through the data pointer, while the parameter word stays 0.
       return video().posts.size() == 1 && video().posts[0].pipeline == kAtcmdPipelineFront &&
              video().posts[0].stage == 5 && video().posts[0].message == 7 &&
              video().posts[0].parameter == 0 && video().posts[0].value == 2;
     }},
    {"Cad", "AT*CAD=%u,2,1096810496\r", nothing,
     [] {
       // The second argument is passed on as raw bits, 14.0f being 1096810496, and type 2 also
       // switches the colour link on.
       return video().cameras.size() == 1 && video().cameras[0].type == 2 &&
              static_cast<uint32_t>(video().cameras[0].parameter) == kTagScale &&
              video().color == std::vector<int32_t>{1};
     }},
    {"Ftrim", "AT*FTRIM=%u\r", [] { est_module_state.flat_trim_request = 0; },
     [] { return est_module_state.flat_trim_request == 1; }},
    {"Mtrim", "AT*MTRIM=%u,1065353216,1073741824,0\r",
     [] {
       // Manual trim is switched on before the command; clearing both words makes applied false
       // until it acts.
       config_set_manual_trim(1);
       est_module_state.manual_trims[0] = 0;
       est_module_state.manual_trims[1] = 0;
     },
     [] {
       return est_module_state.manual_trims[0] == kOne && est_module_state.manual_trims[1] == kTwo;
     }},
    {"Pol", "AT*POL=%u,1,2,3,4,5\r", [] { kelvane_set_pol(0, 0, 0, 0, 0); },
     [] {
       return pol() == std::vector<int32_t>{1, 2, 3, 4, 5};
     }},
    {"Pcmd", "AT*PCMD=%u,1,1048576000,-1098907648,0,0\r",
     [] {
       control_pcmd.roll = 0;
       control_pcmd.pitch = 0;
     },
     [] { return control_pcmd.roll == kQuarter && control_pcmd.pitch == kMinusQuarter; }},
    {"Config", "AT*CONFIG=%u,\"general:navdata_demo\",\"TRUE\"\r",
     [] { config_record.navdata_demo = 0; }, [] { return config_record.navdata_demo == 1; }},
    {"Ctrl", "AT*CTRL=%u,3,1000\r", nothing,
     [] {
       return ctrl_calls().size() == 1 && ctrl_calls()[0].mode == 3 && ctrl_calls()[0].size == 1000;
     }},
    {"Led", "AT*LED=%u,2,1073741824,3\r", drain_priority_leds,
     [] {
       // Takes the request out of the mailbox, so it can be seen once: the stale line must have
       // left none, the fresh one must have left this.
       led_request_t request{};
       return sup_mbox2_tryget(&leds_mailboxes()->priority, &request) == 0 && request.index == 2;
     }},
    {"Comwdg", "AT*COMWDG=%u\r", [] { kelvane_state_set(STATE_COM_WATCHDOG, 1); },
     [] { return kelvane_state_test(STATE_COM_WATCHDOG) == 0; }},
    {"Pwm", "AT*PWM=%u,10,0,0,0\r", [] { ctrl_set_state(kCtrlStateInit); },
     [] { return ctrl_get_state() == kCtrlStatePwm; }},
    {"Aflight", "AT*AFLIGHT=%u,1\r", [] { config_set_autonomous_flight(0); },
     [] { return config_record.autonomous_flight == 1; }},
};

class AtcmdEveryCommandTest : public AtcmdCommandsTest,
                              public ::testing::WithParamInterface<CommandCase> {};

// The probe that shows a number was taken: an AT*POL with the same number
// must be dropped.
constexpr char kPolProbe[] = "AT*POL=%u,9,9,9,9,9\r";

// Sends the command with 0, which must do nothing, then with 1, which must act. That 1 was
// consumed shows in a probe with the same number being dropped; a probe with 2 then shows that the
// codec still serves lines.
TEST_P(AtcmdEveryCommandTest, ActsOnlyOnANewerSequenceNumber) {
  const CommandCase& c = GetParam();
  c.prepare();
  // Right after a connect the last accepted number is 0: 0 is not newer.
  send(line(c.format, 0));
  if (c.applied != nullptr) {
    EXPECT_FALSE(c.applied()) << "acted on a stale number";
  }
  send(line(c.format, 1));
  if (c.applied != nullptr) {
    EXPECT_TRUE(c.applied()) << "did not act";
  }
  // Cleared because the Pol row has just written these words itself, and an earlier row may have
  // left the probe's nines.
  kelvane_set_pol(0, 0, 0, 0, 0);
  send(line(kPolProbe, 1));
  EXPECT_EQ(pol(), (std::vector<int32_t>{0, 0, 0, 0, 0})) << "the number was not taken";
  send(line(kPolProbe, 2));
  EXPECT_EQ(pol(), (std::vector<int32_t>{9, 9, 9, 9, 9}));
}

INSTANTIATE_TEST_SUITE_P(Commands, AtcmdEveryCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& row) {
                           // Becomes part of the test's name, so the row names are limited to
                           // letters, digits and underscores, without repeats.
                           return std::string(row.param.name);
                         });

TEST(AtcmdCommandTable, RegistersTheTwentyTemplatesInProtocolOrder) {
  const std::vector<std::string> expected(atcodec_test::kFlightTemplates.begin(),
                                          atcodec_test::kFlightTemplates.end());
  std::vector<std::string> registered;
  for (const atcmd_command_t& command : kAtcmdCommands) {
    registered.emplace_back(command.templ);
    EXPECT_NE(command.handler, nullptr) << command.templ;
  }
  EXPECT_EQ(registered, expected);
}

TEST_F(AtcmdCommandsTest, RegistrationGivesEachCommandAndBothRepliesAnId) {
  const atcmd_message_ids_t* ids = atcmd_message_ids();
  ASSERT_EQ(ids->command_count, static_cast<int32_t>(kAtcmdCommandCount));
  std::vector<int32_t> seen;
  for (int32_t i = 0; i < ids->command_count; ++i) {
    EXPECT_GE(ids->commands[i], 0);
    seen.push_back(ids->commands[i]);
  }
  seen.push_back(ids->ok);
  seen.push_back(ids->error);
  std::sort(seen.begin(), seen.end());
  // adjacent_find compares neighbours only, which catches every duplicate because the ids are
  // sorted first.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two share a leaf";
  EXPECT_GE(ids->ok, 0);
  EXPECT_GE(ids->error, 0);
  EXPECT_NE(kelvane_state_test(STATE_ATCODEC_ON), 0);
}

// --- The sequence-number rule ---

TEST_F(AtcmdCommandsTest, ARepeatedNumberIsDroppedAndTheNextOneCarriedOut) {
  send("AT*PCMD=5,1,1048576000,0,0,0\r");
  ASSERT_EQ(control_pcmd.roll, kQuarter);
  // Same number with the opposite value, so acting on it would show in roll.
  send("AT*PCMD=5,1,-1098907648,0,0,0\r");
  EXPECT_EQ(control_pcmd.roll, kQuarter);
  send("AT*PCMD=6,1,-1098907648,0,0,0\r");
  EXPECT_EQ(control_pcmd.roll, kMinusQuarter);
}

TEST_F(AtcmdCommandsTest, OneCounterServesEveryCommand) {
  send("AT*POL=7,1,1,1,1,1\r");
  // The PCMD below is the first of its kind in this test, yet its 6 is behind the 7 that POL took;
  // a counter per command would have let it through.
  control_pcmd.roll = 0;
  send("AT*PCMD=6,1,1048576000,0,0,0\r");
  EXPECT_EQ(control_pcmd.roll, 0u);
}

TEST_F(AtcmdCommandsTest, NumbersCompareAsUnsigned32Bit) {
  // 0x7FFFFFFF, the largest signed value. The next number is one above it as unsigned but the
  // smallest as signed, so a signed comparison would drop it.
  send("AT*POL=2147483647,1,1,1,1,1\r");
  // 0x80000000, written as a client's signed %d.
  send("AT*POL=-2147483648,2,2,2,2,2\r");
  EXPECT_EQ(pol()[0], 2);
  // Written unsigned it is the same number: not newer.
  send("AT*POL=2147483648,3,3,3,3,3\r");
  EXPECT_EQ(pol()[0], 2);
  send("AT*POL=5,4,4,4,4,4\r");
  EXPECT_EQ(pol()[0], 2);
}

TEST_F(AtcmdCommandsTest, TheLargestNumberHoldsUntilTheClientConnectsAgain) {
  // -1 is read as 0xFFFFFFFF, so the unsigned 4294967295 further down is a repeat.
  send("AT*POL=-1,1,1,1,1,1\r");
  ASSERT_EQ(pol()[0], 1);
  // Nothing is above 0xFFFFFFFF, and a wrapped count starts low.
  send("AT*POL=4294967295,2,2,2,2,2\r");
  send("AT*POL=1,3,3,3,3,3\r");
  EXPECT_EQ(pol()[0], 1);
  // Two seconds of silence disconnect every client; the next datagram connects.
  connect();
  send("AT*POL=1,4,4,4,4,4\r");
  EXPECT_EQ(pol()[0], 4);
}

TEST_F(AtcmdCommandsTest, AStaleRefStillFeedsTheWatchdogButLeavesTheInput) {
  send("AT*REF=10,290718208\r");
  ASSERT_EQ(ui_get_start(), 1);
  // Handler on its own: the receive callback feeds the watchdog for any datagram.
  kelvane_com_watchdog_tick();
  kelvane_com_watchdog_tick();
  // Big-endian words. The neutral word has the start bit clear, so taking it would bring
  // ui_get_start back to 0; number 10 is a repeat and the input stays.
  uint8_t decoded[8] = {0, 0, 0, 10, 0x11, 0x54, 0x00, 0x00};  // seq 10, neutral word
  atcodec_buffer_t args;
  atcodec_buffer_init_bounded(&args, decoded, sizeof decoded);
  // Preset to the no-message value, so the last check shows that the handler did not put a reply
  // there.
  int32_t reply_id = kAtcodecNoMessage;
  atcmd_handle_ref(&args, nullptr, &reply_id, 1);
  EXPECT_EQ(kelvane_com_watchdog_tick(), 1u);
  EXPECT_EQ(ui_get_start(), 1);
  EXPECT_EQ(reply_id, kAtcodecNoMessage) << "no command answers";
}

TEST_F(AtcmdCommandsTest, SeveralCommandsInOneDatagramRunInOrder) {
  send("AT*POL=1,1,1,1,1,1\rAT*POL=2,2,2,2,2,2\rAT*PCMD=3,1,1048576000,0,0,0\r");
  EXPECT_EQ(pol()[0], 2);
  EXPECT_EQ(control_pcmd.roll, kQuarter);
}

// --- Command details ---

TEST_F(AtcmdCommandsTest, ZapChannelsAboveThreeAskForTheNextMode) {
  send("AT*ZAP=1,7\r");
  send("AT*ZAP=2,-1\r");  // 0xFFFFFFFF, above 3 as an unsigned number
  send("AT*ZAP=3,3\r");
  ASSERT_EQ(video().posts.size(), 3u);
  EXPECT_EQ(video().posts[0].value, kAtcmdZapNext);
  EXPECT_EQ(video().posts[1].value, kAtcmdZapNext);
  EXPECT_EQ(video().posts[2].value, 3);
}

TEST_F(AtcmdCommandsTest, CadSwitchesColouredTagsOnlyForCameraTypeTwo) {
  // Camera type and parameter go out for all three, while the colour link gets 1 for type 2 and 0
  // for types 1 and 0.
  send("AT*CAD=1,1,1096810496\r");
  send("AT*CAD=2,2,1096810496\r");
  send("AT*CAD=3,0,1096810496\r");
  EXPECT_EQ(video().color, (std::vector<int32_t>{0, 1, 0}));
  ASSERT_EQ(video().cameras.size(), 3u);
  EXPECT_EQ(video().cameras[1].type, 2);
}

TEST_F(AtcmdCommandsTest, CameraCommandsDoNothingBeforeTheVideoSideIsLinked) {
  atcmd_set_video_links(nullptr);
  // AT*POL shares the datagram to show that the commands without links are skipped without holding
  // up the one behind them.
  send("AT*CAP=1\rAT*ZAP=2,1\rAT*CAD=3,2,1096810496\rAT*POL=4,4,4,4,4,4\r");
  EXPECT_TRUE(video().posts.empty());
  EXPECT_TRUE(video().cameras.empty());
  EXPECT_EQ(pol()[0], 4);
}

TEST_F(AtcmdCommandsTest, PwmOfFourZerosPutsTheControlBackToInit) {
  send("AT*PWM=1,10,20,30,40\r");
  ASSERT_EQ(ctrl_get_state(), kCtrlStatePwm);
  send("AT*PWM=2,0,0,0,0\r");
  EXPECT_EQ(ctrl_get_state(), kCtrlStateInit);
}

TEST_F(AtcmdCommandsTest, ComwdgWithTheBitClearOnlyTakesItsNumber) {
  kelvane_state_set(STATE_COM_WATCHDOG, 1);
  send("AT*COMWDG=1\r");
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 0);
  EXPECT_NE(flash_test::trace_text().find("  Mobile reconnection - Resetting com watchdog\n"),
            std::string::npos);
  flash_test::trace_text().clear();
  send("AT*COMWDG=2\r");
  EXPECT_EQ(kelvane_state_test(STATE_COM_WATCHDOG), 0);
  EXPECT_EQ(flash_test::trace_text().find("Mobile reconnection"), std::string::npos);
  // Number 2 again: it is dropped if AT*COMWDG consumed it although it had nothing to do.
  send("AT*POL=2,9,9,9,9,9\r");
  EXPECT_NE(pol()[0], 9) << "AT*COMWDG did not take its number";
}

TEST_F(AtcmdCommandsTest, AflightFollowsItsFlag) {
  send("AT*AFLIGHT=1,5\r");
  EXPECT_EQ(config_record.autonomous_flight, 1);
  send("AT*AFLIGHT=2,0\r");
  EXPECT_EQ(config_record.autonomous_flight, 0);
}

TEST_F(AtcmdCommandsTest, ConfigOfAClientKeyIsSetAndQueuedForSaving) {
  ASSERT_EQ(flashmgr_pending_count(), 0);
  send("AT*CONFIG=1,\"general:navdata_demo\",\"TRUE\"\r");
  EXPECT_EQ(config_record.navdata_demo, 1);
  EXPECT_EQ(flashmgr_pending_count(), 1);
  EXPECT_NE(flash_test::trace_text().find(
                "  Setting toy's configuration for param:general:navdata_demo with value:TRUE\n"),
            std::string::npos)
      << flash_test::trace_text();
}

TEST_F(AtcmdCommandsTest, ConfigOfAProgramKeyIsRefusedWithTheExactText) {
  send("AT*CONFIG=1,\"general:vbat_min\",\"5\"\r");
  // 9000 is the default from SetUp, so a refused key changes neither the record nor the flash
  // queue.
  EXPECT_EQ(config_record.vbat_min, 9000);
  EXPECT_EQ(flashmgr_pending_count(), 0);
  EXPECT_NE(flash_test::trace_text().find("  No permission to set toy's configuration for "
                                          "param:general:vbat_min with value:5\n"),
            std::string::npos)
      << flash_test::trace_text();
}

TEST_F(AtcmdCommandsTest, ConfigKeysAreLookedUpAsSent) {
  send("AT*CONFIG=1,\"GENERAL:navdata_demo\",\"TRUE\"\r");
  // A difference in case alone is enough for the refusal, with the same text as for a program key.
  EXPECT_EQ(config_record.navdata_demo, 0);
  EXPECT_NE(flash_test::trace_text().find("No permission to set toy's configuration for "
                                          "param:GENERAL:navdata_demo with value:TRUE\n"),
            std::string::npos);
}

// --- Bad input ---

// Lines that match no template (each ends with its carriage return). Each is
// sent with a sequence number far above the marker's, so that one carried
// out by mistake would also make the marker stale.
const char* const kMalformedLines[] = {
    "AT*POL=1000,1,1\r",                           // too few arguments
    "AT*POL=1000,1,1,1,1,1,1\r",                   // one too many: the comma is left over
    "AT*REF=1000\r",                               // AT*REF with one argument
    "AT*PCMD=x,1,1,1,1,1\r",                       // not a number
    "AT*PCMD=1000,,1,1,1,1\r",                     // empty argument
    "at*pol=1000,1,1,1,1,1\r",                     // lower case
    "AT*NOPE=1000\r",                              // no such command
    "AT*CONFIG=1000,\"\",\"TRUE\"\r",              // empty key
    "AT*CONFIG=1000,\"general:navdata_demo\"\r",   // no value
    "AT*CONFIG=1000,general:navdata_demo,TRUE\r",  // unquoted
    "AT*POL=1000 1 1 1 1 1\r",                     // wrong separators
    "\r\r\r",                                      // empty lines
    "AT*POL=1000,1,1,1,1,1\n",                     // line feed, no carriage return
};

TEST_F(AtcmdCommandsTest, MalformedLinesAreDroppedAndTheNextLineServed) {
  // Grows by one per bad line, so it stays far below the 1000 the bad lines carry and is still
  // newer than the last marker.
  uint32_t marker = 1;
  for (const char* bad : kMalformedLines) {
    SCOPED_TRACE(bad);
    // These are what the bad lines could write to, reset so that a value from the previous round
    // cannot hide a failure: the 7 in particular has just been set.
    kelvane_set_pol(0, 0, 0, 0, 0);
    control_pcmd.roll = 0;
    config_record.navdata_demo = 0;
    // The leading carriage return ends whatever a bad line left behind.
    send(std::string(bad) + "\r" + line("AT*POL=%u,7,7,7,7,7\r", marker));
    EXPECT_EQ(pol()[0], 7) << "the line after a bad one was lost";
    EXPECT_EQ(control_pcmd.roll, 0u);
    EXPECT_EQ(config_record.navdata_demo, 0);
    ++marker;
  }
}

TEST_F(AtcmdCommandsTest, BinaryBytesAndOverlongDatagramsAreDropped) {
  const std::vector<uint8_t> binary = {0x00, 0xff, 0x01, '\r', 0x00, 'A',  'T',  '*', 0x00,
                                       'P',  'O',  'L',  '=',  '9',  '\r', 0x80, 0xfe};
  // Built from iterators, since the data holds zero bytes that would end a C string early.
  send(std::string(binary.begin(), binary.end()));
  // Longer than the receive area and the codec's read: only its head arrives,
  // a line without end that the next carriage return closes.
  send(std::string(1500, 'A') + "\r");
  // Number 1 is newer only as long as the junk before it was not taken for a command with a
  // number.
  send("\r" + line("AT*POL=%u,7,7,7,7,7\r", 1));
  EXPECT_EQ(pol()[0], 7);
}

TEST_F(AtcmdCommandsTest, RandomDatagramsNeverWedgeTheCodec) {
  // Mutated copies of real commands, so that the matcher goes deep.
  std::mt19937 random(20240611);
  // The engine's sequence is fixed by the standard, but the distribution's mapping is up to the
  // library, so a run is sure to repeat exactly only with the same one.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 150; ++i) {
    std::string datagram;
    const int lines = 1 + (i % 4);
    for (int l = 0; l < lines; ++l) {
      const CommandCase& c = kCommandCases[random() % std::size(kCommandCases)];
      // Numbers span all 32 bits, so mutated lines that remain valid may be carried out and leave
      // the last accepted number very high.
      std::string text = line(c.format, static_cast<uint32_t>(random()));
      const int edits = 1 + static_cast<int>(random() % 4);
      // The empty check guards the modulo: an erase can take the last characters, and a size of 0
      // would divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        switch (random() % 3) {
          case 0:
            text[at] = static_cast<char>(byte(random));
            break;
          case 1:
            text.erase(at, 1 + random() % 3);
            break;
          default:
            text.insert(at, 1, static_cast<char>(byte(random)));
            break;
        }
      }
      datagram += text;
    }
    // Six of the 150 rounds, 0, 25 and so on to 125, get 700 more equal bytes to stretch the line.
    if (i % 25 == 0) {
      datagram.append(700, static_cast<char>(byte(random)));
    }
    send(datagram);
  }
  // Close any line left open, so that it cannot complete into a command.
  send("\r");
  // Without the reconnect the 1 below could be stale, because a random number may have been
  // accepted.
  connect();
  kelvane_set_pol(0, 0, 0, 0, 0);
  send(line("AT*POL=%u,7,7,7,7,7\r", 1));
  EXPECT_EQ(pol()[0], 7);
}

}  // namespace
