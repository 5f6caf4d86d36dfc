// Fuzzing of the controller's own blocks with operands and variable contents from
// the input, as a downloaded application gives them. Byte 0 picks the block,
// byte 1 the options (bit 0 an image with a CT segment, bit 1 instance
// initialisation first, bit 2 the rest also as the screen program's text tables),
// then 32 operand words, then the contents of the 8-, 16-, 32- and 64-bit tables.
// The services answer as they do without their later parts (no card, no port).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/dpram.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "datalog/recipe.h"
#include "iec/library/t5pfb.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmfbl.h"
#include "ladder/file.h"
#include "support/fuzz_root.h"
#include "t5img/t5img.h"

namespace {

const char* const kBlocks[] = {
    "SETPID", "SETPID_R", "SETPIDMAN", "SETPIDMAN_R", "GETPIDMAN", "PID_IND", "PID_ISA", "PID_IND_AUTO",
    "PID_ISA_AUTO", "PID_IND_R", "PID_ISA_R", "PID_IND_AUTO_R", "PID_ISA_AUTO_R", "READ_CF", "READ_CF2", "WRITE_CF",
    "WRITE_CF2", "COPY_CF", "DELETE_CF", "RENAME_CF", "SAVERCPBYSTR", "SAVERCPBYINDEX", "SAVERCPBYSTR2",
    "LOADRCPBYSTR", "LOADRCPBYINDEX", "LOADRCPBYSTR2", "KEYPRESS", "TEXTTABLE", "SUNPOS", "OPENCOMM", "OPENCOMMREG",
    "CLOSECOMM", "SENDCOMM", "RCVCOMM", "MODEMSENDINIT", "MODEMAUTODIAL", "MODEMAUTOANSWER", "GPRSCONNECT",
    "GPRSCONNECTS", "MODBUSMAPSLAVE", "MODBUSMAPEXTEND", "MODBUSDOREQUEST", "OLDUSERSMASTER", "CANOPENGETLOCID",
    "CANOPENGETSTATE", "CANOPENSETNMT", "CANOPENSDOREAD", "CANOPENSDOWRITE", "CANOPENRCEMC", "CANOPENRCEMCDEV",
    "CHANGESCREEN", "FORCESCREEN", "ALARM"};
constexpr size_t kCount = sizeof kBlocks / sizeof kBlocks[0];

// Variables of every class; the instance of the largest block gives the instance room.
std::vector<u8> Image(bool ct) {
  std::string t = "app F\nclass COPY_CF\ninstance I COPY_CF\n";
  if (ct) t += "ct 256\n";
  const char* types[] = {"BOOL", "USINT", "INT", "DINT", "REAL", "LINT", "LREAL", "TIME"};
  for (const char* ty : types)
    for (int i = 0; i < 12; ++i) t += std::string("var ") + ty + std::to_string(i) + " " + ty + "\n";
  for (int i = 0; i < 4; ++i) t += "var S" + std::to_string(i) + " STRING cap 40 = \"A:\\\\N" + std::to_string(i) + "\"\n";
  t += "program P\nend\n";
  return T5Img_Assemble(t).image;
}

T5FbHandler Find(const char* name) {
  for (const T5BlockEntry* e = PFB; e->name; ++e)
    if (std::strcmp(e->name, name) == 0) return e->proc;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    FuzzRoot_Make("pfbfuzz");
    Dpram_Init();
    return true;
  }();
  (void)once;
  if (size < 2 + 64) return 0;
  const T5FbHandler h = Find(kBlocks[data[0] % kCount]);
  const u8 flags = data[1];
  if (!h) return 0;
  static const std::vector<u8> plain = Image(false), withCt = Image(true);
  const std::vector<u8>& img = (flags & 1) ? withCt : plain;
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return 0;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) != 0) return 0;
  u16 ops[32];
  std::memcpy(ops, data + 2, sizeof ops);
  size_t at = 2 + sizeof ops;
  for (u32 s : {T5S_D8, T5S_D16, T5S_D32, T5S_D64, T5S_CT}) {
    const u32 room = T5VM_SectionSize(T5VM_Rec(db.data(), s));
    const size_t n = std::min<size_t>(room, size - at);
    if (n) std::memcpy(T5VM_Section(db.data(), s), data + at, n);
    at += n;
  }
  if ((flags & 4) && at < size) {
    const size_t n = std::min<size_t>(size - at, 4096);
    std::memcpy(text_table_bl + BLK_HDR, data + at, n);
    LE_Put32(text_table_bl + 4, static_cast<u32>(n));
    pPGM_TextTables = text_table_bl + BLK_HDR;
  }
  u8* inst = T5VM_Section(db.data(), T5S_INSTDATA);
  if (h(T5FBCMD_SIZEOFINSTANCE, db.data(), nullptr, nullptr, nullptr) <= 294) {
    if (flags & 2) h(T5FBCMD_INITINSTANCE, db.data(), nullptr, inst, nullptr);
    for (int k = 0; k < 3; ++k) h(T5FBCMD_EXECUTE, db.data(), nullptr, inst, ops);
  }
  pPGM_TextTables = nullptr;
  FileStatus[0] = 0;
  Recipe_Reset();
  T5VM_ShutDown(db.data(), nullptr);
  return 0;
}
