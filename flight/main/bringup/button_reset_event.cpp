// The reset button of the flight program only says what it saw.
#include <cstdio>

#include "flight/main/bringup/bringup.h"

int button_reset_event(int32_t /*key_code*/, int32_t flags, void* /*user_data*/) {
  if ((flags & 1) != 0) {
    std::puts("reset button pressed");
  } else if ((flags & 2) != 0) {
    std::puts("reset button released");
  }
  return 0;
}
