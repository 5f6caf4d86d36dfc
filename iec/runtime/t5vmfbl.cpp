// Function-block linking: the built-ins first, then PFB, then the add-on library.
#include "iec/runtime/t5vmfbl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "iec/library/t5pfb.h"
#include "iec/library/t5vars.h"
#include "iec/library/t5vmstfb.h"
#include "iec/runtime/t5bdll.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"

namespace {

// One list for the whole process, shared by all databases. A handler's place plus 1 is its handle,
// so entries must not be removed or reordered while a database holds handles.
std::vector<T5FbHandler>& Handles() {
  static std::vector<T5FbHandler> h;
  return h;
}

// 13 becomes 16, while 16 and 0 stay as they are. Sizing and linking both round this way, so their
// sums agree.
u32 Round8(u32 v) { return (v + 7u) & ~7u; }

// A data reference of a table entry, trusted only inside its section (a saved
// database is data): the pointer, or null for 0 or a reference outside.
u8* DataRef(u8* db, u32 section, u32 ref, u32 size = 0) {
  const u64 base = T5_Get32(T5VM_Rec(db, section));
  // Added in 64 bits so that a large reference cannot wrap. In a section at 1000 of 200 bytes,
  // reference 1100 with size 100 is accepted and size 101 gives null.
  if (ref < base || u64{ref} + size > base + T5VM_SectionSize(T5VM_Rec(db, section))) return nullptr;
  return db + ref;
}

// Entry layouts.
constexpr u32 kClassEntry = 36, kInstEntry = 20, kCustEntry = 24;

// Does no bounds test of its own; the caller has to keep i below the section's capacity.
u8* Entry(u8* db, u32 s, u32 size, u32 i) { return T5VM_Section(db, s) + size * i; }
u16 InUse(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 12); }
u16 Capacity(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 14); }
void SetInUse(u8* db, u32 s, u32 n) { T5_Set16(T5VM_Rec(db, s) + 12, static_cast<u16>(n)); }

// A 16-byte name of the image, cut to 15 characters and ended.
void ImageName(const T5CodeImage& c, u32 off, char out[17]) {
  // Clearing all 17 bytes first means that the name is ended however the copy stops: at a NUL,
  // after 16 bytes or at the end of the image.
  std::memset(out, 0, 17);
  for (u32 i = 0; i < 16 && off + i < c.size; ++i) {
    out[i] = static_cast<char>(c.data[off + i]);
    if (!out[i]) break;
  }
  out[16] = 0;
}

// Carries out one list command on one block. Results gather in the context, and a find command
// sets cont to 0 to stop the enumeration at its first match.
void Apply(u32 cmd, T5FblContext* ctx, const char* name, T5FbHandler h) {
  switch (cmd) {
    case T5FBL_COUNT: ++ctx->acc; break;
    case T5FBL_REGISTER: {
      u8* db = ctx->db;
      const u16 n = InUse(db, T5S_CLASSES);
      if (n >= Capacity(db, T5S_CLASSES)) break;  // a full table ignores further blocks
      // A class entry holds the name at 0, class size at 16, instance size at 20, handle at 24,
      // class data offset at 28, flags at 32 and the image's class number at 34. The last two
      // offsets and numbers are filled in by T5VMFbl_Link.
      u8* e = Entry(db, T5S_CLASSES, kClassEntry, n);
      std::memset(e, 0, kClassEntry);
      // At most 15 characters go into the cleared entry, so byte 15 stays 0 and ends the name.
      std::strncpy(reinterpret_cast<char*>(e), name, 15);
      T5_Set32(e + 16, Round8(h(T5FBCMD_SIZEOFCLASS, db, nullptr, nullptr, nullptr)));
      T5_Set32(e + 20, Round8(h(T5FBCMD_SIZEOFINSTANCE, db, nullptr, nullptr, nullptr)));
      T5_Set32(e + 24, T5VMFbl_HandleOf(h));
      // This nonzero flag is copied into linked instances and sets them apart from placeholders.
      T5_Set16(e + 32, 1);
      SetInUse(db, T5S_CLASSES, n + 1u);
      break;
    }
    case T5FBL_SIZE: ctx->acc += Round8(h(T5FBCMD_SIZEOFCLASS, ctx->db, nullptr, nullptr, nullptr)); break;
    case T5FBL_FINDSIZE: {
      // A nonzero id selects by identifier and ignores the name; only the low 16 bits of the
      // block's answer are compared.
      const bool match = ctx->id ? (h(T5FBCMD_GETID, ctx->db, nullptr, nullptr, nullptr) & 0xFFFF) == ctx->id
                                 : std::strcmp(name, ctx->name) == 0;
      if (match) {
        ctx->acc += Round8(h(T5FBCMD_SIZEOFINSTANCE, ctx->db, nullptr, nullptr, nullptr));
        ctx->cont = 0;
      }
      break;
    }
    case T5FBL_FINDPROC:
      if (std::strcmp(name, ctx->name) == 0) {
        ctx->found = h;
        ctx->cont = 0;
      }
      break;
    default: break;
  }
}


}  // namespace

