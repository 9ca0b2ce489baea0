// Bad input on every port while the aircraft hovers: a seeded flood of
// malformed, oversized, truncated and random datagrams on the navdata and
// command ports and random bytes on the control port, idle and armed for an
// upload, while the phone keeps sending its own commands. The program must
// keep running without a sanitizer report, its navdata must stay sound, the
// aircraft must hold its hover, store the upload whole and land on command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// The same seed gives the same garbage; the variable picks another one.
constexpr uint32_t kDefaultSeed = 20240917;
constexpr char kSeedVariable[] = "KELVANE_ROBUSTNESS_SEED";

// Every sequence number the flood spells is 0 modulo 2^32, so each of its
// commands is stale even right after the command port reconnects. The
// phone's count starts this far up, so that even a run of random digits
// that happened to complete a cut command would still be stale.
constexpr uint32_t kPhoneSequenceLead = 1000000;

// The command thread takes at most this much of a datagram. A cut there can
// fall inside a number, so longer datagrams spell their sequence numbers as
// a plain "0", which no following digits can turn into a newer one.
constexpr size_t kCommandReadBytes = 512;

constexpr auto kSettle = seconds(2);
constexpr auto kHoverHold = seconds(3);
constexpr auto kIdlePortPhase = seconds(6);
constexpr auto kFloodBudget = seconds(16);
constexpr auto kLastPhaseMin = seconds(3);
constexpr auto kFeedPeriod = milliseconds(30);
constexpr auto kWakePeriod = milliseconds(500);
constexpr auto kExitCheckPeriod = milliseconds(100);
// A datagram that reaches the command thread before it took the one before
// replaces it, and the phone's feed may follow a command at once: a command
// whose effect must show goes again until it does.
constexpr auto kResendPeriod = seconds(1);
constexpr auto kReceiveWait = milliseconds(1);
// Gaps between garbage datagrams are uniform up to these: on the command
// port a few datagrams meet each 5 ms read of the command thread.
constexpr int kCommandGapMaxUs = 4000;
constexpr int kNavdataGapMaxUs = 20000;
constexpr int kConnectGapMaxUs = 20000;
// After a stall the senders go on from now rather than catch up in a burst.
constexpr auto kCatchUpLimit = milliseconds(50);
constexpr auto kBurstPeriod = milliseconds(300);
// More connections at once than the server has client slots.
constexpr int kBurstMax = 20;
constexpr int kBurstConnectMinMs = 100;
constexpr int kBurstConnectMaxMs = 1500;
constexpr int kHoldMaxMs = 500;
constexpr size_t kSegmentMaxBytes = 4096;
constexpr size_t kUploadMinBytes = 4096;
constexpr size_t kUploadMaxBytes = 100000;  // past one 65536-byte progress line
constexpr size_t kUploadExtraMaxBytes = 300;
constexpr int32_t kCtrlUploadFirmware = 2;
constexpr char kUploadFile[] = "/pic.hex";
constexpr size_t kProbeBytes = 100;
constexpr int kGarbageSockets = 3;
// Loose bounds while the flood runs; the usual hover band once it is over.
constexpr int32_t kFloodFloorMm = 250;
constexpr int32_t kFloodCeilingMm = 900;
constexpr int32_t kHoverFloorMm = 400;
constexpr int32_t kHoverCeilingMm = 650;
constexpr size_t kOutputTail = 4000;

