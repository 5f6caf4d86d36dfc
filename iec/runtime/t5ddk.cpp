/*
 * Runs the bus drivers that an application image declares. The build turns each driver's flat list
 * of definition records into a tree of nodes in the database's driver area, then opens each driver
 * with its root node; the cycle and close calls later walk the driver headers and send a command
 * to each handler. Handlers receive the address of a node's data, and the tree and variable
 * helpers step back from that address to the node header in front of it. The handler table is
 * shared by the whole process and has to be set before sizing or building. The rest is services
 * for drivers: folders, ini-style files, MAC text, string comparison, a flag mutex and tracing.
 */
#include "iec/runtime/t5ddk.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"

namespace {

constexpr u32 kDriverArea = 39;  // database section of the driver kit
constexpr u32 kHead = 8;         // u16 number of drivers, padding
constexpr u32 kDriver = 32;      // u32 table index + 1, u16 argument, pad, name[16], i32 root, pad
constexpr u32 kNode = 24;        // i32 parent, i32 child, i32 sibling, pad, definition address

// Built driver headers hold an index into this table, not a pointer, so changing the table under a
// built area changes which handler an index selects.
const T5DdkDriverEntry* g_table = nullptr;
char g_workFolder[256] = "";
u8 g_mutex = 0;
u8 g_traceLevel = 0;

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16. The head, driver and
// node sizes are multiples of 8 too, so nodes keep 8-byte steps from the start of the area.
u32 Round8(u32 n) { return (n + 7u) & ~7u; }

// Gives null for an absent database or a section smaller than the head, but size is set in either
// case; T5DDKC_CanBuildHot relies on that.
u8* Area(u8* db, u32* size) {
  *size = db ? T5VM_SectionSize(T5VM_Rec(db, kDriverArea)) : 0;
  return *size >= kHead ? T5VM_Section(db, kDriverArea) : nullptr;
}
u8* Driver(u8* area, u32 i) { return area + kHead + kDriver * i; }
// The stored index is one-based, so a zeroed header reads as "no driver": 1 selects g_table[0].
T5DdkHandler HandlerOf(const u8* drv) {
  const u32 k = T5_Get32(drv);
  return k && g_table ? g_table[k - 1].handler : nullptr;
}

// Links are relative to the node that holds them, so the tree moves with its block.
u8* Link(u8* node, u32 at) {
  // The distance is signed: a parent lies earlier in the area and gives a negative value, a child
  // or sibling a positive one. Zero can stand for "none" because a node never links to itself.
  const i32 d = static_cast<i32>(T5_Get32(node + at));
  return d ? node + d : nullptr;
}
void SetLink(u8* node, u32 at, u8* to) { T5_Set32(node + at, to ? static_cast<u32>(static_cast<i32>(to - node)) : 0); }
const u8* DefOf(u8* node) {
  const u8* d;
  std::memcpy(&d, node + 16, sizeof d);
  return d;
}
u8* NodeOf(u8* handle) { return handle ? handle - kNode : nullptr; }
u8* HandleOf(u8* node) { return node ? node + kNode : nullptr; }

// A null definition gives kind 0, which PropsAt in turn maps to "no properties".
u16 Kind(const u8* def) { return def ? T5_Get16(def + 2) : 0; }
u32 PropsAt(u16 kind) {
  return kind == T5DDK_DRIVER || kind == T5DDK_VARIABLE ? T5DDK_DRIVER_PROPS : kind ? T5DDK_GROUP_PROPS : 0;
}

// Drivers of the image: entries up to the one with offset 0 (the verifier saw them end).
u32 CountDrivers(const T5CodeImage& c) {
  const u32 list = T5VMCode_GetBusDrv(c);
  u32 n = 0;
  if (list)
    while (T5VMCode_U32(c, list + T5DDK_LIST_ENTRY * n)) ++n;
  return n;
}
const char* DriverName(const T5CodeImage& c, u32 i) {
  return reinterpret_cast<const char*>(c.data + T5VMCode_GetBusDrv(c) + T5DDK_LIST_ENTRY * i + 4);
}
// Each record of driver i's definition list, in order.
template <typename F>
void ForEachRecord(const T5CodeImage& c, u32 i, F f) {
  u32 at = T5VMCode_U32(c, T5VMCode_GetBusDrv(c) + T5DDK_LIST_ENTRY * i);
  for (u16 len; (len = T5VMCode_U16(c, at)) != 0; at += len) f(c.data + at);
}

// The variable of a kind-4 node, its type and whether it is locked.
u8* VarOf(u8* db, u8* handle, u16* type, u8* locked) {
  u8* node = NodeOf(handle);
  // On this exit type and locked are left untouched, which is why the callers preset both to 0.
  if (!node || Kind(DefOf(node)) != T5DDK_VARIABLE) return nullptr;
  *type = T5_Get16(DefOf(node) + 8);
  return T5DDKH_GetDataPtr(db, handle, locked);
}

// The default of 4 also catches T5C_STRING, whose real extent is not a fixed width;
// T5DDKH_GetDataPtr sizes strings separately.
u32 TypeWidth(u16 type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 4;
  }
}

