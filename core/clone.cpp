#include "core/clone.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/command.h"
#include "core/console_note.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/item_default.h"
#include "core/itemcheck.h"
#include "core/mcmd.h"
#include "core/nvram.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/storedfile.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5kernel.h"
#include "platform/rootpath.h"
#include "platform/system.h"
#include "web/tovia.h"
#include "hmi/media_dir.h"

namespace {

constexpr u16 kMark = 7834;
constexpr u32 kHeader = 84;
constexpr u32 kTableHeader = 12;
constexpr u32 kMaxTables = 80;
constexpr u32 kTotalMax = 0x19FFFFF;
constexpr u32 kNoPosition = 0xFFFFFFFFu;

struct Table {
  u16 item;
  u32 position;
  std::vector<u8> data;
};
// Tables of the last validated clone, waiting for the load.
std::vector<Table> g_staged;
bool g_linkOpen = false;

// The retained IEC variables of a clone, beside its register image on the card.
constexpr char kIecCloneFile[] = "/mnt/USB0/EIECclone.dat";
constexpr char kIecCloneShown[] = "A:\\EIECclone.dat";  // as the user names it

u8 Node() { return static_cast<u8>(SR_Get(29)); }

// The board's clock in the registers: local time and day of week (%SR44..50), time
// zone and daylight saving (%SR210..211), UTC (%SR212..217).
constexpr std::array<u32, 15> kClockRegs = {44, 45, 46, 47, 48, 49, 50, 210, 211, 212, 213, 214, 215, 216, 217};
// %SR164 bits this controller keeps over a register image: backup restored and present,
// the backup and erase requests, the clone requests, done and error.
constexpr u16 kOwn164 = 0x04 | 0x08 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800;

constexpr char kCloneDat[] = "A:\\clone.dat";  // as the user names it

// A register image file read and checked whole: CF_OK, a card status, or CF_BAD_FILE.
i16 ReadDat(const char* name, std::vector<u8>* image);
// The image over the register file, the board's own registers kept.
void ApplyDat(const std::vector<u8>& image);

// Items in the order the load needs them.
constexpr u16 kLoadTables[] = {4, 0, 5, 6, 7, 10, 8, 9, 11, 20, 21, 22, 24, 25, 27, 28, 29, 33, 34};

// Room of each item's block (what a table of that item may hold).
u32 Capacity(u16 item) {
  switch (item) {
    case 0: return LADDER_BL_SIZE - BLK_HDR;
    case 4: return SECURITY_SIZE;
    case 5: return IO_CONFIG_BL_SIZE - BLK_HDR;
    case 6: return NET_CONFIG_BL_SIZE - BLK_HDR;
    case 7: return VEX_PGM_BL_SIZE - BLK_HDR;
    case 8: return STRING_TABLE_BL_SIZE - BLK_HDR;
    case 9: return BMP_SLOT_SIZE;
    case 10: return TEXT_TABLE_BL_SIZE - BLK_HDR;
    case 11: return FONT_TABLE_BL_SIZE - BLK_HDR;
    case 20: return PROMGR_BL_SIZE - BLK_HDR;
    case 21: return SMS_BL_SIZE - BLK_HDR;
    case 22: return DATALOG_BL_SIZE - BLK_HDR;
    case 24: return REPORT_BL_SIZE - BLK_HDR;
    case 25: return RECIPE_BL_SIZE - BLK_HDR;
    case 27: return CAN2PORT_BL_SIZE - BLK_HDR;
    case 28: return AUDIO_BL_SIZE - BLK_HDR;
    case 29: return LOGIN_BL_SIZE - BLK_HDR;
    case 33: return MQTT_BL_SIZE - BLK_HDR;
    case 34: return RETAIN_BL_SIZE - BLK_HDR;
    default: return 0;
  }
}

// Ends the held exchange; false when the controller refused its end (a download's
// program it could not store).
bool Release() {
  if (!g_linkOpen) return true;
  u8 d[4] = {Node(), 0, 0xF4, 0x01};
  const bool taken = MCMD_SendCmd(25, 4, d) == ANS_ACK;
  if (!taken) MCMD_Errno = 80;
  MCMD_Close();
  g_linkOpen = false;
  return taken;
}

// Opens the link and holds it for the clone exchange.
bool Open(u32 refusedErrno) {
  if (g_linkOpen) return true;
  if (MCMD_Init(Node()) != 0) {
    MCMD_Errno = refusedErrno;
    return false;
  }
  g_linkOpen = true;
  u8 d[4] = {Node(), 1, 0xE8, 0xFD};
  if (MCMD_SendCmd(25, 4, d) != ANS_ACK) {
    MCMD_Errno = refusedErrno;
    Release();
    return false;
  }
  return true;
}

// An upload of one item (with extra request bytes) into `out`; 0, 1 refused, 2 broken.
int Upload(const std::vector<u8>& request, std::vector<u8>* out) {
  out->clear();
  std::vector<u8> req = request;
  if (MCMD_SendCmd(5, static_cast<u8>(req.size()), req.data()) != ANS_ACK) return 1;
  std::vector<u8> buf(CMD_DATA_MAX);
  for (;;) {
    u16 len = 0;
    const u16 r = MCMD_GetData(&len, buf.data(), static_cast<u32>(buf.size()));
    if (r != MCMD_FRAME) return 2;
    MCMD_SendCntl(ANS_ACK);
    if (len == 0) return 0;
    out->insert(out->end(), buf.begin(), buf.begin() + len);
    if (out->size() > kTotalMax) return 2;
  }
}

std::vector<u8> Req(u16 item, std::initializer_list<u32> words = {}, u8 flag = 0, bool withFlag = false) {
  std::vector<u8> r = {Node(), static_cast<u8>(item)};
  if (withFlag) r.push_back(flag);
  for (u32 w : words) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<u8>(w >> (8 * i)));
  }
  return r;
}