u32 T5VMFbl_HandleOf(T5FbHandler h) {
  if (!h) return 0;
  auto& v = Handles();
  // Searching first gives a handler the same handle each time, so repeated linking does not
  // lengthen the list. Handles start at 1 because 0 stands for none.
  for (u32 i = 0; i < v.size(); ++i)
    if (v[i] == h) return i + 1;
  v.push_back(h);
  return static_cast<u32>(v.size());
}

T5FbHandler T5VMFbl_Handler(u32 handle) {
  const auto& v = Handles();
  // Both 0 and a number beyond the list give null, so callers must test the result before calling
  // it.
  return handle && handle <= v.size() ? v[handle - 1] : nullptr;
}

// Visits either the built-ins or the other two sources, never both in one call. Returns 0 when a
// find command stopped at a match and 1 when the whole pass ran through.
u32 T5VMFbl_List(u32 cmd, T5FblContext* ctx, u32 builtIns) {
  ctx->cont = 1;
  if (builtIns) {
    for (const T5BlockEntry& b : T5stfb_BuiltIns()) {
      Apply(cmd, ctx, b.name, b.proc);
      if (!ctx->cont) return 0;
    }
    return ctx->cont;
  }
  u32 id;
  for (u32 ok = T5Blocks_GetFirstID(&id); ok; ok = T5Blocks_GetNextID(&id)) {
    const char* name = T5Blocks_GetName(id);
    const T5FbHandler h = T5Blocks_GetProc(id);
    if (!name || !h) continue;
    Apply(cmd, ctx, name, h);
    if (!ctx->cont) return 0;
  }
  if (T5Bdll_StartEnumerate()) {
    // A match ends this loop through its condition instead of a return, so that the enumeration
    // started above is also stopped.
    for (u32 ok = T5Bdll_GetFirstID(&id); ok && ctx->cont; ok = T5Bdll_GetNextID(&id)) {
      const char* name = T5Bdll_GetName(id);
      const T5FbHandler h = T5Bdll_GetProc(id);
      if (name && h) Apply(cmd, ctx, name, h);
    }
    T5Bdll_StopEnumerate();
  }
  return ctx->cont;
}

// Counts every block that can be linked, whether or not the image uses it, because T5VMFbl_Link
// registers them all. Both passes add to the same acc.
u32 T5VMFbl_GetNbClass(const T5CodeImage&) {
  T5FblContext ctx;
  T5VMFbl_List(T5FBL_COUNT, &ctx, 1);
  T5VMFbl_List(T5FBL_COUNT, &ctx, 0);
  return ctx.acc;
}

u32 T5VMFbl_GetClassDataSize(const T5CodeImage&) {
  T5FblContext ctx;
  T5VMFbl_List(T5FBL_SIZE, &ctx, 1);
  // acc carries on from the built-ins, giving the room that T5VMFbl_Link needs to lay out the data
  // of all classes.
  T5VMFbl_List(T5FBL_SIZE, &ctx, 0);
  return ctx.acc;
}

