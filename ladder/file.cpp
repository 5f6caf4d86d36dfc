// Ladder file functions (opcodes 248..254): register files read and written through
// the card manager's mailbox, rename and format through the same slot, copy and
// delete as commands on a detached thread whose result the scan polls.
#include "ladder/file.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cf_api.h"
#include "core/cf_datafile.h"
#include "core/cfmgr.h"
#include "core/cmdrun.h"
#include "core/workersig.h"
#include "ladder/cf_dpram.h"
#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"
#include "platform/fatname.h"
#include "platform/fx_api.h"
#include "platform/keptfile.h"
#include "platform/rootpath.h"

u32 FileStatus[1] = {0};

RmBlockData RmBlockDataCopy, RmBlockDataDelete, RmBlockDataDelAll, RmBlockDataDelFromObj, RmBlockDataFormat;
std::atomic<u16> CopyRet{65532}, DeleteRet{65532}, DelAllRet{0}, FormatRet{0};
std::atomic<unsigned long> RmCopyOpsThreadId{0}, RmDeleteOpsThreadId{0}, RmDelAllOpsThreadId{0},
    RmDelFromObjOpsThreadId{0};

namespace {

constexpr u16 kIdle = 65532, kBusy = 65533, kRunning = 65534;

// The running job of each kind: its generation (an aborted job's late result is
// dropped) and the pid of the command it runs, so an abort ends exactly that job.
struct Job {
  std::atomic<u32> generation{0};
  std::atomic<int> child{0};
};
Job g_copyJob, g_deleteJob, g_delAllJob;
std::mutex g_maskLock;

u32 Width(u32 type) { return CF_TypeWidth[type]; }

// Bit address of a 32-bit reference with the windows mapped (as the interpreter maps them).
u32 MapRef(u32 r) {
  if (r >= WIN_T && r < WIN_T_END) return r - WIN_T + 0xCC000u + 0x400u;
  if (r >= WIN_M && r < WIN_M_END) return r - WIN_M + 0xD0000u + 0x400u;
  if (r >= WIN_SR && r < WIN_SR_END) return r - WIN_SR + 0xD4000u + 0x400u;
  return r;
}

// A status register operand: a compact escape (0x6F0, 0x6F1) or a 32-bit reference.
u32 StatusRef(LadderVm& vm) {
  const u16 w = vm.Fetch();
  if (w == 0x06F0) return vm.Fetch() + 0xFC00u + 0x400u;
  if (w == 0x06F1) return vm.Fetch() + 0x1FC00u + 0x400u;
  return MapRef(w | (static_cast<u32>(vm.Fetch()) << 16));
}

u8* StatusPtr(u32 ref) {
  if (ref < 0x400u) return nullptr;
  const u64 ofs = (ref - 0x400u) / 8;
  if (ofs + 4 > PLC_REG_SIZE) return nullptr;
  return plc_reg + ofs;
}

void SetStatus(u8* st, u16 code, u16 count) {
  if (!st) return;
  LE_Put16(st, code);
  LE_Put16(st + 2, count);
}

// A name field: count 0 a string register, 1..1023 inline words, 1024 and above the
// reference of a terminated text. False when the name is not readable.
bool ReadName(LadderVm& vm, u32 count, std::string* out) {
  out->clear();
  if (count == 0) {
    const u32 ref = MapRef(vm.Fetch32());
    if (ref < 0x400u) return false;
    const u64 ofs = (ref - 0x400u) / 8;
    if (ofs + 2 > PLC_REG_SIZE) return false;
    const u32 len = plc_reg[ofs + 1];
    if (ofs + 2 + len > PLC_REG_SIZE) return false;
    out->assign(reinterpret_cast<const char*>(plc_reg + ofs + 2), len);
    const size_t z = out->find('\0');
    if (z != std::string::npos) out->resize(z);
    return true;
  }
  if (count < 1024) {
    const u16* w = vm.Take(count);
    if (!w) return false;
    for (u32 i = 0; i < count; ++i) {
      const char lo = static_cast<char>(w[i] & 0xFF), hi = static_cast<char>(w[i] >> 8);
      if (!lo) break;
      out->push_back(lo);
      if (!hi) break;
      out->push_back(hi);
    }
    return true;
  }
  const u32 ref = MapRef(count);
  if (ref < 0x400u) return false;
  const u64 ofs = (ref - 0x400u) / 8;
  if (ofs >= PLC_REG_SIZE) return false;
  const size_t room = std::min<size_t>(PLC_REG_SIZE - ofs, 513);
  const size_t n = strnlen(reinterpret_cast<const char*>(plc_reg + ofs), room);
  out->assign(reinterpret_cast<const char*>(plc_reg + ofs), n);
  return true;
}

bool InRanges(u64 first, u64 last) {
  static const u64 ranges[][2] = {{1536, 2047},      {6144, 8191},      {12288, 16383},
                                  {32768, 836607},   {836608, 852991},  {852992, 869375}};
  if (last >= 0x10031000u) return false;
  for (const auto& r : ranges) {
    if (first >= r[0] && last <= r[1]) return true;
  }
  return false;
}

u32 Identity(const LadderVm& vm, const u16* at) { return static_cast<u32>(at - vm.base) + 1; }

// ---------------------------------------------------------------- copy and delete

// Characters that have no place in a card file name; names never leave the volume.
bool NameAcceptable(const std::string& n) {
  if (n.find_first_of(";\"'`|&<>\n\r") != std::string::npos) return false;
  if (n.find("$(") != std::string::npos) return false;
  size_t i = 0;
  while (i <= n.size()) {
    size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    if (j - i == 2 && n.compare(i, 2, "..") == 0) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool TestForMatchingFilename(const char* pattern, const char* name) {
  if (!*pattern) return !*name;
  if (*pattern == '*') {
    if (TestForMatchingFilename(pattern + 1, name)) return true;
    return *name && TestForMatchingFilename(pattern, name + 1);
  }
  if (!*name) return false;
  if (*pattern == '?' || *pattern == *name) return TestForMatchingFilename(pattern + 1, name + 1);
  return false;
}

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A card path of the instruction made ready: status 0 with the target path on the
// mounted volume, else the status to report.
struct Prepared {
  u16 status = 0;
  int drive = 0;
  bool wild = false;
  std::string target;   // "/mnt/USB0/..." (pattern in the last component when wild)
};

Prepared PreparePath(const std::string& raw) {
  Prepared p;
  std::string n = raw.substr(0, raw.find(' '));
  if (n.size() > 511) {
    p.status = 86;
    return p;
  }
  std::replace(n.begin(), n.end(), '\\', '/');
  p.wild = n.find_first_of("*?") != std::string::npos;
  char buf[FX_MAX_PATH + 1];
  std::snprintf(buf, sizeof buf, "%s", n.c_str());
  if (!ConvertMeta(buf, sizeof buf)) {
    p.status = 86;
    return p;
  }
  n = Upper(buf);
  p.drive = n.find("B:") != std::string::npos ? 1 : 0;
  if (n.size() >= 2 && (n.compare(0, 2, "A:") == 0 || n.compare(0, 2, "B:") == 0)) n.erase(0, n.size() > 2 && n[2] == '/' ? 3 : 2);
  else if (!n.empty() && n[0] == '/') n.erase(0, 1);
  if (!NameAcceptable(n)) {
    p.status = 86;
    return p;
  }
  p.target = std::string(p.drive == 1 ? "/mnt/USB1/" : "/mnt/USB0/") + n;
  return p;
}

// The host name of each component of a target path, matched in any case.
std::string AnyCaseTarget(const std::string& target) {
  const std::string drive = target.substr(0, 10);  // "/mnt/USBn/"
  const std::string rest = target.substr(10);
  const std::string host = CF_HostPath(((drive[8] == '1' ? "B:/" : "A:/") + rest).c_str());
  const std::string& root = Root_Dir();
  if (host.empty()) return target;
  if (root != "/" && host.compare(0, root.size(), root) == 0) return host.substr(root.size());
  return host;
}

// Names in `folder` (a target path) matching the upper-cased pattern, as target paths.
u16 Matches(const std::string& folder, const std::string& pattern, std::vector<std::string>* out) {
  DIR* d = ::opendir(Root_Path(folder).c_str());
  if (!d) return errno == ENOENT || errno == EACCES || errno == ENOTDIR ? 66 : 86;
  int entries = 0;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    ++entries;
    if (TestForMatchingFilename(pattern.c_str(), Upper(e->d_name).c_str())) out->push_back(folder + "/" + e->d_name);
  }
  ::closedir(d);
  if (entries == 0 || out->empty()) return 66;
  std::sort(out->begin(), out->end());
  return 0;
}

u16 ErrnoStatus(int e) {
  switch (e) {
    case ENOENT: case EACCES: case ENOTDIR: return 66;
    case EINVAL: case ENAMETOOLONG: case ELOOP: return 86;
    case EROFS: return 92;
    case ETXTBSY: return 94;
    default: return 66;
  }
}

// A file the controller keeps (reached through a link on the card) is never the copy's
// or the removal's: the job is refused as protected.
constexpr u16 kProtected = 77;
bool Kept(const std::string& target) { return Stored_KeptBy(Root_Path(target)) != StoredOwner::None; }

// Resolves a prepared path into the command's arguments (the matched files, or the path).
u16 Sources(const Prepared& p, std::vector<std::string>* out) {
  if (p.wild) {
    const size_t slash = p.target.find_last_of('/');
    const std::string folder = AnyCaseTarget(p.target.substr(0, slash));
    const u16 st = Matches(folder, p.target.substr(slash + 1), out);
    return st == 0 && std::any_of(out->begin(), out->end(), Kept) ? kProtected : st;
  }
  const std::string t = AnyCaseTarget(p.target);
  if (::access(Root_Path(t).c_str(), R_OK) != 0) return ErrnoStatus(errno);
  if (Kept(t)) return kProtected;
  out->push_back(t);
  return 0;
}

// A copy writes the destination itself, or each source's name in it when it is a folder
// (a folder that holds the kept files is written into, not replaced).
bool WritesKept(const std::vector<std::string>& sources, const std::string& dest) {
  struct stat st {};
  const bool folder = ::stat(Root_Path(dest).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder && Kept(dest)) return true;
  for (const std::string& s : sources)
    if (Kept(dest + "/" + s.substr(s.find_last_of('/') + 1))) return true;
  return false;
}

u8 MaskBit(int drive) { return drive == 1 ? 0x04 : 0x10; }

bool DriveHeld(int drive, const RmBlockData* except) {
  std::lock_guard<std::mutex> lock(g_maskLock);
  for (const RmBlockData* b : {&RmBlockDataCopy, &RmBlockDataDelete, &RmBlockDataDelAll, &RmBlockDataDelFromObj,
                               &RmBlockDataFormat}) {
    if (b != except && (b->driveMask & MaskBit(drive))) return true;
  }
  return false;
}

struct ThreadArgs {
  RmBlockData* block;
  std::vector<std::string> sources;
  std::string dest;
  u32 generation;
};

// Runs the command; an abort from the scan kills exactly its child.
int RunJob(const CmdArgs& argv, Job& job) { return CmdRunner_RunJob(argv, &job.child); }

void ThreadBody(ThreadArgs* a) {
  RmBlockData* b = a->block;
  switch (b->operation) {
    case 249: {
      std::string dir = a->dest;
      if (!(b->wildcard || (!dir.empty() && dir.back() == '/'))) dir = dir.substr(0, dir.find_last_of('/'));
      int rc = RunJob({"mkdir", "-p", dir}, g_copyJob);
      if (rc == 0 && g_copyJob.generation == a->generation) {
        CmdArgs argv = {"nice", "-n", "10", "cp"};
        argv.insert(argv.end(), a->sources.begin(), a->sources.end());
        argv.push_back(a->dest);
        rc = RunJob(argv, g_copyJob);
      }
      if (g_copyJob.generation == a->generation) {
        CopyRet = rc == 0 ? 0 : 5;
        std::lock_guard<std::mutex> lock(g_maskLock);
        b->driveMask = 0;
        RmCopyOpsThreadId = 0;
      }
      break;
    }
    case 253: {
      CmdArgs argv = {"nice", "-n", "10", "rm", "-rf"};
      argv.insert(argv.end(), a->sources.begin(), a->sources.end());
      const int rc = RunJob(argv, g_deleteJob);
      if (g_deleteJob.generation == a->generation) {
        DeleteRet = rc == 0 ? 0 : 5;
        std::lock_guard<std::mutex> lock(g_maskLock);
        b->driveMask = 0;
        RmDeleteOpsThreadId = 0;
      }
      break;
    }
    case 4:
    case 5: {
      CmdArgs argv = {"nice", "-n", "10", "rm", "-rf"};
      argv.insert(argv.end(), a->sources.begin(), a->sources.end());
      const int rc = RunJob(argv, g_delAllJob);
      if (b->operation == 5) DelAllRet = static_cast<u16>(rc);
      std::lock_guard<std::mutex> lock(g_maskLock);
      *b = RmBlockData{};
      (b == &RmBlockDataDelAll ? RmDelAllOpsThreadId : RmDelFromObjOpsThreadId) = 0;
      break;
    }
    case 254: {
      FormatRet = static_cast<u16>(CfStateDecode(Cf_Format(nullptr, b->drive)));
      std::lock_guard<std::mutex> lock(g_maskLock);
      *b = RmBlockData{};
      RmFormatOpsThreadId = 0;
      break;
    }
    default: break;
  }
  delete a;
}

// Starts the detached worker with the time-slice and broken-pipe signals blocked.
bool StartThread(ThreadArgs* a) {
  WorkerSignals mask;
  bool ok = true;
  try {
    std::thread(ThreadBody, a).detach();
  } catch (...) {
    ok = false;
  }
  if (!ok) delete a;
  return ok;
}

void AbortJob(Job& job) {
  ++job.generation;
  const int pid = job.child.exchange(-1);
  if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace

namespace {
std::atomic<unsigned long>* BrowserTid(const RmBlockData* b) {
  return b == &RmBlockDataDelAll ? &RmDelAllOpsThreadId : b == &RmBlockDataDelFromObj ? &RmDelFromObjOpsThreadId : nullptr;
}
// A browser job that cannot run frees its block and identifier, so the next one may.
void DropBrowserJob(RmBlockData* b) {
  std::lock_guard<std::mutex> lock(g_maskLock);
  *b = RmBlockData{};
  if (auto* tid = BrowserTid(b)) *tid = 0;
  if (b == &RmBlockDataFormat) RmFormatOpsThreadId = 0;
}
}  // namespace

void RMBlockThreadFunc(RmBlockData* block) {
  auto* a = new ThreadArgs{block, {}, {}, 0};
  if (block->operation == 4 || block->operation == 5) {
    std::string name(block->source, strnlen(block->source, sizeof block->source));
    if (name.size() == sizeof block->source) {
      DelAllRet = 86;
      DropBrowserJob(block);
      delete a;
      return;
    }
    if (block->operation == 5) {
      const size_t star = name.find('*');
      if (star != std::string::npos) name.resize(star + 1);
    }
    Prepared p = PreparePath(name);
    std::vector<std::string> src;
    const u16 found = p.status ? p.status : Sources(p, &src);
    if (found) {
      if (block->operation == 5) DelAllRet = found;
      DropBrowserJob(block);
      delete a;
      return;
    }
    a->sources = src;
  }
  ThreadBody(a);
}

namespace {
void WorkerBody(RmBlockData* block) { RMBlockThreadFunc(block); }
}  // namespace

bool RMBlock_StartWorker(RmBlockData* block) {
  if (auto* tid = BrowserTid(block)) *tid = 1;
  if (block == &RmBlockDataFormat) RmFormatOpsThreadId = 1;
  WorkerSignals mask;
  bool ok = true;
  try {
    std::thread(WorkerBody, block).detach();
  } catch (...) {
    ok = false;
  }
  if (!ok) DropBrowserJob(block);
  return ok;
}

bool File_DriveBusy(int drive) { return DriveHeld(drive, nullptr); }

void File_StopDriveJobs(int drive) {
  struct Kind {
    RmBlockData* block;
    Job* job;
    std::atomic<unsigned long>* tid;
    std::atomic<u16>* ret;
  };
  const Kind kinds[] = {{&RmBlockDataCopy, &g_copyJob, &RmCopyOpsThreadId, &CopyRet},
                        {&RmBlockDataDelete, &g_deleteJob, &RmDeleteOpsThreadId, &DeleteRet}};
  for (const Kind& k : kinds) {
    {
      std::lock_guard<std::mutex> lock(g_maskLock);
      if (!(k.block->driveMask & MaskBit(drive)) || !*k.tid) continue;
      *k.block = RmBlockData{};
      *k.tid = 0;
    }
    AbortJob(*k.job);
    *k.ret = 2;
  }
}

void File_Init() {
  FileStatus[0] = 0;
  AbortJob(g_copyJob);
  AbortJob(g_deleteJob);
  std::lock_guard<std::mutex> lock(g_maskLock);
  RmBlockDataCopy = RmBlockData{};
  RmBlockDataDelete = RmBlockData{};
  RmCopyOpsThreadId = 0;
  RmDeleteOpsThreadId = 0;
  CopyRet = kIdle;
  DeleteRet = kIdle;
}

namespace {

// Where a copy or delete reports: the ladder's status register (u16 code, u16 0) or
// an IEC block's DINT (the code as a signed 16-bit value).
struct StatusOut {
  u8* p;
  bool iec;
  void Put(u16 code) const {
    if (!p) return;
    if (iec) LE_Put32(p, static_cast<u32>(static_cast<i32>(static_cast<i16>(code))));
    else SetStatus(p, code, 0);
  }
};

// One step of a copy (249) or delete (253) of requester `id`: drops the request
// when `top` is off, polls the running job, or starts one when the channel is free.
// Returns 1 when the job ended without error.
u8 CopyOrDeleteStep(u32 id, u16 op, u8 top, const StatusOut& st, const std::string& src, const std::string& dst) {
  const bool copy = op == 249;
  std::atomic<u16>& ret = copy ? CopyRet : DeleteRet;
  RmBlockData& block = copy ? RmBlockDataCopy : RmBlockDataDelete;
  Job& job = copy ? g_copyJob : g_deleteJob;
  std::atomic<unsigned long>& tid = copy ? RmCopyOpsThreadId : RmDeleteOpsThreadId;
  if (!top) {
    if (FileStatus[0] == id) {
      if (tid) AbortJob(job);
      ret = kIdle;
      {
        std::lock_guard<std::mutex> lock(g_maskLock);
        block = RmBlockData{};
        tid = 0;
      }
      FileStatus[0] = 0;
    }
    st.Put(kIdle);
    return 0;
  }
  if (FileStatus[0] == id) {
    st.Put(ret);
    return ret == 0;
  }
  if (FileStatus[0] != 0) {
    st.Put(kBusy);
    return 0;
  }
  auto finish = [&](u16 s) {
    st.Put(s);
    return static_cast<u8>(s == 0);
  };
  if (src.empty() || (copy && dst.empty())) return finish(66);
  const Prepared ps = PreparePath(src);
  if (ps.status) return finish(ps.status);
  Prepared pd;
  if (copy) {
    pd = PreparePath(dst);
    if (pd.status) return finish(pd.status);
  }
  if (!MntDrive[ps.drive].mounted || (copy && !MntDrive[pd.drive].mounted)) return finish(2);
  if (DriveHeld(ps.drive, &block) || (copy && DriveHeld(pd.drive, &block))) return finish(kBusy);
  std::vector<std::string> sources;
  if (const u16 s = Sources(ps, &sources)) return finish(s);
  const std::string dest = copy ? AnyCaseTarget(pd.target) : "";
  if (copy && WritesKept(sources, dest)) return finish(kProtected);
  // The copy is made under the name asked for, on a card volume that takes it, or not at all.
  if (copy && (pd.wild || !Fat_TakesHostPath(Root_Path(dest)))) return finish(86);
  auto* a = new ThreadArgs{&block, sources, dest, 0};
  {
    std::lock_guard<std::mutex> lock(g_maskLock);
    block = RmBlockData{};
    block.operation = op;
    std::snprintf(block.source, sizeof block.source, "%s", ps.target.c_str());
    std::snprintf(block.dest, sizeof block.dest, "%s", pd.target.c_str());
    block.wildcard = ps.wild;
    block.driveMask = static_cast<u8>(MaskBit(ps.drive) | (copy ? MaskBit(pd.drive) : 0));
  }
  a->generation = ++job.generation;
  job.child = 0;
  ret = kRunning;
  tid = 1;
  FileStatus[0] = id;
  if (!StartThread(a)) {
    ret = 5;
    tid = 0;
  }
  st.Put(ret);
  return 0;
}

}  // namespace

u8 File_Access(const FileAccessRequest& r, u8 enable) {
  if (r.function != 249 && r.function != 253) return 0;
  return CopyOrDeleteStep(r.owner, r.function, enable, StatusOut{r.status, true}, r.source ? r.source : "",
                          r.dest ? r.dest : "");
}

namespace {

// Opcode 248: one structured record read (sub-code 76) or written (77). The
// instruction gives its own length in bytes (word 18) and the record size (word
// 19); words 12-13 count the fields, and from word 20 come their descriptions,
// 8 bytes each: u32 byte offset of the field's name from the instruction start
// (0 none), u16 element count (0 counts as 1; a text's characters), u8 name
// length, u8 element type (0..9, 10 an unsigned byte). A text is one value of a
// row. Named fields give text files a header line of their names.
// The answer of a mailbox request just posted: -2 queued (the channel now runs
// this instruction's request), -3 busy, else the card manager's status.
u8 Posted(i16 s, u32 id, u8* st) {
  if (s == -2) {
    FileStatus[0] = id;
    SetStatus(st, kRunning, 0);
    return 0;
  }
  SetStatus(st, s == -3 ? kBusy : static_cast<u16>(s), 0);
  return s == 0;
}

u8 Structured(LadderVm& vm, const u16* at, u32 id, u8 top) {
  if (static_cast<u64>(vm.end - at) < 20) return vm.Fault(), 0;
  const u32 len = at[18];
  if (len < 40 || static_cast<u64>(vm.end - at) < len / 2) return vm.Fault(), 0;
  const u16* end = at + len / 2;
  const auto w32 = [&](u32 i) { return at[i] | (static_cast<u32>(at[i + 1]) << 16); };
  const bool reading = at[1] == 76;
  const u8 channel = static_cast<u8>(at[4]);
  const u32 dataRef = MapRef(reading ? w32(6) : w32(8));
  const u32 statusRef = MapRef(reading ? w32(8) : w32(10));
  const u32 nameCount = w32(14), nameOfs = w32(16), bytes = at[19];
  u8* st = StatusPtr(statusRef);
  // The file name: inline at its byte offset, in a string register (its reference
  // in words 16-17), or a terminated text in the registers.
  std::string name;
  bool named = true;
  if (nameCount == 0) vm.pc = at + 16;
  else if (nameCount < 1024) named = nameOfs % 2 == 0 && nameOfs / 2 >= 20 && nameOfs / 2 + nameCount <= len / 2;
  if (named && nameCount && nameCount < 1024) vm.pc = at + nameOfs / 2;
  const u16* saved = vm.end;
  vm.end = end;
  named = named && ReadName(vm, nameCount, &name) && !vm.bad;
  vm.end = saved;
  vm.pc = end;
  if (!named) return vm.Fault(), 0;
  if (!top) {
    if (FileStatus[0] == id) FileStatus[0] = 0;
    SetStatus(st, kIdle, 0);
    return 0;
  }
  if (FileStatus[0] != 0 && FileStatus[0] != id) {
    SetStatus(st, kBusy, 0);
    return 0;
  }
  // The instruction's own image is the record's layout, which the card manager's
  // variable-list mode interprets; the fields must make up the record.
  const u8* ins = reinterpret_cast<const u8*>(at);
  CfDataFileRecord list;
  u32 values = 0, recordBytes = 0;
  if (!CF_ListFromImage(ins, len, &list) || list.listCount == 0) {
    SetStatus(st, 86, 0);
    return 0;
  }
  if (const i16 bad = CF_ListRecord(&list, channel, &values, &recordBytes); bad != CF_OK || recordBytes != bytes) {
    SetStatus(st, static_cast<u16>(bad != CF_OK ? bad : 86), 0);
    return 0;
  }
  static u32 answer = 0;
  CfFileRequest r;
  r.mode = at[5];
  r.name = name.c_str();
  r.elementType = 0;
  r.answer = &answer;
  r.marker = reading ? 76 : 77;
  r.bytes = static_cast<u16>(bytes);
  r.count = 1;
  r.layout = ins;
  r.layoutBytes = len;
  if (FileStatus[0] == id) {
    const u16 now = st ? LE_Get16(st) : 0;
    if (now != kRunning) return now == 0;  // held until the rung goes off
    r.data = reading ? plc_reg + (dataRef - 0x400u) / 8 : nullptr;
    const i16 s = reading ? CF_DpramReadFile(static_cast<u8>(channel | 0x80), &r)
                          : CF_DpramWriteFile(static_cast<u8>(channel | 0x80), &r);
    if (s == -2) return 0;
    SetStatus(st, static_cast<u16>(s), static_cast<u16>(answer));
    return s == 0;
  }
  // The record's registers: at most 8192 bytes, inside the register file.
  const u64 first = dataRef, last = first + (bytes ? 8ull * bytes : 1) - 1;
  const bool inside = first < 2048 ? last < 1536 : (first < 8192 ? last < 3072 : last <= 0x10030FFFu);
  if (bytes > 8192 || dataRef < 0x400u || !inside || (dataRef - 0x400u) / 8 + static_cast<u64>(bytes) > PLC_REG_SIZE) {
    SetStatus(st, 86, 0);
    return 0;
  }
  r.data = plc_reg + (dataRef - 0x400u) / 8;
  i16 s;
  if (reading) {
    // The record index in the register after the status; the first scan or the
    // restart bit starts again at the first record (1 behind the header line a
    // text file of named fields has; binary files have none).
    const u32 indexRef = statusRef + 32, restartRef = MapRef(w32(10));
    u8 restart = 0;
    PlcReg_Get(&restart, restartRef, 1);
    u16 index = 0;
    if (S_Get(1) || restart) {
      const u8 off = 0;
      PlcReg_Set(restartRef, &off, 1);
      index = at[20] != 0 && r.mode == 1 ? 1 : 0;
    } else {
      PlcReg_Get(&index, indexRef, 16);
    }
    const u16 next = static_cast<u16>(index + 1);
    PlcReg_Set(indexRef, &next, 16);
    // The record's first value; far past any file, but never a negative selector.
    r.position1 = static_cast<u32>(std::min<u64>(static_cast<u64>(index) * values, 0x7FFFFFFF));
    s = CF_DpramReadFile(channel, &r);
  } else {
    r.position1 = at[6];
    r.position2 = at[7];
    r.flag = 0x10;
    r.param = at[12];
    r.identity = id;
    s = CF_DpramWriteFile(channel, &r);
  }
  return Posted(s, id, st);
}

}  // namespace

u8 File_Access(LadderVm& vm, u8 top) {
  const u16* at = vm.pc;
  const u16 op = vm.Fetch();
  const u32 id = Identity(vm, at);
  switch (op) {
    case 249:
    case 253: {
      vm.Fetch();  // channel
      u8* st = StatusPtr(StatusRef(vm));
      if (op == 249) vm.Take(2);
      std::string src, dst;
      if (!ReadName(vm, vm.Fetch32(), &src)) return vm.Fault(), 0;
      if (op == 249 && !ReadName(vm, vm.Fetch32(), &dst)) return vm.Fault(), 0;
      if (vm.bad) return 0;
      return CopyOrDeleteStep(id, op, top, StatusOut{st, false}, src, dst);
    }
    case 250:
    case 251: {
      const u8 channel = static_cast<u8>(vm.Fetch());
      const u16 modeFlags = vm.Fetch();
      const u32 dataRef = vm.Fetch32();
      const u32 type = vm.Fetch() & 0x7FFF;
      const u32 pos = vm.Fetch32();
      const u32 cnt = vm.Fetch32();
      u8* st = StatusPtr(MapRef(vm.Fetch32()));
      std::string name;
      if (!ReadName(vm, vm.Fetch32(), &name) || vm.bad) return vm.Fault(), 0;
      const u8 flags = static_cast<u8>(modeFlags >> 8);
      if (!top) {
        if (FileStatus[0] == id) FileStatus[0] = 0;
        SetStatus(st, kIdle, 0);
        return 0;
      }
      if (FileStatus[0] != 0 && FileStatus[0] != id) {
        SetStatus(st, kBusy, 0);
        return 0;
      }
      if (type > 9) {
        SetStatus(st, 86, 0);
        return 0;
      }
      // Values from registers when the flags ask for it.
      auto regValue = [](u32 ref) -> u32 {
        u32 v = 0;
        PlcReg_Get(&v, MapRef(ref), 32);
        return v;
      };
      const u32 count = (flags & 0x20) ? regValue(cnt) : cnt;
      const u32 position = (flags & 0x40) ? regValue(pos) : pos;
      u32 bitAddr = MapRef(dataRef);
      if (flags & 0x80) bitAddr = regValue(dataRef) * 8 + 0x400u;  // a byte offset into the register file
      // Elements moved: a read by column takes its row limit from the count's high half.
      u64 elements = count;
      if (op == 250 && static_cast<i32>(position) == -1) elements = 32 / Width(type);
      else if (op == 250 && static_cast<i32>(position) < -1) elements = (count >> 16) ? (count >> 16) : 600;
      const u64 bytes = type == 2 ? (elements + 7) / 8 : elements * Width(type) / 8;
      static u8 boolBuf[1];
      static u32 answer = 0;
      CfFileRequest r;
      r.mode = modeFlags & 0xFF;
      r.name = name.c_str();
      r.elementType = type;
      r.count = count;
      r.answer = &answer;
      r.position1 = position;
      const bool oneBit = type == 2 && count == 1;
      if (FileStatus[0] == id) {
        const u16 now = st ? LE_Get16(st) : 0;
        if (now != kRunning) return now == 0;  // held until the rung goes off
        u8* data = oneBit ? boolBuf : plc_reg + (bitAddr - 0x400u) / 8;
        r.data = op == 250 ? data : nullptr;
        const i16 s = op == 250 ? CF_DpramReadFile(static_cast<u8>(channel | 0x80), &r)
                                : CF_DpramWriteFile(static_cast<u8>(channel | 0x80), &r);
        if (s == -2) return 0;
        if (op == 250 && oneBit && (s == 0 || s == -1) && answer) {
          const u8 v = boolBuf[0] & 1;
          PlcReg_Set(bitAddr, &v, 1);
        }
        SetStatus(st, static_cast<u16>(s), static_cast<u16>(answer));
        return s == 0;
      }
      // Channel free: the range check, then the request.
      const u64 first = bitAddr & ~7ull, last = first + (bytes ? bytes * 8 : 1) - 1;
      if (bytes > 8192 || bitAddr < 0x400u || !InRanges(first, last) || (bitAddr - 0x400u) / 8 + bytes > PLC_REG_SIZE) {
        SetStatus(st, 86, 0);
        return 0;
      }
      u8* data = plc_reg + (bitAddr - 0x400u) / 8;
      if (oneBit) {
        u8 v = 0;
        PlcReg_Get(&v, bitAddr, 1);
        boolBuf[0] = v;
        data = boolBuf;
      }
      r.data = data;
      i16 s;
      if (op == 250) {
        s = CF_DpramReadFile(channel, &r);
      } else {
        r.position2 = flags & 0x0F;
        r.flag = flags & 0x10;
        s = CF_DpramWriteFile(channel, &r);
      }
      return Posted(s, id, st);
    }
    case 252:
    case 254: {
      const u8 channel = static_cast<u8>(vm.Fetch());
      u8* st = StatusPtr(StatusRef(vm));
      std::string from, to;
      if (op == 252) {
        if (!ReadName(vm, vm.Fetch32(), &from) || !ReadName(vm, vm.Fetch32(), &to)) return vm.Fault(), 0;
      }
      if (vm.bad) return 0;
      if (!top) {
        if (FileStatus[0] == id) FileStatus[0] = 0;
        SetStatus(st, kIdle, 0);
        return 0;
      }
      if (FileStatus[0] != 0 && FileStatus[0] != id) {
        SetStatus(st, kBusy, 0);
        return 0;
      }
      if (FileStatus[0] == id) {
        const u16 now = st ? LE_Get16(st) : 0;
        if (now != kRunning) return now == 0;
        const i16 s = op == 252 ? CF_DpramRenameFile(static_cast<u8>(channel | 0x80), nullptr, nullptr)
                                : CF_DpramFormatCard(static_cast<u8>(channel | 0x80));
        if (s == -2) return 0;
        SetStatus(st, static_cast<u16>(s), 0);
        return s == 0;
      }
      if (op == 252) {
        char a[FX_MAX_PATH + 1], b[FX_MAX_PATH + 1];
        std::snprintf(a, sizeof a, "%s", from.c_str());
        std::snprintf(b, sizeof b, "%s", to.c_str());
        if (from.size() > 511 || to.size() > 511 || !ConvertMeta(a, sizeof a) || !ConvertMeta(b, sizeof b)) {
          SetStatus(st, 86, 0);
          return 0;
        }
      }
      const i16 s = op == 252 ? CF_DpramRenameFile(channel, from.c_str(), to.c_str()) : CF_DpramFormatCard(channel);
      return Posted(s, id, st);
    }
    case 248: return Structured(vm, at, id, top);
    default: vm.Fault(); return 0;
  }
}
