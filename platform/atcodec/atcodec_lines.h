// The command server's line buffer: received text is cut into lines at
// carriage returns and each line is dispatched as soon as it is complete.
#pragma once

#include <cstdint>

#include "platform/atcodec/atcodec_tree.h"

inline constexpr int32_t kAtcodecLineSize = 1024;

struct atcodec_lines_t {
  uint8_t text[kAtcodecLineSize];
  int32_t fill;
  int32_t discarding;  // inside a line that outgrew the buffer: dropped up to its end
  int32_t after_cr;    // the last byte seen was a carriage return
};

void atcodec_lines_reset(atcodec_lines_t* lines);

// Appends received bytes. Every complete line is dispatched in order; a line
// that matches nothing is dropped up to its carriage return (and one NUL right
// after it); a line that would take the buffer's last byte is dropped whole,
// up to its own carriage return, without touching the lines after it. Returns
// the number of carriage returns in the chunk.
int32_t atcodec_lines_feed(atcodec_lines_t* lines, const atcodec_tree_t* tree, const uint8_t* chunk,
                           int32_t length, atcodec_write_op_t write);
