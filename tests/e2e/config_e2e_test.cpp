// AT*CONFIG from a client: a key the client may set reaches
// data/config.ini; a key of the program is refused, and said so.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_harness.h"

namespace {

using std::chrono::milliseconds;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The save runs on the flash manager's thread: poll the file, link fed.
bool wait_file_contains(E2eClient& client, const std::string& path, const std::string& text) {
  return client.feed_until([&] { return read_file(path).find(text) != std::string::npos; },
                           kE2eStepTimeout);
}

TEST(ConfigE2e, SavesAClientKeyAndRefusesAProgramKey) {
  KELVANE_E2E_REQUIRE_ROOT();
  E2eAircraft aircraft;
  ASSERT_TRUE(aircraft.start_ready()) << aircraft.error() << aircraft.output();
  E2eClient client;
  ASSERT_TRUE(client.open());
  client.wake();
  ASSERT_TRUE(client.pump_until(
      [](const client_navdata_t&, const std::vector<uint8_t>&) { return true; }, kE2eStepTimeout));

  const std::string ini = aircraft.root() + "/data/config.ini";
  client.send(client_at_config(client.next_sequence(), "general:quadrel_name", "e2e flyer"));
  EXPECT_TRUE(wait_file_contains(client, ini, "quadrel_name                   = e2e flyer"))
      << read_file(ini);

  client.send(client_at_config(client.next_sequence(), "general:num_version_soft", "9.9.9"));
  const std::string refusal =
      "No permission to set toy's configuration for param:general:num_version_soft with "
      "value:9.9.9";
  const bool refused = client.feed_until(
      [&] { return aircraft.wait_output_contains(refusal, milliseconds(1)); }, kE2eStepTimeout);
  EXPECT_TRUE(refused) << aircraft.output();
  EXPECT_EQ(read_file(ini).find("9.9.9"), std::string::npos);
}

}  // namespace
