// Checks made before the controller touches anything: a host build needs a root
// of its own (never the machine's "/"), and one root has one controller.
#pragma once
#include <string>

struct StartGuardResult {
  bool ok = false;
  std::string message;  // why it refused, or a note (a stale pid file replaced)
};

// Takes the root's single-instance lock ("/sim/controller.lock", held until the
// process ends) after checking the root. The target build ("/" is its root) checks nothing.
StartGuardResult StartGuard_Acquire();

// The pid of the controller holding the root's lock, or 0.
int StartGuard_Holder();

// A clean stop: removes the root's pid file when it names this process, so that
// the next start finds no stale one. The target build keeps its record.
void StartGuard_Release();
