/*
 * Runs the real program as a child process in its own network namespace and drives it over a veth
 * pair, as a client on another machine would. E2eAircraft forks the program, lays the link while
 * the child is held before exec, and lets a reader thread gather its output until the test thread
 * takes it. E2eClient sends commands at a steady pace and records the navdata that comes back. Its
 * take-off, landing and navdata steps all run through one pump loop, with a deadline on each wait.
 * The aircraft has to be started with its link before a client is constructed.
 */
#include "tests/e2e/e2e_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using steady = std::chrono::steady_clock;

constexpr int kFeedPeriodMs = 30;
constexpr int kTrimSettleMs = 500;
// Bounds how long the reader sleeps in poll, and so how late it notices stop_reader_ when the
// program prints nothing.
constexpr int kReaderPollMs = 100;
constexpr int kExitPollMs = 50;
constexpr std::chrono::seconds kFlushTimeout{5};
constexpr int kWakePeriodMs = 500;
constexpr size_t kReceiveSize = 4096;
constexpr std::chrono::seconds kStopTimeout{20};

// Clamped at zero, so the result can go straight into a poll-style timeout, where a negative value
// could mean waiting forever. The cast truncates: with 0.7 ms left this gives 0 and callers treat
// the deadline as passed.
int left_ms(steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Gives each call its own directory: the second call in process 4242, in a test named Hover with
// no KELVANE_ROOT set, yields /tmp/kelvane-e2e/Hover-4242-2. Removing first matters because
// process ids are reused and an earlier run may have left files there.
std::string board_root_for_test() {
  static int counter = 0;
  const char* base = std::getenv("KELVANE_ROOT");
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? info->name() : "e2e";
  std::string root = std::string(base != nullptr ? base : "/tmp/kelvane-e2e") + "/" + name + "-" +
                     std::to_string(getpid()) + "-" + std::to_string(++counter);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::create_directories(root, ignored);
  return root;
}

bool write_byte(int fd) {
  const char byte = 1;
  return write(fd, &byte, 1) == 1;
}

bool read_byte(int fd) {
  char byte = 0;
  return read(fd, &byte, 1) == 1;
}

}  // namespace

bool e2e_is_root() {
  return geteuid() == 0;
}

// Only the exact text "true" counts; CI=1 gives false.
bool e2e_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Blocks until the tool ends and is true only for a normal exit with status 0; a signal or a
// failed exec (127) gives false. Standard error is left alone, so the tool's own complaint still
// reaches the test log.
bool e2e_run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    // execvp wants non-const pointers but does not write through them; they point into argv, which
    // outlives the call.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program is stopped while the reader still drains its output, so a full terminal buffer
