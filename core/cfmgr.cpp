/*
 * Runs file work on the card for many clients through a table of request blocks, one request at a
 * time. A client loads a block, ClientScan sends it through a queue to CFM_TheLoop, Serve does the
 * work, and the answer comes back through a second queue. ClientScan runs only inside the client
 * calls, so answers move on when clients load, poll or check. CFM_ServiceMailbox turns requests in
 * shared memory into such blocks, and CFM_Update steps the space check, the removal handshake and
 * the publishing of a chosen file name. The queues and CFM_Open must come before all of this.
 */
#include "comm/http/http_server.h"
#include "core/cfmgr.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cf_api.h"
#include "core/cf_fw_load.h"
#include "core/cfm_image.h"
#include "core/clone.h"
#include "core/dpram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "datalog/recipe.h"
#include "graphics/vidmgr.h"
#include "platform/touch.h"
#include "web/tovia.h"

// States of a block: 0 free, 1 loaded and waiting to be sent, 2 with the server, 4 answered, 5
// failed, 6 cancelled or replaced while still with the server.
FileRequestBlock tCFCB[CFM_BLOCKS];
FileRequestBlock *pUpdtCFCB, *pDpramCFCB, *pLoggerCFCB, *pDirCFCB, *pVidCFCB, *pReportCFCB, *pRecipeCFCB,
    *pAlarmCFCB, *pEmailCFCB, *pTrendCFCB, *pTrendReadCFCB, *pToviaTrendReadCFCB, *pDBGLoggerCFCB,
    *pLoadSDFirmwareCFCB, *pClnCFCB;
TX_QUEUE g_cfiRequest;
TX_QUEUE g_cfiResponse;
// The last listing in sorted order. The pointers lead into g_entries, so the next GetDirectory
// overwrites what they show.
CfmEntry* pEntryTbl[CFM_MAX_ENTRIES];
u32 CfmEntryCount = 0;
// Copy of the control register: bit 0 asks for removal, bit 1 says the card may be taken out.
// While it is not 0, the mailbox loaders take no request.
u32 removeSafe = 0;
u8 Sys_CFinitTime = 0;
u8 dnldImageCorrupt = 0;
u8 loadOldPgm = 0;
u32 MCMD_Errno = 0;
RCB *pCntlRcb, *pStatRcb, *pFreeRcb, *pTotalRcb, *pNetIdRcb;
CfmMedia cfm;

extern u8 Sys_AutoLoad;
extern u8 Sys_ALstmcInited;
extern u8 DntTmeSlc;

