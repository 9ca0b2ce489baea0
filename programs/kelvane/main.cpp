// Entry of the flight program.
#include "platform/os/startup.h"

int main(int argc, char** argv) {
  return sup_main(argc, argv, __DATE__, __TIME__);
}
