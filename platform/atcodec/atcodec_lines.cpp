#include "platform/atcodec/atcodec_lines.h"

#include <cstring>

namespace {

constexpr uint8_t kLineEnd = '\r';

void drop_front(atcodec_lines_t* lines, int32_t count) {
  std::memmove(lines->text, lines->text + count, static_cast<size_t>(lines->fill - count));
  lines->fill -= count;
}

void dispatch_complete_lines(atcodec_lines_t* lines, const atcodec_tree_t* tree,
                             atcodec_write_op_t write) {
  for (;;) {
    const void* end = std::memchr(lines->text, kLineEnd, static_cast<size_t>(lines->fill));
    if (end == nullptr) {
      return;
    }
    const auto line_length =
        static_cast<int32_t>(static_cast<const uint8_t*>(end) - lines->text) + 1;
    int32_t consumed = 0;
    const bool matched =
        atcodec_tree_dispatch(tree, lines->text, line_length, write, &consumed) == 0;
    // Every pass takes at least one character, so the loop ends.
    drop_front(lines, matched && consumed > 0 ? consumed : line_length);
  }
}

}  // namespace

void atcodec_lines_reset(atcodec_lines_t* lines) {
  lines->fill = 0;
  lines->discarding = 0;
  lines->after_cr = 0;
}

int32_t atcodec_lines_feed(atcodec_lines_t* lines, const atcodec_tree_t* tree, const uint8_t* chunk,
                           int32_t length, atcodec_write_op_t write) {
  int32_t line_ends = 0;
  for (int32_t i = 0; i < length; ++i) {
    const uint8_t byte = chunk[i];
    const bool follows_cr = lines->after_cr != 0;
    lines->after_cr = byte == kLineEnd ? 1 : 0;
    // Some clients end a command with "\r" and a NUL.
    if (follows_cr && byte == 0) {
      continue;
    }
    if (byte == kLineEnd) {
      ++line_ends;
    }
    if (lines->discarding != 0) {
      lines->discarding = byte == kLineEnd ? 0 : 1;
      continue;
    }
    // The last byte of the buffer is never text: a line that needs it is too long.
    if (lines->fill >= kAtcodecLineSize - 1) {
      lines->fill = 0;
      lines->discarding = byte == kLineEnd ? 0 : 1;
      continue;
    }
    lines->text[lines->fill++] = byte;
    if (byte == kLineEnd) {
      dispatch_complete_lines(lines, tree, write);
    }
  }
  return line_ends;
}
