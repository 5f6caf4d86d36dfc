// Stored program and register files on the flash volume "/mnt/cfg".
// Every file is replaced as a whole (temporary file, fsync, rename, fsync of the
// folder): a power cut leaves the old or the new file, never a torn one. The
// program pair ("ladder.pgm", "config.pgm") is replaced as one (SaveProgram).
#pragma once
#include <span>
#include <string>

#include "core/nvram.h"
#include "core/savewatch.h"
#include "core/types.h"

constexpr u32 BBRAM_SIZE = 0x19FFF;
extern u8 bbram[BBRAM_SIZE];

// Reset-surviving status word bits.
constexpr u32 ST_REGS_SHORT_WRITE = 0x0001, ST_REGS_SHORT_READ = 0x0004, ST_REGS_NOT_CREATED = 0x0008,
              ST_LADDER_WRITE = 0x0020, ST_LADDER_BAD = 0x0040, ST_CONFIG_WRITE = 0x0080,
              ST_CONFIG_READ = 0x0100, ST_SAVE_OVERDUE = 0x0200, ST_CLEAN_POWERDOWN = 0x8000;
u32 Hdisk_Status();
// Saves of the program, registers or battery-backed image the flash volume refused
// since the start (each is said on the console): a caller that must not go on
// unstored compares it before and after.
u32 Hdisk_RefusedSaves();
// The last refused save's file and why, in words ("autoreg.dta: Read-only file system, ...").
std::string Hdisk_LastRefusal();
// The register backup written (bkpreg.dta), or refused with `err`: a refusal is said as
// every other refused save is.
void Hdisk_TellBackupSave(bool written, int err);

extern u8 AutoregFailed;   // the last start found no "saved.dat"
extern u8 GravlinFromLadder;

int SaveLadder();
int T5SaveLadderPgm();
int LoadLadder();
int SaveProgram();
// SaveProgram after a download of `items` (bit n: item n): the blocks they brought
// are whole again once stored. When the program could not be stored (the flash
// volume full or refusing writes) the files stored before stand, `notStored` says why
// in words, and 0 is returned.
int SaveDownload(u64 items, std::string* notStored = nullptr);
// Blocks of the stored program found damaged and replaced by their defaults (bit
// StoredBit(row) of kStoredBlocks), until their item is downloaded again: kept in
// "/mnt/cfg/damaged.lst" over restarts.
u32 Hdisk_Damaged();
// At start, after the load and the block check: adds the blocks they replaced by
// their defaults (StoredBit rows: every one the load replaced, those of the block
// check's that the load read from the stored files) to the record, and tells the
// console each block that stands replaced.
void Hdisk_DamageAtStart(u32 loadDefaulted, u32 checkDefaulted);
// %SR218..219 := Hdisk_Damaged(), for the tools and the front panel.
void Hdisk_ShowDamage();
int LoadProgram();
int SaveIoConfig();
int DeleteProgram();
int AutoSaveRegisters();
// Writes the battery-backed image to bbram.dta (when the file was made): 1 written.
int SaveBbram();
// Takes a copy of the battery-backed image now and has it written to bbram.dta by
// a saver thread, so the caller never waits on the storage; a later copy (or a
// SaveBbram) replaces one not yet written.
void SaveBbramSoon();
// Waits until the newest copy or save is on the storage (or dropped for a newer one).
void Hdisk_AwaitBbramSaved();
int AutoLoadRegisters();
int CrtAutoSaveRegFile();
int DelAutoRegFile();
int ClrRegFile();
// What an erase drops (the system key's erase and reset, Yes on the crash panel, a
// firmware load with %SR154 0x800), in the words every line about it uses.
inline constexpr const char* kHdiskErased = "the program, the registers and the register backup";
// Erases them; returns what the flash volume would not let go, in words, or "" when
// all of it went (a restart then starts with no program and cleared registers).
std::string Hdisk_EraseProgramAndRegisters();
int BkpRegisters();
int LoadRegisters();
// The end of a clean stop: lost data-log rows told, and the clean-stop mark left over
// the registers stored at this end (none after an erase, whatever the volume kept).
void CreateSavedFile(bool erased = false);
int StrTchClb(const u8* record);
int ReadTchClb(u8* record);
int SaveAndSetMACID();
int GenLogFile();
[[noreturn]] void PowerDown();
void GravlinStart();
void GravlinStop();
void GPIOInit();
void SetLoadState(int answer);
// Test seam: what runs between screen passes while a restore prompt waits
// (null: the board tick).
void Hdisk_SetPromptTick(void (*tick)());

// Completes a replacement of the program pair that a power cut interrupted after
// its commit record, or drops one cut short before it (called by LoadProgram).
void Hdisk_CompletePairCommit();

// Replaces the target file `path` by the concatenation of `parts`, crash-safely.
bool Hdisk_WriteFile(const char* path, std::initializer_list<std::span<const u8>> parts);
// Its two halves: the new bytes written beside the target ("<path>.tmp", not synced),
// and later that file synced and put in the target's place. False with errno on a
// failure (the file beside it is then gone).
bool Hdisk_WriteAside(const char* path, std::initializer_list<std::span<const u8>> parts);
bool Hdisk_PutAsideInPlace(const char* path);

// Called by the watchdog thread with the monotonic time: SaveWatch_Check, and a save
// past its bound is told on the console and in ST_SAVE_OVERDUE of the status word
// (%SR199). True while a save under way is past its bound.
bool Hdisk_WatchSaves(i64 nowNs);
