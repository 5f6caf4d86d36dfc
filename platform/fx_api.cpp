#include "platform/fx_api.h"

#include <unistd.h>

// STAND-IN: BackTsk publishes the removable volumes' free space in
// "/dev/shm/read.dat"; here it only lives as long as the controller.
void BackTsk() {
  const pid_t parent = ::getppid();
  while (::getppid() == parent) ::sleep(1);
  ::_exit(0);
}

// STAND-IN: Cf_Check(drive) mounts a removable volume found under "/sys/block".
void Cf_Check(int) {}
