// XML and operator-menu blocks of the controller table: the IEC face of the
// element trees. Handles are DINTs; outputs follow the lock rule.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iec/library/t5pfbargs.h"
#include "iec/library/t5vars.h"
#include "iec/library/t5xml.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;
using namespace t5pfb;

namespace {

// A STRING output: the text cut to room - 1 characters when `minusOne`, else to its room.
void PutStr(u8* db, u32 index, const std::string& text) {
  // The lock is tested before the variable is looked up, so a locked output keeps both its text
  // and its length.
  if (Locked(db, index, T5LOCK_STRING)) return;
  if (u8* s = T5VMStr_Get(db, index)) T5VMStr_AscForce(s, text.data(), static_cast<u32>(std::min<size_t>(text.size(), s[0])));
}

// ANY value of type `type` at operand k: read as text, or written from text.
std::string ValueText(u8* db, u16 type, u32 index) {
  if (type == T5C_STRING) {
    const u8* s = T5VMStr_Get(db, index);
    return s ? std::string(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0])) : std::string();
  }
  char buf[T5CNV_TEXT + 1] = {};
  T5VMCnv_NumToSZ(db, type, index, buf);
  return buf;
}
// A getter's result into the ANY output: strings at most room - 1 characters
// (emptied on failure), other types from at most 127 characters when found.
void ValueOut(u8* db, u16 type, u32 index, bool found, const std::string& text) {
  if (type == T5C_STRING) {
    if (Locked(db, index, T5LOCK_STRING)) return;
    u8* s = T5VMStr_Get(db, index);
    if (!s) return;
    // One place of the room stays unused: room 80 takes 79 characters, while room 0 takes none and
    // does not wrap below zero. When nothing was found, the count of 0 empties the string.
    const u32 n = found ? static_cast<u32>(std::min<size_t>(text.size(), s[0] ? s[0] - 1u : 0u)) : 0;
    T5VMStr_AscForce(s, text.data(), n);
    return;
  }
  // Numbers differ from strings here: on failure the variable keeps its last value, and only the
  // caller's ok output tells.
  if (!found) return;
  Cls c;
  // The lock kind depends on the type, so a type code without a class cannot be checked and is not
  // written.
  if (!ClassOf(type, &c) || Locked(db, index, c.lock)) return;
  T5VMCnv_SZToNum(db, type, index, text.substr(0, 127).c_str());
}

}  // namespace

