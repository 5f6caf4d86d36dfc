// Recipe blocks of the controller block table: each posts a load or save of one
// recipe row, by name or by row number, to the recipe service and reports its
// progress in the low 16 bits of its status (65534 under way, 65533 busy, 1 done).
#include <string>

#include "datalog/recipe.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

enum class By { kString, kArray, kIndex };

// Names are cut to 32 characters by the service; longer texts are never looked at.
constexpr u32 kNameMax = 32;

u32 Recipe(u32 cmd, u8* db, const u16* o, u16 operation, By by) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  const u32 statusAt = by == By::kArray ? 4 : 3;
  u8* status = At(db, T5S_D32, 4, Op(o, statusAt));
  if (!status) return 0;
  const u32 number = D(db, Op(o, 1));
  T5RecipeParams p{};
  p.operation = operation;
  // A number beyond the table's range names no recipe.
  p.recipe = number > 0xFFFF ? 0xFFFF : static_cast<u16>(number);
  std::string name;
  if (by == By::kIndex) {
    const i32 index = I(db, Op(o, 2));
    p.byNumber = 1;
    p.row = index >= 1 && index <= 1023 ? static_cast<u16>(index) : 0;
  } else if (by == By::kString) {
    if (const u8* s = T5VMStr_Get(db, Op(o, 2))) name.assign(reinterpret_cast<const char*>(s + 2), s[1] < s[0] ? s[1] : s[0]);
  } else {
    const u32 count = D(db, Op(o, 3));
    const u32 len = count < kNameMax ? count : kNameMax;
    if (const u8* a = ArrayOf(db, 1, Op(o, 2), len)) name.assign(reinterpret_cast<const char*>(a), len);
  }
  if (name.size() > kNameMax) name.resize(kNameMax);
  p.name = name.c_str();
  const u32 before = T5_Get32(status);
  i16 st = static_cast<i16>(before & 0xFFFF);
  p.status = &st;
  p.identity = status;
  const u8 done = T5RecipeLadderBlock(p, B(db, Op(o, 0)) != 0);
  SetD(db, Op(o, statusAt), (before & 0xFFFF0000u) | static_cast<u16>(st));
  SetB(db, Op(o, statusAt + 1), done);
  return 0;
}

}  // namespace

u32 SAVERCPBYSTR(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Recipe(cmd, db, o, 1, By::kString); }
u32 SAVERCPBYSTR2(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Recipe(cmd, db, o, 1, By::kArray); }
u32 SAVERCPBYINDEX(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Recipe(cmd, db, o, 1, By::kIndex); }
u32 LOADRCPBYSTR(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Recipe(cmd, db, o, 0, By::kString); }
u32 LOADRCPBYSTR2(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Recipe(cmd, db, o, 0, By::kArray); }
u32 LOADRCPBYINDEX(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Recipe(cmd, db, o, 0, By::kIndex); }
