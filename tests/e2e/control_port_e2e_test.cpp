// The control port (TCP 5559) as a ground station uses it: AT*CTRL arms a
// transfer, the port carries it. Mode 4 sends the whole configuration, mode 2
// receives the sensor-board firmware into "/pic.hex", mode 1 checks the update
// package stored on the aircraft and switches the boot volume to the updater,
// mode 5 cancels. The aircraft keeps its link through all of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

// Bits of the navdata state word that the transfers drive.
constexpr uint32_t kStateConfigBusy = 0x40;
constexpr uint32_t kStateUpdateValid = 0x80;
constexpr uint32_t kStateUpdateStarted = 0x100;
constexpr uint32_t kUpdateBits = kStateUpdateValid | kStateUpdateStarted | kStateConfigBusy;
// Packets that must all agree once a state change has shown.
constexpr int kSteadyPackets = 3;

constexpr int32_t kModeInstallUpdate = 1;
constexpr int32_t kModeUploadFirmware = 2;
constexpr int32_t kModeSendConfig = 4;
constexpr int32_t kModeCancel = 5;

constexpr uint32_t kProgressStepBytes = 65536;
constexpr int kConnectWaitMs = 1000;
constexpr size_t kReadChunk = 8192;

constexpr char kConnectLine[] = "Incoming connection on control port (5559)";
constexpr char kDisconnectLine[] = "Disconnection from control port (5559)";
constexpr char kFirmwareOpened[] = "Opened /pic.hex";
constexpr char kFileClosed[] = "Closed file";
constexpr char kSendConfigFailed[] = "Control socket could not send the configuration";

// The simulated flash of the boot partition, MTD 1.
constexpr char kUbiVolumes[] = "/sim/ubi/mtd1/volumes";
constexpr char kUbiActiveBoot[] = "/sim/ubi/mtd1/vol2.img";
constexpr int kKernelVolume = 0;
constexpr int kUpdaterVolume = 1;
const std::vector<uint8_t> kActiveKernel = {0, 0, 0, 0};
const std::vector<uint8_t> kActiveUpdater = {1, 0, 0, 0};

// ---- Files of the board root ----

std::optional<std::vector<uint8_t>> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  const std::optional<std::vector<uint8_t>> bytes = read_bytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The volume named "main_boot" (the one the board boots), or -1.
int boot_volume(const std::string& root) {
  std::istringstream lines(read_text(root + kUbiVolumes));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int id = -1;
    int type = 0;
    int64_t reserved = 0;
    int corrupted = 0;
    std::string name;
    if (fields >> id >> type >> reserved >> corrupted >> name && name == "main_boot") {
      return id;
    }
  }
  return -1;
}

std::vector<uint8_t> active_boot(const std::string& root) {
  return read_bytes(root + kUbiActiveBoot).value_or(std::vector<uint8_t>{});
}

// "SECTION:key" and its value, in file order, from the saved configuration.
std::vector<std::pair<std::string, std::string>> ini_entries(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(text);
  std::string line;
  std::string section;
  while (std::getline(lines, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t equal = line.find('=');
    if (equal == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equal);
    key.erase(key.find_last_not_of(' ') + 1);
    std::string value = line.substr(equal + 1);
    if (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    entries.emplace_back(section + ":" + key, value);
  }
  return entries;
}

// Reproducible bytes of every value, line ends and zeros among them.
std::vector<uint8_t> pattern_bytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(generator() & 0xFFu);
  }
  return bytes;
}

// Every N of "Control socket received N<tail>" after `from`, in order.
std::vector<uint64_t> received_counts(const std::string& output, size_t from,
                                      const std::string& tail) {
  static constexpr char kHead[] = "Control socket received ";
  std::vector<uint64_t> counts;
  for (size_t at = output.find(kHead, from); at != std::string::npos;
       at = output.find(kHead, at + 1)) {
    const size_t digits = at + sizeof(kHead) - 1;
    size_t end = digits;
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') {
      ++end;
    }
    if (end > digits && output.compare(end, tail.size(), tail) == 0) {
      counts.push_back(std::stoull(output.substr(digits, end - digits)));
    }
  }
  return counts;
}