u32 XMLMANAGER(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 0, T5VM_GetHeap(db) != nullptr);
  SetD(db, Op(o, 1), T5XML_Count(db));
  SetD(db, Op(o, 2), T5XML_Count(db));
  return 0;
}
u32 XMLLASTERROR(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 0), T5XML_GetError(db));
  return 0;
}
u32 XMLNEWDOC(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XML_Alloc(db, Str(db, o, 0).c_str()));
  return 0;
}
u32 XMLADDCHILD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 2), T5XML_AddChild(db, H(db, o, 0), Str(db, o, 1).c_str()));
  return 0;
}
u32 XMLFREEDOC(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XML_Free(db, H(db, o, 0)));
  return 0;
}
u32 XMLGETPARENT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XML_GetParent(db, H(db, o, 0)));
  return 0;
}
u32 XMLFIRSTCHILD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 2), T5XML_FirstChild(db, H(db, o, 0), Str(db, o, 1).c_str()));
  return 0;
}
// Walks one level of the tree: start with XMLFIRSTCHILD, then pass each returned child back as
// operand 1 until 0 comes out. LoadMenu runs the same loop.
u32 XMLNEXTCHILD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 3), T5XML_NextChild(db, H(db, o, 0), H(db, o, 1), Str(db, o, 2).c_str()));
  return 0;
}
u32 XMLGETTAGNAME(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  std::string name;
  T5XML_GetTagName(db, H(db, o, 0), &name);
  PutStr(db, Op(o, 1), name);
  return 0;
}
u32 XMLCHECKTAGNAME(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  std::string name;
  const bool ok = T5XML_GetTagName(db, H(db, o, 0), &name);
  // A STRING holds at most 255 characters, so the tag name is cut to that before comparing; a
  // longer name is judged by its first 255.
  Ok(db, o, 2, ok && T5VMStr_ICmp(name.substr(0, 255).c_str(), Str(db, o, 1).c_str()) == 0);
  return 0;
}
// (type code, element, value, ok)
u32 XMLGETTAGCONT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  std::string text;
  const bool ok = T5XML_GetTagContents(db, H(db, o, 1), &text);
  ValueOut(db, Op(o, 0), Op(o, 2), ok, text);
  Ok(db, o, 3, ok);
  return 0;
}
u32 XMLSETTAGCONT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  // Operands run as in XMLGETTAGCONT; a value of another type is turned into text first, since the
  // setter takes text.
  Ok(db, o, 3, T5XML_SetTagContents(db, H(db, o, 1), ValueText(db, Op(o, 0), Op(o, 2)).c_str()));
  return 0;
}
// (type code, element, name, value, ok)
u32 XMLGETTAGATTRIB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  std::string text;
  const bool ok = T5XML_GetTagAttrib(db, H(db, o, 1), Str(db, o, 2).c_str(), &text) != 0;
  ValueOut(db, Op(o, 0), Op(o, 3), ok, text);
  Ok(db, o, 4, ok);
  return 0;
}
u32 XMLSETTAGATTRIB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 4,
     T5XML_SetTagAttrib(db, H(db, o, 1), Str(db, o, 2).c_str(), ValueText(db, Op(o, 0), Op(o, 3)).c_str()));
  return 0;
}
u32 XMLGETTAGCONTT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XML_GetTagContentsXS(db, H(db, o, 0)));
  return 0;
}
u32 XMLSETTAGCONTT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 2, T5XML_SetTagContentsXS(db, H(db, o, 0), H(db, o, 1)));
  return 0;
}
u32 XMLPARSEDOCTXB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XML_ParseXS(db, H(db, o, 0)));
  return 0;
}
u32 XMLPARSEDOCFILE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XML_ParseFile(db, Str(db, o, 0).c_str()));
  return 0;
}
u32 XMLWRITEDOCTXB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 2, T5XML_WriteToXS(db, H(db, o, 0), H(db, o, 1)));
  return 0;
}
u32 XMLWRITEDOCFILE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 2, T5XML_WriteToFile(db, H(db, o, 0), Str(db, o, 1).c_str()));
  return 0;
}

// Variables by symbol, as text.
u32 XMLSETSYBVALUE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u8 type = 0;
  u8* p = T5VmSyb_ParseSingle(db, Str(db, o, 0).c_str(), &type);
  // Bit 7 of the reported type is cleared before the type is compared or used: 0x85 is handled as
  // 0x05.
  const u16 t = type & 0x7F;
  u32 ok = 0;
  if (p && t != T5C_COMPLEX) {
    const std::string text = Str(db, o, 1);
    if (t == T5C_STRING) T5VMStr_AscForce(p, text.data(), static_cast<u32>(text.size()));
    else T5VMCnv_SZToNumPtr(p, t, text.c_str());
    // Means that the symbol was found and a store was made, not that the text was a valid number.
    ok = 1;
  }
  SetD(db, Op(o, 3), ok);
  return 0;
}
u32 XMLGETSYBVALUE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  // Emptied first, so an unknown symbol or a complex one leaves an empty output and not the value
  // of the last call.
  PutStr(db, Op(o, 2), "");
  u8 type = 0;
  const u8* p = T5VmSyb_ParseSingle(db, Str(db, o, 0).c_str(), &type);
  const u16 t = type & 0x7F;
  if (!p || t == T5C_COMPLEX) return 0;
  if (t == T5C_STRING) {
    PutStr(db, Op(o, 2), std::string(reinterpret_cast<const char*>(p + 2), std::min(p[1], p[0])));
  } else {
    char buf[T5CNV_TEXT + 1] = {};
    T5VMCnv_NumToSZPtr(p, t, buf);
    PutStr(db, Op(o, 2), buf);
  }
  return 0;
}