namespace {

// Offset of the name of class number `num` in the image's class list; 0 when absent.
u32 ClassNameOf(const T5CodeImage& c, u16 num) {
  const u32 list = T5VMCode_Header(c, 4);
  if (!list) return 0;
  const u32 n = T5VMCode_U16(c, list + 2);
  for (u32 i = 0; i < n; ++i) {
    // An entry is 20 bytes after a 4-byte head: the class number, another word, then the 16-byte
    // name at 4.
    const u32 e = list + 4 + 20 * i;
    if (e + 20 > c.size) break;
    if (T5VMCode_U16(c, e) == num) return e + 4;
  }
  return 0;
}

// Instance size of one record: built-ins by identifier, others by name. A name
// that the built-ins also carry takes the built-in's size, as the link binds it.
u32 RecordSize(const T5CodeImage& c, u16 builtIn, u16 num) {
  T5FblContext ctx;
  if (builtIn) {
    ctx.id = num;
    T5VMFbl_List(T5FBL_FINDSIZE, &ctx, 1);
    return ctx.acc;
  }
  const u32 at = ClassNameOf(c, num);
  if (!at) return 0;
  ImageName(c, at, ctx.name);
  // Tests the stop, not the size, so a built-in whose instances need 0 bytes still counts as found
  // and is not looked up again elsewhere.
  if (T5VMFbl_List(T5FBL_FINDSIZE, &ctx, 1) == 0) return ctx.acc;
  T5VMFbl_List(T5FBL_FINDSIZE, &ctx, 0);
  return ctx.acc;
}

}  // namespace

u32 T5VMFbl_GetInstanceDataSizeExact(const T5CodeImage& c) {
  const u32 list = T5VMCode_Header(c, 7);
  if (!list) return 0;
  u64 total = 0;
  // Records of 8 bytes follow a 16-byte head, and class number 0 ends them. A record whose class
  // is not found adds nothing.
  for (u64 r = list + 16u; r + 8 <= c.size; r += 8) {
    const u16 num = T5VMCode_U16(c, static_cast<u32>(r + 2));
    if (num == 0) break;
    total += RecordSize(c, T5VMCode_U16(c, static_cast<u32>(r)), num);
  }
  return static_cast<u32>(std::min<u64>(total, 0xFFFFFFFFu));
}

u32 T5VMFbl_GetInstanceDataSize(const T5CodeImage& c) {
  const i32 wished = T5VMCode_GetWishedFBIRawSize(c);
  // A wish of 0 or below is ignored. With 480 bytes needed, a wish of 1024 gives 1024 and a wish
  // of -1 gives 480.
  return std::max(T5VMFbl_GetInstanceDataSizeExact(c), wished > 0 ? static_cast<u32>(wished) : 0u);
}

u32 T5VMFbl_Link(const T5CodeImage& c, u8* db) {
  // Registering appends at the in-use count, so it is reset first; otherwise a relink would add
  // the blocks a second time.
  SetInUse(db, T5S_CLASSES, 0);
  T5FblContext ctx;
  ctx.db = db;
  T5VMFbl_List(T5FBL_REGISTER, &ctx, 1);
  T5VMFbl_List(T5FBL_REGISTER, &ctx, 0);
  const u16 nb = InUse(db, T5S_CLASSES);
  if (const u32 list = T5VMCode_Header(c, 4)) {
    const u32 n = T5VMCode_U16(c, list + 2);
    for (u32 i = 0; i < n; ++i) {
      const u32 e = list + 4 + 20 * i;
      if (e + 20 > c.size) break;
      char name[17];
      ImageName(c, e + 4, name);
      bool found = false;
      // Stops at the first entry of that name. Built-ins were registered first, so they win over a
      // block of the same name from another source.
      for (u32 k = 0; k < nb && !found; ++k) {
        u8* ce = Entry(db, T5S_CLASSES, kClassEntry, k);
        if (std::strncmp(reinterpret_cast<const char*>(ce), name, 16) == 0) {
          // T5VMFbl_InitInstances finds an instance's class by this number, so linking has to come
          // before it.
          T5_Set16(ce + 34, T5VMCode_U16(c, e));
          found = true;
        }
      }
      // A class without a block is reported only if the entry's second word is nonzero.
      if (!found && T5VMCode_U16(c, e + 2)) T5VMLog_RegisterUnresolved(db, name);
    }
  }
  // Class data: each class its piece of section 14, in table order.
  const u32 base = T5_Get32(T5VM_Rec(db, T5S_CLASSDATA));
  const u32 room = T5VM_SectionSize(T5VM_Rec(db, T5S_CLASSDATA));
  u32 pos = 0;
  for (u32 k = 0; k < nb; ++k) {
    u8* ce = Entry(db, T5S_CLASSES, kClassEntry, k);
    const u32 size = T5_Get32(ce + 16);
    // A class that does not fit gets offset 0 and no INITCLASS call. pos stays put, so a smaller
    // class after it may still find room.
    if (pos + size > room) {
      T5_Set32(ce + 28, 0);
      continue;
    }
    T5_Set32(ce + 28, base + pos);
    pos += size;
    // pos has already moved on, so size is taken off again to reach the start of this class's
    // piece.
    if (const T5FbHandler h = T5VMFbl_Handler(T5_Get32(ce + 24))) h(T5FBCMD_INITCLASS, db, db + base + pos - size, nullptr, nullptr);
  }
  return 0;
}