// The version answer: model code, major, minor.
bool Version(u8 out[3]) {
  u8 d[8] = {Node()};
  u16 len = 0;
  if (MCMD_SendCmd(8, 1, d, sizeof d, &len) != MCMD_FRAME || len < 3) return false;
  std::memcpy(out, d, 3);
  return true;
}

void Put16(std::vector<u8>& v, u16 x) {
  v.push_back(static_cast<u8>(x));
  v.push_back(static_cast<u8>(x >> 8));
}
void Put32(std::vector<u8>& v, u32 x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
}

void Say(const std::string& line) {
  Console_Note(line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The retained IEC variables' file of a clone, read whole (up to the largest the
// runtime writes): false when it cannot be opened.
bool ReadRetained(const std::string& path, std::vector<u8>* out) {
  out->clear();
  std::FILE* in = Stored_FopenRead(path, T5VMWarm_FileMax());
  if (!in) return false;
  u8 block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) out->insert(out->end(), block, block + n);
  std::fclose(in);
  return true;
}

// Why a card status kept the clone from being read.
std::string CloneCardWhy(i16 st) {
  switch (st) {
    case CF_NO_CARD: return "cannot be read: no card in the slot (pulled?)";
    case CF_INITIALISING: return "cannot be read: the card is still starting";
    case CF_NOT_FOUND: return "is not on the card";
    case CF_BAD_FILE: return "is damaged (its length or check does not hold)";
    default: {
      // The words the screens show for the status, and its number to look up.
      const char* text = Media_CardText(st);
      return "cannot be read (" + std::string(text ? text : "card status") + " " + std::to_string(st) + ")";
    }
  }
}

// Why a clone was refused, by the code the check answers.
std::string CloneRefusal(u32 code) {
  switch (code) {
    case 73: return "is damaged (a table's length, check or contents do not hold)";
    case 2002: return "was made on another model";
    case 2003: return "is larger than a clone can be";
    case 2006: return "could not be checked: the local command link was refused";
    case 2007: return "was made by a newer firmware than this one";
    default: return "was refused (code " + std::to_string(code) + ")";
  }
}

bool StagedBytes(u32 item, const u8** data, u32* len) {
  for (const Table& t : g_staged) {
    if (t.item != item || t.position != kNoPosition) continue;
    *data = t.data.data();
    *len = static_cast<u32>(t.data.size());
    return true;
  }
  return false;
}

u32 Fail(u32 errNo, u32 code = 2006) {
  MCMD_Errno = errNo;
  Release();
  return code;
}

}  // namespace

u32 CloneVersionCheck(const u8* fileHeader, const u8 version[3]) {
  if (LE_Get16(fileHeader) != version[0]) return 2002;
  const u32 fileVer = fileHeader[3] * 100u + fileHeader[2], ownVer = version[1] * 100u + version[2];
  return fileVer > ownVer ? 2007 : 0;
}

