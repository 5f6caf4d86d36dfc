// Retained variables: one contiguous range per data class, written to the retain
// file at shutdown and read back at a cold start with the same layout stamp.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/console_note.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/storedfile.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5vm.h"
#include "platform/rootpath.h"

namespace {

// Retain record in the VM context: six range references, six u16 lengths,
// stamp, descriptor reference, CT reference and CT length.
constexpr u32 kRetRefs = 28, kRetLens = 52, kRetStamp = 64, kRetDesc = 68, kRetCt = 72, kRetCtLen = 76;

// File order: 8-bit, 16-bit, 32-bit, 64-bit, TIME, strings; descriptor items
// (count, first) and the section and width of each.
struct Range {
  u32 countAt, section, width;
};
constexpr Range kRanges[] = {{64, T5S_D8, 1}, {80, T5S_D16, 2}, {68, T5S_D32, 4},
                             {84, T5S_D64, 8}, {72, T5S_TIME, 4}, {76, T5S_STRPTR, 0}};

u8* Ctx(u8* db) { return T5VM_Section(db, T5S_CONTEXT); }

struct Part {
  u8* p;
  u32 len;
};

std::vector<Part> Parts(u8* db) {
  std::vector<Part> out;
  u8* ctx = Ctx(db);
  for (u32 k = 0; k < 6; ++k) {
    const u32 len = T5_Get16(ctx + kRetLens + 2 * k);
    u8* p = T5VM_Ref(db, T5_Get32(ctx + kRetRefs + 4 * k));
    if (len && p) out.push_back({p, len});
  }
  const u32 ctLen = T5_Get32(ctx + kRetCtLen);
  u8* ct = T5VM_Ref(db, T5_Get32(ctx + kRetCt));
  if (ctLen && ct) out.push_back({ct, ctLen});
  return out;
}

}  // namespace

u32 T5VMWarm_PrepareData(const T5CodeImage& c, u8* db) {
  u8* ctx = Ctx(db);
  std::memset(ctx + kRetRefs, 0, 52);
  const u32 d = T5VMCode_GetInitSlot(c, 9);
  if (!d) return 0;
  T5_Set32(ctx + kRetDesc, T5REF_CODE | d);
  T5_Set32(ctx + kRetStamp, T5VMCode_U32(c, d + 88));
  for (u32 k = 0; k < 6; ++k) {
    const Range& r = kRanges[k];
    const u32 count = T5VMCode_U16(c, d + r.countAt);
    const u32 first = T5VMCode_U16(c, d + r.countAt + 2);
    const u32 nb = T5_Get16(T5VM_Rec(db, r.section) + 14);
    // A range outside its table is not retained rather than read or written past it.
    if (count == 0 || first == 0 || first + count > nb) continue;
    u64 len;
    u32 ref;
    if (r.width) {
      ref = T5_Get32(T5VM_Rec(db, r.section)) + first * r.width;
      len = static_cast<u64>(count) * r.width;
    } else {
      u8* ptrs = T5VM_Section(db, T5S_STRPTR);
      ref = T5_Get32(ptrs + 4 * first);
      len = 0;
      for (u32 i = first; i < first + count; ++i) {
        const u8* s = T5VM_Ref(db, T5_Get32(ptrs + 4 * i));
        if (s) len += s[0] + 3u;
      }
      if (!ref) continue;
    }
    if (len > 0xFFFF) continue;
    T5_Set32(ctx + kRetRefs + 4 * k, ref);
    T5_Set16(ctx + kRetLens + 2 * k, static_cast<u16>(len));
  }
  if (T5VMCode_ExtVersion(c) > 10) {
    const u32 len = T5VMCode_U32(c, d + 92), off = T5VMCode_U32(c, d + 96);
    const u32 ctSize = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
    if (len && static_cast<u64>(off) + len <= ctSize) {
      T5_Set32(ctx + kRetCt, T5_Get32(T5VM_Rec(db, T5S_CT)) + off);
      T5_Set32(ctx + kRetCtLen, len);
    }
  }
  return 0;
}

namespace {

// Trailer behind the ranges: mark, CRC-16 of everything before it, and its complement.
// A reader that knows only the stamp and the ranges reads past it.
constexpr u8 kTrailerMark[4] = {'T', '5', 'R', 'C'};
constexpr u32 kTrailer = 8;

// The trailer's check of a whole file: true when it holds or the file has none.
bool TrailerHolds(std::span<const u8> data, bool* carries) {
  *carries = data.size() >= 4 + kTrailer && std::memcmp(&data[data.size() - kTrailer], kTrailerMark, 4) == 0;
  if (!*carries) return true;
  const size_t payload = data.size() - kTrailer;
  const u16 crc = crc16(data.data(), static_cast<u32>(payload));
  const u16 got = T5_Get16(&data[payload + 4]), inv = T5_Get16(&data[payload + 6]);
  return got == crc && static_cast<u16>(~inv) == crc;
}

}  // namespace

