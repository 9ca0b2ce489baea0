// The flight program as a process: banner, thread start-up, and its end by
// SIGQUIT, on the simulated board with an empty board root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Start-up on a loaded machine under the sanitizers can be slow.
constexpr int kStartTimeoutMs = 60000;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the terminal the program writes its standard output to
  int err = -1;  // pipe of its standard error
};

// Ends a child that a failed check left running, and removes its board root.
struct ChildGuard {
  Child& child;
  std::string root;
  ~ChildGuard() {
    if (child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
    }
    if (child.out >= 0) {
      close(child.out);
    }
    if (child.err >= 0) {
      close(child.err);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// Standard output goes to a terminal, as on the board's console, so that
// its lines come out as they are printed and survive the SIGQUIT.
Child start_program(const std::string& root) {
  Child child;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return child;
  }
  int err_pipe[2];
  if (pipe(err_pipe) != 0) {
    return child;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KELVANE_ROOT", root.c_str(), 1);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(slave, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    close(master);
    close(slave);
    close(err_pipe[0]);
    close(err_pipe[1]);
    execl(KELVANE_PROGRAM_PATH, KELVANE_PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  close(err_pipe[1]);
  child.pid = pid;
  child.out = master;
  child.err = err_pipe[0];
  return child;
}

// Reads from fd until `done` says the text is complete or the time runs out.
template <typename Done>
std::string read_until(int fd, Done done, int timeout_ms) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The shape of a build stamp such as "Jul  6 2010 13:46:24": A an upper-case
// letter, a a lower-case one, 9 a digit, # a digit or a blank.
bool matches_shape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = false;
    switch (shape[i]) {
      case 'A':
        ok = std::isupper(c) != 0;
        break;
      case 'a':
        ok = std::islower(c) != 0;
        break;
      case '9':
        ok = std::isdigit(c) != 0;
        break;
      case '#':
        ok = std::isdigit(c) != 0 || c == ' ';
        break;
      default:
        ok = c == static_cast<unsigned char>(shape[i]);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

size_t count_lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(KelvaneProgram, PrintsBannerStartsTheTableInOrderAndRunsUntilSigquit) {
  char root_template[] = "/tmp/kelvane-root-XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  Child child = start_program(root_template);
  ChildGuard guard{child, root_template};
  ASSERT_GT(child.pid, 0);

  std::string err = read_until(
      child.err, [](const std::string& t) { return count_lines(t) >= 2; }, kStartTimeoutMs);
  std::vector<std::string> err_lines = lines_of(err);
  ASSERT_GE(err_lines.size(), 2u) << err;
  EXPECT_TRUE(matches_shape(err_lines[0], "posix init start build on : Aaa #9 9999 99:99:99"))
      << err_lines[0];
  EXPECT_EQ(err_lines[1], "Use ctrl+\\ (SIGQUIT) to end the application");

  const std::vector<std::string> expected = {
      "V4Lcamif",    "V4Lcamif",   "Navdata",  "vp_com_server", "ATcodec_Commands_Server",
      "Acquisition", "log_thread", "FlashMgr", "vbat",          "Video",
      "Video_Hori",  "Master",     "Leds"};
  // Later parts of the program print on standard output too: keep the
  // thread start lines only.
  constexpr const char* kStarting = "Starting thread ";
  auto starts = [&](const std::string& text) {
    std::vector<std::string> names;
    for (const std::string& line : lines_of(text)) {
      if (line.rfind(kStarting, 0) == 0) {
        names.push_back(line.substr(std::strlen(kStarting)));
      }
    }
    return names;
  };
  std::string out = read_until(
      child.out, [&](const std::string& t) { return starts(t).size() >= expected.size(); },
      kStartTimeoutMs);
  EXPECT_EQ(starts(out), expected) << out;

  // Every thread has started; the program stays in its alarm service.
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "ended before SIGQUIT";
  ASSERT_EQ(kill(child.pid, SIGQUIT), 0);
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  child.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  }
}

}  // namespace
