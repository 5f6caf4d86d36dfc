// Preloaded into a controller under test: storage behind a busy disk. While the file
// that SLOW_SYNC_FILE names holds a number, every fsync() waits that many
// milliseconds before it syncs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* path = getenv("SLOW_SYNC_FILE");
  FILE* f = path ? fopen(path, "re") : NULL;
  if (f) {
    int ms = 0;
    if (fscanf(f, "%d", &ms) == 1 && ms > 0) usleep((useconds_t)ms * 1000);
    fclose(f);
  }
  return real(fd);
}
