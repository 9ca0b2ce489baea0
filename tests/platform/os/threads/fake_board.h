// Test support: a board seam whose answers a test chooses, for the start-up
// paths that the real boards do not take on demand.
#pragma once

struct fake_board_t {
  int hw_init_result = 0;
  int hw_init_calls = 0;
  int getschedparam_result = 0;
  int setschedparam_result = 0;
};

fake_board_t& fake_board();
