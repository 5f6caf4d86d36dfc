#include "core/bkuprstr.h"

#include "core/plc_regs.h"

// STAND-IN: int RestoreSRReg(int cold, int keepProgram, int graphicsDefault) and
// void EraseBackupData() of the backup/clone module. Here: a register file without
// the battery marker counts as cold; there is no backup to erase.
int RestoreSRReg(int cold, int, int) { return (cold || !PlcBatCheck()) ? 1 : 0; }
void EraseBackupData() {}

// STAND-IN: the backup, erase and clone requests of %SR164 come with the backup module.
void Bkup_MenuRequests() {}
