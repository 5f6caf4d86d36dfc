// Preloaded into a controller under test: storage behind a busy disk. While the file
// that SLOW_SYNC_FILE names holds a number, every fsync() waits that many
// milliseconds before it syncs. The file is read again as the wait goes on, so a
// test ends a sync under way by writing a smaller number (0: at once). While a sync
// waits, "<that file>.syncing" exists: a test knows a save is still under way.
#include "slow_shim.h"

static void MarkSyncing(const char* control, void* marker) {
  if (snprintf((char*)marker, 4096, "%s.syncing", control) >= 4096) {
    ((char*)marker)[0] = '\0';
    return;
  }
  FILE* f = fopen((char*)marker, "we");
  if (f) fclose(f);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))Shim_Real("fsync");
  char marker[4096] = "";
  if (Shim_Slowed()) Shim_Hold(getenv("SLOW_SYNC_FILE"), MarkSyncing, marker);
  if (marker[0]) unlink(marker);
  return real(fd);
}
