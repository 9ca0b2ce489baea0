/*
 * Gives a simulated peer the master end of a raw pseudo-terminal and leaves the slave at a board
 * path as a symbolic link. open() works on local descriptors and stores them only once the link
 * stands, so a failed open leaves the object closed. After that the peer reads with a time-out and
 * writes without blocking. Nothing here takes a lock, so open() and close() must not overlap a
 * read or write on another thread.
 */
#include "sim/serial/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "board/board.h"

namespace sim {

PtyLine::~PtyLine() {
  close();
}

int PtyLine::open(const char* system_path) {
  close();
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    return errno;
  }
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    int error = errno;
    ::close(master);
    return error;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    int error = errno;
    ::close(master);
    return error;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int error = errno;
    ::close(master);
    return error;
  }
  // The peer side is raw too: no echo, no line editing, 8-bit clean.
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);

  // symlink() fails with EEXIST when the path is taken, so a link left by an earlier run is
  // removed first.
  std::string link = board_path(system_path).c_str();
  ::unlink(link.c_str());
  if (::symlink(name, link.c_str()) != 0) {
    int error = errno;
    ::close(slave);
    ::close(master);
    return error;
  }
  master_ = master;
  slave_ = slave;
  slave_name_ = name;
  link_path_ = link;
  return 0;
}

void PtyLine::close() {
  if (!link_path_.empty()) {
    ::unlink(link_path_.c_str());
    link_path_.clear();
  }
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
  slave_name_.clear();
}

ssize_t PtyLine::read(void* buffer, size_t size, int timeout_ms) {
  if (master_ < 0) {
    return -EBADF;
  }
  pollfd pfd{master_, POLLIN, 0};
  int ready = ::poll(&pfd, 1, timeout_ms);
  if (ready < 0) {
    // An interrupted wait looks like a time-out to the caller, so a 0 may come back before
    // timeout_ms has passed.
    return errno == EINTR ? 0 : -errno;
  }
  if (ready == 0) {
    return 0;
  }
  ssize_t count = ::read(master_, buffer, size);
  if (count < 0) {
    return (errno == EAGAIN || errno == EINTR) ? 0 : -errno;
  }
  return count;
}

size_t PtyLine::write(const void* buffer, size_t size) {
  if (master_ < 0) {
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t count = ::write(master_, bytes + done, size - done);
    // A full buffer gives EAGAIN, because open() made the master non-blocking; the loop then stops
    // and the rest is dropped.
    if (count <= 0) {
      if (count < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    done += static_cast<size_t>(count);
  }
  return done;
}

void PtyLine::discard_input() {
  if (master_ >= 0) {
    unsigned char scratch[256];
    while (::read(master_, scratch, sizeof scratch) > 0) {
    }
  }
}

}  // namespace sim