// ---- Operator menus: elements "MNU" with the label as contents and an "ID" attribute ----
u32 HMINEWMENU(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 parent = H(db, o, 0);
  // Parent 0 starts a new menu tree; another handle hangs a submenu below that element.
  const u32 m = parent ? T5XML_AddChild(db, parent, "MNU") : T5XML_Alloc(db, "MNU");
  // The ID "M" marks an element as a menu: HMIMENU opens such an item and does not report it as a
  // choice. If the element itself was not made, `m` is 0 and is written as the result below.
  if (m && !(T5XML_SetTagContents(db, m, Str(db, o, 1).c_str()) && T5XML_SetTagAttrib(db, m, "ID", "M"))) {
    T5XML_Free(db, m);  // nothing half-built
    T5XML_SetError(db, T5XML_NOMEMORY);
    SetD(db, Op(o, 2), 0);
    return 0;
  }
  SetD(db, Op(o, 2), m);
  return 0;
}
u32 HMINEWMENUITEM(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 m = T5XML_AddChild(db, H(db, o, 0), "MNU");
  // The longest value, -2147483648, takes 11 characters and the ending zero, so 16 bytes hold
  // every DINT.
  char id[16];
  std::snprintf(id, sizeof id, "%ld", static_cast<long>(I(db, Op(o, 2))));
  if (m && !(T5XML_SetTagContents(db, m, Str(db, o, 1).c_str()) && T5XML_SetTagAttrib(db, m, "ID", id))) {
    T5XML_Free(db, m);
    T5XML_SetError(db, T5XML_NOMEMORY);
    SetD(db, Op(o, 3), 0);
    return 0;
  }
  SetD(db, Op(o, 3), m);
  return 0;
}
u32 HMIRENAMEMENU(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 2, T5XML_SetTagContents(db, H(db, o, 0), Str(db, o, 1).c_str()));
  return 0;
}
u32 HMIDELMENU(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XML_Free(db, H(db, o, 0)));
  return 0;
}

namespace {
// HMIMENU instance: previous buttons (4), current menu, root, item count, 32 items,
// selection, 256-byte title, 256-byte items text.
constexpr u32 kPrev = 0, kCur = 4, kRoot = 8, kCount = 12, kItems = 16, kSel = 144, kTitle = 148, kText = 404,
              kMenuSize = 660;

// Rebuilds the instance's view of one menu: title, item handles, count and label list, with the
// selection back on the first item. HMIMENU calls it when the shown menu changes and reads the
// instance until the next load, so a label renamed in between does not show yet.
void LoadMenu(u8* db, u8* inst, u32 menu) {
  std::string title;
  T5XML_GetTagContents(db, menu, &title);
  // At most 255 characters, so the cleared 256-byte field still ends in a zero; HMIMENU reads it
  // as a zero-ended text.
  title.resize(std::min<size_t>(title.size(), 255));
  std::memset(inst + kTitle, 0, 256);
  std::memcpy(inst + kTitle, title.data(), title.size());
  T5_Set32(inst + kSel, 0);
  T5_Set32(inst + kCount, 0);
  std::memset(inst + kItems, 0, 128);
  std::string items;
  u32 n = 0;
  for (u32 c = T5XML_FirstChild(db, menu, ""); c && n < 32; c = T5XML_NextChild(db, menu, c, "")) {
    // Slots are four bytes from offset 16: item 31 sits at 140 and ends where the selection at 144
    // begins, hence the limit of 32.
    T5_Set32(inst + kItems + 4 * n++, c);
    std::string label;
    T5XML_GetTagContents(db, c, &label);
    label.resize(std::min<size_t>(label.size(), 127));
    // `n == 1` marks the first item even when its label is empty: an empty label followed by "B"
    // gives "|B", so the second position is kept.
    const std::string next = items.empty() && n == 1 ? label : items + "|" + label;
    if (next.size() < 256) items = next;
  }
  T5_Set32(inst + kCount, n);
  std::memset(inst + kText, 0, 256);
  std::memcpy(inst + kText, items.data(), items.size());
}
// Gives the item's ID, or the one-character text \x01 when the attribute is missing, so that a
// missing ID stays apart from an empty one.
std::string Id(u8* db, u32 item) {
  std::string id;
  if (!T5XML_GetTagAttrib(db, item, "ID", &id)) return "\x01";  // none
  return id;
}
}  // namespace

