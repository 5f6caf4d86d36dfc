/*
 * Holds the code, database and change images in three blocks and moves them between memory and
 * their files. A download runs beside the blocks: T5Memory_StartWrite empties a load file,
 * T5Memory_Write appends to it and T5Memory_EndWrite renames it over the block's file, all refused
 * while that block is allocated. A new change image is then read by T5MM_LoadChange, moved into
 * the code block by T5MM_RegisterChange and written to the code file by T5MM_SaveChange. The u32
 * operations on blocks answer 0 for done and 1 for refused.
 */
#include "iec/runtime/t5mm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <utility>

#include "core/hdisk.h"
#include "core/savewatch.h"
#include "core/storedfile.h"
#include "iec/runtime/t5view.h"
#include "iec/runtime/t5vm.h"
#include "platform/rootpath.h"

namespace {

// Entry 0 holds kind 1, and so on. Until T5MM_Open has run the kinds are 0, for which
// T5MM_FileName gives the change file, so it must come before any file work.
T5MemBlock g_blocks[3];

constexpr u32 kPiece = 4096;

void Clear(T5MemBlock& b, u16 kind) {
  b = T5MemBlock{};
  b.kind = kind;
}

// A download goes to "<file>.load" and replaces the file only when it ends well,
// so an interrupted download leaves the previous image in place.
std::string LoadPath(const T5MemBlock& b) { return Root_Path(T5MM_FileName(b.kind)) + ".load"; }

}  // namespace

const char* T5MM_FileName(u16 kind) {
  switch (kind) {
    case T5MM_CODE: return "/mnt/cfg/t5.cod";
    case T5MM_DB: return "/mnt/cfg/t5.hot";
    default: return "/mnt/cfg/t5.upd";
  }
}

void T5MM_Open() {
  for (u16 k = 0; k < 3; ++k) Clear(g_blocks[k], static_cast<u16>(k + 1));
}

// Clears without looking at links, so addresses from T5Memory_Link are no longer valid afterwards.
// The change block is left as it is.
void T5MM_Close() {
  for (u16 k : {T5MM_CODE, T5MM_DB}) {
    Clear(T5MM_Block(k), k);
  }
}

T5MemBlock& T5MM_Block(u16 kind) { return g_blocks[(kind - 1) % 3]; }