namespace {

// One message each: a request {drive, opcode, slot, 0} and an answer {0, result}.
// The request names the client's slot: the server reads the parameter pointers
// from the block (64-bit pointers do not fit a message word).
u32 g_cfiRequestBuf[4];
u32 g_cfiResponseBuf[2];

// 0 when nothing is out, 2 while the server holds the request of the block at client_offset.
u32 client_state = 0;
u32 client_offset = 0;
u32 lastDTic = 0;
u32 g_removal = 0;  // 0 normal, 1 pending, 2 safe
// The usual round is 0, 11, 1, 3, 4, 8 and back to 0, with 5 and 7 between 4 and 8 when a name is
// to be published. Steps 9 and 10 alternate while the card is released for removal.
u32 g_update = 0;   // media cycle step
u32 g_updateTic = 0;
u32 g_spaceTotal = 0, g_spaceFree = 0;

// The file chosen on the file screen, waiting to be published.
struct {
  u16 length;
  char text[512];
  // Characters published so far, the ending zero included.
  u32 written;
} selname;
u32 SelRcb = 0;
bool g_selConfigured = false;

// Counters of the file names ($1u4 ..): register link, flags and maximum.
struct CfmCounter {
  RCB* link;
  u32 flags;
  u32 max;
};
CfmCounter pCtrRcb[4];
// A counter definition: u32 register reference, u32 flags, u32 maximum.
constexpr u32 kScapCounters = 12, kCounterBytes = 12, kScapWithCounters = kScapCounters + 4 * kCounterBytes;

// A request loaded while the block's previous one was still with the server.
struct Reload {
  bool pending;
  u32 drive, opcode;
  uintptr_t params, extra;
};
// One waiting request for each block: a later one replaces it.
Reload g_reload[CFM_BLOCKS];

CfmEntry g_entries[CFM_MAX_ENTRIES];
// Folder of the last listing, from which ListDelete builds its paths.
char g_listBase[FX_MAX_PATH + 1];

// Records of the mailbox clients while their request runs.
CfDataFileRecord g_dpramRecord;
// These must outlive the loader that fills them, since the block carries only addresses and the
// server follows them later.
CfmNames g_dpramNames;
char g_dpramName1[FX_MAX_PATH + 1], g_dpramName2[FX_MAX_PATH + 1];

constexpr u32 kOpDelete = 100, kOpFormat = 101, kOpCopy = 102;  // the ladder mailbox's own kinds

u32 TickNow() { return sysTic; }

// The value is laid out low byte first, so a write of 2 bytes sends its low half.
void WriteSr(RCB* link, u32 value, u32 bytes) {
  u8 v[4];
  LE_Put32(v, value);
  SYS_WriteReg(link, v, bytes);
}

// ---------------------------------------------------------------- the operations

i16 ListDelete(int drive) {
  // Works on the last listing, so GetDirectory must have run for the same drive. A file that
  // cannot be deleted does not stop the loop, and the answer is 0 either way.
  for (u32 i = 0; i < CfmEntryCount; ++i) {
    const CfmEntry& e = *pEntryTbl[i];
    std::string path = g_listBase;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '\\';
    path += std::string(e.name, strnlen(e.name, 256));
    if (e.ext[0]) path += std::string(".") + e.ext;
    if (path.size() > 511) path.resize(511);
    if (e.attributes & FX_DIRECTORY) {
      // The parent entry can be in the list when the listing kept it, and must not be removed
      // along with the folder's contents.
      if (std::strcmp(e.name, "..") != 0) CF_RemoveDir(drive, path.c_str());
    } else if (!(e.attributes & 0x08)) {
      CF_DeleteFile(drive, path.c_str());
    }
  }
  return 0;
}

// Carries out one request on the server side. Statuses are widened with their sign, so a negative
// one stays negative in the 32-bit answer.
u32 Serve(u32 drive, u32 opcode, const FileRequestBlock& b) {
  const int d = static_cast<int>(drive);
  // Operations on a parameter record refuse a request without one.
  const bool needsParams = opcode <= 10 || opcode == 14 || opcode == 15 || opcode == 20 || opcode == 23 ||
                           opcode == 27 || opcode == kOpDelete || opcode == kOpCopy;
  if (needsParams && !b.params)
    return static_cast<u32>(static_cast<i32>(CF_INVALID));
  switch (opcode) {
    case 0: {
      auto* p = reinterpret_cast<CfmOpenParams*>(b.params);
      return static_cast<u32>(static_cast<i32>(CF_Open(p->file, p->path, p->mode)));
    }
    case 1:
    case 2: {
      auto* p = reinterpret_cast<CfmIoParams*>(b.params);
      const i16 st = opcode == 1 ? CF_Read(p->file, p->buffer, p->count, p->outCount)
                                 : CF_Write(p->file, p->buffer, p->count, p->outCount);
      return static_cast<u32>(static_cast<i32>(st));
    }
    case 3: return static_cast<u32>(static_cast<i32>(CF_Close(reinterpret_cast<FX_FILE*>(b.params))));
    case 4: {
      auto* p = reinterpret_cast<CfmNames*>(b.params);
      return static_cast<u32>(static_cast<i32>(CF_RenameFile(d, p->oldPath, p->newPath)));
    }
    case 5:
    case 6:
    case 14:
    case 23:
      if (!b.params) return static_cast<u32>(static_cast<i32>(CF_INVALID));
      return static_cast<u32>(static_cast<i32>(CF_ReadFile(d, reinterpret_cast<CfDataFileRecord*>(b.params))));
    case 15:
      return static_cast<u32>(static_cast<i32>(CF_WriteFile(d, reinterpret_cast<CfDataFileRecord*>(b.params))));
    case 7: return static_cast<u32>(static_cast<i32>(CF_MakeDir(d, reinterpret_cast<const char*>(b.params))));
    case 8: return static_cast<u32>(static_cast<i32>(CF_RemoveDir(d, reinterpret_cast<const char*>(b.params))));
    case 9: return static_cast<u32>(static_cast<i32>(CF_ChangeDir(d, reinterpret_cast<const char*>(b.params))));
    case 10: return static_cast<u32>(static_cast<i32>(GetDirectory(d, reinterpret_cast<CfmListRequest*>(b.params))));
    case 11: return static_cast<u32>(ListDelete(d));
    case 12:
      if (d == 0) CF_GetStatus(1);
      return static_cast<u32>(static_cast<i32>(CF_GetStatus(d)));
    case 13: {
      u32 total = 0, free = 0;
      const i16 st = CF_GetFreeSpace(d, &total, &free);
      // A failed query reports zeros, not whatever the call left in the two values.
      if (st != CF_OK) total = free = 0;
      if (b.params) *reinterpret_cast<u32*>(b.params) = total;
      if (b.extra) *reinterpret_cast<u32*>(b.extra) = free;
      return static_cast<u32>(static_cast<i32>(st));
    }
    case 16: return CloneHeader(reinterpret_cast<u8*>(b.params));
    case 17: return ValidatePgm(reinterpret_cast<const char*>(b.params), reinterpret_cast<u8*>(b.extra));
    case 18: return LoadPgm();
    case 19: return ReleaseCnxn();
    case 20: return SavePgm(reinterpret_cast<const char*>(b.params));
    case 21: {
      const auto* image = reinterpret_cast<const CfmImageRequest*>(b.extra);
      const char* name = reinterpret_cast<const char*>(b.params);
      // A request without an image ends up in SaveBitmap, which refuses it with CF_INVALID.
      const i16 st = image && image->format ? SaveJpeg(name, image) : SaveBitmap(name, image);
      return static_cast<u32>(static_cast<i32>(st));
    }
    case 22: {
      auto* image = reinterpret_cast<CfmImageRequest*>(b.extra);
      const char* name = reinterpret_cast<const char*>(b.params);
      if (!image) return static_cast<u32>(static_cast<i32>(CF_INVALID));
      const i16 st = image->format == 1 ? ReadJpeg(name, image) : ReadBitmap(name, image);
      return static_cast<u32>(static_cast<i32>(st));
    }
    case 24: {
      const u32 start = TickNow();
      // The unsigned difference stays right when the tick counter wraps. The server does nothing
      // else meanwhile, so the other clients' requests wait.
      while (TickNow() - start < 400) {
        TimerISR();
        ::usleep(1000);
      }
      return 0;
    }
    case 25: return static_cast<u32>(static_cast<i32>(RecipeBlockPosted(reinterpret_cast<const u8*>(b.params))));
    case 27: return static_cast<u32>(GetFirmwareDir(d, reinterpret_cast<CfmListRequest*>(b.params)));
    case kOpDelete:
      return static_cast<u32>(static_cast<i32>(CF_DeleteFile(d, reinterpret_cast<const char*>(b.params))));
    case kOpFormat: return static_cast<u32>(static_cast<i32>(CF_FormatCard(d)));
    case kOpCopy: {
      auto* p = reinterpret_cast<CfmNames*>(b.params);
      return static_cast<u32>(static_cast<i32>(CF_CopyFile(d, p->oldPath, p->newPath)));
    }
    // An unknown opcode is answered with 0, the same as success.
    default: return 0;
  }
}

// ---------------------------------------------------------------- names

const u16 kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Weekday of 1 January (0 Sunday).
int Jan1Weekday(int year) {
  // For 2024, y is 2023 and the sum is 1 + 5 x 3 + 4 x 23 + 6 x 23 = 246. The remainder by 7 is 1,
  // a Monday.
  const int y = year - 1;
  return (1 + 5 * (y % 4) + 4 * (y % 100) + 6 * (y % 400)) % 7;
}

}  // namespace

void CFM_CreateQueues() {
  _txe_queue_create(&g_cfiRequest, "CFI_REQUEST", 4, g_cfiRequestBuf, sizeof g_cfiRequestBuf);
  _txe_queue_create(&g_cfiResponse, "CFI_RESPONSE", 2, g_cfiResponseBuf, sizeof g_cfiResponseBuf);
}