uint32_t flood_seed() {
  const char* text = std::getenv(kSeedVariable);
  if (text == nullptr || *text == '\0') {
    return kDefaultSeed;
  }
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

constexpr std::array<const char*, 4> kSanitizerMarks{"AddressSanitizer", "LeakSanitizer",
                                                     "UndefinedBehaviorSanitizer", "runtime error"};

bool has_sanitizer_report(const std::string& output) {
  return std::any_of(kSanitizerMarks.begin(), kSanitizerMarks.end(),
                     [&](const char* mark) { return output.find(mark) != std::string::npos; });
}

// What a failure message shows of the output: a sanitizer report from its
// first line, or else the end.
std::string excerpt_of(const std::string& output) {
  size_t report = std::string::npos;
  for (const char* mark : kSanitizerMarks) {
    report = std::min(report, output.find(mark));
  }
  if (report != std::string::npos) {
    const size_t line = output.rfind('\n', report);
    return "...\n" + output.substr(line == std::string::npos ? 0 : line + 1, 2 * kOutputTail);
  }
  return output.size() <= kOutputTail ? output : "..." + output.substr(output.size() - kOutputTail);
}

// Counts a line of the program's output as the output grows, reading each
// byte once.
class output_count_t {
 public:
  explicit output_count_t(std::string text) : text_(std::move(text)) {}
  int update(const std::string& output) {
    for (size_t at = output.find(text_, from_); at != std::string::npos;
         at = output.find(text_, from_)) {
      ++count_;
      from_ = at + text_.size();
    }
    if (output.size() >= text_.size()) {
      from_ = std::max(from_, output.size() - text_.size() + 1);
    }
    return count_;
  }
  int count() const { return count_; }

 private:
  std::string text_;
  size_t from_ = 0;
  int count_ = 0;
};

class fd_t {
 public:
  fd_t() = default;
  explicit fd_t(int fd) : fd_(fd) {}
  fd_t(fd_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fd_t& operator=(fd_t&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  fd_t(const fd_t&) = delete;
  fd_t& operator=(const fd_t&) = delete;
  ~fd_t() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

sockaddr_in aircraft_port(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kE2eAircraftAddress, &to.sin_addr);
  return to;
}

// The command set, each with the number of values after its sequence number
// (AT*CONFIG, with its two strings, is built apart).
struct at_shape_t {
  const char* name;
  int values;
};
constexpr std::array<at_shape_t, 19> kShapes{{{"REF", 1},
                                              {"PMODE", 1},
                                              {"MISC", 4},
                                              {"GAIN", 11},
                                              {"ANIM", 2},
                                              {"VISP", 9},
                                              {"VISO", 1},
                                              {"CAP", 0},
                                              {"ZAP", 1},
                                              {"CAD", 2},
                                              {"FTRIM", 0},
                                              {"MTRIM", 3},
                                              {"POL", 5},
                                              {"PCMD", 5},
                                              {"CTRL", 2},
                                              {"LED", 3},
                                              {"COMWDG", 0},
                                              {"PWM", 4},
                                              {"AFLIGHT", 1}}};

// Each is 0 modulo 2^32; the long ones overflow 32 bits and wrap to it.
constexpr std::array<const char*, 9> kZeroSequences{"0",
                                                    "00",
                                                    "-0",
                                                    "0000000000000",
                                                    "4294967296",
                                                    "-4294967296",
                                                    "8589934592",
                                                    "18446744073709551616",
                                                    "000000000004294967296"};

// Near and past 2^32 as unsigned: newer than anything the phone sent.
constexpr std::array<const char*, 6> kNewestSequences{"4294967295", "4294967294", "-1",
                                                      "-2",         "2147483648", "4294967295000"};

// Lines broken before their end, around a sequence number; 290717696 is the
// neutral input word with the start bit clear.
static_assert(kRefNeutral == 290717696u);
struct broken_line_t {
  const char* head;
  const char* tail;
};
constexpr std::array<broken_line_t, 10> kBrokenLines{{
    {"AT*REF=", "\r"},                                      // a value short
    {"AT*REF=", ",290717696,1\r"},                          // a value too many
    {"AT*REF=", ",290717696x\r"},                           // a letter in the number
    {"AT*REF=", "\n"},                                      // no carriage return
    {"AT*PCMD=", ",1,0,0,0\r"},                             // a value short
    {"AT*COMWDG=", ",1\r"},                                 // a value too many
    {"AT*FTRIM=", " \r"},                                   // a blank before the end
    {"AT*CTRL=", ",5\r"},                                   // a value short
    {"AT*CONFIG=", ",\"general:navdata_demo\",\"FALSE\r"},  // an open quote
    {"AT*PWM=", ",255,255,255,255,\r"},                     // a comma at the end
}};

constexpr std::array<const char*, 8> kEdgeValues{"2147483647",  "-2147483648", "4294967295",
                                                 "2147483648",  "-2147483649", "4294967296",
                                                 "99999999999", "-0"};

const std::array<std::string, 8> kOtherLineEnds{"\n"s,   "\r\n"s, "\n\r"s, " \r"s,
                                                "\r\0"s, "\0\r"s, "\r\r"s, ""s};

const std::array<std::string, 18> kJunkTokens{
    ","s,  ",,"s, "abc"s, "--5"s, "+5"s, "0x10"s, "1e5"s, " "s, "\""s,
    "%d"s, "\\"s, "["s,   "]"s,   "{"s,  "}"s,    "\r"s,  "-"s, "99999999999999999999"s};

const std::array<std::string, 15> kOddDatagrams{"\r"s,
                                                "\r\0"s,
                                                std::string(64, '\0'),
                                                "AT*"s,
                                                "AT*\r"s,
                                                "AT*REF=\r"s,
                                                "AT*REF=,\r"s,
                                                "AT*REF=0,\r"s,
                                                "AT*CONFIG=0,\"\",\"\"\r"s,
                                                "AT*CONFIG=0,\"general:navdata_demo\"\r"s,
                                                "\r\r\r\r"s,
                                                "AT*REF=0,290717696"s,
                                                "AT*PCMD=0,1,0,0,0,0\n"s,
                                                "AT*COMWDG=0"s,
                                                "\0AT*COMWDG=0\r"s};

constexpr std::array<const char*, 7> kConfigKeys{"general:navdata_demo",
                                                 "GENERAL:navdata_demo",
                                                 "control:altitude_max",
                                                 "network:owner_mac",
                                                 "pic:ultrasound_freq",
                                                 "control:euler_angle_max",
                                                 "general:"};
constexpr std::array<const char*, 8> kConfigValues{
    "FALSE", "TRUE", "0", "-1", "99999999999", "00:11:22:33:44:55", "; reboot", ""};

// The flood's bytes. Nothing it builds holds a sequence number that is not
// stale, and nothing it cuts ends inside or right after one; random runs
// never start with a byte that could extend a number or a value list left
// by the datagram before.
class garbage_t {
 public:
  explicit garbage_t(uint32_t seed) : rng_(seed) {}

  size_t between(size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(rng_);
  }
  int below(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng_); }
  template <typename Table>
  const auto& pick(const Table& table) {
    return table[between(0, table.size() - 1)];
  }

  // Any bytes at all, for the control port.
  std::string stream(size_t count) {
    std::string out(count, '\0');
    for (char& c : out) {
      c = static_cast<char>(below(256));
    }
    return out;
  }

  // Random bytes that cannot continue what the datagram before left.
  std::string bytes(size_t count) {
    std::string out = stream(count);
    while (!out.empty() && extends_previous(out[0])) {
      out[0] = static_cast<char>(below(256));
    }
    return out;
  }

  std::string command_datagram() {
    const int kind = below(100);
    plain_ = false;
    std::string out = build(kind);
    if (out.size() > kCommandReadBytes && !plain_) {
      plain_ = true;
      out = build(kind);
    }
    return out;
  }

  std::string navdata_datagram() {
    const int kind = below(100);
    if (kind < 2) {
      return "";
    }
    if (kind < 47) {
      return bytes(between(1, 64));
    }
    if (kind < 72) {
      return bytes(between(65, 2048));
    }
    if (kind < 85) {
      return bytes(between(2049, 8000));
    }
    if (kind < 95) {
      return command_datagram();
    }
    return "\x01\0\0\0"s;
  }

 private:
  static bool extends_previous(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '=' || c == ',' || c == '"';
  }

  size_t random_length() {
    switch (below(4)) {
      case 0:
        return between(1, 64);
      case 1:
        return between(65, 1024);
      case 2:
        return between(1025, 2048);
      default:
        return between(2049, 6000);
    }
  }

  std::string build(int kind) {
    if (kind < 20) {
      return bytes(random_length());
    }
    if (kind < 40) {
      std::string out;
      for (int n = 1 + below(4); n > 0; --n) {
        size_t fixed = 0;
        out += command(&fixed);
      }
      return out;
    }
    if (kind < 65) {
      return mixed();
    }
    if (kind < 77) {
      return oversized();
    }
    if (kind < 87) {
      return newest_but_malformed();
    }
    if (kind < 94) {
      return pick(kOddDatagrams);
    }
    if (kind < 96) {
      plain_ = true;
      return std::string("AT*") + (below(2) == 0 ? "REF" : "GAIN") + "=0," +
             digits(between(1100, 3000)) + "\r";
    }
    if (kind < 97) {
      return "";
    }
    return mixed();
  }

  std::string digits(size_t count) {
    std::string out(count, '0');
    for (char& c : out) {
      c = static_cast<char>('0' + below(10));
    }
    return out;
  }

  std::string text(size_t count) {
    std::string out;
    while (out.size() < count) {
      const char c = static_cast<char>(' ' + below('~' - ' ' + 1));
      if (c != '"') {
        out += c;
      }
    }
    return out;
  }

  // Now and then longer than the codec's 1024-byte areas.
  std::string config_text() { return text(below(8) == 0 ? between(1000, 1500) : between(1, 40)); }

  std::string sequence() { return plain_ ? "0" : pick(kZeroSequences); }

  std::string value() {
    switch (below(8)) {
      case 0:
        return std::to_string(below(304) - 3);
      case 1:
        return pick(kEdgeValues);
      case 2:
        return digits(between(11, 40));
      case 3:
        return std::to_string(
            std::bit_cast<int32_t>(std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng_)));
      case 4:
        return "0";
      case 5:
        return "-" + digits(between(1, 12));
      default:
        return std::to_string(static_cast<int32_t>(rng_()));
    }
  }

  // Input words that would show at once if taken: a landing, an emergency.
  std::string ref_word() {
    switch (below(4)) {
      case 0:
        return std::to_string(kRefNeutral);
      case 1:
        return std::to_string(kRefNeutral | kRefEmergency);
      case 2:
        return "0";
      default:
        return value();
    }
  }

  // A well-formed, stale command; *fixed is the count of leading bytes that
  // no change may touch: the name, the sequence number and the byte after it.
  std::string command(size_t* fixed) {
    if (below(20) == 0) {
      std::string out = "AT*CONFIG=" + sequence();
      *fixed = out.size() + 1;
      const std::string key = below(4) == 0 ? config_text() : pick(kConfigKeys);
      const std::string val = below(3) == 0 ? config_text() : pick(kConfigValues);
      return out + ",\"" + key + "\",\"" + val + "\"\r";
    }
    const at_shape_t& shape = pick(kShapes);
    std::string out = std::string("AT*") + shape.name + "=" + sequence();
    *fixed = out.size() + 1;
    const bool ref = std::strcmp(shape.name, "REF") == 0;
    for (int i = 0; i < shape.values; ++i) {
      out += "," + (ref ? ref_word() : value());
    }
    return out + "\r";
  }

  std::string mutated() {
    size_t fixed = 0;
    std::string out = command(&fixed);
    for (int round = 1 + below(3); round > 0; --round) {
      switch (below(7)) {
        case 0:  // cut, without its line end
          if (out.size() > fixed) {
            out.resize(between(fixed, out.size() - 1));
          }
          break;
        case 1:  // another line end, or none
          if (out.size() > fixed && out.back() == '\r') {
            out.pop_back();
            out += pick(kOtherLineEnds);
          }
          break;
        case 2:
          out.insert(between(fixed, out.size()), 1, static_cast<char>(below(256)));
          break;
        case 3:
          if (out.size() > fixed) {
            out.erase(between(fixed, out.size() - 1), 1);
          }
          break;
        case 4:
          out.insert(between(fixed, out.size()), pick(kJunkTokens));
          break;
        case 5:
          out.insert(between(fixed, out.size()), 1, '\0');
          break;
        default: {  // a misspelt name
          const size_t equals = out.find('=');
          if (equals == std::string::npos || equals <= 4) {
            break;
          }
          const size_t at = between(3, equals - 1);
          switch (below(3)) {
            case 0:
              out[at] = static_cast<char>('a' + below(26));
              break;
            case 1:
              out.erase(at, 1);
              --fixed;
              break;
            default:
              out.insert(at, 1, " *=_\t"[below(5)]);
              ++fixed;
              break;
          }
          break;
        }
      }
    }
    return out;
  }

  std::string mixed() {
    std::string out;
    for (int n = 1 + below(4); n > 0; --n) {
      size_t fixed = 0;
      switch (below(3)) {
        case 0:
          out += command(&fixed);
          break;
        case 1:
          out += mutated();
          break;
        default:
          out += bytes(between(1, 64));
          break;
      }
    }
    return out;
  }

  // Past the 1024-byte receive area and often past the 2048-byte server
  // buffer: the pieces are cut wherever the limits fall.
  std::string oversized() {
    plain_ = true;
    const size_t target = between(1025, 6000);
    std::string out;
    while (out.size() < target) {
      out += below(4) == 0 ? bytes(between(1, 600)) : mixed();
    }
    return out;
  }

  // A sequence number newer than the phone's on a line that must not match:
  // were it taken, every later command of the phone would be stale, and the
  // input word (start cleared) would land the aircraft at once. Always alone
  // in a short datagram, and broken before its end.
  std::string newest_but_malformed() {
    const auto& [head, tail] = pick(kBrokenLines);
    return std::string(head) + pick(kNewestSequences) + tail;
  }

  std::mt19937 rng_;
  bool plain_ = false;
};

enum class tcp_end_t { close, half_close, reset, hold };

enum class tcp_result_t {
  running,
  closed,      // by this side, as planned
  served,      // half-closed, and the server closed its side
  not_served,  // half-closed, and the server never closed its side
  not_connected,
  broken,  // a send failed
};

// One control-port connection, driven without blocking.
struct tcp_peer_t {
  fd_t fd;
  std::string data;
  size_t sent = 0;
  tcp_end_t end = tcp_end_t::close;
  bool established = false;
  bool draining = false;
  bool holding = false;
  steady::time_point deadline;
  steady::duration hold{};
  bool in_burst = false;
  int error = 0;
};

tcp_peer_t connect_control(std::string data, tcp_end_t end, steady::duration connect_limit) {
  tcp_peer_t peer;
  peer.data = std::move(data);
  peer.end = end;
  peer.deadline = steady::now() + connect_limit;
  peer.fd = fd_t(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (peer.fd.get() >= 0) {
    const sockaddr_in to = aircraft_port(kClientControlPort);
    ::connect(peer.fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return peer;
}

tcp_result_t step_peer(tcp_peer_t& peer, garbage_t& garbage, steady::time_point now) {
  const int fd = peer.fd.get();
  if (fd < 0) {
    return tcp_result_t::not_connected;
  }
  if (!peer.established) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        return tcp_result_t::not_connected;
      }
      peer.established = true;
      return tcp_result_t::running;
    }
    return now >= peer.deadline ? tcp_result_t::not_connected : tcp_result_t::running;
  }
  if (peer.sent < peer.data.size()) {
    const size_t piece =
        std::min(peer.data.size() - peer.sent, garbage.between(1, kSegmentMaxBytes));
    const ssize_t n = ::send(fd, peer.data.data() + peer.sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      peer.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      peer.error = errno;
      return tcp_result_t::broken;
    }
    return tcp_result_t::running;
  }
  switch (peer.end) {
    case tcp_end_t::close:
      return tcp_result_t::closed;
    case tcp_end_t::reset: {
      const linger abort_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      return tcp_result_t::closed;
    }
    case tcp_end_t::hold:
      if (!peer.holding) {
        peer.holding = true;
        peer.deadline = now + peer.hold;
      }
      return now >= peer.deadline ? tcp_result_t::closed : tcp_result_t::running;
    case tcp_end_t::half_close:
      break;
  }
  if (!peer.draining) {
    ::shutdown(fd, SHUT_WR);
    peer.draining = true;
    peer.deadline = now + kE2eStepTimeout;
    return tcp_result_t::running;
  }
  char sink[512];
  const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) {
    return tcp_result_t::served;
  }
  return now >= peer.deadline ? tcp_result_t::not_served : tcp_result_t::running;
}