u32 HMIMENU(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  // 660 bytes: the items text starts at 404 and takes 256.
  if (cmd == 3) return kMenuSize;
  if (cmd) return NoData(cmd);
  if (!inst) return 0;
  const u8 btn[4] = {B(db, Op(o, 0)) ? u8{1} : u8{0}, B(db, Op(o, 1)) ? u8{1} : u8{0}, B(db, Op(o, 2)) ? u8{1} : u8{0},
                     B(db, Op(o, 3)) ? u8{1} : u8{0}};
  // True only in the call where the button goes from 0 to 1, so a button held down acts once.
  auto rise = [&](u32 k) { return btn[k] && !inst[kPrev + k]; };
  // Cleared on each call, so a chosen ID stands for one call only.
  SetD(db, Op(o, 5), 0);
  const u32 root = H(db, o, 4);
  u32 count = std::min<u32>(T5_Get32(inst + kCount), 32);
  u32 sel = T5_Get32(inst + kSel);
  if (sel >= count) sel = 0;
  auto item = [&](u32 k) { return T5_Get32(inst + kItems + 4 * k); };
  // The first call and a changed root both start again at the root. Buttons pressed in that call
  // are recorded below but have no other effect.
  if (!T5_Get32(inst + kCur) || T5_Get32(inst + kRoot) != root) {
    T5_Set32(inst + kCur, root);
    T5_Set32(inst + kRoot, root);
    LoadMenu(db, inst, root);
  } else {
    bool loaded = false;
    if (rise(2) && count > 0 && Id(db, item(sel)) == "M") {
      T5_Set32(inst + kCur, item(sel));
      LoadMenu(db, inst, item(sel));
      loaded = true;
    } else if (rise(3) && T5_Get32(inst + kCur) != root) {
      // Going back stops at the root the program passed, even when that element has a parent of
      // its own.
      const u32 parent = T5XML_GetParent(db, T5_Get32(inst + kCur));
      if (parent) {
        T5_Set32(inst + kCur, parent);
        LoadMenu(db, inst, parent);
        loaded = true;
      }
    }
    if (!loaded) {
      if (count > 0 && rise(0)) {
        // The selection wraps: of three items, up from 0 gives 2 and down from 2 gives 0.
        sel = sel == 0 ? count - 1 : sel - 1;
      } else if (count > 0 && rise(1)) {
        sel = sel + 1 >= count ? 0 : sel + 1;
      } else if (count > 0 && rise(2)) {
        const std::string id = Id(db, item(sel));
        if (id != "\x01" && id != "M") SetD(db, Op(o, 5), static_cast<u32>(std::strtol(id.c_str(), nullptr, 10)));
      }
      T5_Set32(inst + kSel, sel);
    }
  }
  // Kept until the end, because `rise` compares with the buttons of the call before.
  std::memcpy(inst + kPrev, btn, 4);
  // Counted from 1 for the program; an empty menu also gives 1.
  SetD(db, Op(o, 6), T5_Get32(inst + kSel) + 1);
  PutStr(db, Op(o, 7), reinterpret_cast<const char*>(inst + kTitle));
  PutStr(db, Op(o, 8), reinterpret_cast<const char*>(inst + kText));
  return 0;
}