// Expands the placeholders into a separate string and copies it back only if it fits with its
// ending zero, so the name is unchanged on false. A counter stepped on the way stays stepped even
// then.
bool ConvertMeta(char* name, size_t cap) {
  if (!name || cap == 0) return false;
  std::string out;
  const size_t len = strnlen(name, cap);
  for (size_t i = 0; i < len; ++i) {
    if (name[i] != '$' || i + 1 >= len) {
      out += name[i];
      continue;
    }
    const char c = name[i + 1];
    char t[16] = {};
    auto two = [&](u16 v) { std::snprintf(t, sizeof t, "%02d", v % 100); };
    switch (c) {
      case 'D': two(SR_Get(47)); break;
      case 'M': two(SR_Get(48)); break;
      case 'h': two(SR_Get(46)); break;
      case 'm': two(SR_Get(45)); break;
      case 's': two(SR_Get(44)); break;
      case 'Y': two(static_cast<u16>(SR_Get(49) % 100)); break;
      case 'W': {
        const int year = SR_Get(49), month = std::clamp<int>(SR_Get(48), 1, 12), day = SR_Get(47);
        // The table holds the days of a common year, so a leap year adds its extra day from March
        // on.
        const int leap = (month > 2 && year % 4 == 0) ? 1 : 0;
        two(static_cast<u16>((day + leap + kDaysBefore[month - 1] + Jan1Weekday(year)) / 7 + 1));
        break;
      }
      case 'p':
        std::snprintf(t, sizeof t, "%04d", PAGE_current);
        break;
      case '1':
      case '2':
      case '3':
      case '4': {
        // Counter 1 to 4, the letter u and a width of 1 to 8 digits. If the pattern does not
        // match, the $ is copied and the rest follows as plain text.
        if (i + 3 < len && name[i + 2] == 'u' && name[i + 3] >= '1' && name[i + 3] <= '8') {
          CfmCounter& k = pCtrRcb[c - '1'];
          u8 v[4] = {};
          SYS_ReadReg(v, k.link, 4);
          const u32 value = LE_Get32(v);
          char digits[16];
          std::snprintf(digits, sizeof digits, "%.10lu", static_cast<unsigned long>(value));
          const int n = name[i + 3] - '0';
          // Ten digits hold the largest 32-bit value, and the last n of them are used: 1234 at
          // width 3 gives 234.
          out += digits + 10 - n;
          // Flag 1 steps the register after each use, which makes the expansion a write as well.
          // At the maximum, flag 2 starts again from 0; without it the value stays where it is.
          if (k.link && (k.flags & 1)) {
            u32 next = value;
            if (value < k.max) next = value + 1;
            else if (k.flags & 2) next = 0;
            LE_Put32(v, next);
            SYS_WriteReg(k.link, v, 4);
          }
          // Together with the loop's own step this passes the four characters of the placeholder.
          i += 3;
          continue;
        }
        out += '$';
        continue;
      }
      // Only the $ is copied here; the letter behind it is taken on the next pass.
      default: out += '$'; continue;
    }
    out += t;
    ++i;
  }
  if (out.size() + 1 > cap) return false;
  std::memcpy(name, out.c_str(), out.size() + 1);
  return true;
}

// ---------------------------------------------------------------- client side

void CFM_Open() {
  lastDTic = sysDTic;
  removeSafe = 0;
  client_state = 0;
  client_offset = 0;
  g_removal = 0;
  g_update = 0;
  std::memset(tCFCB, 0, sizeof tCFCB);
  for (Reload& r : g_reload) r = Reload{};
  FileRequestBlock** slots[CFM_BLOCKS] = {&pUpdtCFCB,   &pDpramCFCB,  &pLoggerCFCB,    &pDirCFCB,
                                          &pVidCFCB,    &pReportCFCB, &pRecipeCFCB,    &pAlarmCFCB,
                                          &pEmailCFCB,  &pTrendCFCB,  &pTrendReadCFCB, &pToviaTrendReadCFCB,
                                          &pDBGLoggerCFCB, &pLoadSDFirmwareCFCB, &pClnCFCB};
  // Until these pointers are set, CFM_ServiceMailbox and CFM_Update return at once.
  for (u32 i = 0; i < CFM_BLOCKS; ++i) *slots[i] = &tCFCB[i];
  std::memset(&selname, 0, sizeof selname);
  std::memset(pCtrRcb, 0, sizeof pCtrRcb);
  g_selConfigured = false;
  CF_Init();
  pCntlRcb = SYS_LinkReg(5840, 16 | 0x40);
  pStatRcb = SYS_LinkReg(5856, 16 | 0x40);
  pFreeRcb = SYS_32LinkReg(5872, 32 | 0x40);
  pTotalRcb = SYS_32LinkReg(5904, 32 | 0x40);
  pNetIdRcb = SYS_LinkReg(3520, 16 | 0x40);
}

// Takes the name counters and the register for the chosen file from the loaded program. Whatever
// the program does not define stays off.
void CFM_Init() {
  std::memset(pCtrRcb, 0, sizeof pCtrRcb);
  SelRcb = 0;
  g_selConfigured = false;
  // The file-name counters follow the capture block's 12 bytes (docs/screens.md).
  if (const u8* c = pPGM_Scap ? PGM_BlockAt(static_cast<u32>(pPGM_Scap - vex_pgm), kScapWithCounters) : nullptr)
    for (u32 i = 0; i < 4; ++i) {
      // The third counter (i = 2) starts at byte 12 + 2 x 12 = 36 of the block.
      const u8* d = c + kScapCounters + kCounterBytes * i;
      // A reference of 0 leaves the link empty, and ConvertMeta then never steps that counter.
      if (const u32 reference = LE_Get32(d)) pCtrRcb[i] = {SYS_32LinkReg(reference, 32), LE_Get32(d + 4), LE_Get32(d + 8)};
    }
  if (pPGM_CfmConfig && PGM_BlockAt(static_cast<u32>(pPGM_CfmConfig - vex_pgm), 4))
    if (const u32 reference = LE_Get32(pPGM_CfmConfig)) {
      SYS_InitRogueRCB(&SelRcb, reference);
      g_selConfigured = true;
    }
}

