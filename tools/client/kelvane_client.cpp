// A scripted ground client, flying as a phone would: it wakes the navdata
// port, asks for demo navdata, feeds the command watchdog, trims flat, takes
// off, hovers a few seconds and lands, printing what the navdata says.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/client/client_link.h"
#include "tools/client/client_protocol.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The watchdog trips after 50 cycles (250 ms) without a command: send well
// inside that.
constexpr int kCommandPeriodMs = 30;
// Wake requests are repeated at this interval until a sound navdata packet arrives, so a lost
// datagram delays the start by half a second instead of ending the run.
constexpr int kWakePeriodMs = 500;
constexpr int kConfigPeriodMs = 1000;
constexpr int kPrintPeriodMs = 500;
// Leaves room above kNavdataFullSize, so a 1192-byte packet fits in one receive.
constexpr size_t kReceiveSize = 2048;
constexpr double kMillidegreesPerDegree = 1000.0;
constexpr double kMmPerM = 1000.0;

// The order matters: when a phase runs out of time, main adds 1 to the enumerator to find the next
// one, so config leads to settle and settle to takeoff. A new phase must go where it is flown.
enum class phase_t { wake, config, settle, takeoff, hover, land, done };

const char* phase_name(phase_t phase) {
  switch (phase) {
    case phase_t::wake:
      return "waiting for navdata";
    case phase_t::config:
      return "asking for demo navdata";
    case phase_t::settle:
      return "waiting for the landed state";
    case phase_t::takeoff:
      return "taking off";
    case phase_t::hover:
      return "hovering";
    case phase_t::land:
      return "landing";
    case phase_t::done:
      return "done";
  }
  return "";
}

struct options_t {
  // Points at this literal or into argv, both of which last until main returns, so nothing is
  // copied or freed.
  const char* aircraft = "192.168.1.1";
  double hover_s = 5.0;
  double phase_limit_s = 30.0;  // each phase gives up after this long
};

void usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s [--aircraft ADDRESS] [--hover SECONDS] [--phase-limit SECONDS]\n"
               "Flies the aircraft at ADDRESS (default 192.168.1.1) over UDP 5554/5556:\n"
               "demo navdata, flat trim, take-off, hover, landing; prints the navdata.\n",
               name);
}

bool parse(int argc, char** argv, options_t* options) {
  for (int i = 1; i < argc; ++i) {
    // An option given as the last argument has no value, falls through to the final branch and
    // makes main print the usage.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--aircraft") == 0 && has_value) {
      options->aircraft = argv[++i];
    } else if (std::strcmp(argv[i], "--hover") == 0 && has_value) {
      options->hover_s = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--phase-limit") == 0 && has_value) {
      options->phase_limit_s = std::atof(argv[++i]);
    } else {
      return false;
    }
  }
  // atof gives 0 for text that is not a number, so such a phase limit is refused here. A zero
  // hover is allowed and goes to landing on the next pass. NaN fails both comparisons.
  return options->hover_s >= 0.0 && options->phase_limit_s > 0.0;
}

