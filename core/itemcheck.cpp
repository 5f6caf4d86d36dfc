#include "core/itemcheck.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "can/iocfg_blocks.h"
#include "comm/mqtt/mqtt.h"
#include "comm/serial/pmgr.h"
#include "core/nvram.h"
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

bool IoConfigWhole(const u8* data, u32 len, char* why, u32 whySize) { return IoCfg_ListWhole(data, len, why, whySize); }

bool ScreensWhole(const u8* data, u32 len, char* why, u32 whySize) { return Pgm_ScreensWhole(data, len, why, whySize); }

bool RetainWhole(const u8* data, u32 len, char* why, u32 whySize) { return RetainConfig_Check(data, len, why, whySize); }

struct ItemKind {
  u32 item;
  const char* name;  // as the console names it
  Check check;
};

// One row per item kind the start parses beyond its block check. The report block
// (item 24) has no reader beyond that check; the second CAN port's (item 27) is read
// by the protocol the network configuration names.
constexpr ItemKind kItemKinds[] = {
    {4, "security configuration", SecurityWhole},
    {5, "I/O configuration", IoConfigWhole},
    {6, "network configuration", NetConfig_Whole},
    {7, "screens", ScreensWhole},
    {8, "strings", STR_TableWhole},
    {10, "text tables", FLD_TextTablesWhole},
    {11, "fonts", GDI_FontBlockWhole},
    {20, "protocol drivers", PMGR_BlockWhole},
    {21, "SMS configuration", Sms_ItemWhole},
    {22, "data log configuration", DataLogWhole},
    {25, "recipe configuration", RecipeWhole},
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
