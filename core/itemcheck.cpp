#include "core/itemcheck.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can/canopen/canopen.h"
#include "can/devicenet/devicenet.h"
#include "can/iocfg_blocks.h"
#include "can/j1939/j1939.h"
#include "comm/mqtt/mqtt.h"
#include "comm/serial/pmgr.h"
#include "core/nvram.h"
#include "core/olp_iec.h"
#include "core/pgm.h"
#include "core/plc.h"
#include "datalog/email.h"
#include "datalog/logger.h"
#include "datalog/recipe.h"
#include "graphics/audio.h"
#include "graphics/fonts.h"
#include "hmi/fields.h"
#include "hmi/objdef.h"
#include "hmi/strmgr.h"
#include "hmi/usrmgr.h"
#include "iec/library/retain_carry.h"
#include "iec/runtime/t5host.h"
#include "ladder/instructions.h"

namespace {

using Check = bool (*)(const u8* data, u32 len, char* why, u32 whySize);

// A program that does not carry the item sends the empty block (up to 8 zero bytes).
bool Empty(const u8* data, u32 len) { return len <= 8 && std::all_of(data, data + len, [](u8 b) { return b == 0; }); }

bool DataLogWhole(const u8* data, u32 len, char* why, u32 whySize) {
  // Without its size word and marker the logger takes it for no configuration.
  if (len < 8 || LE_Get32(data + 4) != LOG_CFG_MAGIC) {
    if (len >= 8 || Empty(data, len)) return true;
    std::snprintf(why, whySize, "its %u bytes are fewer than its header (cut short)", len);
    return false;
  }
  const u32 size = LE_Get32(data);
  if (size > len) {
    std::snprintf(why, whySize, "it says %u bytes and has %u (cut short)", size, len);
    return false;
  }
  const auto table = std::make_unique<LogTable>();
  if (LogTable_Decode({data, len}, table.get()) == 0) return true;
  std::snprintf(why, whySize, "a log's record or text lies outside its %u bytes or past the logger's limits", len);
  return false;
}

bool RecipeWhole(const u8* data, u32 len, char* why, u32 whySize) {
  if (Empty(data, len) || RecipeTable_Whole({data, len})) return true;
  std::snprintf(why, whySize, "a recipe's record, ingredient or text ends past its %u bytes (cut short or damaged)",
                len);
  return false;
}

// The passwords and each user's rights sit at fixed places in the whole record: fewer
// bytes would leave the rest of the record as the last download left it.
bool SecurityWhole(const u8*, u32 len, char* why, u32 whySize) {
  if (len == SECURITY_SIZE) return true;
  std::snprintf(why, whySize, "it has %u bytes and the security record is %u (cut short or too long)", len,
                SECURITY_SIZE);
  return false;
}

// Item 0 as the start takes it. An IEC application holds its code and slot words, or
// the start would run its bytes as ladder words; a ladder program, a scan that can end.
bool LadderWhole(const u8* data, u32 len, char* why, u32 whySize) {
  if (Gravlin_IsItem(data, len)) {
    u32 codeLen = 0;
    if (Gravlin_ItemCode(data, len, &codeLen)) return true;
    std::snprintf(why, whySize,
                  "its IEC application's %u bytes of code and its %u slot words end past its %u bytes (cut short)",
                  codeLen, T5_SLOT_WORDS, len);
    return false;
  }
  return Ladder_ItemWhole(data, len, why, whySize);
}

// The on-line change's program takes the ladder's place: a ladder program, unless the
// stored ladder block carries an IEC application, whose change takes the slot words
// and the data behind them from this block.
bool OnlineChangeWhole(const u8* data, u32 len, char* why, u32 whySize) {
  const u32 stored = std::min<u32>(Blk_Len(ladder_bl), LADDER_BL_SIZE - BLK_HDR);
  if (!Gravlin_IsItem(ladder_bl + BLK_HDR, stored)) return LadderWhole(data, len, why, whySize);
  if (len >= OLP_SLOT_BYTES + 4) return true;
  std::snprintf(why, whySize, "its %u bytes are fewer than the %u of the IEC application's slot words (cut short)",
                len, OLP_SLOT_BYTES + 4);
  return false;
}

// Each block inside the item, up to the end marker or the item's end. The start's
// Ethernet reader walks the same blocks, takes them with or without the marker and
// reads each bounded by the list, so the list's own walk is the whole rule. A list cut
// right after a whole block (after the module slots, say) cannot be told: the item has
// no count or length of its own (the block header's length is the download's), each
// block's length tells only that block, and the slots alone without the marker are what
// `iocfg` writes and older backups hold.
bool IoConfigWhole(const u8* data, u32 len, char* why, u32 whySize) { return IoCfg_ListWhole(data, len, why, whySize); }

// Nothing in the controller reads the report block beyond its length and check word
// (the start's block check): any bytes of it are what the start makes of it.
bool ReportOpaque(const u8*, u32, char*, u32) { return true; }

bool ScreensWhole(const u8* data, u32 len, char* why, u32 whySize) { return Pgm_ScreensWhole(data, len, why, whySize); }

bool RetainWhole(const u8* data, u32 len, char* why, u32 whySize) { return RetainConfig_Check(data, len, why, whySize); }

// The strings as the screen driver divides them: into the number of sets the screens'
// header counts (from a header of 32 bytes; 0 counts as one), whatever the strings'
// own count says. A remainder would be dropped, and a set boundary inside a string
// would cut it and start the next set with its tail. Screens the driver does not
// load (none, or a header that does not fit) read no strings.
bool StringsThroughScreens(const u8* data, u32 len, const u8* vex, u32 vexLen, char* why, u32 whySize) {
  if (Empty(data, len) || len < 4 || vexLen <= 8 || vexLen < SH_MIN) return true;
  const u16 hdrLen = LE_Get16(vex + SH_LENGTH);
  if (hdrLen < SH_MIN || hdrLen > vexLen) return true;
  const u32 sets = std::max<u32>(1, hdrLen >= 32 ? LE_Get16(vex + SH_STRCOUNT) : 1);
  const u32 own = LE_Get32(data), room = len - 4;
  if (room == 0) return true;  // no text to divide
  if (room % sets != 0) {
    std::snprintf(why, whySize,
                  "its %u bytes of string sets do not divide into the %u sets the screens count (it says %u): "
                  "its last %u bytes would be dropped",
                  room, sets, own, room % sets);
    return false;
  }
  const u32 size = room / sets;
  for (u32 k = 0; k < sets; ++k) {
    if (data[4 + (k + 1) * size - 1] != 0) {
      std::snprintf(why, whySize,
                    "string set %u of the %u the screens count ends inside a string (it says %u sets of its %u bytes)",
                    k + 1, sets, own, room);
      return false;
    }
  }
  return true;
}

// The second CAN port's block is read by the protocol the network configuration names
// for the port (its bytes 8-9, when its option byte's top bit extends it to 12 bytes),
// each with its own bounds; zelan and a port left off read none of it. The empty
// block (the port not configured) is always taken.
bool SecondPortThroughNetwork(const u8* data, u32 len, const u8* net, u32 netLen, char* why, u32 whySize) {
  if (Empty(data, len)) return true;
  const u16 protocol = netLen >= 12 && (net[0] & 0x80) ? LE_Get16(net + 8) : 0;
  switch (protocol) {
    case 3: return CANOpen_ConfigWhole(data, len, why, whySize);
    case 4: return DeviceNet_ConfigWhole(data, len, why, whySize);
    case 5: return J1939_ConfigWhole(data, len, why, whySize);
    default: return true;
  }
}

// An item read only through another: alone, any bytes are what the start makes of it.
bool ReadThroughOnly(const u8*, u32, char*, u32) { return true; }

using Through = bool (*)(const u8* data, u32 len, const u8* other, u32 otherLen, char* why, u32 whySize);

constexpr u32 kNoItem = 0xFFFFFFFFu;

struct ItemKind {
  u32 item;
  const char* name;  // as the console names it
  Check check;
  // The item the start reads this one through, and how: the pair is checked at the
  // download's end, each as it will then be stored.
  u32 through = kNoItem;
  Through checkThrough = nullptr;
};

// One row per item kind the start reads.
constexpr ItemKind kItemKinds[] = {
    {0, "ladder program", LadderWhole},
    {4, "security configuration", SecurityWhole},
    {5, "I/O configuration", IoConfigWhole},
    {6, "network configuration", NetConfig_Whole},
    {7, "screens", ScreensWhole},
    {8, "strings", STR_TableWhole, 7, StringsThroughScreens},
    {10, "text tables", FLD_TextTablesWhole},
    {11, "fonts", GDI_FontBlockWhole},
    {20, "protocol drivers", PMGR_BlockWhole},
    {21, "SMS configuration", Sms_ItemWhole},
    {22, "data log configuration", DataLogWhole},
    {24, "report configuration", ReportOpaque},
    {25, "recipe configuration", RecipeWhole},
    {26, "on-line change program", OnlineChangeWhole},
    {27, "second CAN port configuration", ReadThroughOnly, 6, SecondPortThroughNetwork},
    {28, "audio configuration", Audio_ConfigWhole},
    {29, "login configuration", USR_TableWhole},
    {33, "MQTT configuration", Mqtt_ConfigWhole},
    {34, "retain configuration", RetainWhole},
};

const ItemKind* KindOf(u32 item) {
  for (const ItemKind& k : kItemKinds)
    if (k.item == item) return &k;
  return nullptr;
}

}  // namespace

