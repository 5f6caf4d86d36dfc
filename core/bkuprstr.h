// Battery-backed memory backup, clone and passwords.
#pragma once

// Restores the system registers from the backup; returns the cold flag to use.
int RestoreSRReg(int cold, int keepProgram, int graphicsDefault);
void EraseBackupData();