u32 T5VMFbl_InitInstances(const T5CodeImage& c, u8* db, u32 initialise) {
  SetInUse(db, T5S_INSTANCES, 0);
  const u32 list = T5VMCode_Header(c, 7);
  if (!list) return 0;
  const u32 cap = Capacity(db, T5S_INSTANCES);
  const u16 nbClasses = InUse(db, T5S_CLASSES);
  const u32 base = T5_Get32(T5VM_Rec(db, T5S_INSTDATA));
  const u32 room = T5VM_SectionSize(T5VM_Rec(db, T5S_INSTDATA));
  u32 names = T5VMCode_ExtSlot(c, 22, 22);
  u32 pos = 0, k = 1;
  // Entry 0 stays unused, as instance numbers start at 1; a capacity of 5 therefore holds 4
  // instances.
  for (u64 r = list + 16u; r + 8 <= c.size && k < cap; r += 8, ++k) {
    const u16 num = T5VMCode_U16(c, static_cast<u32>(r + 2));
    if (num == 0) break;
    // The instance's name, when the image carries one that ends inside it.
    const char* name = nullptr;
    if (names && names < c.size) {
      const void* end = std::memchr(c.data + names, 0, c.size - names);
      // An empty or unended name leaves null here, and from then on the remaining instances have
      // no names either.
      if (end && c.data[names]) name = reinterpret_cast<const char*>(c.data + names);
    }
    u8* e = Entry(db, T5S_INSTANCES, kInstEntry, k);
    // A relink without initialisation keeps the keep-alive wish the instance gave.
    const u16 keepAlive = initialise ? 0 : (T5_Get16(e + 2) & 0x8000);
    // Has to follow the read of the keep-alive bit, which it would otherwise erase.
    std::memset(e, 0, kInstEntry);
    // nbClasses serves as the mark for not found, since valid positions lie below it.
    u32 cls = nbClasses;
    for (u32 i = 0; i < nbClasses; ++i)
      if (T5_Get16(Entry(db, T5S_CLASSES, kClassEntry, i) + 34) == num) {
        cls = i;
        break;
      }
    const u8* ce = cls < nbClasses ? Entry(db, T5S_CLASSES, kClassEntry, cls) : nullptr;
    const u32 size = ce ? T5_Get32(ce + 20) : 0;
    T5_Set32(e + 12, base + pos);
    // An instance entry holds the class position at 0, flags at 2, handle at 4, class data offset
    // at 8, instance data offset at 12 and a value of the image's record at 16.
    if (ce && pos + size <= room) {
      T5_Set16(e, static_cast<u16>(cls));
      T5_Set16(e + 2, static_cast<u16>(T5_Get16(ce + 32) | keepAlive));
      T5_Set32(e + 4, T5_Get32(ce + 24));
      T5_Set32(e + 8, T5_Get32(ce + 28));
      T5_Set32(e + 16, T5VMCode_U32(c, static_cast<u32>(r + 4)));
      const T5FbHandler h = T5VMFbl_Handler(T5_Get32(ce + 24));
      u8* cd = T5_Get32(ce + 28) ? db + T5_Get32(ce + 28) : nullptr;
      u8* id = db + base + pos;
      if (initialise && h) {
        // The data is zeroed before INITINSTANCE, then the name is given, and WANTKA is asked
        // last, of an instance already set up. Without `initialise` the existing data is left as
        // it is.
        std::memset(id, 0, size);
        h(T5FBCMD_INITINSTANCE, db, cd, id, nullptr);
        // The name travels in the operand pointer, so the handler has to cast it back to
        // characters.
        if (name) h(T5FBCMD_SETINSTANCENAME, db, cd, id, reinterpret_cast<const u16*>(name));
        if (h(T5FBCMD_WANTKA, db, cd, id, nullptr)) T5_Set16(e + 2, T5_Get16(e + 2) | 0x8000);
      }
      // Moves on only for linked instances, in the order of the image's records, so the same image
      // and the same block sizes give the same offsets on a relink.
      pos += size;
    } else {
      // Unknown class (or no room left for it): a placeholder, and the VM does not run.
      T5_Set32(e + 4, T5VMFbl_HandleOf(T5VMFbl_null));
      T5VM_SetState(db, T5VM_State(db) | 0x4000);
    }
    // Names lie back to back in the order of the instances, so each is skipped even when its class
    // is unknown.
    if (name) names += static_cast<u32>(std::strlen(name)) + 1;
    else names = 0;
  }
  SetInUse(db, T5S_INSTANCES, k - 1);
  return 0;
}