bool Item_Check(u32 item, const u8* data, u32 len, char* why, u32 whySize) {
  const ItemKind* k = KindOf(item);
  if (!k) return true;
  if (whySize) why[0] = 0;
  if (k->check(data, len, why, whySize)) return true;
  if (whySize && !why[0]) std::snprintf(why, whySize, "its %u bytes are not whole", len);
  return false;
}

const char* Item_CheckName(u32 item) {
  const ItemKind* k = KindOf(item);
  return k ? k->name : nullptr;
}

u32 Item_ReadThrough(u32 item) {
  const ItemKind* k = KindOf(item);
  return k ? k->through : kNoItem;
}

bool Item_CheckThrough(u32 item, const u8* data, u32 len, const u8* other, u32 otherLen, char* why, u32 whySize) {
  const ItemKind* k = KindOf(item);
  if (!k || !k->checkThrough) return true;
  if (whySize) why[0] = 0;
  if (k->checkThrough(data, len, other, otherLen, why, whySize)) return true;
  if (whySize && !why[0]) std::snprintf(why, whySize, "its %u bytes do not hold as item %u reads them", len, k->through);
  return false;
}

bool Items_CheckTogether(u64 items, bool (*bytesOf)(u32 item, const u8** data, u32* len), std::string* line) {
  for (const ItemKind& k : kItemKinds) {
    if (!k.checkThrough || !((items >> k.item & 1) || (items >> k.through & 1))) continue;
    const u8 *data = nullptr, *other = nullptr;
    u32 len = 0, otherLen = 0;
    if (!bytesOf(k.item, &data, &len) || !bytesOf(k.through, &other, &otherLen)) continue;
    char why[200];
    if (Item_CheckThrough(k.item, data, len, other, otherLen, why, sizeof why)) continue;
    const char* otherName = Item_CheckName(k.through);
    *line = std::string(k.name) + " (item " + std::to_string(k.item) + ") refused against the " +
            (otherName ? otherName : "item") + " (item " + std::to_string(k.through) + "): " + why;
    return false;
  }
  return true;
}