u32 CloneParse(const u8* file, size_t size, std::vector<u16>* items, u8* securityOut) {
  if (size < kHeader || LE_Get16(file + 6) != kMark || LE_Get16(file + 4) > kMaxTables) return 73;
  const u32 tables = LE_Get16(file + 4);
  size_t at = kHeader;
  u64 total = 0;
  g_staged.clear();
  for (u32 t = 0; t < tables; ++t) {
    if (size - at < kTableHeader) return 73;
    const u16 item = LE_Get16(file + at);
    const u32 position = LE_Get32(file + at + 4), length = LE_Get32(file + at + 8);
    at += kTableHeader;
    // Fonts and screens (items 11 and 7) may be larger than other tables; no table
    // is larger than its block, and a bitmap's place is the map or a slot.
    const u32 limit = (item == 11 || item == 7) ? 0x400000u : 0x200000u;
    if (length > limit || length > Capacity(item)) return 73;
    if (item == 9 && position != kNoPosition &&
        (position % BMP_SLOT_SIZE != 0 || position / BMP_SLOT_SIZE >= BMP_SLOTS))
      return 73;
    if (item == 9 && position == kNoPosition && length > BMP_MAP_SIZE) return 73;
    total += length;
    if (total > kTotalMax) return 2003;
    if (size - at < static_cast<u64>(length) + 2) return 73;
    if (crc16(file + at, length) != LE_Get16(file + at + length)) return 73;
    // The checks a download of the item passes: a clone's item the start would not
    // take whole refuses the clone before any item is loaded.
    char why[120];
    if (!Item_Check(item, file + at, length, why, sizeof why)) {
      const std::string line = std::string("clone: ") + Item_CheckName(item) + " (item " + std::to_string(item) +
                               ") refused: " + why + "; nothing loaded";
      Console_Note(line.c_str());
      std::fprintf(stderr, "%s\n", line.c_str());
      return 73;
    }
    g_staged.push_back({item, position, std::vector<u8>(file + at, file + at + length)});
    if (item == 4 && securityOut) std::memcpy(securityOut, file + at, std::min<u32>(length, 80));
    if (items) items->push_back(item);
    at += length + 2;
  }
  // Items the start reads through one another, as the load leaves them: an item the
  // clone lacks is cleared to its default, which holds nothing to read through.
  std::string apart;
  if (!Items_CheckTogether(~u64{0}, StagedBytes, &apart)) {
    const std::string line = "clone: " + apart + "; nothing loaded";
    Console_Note(line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
    g_staged.clear();
    return 73;
  }
  return 0;
}

u32 CloneHeader(u8* out80) {
  auto failed = [](const char* why) {
    Say(std::string("clone load failed: ") + why + "; nothing was loaded");
    return 2006u;
  };
  if (!Open(20)) return failed("the local command link was refused (step 20)");
  std::vector<u8> data;
  if (Upload(Req(4), &data) != 0) {
    Fail(21);
    return failed("the controller's security item could not be read through the local command link (step 21)");
  }
  std::memset(out80, 0, 80);
  std::memcpy(out80, data.data(), std::min<size_t>(data.size(), 80));
  Release();  // each step holds the link for itself: see LoadPgm
  return 0;
}

u32 ReleaseCnxn() {
  Release();
  return 0;
}

u32 SavePgm(const char* name) {
  if (!Open(60)) return 2006;
  u8 version[3];
  if (!Version(version)) return Fail(2);
  // The table map: each item's stored length, from its header.
  std::vector<std::vector<u8>> requests;
  std::vector<u16> items;
  std::vector<u32> positions;
  // Every item the controller holds is carried (the header check below), whatever the
  // program's feature bits say: the data logger, the recipes and the SMS configuration
  // run from their blocks without them, and a clone that left them out gave another
  // controller the program without its logs and recipes.
  for (const u16 item : kLoadTables) {
    if (item == 9) {
      std::vector<u8> map;
      const int r = Upload(Req(9, {kNoPosition}), &map);
      if (r) return Fail(r == 1 ? 60 : 61);
      requests.push_back(Req(9, {kNoPosition}));
      items.push_back(9);
      positions.push_back(kNoPosition);
      // A slot the directory holds emptied (8 zero bytes) is no bitmap and takes no
      // table: a clone holds at most 80, the 64 slots among them.
      const u8 zeros[8] = {};
      const u32 emptied = crc16(zeros, sizeof zeros);
      for (u32 slot = 0; slot < BMP_SLOTS && map.size() >= 8 * (slot + 1); ++slot) {
        const u32 len = LE_Get32(map.data() + 8 * slot + 4);
        if (len == 0 || len > BMP_SLOT_SIZE) continue;
        if (len == sizeof zeros && LE_Get32(map.data() + 8 * slot) == emptied) continue;
        requests.push_back(Req(9, {slot * BMP_SLOT_SIZE, len}));
        items.push_back(9);
        positions.push_back(slot * BMP_SLOT_SIZE);
      }
      continue;
    }
    std::vector<u8> hdr;
    const int r = Upload(Req(item, {}, 1, true), &hdr);
    if (r == 1) continue;  // an item this controller does not keep
    if (r || hdr.size() < 8) return Fail(61);
    if (LE_Get32(hdr.data() + 4) == 0 || LE_Get32(hdr.data() + 4) == 0xFFFFFFFFu) continue;
    requests.push_back(Req(item));
    items.push_back(item);
    positions.push_back(kNoPosition);
  }
  CfAtomicFile f;
  if (CF_AtomicBegin(&f, name, false) != CF_OK) return Fail(60, static_cast<u32>(static_cast<i32>(CfStatus)));
  std::vector<u8> head(kHeader, 0);
  LE_Put16(head.data(), version[0]);
  head[2] = version[2];
  head[3] = version[1];
  LE_Put16(head.data() + 4, static_cast<u16>(requests.size()));
  LE_Put16(head.data() + 6, kMark);
  u32 w = 0;
  i16 st = CF_Write(&f.file, head.data(), kHeader, &w);
  for (size_t i = 0; st == CF_OK && i < requests.size(); ++i) {
    std::vector<u8> data;
    if (Upload(requests[i], &data) != 0) {
      CF_AtomicAbort(&f);
      return Fail(61);
    }
    std::vector<u8> th;
    Put16(th, items[i]);
    Put16(th, 0);
    Put32(th, positions[i]);
    Put32(th, static_cast<u32>(data.size()));
    st = CF_Write(&f.file, th.data(), static_cast<u32>(th.size()), &w);
    for (size_t at = 0; st == CF_OK && at < data.size(); at += 63488) {
      const u32 n = static_cast<u32>(std::min<size_t>(63488, data.size() - at));
      st = CF_Write(&f.file, data.data() + at, n, &w);
    }
    u8 crc[2];
    LE_Put16(crc, crc16(data.data(), static_cast<u32>(data.size())));
    if (st == CF_OK) st = CF_Write(&f.file, crc, 2, &w);
  }
  if (st != CF_OK) {
    CF_AtomicAbort(&f);
    Release();
    return static_cast<u32>(static_cast<i32>(st));
  }
  st = CF_AtomicCommit(&f);
  Release();
  return static_cast<u32>(static_cast<i32>(st));
}

u32 ValidatePgm(const char* name, u8* header) {
  auto restore = [&](u32 code, std::string why = {}) {
    if (why.empty()) why = CloneRefusal(code);
    Say(std::string("clone load failed: ") + name + " " + why +
        "; nothing was loaded, the stored program and the registers are as they were");
    loadOldPgm = 1;
    LoadProgram();
    loadOldPgm = 0;
    g_staged.clear();
    Release();
    return code;
  };
  FX_FILE f{-1, 0, 0, 0, 0};
  if (CF_Open(&f, name, CF_MODE_READ) != CF_OK) {
    const i16 st = CfStatus;
    return restore(static_cast<u32>(static_cast<i32>(st)), CloneCardWhy(st));
  }
  if (f.size > kTotalMax + kHeader + 2 * (kTableHeader + 2) * kMaxTables) {
    CF_Close(&f);
    return restore(2003);
  }
  std::vector<u8> file(static_cast<size_t>(f.size));
  u32 got = 0;
  size_t at = 0;
  while (at < file.size()) {
    const i16 st = CF_Read(&f, file.data() + at, static_cast<u32>(std::min<size_t>(65536, file.size() - at)), &got);
    if (st != CF_OK || got == 0) break;
    at += got;
  }
  CF_Close(&f);
  if (at < file.size()) {
    char why[120];
    std::snprintf(why, sizeof why, "could be read to byte %zu of %zu only: the card stopped answering (pulled?)", at,
                  file.size());
    return restore(static_cast<u32>(CF_MEDIA_ERROR), why);
  }
  u8 security[80] = {};
  const u32 parsed = CloneParse(file.data(), file.size(), nullptr, security);
  if (parsed) return restore(parsed);
  if (header) std::memcpy(header, security, 80);
  if (!Open(30)) return restore(2006);
  u8 version[3];
  if (!Version(version)) {
    MCMD_Errno = 30;
    return restore(2006);
  }
  const u32 v = CloneVersionCheck(file.data(), version);
  if (v) return restore(v);
  Release();
  return 0;
}

namespace {

// A load given up: what the command processor took of it is dropped and the stored
// program is in force again; the registers were not touched yet. A controller the load
// stopped goes back to the mode it had.
u32 Abandon(u32 errNo, u32 code, const char* why, int modeBefore = -1) {
  Cmd_DiscardDownload();
  g_staged.clear();
  Say(std::string("clone load failed: ") + why + " (step " + std::to_string(errNo) +
      "); nothing was loaded, the stored program and the registers are as they were");
  const u32 r = Fail(errNo, code);
  if (modeBefore > 0) SetPlcMode(static_cast<u8>(modeBefore));
  return r;
}

}  // namespace

u32 LoadPgm() {
  if (g_staged.empty()) {
    Say("clone load failed: no checked clone is waiting to be loaded; nothing was loaded");
    return 2006;
  }
  // The register image is checked before anything changes: a damaged one costs the
  // whole load, a clone saved without one brings its program alone.
  std::vector<u8> image;
  const i16 dat = ReadDat(kCloneDat, &image);
  if (dat != CF_OK && dat != CF_NOT_FOUND) {
    return Abandon(73, CF_BAD_FILE, (std::string(kCloneDat) + " " + CloneCardWhy(dat)).c_str());
  }
  // So are the retained IEC variables beside it: a damaged file costs the whole load
  // (the values it would replace are the plant's).
  {
    std::vector<u8> retained;
    if (ReadRetained(Root_Path(kIecCloneFile), &retained)) {
      std::string bad = T5VMWarm_FileCheck(retained);
      // A file of the running application's layout must hold all its values: one cut
      // short (its check went with its end) would be taken after the program.
      if (bad.empty() && GravlinRuntime && pDB && _TakeMutex()) {
        std::string what;
        if (T5VMWarm_Fits(pDB, retained, &what) == 1) bad = what;
        _ReleaseMutex();
      }
      if (!bad.empty()) return Abandon(73, CF_BAD_FILE, (std::string(kIecCloneShown) + " " + bad).c_str());
    }
  }
  // The link is taken here for the whole load, after the web server's stop: a hold
  // left from the earlier steps would lapse with the command processor's hold time in
  // the passes between them, and another host's request could then take the link
  // from under the load.
  tovia_stop_and_wait();  // the web server reads registers the load replaces
  if (!Open(40)) return Abandon(40, 2006, "the local command link was refused");
  const int before = SR_Get(5) & 0xFF;
  u8 mode[2] = {Node(), 0};
  if (MCMD_SendCmd(2, 2, mode) != ANS_ACK) return Abandon(40, 2006, "stop refused");
  // The bitmaps as a download sends them: every slot, then the directory's end with
  // the mask of the slots, from which the controller builds the directory. (The
  // directory first, with no mask, emptied every slot: the slots written after it were
  // never named in it, and the stored bitmaps failed their check at the next start.)
  // A slot the directory holds emptied (8 zero bytes) is no bitmap: the directory's
  // end empties it again, and its total counts the bitmaps alone, as it did.
  static const Table kDirectoryEnd{9, kNoPosition, {}};
  auto emptied = [](const std::vector<u8>& d) {
    return d.size() == 8 && std::all_of(d.begin(), d.end(), [](u8 b) { return b == 0; });
  };
  std::vector<const Table*> order;
  std::array<u8, 36> mask{};
  bool inBitmaps = false;
  for (const Table& t : g_staged) {
    if (inBitmaps && t.item != 9) order.push_back(&kDirectoryEnd);
    inBitmaps = t.item == 9;
    if (t.item != 9) {
      order.push_back(&t);
    } else if (t.position != kNoPosition && !emptied(t.data)) {
      const u32 slot = t.position / BMP_SLOT_SIZE;
      mask[4 * (slot / 32) + (slot % 32) / 8] |= static_cast<u8>(1u << (slot % 8));
      order.push_back(&t);
    }
  }
  if (inBitmaps) order.push_back(&kDirectoryEnd);
  const size_t sent = order.size();
  // The clone is the card's whole project: an item it has no table for is cleared to
  // the controller's own default, as a download that clears what a folder lacks, so
  // nothing of the program it replaces (an e-mail a trigger bit sends, logins) stays.
  std::vector<Table> defaults;
  defaults.reserve(std::size(kLoadTables));
  std::vector<u16> cleared;
  for (const u16 item : kLoadTables) {
    const ItemDefaultRow* row = ItemDefaultOf(item);
    if (!row || !row->data ||
        std::any_of(g_staged.begin(), g_staged.end(), [&](const Table& t) { return t.item == item; }))
      continue;
    cleared.push_back(item);
    // Bitmaps: the directory's end with no slot named empties every slot.
    if (item == 9) {
      order.push_back(&kDirectoryEnd);
      continue;
    }
    defaults.push_back({item, kNoPosition, std::vector<u8>(row->data, row->data + row->len)});
    order.push_back(&defaults.back());
  }
  for (const Table* t : order) {
    std::vector<u8> req = {Node(), static_cast<u8>(t->item)};
    if (t->item == 9) {
      Put32(req, t->position);
      req.insert(req.end(), mask.begin(), mask.end());
    }
    const std::string item = "item " + std::to_string(t->item);
    if (MCMD_SendCmd(4, static_cast<u8>(req.size()), req.data()) != ANS_ACK)
      return Abandon(50, 2006, (item + " refused").c_str(), before);
    for (size_t at = 0; at < t->data.size(); at += 250) {
      const u8 n = static_cast<u8>(std::min<size_t>(250, t->data.size() - at));
      if (MCMD_SendData(n, t->data.data() + at) != ANS_ACK)
        return Abandon(51, 2006, (item + " cut").c_str(), before);
    }
    if (MCMD_SendData(0, nullptr) != ANS_ACK) return Abandon(51, 2006, (item + " not taken").c_str(), before);
  }
  g_staged.clear();
  // Ends the download, answered once the program is stored: refused when it could not
  // be, and then the registers are not loaded either.
  if (!Release()) return Abandon(80, 2006, "the program could not be stored (the line before says why)", before);
  std::string line = "clone loaded: " + std::to_string(sent) + " tables";
  if (dat == CF_OK) {
    ApplyDat(image);
    line += " and the registers of clone.dat";
  } else {
    line += std::string("; ") + kCloneDat + " " + CloneCardWhy(dat) + ": the registers are unchanged";
  }
  std::string iec;
  t5LoadDat(&iec);
  if (!iec.empty()) line += "; " + iec;
  if (!cleared.empty()) {
    std::sort(cleared.begin(), cleared.end());
    line += "; the clone has no table for items ";
    for (size_t i = 0; i < cleared.size(); ++i) line += (i ? ", " : "") + std::to_string(cleared[i]);
    line += ": each is cleared to the controller's default";
  }
  SaveProgram();
  // The clone's registers carry its mode: it is set again, as at start-up.
  const u8 m = static_cast<u8>(SR_Get(5));
  SR_Put(5, 0);
  SetPlcMode(m);
  // Said once the load stored everything: until then the controller answers no request.
  Say(line);
  return 0;
}

void Update_SystemVariables() {
  SR_Put(200, InitRdVer);
  std::memcpy(&plc_reg[SR_Ofs(201)], KernelRev, sizeof KernelRev);
}

i16 MakeDat(const char* name) {
  // The retained IEC variables travel beside the registers, as the runtime saves
  // them at a stop.
  if (GravlinRuntime && pDB && _TakeMutex()) {
    T5VMWarm_ShutDown(pDB, kIecCloneFile);
    _ReleaseMutex();
  }
  CfAtomicFile f;
  i16 st = CF_AtomicBegin(&f, name, false);
  if (st != CF_OK) return st;
  // One snapshot: scans in time slices go on changing the registers while it is written.
  const std::vector<u8> image(plc_reg, plc_reg + PLC_REG_SIZE);
  u32 w = 0;
  for (u32 at = 0; st == CF_OK && at < PLC_REG_SIZE; at += 1024) {
    st = CF_Write(&f.file, image.data() + at, std::min<u32>(1024, PLC_REG_SIZE - at), &w);
  }
  const u16 crc = crc16(image.data(), PLC_REG_SIZE);
  const u8 c[2] = {static_cast<u8>(crc), static_cast<u8>(crc >> 8)};
  if (st == CF_OK) st = CF_Write(&f.file, c, 2, &w);
  if (st != CF_OK) {
    CF_AtomicAbort(&f);
    return st;
  }
  return CF_AtomicCommit(&f);
}

namespace {

i16 ReadDat(const char* name, std::vector<u8>* image) {
  image->assign(PLC_REG_SIZE + 2, 0);
  FX_FILE f{-1, 0, 0, 0, 0};
  i16 st = CF_Open(&f, name, CF_MODE_READ);
  if (st != CF_OK) return st;
  u32 at = 0, got = 0;
  while (at < image->size()) {
    st = CF_Read(&f, image->data() + at, static_cast<u32>(image->size() - at), &got);
    if (st != CF_OK || got == 0) break;
    at += got;
  }
  CF_Close(&f);
  // The image is checked whole before any register changes.
  if (at != image->size() || crc16(image->data(), PLC_REG_SIZE) != LE_Get16(image->data() + PLC_REG_SIZE))
    return CfStatus = CF_BAD_FILE;
  image->resize(PLC_REG_SIZE);
  return CF_OK;
}

void ApplyDat(const std::vector<u8>& image) {
  // What belongs to the board, not to the plant's data, stays as it runs: the
  // battery-backed clock (local time, time zone, daylight saving, UTC), which a load
  // never moves, and the backup's and this clone's own state bits of %SR164.
  u16 clock[kClockRegs.size()];
  for (size_t i = 0; i < kClockRegs.size(); ++i) clock[i] = SR_Get(kClockRegs[i]);
  const u16 ownBits = static_cast<u16>(SR_Get(164) & kOwn164);
  std::memcpy(plc_reg, image.data(), PLC_REG_SIZE);
  for (size_t i = 0; i < kClockRegs.size(); ++i) SR_Put(kClockRegs[i], clock[i]);
  SR_Put(164, static_cast<u16>((SR_Get(164) & ~kOwn164) | ownBits));
  Update_SystemVariables();
}

}  // namespace

i16 LoadDat(const char* name) {
  std::vector<u8> image;
  const i16 st = ReadDat(name, &image);
  if (st != CF_OK) return st;
  ApplyDat(image);
  return CF_OK;
}

i16 t5LoadDat(std::string* said) {
  if (!GravlinRuntime || !pDB) return CF_OK;
  constexpr char kBefore[] = "the retained IEC variables keep the values they had before the load";
  std::vector<u8> data;
  if (!ReadRetained(Root_Path(kIecCloneFile), &data)) {
    // An application without retained variables leaves no file.
    if (said && T5VMWarm_HasRetained(pDB)) *said = std::string("no ") + kIecCloneShown + ": " + kBefore;
    return CF_OK;
  }
  // Into the running application (a file of another layout is left unread) ...
  std::string why = "the IEC runtime could not be held to load A:\\EIECclone.dat";
  u32 loaded = 1;
  if (_TakeMutex()) {
    loaded = T5VMWarm_Load(pDB, kIecCloneFile, kBefore, &why, kIecCloneShown);
    _ReleaseMutex();
  }
  // ... and into the retain file its next start reads, when it is whole and for an
  // application of its layout (a file the running one refused for its size would
  // cost the values t5.ret holds).
  if (loaded == 1) {
    if (said) *said = why + ": " + kBefore;
    return CfStatus = CF_BAD_FILE;
  }
  if (!T5VMWarm_FileCheck(data).empty()) {
    if (said) *said = std::string(kIecCloneShown) + " " + T5VMWarm_FileCheck(data) + ": " + kBefore;
    return CfStatus = CF_BAD_FILE;
  }
  if (!Hdisk_WriteFile("/mnt/cfg/t5.ret", {std::span<const u8>(data)})) {
    std::printf("write failed\n");
    if (said) *said = std::string("the retained IEC variables could not be stored (t5.ret): ") + kBefore + " at the next start";
    return CfStatus = CF_WRITE_FAILED;
  }
  if (said) {
    *said = loaded == 0 ? std::string("the retained IEC variables of ") + kIecCloneShown
                        : std::string(kIecCloneShown) + " kept for the next start of its application (" + why + "); " + kBefore + " until then";
  }
  return CF_OK;
}
