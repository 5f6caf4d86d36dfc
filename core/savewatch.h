// Saves under the watchdog: the main pass does not kick the watchdog while a sync
// waits on the storage, so each save (its writes, syncs and renames) is watched from
// the watchdog thread up to a bound. Below the stored files, the program store and
// every other writer that syncs (card, recipe and firmware writes).
#pragma once
#include "core/types.h"

// A save under way, watched on its own whatever other thread saves beside it. The
// watchdog is not stopped: SaveWatch_Check feeds it while a save of the main pass's
// thread is younger than the bound; a save on any thread past the bound is reported,
// and a held main pass then lets the watchdog reset the board.
class SaveUnderWay {
 public:
  SaveUnderWay();
  // A storage call a program may make any number of times in one pass (the IEC runtime's
  // file calls, the simulated board's console): watched alike, but it holds the pass only
  // once it has waited a second, and its end gives the pass no fresh start, so a pass
  // that loops on such calls without end is still the watchdog's to reset.
  struct OneOfMany {};
  explicit SaveUnderWay(OneOfMany);
  ~SaveUnderWay();
  SaveUnderWay(const SaveUnderWay&) = delete;
  SaveUnderWay& operator=(const SaveUnderWay&) = delete;

 private:
  void Begin(bool oneOfMany);
  int slot_ = -1;  // the save's slot, -1 when nested in another of this thread (or none free)
  bool freshStart_ = true;
};
constexpr int kSaveBoundS = 60;  // the power-down's allowance for its last saves
// fsync(fd) as part of a save: every synced write of the stored files goes here.
int Save_Fsync(int fd);
// Called by the watchdog thread with the monotonic time: feeds the watchdog for a save
// of the main pass under its bound, and calls `overdueReport` once for each save past
// it. True while a save under way is past its bound. A save's age is the board's time
// since it began (platform/boardclock.h).
bool SaveWatch_Check(i64 nowNs, void (*overdueReport)(int boundS));
// Tests: `hook` runs in SaveWatch_Check between its reads of a save's fields, where a
// save may end and another take its slot; null: none.
void SaveWatch_SetReadHook(void (*hook)());
// The bound in seconds (the simulated board reads CONTROLLER_SAVE_BOUND_S); 0: again from there.
void SaveWatch_SetBound(int seconds);