uint64_t junk_bytes(const std::string& output, size_t from) {
  uint64_t total = 0;
  for (uint64_t n : received_counts(output, from, " bytes of junk data")) {
    total += n;
  }
  return total;
}

// The progress lines' byte counts.
std::vector<uint64_t> progress_counts(const std::string& output, size_t from) {
  return received_counts(output, from, " bytes (+");
}

uint64_t progress_bytes(const std::string& output, size_t from) {
  const std::vector<uint64_t> counts = progress_counts(output, from);
  return counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
}

// ---- Update packages ("UPK!"), written field by field ----

// The CRC the POSIX cksum tool prints: polynomial 0x04C11DB7, most
// significant bit first, the length appended low byte first, complemented.
uint32_t posix_cksum(const std::vector<uint8_t>& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
      }
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;
  const auto feed = [&](uint8_t b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFFu]; };
  for (uint8_t b : bytes) {
    feed(b);
  }
  for (uint64_t n = bytes.size(); n != 0; n >>= 8) {
    feed(static_cast<uint8_t>(n & 0xFFu));
  }
  return ~crc;
}

void put_le32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

constexpr size_t kPackageHeaderSize = 56;
constexpr size_t kSectionHeaderFields = 20;

struct version_t {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
};

struct package_t {
  std::vector<uint8_t> bytes;
  size_t last_data_offset = 0;  // where the last section's data starts
  size_t last_data_size = 0;
};