// cannot block its shutdown. The descriptors are closed only after the join, because the reader
// polls them and may close them itself. A failed test keeps its root directory for inspection.
E2eAircraft::~E2eAircraft() {
  stop();
  stop_reader_ = true;
  if (reader_.joinable()) {
    reader_.join();
  }
  for (int fd : {out_, err_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (!root_.empty() && !::testing::Test::HasFailure()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

bool E2eAircraft::start(const e2e_options_t& options) {
  // A fresh namespace for the client side: nothing the test sends can
  // leave it but through the veth.
  if (unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  root_ = board_root_for_test();
  int master = -1;
  int slave = -1;
  int err_pipe[2];
  int ready[2];
  int go[2];
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
    error_ = std::string("pipes: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // First half of the handshake: the byte on ready says the child's namespace exists, and the
    // read on go holds the program back until the link is laid. If unshare fails, the child exits
    // without writing and the parent reads end of file.
    if (unshare(CLONE_NEWNET) != 0 || !write_byte(ready[1]) || !read_byte(go[0])) {
      _exit(126);
    }
    setenv("KELVANE_ROOT", root_.c_str(), 1);
    // The unit tests turn the airframe off; a client here flies it.
    setenv("KELVANE_SIM_PHYSICS", "1", 1);
    // stop() sends SIGQUIT, whose default action dumps core; a zero limit prevents the core file.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(slave, STDOUT_FILENO);
    // The pipe ends are close-on-exec, but the copy made by dup2 is not, so only standard error
    // survives the exec.
    dup2(err_pipe[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    execl(KELVANE_PROGRAM_PATH, KELVANE_PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Recorded before anything else can fail, so that stop() can still end the child after an early
  // return.
  pid_ = pid;
  // The parent must drop its copies of the child's ends. While it held slave or err_pipe[1], the
  // reader would never see the end of the output, and with ready[1] open the read below would hang
  // if the child died.
  close(slave);
  close(err_pipe[1]);
  close(ready[1]);
  close(go[0]);
  out_ = master;
  err_ = err_pipe[0];
  // The program must never wait for the test to read what it prints (a
  // full terminal buffer would hold every thread that logs). And the test
  // keeps off the program's CPU: a phone is another machine, but this
  // process sends through the same kernel, and its system calls (the
  // receiving network stack runs in them, unpreempted) would hold the
  // flight threads off for several milliseconds. The child was forked with
  // every CPU, so it still finds its own.
  keep_off_program_cpu();
  // Started after the affinity change because a new thread inherits its creator's CPU mask.
  reader_ = std::thread([this] { read_output(); });
  const bool child_ready = read_byte(ready[0]);
  close(ready[0]);
  if (!child_ready) {
    error_ = "the child could not make its namespace";
    close(go[1]);
    return false;
  }
  if (options.with_link) {
    const std::string ns = "--net=/proc/" + std::to_string(pid) + "/ns/net";
    const std::string air = std::string(kE2eAircraftAddress) + "/24";
    const std::string ground = std::string(kE2eClientAddress) + "/24";
    // Order matters: the pair is created on the test's side, then ath0 is moved by process id, and
    // only then configured through nsenter, since an interface loses its addresses when it changes
    // namespace. Both ends share one /24, so no route has to be added.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "ath0", "type", "veth", "peer", "name", "gnd0"},
        {"ip", "link", "set", "ath0", "netns", std::to_string(pid)},
        {"ip", "addr", "add", ground, "dev", "gnd0"},
        {"ip", "link", "set", "gnd0", "up"},
        {"nsenter", ns, "ip", "link", "set", "lo", "up"},
        {"nsenter", ns, "ip", "addr", "add", air, "dev", "ath0"},
        {"nsenter", ns, "ip", "link", "set", "ath0", "up"},
    };
    for (const auto& step : steps) {
      if (!e2e_run(step)) {
        error_ = "network set-up failed at: " + step[0] + " " + step[1] + " " + step[2];
        close(go[1]);
        return false;
      }
    }
  }
  const bool started = write_byte(go[1]);
  close(go[1]);
  if (!started) {
    error_ = "the child did not take the start";
  }
  return started;
}

bool E2eAircraft::start_ready() {
  if (!start()) {
    return false;
  }
  if (!wait_output_contains("</starting info>", kE2eStartTimeout)) {
    error_ = "the program did not finish its start";
    return false;
  }
  return true;
}

// Runs on the reader thread. It puts text only into pending_, under the mutex, and leaves output_
// to the test thread. Order is kept within each stream, but the two are interleaved as poll finds
// them.
void E2eAircraft::read_output() {
  while (!stop_reader_) {
    pollfd fds[2];
    nfds_t count = 0;
    // The set is rebuilt on each pass because a finished stream has its descriptor set to -1; once
    // both are gone, the loop ends.
    for (int fd : {out_, err_}) {
      if (fd >= 0) {
        fds[count++] = {fd, POLLIN, 0};
      }
    }
    if (count == 0) {
      break;
    }
    if (poll(fds, count, kReaderPollMs) <= 0) {
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A closed pipe can report POLLHUP without POLLIN, so the hang-up must lead to a read as
      // well, or its end would go unnoticed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        pending_.append(buffer, static_cast<size_t>(n));
      } else {
        // The program ended (EIO on the terminal, end of the pipe).
        int& fd = fds[i].fd == out_ ? out_ : err_;
        close(fd);
        fd = -1;
      }
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  reader_done_ = true;
  changed_.notify_all();
}

// Text and the end flag are taken under one lock, so a true result means output_ already holds
// everything the reader collected.
bool E2eAircraft::take_pending() {
  std::lock_guard lock(mutex_);
  output_ += pending_;
  pending_.clear();
  return reader_done_;
}

// Returns on new text, on the end of the reader or on timeout without saying which; callers loop
// and check again.
void E2eAircraft::wait_change(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !pending_.empty() || reader_done_; });
}

void E2eAircraft::keep_off_program_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // With a single allowed CPU there is nowhere else to go, and clearing it would leave an empty
  // mask.
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    return;
  }
  // The simulated board's rule: KELVANE_SIM_CPU when allowed, else the
  // first allowed CPU.
  int program = -1;
  if (const char* wanted = std::getenv("KELVANE_SIM_CPU"); wanted != nullptr && *wanted != 0) {
    const int cpu = std::atoi(wanted);
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &cpus)) {
      program = cpu;
    }
  }
  // Skipped if the variable named an allowed CPU. With CPUs 0 to 3 allowed, "3" leaves 0 to 2 for
  // the test, while "9" or no value falls back to CPU 0 and leaves 1 to 3.
  for (int cpu = 0; program < 0 && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      program = cpu;
    }
  }
  CPU_CLR(program, &cpus);
  pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
}

bool E2eAircraft::wait_output(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds timeout) {
  const steady::time_point deadline = steady::now() + timeout;
  for (;;) {
    const bool ended = take_pending();
    // Tested before the end and the deadline, so text printed just before the program exited still
    // counts. The predicate sees all output since the start, not only the new part.
    if (done(output_)) {
      return true;
    }
    if (ended || left_ms(deadline) == 0) {
      return false;
    }
    wait_change(std::chrono::milliseconds(std::min(left_ms(deadline), kReaderPollMs)));
  }
}

bool E2eAircraft::wait_output_contains(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_output([&](const std::string& out) { return out.find(text) != std::string::npos; },
                     timeout);
}

// The reference can be read without the lock because the reader never touches output_; a later
// wait or output() call may extend the string.
const std::string& E2eAircraft::output() {
  take_pending();
  return output_;
}

// Polls the child without blocking, at least once even with a zero timeout. False means it is
// still running at the deadline or there is no child to wait for; true means it was reaped and
// status holds the raw waitpid value.
bool E2eAircraft::wait_exit(std::chrono::milliseconds timeout, int* status) {
  const steady::time_point deadline = steady::now() + timeout;
  while (pid_ > 0) {
    const pid_t done = waitpid(pid_, status, WNOHANG);
    if (done == pid_) {
      // Cleared once reaped, so that a later stop() cannot signal an unrelated process that got
      // the same id.
      pid_ = -1;
      // What it printed last: the reader sees the end of both streams.
      const steady::time_point flushed = steady::now() + kFlushTimeout;
      // Bounded because a process the program left behind could hold a stream open; the exit is
      // reported even if the flush times out.
      while (!take_pending() && left_ms(flushed) > 0) {
        wait_change(std::chrono::milliseconds(kReaderPollMs));
      }
      return true;
    }
    if (left_ms(deadline) == 0) {
      return false;
    }
    wait_change(std::chrono::milliseconds(std::min(left_ms(deadline), kExitPollMs)));
  }
  return false;
}

void E2eAircraft::stop() {
  if (pid_ <= 0) {
    return;
  }
  int status = 0;
  kill(pid_, SIGQUIT);
  // SIGKILL cannot be caught, so the blocking waitpid after it needs no deadline of its own.
  if (!wait_exit(kStopTimeout, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

E2eClient::E2eClient() {
  open_ = client_link_open(&link_, kE2eAircraftAddress);
}

E2eClient::~E2eClient() {
  client_link_close(&link_);
}

void E2eClient::wake() {
  client_link_wake_navdata(link_);
}

void E2eClient::send(const std::string& commands) {
  client_link_send_at(link_, commands);
}

// Sends nothing itself; the values go out with each command() until they are replaced or cleared.
void E2eClient::hold_pcmd(int32_t flags, float roll, float pitch, float gaz, float yaw) {
  pcmd_flags_ = flags;
  pcmd_ = std::array<float, 4>{roll, pitch, gaz, yaw};
}

// Builds one datagram in which each command takes its own sequence number, in the order it is
// appended. The watchdog reset is added for as long as the last parsed navdata showed the watchdog
// bit, so receive() switches it on and off.
void E2eClient::command(uint32_t ref_word) {
  std::string commands = client_at_ref(next_sequence(), ref_word);
  if (pcmd_) {
    const std::array<float, 4>& p = *pcmd_;
    commands += client_at_pcmd(next_sequence(), pcmd_flags_, p[0], p[1], p[2], p[3]);
  }
  if (watchdog_seen_) {
    commands += client_at_comwdg(next_sequence());
  }
  send(commands);
}

// True means a datagram arrived, not that it parsed, so callers must check what they rely on. On
// timeout or error bytes is left empty; otherwise its size is the datagram's length.
bool E2eClient::receive(client_navdata_t* packet, std::vector<uint8_t>* bytes,
                        std::chrono::milliseconds timeout) {
  bytes->resize(kReceiveSize);
  const long n =
      client_link_receive(link_, bytes->data(), bytes->size(), static_cast<int>(timeout.count()));
  if (n <= 0) {
    bytes->clear();
    return false;
  }
  bytes->resize(static_cast<size_t>(n));
  if (client_navdata_parse(*bytes, packet)) {
    watchdog_seen_ = (packet->state & kClientStateComWatchdog) != 0;
    if (packet->has_demo && client_navdata_sound(*packet)) {
      // Records changes only: landed, landed, hovering, landed is stored as three entries.
      if (states_seen_.empty() || states_seen_.back() != packet->demo.state_major) {
        states_seen_.push_back(packet->demo.state_major);
      }
      last_ = *packet;
    }
  }
  return true;
}

// Sends when due, then waits briefly for a packet. The predicate runs only after a datagram
// arrives, so silence always ends in a timeout.
bool E2eClient::pump_until(
    const std::function<bool(const client_navdata_t&, const std::vector<uint8_t>&)>& done,
    std::chrono::milliseconds timeout, bool feed) {
  const steady::time_point deadline = steady::now() + timeout;
  client_navdata_t packet{};
  std::vector<uint8_t> bytes;
  while (left_ms(deadline) > 0) {
    // next_feed_ is a member, so the pace carries over from one wait to the next instead of
    // restarting.
    if (steady::now() >= next_feed_) {
      if (feed) {
        command(ref_word_);
      } else {
        // No command, but the navdata port forgets a client after 2 s of
        // silence: a datagram to it resets nothing else.
        wake();
      }
      next_feed_ = steady::now() + std::chrono::milliseconds(feed ? kFeedPeriodMs : kWakePeriodMs);
    }
    // The wait is a third of the feed period, 10 ms of 30, so a quiet link delays the next command
    // by little more than that.
    if (receive(&packet, &bytes, std::chrono::milliseconds(feed ? kFeedPeriodMs / 3 : 100)) &&
        done(packet, bytes)) {
      return true;
    }
  }
  return false;
}

bool E2eClient::feed_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return pump_until([&](const client_navdata_t&, const std::vector<uint8_t>&) { return done(); },
                    timeout);
}

// Both phases share one timeout: if the first packet takes 1 s of 3 s, the switch has 2 s left.
// The mode is recognised by the exact packet length, and the watchdog bit must be clear too.
bool E2eClient::start_navdata(bool demo, std::chrono::milliseconds timeout) {
  const steady::time_point deadline = steady::now() + timeout;
  client_navdata_t packet{};
  std::vector<uint8_t> bytes;
  bool awake = false;
  while (!awake && left_ms(deadline) > 0) {
    wake();
    // Wakes again after at most 500 ms without an answer, since the program may not be listening
    // yet.
    awake = receive(&packet, &bytes, std::chrono::milliseconds(std::min(left_ms(deadline), 500)));
  }
  if (!awake) {
    return false;
  }
  send(client_at_config(next_sequence(), "general:navdata_demo", demo ? "TRUE" : "FALSE") +
       client_at_comwdg(next_sequence()));
  const size_t length = demo ? kNavdataDemoSize : kNavdataFullSize;
  return pump_until(
      [&](const client_navdata_t& p, const std::vector<uint8_t>& b) {
        return b.size() == length && client_navdata_sound(p) &&
               (p.state & kClientStateComWatchdog) == 0;
      },
      std::chrono::milliseconds(left_ms(deadline)));
}

// Whatever hold_pcmd() set earlier stays in force during the climb. On failure why is filled in,
// and the last reference word stays held.
bool E2eClient::take_off(std::string* why) {
  hold_ref(kRefNeutral);
  if (!pump_until([&](const client_navdata_t&,
                      const std::vector<uint8_t>&) { return in_state(flight_state_t::landed); },
                  kE2eStepTimeout)) {
    *why = "the aircraft never reported the landed state";
    return false;
  }
  // The trim takes the attitude on the level ground as zero; give it a
  // moment on the ground, as a pilot does, before the start bit.
  send(client_at_ftrim(next_sequence()));
  const steady::time_point trimmed = steady::now() + std::chrono::milliseconds(kTrimSettleMs);
  // Commands keep flowing during the pause. The result is not needed: the wait only passes time
  // and ends with the first packet after 500 ms.
  feed_until([&] { return steady::now() >= trimmed; }, kE2eStepTimeout);
  hold_ref(kRefNeutral | kRefStart);
  if (!pump_until([&](const client_navdata_t&,
                      const std::vector<uint8_t>&) { return in_state(flight_state_t::hovering); },
                  kE2eStepTimeout)) {
    *why = "no hovering state after the start bit";
    return false;
  }
  return true;
}

bool E2eClient::land(std::string* why) {
  hold_ref(kRefNeutral);
  // Drops the held movement so that the descent is fed with the neutral reference alone.
  clear_pcmd();
  if (!pump_until([&](const client_navdata_t&,
                      const std::vector<uint8_t>&) { return in_state(flight_state_t::landed); },
                  kE2eStepTimeout)) {
    *why = "no landed state after the start bit was cleared";
    return false;
  }
  return true;
}