u32 T5Memory_Alloc(T5MemBlock& b, u32 size) {
  if (b.flags & 1) return 1;
  try {
    // The memory starts zeroed. When it can't be had, the flags are still 0 and the block counts
    // as not allocated.
    b.buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  b.flags = 1;
  b.links = 0;
  return 0;
}

u32 T5Memory_Free(T5MemBlock& b) {
  // Flags of exactly 1 mean allocated and not linked; an empty or a linked block is refused.
  if (b.flags != 1) return 1;
  Clear(b, b.kind);
  return 0;
}

// Pair each successful call with T5Memory_Unlink: while bit 1 is set, T5Memory_Free and
// T5MM_RegisterChange refuse the block, which keeps the returned address valid.
u8* T5Memory_Link(T5MemBlock& b) {
  if (!(b.flags & 1)) return nullptr;
  ++b.links;
  b.flags |= 2;
  return b.buffer.data();
}

u32 T5Memory_Unlink(T5MemBlock& b) {
  if (b.flags != 3) return 1;
  // Only the last unlink clears the linked bit: with two links the first call leaves flags at 3,
  // the second brings them to 1.
  if (--b.links == 0) b.flags = 1;
  return 0;
}

u32 T5Memory_Load(T5MemBlock& b) {
  if (b.flags & 1) return 1;
  // The hot-start image is the application's whole database, as large as the runtime builds one.
  const size_t bound = b.kind == T5MM_DB ? size_t{T5DB_MAX_SIZE} : kStoredFileMax;
  FILE* f = IecView_OpenRead(T5MM_FileName(b.kind), bound);
  if (!f) return 1;
  std::vector<u8> data;
  u8 piece[kPiece];
  size_t n;
  while ((n = std::fread(piece, 1, kPiece, f)) > 0) data.insert(data.end(), piece, piece + n);
  const bool bad = std::ferror(f) || data.empty() || data.size() > 0xFFFFFFFFu;
  std::fclose(f);
  if (bad) return 1;
  // The block changes only after the whole file was read, so a failed load leaves it as it was.
  b.buffer = std::move(data);
  b.flags = 1;
  b.links = 0;
  return 0;
}

u32 T5Memory_Save(T5MemBlock& b) {
  if (!(b.flags & 1)) return 1;
  return IecView_Save(T5MM_FileName(b.kind), b.buffer) ? 0 : 1;
}

u32 T5Memory_StartWrite(T5MemBlock& b) {
  const SaveUnderWay storage;  // the load file: a storage wait of the pass, watched as a save is
  if (b.flags != 0) return 1;
  b.loadSynced = false;
  // Truncating drops what an interrupted download left behind; otherwise the new chunks would be
  // appended to it.
  const int fd = ::open(LoadPath(b).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  ::close(fd);
  return 0;
}

u32 T5Memory_Write(T5MemBlock& b, const T5CSLoadInfo& load) {
  const SaveUnderWay storage;
  if (b.flags != 0 || (load.length && !load.data)) return 1;
  // A new chunk makes an earlier sync worthless, so the mark falls before the write is tried.
  b.loadSynced = false;
  // Without O_CREAT a chunk fails when no load file was started. Chunks land in the order they
  // arrive.
  const int fd = ::open(LoadPath(b).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 1;
  const ssize_t w = load.length ? ::write(fd, load.data, load.length) : 0;
  ::close(fd);
  return w == static_cast<ssize_t>(load.length) ? 0 : 1;
}

u32 T5Memory_EndWrite(T5MemBlock& b) {
  const SaveUnderWay storage;  // the load file's rename into place: a storage wait of the pass, watched as a save is
  if (b.flags != 0) return 1;
  const std::string tmp = LoadPath(b);
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st {};
  // An empty image is refused. The sync mark is used up here, so it serves one end only; without
  // it the file is synced now, because the data must be on storage before the rename makes it the
  // current image.
  const bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0 && (std::exchange(b.loadSynced, false) || Save_Fsync(fd) == 0);
  ::close(fd);
  if (!ok) return 1;
  if (::rename(tmp.c_str(), Root_Path(T5MM_FileName(b.kind)).c_str()) != 0) return 1;
  IecView_Replaced(T5MM_FileName(b.kind));
  return 0;
}

namespace {
u32 WriteRequest(T5MemBlock& b, u16 kind, const T5CSLoadInfo& load) {
  switch (kind) {
    case T5CSRQ_LOAD: return T5Memory_StartWrite(b);
    case T5CSRQ_LOADCHUNK: return T5Memory_Write(b, load);
    case T5CSRQ_ENDLOAD: return T5Memory_EndWrite(b);
    default: return 1;
  }
}
}  // namespace

u32 T5MM_WriteCodeRequest(u16 kind, const T5CSLoadInfo& load) { return WriteRequest(T5MM_Block(T5MM_CODE), kind, load); }
u64 T5MM_CodeLoadSize() {
  struct stat st {};
  return ::stat(LoadPath(T5MM_Block(T5MM_CODE)).c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

void T5MM_DropCodeLoad() {
  const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
  ::unlink(LoadPath(T5MM_Block(T5MM_CODE)).c_str());
}

u32 T5MM_WriteChangeRequest(u16 kind, const T5CSLoadInfo& load) {
  return WriteRequest(T5MM_Block(T5MM_CHANGE), kind, load);
}

u32 T5MM_SyncLoad(u8 loadKind) {
  if (loadKind != 1 && loadKind != 3) return 1;
  T5MemBlock& b = T5MM_Block(loadKind == 1 ? T5MM_CODE : T5MM_CHANGE);
  const int fd = ::open(LoadPath(b).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  // T5Memory_EndWrite takes this mark in place of its own sync; a later chunk or a new start
  // clears it.
  b.loadSynced = Save_Fsync(fd) == 0;
  ::close(fd);
  return b.loadSynced ? 0 : 1;
}

u32 T5MM_SaveChange() {
  T5MemBlock& b = T5MM_Block(T5MM_CODE);
  // Without a registered change there is nothing to save, and that counts as done.
  return b.changed ? T5Memory_Save(b) : 0;
}

u32 T5MM_LoadChange() {
  T5MemBlock& b = T5MM_Block(T5MM_CHANGE);
  if (b.flags & 1) return 1;
  return T5Memory_Load(b);
}

u32 T5MM_RegisterChange() {
  T5MemBlock& change = T5MM_Block(T5MM_CHANGE);
  T5MemBlock& code = T5MM_Block(T5MM_CODE);
  // The change image must be loaded and unlinked. The code block may be empty, but not linked,
  // since its old buffer goes away with the move.
  if (change.flags != 1 || (code.flags & 2)) return 1;
  code.buffer = std::move(change.buffer);
  code.flags = 1;
  code.links = 0;
  code.changed = 1;
  change.buffer.clear();
  // Brings the change block back to flags 0, without which the next change download would be
  // refused.
  T5Memory_Free(change);
  return 0;
}
