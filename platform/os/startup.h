// Process entry of the programs: the OS start-up sequence, the application
// step each program supplies, then the alarm service for ever.
#pragma once

#include <cstdint>

// Supplied by each program.
int app_init();

int sup_main(int argc, char** argv, const char* build_date, const char* build_time);
int sup_hw_init();
int sup_startup_done();
const char* sup_system_name();

// Test access: forget the once-only initialisation so a test can run it again.
void sup_reset_init_word_for_test();
