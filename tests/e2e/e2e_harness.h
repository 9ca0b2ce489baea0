// The flight program as a client sees it: the real binary started on the
// simulated board in a network namespace of its own, joined to the test's
// own fresh namespace by a veth pair ("ath0" on the aircraft's side), and
// reached only over UDP and TCP.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/client_link.h"
#include "tools/client/client_protocol.h"

// Skips the test when not root, or fails it under CI=true where a skip would
// hide that the end-to-end tests never ran.
#define KELVANE_E2E_REQUIRE_ROOT()                                                   \
  do {                                                                               \
    if (!e2e_is_root()) {                                                            \
      if (e2e_in_ci()) {                                                             \
        FAIL() << "end-to-end tests need root (network namespaces); CI=true is set"; \
      }                                                                              \
      GTEST_SKIP() << "end-to-end tests need root (network namespaces)";             \
    }                                                                                \
  } while (0)

bool e2e_is_root();
bool e2e_in_ci();

inline constexpr char kE2eAircraftAddress[] = "192.168.1.1";
inline constexpr char kE2eClientAddress[] = "192.168.1.2";

// Generous: the program runs under the sanitizers on a loaded machine.
inline constexpr std::chrono::seconds kE2eStartTimeout{90};
inline constexpr std::chrono::seconds kE2eStepTimeout{30};

struct e2e_options_t {
  bool with_link = true;  // false: the aircraft's namespace has no "ath0"
};

class E2eAircraft {
 public:
  E2eAircraft() = default;
  ~E2eAircraft();
  E2eAircraft(const E2eAircraft&) = delete;
  E2eAircraft& operator=(const E2eAircraft&) = delete;

  // Makes the namespaces and the board root and starts the program; false
  // (with the reason in error()) when a step failed.
  bool start(const e2e_options_t& options = {});
  // start(), then the wait for the end of the program's start information
  // block: the aircraft is up and serving its ports.
  bool start_ready();
  const std::string& error() const { return error_; }
  const std::string& root() const { return root_; }

  // A thread of the harness reads the program's standard output and
  // standard error all the time. Waits until the predicate holds for what
  // was read so far, or the time-out.
  bool wait_output(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout);
  bool wait_output_contains(const std::string& text, std::chrono::milliseconds timeout);
  // What it printed so far (reads what is waiting first).
  const std::string& output();

  // The exit status when the program ended within the time-out.
  bool wait_exit(std::chrono::milliseconds timeout, int* status);
  // SIGQUIT, then SIGKILL when it does not end.
  void stop();

 private:
  void read_output();
  // Moves what the reader took into output_; true once both streams ended.
  bool take_pending();
  void wait_change(std::chrono::milliseconds timeout);
  static void keep_off_program_cpu();

  pid_t pid_ = -1;
  // Owned by the reader thread once it runs.
  int out_ = -1;
  int err_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_reader_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool reader_done_ = false;
  std::string root_;
  std::string output_;  // the test thread's copy
  std::string error_;
};

// A client in the test's namespace: navdata on its port 5554, AT commands
// with their own sequence numbers.
class E2eClient {
 public:
  E2eClient();
  ~E2eClient();
  bool open() const { return open_; }

  void wake();
  void send(const std::string& commands);
  uint32_t next_sequence() { return ++sequence_; }
  // AT*REF with this word, the held AT*PCMD when there is one, and AT*COMWDG
  // after them while the last packet showed the watchdog bit, as a phone
  // keeps its link.
  void command(uint32_t ref_word);

  // What each feed of pump_until sends: the AT*REF word (neutral at first)
  // and, once set, an AT*PCMD (flags, then roll, pitch, gaz, yaw in -1..1).
  void hold_ref(uint32_t word) { ref_word_ = word; }
  void hold_pcmd(int32_t flags, float roll, float pitch, float gaz, float yaw);
  void clear_pcmd() { pcmd_.reset(); }

  // The next sound or unsound packet within the time-out (false on none).
  bool receive(client_navdata_t* packet, std::vector<uint8_t>* bytes,
               std::chrono::milliseconds timeout);
  // Receives packets until `done` holds for one. With feed, the held
  // commands go out every 30 ms, keeping the link and the watchdog fed;
  // without, only the navdata port is kept awake (no AT datagram at all).
  bool pump_until(
      const std::function<bool(const client_navdata_t&, const std::vector<uint8_t>&)>& done,
      std::chrono::milliseconds timeout, bool feed = true);
  // The same for a condition outside the packets (a file, the output),
  // checked at each packet.
  bool feed_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Wakes the navdata port until packets come, then asks for demo or full
  // navdata with the watchdog fed; true once a sound packet of that kind
  // came with the watchdog bit clear.
  bool start_navdata(bool demo, std::chrono::milliseconds timeout);
  // From the landed state: flat trim, then the start bit held until the
  // aircraft hovers. false, with the reason, when a step does not come.
  bool take_off(std::string* why);
  // Start bit cleared and held until the landed state.
  bool land(std::string* why);

  // The last sound packet that had the demo option, and every change of
  // the flight state's major code seen in such packets so far.
  const client_navdata_t& last() const { return last_; }
  const std::vector<uint16_t>& states_seen() const { return states_seen_; }
  bool in_state(flight_state_t state) const {
    return last_.has_demo && last_.demo.state_major == static_cast<uint16_t>(state);
  }

 private:
  client_link_t link_{};
  bool open_ = false;
  uint32_t sequence_ = 0;
  bool watchdog_seen_ = false;
  uint32_t ref_word_ = kRefNeutral;
  std::optional<std::array<float, 4>> pcmd_;
  int32_t pcmd_flags_ = 0;
  client_navdata_t last_{};
  std::vector<uint16_t> states_seen_;
  std::chrono::steady_clock::time_point next_feed_{};
};

// Runs argv without a shell; true for exit status 0.
bool e2e_run(const std::vector<std::string>& argv);