// Takes in the answer of the request that is out, then sends the next loaded block. The answer
// carries no slot number, so it can only be matched through client_offset, which is why a second
// request is not sent before the first is answered.
void ClientScan() {
  if (client_state == 2) {
    u32 answer[2];
    const u32 rc = _txe_queue_receive(&g_cfiResponse, answer, 0);
    // The server is still at work, and nothing else may be sent until it answers.
    if (rc == TX_QUEUE_EMPTY) return;
    if (rc != TX_SUCCESS) {
      std::fprintf(stderr, "CompactFlash CFO msg err = %d\n", static_cast<int>(rc));
      return;
    }
    client_state = 0;
    FileRequestBlock& b = tCFCB[client_offset];
    if (b.state == 6) {
      Reload& r = g_reload[client_offset];
      // Cancelled with nothing waiting behind it: the answer is dropped and the block is free
      // again.
      if (!r.pending) {
        b.state = 0;
        return;
      }
      // The waiting request takes over the block. client_offset still points here, so the loop
      // below sends it first.
      b.drive = r.drive;
      b.opcode = r.opcode;
      b.params = r.params;
      b.extra = r.extra;
      b.result = 0;
      b.state = 1;
      r = Reload{};
    } else if (b.state != 2) {
      // The block's state was changed while its request was out, so the answer is not handed on
      // and the next poll reports 97.
      b.state = 5;
      return;
    } else {
      b.result = answer[1];
      b.state = 4;
      // The next search starts behind the block just served, so the clients take turns and a busy
      // one cannot hold up the others.
      client_offset = (client_offset + 1) % CFM_BLOCKS;
    }
  } else if (client_state != 0) {
    client_state = 0;
    return;
  }
  for (u32 k = 0; k < CFM_BLOCKS; ++k) {
    const u32 slot = (client_offset + k) % CFM_BLOCKS;
    FileRequestBlock& b = tCFCB[slot];
    if (b.state != 1) continue;
    // Both states are set before the send, so they are in place however soon the server takes the
    // message.
    b.state = 2;
    client_offset = slot;
    client_state = 2;
    if (b.opcode == 18) DntTmeSlc = 1;
    const u32 msg[4] = {b.drive, b.opcode, slot, 0};
    const u32 rc = _txe_queue_send(&g_cfiRequest, msg, 0);
    if (rc != TX_SUCCESS) std::fprintf(stderr, "CompactFlash CFI msg err = %d\n", static_cast<int>(rc));
    return;
  }
}

