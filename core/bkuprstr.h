// Battery-backed memory backup, clone and passwords.
#pragma once

// Restores the system registers from the backup; returns the cold flag to use.
int RestoreSRReg(int cold, int keepProgram, int graphicsDefault);
void EraseBackupData();
// The menu requests of %SR164 (backup, erase, clone to and from the card), once a
// screen-program pass.
void Bkup_MenuRequests();