void Trace(const char* format, va_list args) {
  char text[512];
  // Text beyond 511 characters is cut. The result is then passed on through "%s", so a percent
  // sign in it is not taken as a format again.
  std::vsnprintf(text, sizeof text, format, args);
  T5EVSTRACE("%s", text);
}

// Does not look for terminators on its own, so callers compare lengths first where a prefix match
// is not wanted. The casts matter because toupper is undefined for negative char values.
bool Iequal(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver table.

T5DdkHandler T5DDKC_IpGetHandler(const char* name) {
  for (const T5DdkDriverEntry* e = g_table; e && e->name; ++e)
    if (std::strcmp(e->name, name) == 0) return e->handler;
  return nullptr;
}
void T5DDKC_SetDriverTable(const T5DdkDriverEntry* table) { g_table = table; }
u32 T5DDKC_IpInit() { return 0; }
void T5DDKC_IpExit() {}
u32 DDKC_NULL() { return 0; }
u32 T5DDKC_GetHandlerProc() { return 0; }
u32 T5DDKC_OpenLinks() { return T5DDKC_IpInit(); }
void T5DDKC_CloseLinks() { T5DDKC_IpExit(); }

// ---------------------------------------------------------------------------
// Core.

u32 T5DDKC_GetSize(const T5CodeImage& c) {
  const u32 n = CountDrivers(c);
  if (!T5VMCode_GetBusDrv(c)) return 0;
  // Example: one driver with two records asking for 10 and 0 bytes takes 8 + 32 + (24 + 16) + (24
  // + 0) = 104. The sum is kept in 64 bits so that large answers from handlers cannot wrap it.
  u64 size = kHead + static_cast<u64>(kDriver) * n;
  for (u32 i = 0; i < n; ++i) {
    const T5DdkHandler h = T5DDKC_IpGetHandler(DriverName(c, i));
    // A driver without a handler counts only its header; T5DDKC_Build leaves the area unbuilt in
    // that case, so its nodes need no room.
    if (!h) continue;
    u32 arg = 0;
    ForEachRecord(c, i, [&](const u8* rec) {
      const u16 kind = Kind(rec);
      // The argument comes from the driver record and is passed with the records after it, so that
      // record has to stand first in the list.
      if (kind == T5DDK_DRIVER) arg = T5_Get16(rec + 4);
      const u32 props = PropsAt(kind);
      const u32 want = h(T5DDK_SIZE, arg, nullptr, kind, nullptr, 0, const_cast<u8*>(props ? rec + props : nullptr));
      size += kNode + Round8(want);
    });
  }
  return size > 0xFFFFFFF ? 0xFFFFFFF : static_cast<u32>(size);
}

// Returns 1 when the new image needs more than the present driver section holds, and 0 when it
// fits.
u32 T5DDKC_CanBuildHot(u8* db, const T5CodeImage& c) {
  u32 have = 0;
  Area(db, &have);
  return T5DDKC_GetSize(c) > have ? 1 : 0;
}

// Works in three passes: bind names to handlers, build the nodes, open the drivers. Returns 0 on
// success or when the image has no drivers, 1 when the area is too small or a driver has no root,
// and otherwise the combined results of the open calls.
u32 T5DDKC_Build(u8* db, const T5CodeImage& c) {
  const u32 n = CountDrivers(c);
  if (n == 0) return 0;
  u32 size = 0;
  u8* area = Area(db, &size);
  if (!area || kHead + static_cast<u64>(kDriver) * n > size) return 1;
  // Clears links, indexes and addresses left by an earlier build, so nothing stale can be
  // followed.
  std::memset(area, 0, size);
  for (u32 i = 0; i < n; ++i) {
    // The seventeenth byte terminates a name that fills its 16-byte field, as strcmp needs.
    char name[17] = {};
    std::memcpy(name, DriverName(c, i), 16);
    u32 index = 0;
    for (const T5DdkDriverEntry* e = g_table; e && e->name && !index; ++e)
      if (std::strcmp(e->name, name) == 0) index = static_cast<u32>(e - g_table) + 1;
    if (!index) {
      // An unbound driver leaves the whole area unbuilt and the VM flagged, not refused.
      std::memset(area, 0, size);
      T5VM_SetState(db, static_cast<u16>(T5VM_State(db) | T5STATE_STOPREQ));
      T5VMLog_RegisterUnresolved(db, name);
      return 0;
    }
    u8* drv = Driver(area, i);
    T5_Set32(drv, index);
    std::memcpy(drv + 8, name, 16);
  }
  T5_Set16(area, static_cast<u16>(n));
  u8* at = Driver(area, n);
  u8* const end = area + size;
  for (u32 i = 0; i < n; ++i) {
    u8* drv = Driver(area, i);
    const T5DdkHandler h = HandlerOf(drv);
    // The records come as a flat list; a record's parent is the latest node of the level above it,
    // which these pointers remember.
    u8 *root = nullptr, *group = nullptr, *sub = nullptr, *lastGroup = nullptr, *lastSub = nullptr, *lastVar = nullptr;
    bool full = false;
    ForEachRecord(c, i, [&](const u8* rec) {
      const u16 kind = Kind(rec);
      u8* parent = kind == T5DDK_GROUP ? root : kind == T5DDK_SUBGROUP ? group : kind == T5DDK_VARIABLE ? sub : nullptr;
      // A record whose parent level has not been seen, or whose kind is outside 1 to 4, gets no
      // node and the walk goes on.
      if (full || (kind != T5DDK_DRIVER && !parent) || kind < T5DDK_DRIVER || kind > T5DDK_VARIABLE) return;
      if (at + kNode > end) {
        full = true;
        return;
      }
      u8* node = at;
      std::memset(node, 0, kNode);
      // Stores the native address of the record itself, not a copy, so the image must stay in
      // place while the tree is in use.
      std::memcpy(node + 16, &rec, sizeof rec);
      SetLink(node, 0, parent);
      u8** last = kind == T5DDK_GROUP ? &lastGroup : kind == T5DDK_SUBGROUP ? &lastSub : &lastVar;
      if (kind == T5DDK_DRIVER) {
        root = node;
        group = sub = lastGroup = nullptr;
        T5_Set16(drv + 4, T5_Get16(rec + 4));
        // The root is kept as an offset from the area, and 0 can mean "no root" because the head
        // occupies that place.
        T5_Set32(drv + 24, static_cast<u32>(node - area));
      } else {
        // A node follows the previous one of its kind if both have the same parent, and otherwise
        // becomes the parent's first child. With S1 holding V1 and V2, and S2 holding V3: V1 is
        // S1's child, V2 is V1's sibling, V3 is S2's child.
        if (*last && Link(*last, 0) == parent) SetLink(*last, 8, node);
        else SetLink(parent, 4, node);
        *last = node;
        // Forgetting the subgroup here keeps a variable that directly follows a new group from
        // being attached under the previous group.
        if (kind == T5DDK_GROUP) group = node, sub = nullptr, lastSub = nullptr;
        if (kind == T5DDK_SUBGROUP) sub = node, lastVar = nullptr;
      }
      // The driver says how much data the node takes; never more than the area holds.
      const u32 used = Round8(h(T5DDK_BUILD, T5_Get16(drv + 4), db, kind, node + kNode, 0, nullptr));
      if (used > static_cast<u64>(end - node - kNode)) {
        full = true;
        return;
      }
      at = node + kNode + used;
    });
    if (!root) return 1;
    if (full) return 1;
  }
  u32 opened = 0;
  for (u32 i = 0; i < n; ++i) {
    u8* drv = Driver(area, i);
    // Each driver is opened even after another has failed. A non-zero result then closes them all,
    // so a handler must accept a close after its own open has failed.
    opened |= HandlerOf(drv)(T5DDK_OPEN, T5_Get16(drv + 4), db, T5DDK_DRIVER, area + T5_Get32(drv + 24) + kNode, 0,
                             nullptr);
  }
  if (opened) T5DDKC_Close(db);
  return opened;
}

u32 T5DDKC_BuildHot(u8* db, const T5CodeImage& c) {
  // Closing has to come before the build, because the build clears the headers that the close
  // broadcast walks.
  if (T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x0010) T5DDKC_Close(db);
  return T5DDKC_Build(db, c);
}

namespace {
void Broadcast(u8* db, u32 command, u32 argument) {
  u32 size = 0;
  u8* area = Area(db, &size);
  if (!area) return;
  const u32 n = T5_Get16(area);
  // The driver count is read from the area, so it is checked against the section size before each
  // header is used.
  for (u32 i = 0; i < n && kHead + kDriver * (i + 1) <= size; ++i) {
    u8* drv = Driver(area, i);
    const T5DdkHandler h = HandlerOf(drv);
    const u32 root = T5_Get32(drv + 24);
    if (h && root) h(command, T5_Get16(drv + 4), db, T5DDK_DRIVER, area + root + kNode, argument, nullptr);
  }
}
}  // namespace

void T5DDKC_Exchange(u8* db, u32 now) { Broadcast(db, T5DDK_CYCLE, now); }
void T5DDKC_Close(u8* db) { Broadcast(db, T5DDK_CLOSE, 0); }

// ---------------------------------------------------------------------------
// Tree and variables.

const u8* T5DDKH_GetDef(u8* handle) { return handle ? DefOf(NodeOf(handle)) : nullptr; }
const u8* T5DDKH_GetProps(u8* handle) {
  const u8* def = T5DDKH_GetDef(handle);
  const u32 at = PropsAt(Kind(def));
  return at ? def + at : nullptr;
}
// This and the next two convert the handle to its header, follow one link and convert back, so a
// missing relative comes out as null.
u8* T5DDKH_GetParent(u8* handle) { return handle ? HandleOf(Link(NodeOf(handle), 0)) : nullptr; }
u8* T5DDKH_GetChild(u8* handle) { return handle ? HandleOf(Link(NodeOf(handle), 4)) : nullptr; }
u8* T5DDKH_GetSibling(u8* handle) { return handle ? HandleOf(Link(NodeOf(handle), 8)) : nullptr; }

u8* T5DDKH_FindBus(u8* db, const char* name) {
  u32 size = 0;
  u8* area = Area(db, &size);
  if (!area || !name) return nullptr;
  for (u32 i = 0; i < T5_Get16(area); ++i) {
    u8* drv = Driver(area, i);
    // The stored name may fill all 16 bytes without a terminator, hence strncmp; the length test
    // then rejects a longer name that merely shares the first 16 characters.
    if (HandlerOf(drv) && T5_Get32(drv + 24) && std::strncmp(reinterpret_cast<char*>(drv + 8), name, 16) == 0 &&
        std::strlen(name) <= 16)
      return area + T5_Get32(drv + 24) + kNode;
  }
  return nullptr;
}

u8* T5DDKH_GetDataPtr(u8* db, u8* handle, u8* locked) {
  const u8* def = T5DDKH_GetDef(handle);
  if (Kind(def) != T5DDK_VARIABLE) return nullptr;
  // Preset because the CT branch below never reports a lock.
  if (locked) *locked = 0;
  const u16 type = T5_Get16(def + 8);
  if (const u32 ct = T5_Get32(def + 12)) {
    // A CT offset must leave room for its variable inside the segment.
    const u32 seg = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
    // A string needs at least its capacity byte, length byte and terminator. For a 4-byte type in
    // a segment of 100 bytes, offset 96 passes and 97 gives null.
    const u32 need = type == T5C_STRING ? 3 : TypeWidth(type);
    return static_cast<u64>(ct) + need <= seg ? T5VM_Section(db, T5S_CT) + ct : nullptr;
  }
  return T5Tools_GetAnyParam(db, type, T5_Get16(def + 10), locked, nullptr);
}

u8* T5DDKH_GetVsiPtr(u8* db, u8* handle) {
  u8* p = T5DDKH_GetDataPtr(db, handle, nullptr);
  return p ? T5Map_GetVSIByData(db, p) : nullptr;
}

u32 T5DDKH_ReadVarAny(u8* db, u8* handle, u16 type, void* out) {
  if (!out) return 0;
  // Cleared before the lookup, so the typed readers below return 0 for a missing or unsuitable
  // variable.
  std::memset(out, 0, TypeWidth(type));
  u16 vt = 0;
  u8 locked = 0;
  const u8* p = VarOf(db, handle, &vt, &locked);
  if (!p || vt == T5C_STRING || type == T5C_STRING) return 0;
  T5VMCnv_ConvBin(out, p, type, vt);
  return 1;
}
u32 T5DDKH_ReadVarBool(u8* db, u8* handle) {
  u8 v = 0;
  T5DDKH_ReadVarAny(db, handle, T5C_BOOL, &v);
  return v;
}
i32 T5DDKH_ReadVarLong(u8* db, u8* handle) {
  i32 v = 0;
  T5DDKH_ReadVarAny(db, handle, T5C_DINT, &v);
  return v;
}
u32 T5DDKH_ReadVarDword(u8* db, u8* handle) {
  u32 v = 0;
  T5DDKH_ReadVarAny(db, handle, T5C_UDINT, &v);
  return v;
}
// Returns the bit pattern of the 32-bit real, not a converted integer: 1.0 reads as 0x3F800000.
u32 T5DDKH_ReadVarReal(u8* db, u8* handle) {
  u32 v = 0;
  T5DDKH_ReadVarAny(db, handle, T5C_REAL, &v);
  return v;
}
i64 T5DDKH_ReadVarLint(u8* db, u8* handle) {
  i64 v = 0;
  T5DDKH_ReadVarAny(db, handle, T5C_LINT, &v);
  return v;
}
u64 T5DDKH_ReadVarLreal(u8* db, u8* handle) {
  u64 v = 0;
  T5DDKH_ReadVarAny(db, handle, T5C_LREAL, &v);
  return v;
}
const char* T5DDKH_ReadVarString(u8* db, u8* handle) {
  u16 vt = 0;
  u8 locked = 0;
  u8* p = VarOf(db, handle, &vt, &locked);
  // Points into the variable itself, behind its capacity and length bytes, so later writes to the
  // variable show through it.
  return p && vt == T5C_STRING ? reinterpret_cast<const char*>(p + 2) : nullptr;
}

u32 T5DDKH_WriteVarAny(u8* db, u8* handle, u16 type, const void* value) {
  u16 vt = 0;
  u8 locked = 0;
  u8* p = VarOf(db, handle, &vt, &locked);
  // A locked variable keeps its value and the caller gets 0, the same answer as for a missing one.
  if (!p || !value || locked || vt == T5C_STRING || type == T5C_STRING) return 0;
  T5VMCnv_ConvBin(p, value, vt, type);
  return 1;
}
void T5DDKH_WriteVarBool(u8* db, u8* handle, u32 value) {
  const u8 v = value ? 1 : 0;
  T5DDKH_WriteVarAny(db, handle, T5C_BOOL, &v);
}
void T5DDKH_WriteVarLong(u8* db, u8* handle, i32 value) { T5DDKH_WriteVarAny(db, handle, T5C_DINT, &value); }
void T5DDKH_WriteVarDword(u8* db, u8* handle, u32 value) { T5DDKH_WriteVarAny(db, handle, T5C_UDINT, &value); }
void T5DDKH_WriteVarReal(u8* db, u8* handle, u32 bits) { T5DDKH_WriteVarAny(db, handle, T5C_REAL, &bits); }
void T5DDKH_WriteVarLint(u8* db, u8* handle, i64 value) { T5DDKH_WriteVarAny(db, handle, T5C_LINT, &value); }
void T5DDKH_WriteVarLreal(u8* db, u8* handle, u64 bits) { T5DDKH_WriteVarAny(db, handle, T5C_LREAL, &bits); }
void T5DDKH_WriteVarString(u8* db, u8* handle, const char* text, u32 length) {
  u16 vt = 0;
  u8 locked = 0;
  u8* p = VarOf(db, handle, &vt, &locked);
  if (!p || !text || locked || vt != T5C_STRING) return;
  // Cuts to the capacity in p[0]: 25 characters into a capacity of 20 store 20 and put the
  // terminator at p[22]. memmove allows the text to come from this same variable.
  const u32 n = length < p[0] ? length : p[0];
  std::memmove(p + 2, text, n);
  p[1] = static_cast<u8>(n);
  p[2 + n] = 0;
}

// ---------------------------------------------------------------------------
// Services.

void T5DDK_FormatFolder(char* path) {
  if (!path) return;
  size_t n = std::strlen(path);
  for (size_t i = 0; i < n; ++i)
    if (path[i] == '\\') path[i] = '/';
  while (n && path[n - 1] == '/') path[--n] = 0;
  if (n) path[n] = '/', path[n + 1] = 0;
}

u32 T5DDK_SetWorkFolder(const char* path) {
  // At most 254 characters, which leaves room for the added slash and the terminator in 256 bytes.
  if (!path || std::strlen(path) >= 255) return 0;
  std::strcpy(g_workFolder, path);
  T5DDK_FormatFolder(g_workFolder);
  return g_workFolder[0] ? 1 : 0;
}

u32 T5DDK_IsFile(char* out, const char* folder, const char* name, const char* extension) {
  char dir[256] = "";
  if (folder && std::strlen(folder) < 255) {
    std::strcpy(dir, folder);
    T5DDK_FormatFolder(dir);
  }
  // The caller's buffer must hold 256 bytes. The path is written even when the file does not
  // exist; an overlong folder is left out of it.
  std::snprintf(out, 256, "%s%s%s", dir, name ? name : "", extension ? extension : "");
  return T5File_Exist(out) ? 1 : 0;
}

u32 T5DDK_GetWorkFile(char* out, const char* name, const char* extension) {
  if (!name || !g_workFolder[0]) return 0;
  return T5DDK_IsFile(out, g_workFolder, name, extension);
}

u32 T5DDK_GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, u32 size,
                                  const char* file) {
  if (!out || size == 0) return 0;
  auto put = [&](const char* text) {
    const size_t n = text ? std::min<size_t>(std::strlen(text), size - 1) : 0;
    if (n) std::memcpy(out, text, n);
    out[n] = 0;
    return static_cast<u32>(n);
  };
  // The default goes in first, so each early return leaves it in the buffer with its length.
  u32 len = put(def);
  if (!section || !key || !file) return len;
  const u32 h = T5File_Open(file, false);
  if (!h) return len;
  const size_t sl = std::strlen(section), kl = std::strlen(key);
  bool inSection = false;
  char line[256];
  for (;;) {
    const u32 n = T5File_ReadLine(h, line, sizeof line);
    // An empty line also reads as length 0, so the end of the file has to be asked for separately.
    if (n == 0 && T5File_Eof(h)) break;
    if (!inSection) {
      inSection = line[0] == '[' && n >= sl + 2 && Iequal(line + 1, section, sl) && line[1 + sl] == ']';
      continue;
    }
    // The next section header ends the search, so a second section of the same name is not looked
    // at.
    if (line[0] == '[') break;
    // The key must start the line and be followed directly by the equals sign: "Port=1" matches
    // Port, "Port =1" does not.
    if (n > kl && Iequal(line, key, kl) && line[kl] == '=') {
      char* value = line + kl + 1;
      const size_t vl = std::strlen(value);
      if (vl && value[vl - 1] == '\r') value[vl - 1] = 0;
      len = put(value);
      break;
    }
  }
  T5File_Close(h);
  return len;
}

