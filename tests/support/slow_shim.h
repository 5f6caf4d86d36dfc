// What the preloaded storage shims share (slow_sync.c, slow_devices.c): a wait as long as
// a control file says, read again as the wait goes on, so that a test ends a wait under
// way by writing a smaller number (0: at once).
#pragma once
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char* program_invocation_short_name;

static inline int Shim_WaitMs(const char* control) {
  FILE* f = control ? fopen(control, "re") : NULL;
  int ms = 0;
  if (f) {
    if (fscanf(f, "%d", &ms) != 1) ms = 0;
    fclose(f);
  }
  return ms;
}

// With SLOW_STORAGE_PROGRAM set, only a process of that name is slowed (a script that
// starts the controller passes the variables to every program it runs).
static inline int Shim_Slowed(void) {
  const char* only = getenv("SLOW_STORAGE_PROGRAM");
  return !only || strcmp(only, program_invocation_short_name) == 0;
}

static inline void* Shim_Real(const char* name) { return dlsym(RTLD_NEXT, name); }

// Waits as long as `control` says. `mark` (may be NULL) is called once before a wait
// that is not nothing.
static inline void Shim_Hold(const char* control, void (*mark)(const char* control, void* arg), void* arg) {
  enum { kSliceMs = 50 };
  if (!control || Shim_WaitMs(control) <= 0) return;
  if (mark) mark(control, arg);
  for (int waited = 0; waited < Shim_WaitMs(control); waited += kSliceMs) usleep(kSliceMs * 1000);
}
