// The pairing script runs directly with the owner's address as its one
// argument, only for a well-formed MAC address; from a thread of the system
// it also shows the pairing on the LEDs and keeps the thread's priority.
#include "flight/main/control_port/pairing.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "flight/main/leds/leds.h"
#include "platform/drivers/button_timing.h"
#include "platform/os/os_wrappers.h"
#include "tests/flight/main/control_port/control_port_test_support.h"

namespace {

using command_t = std::vector<std::string>;

// Builds the whole command as it must be recorded: the script's path, then the address as one
// separate argument. Comparing complete vectors also catches an extra argument or a shell placed
// in front.
command_t pairing_command(const char* address) {
  return {"/bin/pairing_setup.sh", address};
}

// One text and the verdict expected for it; text may be a null pointer, which has to be refused
// like any other bad address.
struct address_case {
  const char* text;
  bool well_formed;
};

class MacAddress : public ::testing::TestWithParam<address_case> {};

TEST_P(MacAddress, IsSixTwoDigitHexGroupsSeparatedByColons) {
  EXPECT_EQ(pairing_mac_well_formed(GetParam().text), GetParam().well_formed)
      << (GetParam().text != nullptr ? GetParam().text : "NULL");
}

// The refused texts each break a different rule. "0:11:22:33:44:555" has 17 characters and five
// colons just like a good address, so neither the length nor the colon count is enough; the
// position of each group has to be checked.
INSTANTIATE_TEST_SUITE_P(Texts, MacAddress,
                         ::testing::Values(address_case{"00:00:00:00:00:00", true},
                                           address_case{"a4:5E:60:cd:EF:09", true},
                                           address_case{"00:11:22:33:44", false},
                                           address_case{"00:11:22:33:44:55:66", false},
                                           address_case{"00:11:22:33:44:55 ", false},
                                           address_case{"0:11:22:33:44:555", false},
                                           address_case{"00-11-22-33-44-55", false},
                                           address_case{"00:11:22:33:44:5g", false},
                                           address_case{"00:11:22;33:44:55", false},
                                           address_case{"$(reboot)   :44:55", false},
                                           address_case{"", false}, address_case{nullptr, false}));

class Pairing : public control_port_test::BoundConfigTest {
 protected:
  // The mailboxes are reached through one shared pointer, so requests left by an earlier test
  // could still be waiting. Emptying them here means that the first request a test reads is its
  // own.
  void SetUp() override {
    BoundConfigTest::SetUp();
    ASSERT_EQ(leds_mailboxes_create(leds_mailboxes()), 0);
    drain_leds();
  }
  // Takes requests until tryget reports an empty box with a non-zero result, first from the
  // priority box and then from the background one.
  static void drain_leds() {
    led_request_t dropped{};
    while (sup_mbox2_tryget(&leds_mailboxes()->priority, &dropped) == 0) {
    }
    while (sup_mbox2_tryget(&leds_mailboxes()->background, &dropped) == 0) {
    }
  }
  static std::vector<command_t> commands() { return sim::recorded_commands(); }
};

TEST_F(Pairing, RunsTheScriptWithTheOwnersAddressAsItsOnlyArgument) {
  std::strcpy(config_record.owner_mac, "a4:5e:60:cd:ef:09");
  EXPECT_EQ(pairing_run(), 0);
  EXPECT_EQ(commands(), std::vector<command_t>{pairing_command("a4:5e:60:cd:ef:09")});
}

// The first text begins with a complete valid address, so checking only a prefix would let ";
// reboot" through. The command list is checked once after the loop and therefore covers all four
// texts.
TEST_F(Pairing, NeverPassesAnAddressThatIsNotAMacAddress) {
  for (const char* text : {"00:11:22:33:44:55; reboot", "$(reboot)", "-rf", "00:11:22:33:44"}) {
    std::strcpy(config_record.owner_mac, text);
    EXPECT_EQ(pairing_run(), -1) << text;
  }
  EXPECT_TRUE(commands().empty());
}

// Nothing here calls pairing_run: setting the key by its name has to start the script by itself,
// with the new address already in use.
TEST_F(Pairing, TheOwnerKeyRunsItWhenTheClientChangesIt) {
  EXPECT_EQ(config_remote_set("network:owner_mac", "00:26:bb:12:34:56"), 0);
  EXPECT_EQ(commands(), std::vector<command_t>{pairing_command("00:26:bb:12:34:56")});
}

TEST_F(Pairing, ReleasingTheUnpairButtonForgetsTheOwner) {
  std::strcpy(config_record.owner_mac, "00:26:bb:12:34:56");
  // Events other than a release, including the bare value 3, are accepted with 0 but must leave
  // both the owner and the command list alone.
  for (int32_t event : {kPalButtonPressed, kPalButtonLongPress, kPalButtonRepeat, 3}) {
    EXPECT_EQ(app_unpair_button(102, event, nullptr), 0) << event;
  }
  EXPECT_STREQ(config_record.owner_mac, "00:26:bb:12:34:56");
  EXPECT_TRUE(commands().empty());

  for (int32_t event : {kPalButtonReleasedLong, kPalButtonReleasedShort}) {
    // Each release starts again from a known owner and an empty command list, so the second pass
    // cannot succeed on the result of the first.
    sim::clear_recorded_commands();
    std::strcpy(config_record.owner_mac, "00:26:bb:12:34:56");
    EXPECT_EQ(app_unpair_button(102, event, nullptr), 0) << event;
    EXPECT_STREQ(config_record.owner_mac, "00:00:00:00:00:00");
    EXPECT_EQ(commands(), std::vector<command_t>{pairing_command("00:00:00:00:00:00")});
    EXPECT_EQ(config_request()->status, kFlashSavePending);
  }
}

TEST_F(Pairing, SettingTheOwnerKeepsTheFieldTerminated) {
  EXPECT_EQ(app_set_owner_mac("00:26:bb:12:34:56"), 0);
  EXPECT_STREQ(config_record.owner_mac, "00:26:bb:12:34:56");
  EXPECT_EQ(config_request()->status, kFlashSavePending);

  // A text of 100 characters does not fit: the field keeps the first kConfigStringSize - 1 of them
  // and a closing zero, and the call returns -1 because what was stored is no MAC address.
  const std::string long_text(100, 'x');
  EXPECT_EQ(app_set_owner_mac(long_text.c_str()), -1);
  EXPECT_EQ(std::string(config_record.owner_mac), long_text.substr(0, kConfigStringSize - 1));

  // A null address means no owner and is stored as all zeros. The list below holds two commands
  // for three calls, since the overlong text must not reach the script.
  EXPECT_EQ(app_set_owner_mac(nullptr), 0);
  EXPECT_STREQ(config_record.owner_mac, "00:00:00:00:00:00");
  EXPECT_EQ(commands(), (std::vector<command_t>{pairing_command("00:26:bb:12:34:56"),
                                                pairing_command("00:00:00:00:00:00")}));
}

// Runs the pairing on a thread of the system and reports what it saw.
struct on_thread_t {
  // Written last by the thread and polled by the test. Once it reads true, the two plain fields
  // below are complete and can be read without a lock.
  std::atomic<bool> done{false};
  int result = 0;
  int32_t priority_after = -1;
};

// The priority is read after pairing_run has returned, so a change that was made for the script
// and not undone shows up in priority_after.
void pair_on_thread(void* arg) {
  auto* run = static_cast<on_thread_t*>(arg);
  run->result = pairing_run();
  run->priority_after = os_thread_self()->priority;
  run->done.store(true);
}

// The owner put in the record and the LED request that must then wait in the priority mailbox.
struct led_case {
  const char* owner;
  led_request_t expected;
};

class PairingOnAThread : public Pairing, public ::testing::WithParamInterface<led_case> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(sup_posix_thread_init(), 0); }
};