// A header, then per section its header, its data stored as is (no
// inflated size) and padding to a multiple of 4.
package_t build_package(version_t version, const std::vector<size_t>& section_sizes,
                        size_t section_header_size = kSectionHeaderFields) {
  package_t package;
  std::vector<uint8_t>& out = package.bytes;
  out.assign(kPackageHeaderSize, 0);
  out[0] = 'U';
  out[1] = 'P';
  out[2] = 'K';
  out[3] = '!';
  put_le32(out, 8, static_cast<uint32_t>(kPackageHeaderSize));
  put_le32(out, 12, static_cast<uint32_t>(section_header_size));
  put_le32(out, 36, version.major);
  put_le32(out, 40, version.minor);
  put_le32(out, 44, version.revision);
  uint32_t type = 1;
  for (size_t size : section_sizes) {
    const std::vector<uint8_t> data = pattern_bytes(size, type);
    const size_t header_at = out.size();
    out.resize(header_at + section_header_size, 0);
    put_le32(out, header_at, type++);
    put_le32(out, header_at + 4, static_cast<uint32_t>(size));
    put_le32(out, header_at + 8, posix_cksum(data));
    package.last_data_offset = out.size();
    package.last_data_size = size;
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return package;
}

// ---- The control port's TCP connection ----

class ControlConnection {
 public:
  ControlConnection() = default;
  ~ControlConnection() { close_now(); }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // One attempt, bounded: the program may not be listening yet.
  bool try_connect() {
    close_now();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kClientControlPort);
    inet_pton(AF_INET, kE2eAircraftAddress, &to.sin_addr);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      pollfd ready{fd_, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      if (errno != EINPROGRESS || poll(&ready, 1, kConnectWaitMs) != 1 ||
          getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close_now();
        return false;
      }
    }
    return true;
  }

  // Queues what the socket takes now, from `*sent` on; true once all went.
  bool send_some(const std::vector<uint8_t>& bytes, size_t* sent) {
    while (fd_ >= 0 && *sent < bytes.size()) {
      const ssize_t n =
          send(fd_, bytes.data() + *sent, bytes.size() - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      *sent += static_cast<size_t>(n);
    }
    return *sent == bytes.size();
  }

  // Appends what is waiting; false once the peer closed.
  bool read_waiting(std::string* into) {
    char buffer[kReadChunk];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        into->append(buffer, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
  }

  void close_now() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// ---- The aircraft, its link and its control port ----

class ControlPortE2e : public ::testing::Test {
 protected:
  // Started, demo navdata coming with the watchdog fed.
  void start() {
    ASSERT_TRUE(aircraft_.start_ready()) << aircraft_.error() << aircraft_.output();
    // Every socket of the test belongs in the namespace the start made.
    client_.emplace();
    ASSERT_TRUE(client_->open());
    ASSERT_TRUE(client_->start_navdata(true, kE2eStepTimeout)) << aircraft_.output();
    control_.emplace();
  }

  size_t mark() { return aircraft_.output().size(); }
  bool output_after(size_t from, const std::string& text) {
    return aircraft_.output().find(text, from) != std::string::npos;
  }

  // The link fed until the output holds `text` after `from`.
  bool wait_output_after(size_t from, const std::string& text) {
    return client_->feed_until([&] { return output_after(from, text); }, kE2eStepTimeout);
  }

  // Sends the AT datagram, then waits for `done` with no AT datagram behind
  // it, the navdata port kept awake: while its thread is busy (a mode 4
  // pauses it for a second) the command server keeps only the latest
  // datagram, and a feed would overwrite this one.
  bool send_alone(const std::string& commands, const std::function<bool()>& done) {
    client_->send(commands);
    return client_->pump_until(
        [&](const client_navdata_t&, const std::vector<uint8_t>&) { return done(); },
        kE2eStepTimeout, false);
  }
  bool ctrl_until_output(int32_t mode, uint32_t size, size_t from, const std::string& text) {
    return send_alone(ctrl_line(mode, size), [&] { return output_after(from, text); });
  }
  // A client key set and seen saved: every AT command before it has run.
  bool config_until_saved(std::string commands, const std::string& name) {
    commands += client_at_config(client_->next_sequence(), "general:quadrel_name", name.c_str());
    return send_alone(commands, [&] {
      return read_text(ini_path()).find("= " + name + "\n") != std::string::npos;
    });
  }

  void connect() {
    const size_t from = mark();
    ASSERT_TRUE(client_->feed_until([&] { return control_->try_connect(); }, kE2eStepTimeout))
        << "no connection to the control port";
    ASSERT_TRUE(wait_output_after(from, kConnectLine)) << aircraft_.output();
  }

  void disconnect() {
    const size_t from = mark();
    control_->close_now();
    ASSERT_TRUE(wait_output_after(from, kDisconnectLine)) << aircraft_.output();
  }

  std::string ctrl_line(int32_t mode, uint32_t size) {
    return client_at_ctrl(client_->next_sequence(), mode, size);
  }

  // Sends all of `bytes` on the connection with the link fed.
  void send_bytes(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    ASSERT_TRUE(
        client_->feed_until([&] { return control_->send_some(bytes, &sent); }, kE2eStepTimeout))
        << sent << " of " << bytes.size() << " bytes went";
  }

  // Sends the AT lines, then reads the connection up to the configuration's
  // closing zero byte; empty when none came.
  std::string read_config_after(const std::string& commands) {
    std::string dump;
    const bool whole = send_alone(commands, [&] {
      return !control_->read_waiting(&dump) || dump.find('\0') != std::string::npos;
    });
    return whole && dump.find('\0') != std::string::npos ? dump : std::string();
  }

  // Waits for a packet whose state word shows `expected` under `mask`; the
  // next few must show it too (one built before the change may still have
  // been on its way, none after it may differ).
  bool state_shows(uint32_t mask, uint32_t expected, uint32_t* last, bool feed = true) {
    int steady = -1;
    bool differs = false;
    client_->pump_until(
        [&](const client_navdata_t& p, const std::vector<uint8_t>&) {
          if (!client_navdata_sound(p)) {
            return false;
          }
          *last = p.state;
          const bool shows = (p.state & mask) == expected;
          if (steady < 0) {
            steady = shows ? 0 : -1;
            return false;
          }
          differs = !shows;
          return differs || ++steady == kSteadyPackets;
        },
        kE2eStepTimeout, feed);
    return steady == kSteadyPackets && !differs;
  }

  void take_off_and_land() {
    std::string why;
    ASSERT_TRUE(client_->take_off(&why)) << why << aircraft_.output();
    ASSERT_TRUE(client_->land(&why)) << why << aircraft_.output();
  }

  std::string firmware_path() const { return aircraft_.root() + "/pic.hex"; }
  std::string ini_path() const { return aircraft_.root() + "/data/config.ini"; }
  std::string package_path() const { return aircraft_.root() + "/update/quadrel_update.upk"; }

  E2eAircraft aircraft_;
  std::optional<E2eClient> client_;
  std::optional<ControlConnection> control_;
};

// ---- Mode 4 and mode 2 on one aircraft ----

struct upload_case_t {
  const char* name;
  uint32_t announced;
  size_t sent;  // more than announced: the rest is junk
};

const upload_case_t kUploadCases[] = {
    {"OneByte", 1, 1},
    {"SeveralProgressLines", 200000, 200000},
    {"MoreThanAnnounced", 1000, 1500},
};

TEST_F(ControlPortE2e, SendsTheWholeConfigurationAndReceivesTheSensorFirmware) {
  KELVANE_E2E_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());

  // A value the client set shows in the dump as in the saved file.
  ASSERT_TRUE(config_until_saved("", "ctl e2e")) << read_text(ini_path());

  ASSERT_NO_FATAL_FAILURE(connect());
  {
    SCOPED_TRACE("mode 4");
    const std::string dump = read_config_after(ctrl_line(kModeSendConfig, 0));
    ASSERT_GE(dump.size(), 2u) << "no configuration, or no zero byte at its end";
    EXPECT_EQ(dump.find('\0'), dump.size() - 1) << "bytes after the closing zero";
    ASSERT_EQ(dump[dump.size() - 2], '\n');
    std::vector<std::pair<std::string, std::string>> printed;
    std::istringstream lines(dump.substr(0, dump.size() - 1));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t equal = line.find(" = ");
      ASSERT_NE(equal, std::string::npos) << line;
      const std::string key = line.substr(0, equal);
      const size_t colon = key.find(':');
      ASSERT_TRUE(colon != std::string::npos && colon > 0 && colon + 1 < key.size() &&
                  key.find(' ') == std::string::npos)
          << line;
      printed.emplace_back(key, line.substr(equal + 3));
    }
    // Every key of the saved file, in its order, with its value.
    const std::vector<std::pair<std::string, std::string>> saved =
        ini_entries(read_text(ini_path()));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(printed, saved);
    const std::map<std::string, std::string> by_key(printed.begin(), printed.end());
    EXPECT_EQ(by_key.size(), printed.size()) << "a key printed twice";
    const std::pair<const char*, const char*> known[] = {
        {"GENERAL:num_version_soft", "1.0.2"},
        {"GENERAL:quadrel_name", "ctl e2e"},
        {"GENERAL:navdata_demo", "TRUE"},
        {"NETWORK:navdata_port", "5554"},
        {"NETWORK:at_port", "5556"},
        {"PIC:pic_version", "262192"},
        {"SYSLOG:nb_files", "5"},
    };
    for (const auto& [key, value] : known) {
      const auto it = by_key.find(key);
      ASSERT_NE(it, by_key.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
    EXPECT_EQ(printed.front().first, "GENERAL:num_version_config");
    EXPECT_EQ(printed.back().first, "SYSLOG:nb_files");
  }
  {
    SCOPED_TRACE("mode 4 after the client left");
    ASSERT_NO_FATAL_FAILURE(disconnect());
    const size_t from = mark();
    EXPECT_TRUE(ctrl_until_output(kModeSendConfig, 0, from, kSendConfigFailed))
        << aircraft_.output();
  }

  ASSERT_NO_FATAL_FAILURE(connect());
  uint32_t seed = 1;
  for (const upload_case_t& c : kUploadCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = pattern_bytes(c.sent, seed++);
    const size_t from = mark();
    ASSERT_TRUE(ctrl_until_output(kModeUploadFirmware, c.announced, from, kFirmwareOpened))
        << aircraft_.output();
    ASSERT_NO_FATAL_FAILURE(send_bytes(bytes));
    ASSERT_TRUE(wait_output_after(from, kFileClosed)) << aircraft_.output().substr(from);
    // Every byte past the announced size is accounted as junk, none written.
    const uint64_t excess = c.sent - c.announced;
    ASSERT_TRUE(client_->feed_until([&] { return junk_bytes(aircraft_.output(), from) >= excess; },
                                    kE2eStepTimeout))
        << aircraft_.output().substr(from);
    const std::string out = aircraft_.output().substr(from);
    EXPECT_EQ(junk_bytes(out, 0), excess) << out;
    EXPECT_NE(
        out.find("Control socket received totality (" + std::to_string(c.announced) + " bytes)"),
        std::string::npos)
        << out;
    // A progress line at least every 64 KiB and one at the end; the last
    // counts the segment that completed the file.
    EXPECT_GE(progress_counts(out, 0).size(), 1 + c.announced / (2 * kProgressStepBytes)) << out;
    EXPECT_GE(progress_bytes(out, 0), c.announced) << out;
    EXPECT_LE(progress_bytes(out, 0), c.sent) << out;
    const std::optional<std::vector<uint8_t>> file = read_bytes(firmware_path());
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(*file == std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.announced))
        << "the file holds " << file->size() << " bytes";
  }
  {
    SCOPED_TRACE("a second AT*CTRL 2 during an upload");
    const std::vector<uint8_t> bytes = pattern_bytes(3000, seed++);
    const size_t from = mark();
    ASSERT_TRUE(ctrl_until_output(kModeUploadFirmware, static_cast<uint32_t>(bytes.size()), from,
                                  kFirmwareOpened))
        << aircraft_.output();
    ASSERT_NO_FATAL_FAILURE(send_bytes({bytes.begin(), bytes.begin() + 1000}));
    ASSERT_TRUE(config_until_saved(ctrl_line(kModeUploadFirmware, 10), "ctl rearm"));
    ASSERT_NO_FATAL_FAILURE(send_bytes({bytes.begin() + 1000, bytes.end()}));
    ASSERT_TRUE(wait_output_after(from, kFileClosed)) << aircraft_.output().substr(from);
    const std::string out = aircraft_.output().substr(from);
    EXPECT_EQ(out.find(kFirmwareOpened, out.find(kFirmwareOpened) + 1), std::string::npos)
        << "the file was opened again: " << out;
    EXPECT_NE(out.find("Control socket received totality (3000 bytes)"), std::string::npos) << out;
    EXPECT_TRUE(read_bytes(firmware_path()) == bytes);
  }
  {
    SCOPED_TRACE("a file that cannot be created");
    std::error_code ignored;
    std::filesystem::remove(firmware_path(), ignored);
    ASSERT_TRUE(std::filesystem::create_directory(firmware_path()));
    const std::vector<uint8_t> bytes = pattern_bytes(100, seed++);
    size_t from = mark();
    ASSERT_TRUE(ctrl_until_output(kModeUploadFirmware, static_cast<uint32_t>(bytes.size()), from,
                                  "Control socket could not create /pic.hex"))
        << aircraft_.output().substr(from);
    ASSERT_NO_FATAL_FAILURE(send_bytes(bytes));
    // The bytes are dropped as they come, in the same step that would have
    // reported the totality.
    ASSERT_TRUE(client_->feed_until(
        [&] { return junk_bytes(aircraft_.output(), from) >= bytes.size(); }, kE2eStepTimeout))
        << aircraft_.output().substr(from);
    EXPECT_EQ(aircraft_.output().find("totality", from), std::string::npos)
        << aircraft_.output().substr(from);
    uint32_t state = 0;
    EXPECT_TRUE(state_shows(kStateConfigBusy, 0, &state)) << std::hex << state;

    // The port is free again.
    std::filesystem::remove(firmware_path(), ignored);
    from = mark();
    ASSERT_TRUE(ctrl_until_output(kModeUploadFirmware, static_cast<uint32_t>(bytes.size()), from,
                                  kFirmwareOpened))
        << aircraft_.output().substr(from);
    ASSERT_NO_FATAL_FAILURE(send_bytes(bytes));
    ASSERT_TRUE(wait_output_after(from, kFileClosed)) << aircraft_.output().substr(from);
    EXPECT_TRUE(read_bytes(firmware_path()) == bytes);
  }
}

// ---- Mode 5 and a disconnect in the middle of an upload ----

TEST_F(ControlPortE2e, CancelOrDisconnectEndsAnUploadAndGivesTheInputBack) {
  KELVANE_E2E_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect());
  // More than one progress step, so that a line shows the first part came.
  constexpr uint32_t kAnnounced = 200000;
  constexpr size_t kFirstPart = 70000;
  const std::vector<uint8_t> bytes = pattern_bytes(kAnnounced, 7);
  uint32_t state = 0;
  // Armed for all of `bytes`, busy shown, and the first part sent until a
  // progress line shows a step of it written.
  const auto begin_upload = [&](size_t from) {
    ASSERT_TRUE(ctrl_until_output(kModeUploadFirmware, kAnnounced, from, kFirmwareOpened))
        << aircraft_.output().substr(from);
    ASSERT_TRUE(state_shows(kStateConfigBusy, kStateConfigBusy, &state)) << std::hex << state;
    ASSERT_NO_FATAL_FAILURE(send_bytes({bytes.begin(), bytes.begin() + kFirstPart}));
    ASSERT_TRUE(client_->feed_until(
        [&] { return progress_bytes(aircraft_.output(), from) >= kProgressStepBytes; },
        kE2eStepTimeout))
        << aircraft_.output().substr(from);
  };
  {
    SCOPED_TRACE("cancel");
    const size_t from = mark();
    ASSERT_NO_FATAL_FAILURE(begin_upload(from));

    client_->send(ctrl_line(kModeCancel, 0));
    ASSERT_TRUE(state_shows(kStateConfigBusy, 0, &state, false)) << std::hex << state;
    // The rest is no longer written.
    const size_t after_cancel = mark();
    ASSERT_NO_FATAL_FAILURE(send_bytes({bytes.begin() + kFirstPart, bytes.end()}));
    ASSERT_TRUE(client_->feed_until(
        [&] { return junk_bytes(aircraft_.output(), after_cancel) >= kAnnounced - kFirstPart; },
        kE2eStepTimeout))
        << aircraft_.output().substr(from);
    EXPECT_EQ(aircraft_.output().find("totality", from), std::string::npos);
    // What came before the cancel is kept.
    const std::optional<std::vector<uint8_t>> file = read_bytes(firmware_path());
    ASSERT_TRUE(file.has_value());
    EXPECT_GE(file->size(), kProgressStepBytes);
    EXPECT_LE(file->size(), kFirstPart);
    EXPECT_TRUE(std::equal(file->begin(), file->end(), bytes.begin()));

    ASSERT_NO_FATAL_FAILURE(take_off_and_land());
  }
  {
    SCOPED_TRACE("disconnect, after the cancel freed the port");
    ASSERT_NO_FATAL_FAILURE(begin_upload(mark()));
    ASSERT_NO_FATAL_FAILURE(disconnect());
    EXPECT_TRUE(state_shows(kStateConfigBusy, 0, &state)) << std::hex << state;
    const std::optional<std::vector<uint8_t>> file = read_bytes(firmware_path());
    ASSERT_TRUE(file.has_value());
    EXPECT_GE(file->size(), kProgressStepBytes);
    EXPECT_TRUE(std::equal(file->begin(), file->end(), bytes.begin()));

    ASSERT_NO_FATAL_FAILURE(take_off_and_land());
  }
}

// ---- Mode 1 ----

enum class damage_t { none, missing, bad_crc, truncated, no_sections, bytes_after, bad_magic };

struct package_case_t {
  const char* name;
  version_t version;
  damage_t damage;
  bool whole;  // STATE_UPDATE_VALID after the check
  std::vector<size_t> sections = {5, 300, 4096};
  size_t section_header_size = kSectionHeaderFields;
};

void PrintTo(const package_case_t& c, std::ostream* os) {
  *os << c.name;
}

// The running program is 1.0.2; the versions compare as (major, minor,
// revision) in that order.
constexpr version_t kNewerMajor{2, 0, 0};

std::vector<uint8_t> package_bytes(const package_case_t& c) {
  package_t package = build_package(c.version, c.sections, c.section_header_size);
  std::vector<uint8_t>& bytes = package.bytes;
  switch (c.damage) {
    case damage_t::bad_crc:
      bytes[package.last_data_offset + package.last_data_size / 2] ^= 0x01;
      break;
    case damage_t::truncated:
      bytes.resize(package.last_data_offset + package.last_data_size / 2);
      break;
    case damage_t::no_sections:
      bytes.resize(kPackageHeaderSize);
      break;
    case damage_t::bytes_after:
      bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03});
      break;
    case damage_t::bad_magic:
      bytes[3] = '?';
      break;
    case damage_t::none:
    case damage_t::missing:
      break;
  }
  return bytes;
}

