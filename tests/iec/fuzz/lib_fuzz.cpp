// Fuzzing of the library's standard functions and blocks with operands, variable
// contents and string texts from the input, as a downloaded application gives
// them. Byte 0 picks the function or block, byte 1 the options (bit 0 an image
// with a CT segment, bit 1 instance initialisation first), then 32 operand
// words, then the texts of the four strings (40 bytes each), then the contents
// of the 8-, 16-, 32-, 64-bit, TIME and CT tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iec/library/t5builtin.h"
#include "iec/library/t5pfb.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"
#include "t5img/t5img.h"

namespace {

// Standard functions of the library (by number).
const u16 kFunctions[] = {40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  60,  61,  62,  80,  89,  90,  93,
                          94,  95,  104, 105, 113, 120, 121, 122, 123, 124, 125, 126, 134, 136, 137, 138, 139,
                          140, 141, 142, 143, 144, 145, 146, 147, 156, 159, 160, 171, 187, 188, 189, 190, 191,
                          192, 193, 196, 198, 220};
// Byte 0 picks by position, so inserting or moving an entry in these tables changes what an
// existing input runs.
const T5FbHandler kBuiltins[] = {
    T5stfb_SIG_GEN, T5stfb_HYSTER, T5stfb_AVERAGE, T5stfb_LIM_ALRM, T5stfb_INTEGRAL, T5stfb_DERIVATE,
    T5stfb_RAMP, T5stfb_AVERAGEL, T5stfb_CURVELIN, T5stfb_SURFLIN, T5stfb_HYSTERACC, T5stfb_STACKINT,
    T5stfb_UNPACK8, T5stfb_DTAT, T5stfb_FIFO, T5stfb_LIFO, T5stfb_ALARM_M, T5stfb_ALARM_A, T5stfb_ISFCSTEP,
    T5stfb_ISFCINITSTEP, T5stfb_DTCURDATETIME};
const char* const kBlocks[] = {
    "ARCOUNT", "ARFIND", "ARFILL", "ARMIN", "ARMAX", "ARSORT", "LIM", "SCALEINT", "SCALEREAL", "BITCLEAR", "BITSET",
    "BITTEST", "DAYSOFMONTH", "DAYSOFWEEK", "MONTHSOFYEAR", "STARTENDYEAR", "TIMEOFDAY", "FILL", "MULTIROT",
    "MULTISHIFT", "MVB", "ASCIITODINT", "ASCIITOINT", "ASCIITOREAL", "CMPSTRINGCONST", "CMPSTRINGVAR", "DINTTOASCII",
    "INTTOASCII", "REALTOASCII", "SETSTRING", "STRINGLEN", "STRINGLENA", "DEGTORAD", "RADTODEG", "STRINGCONCAT",
    "CHARASCIICODE", "DELETECHARS", "INSERTCHARS", "ASCIITOHEX", "HEXTOASCII", "CRC16", "STRINGFIND",
    "STRINGREPLACE", "STRINGLEFT", "STRINGMID", "STRINGRIGHT", "STRINGTOUARRAY", "UARRAYTOSTRING", "ABS", "SHL",
    "SHR", "ROL", "ROR", "NOT_MASK", "AND_MASK", "OR_MASK", "XOR_MASK", "SEL", "MOD", "SQRT", "CTU", "CTD",
    "R_CTU", "R_CTD"};
// One byte selects across all three tables, so their sum must stay within 256 or the last blocks
// are never reached.
constexpr size_t kNf = sizeof kFunctions / sizeof kFunctions[0];
constexpr size_t kNb = sizeof kBuiltins / sizeof kBuiltins[0];
constexpr size_t kNp = sizeof kBlocks / sizeof kBlocks[0];

std::vector<u8> Image(bool ct) {
  std::string t = "app F\nheap 2048\n";
  if (ct) t += "ct 512\n";
  const char* types[] = {"BOOL", "USINT", "INT", "DINT", "REAL", "LINT", "LREAL", "TIME"};
  for (const char* ty : types)
    for (int i = 0; i < 12; ++i) t += std::string("var ") + ty + std::to_string(i) + " " + ty + "\n";
  // The capacities are 5, 15, 25 and 35, all below the 40 bytes an input can supply, so texts
  // longer than their variable are tried too.
  for (int i = 0; i < 4; ++i) t += "var S" + std::to_string(i) + " STRING cap " + std::to_string(10 * i + 5) + "\n";
  t += "program P\nend\n";
  return T5Img_Assemble(t).image;
}

// The table ends at an entry with a null name. An unknown name gives null, and the caller then
// runs nothing.
T5FbHandler Find(const char* name) {
  for (const T5BlockEntry* e = PFB; e->name; ++e)
    if (std::strcmp(e->name, name) == 0) return e->proc;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only the two choice bytes and the 32 operand words are required; texts and table contents may
  // be short or absent.
  if (size < 2 + 64) return 0;
  const u8 flags = data[1];
  // The images are assembled once and only read afterwards, while the database is rebuilt for each
  // input so that no state carries over.
  static const std::vector<u8> plain = Image(false), withCt = Image(true);
  const std::vector<u8>& img = (flags & 1) ? withCt : plain;
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return 0;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  // The sizing table becomes the head of the database, and it has to be there before the links are
  // built and the image is loaded.
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) != 0) return 0;
  // The first two words are kept for a function's number and operand count; blocks get the
  // operands from ops + 2.
  u16 ops[34];
  std::memcpy(ops + 2, data + 2, 64);
  size_t at = 2 + 64;
  for (u32 s = 1; s <= 4; ++s) {
    // Taking the smaller of the two keeps the position from passing the end of the input; once it
    // is used up, n is 0.
    const size_t n = std::min<size_t>(40, size - at);
    T5VMStr_Force(db.data(), s, data + at, static_cast<u32>(n));
    at += n;
  }
  for (u32 s : {T5S_D8, T5S_D16, T5S_D32, T5S_D64, T5S_TIME, T5S_CT}) {
    const u32 room = T5VM_SectionSize(T5VM_Rec(db.data(), s));
    const size_t n = std::min<size_t>(room, size - at);
    if (n) std::memcpy(T5VM_Section(db.data(), s), data + at, n);
    at += n;
  }
  // With 56 functions and 21 built-ins, 60 gives built-in 4, T5stfb_INTEGRAL, and 80 gives block
  // 3, ARMIN.
  const size_t pick = data[0] % (kNf + kNb + kNp);
  if (pick < kNf) {
    ops[0] = kFunctions[pick];
    ops[1] = 32;
    // Repeated on the same database, so later runs work on what earlier ones left.
    for (int k = 0; k < 3; ++k) T5VMStf_Execute(db.data(), ops);
  } else {
    const T5FbHandler h = pick < kNf + kNb ? kBuiltins[pick - kNf] : Find(kBlocks[pick - kNf - kNb]);
    if (h) {
      // The handler states its own instance size; the 8 extra bytes keep the buffer from being
      // empty when that is 0. Without the initialisation option the block runs on an instance of
      // zeros.
      std::vector<u8> inst(h(T5FBCMD_SIZEOFINSTANCE, db.data(), nullptr, nullptr, nullptr) + 8u, 0);
      if (flags & 2) h(T5FBCMD_INITINSTANCE, db.data(), nullptr, inst.data(), nullptr);
      for (int k = 0; k < 3; ++k) {
        // The tick moves on by 1000 between runs, so blocks that measure time see it pass.
        T5_Set32(T5VM_Status(db.data()) + T5ST_TICK, 1000u * static_cast<u32>(k) + data[1]);
        h(T5FBCMD_EXECUTE, db.data(), nullptr, inst.data(), ops + 2);
      }
    }
  }
  T5VM_ShutDown(db.data(), nullptr);
  return 0;
}
