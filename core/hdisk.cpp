#include "core/hdisk.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cmdrun.h"
#include "core/command.h"
#include "core/console_note.h"
#include "core/crc16.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "core/startguard.h"
#include "core/storedfile.h"
#include "core/workersig.h"
#include "hmi/cls_dialog.h"
#include "hmi/objm.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "platform/monoclock.h"
#include "platform/nx_api.h"
#include "platform/persist.h"
#include "platform/rootpath.h"
#include "platform/rtclock.h"
#include "platform/system.h"
#include "platform/touch.h"

u8 bbram[BBRAM_SIZE];
u8 AutoregFailed = 0;
u8 GravlinFromLadder = 0;

namespace {

constexpr u32 kStatusReg = 3, kCounterReg = 4;

// Owns a descriptor; closes it once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void SetStatus(u32 bits) { Persist_Write(kStatusReg, Persist_Read(kStatusReg) | bits); }

std::string Cfg(const char* name) { return Root_Path(std::string("/mnt/cfg/") + name); }

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Whether a file is gone: removed, or never there. A read-only volume refuses to remove
// a name it does not hold too (EROFS before the name is looked up): no file is kept
// then, and none may be said to be. errno is the refusal's when false.
bool RemovedOrAbsent(const std::string& p) {
  const SaveUnderWay storage;  // a storage wait, on the pass too: watched as a save is
  if (std::remove(p.c_str()) == 0 || errno == ENOENT) return true;
  const int err = errno;
  if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) return true;
  errno = err;
  return false;
}

