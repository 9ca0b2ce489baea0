// The flight program itself on an empty board root: it creates its
// configuration file at the first start and reads it back at the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/kelvane/config/fresh_config_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr auto kStartTimeout = std::chrono::seconds(60);

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KelvaneStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = getenv("KELVANE_ROOT");
    root_ = fs::path(root != nullptr ? root : "/tmp/kelvane-start-test") / "start";
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
  }

  // Runs the program until `done` holds (or the time-out), then ends it as
  // its banner says, with SIGQUIT. Its standard output is a terminal, as the
  // board's console is, so every line comes out as it is printed. Returns
  // what it printed there.
  template <typename Done>
  std::string run_until(Done done) {
    int console = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(console, 0);
    EXPECT_EQ(grantpt(console), 0);
    EXPECT_EQ(unlockpt(console), 0);
    std::string console_path = ptsname(console);
    fcntl(console, F_SETFL, fcntl(console, F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console_path.c_str(),
                                     O_WRONLY | O_NOCTTY, 0);
    // SIGQUIT must end it even when this test runs from a shell that ignores it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &quit);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_text = {"KELVANE_ROOT=" + root_.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("KELVANE_ROOT=", 0) != 0) {
        env_text.emplace_back(*e);
      }
    }
    std::vector<char*> env;
    for (std::string& text : env_text) {
      env.push_back(text.data());
    }
    env.push_back(nullptr);
    char program[] = KELVANE_PROGRAM;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program, &actions, &attributes, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    std::string out;
    auto drain = [console, &out] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = read(console, buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
      }
    };
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The line of the save comes after the file is in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drain();
    kill(pid, SIGQUIT);
    int status = 0;
    waitpid(pid, &status, 0);
    drain();
    close(console);
    std::erase(out, '\r');  // the terminal ends its lines with CR LF
    return out;
  }

  fs::path config_path() const { return root_ / "data" / "config.ini"; }

  fs::path root_;
};

// Enabled once the program's start-up loads and binds the configuration and
// its thread table runs the flash manager.
TEST_F(KelvaneStartTest, CreatesItsConfigurationThenReadsItBack) {
  std::string out = run_until([this] { return read_text(config_path()) == kFreshConfigFile; });
  EXPECT_EQ(read_text(config_path()), kFreshConfigFile);
  EXPECT_NE(out.find("  Creating configuration file...\n"), std::string::npos) << out;

  std::string file = read_text(config_path());
  const std::string name_line = "quadrel_name                   = My Quadrel\n";
  const std::string version_line = "num_version_soft               = 1.0.2\n";
  file.replace(file.find(name_line), name_line.size(), "quadrel_name = Second start\n");
  file.replace(file.find(version_line), version_line.size(), "num_version_soft = 9.9\n");
  std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << file;

  auto rewritten = [this, &version_line] {
    std::string text = read_text(config_path());
    return text.find(version_line) != std::string::npos;
  };
  out = run_until(rewritten);
  std::string again = read_text(config_path());
  EXPECT_NE(again.find("quadrel_name                   = Second start\n"), std::string::npos)
      << again;
  EXPECT_NE(again.find(version_line), std::string::npos);
  EXPECT_EQ(out.find("Creating configuration file..."), std::string::npos);
}

}  // namespace