i32 T5DDK_GetPrivateProfileInt(const char* section, const char* key, i32 def, const char* file) {
  char text[256];
  // A missing or empty value gives the default, but text that is not a number gives 0 from strtol.
  if (!T5DDK_GetPrivateProfileString(section, key, "", text, sizeof text, file)) return def;
  return static_cast<i32>(std::strtol(text, nullptr, 10));
}

u32 T5DDK_GetPrivateProfileFlag(const char* section, const char* key, u32 def, const char* file) {
  char text[256];
  if (!T5DDK_GetPrivateProfileString(section, key, "", text, sizeof text, file)) return def;
  return Iequal(text, "1", 1) || (std::strlen(text) >= 4 && Iequal(text, "TRUE", 4)) ||
                 (std::strlen(text) >= 2 && Iequal(text, "ON", 2))
             ? 1
             : def;
}

u32 T5DDK_MacToString(const u8* mac, char* out) {
  std::snprintf(out, 18, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 1;
}

u32 T5DDK_StringToMac(const char* text, u8* mac) {
  if (!text || std::strlen(text) != 17) return 0;
  // Parsed into a local array first, so the caller's address stays unchanged when a later pair is
  // invalid.
  u8 out[6];
  for (u32 i = 0; i < 6; ++i) {
    const char* p = text + 3 * i;
    if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1]))) return 0;
    if (i < 5 && p[2] != ':' && p[2] != '-') return 0;
    // Relies on the isxdigit checks above: 'B' | 0x20 is 'b', and 'b' - 'a' + 10 is 11.
    auto nibble = [](char ch) { return static_cast<u8>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10); };
    out[i] = static_cast<u8>(nibble(p[0]) << 4 | nibble(p[1]));
  }
  std::memcpy(mac, out, 6);
  return 1;
}