// Counters that main fills from navdata and print_summary reads once the loop ends. packets holds
// only those that passed parsing and the checksum; refused ones are counted apart in bad_packets.
struct summary_t {
  long packets = 0;
  long bad_packets = 0;
  long demo_packets = 0;
  std::vector<uint16_t> states;  // each change of the major code
  int32_t max_altitude_mm = 0;
  double hover_altitude_sum_mm = 0.0;
  long hover_samples = 0;
  // -1 means that no demo packet has been seen; main replaces it with the first reading.
  int32_t battery_first = -1;
  int32_t battery_last = -1;
  bool took_off = false;
  bool landed_after = false;
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void print_navdata(double t, const client_navdata_t& packet) {
  const client_demo_t& d = packet.demo;
  std::printf(
      "[%7.2f s] %-11s (%u.%u)  altitude %.3f m  theta %7.2f  phi %7.2f  psi %7.2f deg  "
      "battery %d%%  state 0x%08X%s\n",
      t, client_flight_state_name(d.state_major), d.state_major, d.state_minor,
      d.altitude_mm / kMmPerM, d.theta_mdeg / kMillidegreesPerDegree,
      d.phi_mdeg / kMillidegreesPerDegree, d.psi_mdeg / kMillidegreesPerDegree, d.battery,
      packet.state, (packet.state & kClientStateComWatchdog) != 0 ? " [watchdog]" : "");
  std::fflush(stdout);
}

void print_summary(const summary_t& s) {
  std::printf("\n--- flight summary ---\n");
  std::printf("navdata packets: %ld (%ld demo, %ld refused)\n", s.packets, s.demo_packets,
              s.bad_packets);
  std::printf("flight states:");
  for (uint16_t state : s.states) {
    std::printf(" %s", client_flight_state_name(state));
  }
  std::printf("\nhighest altitude: %.3f m\n", s.max_altitude_mm / kMmPerM);
  // Without samples the division below would be by zero, so the line is left out. With samples of
  // 900, 1000 and 1100 mm the sum is 3000, and 3000 / 3 / 1000 prints 1.000 m.
  if (s.hover_samples > 0) {
    std::printf("mean altitude while hovering: %.3f m\n",
                s.hover_altitude_sum_mm / static_cast<double>(s.hover_samples) / kMmPerM);
  }
  std::printf("battery: %d%% at start, %d%% at end\n", s.battery_first, s.battery_last);
  std::printf("take-off reached hover: %s; landed at the end: %s\n", s.took_off ? "yes" : "no",
              s.landed_after ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  options_t options;
  if (!parse(argc, argv, &options)) {
    usage(argv[0]);
    return 2;
  }
  client_link_t link;
  if (!client_link_open(&link, options.aircraft)) {
    std::fprintf(stderr, "cannot open the client sockets: %s\n", std::strerror(errno));
    return 2;
  }

  const clock_type::time_point start = clock_type::now();
  clock_type::time_point phase_start = start;
  clock_type::time_point next_command = start;
  clock_type::time_point next_wake = start;
  clock_type::time_point next_config = start;
  clock_type::time_point next_print = start;
  phase_t phase = phase_t::wake;
  // One counter numbers every AT command, raised just before use, so the first command carries 1
  // and numbers keep rising across batches and the separate flat trim.
  uint32_t sequence = 0;
  uint32_t ref_word = kRefNeutral;
  bool trimmed = false;
  bool watchdog_fed = false;
  // Matches no listed flight state, so the first demo packet with a listed state counts as a
  // change and is recorded and printed at once.
  uint16_t last_major = 0xFFFF;
  summary_t summary;
  std::vector<uint8_t> buffer(kReceiveSize);

  // Restarts the phase clock but leaves ref_word alone; callers set the input that the new phase
  // needs. The in_phase value already computed in the loop is stale after this call.
  auto enter = [&](phase_t next) {
    phase = next;
    phase_start = clock_type::now();
    std::printf("[%7.2f s] -- %s\n", seconds_since(start), phase_name(phase));
    std::fflush(stdout);
  };
  enter(phase_t::wake);

  while (phase != phase_t::done) {
    const clock_type::time_point now = clock_type::now();
    const double in_phase = std::chrono::duration<double>(now - phase_start).count();

    if (phase == phase_t::wake && now >= next_wake) {
      client_link_wake_navdata(link);
      next_wake = now + std::chrono::milliseconds(kWakePeriodMs);
    }
    // No AT command goes out before navdata has arrived. From then on each batch repeats the
    // current ref_word, so a lost datagram is made good by the next one about 30 ms later.
    if (phase != phase_t::wake && now >= next_command) {
      std::string commands = client_at_ref(++sequence, ref_word);
      // Checked only when a batch is due, so the request is repeated at the first batch after a
      // full second, until a demo packet ends the config phase.
      if (phase == phase_t::config && now >= next_config) {
        commands += client_at_config(++sequence, "general:navdata_demo", "TRUE");
        next_config = now + std::chrono::milliseconds(kConfigPeriodMs);
      }
      if (!watchdog_fed) {
        commands += client_at_comwdg(++sequence);
        watchdog_fed = true;
      }
      client_link_send_at(link, commands);
      next_command = now + std::chrono::milliseconds(kCommandPeriodMs);
    }
    // Hover is exempt because it has its own duration: --hover 60 works with the default limit of
    // 30 s.
    if (in_phase > options.phase_limit_s && phase != phase_t::hover) {
      std::printf("[%7.2f s] !! %s: nothing after %.0f s, going on\n", seconds_since(start),
                  phase_name(phase), options.phase_limit_s);
      if (phase == phase_t::wake) {
        std::printf("no navdata from %s: is the aircraft running?\n", options.aircraft);
        break;
      }
      enter(phase == phase_t::land ? phase_t::done
                                   : static_cast<phase_t>(static_cast<int>(phase) + 1));
      // Settle can also end by running out of time, and the start bit must then be set here, as
      // the normal path does below.
      if (phase == phase_t::takeoff) {
        ref_word = kRefNeutral | kRefStart;
      } else if (phase == phase_t::land) {
        ref_word = kRefNeutral;
      }
      continue;
    }
    // Judged by the clock before receiving, so landing begins on time even if navdata has stopped.
    if (phase == phase_t::hover && in_phase >= options.hover_s) {
      ref_word = kRefNeutral;
      enter(phase_t::land);
      continue;
    }

    const long n = client_link_receive(link, buffer.data(), buffer.size(), kCommandPeriodMs / 3);
    // Nothing usable came in; going back to the top lets the command timer and the phase limits
    // run without packets.
    if (n <= 0) {
      continue;
    }
    client_navdata_t packet;
    if (!client_navdata_parse(std::span(buffer.data(), static_cast<size_t>(n)), &packet) ||
        !client_navdata_sound(packet)) {
      ++summary.bad_packets;
      continue;
    }
    ++summary.packets;
    // Checked before the phase logic, so packets without demo data count too. Several packets
    // showing the bit between two batches still cause only one AT*COMWDG.
    if ((packet.state & kClientStateComWatchdog) != 0) {
      watchdog_fed = false;  // the next command batch carries AT*COMWDG
    }
    if (phase == phase_t::wake) {
      std::printf("[%7.2f s] first navdata: %zu bytes, sequence %u, state 0x%08X\n",
                  seconds_since(start), packet.length, packet.sequence, packet.state);
      enter(phase_t::config);
      continue;
    }
    if (!packet.has_demo) {
      continue;
    }
    ++summary.demo_packets;
    const client_demo_t& d = packet.demo;
    if (summary.battery_first < 0) {
      summary.battery_first = d.battery;
    }
    summary.battery_last = d.battery;
    summary.max_altitude_mm = std::max(summary.max_altitude_mm, d.altitude_mm);
    const bool changed = d.state_major != last_major;
    if (changed) {
      summary.states.push_back(d.state_major);
      last_major = d.state_major;
    }
    if (changed || clock_type::now() >= next_print) {
      print_navdata(seconds_since(start), packet);
      next_print = clock_type::now() + std::chrono::milliseconds(kPrintPeriodMs);
    }
    // The enum has a fixed underlying type, so a code outside the list converts safely and matches
    // none of the states tested below.
    const auto state = static_cast<flight_state_t>(d.state_major);
    switch (phase) {
      // Reaching this point means the packet carried the demo option, which is the proof that the
      // request took effect.
      case phase_t::config:
        enter(phase_t::settle);
        break;
      case phase_t::settle:
        if (state == flight_state_t::landed) {
          // The first landed packet triggers the trim, sent once. Take-off waits for a later
          // landed packet, more than 1 s after settle began; that second runs from the start of
          // the phase, not from the trim.
          if (!trimmed) {
            client_link_send_at(link, client_at_ftrim(++sequence));
            trimmed = true;
          } else if (in_phase > 1.0) {
            ref_word = kRefNeutral | kRefStart;
            enter(phase_t::takeoff);
          }
        }
        break;
      case phase_t::takeoff:
        // Flying is accepted as well as hovering, so the hover time and the altitude mean may
        // include the end of the climb.
        if (state == flight_state_t::hovering || state == flight_state_t::flying) {
          summary.took_off = true;
          enter(phase_t::hover);
        }
        break;
      case phase_t::hover:
        summary.hover_altitude_sum_mm += d.altitude_mm;
        ++summary.hover_samples;
        break;
      case phase_t::land:
        if (state == flight_state_t::landed) {
          summary.landed_after = true;
          enter(phase_t::done);
        }
        break;
      default:
        break;
    }
  }
  // Leave the aircraft with the start input off.
  client_link_send_at(link, client_at_ref(++sequence, kRefNeutral));
  client_link_close(&link);
  print_summary(summary);
  // Exit codes: 1 for no sound navdata, 2 for bad arguments or sockets, 3 for an incomplete
  // flight, 0 for success. An aircraft that never leaves the ground can still set landed_after in
  // the land phase, so took_off is required too.
  if (summary.packets == 0) {
    return 1;
  }
  return summary.took_off && summary.landed_after ? 0 : 3;
}