class InstallE2e : public ControlPortE2e {
 protected:
  // Stores the package (or none), arms mode 1 and waits for its check: the
  // commands after it in the same datagram run on the same thread after it,
  // a cancel and a configuration dump, or (armed) a key saved. Then the
  // state word settles on the result.
  void install(const package_case_t& c, bool switches, bool stay_armed = false) {
    std::error_code ignored;
    std::filesystem::remove(package_path(), ignored);
    if (c.damage != damage_t::missing) {
      ASSERT_TRUE(write_bytes(package_path(), package_bytes(c)));
    }
    const size_t from = mark();
    if (stay_armed) {
      ASSERT_TRUE(config_until_saved(ctrl_line(kModeInstallUpdate, 0), c.name));
    } else {
      // One after the other: each takes the next sequence number.
      std::string commands = ctrl_line(kModeInstallUpdate, 0);
      commands += ctrl_line(kModeCancel, 0);
      commands += ctrl_line(kModeSendConfig, 0);
      ASSERT_FALSE(read_config_after(commands).empty())
          << "no configuration after the check: the port stayed busy\n"
          << aircraft_.output().substr(from);
    }
    // The switch, when there is one, is done before the dump.
    if (switches) {
      EXPECT_EQ(boot_volume(aircraft_.root()), kUpdaterVolume)
          << read_text(aircraft_.root() + kUbiVolumes);
      EXPECT_EQ(active_boot(aircraft_.root()), kActiveUpdater);
    } else {
      EXPECT_EQ(boot_volume(aircraft_.root()), kKernelVolume)
          << read_text(aircraft_.root() + kUbiVolumes);
      EXPECT_EQ(active_boot(aircraft_.root()), kActiveKernel);
      EXPECT_EQ(aircraft_.output().find("ubi_attach", from), std::string::npos)
          << aircraft_.output().substr(from);
    }
    uint32_t expected = c.whole ? kStateUpdateValid : 0;
    expected |= switches ? kStateUpdateStarted : 0;
    // A key set from the client shows as busy until the control port clears it.
    const uint32_t mask = stay_armed ? kUpdateBits & ~kStateConfigBusy : kUpdateBits;
    uint32_t state = 0;
    EXPECT_TRUE(state_shows(mask, expected, &state))
        << "state " << std::hex << state << ", expected " << expected << " under " << mask;
  }
};