i32 T5DDK_GetDeviceName(u32, char* out) {
  if (out) std::memset(out, 0, 4);
  return -1;
}

u32 T5DDK_CreateMutex() {
  g_mutex = 0;
  return 1;
}
void T5DDK_DeleteMutex() { g_mutex = 0; }
// Does not wait: a mutex already taken gives 0 at once, so callers have to check the result.
u32 T5DDK_TakeMutex() {
  if (g_mutex) return 0;
  g_mutex = 1;
  return 1;
}
u32 T5DDK_ReleaseMutex() {
  if (!g_mutex) return 0;
  g_mutex = 0;
  return 1;
}

void T5DDK_StrLower(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}
void T5DDK_StrUpper(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// Returns 1 for equal, unlike strcmp. Two null pointers count as equal, a single one does not.
u32 T5DDK_StrcmpNoCase(const char* a, const char* b) {
  if (!a && !b) return 1;
  if (!a || !b) return 0;
  const size_t n = std::strlen(a);
  return n == std::strlen(b) && Iequal(a, b, n) ? 1 : 0;
}

u32 T5DDK_StrStr(const char* text, const char* part, u32 caseSensitive) {
  if (!text || !part) return 0;
  if (caseSensitive) return std::strstr(text, part) ? 1 : 0;
  // The caseless search works on upper-case copies of 256 bytes, so longer texts answer 0 without
  // being searched.
  if (std::strlen(text) > 255 || std::strlen(part) >= 256) return 0;
  char t[256], p[256];
  std::strcpy(t, text);
  std::strcpy(p, part);
  T5DDK_StrUpper(t);
  T5DDK_StrUpper(p);
  return std::strstr(t, p) ? 1 : 0;
}

void T5DDK_SetTraceLevel(u8 level) { g_traceLevel = level; }
u8 T5DDK_GetTraceLevel() { return g_traceLevel; }

void T5DDK_LogTrace(u8 level, const char* format, ...) {
  if (level > g_traceLevel || !format) return;
  va_list args;
  va_start(args, format);
  Trace(format, args);
  va_end(args);
}

void T5DDK_Trace(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  Trace(format, args);
  va_end(args);
}
