// The simulated serial line: the program opens the board path, the peer
// speaks on the master, bytes pass both ways unchanged.
#include "sim/serial/pty_line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "board/board.h"
#include "gtest/gtest.h"

namespace {

class PtyLineTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running without a board.
  void SetUp() override { ASSERT_EQ(board_hw_init(), 0); }
};

// Raw mode turns off echo, line buffering and newline translation, so the terminal layer leaves
// the bytes alone. A failed open skips this and hands its negative result to the caller.
int open_program_side(const char* path) {
  int fd = board_open(path, O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  return fd;
}

TEST_F(PtyLineTest, BytesPassBothWaysThroughTheBoardPath) {
  sim::PtyLine line;
  ASSERT_EQ(line.open("/dev/ttyPA9"), 0);
  int fd = open_program_side("/dev/ttyPA9");
  ASSERT_GE(fd, 0);

  // The frame mixes in values a cooked terminal could change: 0x0D may become 0x0A on input, and
  // 0x0A may become 0x0D 0x0A on output.
  const unsigned char frame[] = {0x3F, 0xEF, 0x00, 0xFF, 0x0D, 0x0A};
  ASSERT_EQ(board_write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  unsigned char got[16] = {};
  size_t total = 0;
  // A read may return only part of the frame, so the pieces are gathered until all six bytes are
  // in.
  while (total < sizeof frame) {
    ssize_t count = line.read(got + total, sizeof got - total, 2000);
    ASSERT_GT(count, 0);
    total += static_cast<size_t>(count);
  }
  EXPECT_EQ(0, memcmp(got, frame, sizeof frame));

  EXPECT_EQ(line.write(frame, sizeof frame), sizeof frame);
  total = 0;
  while (total < sizeof frame) {
    ssize_t count = board_read(fd, got + total, sizeof frame - total);
    ASSERT_GT(count, 0);
    total += static_cast<size_t>(count);
  }
  EXPECT_EQ(0, memcmp(got, frame, sizeof frame));
  board_close(fd);
}

TEST_F(PtyLineTest, ReopeningTheProgramSideKeepsThePeerAlive) {
  sim::PtyLine line;
  ASSERT_EQ(line.open("/dev/ttyPA8"), 0);
  for (int round = 0; round < 3; ++round) {
    int fd = open_program_side("/dev/ttyPA8");
    ASSERT_GE(fd, 0);
    unsigned char byte = static_cast<unsigned char>(round);
    ASSERT_EQ(board_write(fd, &byte, 1), 1);
    board_close(fd);
    // The rounds send 0, 1 and 2, so a start value of 0xFF cannot pass for a received byte. The
    // read comes after the program side has closed, so the byte must also survive that close.
    unsigned char got = 0xFF;
    ASSERT_EQ(line.read(&got, 1, 2000), 1);
    EXPECT_EQ(got, byte);
  }
}

TEST_F(PtyLineTest, PeerWritesNeverBlockWhenNobodyReads) {
  sim::PtyLine line;
  ASSERT_EQ(line.open("/dev/ttyPA7"), 0);
  unsigned char block[4096] = {};
  size_t queued = 0;
  // Offers 256 * 4096 = 1048576 bytes while no program side is open.
  for (int i = 0; i < 256; ++i) {
    queued += line.write(block, sizeof block);
  }
  // The pty queue is far smaller than a megabyte: the rest was dropped.
  EXPECT_LT(queued, 256u * sizeof block);
  // The peer must not get its own zeros back, as it would from a line that echoed them.
  EXPECT_EQ(line.read(block, sizeof block, 0), 0);
}

TEST_F(PtyLineTest, CloseRemovesTheLink) {
  sim::PtyLine line;
  ASSERT_EQ(line.open("/dev/ttyPA6"), 0);
  // The path is copied first, so it can still be checked after the close.
  std::string link = line.link_path();
  EXPECT_EQ(access(link.c_str(), F_OK), 0);
  line.close();
  EXPECT_NE(access(link.c_str(), F_OK), 0);
}

}  // namespace