size_t T5VMWarm_FileMax() { return 4 + 6 * size_t{0xFFFF} + T5DB_MAX_SIZE + kTrailer; }

std::string T5VMWarm_FileCheck(std::span<const u8> data) {
  if (data.size() < 4) return "is cut short (" + std::to_string(data.size()) + " bytes)";
  bool carries = false;
  return TrailerHolds(data, &carries) ? "" : "is damaged (checksum)";
}

bool T5VMWarm_HasRetained(u8* db) { return db && !Parts(db).empty(); }

u32 T5VMWarm_Fits(u8* db, std::span<const u8> data, std::string* what) {
  // A file that carries its check must pass it, whatever its stamp.
  bool checked = false;
  if (!TrailerHolds(data, &checked)) return *what = "is damaged (checksum)", 1;
  const size_t payload = checked ? data.size() - kTrailer : data.size();
  // Another layout: the file is not for this application, and the next stop rewrites it.
  const u32 fileStamp = data.size() >= 4 ? T5_Get32(data.data()) : 0, stamp = T5_Get32(Ctx(db) + kRetStamp);
  if (data.size() < 4 || fileStamp != stamp) {
    *what = "is for another application (layout " + std::to_string(fileStamp) + ", this one " + std::to_string(stamp) + ")";
    return 2;
  }
  u64 want = 4;
  for (const Part& p : Parts(db)) want += p.len;
  // A file without its check that holds fewer values than the application keeps was
  // cut (a file of the form before the check is never shorter).
  if (payload < want || (checked && payload != want)) {
    char text[96];
    std::snprintf(text, sizeof text, "%s (%zu bytes of values for %llu)", payload < want ? "is cut short" : "does not fit",
                  payload - 4, static_cast<unsigned long long>(want - 4));
    return *what = text, 1;
  }
  return 0;
}

u32 T5VMWarm_Load(u8* db, const char* file, const char* keep, std::string* why, const char* shown) {
  if (!shown) shown = file;
  auto Damaged = [&](const std::string& what) {
    char text[256];
    std::snprintf(text, sizeof text, "retain file %s %s: %s", shown, what.c_str(), keep);
    T5EVSTRACE("%s", text);
    Console_Note(text);
    if (why) *why = std::string(shown) + " " + what;
  };
  if (!file || !*file) return 1;
  FILE* f = IecView_OpenRead(file, T5VMWarm_FileMax());
  if (!f) return 1;
  std::vector<u8> data;
  u8 block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) data.insert(data.end(), block, block + n);
  const bool readFailed = std::ferror(f) != 0;
  std::fclose(f);
  const u32 fileStamp = data.size() >= 4 ? T5_Get32(data.data()) : 0, stamp = T5_Get32(Ctx(db) + kRetStamp);
  std::printf("dwCrcFile is %d and pRetain->dwCrc is %d\n", static_cast<int>(fileStamp), static_cast<int>(stamp));
  if (readFailed) return Damaged("cannot be read"), 1;
  std::string what;
  const u32 fits = T5VMWarm_Fits(db, data, &what);
  if (fits == 1) return Damaged(what), 1;
  if (fits == 2) {
    if (why) *why = std::string(shown) + " " + what;
    return 2;
  }
  size_t at = 4;
  for (const Part& p : Parts(db)) {
    std::memcpy(p.p, data.data() + at, p.len);
    at += p.len;
  }
  return 0;
}

void T5VMWarm_ShutDown(u8* db, const char* file) {
  if (!file || !*file) return;
  if (Parts(db).empty()) {
    IecView_Remove(file);
    return;
  }
  T5VMWarm_SaveToFile(db, file);
}

u32 T5VMWarm_SaveToFile(u8* db, const char* file) {
  if (!file || !*file) return 0;
  std::vector<u8> out(4);
  T5_Set32(out.data(), T5_Get32(Ctx(db) + kRetStamp));
  for (const Part& p : Parts(db)) out.insert(out.end(), p.p, p.p + p.len);
  const u16 crc = crc16(out.data(), static_cast<u32>(out.size()));
  out.insert(out.end(), kTrailerMark, kTrailerMark + 4);
  out.resize(out.size() + 4);
  T5_Set16(&out[out.size() - 4], crc);
  T5_Set16(&out[out.size() - 2], static_cast<u16>(~crc));
  // Written aside and renamed, so a failed write keeps the previous file; the failure is traced.
  if (IecView_Save(file, out)) return 1;
  T5EVSTRACE("cannot write retain file %s", file);
  return 0;
}

u32 T5VMWarm_LoadFromFile(u8* db, const char* file) { return T5VMWarm_Load(db, file) == 0 ? 1 : 0; }
