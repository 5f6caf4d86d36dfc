/*
 * Answers questions about the controller's items from one constant table: whether an item's bytes
 * are whole, what the item is called, and what a clear sends for it. Item_Check judges an item
 * alone, while Items_CheckTogether judges the pairs in which one item is read through another.
 * Most parsers stay in their subsystems and the rows only point at them. The table's own rules are
 * tested at compile time, and an item without a row passes the checks.
 */
#include "items/registry.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "can/iocfg_blocks.h"
#include "can/port2cfg.h"
#include "comm/mqtt/mqtt.h"
#include "comm/serial/pmgr.h"
#include "core/item_default.h"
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
#include "iec/runtime/olp_iec.h"
#include "iec/runtime/t5host.h"
#include "ladder/instructions.h"

namespace {

// Item 0 as the start takes it: an IEC application (marked as one), or a ladder program.
bool LadderItemWhole(const u8* data, u32 len, char* why, u32 whySize) {
  if (Gravlin_IsItem(data, len)) return Gravlin_ItemWhole(data, len, why, whySize);
  return Ladder_ItemWhole(data, len, why, whySize);
}

// The on-line change's program takes the ladder's place: a ladder program, unless the
// stored ladder block carries an IEC application, whose change takes the slot words
// and the data behind them from this block.
bool OnlineChangeWhole(const u8* data, u32 len, char* why, u32 whySize) {
  // The length comes from the stored block itself, so it is capped at what the buffer holds behind
  // the header before Gravlin_IsItem looks at the bytes.
  const u32 stored = std::min<u32>(Blk_Len(ladder_bl), LADDER_BL_SIZE - BLK_HDR);
  if (!Gravlin_IsItem(ladder_bl + BLK_HDR, stored)) return LadderItemWhole(data, len, why, whySize);
  // With an IEC application stored, only the size is judged: the slot words and 4 more bytes must
  // be present. The contents are not looked at here.
  if (len >= OLP_SLOT_BYTES + 4) return true;
  std::snprintf(why, whySize, "its %u bytes are fewer than the %u of the IEC application's slot words (cut short)",
                len, OLP_SLOT_BYTES + 4);
  return false;
}

// Any bytes are what the start makes of them: nothing in the controller reads the
// report block beyond its length and check word (the start's block check), and the
// second CAN port's block is read only through the network configuration.
bool AnyBytes(const u8*, u32, char*, u32) { return true; }

// Shared by the rows whose default is the empty block. The length is taken from the array, because
// sizeof on this pointer would give the size of a pointer.
constexpr const u8* kEmpty = kEmptyBlockDefault;
constexpr u32 kEmptyLen = sizeof kEmptyBlockDefault;

// One row per item the controller keeps, in item order.
constexpr ItemRow kRows[] = {
    {.item = 0, .name = "Master Logic", .shown = true,
     .defaultBytes = kLadderDefault, .defaultLen = sizeof kLadderDefault,
     .holds = "a ladder program of END alone: no rung runs",
     .words = "ladder program", .check = LadderItemWhole},
    {.item = 2, .name = "Force Table",
     .defaultBytes = kForcesDefault, .defaultLen = sizeof kForcesDefault, .holds = "no value forced"},
    {.item = 4, .name = "Security Config",
     .defaultBytes = kSecurityDefault, .defaultLen = sizeof kSecurityDefault,
     .holds = "the Ethernet security settings all 0: security off",
     .words = "security configuration", .check = Security_ItemWhole},
    {.item = 5, .name = "I/O Config", .shown = true,
     .defaultBytes = kIoConfigDefault, .defaultLen = sizeof kIoConfigDefault, .holds = "no I/O module configured",
     .words = "I/O configuration", .check = IoCfg_ListWhole},
    {.item = 6, .name = "Network Config",
     .defaultBytes = kNetConfigDefault, .defaultLen = sizeof kNetConfigDefault,
     .holds = "the CAN network of one node, options 0 (%SR31 = 0, %SR61 = 1)",
     .words = "network configuration", .check = NetConfig_Whole},
    {.item = 7, .name = "Graphic Objects", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no screens",
     .words = "screens", .check = Pgm_ScreensWhole},
    {.item = 8, .name = "String Objects", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no strings",
     .words = "strings", .check = STR_TableWhole, .through = 7, .checkThrough = STR_ThroughScreens},
    {.item = 9, .name = "Bitmap Objects", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no bitmap: every slot empty"},
    {.item = 10, .name = "Texttbl Objects", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no text table",
     .words = "text tables", .check = FLD_TextTablesWhole},
    {.item = 11, .name = "Fonts", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no font of the program's own",
     .words = "fonts", .check = GDI_FontBlockWhole},
    {.item = 17, .name = "I/O Status",
     .holds = "the controller builds it from the I/O configuration: clear item 5"},
    {.item = 19, .name = "Factory Identity",
     .holds = "it is this controller's own identity (MAC address), which no default replaces"},
    {.item = 20, .name = "Protocols", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no protocol driver",
     .words = "protocol drivers", .check = PMGR_BlockWhole},
    // The modem's settings in its SMS part, the e-mail settings behind it.
    {.item = 21, .name = "SMS Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen,
     .holds = "no modem or e-mail settings: no trigger bit sends anything",
     .words = "SMS configuration", .check = Sms_ItemWhole},
    {.item = 22, .name = "Data Log Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no data log",
     .words = "data log configuration", .check = LOG_ConfigWhole},
    {.item = 24, .name = "Report Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no report",
     .words = "report configuration", .check = AnyBytes},
    {.item = 25, .name = "Recipe Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no recipe",
     .words = "recipe configuration", .check = Recipe_ItemWhole},
    {.item = 26, .name = "On-line Logic",
     .holds = "it is the on-line change's copy of the ladder, never stored: clear item 0",
     .words = "on-line change program", .check = OnlineChangeWhole},
    {.item = 27, .name = "2nd CAN Port Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "the second CAN port not configured",
     .words = "second CAN port configuration", .check = AnyBytes, .through = 6,
     .checkThrough = Port2Cfg_ThroughNetwork},
    {.item = 28, .name = "Audio Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no audio",
     .words = "audio configuration", .check = Audio_ConfigWhole},
    {.item = 29, .name = "Login Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no login: no user, no password",
     .words = "login configuration", .check = USR_TableWhole},
    {.item = 33, .name = "Mqtt Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no MQTT connection",
     .words = "MQTT configuration", .check = Mqtt_ConfigWhole},
    {.item = 34, .name = "Retain Variable Config", .shown = true,
     .defaultBytes = kEmpty, .defaultLen = kEmptyLen, .holds = "no retained IEC variable",
     .words = "retain configuration", .check = RetainConfig_Check},
};

// Evaluated by the static_assert below, so a row that breaks one of these rules stops the build
// instead of failing in a lookup.
constexpr bool RowsHold() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const ItemRow& r = kRows[i];
    // In item order, each item once; an item with a check has the console's name for it.
    if (i > 0 && r.item <= kRows[i - 1].item) return false;
    // With `check` and `words` set together, a null from Item_CheckName also tells a caller that
    // the item has no check of its own.
    if (!r.name || !r.holds || (r.check == nullptr) != (r.words == nullptr)) return false;
    // A default has both a pointer and a length or neither, which is why Item_Default needs to
    // test only the pointer.
    if ((r.defaultBytes == nullptr) != (r.defaultLen == 0)) return false;
    // A row with a checkThrough therefore has an item number in `through` that Items_CheckTogether
    // can shift by and look up. Such a row also needs `words`, which goes into the refusal
    // message; items 8 and 27 have it.
    if ((r.through == kNoItem) != (r.checkThrough == nullptr)) return false;
  }
  return true;
}
static_assert(RowsHold());