enum class connects_t { none, one_at_a_time, bursts };

struct navdata_seen_t {
  int packets = 0;
  int unsound = 0;
  int wrong_size = 0;
  int not_hovering = 0;
  std::string first_fault;
  int32_t low_mm = std::numeric_limits<int32_t>::max();
  int32_t high_mm = std::numeric_limits<int32_t>::min();
};

struct flood_counts_t {
  int command_datagrams = 0;
  int navdata_datagrams = 0;
  int connections = 0;
  int established = 0;
  int served = 0;
  int not_served = 0;
  int not_connected = 0;
  int broken = 0;
  int reset_in_bursts = 0;
  std::string first_broken;
};

// The phone's side and every garbage source, turned a little at a time in
// one thread, so that the phone's commands go out on time all through.
class flood_t {
 public:
  flood_t(E2eAircraft& aircraft, E2eClient& client, uint32_t seed)
      : aircraft_(aircraft), client_(client), garbage_(seed) {
    for (fd_t& fd : sockets_) {
      fd = fd_t(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    const steady::time_point now = steady::now();
    next_feed_ = next_wake_ = next_command_ = next_navdata_ = next_connect_ = next_burst_ = now;
    next_exit_check_ = now;
  }

  bool open() const {
    return std::all_of(sockets_.begin(), sockets_.end(),
                       [](const fd_t& fd) { return fd.get() >= 0; });
  }

  bool commands_on = false;
  bool navdata_on = false;
  connects_t connects = connects_t::none;

  garbage_t& garbage() { return garbage_; }
  const navdata_seen_t& seen() const { return seen_; }
  const flood_counts_t& counts() const { return counts_; }
  bool ended() const { return ended_; }
  bool peers_done() const { return peers_.empty(); }

  // Keeps everything turning until `done` holds; false on the time-out or
  // when the program has ended.
  bool run_until(const std::function<bool()>& done, steady::duration limit) {
    const steady::time_point deadline = steady::now() + limit;
    while (!ended_) {
      turn();
      if (done()) {
        return true;
      }
      if (steady::now() >= deadline) {
        return false;
      }
    }
    return false;
  }

  // A connection of the test's own that must be served; its outcome is
  // left in *result.
  void add_own(std::string data, tcp_result_t* result) {
    own_.emplace_back(connect_control(std::move(data), tcp_end_t::half_close, kE2eStepTimeout),
                      result);
    *result = tcp_result_t::running;
  }

  const std::string& output() { return aircraft_.output(); }

 private:
  void turn() {
    const steady::time_point now = steady::now();
    if (now >= next_feed_) {
      client_.command(kRefNeutral | kRefStart);
      next_feed_ = now + kFeedPeriod;
    }
    if (now >= next_wake_) {
      client_.wake();
      next_wake_ = now + kWakePeriod;
    }
    if (commands_on) {
      send_due(
          &next_command_, now, kCommandGapMaxUs, kClientAtPort,
          [this] { return garbage_.command_datagram(); }, &counts_.command_datagrams);
    }
    if (navdata_on) {
      send_due(
          &next_navdata_, now, kNavdataGapMaxUs, kClientNavdataPort,
          [this] { return garbage_.navdata_datagram(); }, &counts_.navdata_datagrams);
    }
    start_connections(now);
    for (auto it = peers_.begin(); it != peers_.end();) {
      const bool was_established = it->established;
      const tcp_result_t result = step_peer(*it, garbage_, now);
      if (!was_established && it->established) {
        ++counts_.established;
      }
      if (result == tcp_result_t::running) {
        ++it;
        continue;
      }
      count(result, *it);
      it = peers_.erase(it);
    }
    for (auto& [peer, result] : own_) {
      if (*result == tcp_result_t::running) {
        *result = step_peer(peer, garbage_, now);
      }
    }
    std::erase_if(own_, [](const auto& own) { return *own.second != tcp_result_t::running; });
    disconnects_.update(aircraft_.output());
    if (now >= next_exit_check_) {
      int status = 0;
      ended_ = aircraft_.wait_exit(milliseconds(0), &status);
      next_exit_check_ = now + kExitCheckPeriod;
    }
    client_navdata_t packet{};
    std::vector<uint8_t> bytes;
    if (client_.receive(&packet, &bytes, kReceiveWait)) {
      look_at(bytes);
    }
  }

  template <typename Make>
  void send_due(steady::time_point* next, steady::time_point now, int gap_max_us, uint16_t port,
                Make make, int* counter) {
    if (now - *next > kCatchUpLimit) {
      *next = now;
    }
    const sockaddr_in to = aircraft_port(port);
    while (*next <= now) {
      const std::string datagram = make();
      const int fd = sockets_[static_cast<size_t>(garbage_.below(kGarbageSockets))].get();
      ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++*counter;
      *next += std::chrono::microseconds(garbage_.between(0, static_cast<size_t>(gap_max_us)));
    }
  }

  tcp_peer_t random_peer(steady::duration connect_limit) {
    const size_t length = garbage_.below(10) == 0   ? 0
                          : garbage_.below(20) == 0 ? garbage_.between(3001, 20000)
                                                    : garbage_.between(1, 3000);
    const auto end = static_cast<tcp_end_t>(garbage_.below(4));
    tcp_peer_t peer = connect_control(garbage_.stream(length), end, connect_limit);
    peer.hold = milliseconds(garbage_.between(0, kHoldMaxMs));
    ++counts_.connections;
    return peer;
  }

  void start_connections(steady::time_point now) {
    if (connects == connects_t::one_at_a_time) {
      // With a listen backlog of 1, a second handshake while one is still
      // queued turns the kernel to SYN cookies, which reset a connection
      // whose handshake it then drops. The next connection only once the
      // server has logged the end of the last keeps the queue empty: a reset
      // here is the program's; in the bursts it is the kernel's.
      const bool connecting = std::any_of(peers_.begin(), peers_.end(),
                                          [](const tcp_peer_t& p) { return !p.established; });
      const bool unfinished = counts_.established > disconnects_.count();
      if (now >= next_connect_ && !connecting && !unfinished) {
        peers_.push_back(random_peer(kE2eStepTimeout));
        next_connect_ = now + std::chrono::microseconds(garbage_.between(0, kConnectGapMaxUs));
      }
    } else if (connects == connects_t::bursts && now >= next_burst_ &&
               peers_.size() < static_cast<size_t>(kBurstMax)) {
      for (int n = 1 + garbage_.below(kBurstMax); n > 0; --n) {
        peers_.push_back(
            random_peer(milliseconds(garbage_.between(kBurstConnectMinMs, kBurstConnectMaxMs))));
        peers_.back().in_burst = true;
      }
      next_burst_ = now + kBurstPeriod;
    }
  }

  void count(tcp_result_t result, const tcp_peer_t& peer) {
    switch (result) {
      case tcp_result_t::served:
        ++counts_.served;
        break;
      case tcp_result_t::not_served:
        ++counts_.not_served;
        break;
      case tcp_result_t::not_connected:
        ++counts_.not_connected;
        break;
      case tcp_result_t::broken:
        if (peer.in_burst) {
          ++counts_.reset_in_bursts;
        } else if (++counts_.broken == 1) {
          counts_.first_broken = std::string(std::strerror(peer.error)) + " after " +
                                 std::to_string(peer.sent) + " of " +
                                 std::to_string(peer.data.size()) + " bytes";
        }
        break;
      default:
        break;
    }
  }

  void fault(const std::string& what) {
    if (seen_.first_fault.empty()) {
      seen_.first_fault = what;
    }
  }

  void look_at(const std::vector<uint8_t>& bytes) {
    ++seen_.packets;
    client_navdata_t p{};
    if (!client_navdata_parse(bytes, &p) || !client_navdata_sound(p)) {
      ++seen_.unsound;
      fault("an unsound packet of " + std::to_string(bytes.size()) + " bytes");
      return;
    }
    if (bytes.size() != kNavdataDemoSize || !p.has_demo) {
      ++seen_.wrong_size;
      fault("a packet of " + std::to_string(bytes.size()) + " bytes in demo mode");
      return;
    }
    if (p.demo.state_major != static_cast<uint16_t>(flight_state_t::hovering)) {
      ++seen_.not_hovering;
      fault(std::string("state ") + client_flight_state_name(p.demo.state_major));
    }
    seen_.low_mm = std::min(seen_.low_mm, p.demo.altitude_mm);
    seen_.high_mm = std::max(seen_.high_mm, p.demo.altitude_mm);
  }

  E2eAircraft& aircraft_;
  E2eClient& client_;
  garbage_t garbage_;
  std::array<fd_t, kGarbageSockets> sockets_;
  std::vector<tcp_peer_t> peers_;
  std::vector<std::pair<tcp_peer_t, tcp_result_t*>> own_;
  output_count_t disconnects_{"Disconnection from control port"};
  navdata_seen_t seen_;
  flood_counts_t counts_;
  bool ended_ = false;
  steady::time_point next_feed_;
  steady::time_point next_wake_;
  steady::time_point next_command_;
  steady::time_point next_navdata_;
  steady::time_point next_connect_;
  steady::time_point next_burst_;
  steady::time_point next_exit_check_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RobustnessE2e : public ::testing::Test {
 protected:
  void start_and_take_off() {
    ASSERT_TRUE(aircraft_.start_ready()) << aircraft_.error() << excerpt_of(aircraft_.output());
    // The client's sockets belong in the namespace the start made.
    client_.emplace();
    ASSERT_TRUE(client_->open());
    ASSERT_TRUE(client_->start_navdata(true, kE2eStepTimeout)) << excerpt_of(aircraft_.output());
    std::string why;
    ASSERT_TRUE(client_->take_off(&why)) << why << excerpt_of(aircraft_.output());
  }

  // Demo altitudes over `window`, the link fed; false when a packet was not
  // hovering or no packet came.
  bool hovers_within(steady::duration window, int32_t floor_mm, int32_t ceiling_mm,
                     std::string* why) {
    std::vector<int32_t> altitudes;
    bool hovering = true;
    const steady::time_point end = steady::now() + window;
    client_->pump_until(
        [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
          if (p.has_demo && client_navdata_sound(p)) {
            altitudes.push_back(p.demo.altitude_mm);
            hovering = hovering && client_->in_state(flight_state_t::hovering);
          }
          return steady::now() >= end;
        },
        std::chrono::duration_cast<milliseconds>(window) + kE2eStepTimeout);
    if (altitudes.empty()) {
      *why = "no sound demo packet";
      return false;
    }
    const auto [low, high] = std::minmax_element(altitudes.begin(), altitudes.end());
    *why = "altitude " + std::to_string(*low) + " to " + std::to_string(*high) + " mm, " +
           (hovering ? "hovering" : "not always hovering");
    return hovering && *low >= floor_mm && *high <= ceiling_mm;
  }

  // The whole output is long; the failure message shows its end, and the
  // board root, kept after a failure, the rest.
  void TearDown() override {
    if (HasFailure() && !aircraft_.root().empty()) {
      const std::string path = aircraft_.root() + "/program-output.txt";
      std::ofstream(path, std::ios::binary) << aircraft_.output();
      std::printf("the program's output: %s\n", path.c_str());
    }
  }

  bool switch_navdata(bool demo) {
    const size_t length = demo ? kNavdataDemoSize : kNavdataFullSize;
    steady::time_point next_send = steady::now();
    return client_->pump_until(
        [&](const client_navdata_t& p, const std::vector<uint8_t>& b) {
          if (b.size() == length && client_navdata_sound(p)) {
            return true;
          }
          if (steady::now() >= next_send) {
            client_->send(client_at_config(client_->next_sequence(), "general:navdata_demo",
                                           demo ? "TRUE" : "FALSE"));
            next_send = steady::now() + kResendPeriod;
          }
          return false;
        },
        kE2eStepTimeout);
  }

  bool still_running() {
    int status = 0;
    return !aircraft_.wait_exit(milliseconds(0), &status);
  }

  // Why a step of the flood did not come: the program's end, or its output.
  std::string after(const flood_t& flood) {
    return std::string(flood.ended() ? "; the program ended:\n" : "; output:\n") +
           excerpt_of(aircraft_.output());
  }

  E2eAircraft aircraft_;
  std::optional<E2eClient> client_;
};

TEST_F(RobustnessE2e, GarbageOnEveryPortLeavesTheHoverTheLinkAndAnUploadIntact) {
  KELVANE_E2E_REQUIRE_ROOT();
  const uint32_t seed = flood_seed();
  SCOPED_TRACE(testing::Message() << "flood seed " << seed << " (set " << kSeedVariable
                                  << " to run another)");
  ASSERT_NO_FATAL_FAILURE(start_and_take_off());
  std::string why;
  ASSERT_TRUE(hovers_within(kSettle, kFloodFloorMm, kFloodCeilingMm, &why)) << why;
  for (uint32_t i = 0; i < kPhoneSequenceLead; ++i) {
    client_->next_sequence();
  }

  flood_t flood(aircraft_, *client_, seed);
  ASSERT_TRUE(flood.open());
  const steady::time_point flood_start = steady::now();
  flood.commands_on = true;
  flood.navdata_on = true;

  // Junk on the idle control port: connections one after another, each
  // closed, half-closed, reset or held.
  flood.connects = connects_t::one_at_a_time;
  flood.run_until([&] { return steady::now() - flood_start >= kIdlePortPhase; },
                  kIdlePortPhase + kE2eStepTimeout);
  ASSERT_FALSE(flood.ended()) << after(flood);

  // An upload, once the port has served every earlier connection: one
  // accepted in the middle would end the transfer. A last connection,
  // half-closed and closed by the server, proves the queue empty.
  flood.connects = connects_t::none;
  ASSERT_TRUE(flood.run_until([&] { return flood.peers_done(); }, kE2eStepTimeout))
      << "junk connections left open" << after(flood);
  tcp_result_t probe = tcp_result_t::running;
  flood.add_own("", &probe);
  ASSERT_TRUE(flood.run_until([&] { return probe != tcp_result_t::running; }, kE2eStepTimeout))
      << after(flood);
  ASSERT_EQ(probe, tcp_result_t::served)
      << "a half-closed connection was not closed after the junk" << after(flood);

  const size_t upload_size = flood.garbage().between(kUploadMinBytes, kUploadMaxBytes);
  const std::string upload =
      flood.garbage().stream(upload_size + flood.garbage().between(0, kUploadExtraMaxBytes));
  output_count_t opened(std::string("Opened ") + kUploadFile);
  output_count_t totality("Control socket received totality (" + std::to_string(upload_size) +
                          " bytes)");
  output_count_t closed("Closed file");
  const int opened_before = opened.update(aircraft_.output());
  const int closed_before = closed.update(aircraft_.output());
  totality.update(aircraft_.output());
  // The arming command alone on the command port, after a line end that
  // finishes whatever garbage the codec still holds.
  flood.commands_on = false;
  steady::time_point next_arm = steady::now();
  ASSERT_TRUE(flood.run_until(
      [&] {
        if (opened.update(flood.output()) > opened_before) {
          return true;
        }
        if (steady::now() >= next_arm) {
          client_->send("\r" + client_at_ctrl(client_->next_sequence(), kCtrlUploadFirmware,
                                              static_cast<uint32_t>(upload_size)));
          next_arm = steady::now() + kResendPeriod;
        }
        return false;
      },
      kE2eStepTimeout))
      << "AT*CTRL did not arm the upload" << after(flood);
  flood.commands_on = true;
  tcp_result_t sent = tcp_result_t::running;
  flood.add_own(upload, &sent);
  ASSERT_TRUE(flood.run_until([&] { return sent != tcp_result_t::running; }, kE2eStepTimeout))
      << after(flood);
  EXPECT_EQ(sent, tcp_result_t::served) << after(flood);
  ASSERT_TRUE(flood.run_until(
      [&] {
        totality.update(flood.output());
        return closed.update(flood.output()) > closed_before && totality.count() > 0;
      },
      kE2eStepTimeout))
      << "no totality for " << upload_size << " bytes" << after(flood);
  const std::string stored = read_file(aircraft_.root() + kUploadFile);
  EXPECT_EQ(stored.size(), upload_size);
  EXPECT_TRUE(stored == upload.substr(0, upload_size)) << "the stored upload differs";

  // Bursts of connections, more at once than the server has slots, until the
  // time budget is spent.
  const steady::time_point upload_done = steady::now();
  flood.connects = connects_t::bursts;
  flood.run_until(
      [&] {
        const steady::time_point now = steady::now();
        return now - flood_start >= kFloodBudget && now - upload_done >= kLastPhaseMin;
      },
      kFloodBudget + kLastPhaseMin + kE2eStepTimeout);
  flood.connects = connects_t::none;
  flood.commands_on = false;
  flood.navdata_on = false;
  // Half-closed connections still waiting for the server get their time.
  flood.run_until([&] { return flood.peers_done(); }, kE2eStepTimeout);

  const flood_counts_t& counts = flood.counts();
  const navdata_seen_t& seen = flood.seen();
  std::printf(
      "flood seed %u: %d command datagrams, %d navdata datagrams, %d connections (%d "
      "established, %d half-closed and closed by the server, %d never connected, %d reset by "
      "the kernel in bursts), %d packets received, altitude %d to %d mm; upload %zu bytes\n",
      seed, counts.command_datagrams, counts.navdata_datagrams, counts.connections,
      counts.established, counts.served, counts.not_connected, counts.reset_in_bursts, seen.packets,
      seen.low_mm, seen.high_mm, upload_size);

  ASSERT_TRUE(still_running()) << after(flood);
  ASSERT_FALSE(has_sanitizer_report(aircraft_.output())) << after(flood);
  EXPECT_TRUE(flood.peers_done()) << "connections still open after the flood";
  EXPECT_EQ(counts.not_served, 0) << "half-closed connections the server never closed";
  EXPECT_EQ(counts.broken, 0) << counts.first_broken;
  EXPECT_GT(counts.served, 0);
  EXPECT_GT(seen.packets, 0) << "no navdata during the flood";
  EXPECT_EQ(seen.unsound + seen.wrong_size + seen.not_hovering, 0)
      << seen.unsound << " unsound, " << seen.wrong_size << " of another size, "
      << seen.not_hovering << " not hovering; first: " << seen.first_fault;
  EXPECT_GE(seen.low_mm, kFloodFloorMm);
  EXPECT_LE(seen.high_mm, kFloodCeilingMm);

  // Only the phone from here on: a datagram to the navdata port brings the
  // packets back should the last garbage have been an empty one.
  client_->wake();
  ASSERT_TRUE(hovers_within(kSettle, kFloodFloorMm, kFloodCeilingMm, &why)) << why;
  EXPECT_TRUE(hovers_within(kHoverHold, kHoverFloorMm, kHoverCeilingMm, &why)) << why;

  // The codec still reads strings: navdata switches to full and back.
  EXPECT_TRUE(switch_navdata(false)) << "no full packet after navdata_demo FALSE";
  EXPECT_TRUE(switch_navdata(true)) << "no demo packet after navdata_demo TRUE";

  // The control port still takes a connection and closes it on a half-close.
  tcp_result_t last = tcp_result_t::running;
  flood.add_own(flood.garbage().stream(kProbeBytes), &last);
  ASSERT_TRUE(flood.run_until([&] { return last != tcp_result_t::running; }, kE2eStepTimeout))
      << after(flood);
  EXPECT_EQ(last, tcp_result_t::served) << after(flood);

  ASSERT_TRUE(client_->land(&why)) << why << after(flood);
  EXPECT_TRUE(still_running()) << after(flood);
  EXPECT_FALSE(has_sanitizer_report(aircraft_.output())) << after(flood);
}

}  // namespace