// Expects the entries already written by T5VMFbl_InitInstances. With 5 previous instances and 7
// now, 1 to 5 get HOTRESTART and 6 and 7 INITINSTANCE.
void T5VMFbl_InitNewInstances(u8* db, u32 previousCount) {
  const u32 n = InUse(db, T5S_INSTANCES);
  for (u32 k = 1; k <= n; ++k) {
    u8 *cd, *id;
    if (const T5FbHandler h = T5VMFbl_GetInstance(db, k, &cd, &id))
      h(k <= previousCount ? T5FBCMD_HOTRESTART : T5FBCMD_INITINSTANCE, db, cd, id, nullptr);
  }
}

u32 T5VMFbl_InitCustomFunctions(const T5CodeImage& c, u8* db) {
  SetInUse(db, T5S_CUSTOM, 0);
  const u32 list = T5VMCode_Header(c, 3);
  if (!list) return 0;
  const u32 cap = Capacity(db, T5S_CUSTOM);
  const u32 n = T5VMCode_U16(c, list + 2);
  u32 f = 1;
  // Function numbers start at 1 like instances, and f stops below the capacity.
  for (u32 i = 0; i < n && f + 1 <= cap; ++i, ++f) {
    const u32 at = list + 4 + 20 * i;
    if (at + 20 > c.size) break;
    u8* e = Entry(db, T5S_CUSTOM, kCustEntry, f);
    std::memset(e, 0, kCustEntry);
    // A fresh context for each function, so a handler found for the last one cannot be taken for
    // this one.
    T5FblContext ctx;
    ImageName(c, at + 4, ctx.name);
    std::memcpy(e, ctx.name, 16);
    // Searches only PFB and the add-on library; built-ins are not considered for custom functions.
    T5VMFbl_List(T5FBL_FINDPROC, &ctx, 0);
    if (ctx.found) {
      T5_Set32(e + 16, T5VMFbl_HandleOf(ctx.found));
      T5_Set16(e + 20, 1);
    } else {
      // The substitute keeps the entry callable and gives neutral results, while the name is
      // reported and state bit 0x4000 is set.
      T5_Set32(e + 16, T5VMFbl_HandleOf(T5VMFCust_null));
      T5VMLog_RegisterUnresolved(db, ctx.name);
      T5VM_SetState(db, T5VM_State(db) | 0x4000);
    }
  }
  SetInUse(db, T5S_CUSTOM, f - 1);
  return 0;
}

// Resolves instance k to its handler and data. The two outputs are written only on success, so
// callers must not use them after a null result.
T5FbHandler T5VMFbl_GetInstance(u8* db, u32 k, u8** classData, u8** instData) {
  if (k == 0 || k > InUse(db, T5S_INSTANCES) || k >= Capacity(db, T5S_INSTANCES)) return nullptr;
  const u8* e = Entry(db, T5S_INSTANCES, kInstEntry, k);
  const T5FbHandler h = T5VMFbl_Handler(T5_Get32(e + 4));
  if (!h) return nullptr;
  const u16 cls = T5_Get16(e);
  // The class position is checked against the table before it is used, and the size found there
  // makes the next step demand that the whole instance lies in its section.
  const u32 size = cls < std::min(InUse(db, T5S_CLASSES), Capacity(db, T5S_CLASSES))
                       ? T5_Get32(Entry(db, T5S_CLASSES, kClassEntry, cls) + 20)
                       : 0;
  u8* id = DataRef(db, T5S_INSTDATA, T5_Get32(e + 12), size);
  if (!id) return nullptr;
  *classData = DataRef(db, T5S_CLASSDATA, T5_Get32(e + 8));
  *instData = id;
  return h;
}

T5FbHandler T5VMFbl_GetCustomFunc(u8* db, u32 f) {
  if (f == 0 || f > InUse(db, T5S_CUSTOM) || f >= Capacity(db, T5S_CUSTOM)) return nullptr;
  return T5VMFbl_Handler(T5_Get32(Entry(db, T5S_CUSTOM, kCustEntry, f) + 16));
}