// It is constexpr so that the assertions below can use it. Removing the row of item 0, 2, 4, 5 or
// 6 also stops the build, since a null pointer cannot be read through in a constant expression.
constexpr const ItemRow* RowOf(u32 item) {
  for (const ItemRow& r : kRows)
    if (r.item == item) return &r;
  return nullptr;
}
// A clear sends what the start stores for a missing block.
static_assert(RowOf(0)->defaultBytes == kLadderDefault && RowOf(5)->defaultBytes == kIoConfigDefault &&
              RowOf(6)->defaultBytes == kNetConfigDefault && RowOf(4)->defaultBytes == kSecurityDefault &&
              RowOf(2)->defaultBytes == kForcesDefault);

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run and nobody has to
// free it.
std::span<const ItemRow> Item_Rows() { return kRows; }

const ItemRow* Item_Row(u32 item) { return RowOf(item); }

// True means that nothing speaks against the bytes, not that they were parsed: an item without a
// row, or one without a check such as item 2 or 9, passes with any content and leaves `why`
// untouched.
bool Item_Check(u32 item, const u8* data, u32 len, char* why, u32 whySize) {
  const ItemRow* r = Item_Row(item);
  if (!r || !r->check) return true;
  // Cleared first, so that an empty text after a refusal means the check gave no reason and the
  // general sentence below is used. With a `whySize` of 0 nothing is written here, and `why` is
  // only handed on to the check.
  if (whySize) why[0] = 0;
  if (r->check(data, len, why, whySize)) return true;
  if (whySize && !why[0]) std::snprintf(why, whySize, "its %u bytes are not whole", len);
  return false;
}