const package_case_t kRefusedPackages[] = {
    {"Missing", kNewerMajor, damage_t::missing, false},
    {"SameVersion", {1, 0, 2}, damage_t::none, true},
    {"BadCrc", kNewerMajor, damage_t::bad_crc, false},
    {"OlderRevision", {1, 0, 1}, damage_t::none, true},
    {"TruncatedInTheLastSection", kNewerMajor, damage_t::truncated, false},
    {"OlderMajorHigherMinor", {0, 9, 9}, damage_t::none, true},
    {"NoSection", kNewerMajor, damage_t::no_sections, false},
    {"OlderMajorHigherRevision", {0, 0, 9}, damage_t::none, true},
    {"BytesAfterTheLastSection", kNewerMajor, damage_t::bytes_after, false},
    {"TruncatedOnlySection", kNewerMajor, damage_t::truncated, false, {4096}},
    {"NewerRevisionBadMagic", {1, 0, 3}, damage_t::bad_magic, false},
};

// One aircraft for every refusal: each check starts from the state the one
// before left, and the last, sound package must still switch.
TEST_F(InstallE2e, RefusesPackagesThatAreDamagedOrNotNewerThenInstallsANewerOne) {
  KELVANE_E2E_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(boot_volume(aircraft_.root()), kKernelVolume);
  ASSERT_EQ(active_boot(aircraft_.root()), kActiveKernel);
  ASSERT_NO_FATAL_FAILURE(connect());
  for (const package_case_t& c : kRefusedPackages) {
    SCOPED_TRACE(c.name);
    install(c, false);
    // A wrong switch sticks: the cases after it would only repeat it.
    ASSERT_FALSE(HasFailure()) << "stopped at " << c.name;
  }
  {
    SCOPED_TRACE("NewerRevision");
    ASSERT_NO_FATAL_FAILURE(
        install({"NewerRevision", {1, 0, 3}, damage_t::none, true}, true, true));
  }
  // Mode 1 gave the pilot's input back at the end of its check, though it
  // stays armed until a cancel.
  ASSERT_NO_FATAL_FAILURE(take_off_and_land());
  std::string commands = ctrl_line(kModeCancel, 0);
  commands += ctrl_line(kModeSendConfig, 0);
  EXPECT_FALSE(read_config_after(commands).empty()) << "the cancel left mode 1 armed";
}

class NewerPackageE2e : public InstallE2e, public ::testing::WithParamInterface<package_case_t> {};

TEST_P(NewerPackageE2e, SwitchesTheBootVolumeToTheUpdater) {
  KELVANE_E2E_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(boot_volume(aircraft_.root()), kKernelVolume);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(install(GetParam(), true));
  // The link is kept: navdata comes, the watchdog fed.
  EXPECT_TRUE(client_->pump_until(
      [](const client_navdata_t& p, const std::vector<uint8_t>&) {
        return client_navdata_sound(p) && (p.state & kClientStateComWatchdog) == 0;
      },
      kE2eStepTimeout));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, NewerPackageE2e,
    ::testing::Values(
        package_case_t{"NewerMinorOddSections", {1, 1, 0}, damage_t::none, true, {1, 7, 65537}},
        package_case_t{
            "NewerMajorLongSectionHeaders", kNewerMajor, damage_t::none, true, {12, 34}, 24}),
    [](const ::testing::TestParamInfo<package_case_t>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
