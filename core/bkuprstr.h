// Battery-backed memory backup of the register file, clones to and from the card,
// and the program passwords.
#pragma once
#include "core/types.h"

constexpr u32 BKP_AREA_SIZE = 0x40000;
// The backup record: u16 CRC-16, u16, u32 length (109,176 when valid), the register
// image from byte 8, the marker 'Z' at 109184, the restore state at 109188.
extern u8 crcsize_tbl[BKP_AREA_SIZE];
// The warm reset that ends a restore (tests replace it).
extern void (*Bkup_WarmReset)(const char* cause);

u32 Encrypt(u32 value);
// 1 when the scrambled password is the record's master password or an enabled user's.
int ValidatePassword(const u8* record, u32 scrambled);
int StoreBBRAM();
int EraseBackupData();
int RestoreBBRAM(int markRestored);
int CopyBkToBBRAM();
// Reads the backup record, refreshes the block mirrors in the system registers;
// returns the cold flag to use.
int RestoreSRReg(int cold, int keepProgram, int graphicsDefault);

int Clon_LoadClone_GetData();
void Clon_LoadClone_SetData(int v);
int Clon_McInited_GetData();
void Clon_McInited_SetData(int v);
int Clon_McLinited_GetData();
void Clon_McLinited_SetData(int v);
int CheckCloneError();
void MakeCloneExecute();
void LoadCloneExecute();
// The menu requests of %SR164 (backup, erase, clone to and from the card), once a
// screen-program pass.
void Bkup_MenuRequests();
