// Its own unit: the motor test program links its own version, with its own
// option 9, in its place.
#include "flight/navdata/navdata.h"

int navdata_init() {
  return navdata_init_with_layout(&kNavdataOption9Layout);
}