TEST_P(PairingOnAThread, ShowsThePairingAndKeepsThePriority) {
  constexpr int32_t kPriority = 24;
  std::strcpy(config_record.owner_mac, GetParam().owner);
  on_thread_t run;
  sup_thread_t* thread = nullptr;
  ASSERT_EQ(os_thread_start(pair_on_thread, &run, &thread, kPriority, "pairing", nullptr, 0), 0);
  // Polls every 2 ms for at most 60000 ms, so a pairing that never ends fails the test instead of
  // blocking it.
  for (int waited = 0; waited < 60000 && !run.done.load(); waited += 2) {
    os_delay_ms(2);
  }
  ASSERT_TRUE(run.done.load());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.priority_after, kPriority);
  EXPECT_EQ(commands(), std::vector<command_t>{pairing_command(GetParam().owner)});
  // The index starts at -1, which neither case expects, so a request that was not filled in cannot
  // pass for row 0.
  led_request_t shown{-1, 0.0f, 0};
  ASSERT_EQ(sup_mbox2_tryget(&leds_mailboxes()->priority, &shown), 0);
  EXPECT_EQ(shown.index, GetParam().expected.index);
  EXPECT_FLOAT_EQ(shown.time_scale, GetParam().expected.time_scale);
  EXPECT_EQ(shown.repeats, GetParam().expected.repeats);
}

// Row 1 at 2 Hz for 1 s: two passes of 500 ms (scale 0.5); row 0 at 4 Hz:
// its own passes (0, for ever) of 250 ms.
INSTANTIATE_TEST_SUITE_P(Owners, PairingOnAThread,
                         ::testing::Values(led_case{"00:26:bb:12:34:56", {1, 0.5f, 2}},
                                           led_case{"00:00:00:00:00:00", {0, 0.25f, 0}}));

}  // namespace