// Null both for an item without a row and for one without a check, so callers need a fallback
// word, as Items_CheckTogether has.
const char* Item_CheckName(u32 item) {
  const ItemRow* r = Item_Row(item);
  return r ? r->words : nullptr;
}

// Gives 7 for item 8 and 6 for item 27. An unknown item and an item that is read on its own both
// give kNoItem.
u32 Item_ReadThrough(u32 item) {
  const ItemRow* r = Item_Row(item);
  return r ? r->through : kNoItem;
}

// `data` belongs to `item` and `other` to the item it is read through; swapping them would hand
// each block to the wrong reader. The reason text follows the same rules as in Item_Check.
bool Item_CheckThrough(u32 item, const u8* data, u32 len, const u8* other, u32 otherLen, char* why, u32 whySize) {
  const ItemRow* r = Item_Row(item);
  if (!r || !r->checkThrough) return true;
  if (whySize) why[0] = 0;
  if (r->checkThrough(data, len, other, otherLen, why, whySize)) return true;
  if (whySize && !why[0]) std::snprintf(why, whySize, "its %u bytes do not hold as item %u reads them", len, r->through);
  return false;
}

// Bit n of `items` stands for item n, so item numbers must stay below 64 for the shifts to be
// defined. `bytesOf` supplies the bytes to judge for either side of a pair. The first pair that
// fails ends the search, and `line` is written only then.
bool Items_CheckTogether(u64 items, bool (*bytesOf)(u32 item, const u8** data, u32* len), std::string* line) {
  for (const ItemRow& r : kRows) {
    // Either side of a pair brings it up for checking: with only bit 7 set, item 8 is still
    // checked against the new item 7, while item 27 is passed over. The checkThrough test must
    // come first, because `through` is kNoItem in the other rows and too large to shift by.
    if (!r.checkThrough || !((items >> r.item & 1) || (items >> r.through & 1))) continue;
    const u8 *data = nullptr, *other = nullptr;
    u32 len = 0, otherLen = 0;
    // A pair with one side that cannot be supplied is skipped and does not count as a refusal.
    if (!bytesOf(r.item, &data, &len) || !bytesOf(r.through, &other, &otherLen)) continue;
    char why[200];
    if (Item_CheckThrough(r.item, data, len, other, otherLen, why, sizeof why)) continue;
    // The other item may have a row without a check, and then has no name here. For item 8 the
    // line starts "strings (item 8) refused against the screens (item 7): ".
    const char* otherName = Item_CheckName(r.through);
    *line = std::string(r.words) + " (item " + std::to_string(r.item) + ") refused against the " +
            (otherName ? otherName : "item") + " (item " + std::to_string(r.through) + "): " + why;
    return false;
  }
  return true;
}

// Null for an unknown item and also for a row not marked as shown, such as the force table, so the
// panel's caller must handle null.
const char* Item_PanelName(u32 item) {
  const ItemRow* r = Item_Row(item);
  return r && r->shown ? r->name : nullptr;
}

// On false the outputs are left as they were; items 17, 19 and 26 have a row but no default. On
// true the pointer leads to constant data, which the caller must not change or free.
bool Item_Default(u32 item, const u8** data, u32* len) {
  const ItemRow* r = Item_Row(item);
  if (!r || !r->defaultBytes) return false;
  *data = r->defaultBytes;
  *len = r->defaultLen;
  return true;
}
