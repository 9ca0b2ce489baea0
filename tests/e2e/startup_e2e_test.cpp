// The start of the flight program as seen from outside: the start block on
// standard output once the wireless link is up, and the end with status -1
// and both messages when it never comes up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string_view>

#include "tests/e2e/e2e_harness.h"

namespace {

constexpr char kServerFailed[] = " !!! VP_Com server failed to run          !!! ";
constexpr char kWifiModule[] = " ??? Is the wifi module correctly plugged ??? ";

std::string start_block(const std::string& output) {
  const size_t begin = output.find("<starting info>");
  const size_t end = output.find("</starting info>");
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    return {};
  }
  return output.substr(begin, end + std::strlen("</starting info>") - begin);
}

// Consumes `text` from the front of `rest`.
bool take(std::string_view& rest, std::string_view text) {
  if (rest.substr(0, text.size()) != text) {
    return false;
  }
  rest.remove_prefix(text.size());
  return true;
}

// Consumes characters while `ok` holds; false when there was none.
template <typename Ok>
bool take_while(std::string_view& rest, Ok ok) {
  size_t n = 0;
  while (n < rest.size() && ok(rest[n])) {
    ++n;
  }
  rest.remove_prefix(n);
  return n > 0;
}

bool is_hex_upper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The block's shape; the address comes out in `mac`.
bool block_has_shape(const std::string& block, const char* wifi, std::string* mac) {
  std::string_view rest = block;
  if (!take(rest, "<starting info>Version=\"Quadrel 1.0.2\" WIFI=\"") || !take(rest, wifi) ||
      !take(rest, "\" AddrMAC=\"")) {
    return false;
  }
  constexpr size_t kMacText = 17;
  if (rest.size() < kMacText) {
    return false;
  }
  *mac = std::string(rest.substr(0, kMacText));
  for (size_t i = 0; i < kMacText; ++i) {
    const bool colon = i % 3 == 2;
    if (colon ? (*mac)[i] != ':' : !is_hex_upper((*mac)[i])) {
      return false;
    }
  }
  rest.remove_prefix(kMacText);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!take(rest, "\" PICVersion=\"") || !take_while(rest, digit) || !take(rest, ".") ||
      !take_while(rest, digit) || !take(rest, "\"")) {
    return false;
  }
  for (int motor = 1; motor <= 4; ++motor) {
    if (!take(rest, " Motor" + std::to_string(motor) + "Version=\"")) {
      return false;
    }
    take_while(rest, [](char c) { return c != '"'; });
    if (!take(rest, "\"")) {
      return false;
    }
  }
  return rest == "</starting info>";
}

TEST(StartupE2e, PrintsTheStartBlockOnceTheLinkIsUp) {
  KELVANE_E2E_REQUIRE_ROOT();
  E2eAircraft aircraft;
  ASSERT_TRUE(aircraft.start_ready()) << aircraft.error() << aircraft.output();
  const std::string block = start_block(aircraft.output());
  std::string mac;
  EXPECT_TRUE(block_has_shape(block, "OK", &mac)) << block;
  EXPECT_NE(mac, "00:00:00:00:00:00") << "ath0's address not read: " << block;
  // The block stands alone between blank lines (the terminal ends lines
  // with a carriage return too).
  std::string lines = aircraft.output();
  std::erase(lines, '\r');
  EXPECT_NE(lines.find("\n\n\n<starting info>"), std::string::npos);
  EXPECT_NE(lines.find("</starting info>\n\n\n"), std::string::npos);
  EXPECT_EQ(aircraft.output().find(kServerFailed), std::string::npos);
}

TEST(StartupE2e, EndsWithMinusOneAndBothMessagesWhenTheLinkNeverComesUp) {
  KELVANE_E2E_REQUIRE_ROOT();
  E2eAircraft aircraft;
  ASSERT_TRUE(aircraft.start(e2e_options_t{.with_link = false})) << aircraft.error();
  int status = 0;
  ASSERT_TRUE(aircraft.wait_exit(kE2eStartTimeout, &status)) << aircraft.output();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);  // exit(-1)
  const std::string& out = aircraft.output();
  const size_t failed = out.find(kServerFailed);
  const size_t plugged = out.find(kWifiModule);
  ASSERT_NE(failed, std::string::npos) << out;
  ASSERT_NE(plugged, std::string::npos) << out;
  EXPECT_LT(failed, plugged);
  const std::string block = start_block(out);
  std::string mac;
  EXPECT_TRUE(block_has_shape(block, "NOK", &mac)) << block;
  EXPECT_EQ(mac, "00:00:00:00:00:00");
  EXPECT_LT(plugged, out.find("<starting info>"));
}

}  // namespace
