// A serial line of the simulated board: a pseudo-terminal whose slave is
// linked at a board path ("/dev/ttyPA1" inside the board root), so the
// program's termios code runs for real against it. The simulated peer speaks
// on the master side.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sim {

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Creates the pseudo-terminal and links the board path to its slave.
  // Returns 0 or an errno value.
  int open(const char* system_path);
  void close();
  bool is_open() const { return master_ >= 0; }

  // Bytes the program wrote, waiting at most timeout_ms (0: only what is
  // there; -1: until some arrive). Returns the count, 0 on time-out, -errno.
  ssize_t read(void* buffer, size_t size, int timeout_ms);
  // Never blocks: a peer that writes faster than the program reads loses
  // what does not fit, as a UART overrun would. Returns the bytes queued.
  size_t write(const void* buffer, size_t size);
  // Discards what the program has written and not yet been read by the peer.
  void discard_input();

  int master_fd() const { return master_; }
  const std::string& slave_name() const { return slave_name_; }
  const std::string& link_path() const { return link_path_; }

 private:
  int master_ = -1;
  // Held open so the master never reads EIO while the program closes and
  // reopens the line.
  int slave_ = -1;
  std::string slave_name_;
  std::string link_path_;
};

}  // namespace sim
