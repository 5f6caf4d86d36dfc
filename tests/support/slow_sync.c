// Preloaded into a controller under test: storage behind a busy disk. While the file
// that SLOW_SYNC_FILE names holds a number, every fsync() waits that many
// milliseconds before it syncs. The file is read again as the wait goes on, so a
// test ends a sync under way by writing a smaller number (0: at once). While a sync
// waits, "<that file>.syncing" exists: a test knows a save is still under way.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int WaitMs(const char* path) {
  FILE* f = path ? fopen(path, "re") : NULL;
  int ms = 0;
  if (f) {
    if (fscanf(f, "%d", &ms) != 1) ms = 0;
    fclose(f);
  }
  return ms;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* path = getenv("SLOW_SYNC_FILE");
  enum { kSliceMs = 50 };
  char marker[4096] = "";
  if (path && WaitMs(path) > 0 && snprintf(marker, sizeof marker, "%s.syncing", path) < (int)sizeof marker) {
    FILE* f = fopen(marker, "we");
    if (f) fclose(f);
  }
  for (int waited = 0; waited < WaitMs(path); waited += kSliceMs) usleep(kSliceMs * 1000);
  if (marker[0]) unlink(marker);
  return real(fd);
}