// What params and extra point at must stay valid until the request is answered, because the block
// keeps only the addresses. A block that is not free is reported on stderr, but the new request is
// taken all the same.
void CFM_LoadReq(FileRequestBlock* b, u32 drive, u32 opcode, uintptr_t params, uintptr_t extra) {
  if (!b) return;
  if (b->state != 0) std::fprintf(stderr, "Bad State on %0lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b)));
  // Only blocks of the table have an entry in g_reload, found by their index.
  const bool own = b >= tCFCB && b < tCFCB + CFM_BLOCKS;
  if (own && (b->state == 2 || b->state == 6)) {
    // The server still works on the block's last request: its answer is dropped and
    // the new request waits for it, rather than taking the old answer as its own.
    Reload& r = g_reload[b - tCFCB];
    r = Reload{true, drive, opcode, params, extra};
    b->state = 6;
    return;
  }
  b->drive = drive;
  b->opcode = opcode;
  b->params = params;
  b->extra = extra;
  b->result = 0;
  b->state = 1;
  // Sends the request at once when the server is free, without waiting for the first poll.
  ClientScan();
}

// Returns 4 when the request is over and 2 while it waits or runs. Fetching the result frees the
// block, so the result can be read only once; polling a free block gives 97.
int CFM_PollReq(FileRequestBlock* b, u32* result) {
  ClientScan();
  if (!b) {
    *result = 97;
    return 4;
  }
  switch (b->state) {
    case 4:
      *result = b->result;
      b->state = 0;
      return 4;
    case 1:
    case 2: return 2;
    case 5:
      b->state = 0;
      *result = 97;
      return 4;
    default: *result = 97; return 4;
  }
}

// Clears the block for a new request unless the server holds it. A result not yet fetched is lost,
// and so is a request loaded but not yet sent.
int CFM_IsBlkReady(FileRequestBlock* b) {
  ClientScan();
  if (!b) return 1;
  if (b->state == 2 || b->state == 6) return 0;
  b->state = 0;
  return 1;
}

// A request already with the server cannot be called back. Its block is marked 6 so that
// ClientScan drops the answer, and until then the server may still use the parameters.
void CFM_CancelReq(FileRequestBlock* b) {
  if (b >= tCFCB && b < tCFCB + CFM_BLOCKS) g_reload[b - tCFCB] = Reload{};
  if (b) b->state = (b->state == 2 || b->state == 6) ? 6 : 0;
}

// Results not yet fetched do not count as work, so a client that never polls again cannot hold up
// the removal of the card.
int CFM_IsAllHalted() {
  ClientScan();
  for (const FileRequestBlock& b : tCFCB) {
    if (b.state != 0 && b.state != 4 && b.state != 5) return 0;
  }
  return 1;
}

void CFM_ClearSafe() {
  removeSafe = 0;
  WriteSr(pCntlRcb, 0, 2);
}

// Only stores the name, cut to 511 characters; CFM_Update publishes it in pieces. Returns 0 when
// the program names no register for it.
int CFM_LoadSelect(const char* path) {
  if (!g_selConfigured) return 0;
  const size_t n = strnlen(path, 511);
  std::memcpy(selname.text, path, n);
  selname.text[n] = 0;
  selname.length = static_cast<u16>(n);
  selname.written = 0;
  return 1;
}

// The caller passes the drive in word 5 and gets free space, total space and status in words 0 to
// 2. Word 3 is filled for drive 0 only.
int CFM_GetParm(u32* block) {
  const u32 drive = block[5];
  if (drive > 2) return 0;
  u32 total = 0, free = 0;
  const i16 st = CF_GetFreeSpace(static_cast<int>(drive), &total, &free);
  block[0] = free;
  block[1] = total;
  block[2] = static_cast<u32>(static_cast<i32>(st));
  if (drive == 0) {
    u32 queued = 0;
    // Counts the writes and closes that are loaded but not yet sent; one already with the server
    // is left out.
    for (const FileRequestBlock& b : tCFCB) queued += (b.state == 1 && (b.opcode == 2 || b.opcode == 3));
    block[3] = queued;
  }
  return 1;
}

int CFM_IsDmemCorrupt() { return dnldImageCorrupt; }
void CFM_SetDmemCorrupt(int flag) { dnldImageCorrupt = static_cast<u8>(flag != 0); }
int CFM_GetLoadOldPgm() { return loadOldPgm; }
void CFM_LoadPgmException() {}
void CFM_LoadDatException() {}

// ---------------------------------------------------------------- mailbox adapters

namespace {

// Does no range check, so an offset that comes from a client has to be tested before it gets here.
u8* Area(u32 ofs) { return dpram.area + ofs; }

// A name inside the mailbox at `ofs`, expanded into `out`; false when it does not fit.
bool MailboxName(u32 ofs, char* out) {
  if (ofs >= DPRAM_SIZE) return false;
  // The search for the end of the name stops at the end of the mailbox as well as at the longest
  // path.
  const size_t n = strnlen(reinterpret_cast<const char*>(Area(ofs)), std::min<size_t>(FX_MAX_PATH, DPRAM_SIZE - ofs));
  if (n >= FX_MAX_PATH) return false;
  std::memcpy(out, Area(ofs), n);
  out[n] = 0;
  // The expanded name may be longer than the one in the mailbox; the output buffer holds
  // FX_MAX_PATH + 1 bytes.
  return ConvertMeta(out, FX_MAX_PATH + 1);
}

// The layout of a structured record: an image of the record instruction at
// mailbox offset `ofs`, in the file data area behind the record's `bytes`.
bool ListLayoutAt(u32 ofs, u32 bytes, CfDataFileRecord* r) {
  constexpr u32 kEnd = DPRAM_FILE_DATA + DPRAM_FILE_DATA_MAX;
  // The layout has to start behind the record's own bytes, and it may use the room up to the end
  // of the data area.
  if (ofs < DPRAM_FILE_DATA + bytes || ofs >= kEnd) return false;
  return CF_ListFromImage(Area(ofs), kEnd - ofs, r);
}

// Refuses a request at once: the answer is written and acknowledged.
void Refuse(u32 kindOfs, i16 status) {
  // The status goes in before the toggle is matched, so a client that sees the acknowledgement
  // finds its answer ready. Counted from the kind byte, the request toggle lies at -2, its
  // acknowledgement at -1 and the status at +2.
  LE_Put16(Area(kindOfs + 2), static_cast<u16>(status));
  Area(kindOfs - 1)[0] = Area(kindOfs - 2)[0];
}

// The generic clients: kind byte, drive byte, parameter block six bytes on, whose
// words are offsets into the mailbox.
int LoadGeneric(FileRequestBlock* b, u32 kindOfs, const u8 map[8]) {
  // Returning 0 leaves the request unacknowledged, and CFM_ServiceMailbox offers it again on its
  // next pass.
  if (removeSafe) return 0;
  const u8 kind = Area(kindOfs)[0];
  const u32 drive = Area(kindOfs + 1)[0];
  // Nothing is queued for a kind without an operation; CFM_ServiceMailbox then answers it as done.
  if (kind >= 8 || map[kind] == 0xFF) return 1;
  const u32 params = kindOfs + 6;
  const u32 op = map[kind];
  const u32 w0 = LE_Get32(Area(params)), w1 = LE_Get32(Area(params + 4));
  uintptr_t p = 0, x = 0;
  // Open, read, write and close name their file handle, path and buffers by offsets
  // into the mailbox: a 32-bit word holds no host pointer.
  static CfmOpenParams openRec[CFM_BLOCKS];
  static CfmIoParams ioRec[CFM_BLOCKS];
  // Each block has its own static record, so clients waiting at the same time do not overwrite
  // each other's parameters.
  const u32 slot = static_cast<u32>(b - tCFCB) % CFM_BLOCKS;
  const u32 w2 = LE_Get32(Area(params + 8)), w3 = LE_Get32(Area(params + 12));
  auto fileAt = [](u32 ofs) -> FX_FILE* {
    // The handle must be aligned and lie wholly inside the mailbox. Comparing the room left, not
    // the end offset, keeps a large offset from wrapping.
    return ofs % alignof(FX_FILE) == 0 && ofs < DPRAM_SIZE && DPRAM_SIZE - ofs >= sizeof(FX_FILE)
               ? reinterpret_cast<FX_FILE*>(Area(ofs))
               : nullptr;
  };
  if (op == 0 || op == 1 || op == 2 || op == 3) {
    FX_FILE* f = fileAt(w0);
    // The path must have its ending zero inside the mailbox, as it is used in place and not
    // copied.
    const bool pathOk = w1 < DPRAM_SIZE && strnlen(reinterpret_cast<const char*>(Area(w1)), DPRAM_SIZE - w1) < DPRAM_SIZE - w1;
    // The start is tested before it is subtracted, so the room left for the data cannot go below
    // zero. The returned count is written as a 32-bit word and needs an aligned offset.
    const bool ioOk = w1 <= DPRAM_SIZE && w2 <= DPRAM_SIZE - w1 && w3 % 4 == 0 && w3 < DPRAM_SIZE - 4;
    if (!f || (op == 0 && !pathOk) || ((op == 1 || op == 2) && !ioOk)) {
      Refuse(kindOfs, CF_INVALID);
      return 1;
    }
    if (op == 0) {
      openRec[slot] = {f, reinterpret_cast<const char*>(Area(w1)), w2};
      p = reinterpret_cast<uintptr_t>(&openRec[slot]);
    } else if (op == 3) {
      p = reinterpret_cast<uintptr_t>(f);
    } else {
      ioRec[slot] = {f, Area(w1), w2, reinterpret_cast<u32*>(Area(w3))};
      p = reinterpret_cast<uintptr_t>(&ioRec[slot]);
    }
    CFM_LoadReq(b, drive, op, p, x);
    return 1;
  }
  if (op == 13) {
    // An offset out of range becomes a null pointer, and Serve then leaves out that value.
    p = reinterpret_cast<uintptr_t>(w0 < DPRAM_SIZE - 4 ? Area(w0) : nullptr);
    x = reinterpret_cast<uintptr_t>(w1 < DPRAM_SIZE - 4 ? Area(w1) : nullptr);
  } else if (op == 7) {
    // A bad offset becomes null here too, which Serve refuses with CF_INVALID.
    p = reinterpret_cast<uintptr_t>(w0 < DPRAM_SIZE ? Area(w0) : nullptr);
  } else {
    // Of the mapped opcodes only 10 and 12 get this far: the first uses its list request in place,
    // the second needs no parameters.
    p = reinterpret_cast<uintptr_t>(Area(params));
  }
  CFM_LoadReq(b, drive, op, p, x);
  return 1;
}

// Marks a kind without an operation. The maps are indexed by the kind byte and give the opcode for
// Serve: kind 4 of kLoggerMap is opcode 2, a write.
constexpr u8 N = 0xFF;
constexpr u8 kLoggerMap[8] = {12, 13, 7, 0, 2, 3, N, N};
// The data logger reads a file's first line before it adds rows to it.
constexpr u8 kDataLogMap[8] = {12, 13, 7, 0, 2, 3, 1, N};
constexpr u8 kTrendMap[8] = {12, 13, 7, 0, 2, 3, 1, N};
// The web client can open, read and close but neither write nor make folders.
constexpr u8 kWebTrendMap[8] = {12, 13, N, 0, N, 3, 1, N};
constexpr u8 kEmailMap[8] = {12, N, N, 0, N, 3, 1, 10};

}  // namespace

// Loads the ladder's request: kinds 0 to 5 are read, write, rename, delete, format and copy. Names
// are copied out of the mailbox and expanded before the request is queued. The records behind it
// are shared by all kinds, so a new request must wait for the last one to finish.
int CFM_LoadDpramReq() {
  if (removeSafe) return 0;
  const u32 slot = DPRAM_FILE_SLOT;
  const u8 kind = Area(slot + 2)[0];
  const u32 drive = Area(slot + 3)[0] & 0x7F;
  const u32 rec = slot + 8;
  switch (kind) {
    case 0:
    case 1: {
      // Read: mode, name, data, type, count, returned count, start element, ...
      // Write: mode, name, data, type, count, returned count, per line, format code, flags, ...
      const u32 nameOfs = LE_Get32(Area(rec + 4)), dataOfs = LE_Get32(Area(rec + 8));
      const u32 outOfs = LE_Get32(Area(rec + 20));
      if (!MailboxName(nameOfs, g_dpramName1) || dataOfs != DPRAM_FILE_DATA || outOfs + 4 > DPRAM_SIZE) {
        Refuse(slot + 2, CF_INVALID);
        return 1;
      }
      // Starting from the defaults clears the list fields that an earlier structured request may
      // have left set.
      g_dpramRecord = CfDataFileRecord{};
      g_dpramRecord.format = LE_Get32(Area(rec));
      g_dpramRecord.path = g_dpramName1;
      g_dpramRecord.data = Area(dataOfs);
      g_dpramRecord.capacity = DPRAM_FILE_DATA_MAX;
      g_dpramRecord.type = LE_Get32(Area(rec + 12));
      g_dpramRecord.count = LE_Get32(Area(rec + 16));
      g_dpramRecord.outCount = reinterpret_cast<u32*>(Area(outOfs));
      g_dpramRecord.selector = static_cast<i32>(LE_Get32(Area(rec + 24)));
      if (kind == 1) {
        g_dpramRecord.fileMode = LE_Get32(Area(rec + 28)) & 0x0F;
        g_dpramRecord.endRow = (LE_Get32(Area(rec + 32)) >> 4) & 1;
      }
      // A structured record (marker 77 write, 76 read) goes through the
      // variable-list mode: its byte count beside the marker (read) or beside the
      // header flag (write), its layout an image of the record instruction in the
      // data area behind the record; `count` counts records.
      const u32 listWord = LE_Get32(Area(rec + (kind == 1 ? 36 : 32)));
      // The low half is the marker and, for a read, the high half is the byte count: 0x0064004C is
      // marker 76 with 100 bytes.
      const u16 listMarker = static_cast<u16>(listWord);
      if (listMarker == 76 || listMarker == 77) {
        const u32 bytes = kind == 1 ? LE_Get32(Area(rec + 40)) >> 16 : listWord >> 16;
        // The marker has to suit the direction, so a read marker in a write request is refused.
        if (listMarker != (kind == 1 ? 77 : 76) ||
            !ListLayoutAt(LE_Get32(Area(rec + (kind == 1 ? 48 : 36))), bytes, &g_dpramRecord)) {
          Refuse(slot + 2, CF_INVALID);
          return 1;
        }
        // Narrowed from the whole data area to the record's bytes, because the layout lies behind
        // them and a read must not run into it.
        g_dpramRecord.capacity = bytes;
        g_dpramRecord.listMode = kind == 1 ? 'M' : 'L';
        if (kind == 1) g_dpramRecord.listHeader = (LE_Get32(Area(rec + 40)) & 0xFFFF) != 0;
      }
      CFM_LoadReq(pDpramCFCB, drive, kind == 0 ? 14 : 15, reinterpret_cast<uintptr_t>(&g_dpramRecord), 0);
      return 1;
    }
    case 2:
    case 5: {
      if (!MailboxName(LE_Get32(Area(rec)), g_dpramName1) || !MailboxName(LE_Get32(Area(rec + 4)), g_dpramName2)) {
        Refuse(slot + 2, CF_INVALID);
        return 1;
      }
      g_dpramNames = {g_dpramName1, g_dpramName2};
      CFM_LoadReq(pDpramCFCB, drive, kind == 2 ? 4 : kOpCopy, reinterpret_cast<uintptr_t>(&g_dpramNames), 0);
      return 1;
    }
    case 3:
      if (!MailboxName(LE_Get32(Area(rec)), g_dpramName1)) {
        Refuse(slot + 2, CF_INVALID);
        return 1;
      }
      CFM_LoadReq(pDpramCFCB, drive, kOpDelete, reinterpret_cast<uintptr_t>(g_dpramName1), 0);
      return 1;
    case 4: CFM_LoadReq(pDpramCFCB, drive, kOpFormat, 0, 0); return 1;
    default: Refuse(slot + 2, CF_INVALID); return 1;
  }
}

int CFM_LoadLoggerReq() { return LoadGeneric(pLoggerCFCB, DPRAM_KIND_LOGGER, kDataLogMap); }
int CFM_LoadDBGLoggerReq() { return LoadGeneric(pDBGLoggerCFCB, DPRAM_KIND_DBGLOG, kLoggerMap); }
int CFM_LoadReportReq() { return LoadGeneric(pReportCFCB, DPRAM_KIND_REPORT, kLoggerMap); }
int CFM_LoadAlarmReq() { return LoadGeneric(pAlarmCFCB, DPRAM_KIND_ALARM, kLoggerMap); }
int CFM_LoadEmailReq() { return LoadGeneric(pEmailCFCB, DPRAM_KIND_EMAIL, kEmailMap); }
int CFM_LoadTrendReq() { return LoadGeneric(pTrendCFCB, DPRAM_KIND_TREND, kTrendMap); }
int CFM_LoadTrendReadReq() { return LoadGeneric(pTrendReadCFCB, DPRAM_KIND_TRENDREAD, kTrendMap); }
int CFM_ToviaLoadTrendReadReq() { return LoadGeneric(pToviaTrendReadCFCB, DPRAM_KIND_WEBTREND, kWebTrendMap); }

int CFM_LoadRecipeReq() {
  if (removeSafe) return 0;
  // Only kind 0 has an operation; for other kinds nothing is queued and CFM_ServiceMailbox answers
  // them as done.
  if (Area(DPRAM_KIND_RECIPE)[0] == 0) {
    CFM_LoadReq(pRecipeCFCB, 0, 25, reinterpret_cast<uintptr_t>(Area(DPRAM_KIND_RECIPE + 6)), 0);
  }
  return 1;
}

// Looks at each client's toggle pair: a request byte that differs from its acknowledgement is a
// new request. It is handed to the client's loader and polled on later passes, and copying the
// request byte into the acknowledgement tells the client that the status is there.
void CFM_ServiceMailbox() {
  struct Client {
    u32 kind;
    FileRequestBlock** block;
    int (*loader)();
  };
  static const Client clients[10] = {
      {DPRAM_KIND_LADDER, &pDpramCFCB, CFM_LoadDpramReq},
      {DPRAM_KIND_LOGGER, &pLoggerCFCB, CFM_LoadLoggerReq},
      {DPRAM_KIND_REPORT, &pReportCFCB, CFM_LoadReportReq},
      {DPRAM_KIND_RECIPE, &pRecipeCFCB, CFM_LoadRecipeReq},
      {DPRAM_KIND_ALARM, &pAlarmCFCB, CFM_LoadAlarmReq},
      {DPRAM_KIND_EMAIL, &pEmailCFCB, CFM_LoadEmailReq},
      {DPRAM_KIND_TREND, &pTrendCFCB, CFM_LoadTrendReq},
      {DPRAM_KIND_TRENDREAD, &pTrendReadCFCB, CFM_LoadTrendReadReq},
      {DPRAM_KIND_WEBTREND, &pToviaTrendReadCFCB, CFM_ToviaLoadTrendReadReq},
      {DPRAM_KIND_DBGLOG, &pDBGLoggerCFCB, CFM_LoadDBGLoggerReq},
  };
  // Set from the moment a request is taken until it is answered, so that the loader does not run
  // twice for the same toggle.
  static u8 busy[10] = {};
  if (!pDpramCFCB) return;
  for (u32 i = 0; i < 10; ++i) {
    const Client& c = clients[i];
    u8* req = Area(c.kind - 2);
    u8* ack = Area(c.kind - 1);
    if (!busy[i]) {
      if (*req == *ack) continue;
      // Kept to tell a loader that queued nothing from one whose block was already in use.
      const u32 before = (*c.block)->state;
      if (!c.loader()) continue;
      if (*req == *ack) continue;  // refused at once, already answered
      if ((*c.block)->state == 0 && before == 0) {
        // Nothing was queued (a kind without an operation): answered as done.
        LE_Put16(Area(c.kind + 2), 0);
        *ack = *req;
        continue;
      }
      busy[i] = 1;
    }
    u32 result = 0;
    if (CFM_PollReq(*c.block, &result) == 4) {
      LE_Put16(Area(c.kind + 2), static_cast<u16>(result));
      *ack = *req;  // every client's completion in its own toggle pair
      busy[i] = 0;
    }
  }
}

// ---------------------------------------------------------------- server side

int CFM_TheLoop() {
  u32 msg[4];
  // Does not wait: an empty queue returns 10 at once, so the caller can tell an idle pass from one
  // that did work.
  if (_txe_queue_receive(&g_cfiRequest, msg, 0) != TX_SUCCESS) return 10;
  do {
    const u32 slot = msg[2] < CFM_BLOCKS ? msg[2] : 0;
    // Drive and opcode come from the message but the parameters from the block, so a block must
    // keep its contents while its request is out.
    const u32 result = Serve(msg[0], msg[1], tCFCB[slot]);
    const u32 answer[2] = {0, result};
    _txe_queue_send(&g_cfiResponse, answer, 0);
    if (Sys_CFinitTime < 6) ++Sys_CFinitTime;
    // The counter stops at 6, so the automatic load can start after the sixth served request at
    // the earliest.
    if (Sys_CFinitTime >= 6 && Sys_ManualLoadKey == 1 && !Sys_AutoLoad) {
      Sys_AutoLoad = 1;
      Sys_ALstmcInited = 0;
    }
  } while (_txe_queue_receive(&g_cfiRequest, msg, 0) == TX_SUCCESS);
  return 0;
}

// Lists a folder into the shared table, replacing the previous listing, and sorts it. Returns 1000
// when the search finds nothing to begin with and 1002 when nothing is left after filtering.
i16 GetDirectory(int drive, CfmListRequest* r) {
  r->count = 0;
  CfmEntryCount = 0;
  const i16 status = CF_GetStatus(drive);
  if (status != CF_OK) return status;
  std::string pat(r->path, strnlen(r->path, sizeof r->path));
  std::string base = "\\" + pat.substr(0, pat.find('*'));
  if (base.size() > 2 && base[1] != ':' && base[1] != '\\' && base[1] != '/') {}
  // A path with a drive letter keeps it after the leading separator is dropped.
  if (base.size() > 2 && base[2] == ':') base.erase(0, 1);
  while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  std::snprintf(g_listBase, sizeof g_listBase, "%s", base.c_str());
  CfSearch s{};
  i16 st = CF_GetFirst(drive, &s, pat.c_str());
  if (st == CF_EXISTS || st == CF_NOT_FOUND) return 1000;
  u32 n = 0;
  bool cut = false;
  while (st == CF_OK) {
    const bool dot = std::strcmp(s.name, ".") == 0, dotdot = std::strcmp(s.name, "..") == 0;
    // Volume labels and the folder's own entry are left out, and the parent entry stays only when
    // the request asks for it.
    if (!(s.attributes & 0x08) && !dot && (!dotdot || r->keepDotDot)) {
      if (n == CFM_MAX_ENTRIES) {
        cut = true;
        break;
      }
      CfmEntry& e = g_entries[n];
      std::memset(&e, 0, sizeof e);
      std::snprintf(e.name, sizeof e.name, "%s", s.base);
      std::snprintf(e.ext, sizeof e.ext, "%s", s.ext);
      // Names keep their stored case for the file operations on the host volume.
      if (!(s.attributes & FX_DIRECTORY)) {
        // The search starts at the second character, so a leading dot belongs to the name. The
        // split is at the first dot found: a.tar.gz gives a and tar.gz, which ListDelete joins
        // again.
        const char* dotp = std::strchr(s.name + 1, '.');
        const size_t bl = dotp ? static_cast<size_t>(dotp - s.name) : std::strlen(s.name);
        std::snprintf(e.name, sizeof e.name, "%.*s", static_cast<int>(bl), s.name);
        if (dotp) std::snprintf(e.ext, sizeof e.ext, "%s", dotp + 1);
      } else {
        std::snprintf(e.name, sizeof e.name, "%.255s", s.name);
      }
      e.attributes = s.attributes;
      e.selected = 1;
      e.time = s.time;
      e.date = s.date;
      e.size = s.size;
      pEntryTbl[n] = &e;
      ++n;
    }
    st = CF_GetNext(drive, &s);
  }
  CF_GetDone(drive, &s);
  // CF_EXISTS is taken as the normal end of the search. Any other status drops the listing, so no
  // partial one is shown.
  if (st != CF_OK && st != CF_EXISTS) {
    CfmEntryCount = 0;
    return st;
  }
  u32 sortable = n;
  if (cut) {
    // Marks the last entry of a full table to show that the folder holds more. Its own attributes
    // are lost by this.
    pEntryTbl[n - 1]->attributes = 0x80;
    sortable = n - 1;  // the cut entry stays last
  }
  // Folders come first, then names by their first 8 characters and extensions by their first 3,
  // capitals before small letters. Longer names that agree that far have no fixed order.
  std::sort(pEntryTbl, pEntryTbl + sortable, [](const CfmEntry* a, const CfmEntry* b) {
    const bool fa = a->attributes & FX_DIRECTORY, fb = b->attributes & FX_DIRECTORY;
    if (fa != fb) return fa;
    const int c = std::strncmp(a->name, b->name, 8);
    if (c) return c < 0;
    return std::strncmp(a->ext, b->ext, 3) < 0;
  });
  CfmEntryCount = n;
  r->count = n;
  return n == 0 ? 1002 : 0;
}

// ---------------------------------------------------------------- media cycle

int CFM_RemovalState() { return static_cast<int>(g_removal); }
int CFM_UpdateState() { return static_cast<int>(g_update); }

// To be called again and again: each call first serves the removal handshake and then does one
// step of the media cycle, without waiting for the server.
void CFM_Update() {
  if (!pUpdtCFCB) return;  // not opened yet
  u8 v[4] = {};
  SYS_ReadReg(v, pCntlRcb, 2);
  removeSafe = LE_Get16(v);
  u32 result = 0;
  // Removal handshake.
  if (g_removal == 0 && (removeSafe & 1)) {
    // Status 7 tells that removal was asked for but file work is still going on.
    cfm.status = 7;
    cfm.freeKb = cfm.totalKb = 0;
    WriteSr(pStatRcb, 7, 2);
    CFM_CancelReq(pUpdtCFCB);
    g_removal = 1;
  }
  if (g_removal == 1) {
    // The request was withdrawn before the card was released, so normal service goes on.
    if (!(removeSafe & 1)) {
      g_removal = 0;
      cfm.status = 0;
      WriteSr(pStatRcb, 0, 2);
    } else if (CFM_IsAllHalted()) {
      // No request is waiting or running any more: status 6 and the value 3 in the control
      // register release the card.
      cfm.status = 6;
      cfm.freeKb = cfm.totalKb = 0;
      WriteSr(pStatRcb, 6, 2);
      WriteSr(pFreeRcb, 0, 4);
      WriteSr(pTotalRcb, 0, 4);
      WriteSr(pCntlRcb, 3, 2);
      g_removal = 2;
    }
  } else if (g_removal == 2) {
    if (!(removeSafe & 1)) {
      // The user cleared the request, so the control word is reset and the media cycle starts
      // again with a fresh space check.
      WriteSr(pCntlRcb, 0, 2);
      removeSafe = 0;
      g_removal = 0;
      CFM_CancelReq(pUpdtCFCB);
      g_update = 0;
    } else if ((removeSafe & 3) == 1) {
      // Bit 1 was overwritten while the request still stands, so the release is shown again.
      WriteSr(pCntlRcb, 3, 2);
    }
  }
  switch (g_update) {
    case 0:
      // No new check starts while removal is asked for.
      if (removeSafe == 0 && CFM_IsBlkReady(pUpdtCFCB)) {
        CFM_LoadReq(pUpdtCFCB, 0, 13, reinterpret_cast<uintptr_t>(&g_spaceTotal), reinterpret_cast<uintptr_t>(&g_spaceFree));
        g_update = 11;
      }
      break;
    case 11:
      // Looked at once in each round, while the space request is out.
      CfFirmwareTriggers();
      g_update = 1;
      break;
    case 1:
      if (CFM_PollReq(pUpdtCFCB, &result) != 4) break;
      cfm.status = static_cast<u32>(static_cast<i32>(static_cast<i16>(result)));
      // Without a working card the web server's state is reset and the sizes read as zero.
      if (result != 0) {
        ToviaServerState = 0;
        ToviaFtping = 0;
        g_spaceFree = g_spaceTotal = 0;
      } else if (ToviaServerState < 2 && !ToviaFtping && !Http_OwnServerOn()) {
        // Not while a web project upload runs: its end marker restarts the server.
        // Not while a port's settings give HTTP to the controller's own server.
        ToviaHttp = 1;
        ToviaServerState = 2;
      }
      cfm.freeKb = g_spaceFree;
      cfm.totalKb = g_spaceTotal;
      WriteSr(pStatRcb, cfm.status, 2);
      g_update = 3;
      break;
    case 2:
      WriteSr(pStatRcb, cfm.status, 2);
      g_update = 3;
      break;
    case 3:
      WriteSr(pFreeRcb, cfm.freeKb, 4);
      g_update = 4;
      break;
    case 4:
      WriteSr(pTotalRcb, cfm.totalKb, 4);
      g_updateTic = sysDTic;
      g_update = selname.length ? 5 : 8;
      break;
    case 5:
    case 6: {
      // The ending zero is published too: a name of 40 characters makes 41, sent as 32 and then 9.
      const u32 total = selname.length + 1u;
      const u32 piece = std::min<u32>(32, total - selname.written);
      // Offsets are in bits, behind the 16-bit length word: the second piece starts at 16 + 8 x 32
      // = 272.
      SYS_WriteRogueRCB(&SelRcb, 16 + 8 * selname.written, 8 * piece, selname.text + selname.written);
      selname.written += piece;
      if (selname.written >= total) g_update = 7;
      break;
    }
    case 7: {
      u8 len[2];
      // The length is written last, so a program that waits for it finds the whole text in place.
      LE_Put16(len, selname.length);
      SYS_WriteRogueRCB(&SelRcb, 0, 16, len);
      std::memset(&selname, 0, sizeof selname);
      g_update = 8;
      break;
    }
    case 8:
      // Rests here until a name is chosen, the card is released, or more than 99 ticks have passed
      // since the sizes were written.
      if (selname.length) g_update = 5;
      else if (g_removal == 2) g_update = 9;
      else if (sysDTic - g_updateTic > 99) g_update = 0;
      break;
    case 9:
      if (CFM_IsBlkReady(pUpdtCFCB)) {
        CFM_LoadReq(pUpdtCFCB, 0, 13, reinterpret_cast<uintptr_t>(&g_spaceTotal), reinterpret_cast<uintptr_t>(&g_spaceFree));
        g_update = 10;
      }
      break;
    case 10:
      if (CFM_PollReq(pUpdtCFCB, &result) == 4) {
        // The released card is still probed: status 6 stays as long as it answers, and its real
        // status shows once it does not. Only the removal code above leads out of steps 9 and 10.
        WriteSr(pStatRcb, result == 0 ? 6 : static_cast<u32>(static_cast<i32>(static_cast<i16>(result))), 2);
        g_update = 9;
      }
      break;
    default: g_update = 0; break;
  }
}