void T5VMFbl_KeepAlive(u8* db) {
  const u32 n = InUse(db, T5S_INSTANCES);
  for (u32 k = 1; k <= n; ++k) {
    // Set by T5VMFbl_InitInstances for instances that answered WANTKA with a nonzero value; the
    // others are skipped without a call.
    if (!(T5_Get16(Entry(db, T5S_INSTANCES, kInstEntry, k) + 2) & 0x8000)) continue;
    u8 *cd, *id;
    if (const T5FbHandler h = T5VMFbl_GetInstance(db, k, &cd, &id)) h(T5FBCMD_KEEPALIVE, db, cd, id, nullptr);
  }
}

// Instances leave before classes, because EXITINSTANCE is still handed the class data that
// EXITCLASS may give up.
void T5VMFbl_ShutDown(u8* db) {
  const u32 n = InUse(db, T5S_INSTANCES);
  for (u32 k = 1; k <= n; ++k) {
    u8 *cd, *id;
    if (const T5FbHandler h = T5VMFbl_GetInstance(db, k, &cd, &id)) h(T5FBCMD_EXITINSTANCE, db, cd, id, nullptr);
  }
  const u16 nb = std::min(InUse(db, T5S_CLASSES), Capacity(db, T5S_CLASSES));
  for (u32 i = 0; i < nb; ++i) {
    const u8* ce = Entry(db, T5S_CLASSES, kClassEntry, i);
    if (const T5FbHandler h = T5VMFbl_Handler(T5_Get32(ce + 24)))
      h(T5FBCMD_EXITCLASS, db, DataRef(db, T5S_CLASSDATA, T5_Get32(ce + 28)), nullptr, nullptr);
  }
}

u32 T5VMFbl_GetInstanceCount(u8* db, const char* className) {
  const u16 nb = std::min(InUse(db, T5S_CLASSES), Capacity(db, T5S_CLASSES));
  u32 cls = nb;
  // The loop ends at the first match, and cls == nb means that none was found. Stored names have
  // at most 15 characters, so a longer className matches nothing.
  for (u32 i = 0; i < nb && cls == nb; ++i)
    if (std::strncmp(reinterpret_cast<const char*>(Entry(db, T5S_CLASSES, kClassEntry, i)), className, 16) == 0)
      cls = i;
  if (cls == nb) return 0;
  u32 count = 0;
  const u32 n = InUse(db, T5S_INSTANCES);
  for (u32 k = 1; k <= n; ++k) {
    const u8* e = Entry(db, T5S_INSTANCES, kInstEntry, k);
    // Placeholders carry flags 0, so class position 0 of an unknown class is not counted.
    if (T5_Get16(e) == cls && (T5_Get16(e + 2) & 0x7FFF)) ++count;
  }
  return count;
}

// Handler of placeholder instances: it answers 1 to ACCEPTCT and does nothing for any other
// command, with sizes of 0.
u32 T5VMFbl_null(u32 cmd, u8*, u8*, u8*, const u16*) { return cmd == T5FBCMD_ACCEPTCT ? 1 : 0; }

u32 T5VMFCust_null(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd == T5FBCMD_ACCEPTCT) return 1;
  if (cmd != T5FBCMD_EXECUTE || !o) return 0;
  // The operand count N is the word before the operands; the result's type follows them.
  const u16 n = t5v::Op(o - 1, 0);
  if (n == 0) return 0;
  const u16 type = t5v::Op(o, n), res = t5v::Op(o, n - 1u);
  // Writes a zero or an empty string so that the program does not go on with an old result. A type
  // not listed leaves the variable unchanged.
  switch (type) {
    case T5C_BOOL: t5v::SetB(db, res, 0); break;
    // All bits zero is also 0.0 in floating point, so REAL can share the integer write, as LREAL
    // does below.
    case T5C_DINT: case T5C_REAL: t5v::SetD(db, res, 0); break;
    case T5C_TIME: t5v::SetT(db, res, 0); break;
    case T5C_STRING: T5VMStr_Empty(db, res); break;
    case T5C_INT: t5v::SetW(db, res, 0); break;
    case T5C_LINT: case T5C_LREAL: t5v::SetL(db, res, 0); break;
    default: break;
  }
  return 0;
}
