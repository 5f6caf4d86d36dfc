// The card manager in-process over the simulated SD card in slot 0, for tests
// of the screens that read and write files on it.
#pragma once
#include <filesystem>
#include <string>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "platform/board.h"
#include "platform/fx_api.h"
#include "sim/volumes.h"
#include "support/fx_state.h"

// Board, file-system state, the card layer, the card inserted and checked, the
// manager's queues, the shared memory and the manager open. False with `why`
// when the card does not come up.
inline bool CardStack_Up(const std::string& root, std::string* why) {
  Board_Init();
  FxTestState_Reset();
  CF_Init();
  std::filesystem::create_directories(root + "/mnt/cfg");
  if (!SimVolume_Insert(0, true, why)) return false;
  if (const int check = Cf_Check(0); check != 3) {
    *why = "the card checks as " + std::to_string(check);
    return false;
  }
  CFM_CreateQueues();
  Dpram_Init();
  CFM_Open();
  return true;
}