bool WriteAll(int fd, const u8* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to n bytes; returns the count read.
size_t ReadUpTo(int fd, u8* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool ReadExact(int fd, u8* p, size_t n) { return ReadUpTo(fd, p, n) == n; }

void SyncDir(const std::string& file) {
  const std::string dir = file.substr(0, file.rfind('/'));
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.ok()) Save_Fsync(d.get());
}

// A program block as stored: header, then the payload bounded by the block.
std::span<const u8> BlockSpan(const u8* block, u32 size) {
  const u32 len = Blk_Len(block);
  const u32 room = size - BLK_HDR;
  return {block, BLK_HDR + (len > room ? room : len)};
}

// Reads n bytes into `p` when there is room for them, else what fits and passes
// over the rest, so that the next block is read from its place.
bool ReadBounded(int fd, u8* p, u32 n, u32 room) {
  if (!ReadExact(fd, p, n < room ? n : room)) return false;
  return n <= room || ::lseek(fd, static_cast<off_t>(n - room), SEEK_CUR) >= 0;
}

// Reads one stored block into `block`; false when the file ended early.
bool ReadBlock(int fd, u8* block, u32 size) {
  if (!ReadExact(fd, block, BLK_HDR)) return false;
  return ReadBounded(fd, block + BLK_HDR, Blk_Len(block), size - BLK_HDR);
}

// A damaged stored file is told on the console and on standard error, once while
// the start-up retries the same load (which may find more than one thing).
std::vector<std::string> g_reported;
void Report(const char* file, const char* what) {
  const std::string line = std::string(file) + " " + what;
  if (std::find(g_reported.begin(), g_reported.end(), line) != g_reported.end()) return;
  g_reported.push_back(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
}

// Bitmap bytes stored after the directory: the directory's total (bytes 516..519).
// They are the bitmaps slot after slot, each its own length, a slot the download
// emptied (8 zero bytes) not stored, so a bitmap in any slot, or slots not full,
// come back at their own places. Files whose total is not that sum (the default
// directory, files of older builds) hold one run from the start of the area, the
// same bytes wherever the slots before the last are full.
u32 StoredBitmapBytes(u32 total) { return total > BMP_SLOTS * BMP_SLOT_SIZE ? BMP_SLOTS * BMP_SLOT_SIZE : total; }

bool EmptiedSlot(u32 k) {
  static const u8 zeros[8] = {};
  return LE_Get32(rom_map_tbl + 8 * k + 4) == sizeof zeros && LE_Get32(rom_map_tbl + 8 * k) == crc16(zeros, sizeof zeros);
}

// True when the directory's total is its bitmaps stored slot after slot.
bool BitmapsBySlot() {
  u64 sum = 0;
  for (u32 k = 0; k < BMP_SLOTS; ++k) {
    if (EmptiedSlot(k)) continue;
    const u32 len = LE_Get32(rom_map_tbl + 8 * k + 4);
    if (len > BMP_SLOT_SIZE) return false;
    sum += len;
  }
  const u32 total = LE_Get32(rom_map_tbl + 516);
  return total != 0 && sum == total;
}

// The bytes read as one run from the start of the area, moved to their slots (from
// the last slot down, so that no run is overwritten before it is moved).
void PlaceBitmapsBySlot() {
  u32 at[BMP_SLOTS];
  u32 next = 0;
  for (u32 k = 0; k < BMP_SLOTS; ++k) {
    at[k] = next;
    if (!EmptiedSlot(k)) next += LE_Get32(rom_map_tbl + 8 * k + 4);
  }
  for (u32 k = BMP_SLOTS; k-- > 0;) {
    if (EmptiedSlot(k))
      std::memset(bmp_table + k * BMP_SLOT_SIZE, 0, 8);
    else
      std::memmove(bmp_table + k * BMP_SLOT_SIZE, bmp_table + at[k], LE_Get32(rom_map_tbl + 8 * k + 4));
  }
}

// The whole "config.pgm" image from the blocks in memory.
std::vector<u8> BuildConfigImage() {
  std::vector<u8> out;
  auto add = [&](std::span<const u8> s) { out.insert(out.end(), s.begin(), s.end()); };
  for (const StoredBlock& b : kStoredBlocks) {
    if (b.kind == BlockKind::Ladder) continue;  // a file of its own
    if (b.kind == BlockKind::Security) {
      u16 secLen = SR_Get(21);
      if (secLen > SECURITY_SIZE) secLen = SECURITY_SIZE;  // the marker after it is not program data
      u8 w[4];
      LE_Put16(w, secLen);
      LE_Put16(w + 2, SR_Get(28));
      add({w, 4});
      add({&plc_reg[OFS_SECURITY], secLen});
    } else if (b.kind == BlockKind::Bitmaps) {
      add({rom_map_tbl, BMP_MAP_SIZE});
      if (BitmapsBySlot()) {
        for (u32 k = 0; k < BMP_SLOTS; ++k)
          if (!EmptiedSlot(k)) add({bmp_table + k * BMP_SLOT_SIZE, LE_Get32(rom_map_tbl + 8 * k + 4)});
      } else {
        add({bmp_table, StoredBitmapBytes(LE_Get32(rom_map_tbl + 516))});
      }
    } else {
      add(BlockSpan(b.block, b.size));
    }
  }
  return out;
}

// Why a write of the stored program failed, in words.
std::string WriteFailure(const char* name, int err) {
  std::string why = std::string(name) + ": " + std::strerror(err);
  if (err == ENOSPC || err == EDQUOT) why += ", the flash volume has no room for it";
  if (err == EROFS) why += ", the flash volume takes no writes";
  return why;
}

// A save the flash volume refused is said in words, not by a status bit alone: what
// was not stored, what a restart then brings, and what to do. Said once until a save
// of the same kind is stored again, so a full volume does not fill the console.
enum NotStoredKind : u32 {
  kNsProgram = 1, kNsLadder = 2, kNsIoConfig = 4, kNsRegisters = 8, kNsBbram = 16, kNsBackup = 32
};
std::atomic<u32> g_notStoredSaid{0};
std::atomic<u32> g_refusedSaves{0};
std::mutex g_lastRefusalLock;
std::string g_lastRefusal;
void SayNotStored(NotStoredKind kind, const std::string& why, const char* restart, const char* redo) {
  {
    std::lock_guard<std::mutex> hold(g_lastRefusalLock);
    g_lastRefusal = why;
    ++g_refusedSaves;
  }
  if (g_notStoredSaid.fetch_or(kind) & kind) return;
  const char* what = kind == kNsProgram    ? "program"
                     : kind == kNsLadder   ? "ladder program"
                     : kind == kNsIoConfig ? "I/O configuration"
                     : kind == kNsRegisters ? "registers"
                     : kind == kNsBackup   ? "register backup"
                                            : "battery-backed memory image";
  const std::string line = std::string(what) + " not stored (" + why + "): " + restart +
                           "; make room on the flash volume (proglink file ls Z: lists it) or let it take writes "
                           "again, then " + redo;
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
}
void Stored(NotStoredKind kind) { g_notStoredSaid.fetch_and(~static_cast<u32>(kind)); }

int WriteLadderFile(bool restartIec) {
  if (!Hdisk_WriteFile("/mnt/cfg/ladder.pgm", {BlockSpan(ladder_bl, LADDER_BL_SIZE)})) {
    SayNotStored(kNsLadder, WriteFailure("ladder.pgm", errno), "a restart runs the ladder program stored before",
                 "download the program again");
    SetStatus(ST_LADDER_WRITE);
    return 0;
  }
  Stored(kNsLadder);
  if (restartIec) {
    if (GravlinFromLadder) {
      GravlinStop();
      DeleteGravlinProgram();
    }
    GravlinStart();
  }
  return 1;
}

// Reads a register image file (8-byte header, 109,176 bytes) into `image`.
enum class ImageRead { Missing, Short, BadCrc, Good };
ImageRead ReadImage(const std::string& path, std::vector<u8>& image) {
  Fd fd(Stored_OpenRead(path, kStoredFileMax));
  if (!fd.ok()) return ImageRead::Missing;
  u8 hdr[BLK_HDR];
  image.assign(PLC_REG_SIZE, 0);
  if (!ReadExact(fd.get(), hdr, BLK_HDR) || !ReadExact(fd.get(), image.data(), PLC_REG_SIZE)) return ImageRead::Short;
  if (LE_Get32(hdr + 4) != PLC_REG_SIZE || crc16(image.data(), PLC_REG_SIZE) != LE_Get16(hdr)) return ImageRead::BadCrc;
  return ImageRead::Good;
}

bool WriteImage(const char* path) {
  std::vector<u8> image(plc_reg, plc_reg + PLC_REG_SIZE);
  u8 hdr[BLK_HDR];
  LE_Put16(hdr, crc16(image.data(), PLC_REG_SIZE));
  LE_Put16(hdr + 2, 0);
  LE_Put32(hdr + 4, PLC_REG_SIZE);
  return Hdisk_WriteFile(path, {{hdr, BLK_HDR}, {image.data(), image.size()}});
}

void ClockToRtc() {
  u16 clock[7];
  for (u32 i = 0; i < 7; ++i) clock[i] = SR_Get(44 + i);
  RtcSet(clock);
}

int g_promptAnswer = -1;

// The security block's length and CRC as "config.pgm" holds them: its mirrors
// live in the registers, which may be lost while the program files are good.
struct StoredSecurity {
  bool present = false;
  u16 length = 0, crc = 0;
  u8 data[SECURITY_SIZE] = {};
} g_storedSecurity;

void PowerDownSignaled(int) { PowerdownSignal = 1; }

}  // namespace

u32 Hdisk_Status() { return Persist_Read(kStatusReg); }
u32 Hdisk_RefusedSaves() { return g_refusedSaves.load(); }
void Hdisk_TellBackupSave(bool written, int err) {
  if (written) {
    Stored(kNsBackup);
    return;
  }
  SayNotStored(kNsBackup, WriteFailure("bkpreg.dta", err),
               "this run keeps it, but a restart brings back the backup stored before (or none)",
               "back the registers up again (system menu page 17, or %SR164 0x40)");
}
std::string Hdisk_LastRefusal() {
  std::lock_guard<std::mutex> hold(g_lastRefusalLock);
  return g_lastRefusal;
}

namespace {

// The storage status word tells of a save past its bound (ST_SAVE_OVERDUE, %SR199)
// and the console says so.
void ReportOverdueSave(int boundS) {
  SetStatus(ST_SAVE_OVERDUE);
  SR_Put(199, static_cast<u16>(Persist_Read(kStatusReg)));
  char text[96];
  std::snprintf(text, sizeof text, "storage did not finish a save within %d s: watchdog reset", boundS);
  Console_Note(text);
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace

bool Hdisk_WatchSaves(i64 nowNs) { return SaveWatch_Check(nowNs, ReportOverdueSave); }

bool Hdisk_WriteAside(const char* path, std::initializer_list<std::span<const u8>> parts) {
  SaveUnderWay save;
  const std::string tmp = Root_Path(path) + ".tmp";
  // Never through a link, never held by a FIFO left in the name's place.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  for (const auto& p : parts) {
    if (WriteAll(fd.get(), p.data(), p.size())) continue;
    // The failing step's errno is kept over the clean-up: the caller says it in words.
    const int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool Hdisk_PutAsideInPlace(const char* path) {
  SaveUnderWay save;
  const std::string target = Root_Path(path);
  const std::string tmp = target + ".tmp";
  auto dropped = [&] {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  };
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok() || Save_Fsync(fd.get()) != 0) return dropped();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return dropped();
  SyncDir(target);
  return true;
}

bool Hdisk_WriteFile(const char* path, std::initializer_list<std::span<const u8>> parts) {
  return Hdisk_WriteAside(path, parts) && Hdisk_PutAsideInPlace(path);
}

namespace {

// --- The program pair --------------------------------------------------------------
// "ladder.pgm" and "config.pgm" are replaced together: both new files are written
// and synced as "<name>.new", a commit record naming them is written, the renames
// follow and the record is removed. A start that finds the record completes the
// renames; one that finds ".new" files without a record drops them.

constexpr const char* kPairNames[] = {"ladder.pgm", "config.pgm"};
constexpr char kCommitRecord[] = "/mnt/cfg/program.commit";

// Writes "<path>.new" and syncs it.
bool WriteNew(const char* name, std::initializer_list<std::span<const u8>> parts) {
  const std::string target = Cfg(name) + ".new";
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  for (const auto& p : parts) {
    if (!WriteAll(fd.get(), p.data(), p.size())) return false;
  }
  return Save_Fsync(fd.get()) == 0;
}

// Renames every "<name>.new" of the pair over its file; true when none failed.
bool RenamePair() {
  bool ok = true;
  for (const char* name : kPairNames) {
    const std::string next = Cfg(name) + ".new";
    if (Exists(next) && ::rename(next.c_str(), Cfg(name).c_str()) != 0) ok = false;
  }
  SyncDir(Cfg(kPairNames[0]));
  return ok;
}

bool CommitPair() {
  SyncDir(Cfg(kPairNames[0]));
  std::string record;
  for (const char* name : kPairNames) record += std::string(name) + "\n";
  if (!Hdisk_WriteFile(kCommitRecord, {{reinterpret_cast<const u8*>(record.data()), record.size()}})) return false;
  if (!RenamePair()) return false;  // the record stays: the next start completes the renames
  ::unlink(Root_Path(kCommitRecord).c_str());
  SyncDir(Cfg(kPairNames[0]));
  return true;
}

}  // namespace

void Hdisk_CompletePairCommit() {
  const SaveUnderWay storage;  // also when a dropped download loads the stored program again on the pass
  const std::string record = Root_Path(kCommitRecord);
  if (Exists(record)) {
    if (RenamePair()) {
      ::unlink(record.c_str());
      SyncDir(record);
    }
    return;
  }
  for (const char* name : kPairNames) ::unlink((Cfg(name) + ".new").c_str());
}

int SaveLadder() { return WriteLadderFile(true); }
int T5SaveLadderPgm() { return WriteLadderFile(false); }

int LoadLadder() {
  Fd fd(Stored_OpenRead(Cfg("ladder.pgm"), kStoredFileMax));
  if (!fd.ok()) return 1;
  if (!ReadBlock(fd.get(), ladder_bl, LADDER_BL_SIZE) || !Blk_Valid(ladder_bl, LADDER_BL_SIZE, 0, LADDER_BL_SIZE)) {
    Report("ladder.pgm", "is short or failed its check: the empty program replaces it, the other blocks load");
    SetStatus(ST_LADDER_BAD);
    nv_default_row(ROW_LADDER);
    return 0;
  }
  NV_EditorFeatures = nv_get_features();
  GravlinStart();
  return 1;
}

namespace {

// --- Damage that stands ------------------------------------------------------------
// A block found damaged is stored again as its default, which loads cleanly from
// then on: "damaged.lst" names those blocks, one a line, until their item is
// downloaded again, so that every start tells them and %SR218..219 shows them.
constexpr char kDamageRecord[] = "/mnt/cfg/damaged.lst";
constexpr u32 kDamageSr = 218;
u32 g_damaged = 0;
// Rows the last load read from the stored files (the rest were not stored).
u32 g_rowsRead = 0;

// The record is read only as what this controller writes: a small regular file. A
// FIFO, a device or a link to one would block the start or never end; it is told and
// taken as no record.
constexpr size_t kDamageRecordMax = 4096;

u32 ReadDamageRecord() {
  const std::string path = Root_Path(kDamageRecord);
  Fd fd(Stored_OpenRead(path, kDamageRecordMax));
  if (!fd.ok()) return 0;
  char text[kDamageRecordMax + 1];
  const size_t n = ReadUpTo(fd.get(), reinterpret_cast<u8*>(text), kDamageRecordMax);
  text[n] = '\0';
  u32 rows = 0;
  for (char* line = text; line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    line[std::strcspn(line, "\r")] = '\0';
    for (u32 row = 0; row < STORED_BLOCKS; ++row)
      if (std::strcmp(line, kStoredBlocks[row].name) == 0) rows |= StoredBit(row);
    line = next;
  }
  return rows;
}

void WriteDamageRecord(u32 rows) {
  const SaveUnderWay storage;  // the record's removal waits on the storage as its write does
  if (rows == 0) {
    if (::unlink(Root_Path(kDamageRecord).c_str()) == 0) SyncDir(Root_Path(kDamageRecord));
    return;
  }
  std::string text;
  for (u32 row = 0; row < STORED_BLOCKS; ++row)
    if (rows & StoredBit(row)) text += std::string(kStoredBlocks[row].name) + "\n";
  if (!Hdisk_WriteFile(kDamageRecord, {{reinterpret_cast<const u8*>(text.data()), text.size()}}))
    Console_Note("cannot write /mnt/cfg/damaged.lst: damage found now is told at this start only");
}

// Writes the stored program pair; false (and the status bit, and `why` in words) when
// it was not stored: the files stored before stand, and the new ones are dropped with
// the room they took. Once the commit record is written the pair is stored: a start
// completes renames left undone.
bool SavePair(std::string* why) {
  SaveUnderWay save;
  auto failed = [&](u16 status, const char* name) {
    const int err = errno;
    SetStatus(status);
    if (why) *why = WriteFailure(name, err);
    if (!Exists(Root_Path(kCommitRecord)))
      for (const char* n : kPairNames) ::unlink((Cfg(n) + ".new").c_str());
    return false;
  };
  if (!WriteNew(kPairNames[0], {BlockSpan(ladder_bl, LADDER_BL_SIZE)})) return failed(ST_LADDER_WRITE, kPairNames[0]);
  const std::vector<u8> image = BuildConfigImage();
  if (!WriteNew(kPairNames[1], {{image.data(), image.size()}})) return failed(ST_CONFIG_WRITE, kPairNames[1]);
  if (!CommitPair()) {
    if (!Exists(Root_Path(kCommitRecord))) return failed(ST_CONFIG_WRITE, "program.commit");
    SetStatus(ST_CONFIG_WRITE);
  }
  return true;
}

}  // namespace

u32 Hdisk_Damaged() { return g_damaged; }

void Hdisk_DamageAtStart(u32 loadDefaulted, u32 checkDefaulted) {
  // What the block check failed of the stored blocks is damage as the load's is; a
  // block the load did not read was not stored, and its default is no damage.
  const u32 defaulted = loadDefaulted | (checkDefaulted & g_rowsRead);
  // Only what a download can mend is kept: a block without an item has nothing to wait for.
  u32 found = 0;
  for (u32 row = 0; row < STORED_BLOCKS; ++row)
    if (kStoredBlocks[row].item >= 0) found |= defaulted & StoredBit(row);
  const u32 stored = ReadDamageRecord();
  g_damaged = stored | found;
  // Kept before the defaults are stored over the damaged files: a power cut between
  // the two must not lose it.
  if (g_damaged != stored) WriteDamageRecord(g_damaged);
  for (u32 row = 0; row < STORED_BLOCKS; ++row) {
    if (!(g_damaged & StoredBit(row))) continue;
    const StoredBlock& b = kStoredBlocks[row];
    const std::string line = std::string("stored program: the ") + b.name +
                             " block was found damaged and is its default until item " + std::to_string(b.item) +
                             " is downloaded again";
    std::fprintf(stderr, "%s\n", line.c_str());
    Console_Note(line.c_str());
  }
}

void Hdisk_ShowDamage() { SR_Put32(kDamageSr, g_damaged); }

int SaveProgram() { return SaveDownload(0); }

int SaveDownload(u64 items, std::string* notStored) {
  // A whole program (its logic, I/O and network configurations in one download) owns
  // every block: a damaged one it does not carry gets the default that program has,
  // whole, so that no later start finds it failing.
  constexpr u64 kWholeProgram = u64{1} << 0 | u64{1} << 5 | u64{1} << 6;
  const bool whole = (items & kWholeProgram) == kWholeProgram;
  u32 mended = 0;
  for (u32 row = 0; row < STORED_BLOCKS; ++row) {
    const int item = kStoredBlocks[row].item;
    if (item < 0) continue;
    if (items >> item & 1) {
      mended |= StoredBit(row);
    } else if (whole && (g_damaged & StoredBit(row))) {
      nv_whole_default_row(row);
      mended |= StoredBit(row);
    }
  }
  std::string why;
  if (!SavePair(&why)) {
    if (notStored) {
      *notStored = why;
    } else {
      SayNotStored(kNsProgram, why, "the controller runs the program it holds, a restart the one stored before",
                   "download the program again");
    }
    return 0;
  }
  Stored(kNsProgram);
  if (g_damaged & mended) {
    g_damaged &= ~mended;
    WriteDamageRecord(g_damaged);
    Hdisk_ShowDamage();
  }
  if (GravlinFromLadder) {
    GravlinStop();
    DeleteGravlinProgram();
  }
  GravlinStart();
  return AutoSaveRegisters();
}

int SaveIoConfig() {
  // The whole file is rebuilt: an I/O configuration of another length would
  // shift every block after it if it were patched in place.
  if (!Exists(Cfg("config.pgm"))) return 0;
  const std::vector<u8> image = BuildConfigImage();
  if (!Hdisk_WriteFile("/mnt/cfg/config.pgm", {{image.data(), image.size()}})) {
    SayNotStored(kNsIoConfig, WriteFailure("config.pgm", errno), "a restart runs the I/O configuration stored before",
                 "download item 5 again");
    SetStatus(ST_CONFIG_WRITE);
    return 0;
  }
  Stored(kNsIoConfig);
  return 2;
}

namespace {

int LoadProgramFiles() {
  Hdisk_CompletePairCommit();
  g_storedSecurity = StoredSecurity{};
  g_rowsRead = 0;
  // A damaged ladder file costs the ladder block only: the other blocks are read all the same.
  const int ladder = LoadLadder();
  if (::access(Cfg("ladder.pgm").c_str(), F_OK) == 0) g_rowsRead |= StoredBit(ROW_LADDER);
  Fd fd(Stored_OpenRead(Cfg("config.pgm"), nv_config_file_max()));
  if (!fd.ok()) {
    // No configuration stored, or one the controller never writes (the open told why):
    // then every block it carries is dropped, and %SR218 names them as damage.
    if (::access(Cfg("config.pgm").c_str(), F_OK) != 0) return ladder;
    g_rowsRead |= ~StoredBit(ROW_LADDER) & (StoredBit(STORED_BLOCKS) - 1);
    for (u32 i = ROW_LADDER + 1; i < STORED_BLOCKS; ++i)
      if (kStoredBlocks[i].block) nv_default_row(i);
    SetStatus(ST_CONFIG_READ);
    return 0;
  }
  const int f = fd.get();
  // Each block is read and, when read whole but damaged, reported by name and
  // replaced by its default at once: nothing ever runs from the damaged bytes.
  u32 row = ROW_LADDER + 1;
  for (; row < STORED_BLOCKS; ++row) {
    const StoredBlock& b = kStoredBlocks[row];
    bool damaged = false;
    if (b.kind == BlockKind::Security) {
      // The security block keeps its 80 bytes; a longer stored one is passed over
      // to its end.
      u8 w[4];
      if (!ReadExact(f, w, 4)) break;
      const u16 stored = LE_Get16(w);
      const u16 secLen = stored > SECURITY_SIZE ? SECURITY_SIZE : stored;
      if (!ReadBounded(f, &plc_reg[OFS_SECURITY], stored, SECURITY_SIZE)) break;
      g_storedSecurity.present = true;
      g_storedSecurity.length = secLen;
      g_storedSecurity.crc = LE_Get16(w + 2);
      std::memcpy(g_storedSecurity.data, &plc_reg[OFS_SECURITY], secLen);
      // Its mirrors with it (a program loaded again over a dropped download needs
      // them; at start-up the register image brings its own).
      SR_Put32(21, secLen);
      SR_Put(28, g_storedSecurity.crc);
      continue;
    }
    if (b.kind == BlockKind::Bitmaps) {
      if (!ReadExact(f, rom_map_tbl, BMP_MAP_SIZE)) break;
      const u32 total = LE_Get32(rom_map_tbl + 516);
      if (!ReadBounded(f, bmp_table, total, BMP_SLOTS * BMP_SLOT_SIZE)) break;
      if (BitmapsBySlot()) PlaceBitmapsBySlot();
      // No bitmap byte stored: every slot is empty, whatever an earlier load left there.
      if (total == 0)
        for (u32 k = 0; k < BMP_SLOTS; ++k) std::memset(bmp_table + k * BMP_SLOT_SIZE, 0, 8);
      std::memcpy(ram_map_tbl, rom_map_tbl, BMP_MAP_SIZE);
      damaged = !nv_bitmaps_valid() && !nv_bitmaps_emptied();
    } else {
      if (!ReadBlock(f, b.block, b.size)) break;
      damaged = b.kind != BlockKind::Unchecked && !Blk_Valid(b.block, b.size, 0, b.size) &&
                !(b.mayBeEmptied && Blk_Emptied(b.block));
    }
    g_rowsRead |= StoredBit(row);
    if (damaged) {
      Report("config.pgm",
             (std::string("holds a damaged ") + b.name + " block: it alone is replaced by its default").c_str());
      nv_default_row(row);
    }
  }
  if (row < STORED_BLOCKS) {
    Report("config.pgm", (std::string("ends inside the ") + kStoredBlocks[row].name +
                          " block: it and the blocks after it are replaced by their defaults").c_str());
    // A block read in part, and those never reached, hold nothing of the stored
    // program (the registers bring the security block).
    for (u32 i = row; i < STORED_BLOCKS; ++i) {
      if (kStoredBlocks[i].block) nv_default_row(i);
    }
    SetStatus(ST_CONFIG_READ);
    return 0;
  }
  return ladder;
}

}  // namespace

int LoadProgram() {
  const int result = LoadProgramFiles();
  // A load that failed is tried again at start-up: its lines are told once. The
  // next load after a whole one tells its own.
  if (result) g_reported.clear();
  return result;
}

int DeleteProgram() {
  if (!RemovedOrAbsent(Cfg("ladder.pgm"))) return 0;
  // The damage told of blocks that are gone with the program.
  g_damaged = 0;
  WriteDamageRecord(0);
  return RemovedOrAbsent(Cfg("config.pgm")) ? 1 : 0;
}

namespace {

// The battery-backed image's saves. One at a time reaches the file, and never one
// older than the image the file already holds: each save carries the number of the
// copy it writes, and a copy taken before the one written is dropped.
struct BbramSaver {
  std::mutex copyLock;  // the copy waiting for the saver thread, its number
  std::condition_variable changed;
  std::vector<u8> waiting = std::vector<u8>(BBRAM_SIZE);
  bool hasWaiting = false;
  u64 taken = 0;    // numbers given to copies (and to the image a direct save writes)
  u64 waitingNumber = 0;  // the number `waiting` was given when it was taken
  u64 written = 0;  // the newest number on the file (or dropped for a newer one)
  bool started = false;
  std::mutex fileLock;  // one save of bbram.dta at a time
  std::atomic<bool> closed{false};  // the process is ending: the saver writes no more
};
// Never destroyed: the saver thread may still wait on it while the process exits.
BbramSaver& Saver() {
  static BbramSaver* s = new BbramSaver;
  return *s;
}

bool WriteBbramFile(const u8* image, u64 number) {
  BbramSaver& s = Saver();
  if (s.closed) return false;
  // Watched before the wait for the file: on the pass's thread, a wait behind the
  // saver thread's save is the pass's own save, fed up to the bound like any other.
  SaveUnderWay save;
  std::lock_guard<std::mutex> file(s.fileLock);
  if (s.closed) return false;
  {
    std::lock_guard<std::mutex> lock(s.copyLock);
    if (number <= s.written) return true;  // a newer image is there already
  }
  bool ok = false;
  if (Exists(Cfg("bbram.dta"))) {
    // Behind the same header as the register images, so that a damaged image is
    // told from a good one at the next start.
    u8 hdr[BLK_HDR];
    LE_Put16(hdr, crc16(image, BBRAM_SIZE));
    LE_Put16(hdr + 2, 0);
    LE_Put32(hdr + 4, BBRAM_SIZE);
    ok = Hdisk_WriteFile("/mnt/cfg/bbram.dta", {{hdr, BLK_HDR}, {image, BBRAM_SIZE}});
    if (ok) {
      Stored(kNsBbram);
    } else {
      SayNotStored(kNsBbram, WriteFailure("bbram.dta", errno),
                   "a restart brings back the alarm history and the values kept there as stored before",
                   "the next mode change stores it");
    }
  }
  std::lock_guard<std::mutex> lock(s.copyLock);
  if (number > s.written) s.written = number;
  s.changed.notify_all();
  return ok;
}

void SaverThread() {
  BbramSaver& s = Saver();
  std::vector<u8> image(BBRAM_SIZE);
  for (;;) {
    u64 number = 0;
    {
      std::unique_lock<std::mutex> lock(s.copyLock);
      s.changed.wait(lock, [&] { return s.hasWaiting; });
      image.swap(s.waiting);
      s.hasWaiting = false;
      number = s.waitingNumber;
    }
    WriteBbramFile(image.data(), number);
  }
}

}  // namespace

int SaveBbram() {
  u64 number = 0;
  {
    std::lock_guard<std::mutex> lock(Saver().copyLock);
    number = ++Saver().taken;
  }
  return WriteBbramFile(bbram, number) && Exists(Cfg("bbram.dta")) ? 1 : 0;
}

void SaveBbramSoon() {
  BbramSaver& s = Saver();
  std::lock_guard<std::mutex> lock(s.copyLock);
  std::memcpy(s.waiting.data(), bbram, BBRAM_SIZE);
  s.hasWaiting = true;
  s.waitingNumber = ++s.taken;
  if (!s.started) {
    s.started = true;
    // Ended before the statics the saver's writes use (made earlier, ended later):
    // a save under way finishes, and the detached thread writes nothing after it.
    static struct ExitGate {
      ~ExitGate() {
        std::lock_guard<std::mutex> file(Saver().fileLock);
        Saver().closed = true;
      }
    } gate;
    WorkerSignals mask;
    std::thread(SaverThread).detach();
  }
  s.changed.notify_all();
}

void Hdisk_AwaitBbramSaved() {
  BbramSaver& s = Saver();
  std::unique_lock<std::mutex> lock(s.copyLock);
  s.changed.wait(lock, [&] { return s.written >= s.taken; });
}

int AutoSaveRegisters() {
  SaveBbram();
  int result = 0;
  if (Exists(Cfg("autoreg.dta"))) {
    if (WriteImage("/mnt/cfg/autoreg.dta")) {
      result = 1;
      Stored(kNsRegisters);
    } else {
      SayNotStored(kNsRegisters, WriteFailure("autoreg.dta", errno),
                   "a restart brings back the registers and forces as stored before", "the next mode change stores them");
      SetStatus(ST_REGS_SHORT_WRITE);
    }
  }
  ClockToRtc();
  return result;
}

int CrtAutoSaveRegFile() {
  const bool bbramMade = Hdisk_WriteFile("/mnt/cfg/bbram.dta", {});
  const bool regsMade = Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {});
  const int err = errno;
  const bool made = regsMade && bbramMade;
  if (!Exists(Cfg("autoreg.dta"))) {
    SayNotStored(kNsRegisters, WriteFailure("autoreg.dta", err),
                 "no register is kept over a restart until the file is made", "restart the controller");
    SR_Put(199, static_cast<u16>(Persist_Read(kStatusReg) | ST_REGS_NOT_CREATED));
    return 0;
  }
  Fd fd(Stored_OpenRead(Cfg("retnreg.dta"), kStoredRecordMax));
  u8 v[4];
  if (fd.ok() && ReadExact(fd.get(), v, 4)) {
    SR_Put(29, LE_Get16(v));
    SR_Put(30, LE_Get16(v + 2));
  }
  return made ? 1 : 0;
}

int DelAutoRegFile() {
  u8 v[4];
  LE_Put16(v, SR_Get(29));
  LE_Put16(v + 2, SR_Get(30));
  const bool ok = Hdisk_WriteFile("/mnt/cfg/retnreg.dta", {{v, 4}});
  int err = errno;
  Persist_Write(kStatusReg, ST_CLEAN_POWERDOWN);
  Persist_Write(kCounterReg, 0);
  // A register file the volume keeps comes back at the next start: not erased.
  const bool gone = RemovedOrAbsent(Cfg("autoreg.dta"));
  if (!gone) err = errno;
  errno = err;
  return ok && gone ? 1 : 0;
}

int ClrRegFile() {
  if (GravlinRuntime) DelGravlinRetentiveFile();
  return RemovedOrAbsent(Cfg("bkpreg.dta")) ? 1 : 0;
}

std::string Hdisk_EraseProgramAndRegisters() {
  std::string kept;
  auto check = [&](int erased, const char* what) {
    if (!erased) kept += (kept.empty() ? "" : "; ") + WriteFailure(what, errno);
  };
  check(DeleteProgram(), "the program (ladder.pgm, config.pgm)");
  check(DelAutoRegFile(), "the registers (autoreg.dta, retnreg.dta)");
  check(ClrRegFile(), "the register backup (bkpreg.dta)");
  return kept;
}

int BkpRegisters() { return WriteImage("/mnt/cfg/bkpreg.dta") ? 1 : 0; }

int LoadRegisters() {
  std::vector<u8> image;
  if (ReadImage(Cfg("bkpreg.dta"), image) != ImageRead::Good) return 0;
  std::memcpy(plc_reg, image.data(), PLC_REG_SIZE);
  return 1;
}

// The clean-stop mark goes once it has been read or can no longer be vouched for; a
// volume that keeps it (read-only) would have the next stop taken for a clean one,
// so that is said.
void DropCleanMark() {
  if (RemovedOrAbsent(Cfg("saved.dat"))) return;
  const std::string line = "the clean-stop mark saved.dat could not be removed (" + WriteFailure("saved.dat", errno) +
                           "): a stop that is not clean will not be told at the next start; let the flash volume "
                           "take writes again";
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
}

namespace {
// Added on the main thread; a power-down may run on the watchdog's.
std::atomic<void (*)()> g_powerDownNotes[8];
}  // namespace

void Hdisk_AddPowerDownNote(void (*note)()) {
  for (auto& slot : g_powerDownNotes) {
    void (*held)() = slot.load();
    if (held == note) return;
    if (!held) {
      slot = note;
      return;
    }
  }
  std::fprintf(stderr, "power-down: no room for another note on what RAM holds: it is not told\n");
}

void CreateSavedFile(bool erased) {
  // Every clean end of the controller passes here (power-down, warm reset, firmware
  // load): what is held only in RAM and lost with it is told (the data logs' rings,
  // the trend charts' buffers, the MQTT client's kept messages).
  for (auto& slot : g_powerDownNotes)
    if (void (*note)() = slot.load()) note();
  // The mark says the registers of this end are on the volume: a register file the
  // volume refused (or erased) leaves none, so the next start tells the registers
  // were not saved cleanly instead of bringing older ones back as if they were.
  if (erased || !Exists(Cfg("autoreg.dta")) || (g_notStoredSaid.load() & kNsRegisters)) {
    DropCleanMark();
    return;
  }
  static const char kText[] = "Saved autoreg.dta";
  Hdisk_WriteFile("/mnt/cfg/saved.dat", {{reinterpret_cast<const u8*>(kText), 17}});
}

int StrTchClb(const u8* record) {
  u8 out[24];
  static constexpr u32 kOrder[6] = {20, 24, 4, 8, 12, 16};
  for (u32 i = 0; i < 6; ++i) std::memcpy(out + 4 * i, record + kOrder[i], 4);
  return Hdisk_WriteFile("/mnt/cfg/cal.dta", {{out, 24}}) ? 1 : 0;
}

int ReadTchClb(u8* record) {
  Fd fd(Stored_OpenRead(Cfg("cal.dta"), kStoredRecordMax));
  u8 in[24];
  if (!fd.ok() || !ReadExact(fd.get(), in, 24)) return 0;
  static constexpr u32 kOrder[6] = {20, 24, 4, 8, 12, 16};
  for (u32 i = 0; i < 6; ++i) std::memcpy(record + kOrder[i], in + 4 * i, 4);
  // The file holds the values only; the record's length and check word are rebuilt.
  LE_Put16(record, 8);
  LE_Put16(record + 2, crc16(record + 4, 8));
  return 1;
}

int SaveAndSetMACID() {
  const u8 prefix[3] = {0x00, 0x0C, 0xB1};  // the maker's address block
  if (std::memcmp(tinyImage + 8, prefix, 3) != 0) return 1;
  if (!Hdisk_WriteFile("/mnt/cfg/TINYIMGE.BIN", {{tinyImage, sizeof tinyImage}})) return 1;
  Etn_SetMacId(tinyImage + 8, 0);
  SR_Put(36, static_cast<u16>(tinyImage[10] << 8 | tinyImage[11]));
  SR_Put(35, static_cast<u16>(tinyImage[12] << 8 | tinyImage[13]));
  if (BoardID == 187) Etn_SetMacId(tinyImage + 14, 1);  // the board with a second port
  return 0;
}

int GenLogFile() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  Fd fd(::open(Cfg("logfile").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return 0;
  ::backtrace_symbols_fd(frames, n, fd.get());
  ::fdatasync(fd.get());
  return 1;
}

// An unusable register image costs the registers, never the program: the
// register file starts cleared (the block check then starts it cold) and keeps
// the security block that "config.pgm" brought with the program.
static void RegistersLost(const char* why) {
  if (!nv_registers_lost) Report("autoreg.dta", (std::string(why) + ": registers cleared, the program and the register backup are kept").c_str());
  SetStatus(ST_REGS_SHORT_READ);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  if (g_storedSecurity.present) {
    std::memcpy(&plc_reg[OFS_SECURITY], g_storedSecurity.data, g_storedSecurity.length);
    SR_Put32(21, g_storedSecurity.length);
    SR_Put(28, g_storedSecurity.crc);
  }
  nv_registers_lost = 1;
}

// Reads "autoreg.dta" into the register file; true when the image was good.
// A short image fails the load; one with a bad CRC is never believed.
static bool LoadAutoRegImage(std::vector<u8>& image, int& result) {
  switch (ReadImage(Cfg("autoreg.dta"), image)) {
    case ImageRead::Good:
      std::memcpy(plc_reg, image.data(), PLC_REG_SIZE);
      return true;
    case ImageRead::Short:
    case ImageRead::Missing:
      RegistersLost("is short");
      result = 0;
      return false;
    case ImageRead::BadCrc:
      RegistersLost("failed its check");
      return false;
  }
  return false;
}

namespace {

// What runs between screen passes while a restore prompt waits (tests replace it).
void (*g_promptTick)() = TimerISR;

// Shows restore prompt `kind` (10, 11 or 12) over the display and runs the board
// tick and the screen pass until the operator answers: 1 yes, 0 no. Without a
// display, or when the popup does not show (nobody could answer it), the answer
// is yes.
int AskRestore(u16 kind) {
  static u8 record[DIALOG_RECORD_SIZE];
  if (!pDC) return 1;
  DIALOG_BuildRecord(record, kind);
  g_promptAnswer = -1;
  if (!OBJM_CreatePopup(pDC, record, SetLoadState, kind)) return 1;
  if (num_dobjs < 1 || !(doTbl[num_dobjs - 1].instance->state & OST_VISIBLE)) {
    OBJM_DestroyPopup(pDC);
    return 1;
  }
  while (g_promptAnswer < 0) {
    g_promptTick();
    OBJM_Update(pDC);
  }
  OBJM_DestroyPopup(pDC);
  return g_promptAnswer;
}

}  // namespace

void Hdisk_SetPromptTick(void (*tick)()) { g_promptTick = tick ? tick : TimerISR; }

// Reads "bbram.dta" into `bbram`: the image behind its header, or an image of the
// older form without one. Anything else is damage: the alarm and trend
// histories then start empty, and the console says so.
static void LoadBbram() {
  std::memset(bbram, 0, BBRAM_SIZE);
  Fd fd(Stored_OpenRead(Cfg("bbram.dta"), kStoredFileMax));
  if (!fd.ok()) return;
  std::vector<u8> file(BLK_HDR + BBRAM_SIZE + 1);
  file.resize(ReadUpTo(fd.get(), file.data(), file.size()));
  if (file.empty()) {
    // Created empty with an empty register file at a first start that saved
    // nothing yet: nothing was lost. Emptied later, the histories were.
    Fd regs(Stored_OpenRead(Cfg("autoreg.dta"), kStoredFileMax));
    u8 b;
    if (!regs.ok() || ReadUpTo(regs.get(), &b, 1) == 0) return;
    Report("bbram.dta", "is empty: the battery-backed image is not used, the alarm and trend histories start empty");
    return;
  }
  if (file.size() == BBRAM_SIZE) {
    std::memcpy(bbram, file.data(), BBRAM_SIZE);
    return;
  }
  if (file.size() == BLK_HDR + BBRAM_SIZE && LE_Get32(file.data() + 4) == BBRAM_SIZE &&
      crc16(file.data() + BLK_HDR, BBRAM_SIZE) == LE_Get16(file.data())) {
    std::memcpy(bbram, file.data() + BLK_HDR, BBRAM_SIZE);
    return;
  }
  Report("bbram.dta", "failed its check: the battery-backed image is not used, the alarm and trend histories start empty");
}

int AutoLoadRegisters() {
  g_reported.clear();
  LoadBbram();
  {
    Fd fd(Stored_OpenRead(Cfg("oeminfo"), kStoredRecordMax));
    u8 code = 0;
    OemCode = (fd.ok() && ReadExact(fd.get(), &code, 1)) ? code : 0;
  }
  int result = 1;
  const bool cleanSaved = Exists(Cfg("saved.dat"));
  std::vector<u8> image;
  const bool firstStart = !Exists(Cfg("autoreg.dta"));
  if (firstStart) {
    CrtAutoSaveRegFile();
    fwload_set_def = 1;
  } else if (cleanSaved) {
    DropCleanMark();
    LoadAutoRegImage(image, result);
    SR_Put(4, SR_Get(4) & static_cast<u16>(~0x1000));
  } else {
    bool done = false;
    if (ReadImage(Cfg("bkpreg.dta"), image) == ImageRead::Good) {
      std::memcpy(plc_reg, image.data(), PLC_REG_SIZE);
      if (SR_Get(164) & 0x20) {
        SR_Put(5, (SR_Get(164) & 0x10) ? 2 : 0);
        done = true;
      } else {
        // "No" to the backup goes on to the image saved last.
        done = SR_Get(180) == 0 || AskRestore(10) == 1;
      }
    }
    if (!done && LoadAutoRegImage(image, result)) {
      // Prompt 11 runs itself into RUN after its countdown; 12 waits.
      const bool run = SR_Get(180) == 0 || AskRestore((SR_Get(164) & 0x10) ? 11 : 12) == 1;
      SR_Put(5, run ? 2 : 0);
    }
    SR_Put(4, SR_Get(4) | 0x1000);
  }
  AutoregFailed = cleanSaved ? 0 : 1;
  // The battery test reports a load that failed or registers not saved cleanly; a
  // first start, with no register file yet, lost nothing.
  SYS_RegisterLoadFailed = (result == 0 || nv_registers_lost || (!cleanSaved && !firstStart)) ? 1 : 0;
  const u32 status = Persist_Read(kStatusReg);
  SR_Put(199, static_cast<u16>(status));
  if (!(status & ST_CLEAN_POWERDOWN)) {
    const u32 count = Persist_Read(kCounterReg) + 1;
    Persist_Write(kCounterReg, count);
    SR_Put(52, static_cast<u16>(count));
  }
  if (result) Persist_Write(kStatusReg, status & ~ST_CLEAN_POWERDOWN);
  return result;
}

void PowerDown() {
  // The saves below may take longer than the watchdog's usual 5 s.
  StopWatchdog();
  StartWatchdog();
  set_watchdog_time(60);
  AutoSaveRegisters();
  if (GravlinRuntime) {
    GravlinStop();
    CmdRunner_Run({"sync"});
  }
  CreateSavedFile();
  SetStatus(ST_CLEAN_POWERDOWN);
  StartGuard_Release();
  ::usleep(25);
  Power_Off();
}

void GravlinStart() {
  if (LoadGravlin({ladder_bl, LADDER_BL_SIZE})) {
    GravlinFromLadder = 1;
    // The application's I/O bindings are new: network and I/O configured again.
    NetIoConfig_Flag();
    NetIoConfig();
    return;
  }
  if (SR_Get(193) == 0) IoConfig();
  GravlinFromLadder = 0;
}

void GravlinStop() {
  ClearGravlinFlags();
  __Exit();
}

void GPIOInit() {
  Persist_Write(0, 0x00010021);
  if (Power_SupplyField() > 413) Power_SetReset(0x4F881699);
  struct sigaction sa {};
  sa.sa_handler = PowerDownSignaled;
  sigemptyset(&sa.sa_mask);
  sigaction(44, &sa, nullptr);
  CmdRunner_Echo(std::to_string(::getpid()).c_str(), "/proc/powerdown");
}

void SetLoadState(int answer) { g_promptAnswer = answer == 1 ? 1 : 0; }
