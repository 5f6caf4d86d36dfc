// Fuzzing of program code: the input is the code of the main program (and of a
// sub-program and the debugger's execution buffer) of a fixed application with
// variables of every class, steps, transitions, an address table and a CT
// segment. Byte 0 chooses where the address-table entries point and what else runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmtic.h"
#include "t5img/t5img.h"

namespace {

constexpr u32 kMainWords = 1024, kSubWords = 128;

const std::vector<u8>& Template() {
  static const std::vector<u8> img = [] {
    std::string t = "app F\nsteps 4\ntransitions 4\nxv 4\ntimers 4\nct 64\nstack 4\n";
    const char* types[] = {"BOOL", "INT", "DINT", "REAL", "LINT", "LREAL", "TIME", "STRING", "USINT", "UDINT"};
    for (const char* ty : types)
      for (int i = 0; i < 4; ++i) t += std::string("var ") + ty + std::to_string(i) + " " + ty + " = " +
                                       (std::string(ty) == "STRING" ? "\"ab\"" : std::string(ty) == "BOOL" ? "1" : "3") + "\n";
    t += "program Main\n";
    for (u32 i = 0; i < kMainWords; ++i) t += " word 68\n";
    t += "end\nprogram Sub mode 2\n";
    for (u32 i = 0; i < kSubWords; ++i) t += " word 68\n";
    t += "end\nprogram Chart mode 1\n word 68\nend\ntask Main Main Chart\n";
    return T5Img_Assemble(t).image;
  }();
  return img;
}

u32 CodeOf(const std::vector<u8>& img, u32 p) {
  const u32 list = T5_Get32(img.data() + 56);
  return T5_Get32(img.data() + list + 12 * p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 flags = data[0];
  ++data, --size;
  std::vector<u8> img = Template();
  const size_t main = std::min<size_t>(size, 2 * kMainWords);
  std::memcpy(img.data() + CodeOf(img, 0), data, main);
  if (size > main) std::memcpy(img.data() + CodeOf(img, 1), data + main, std::min<size_t>(size - main, 2 * kSubWords));
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return 0;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) != 0) return 0;
  T5VMTic_SetBudget(20000);
  // Address-table entries: variables, or (flag bit 1) places no access may reach.
  u8* xv = T5VM_Section(db.data(), 26);
  const u32 d32 = T5_Get32(T5VM_Rec(db.data(), T5S_D32)), strs = T5_Get32(T5VM_Rec(db.data(), T5S_STRBUF));
  const u32 targets[] = {d32 + 4, strs, (flags & 2) ? 0u : d32 + 8, (flags & 2) ? T5_Get32(T5VM_Rec(db.data(), T5S_PRG)) : d32};
  for (u32 k = 0; k < 4; ++k) T5_Set32(xv + 4 * (k + 1), targets[k]);
  if ((flags & 1) && size >= 2) {
    std::vector<u16> words(std::min<size_t>(size / 2, 512));
    std::memcpy(words.data(), data, 2 * words.size());
    T5VMPrg_PostExecBuffer(db.data(), words.data(), static_cast<u32>(words.size()));
  }
  if (flags & 4) T5VMPrg_SetBreakpoint(db.data(), 65535, flags >> 4, T5BRK_ONESHOT);
  for (u32 tick : {100u, 200u, 86399990u, 5u}) {
    T5VM_Cycle(db.data(), tick);
    if (flags & 8) T5VM_SetState(db.data(), static_cast<u16>(T5VM_State(db.data()) | T5STATE_RUN));
  }
  T5VM_ShutDown(db.data(), nullptr);
  T5VMTic_SetBudget(0);
  return 0;
}
