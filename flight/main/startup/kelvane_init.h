// The flight program's initialisation before its threads start: the
// configuration loaded and bound, the event flag groups of the flight core.
#pragma once

// Returns the last flag creation's result.
int kelvane_init();
