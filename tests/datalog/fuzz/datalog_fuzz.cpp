// Outside input of the alarm manager, the data logger and the recipes: a saved
// history image, the alarm record, the data-log block and recipe rows fed in
// 512-byte chunks. The first byte picks the kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "datalog/logger.h"
#include "datalog/recipe.h"
#include "platform/system.h"

namespace {

// One recipe by name, selector %R300: a signed column in %R310 and a text in %R320.
void FixedRecipeTable() {
  u8* p = recipe_tbl + 8;
  std::memset(recipe_tbl, 0, RECIPE_BL_SIZE);
  constexpr u32 R = 12, L = 48, I1 = 60, I2 = 112;
  LE_Put16(p + 2, 1);
  LE_Put32(p + 4, 8);
  LE_Put32(p + 8, R);
  p[R] = 1;
  LE_Put16(p + R + 4, 3);
  LE_Put32(p + R + 8, L);
  LE_Put32(p + R + 16, ADDR_R + 16 * 299);
  LE_Put32(p + R + 32, 170);
  LE_Put32(p + L + 4, I1);
  LE_Put32(p + L + 8, I2);
  p[I1 + 1] = 2;
  p[I1 + 2] = 8;
  p[I1 + 4] = 16;
  LE_Put32(p + I1 + 16, ADDR_R + 16 * 309);
  p[I2] = 1;
  p[I2 + 2] = 20;
  p[I2 + 4] = 8;
  LE_Put32(p + I2 + 16, ADDR_R + 16 * 319);
  std::memcpy(p + 170, "A:\\R.CSV", 9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const u8> body(data + 1, size - 1);
  if (data[0] % 5 == 4) {
    // Recipe rows over 512-byte chunks: the first line of the input names the row.
    FixedRecipeTable();
    RsSelector sel{};
    size_t n = 0;
    while (n < body.size() && n < 32 && body[n] != '\n') ++n;
    std::memcpy(sel.name, body.data(), n);
    sel.byNumber = n > 0 && body[0] == '#';
    sel.row = n > 1 ? body[1] : 0;
    char window[256];
    RsWindow w{0, 3, 0, window, sizeof window};
    for (u16 mode : {1, 2, 3, 4}) (void)RsParseFile(0, mode, sel, body, &w);
    // The popup's reads: a row's fields after the header's names, a page of names.
    RsWindow names{1, 2, 0, window, sizeof window, 1};
    (void)RsParseFile(0, 2, sel, body, &names);
    RsWindow page{static_cast<u16>(sel.row % 8), 4, 0, window, sizeof window};
    (void)RsParseFile(0, 3, sel, body, &page);
    std::string out;
    (void)RsRewriteFile(0, 5, sel, nullptr, body, &out);
    out.clear();
    (void)RsRewriteFile(0, 6, sel, "NEW,1,x", body, &out);
    // One column, a rename, several columns.
    for (const RsWindow& cols : {RsWindow{2, 1, 0, nullptr, 0}, RsWindow{0, 1, 0, nullptr, 0},
                                 RsWindow{1, 3, 0, nullptr, 0}}) {
      out.clear();
      (void)RsRewriteFile(0, 6, sel, "a,b\nc", body, &out, &cols);
    }
    return 0;
  }
  switch (data[0] % 5) {
    case 0: {
      std::vector<u8> image(ALRM_HIST_BYTES, 0);
      std::memcpy(image.data(), body.data(), std::min(body.size(), image.size()));
      (void)AlarmHistory_Check(image);
      break;
    }
    case 1: {
      AlarmConfig c;
      if (AlarmConfig_Decode(body, &c)) {
        // As the screen program's load does: the image's top is handed out afresh.
        SYS_InitBBR();
        ALRM_LoadProgram(body, body, false);
        ALRM_Init();
        ALRM_LoadProgram({}, {}, false);
      }
      break;
    }
    case 2: {
      static LogTable t;
      (void)LogTable_Decode(body, &t);
      break;
    }
    default: {
      // A recipe table payload (first half) and a file's rows (the rest).
      const size_t half = body.size() / 2;
      std::memset(recipe_tbl, 0, RECIPE_BL_SIZE);
      std::memcpy(recipe_tbl + 8, body.data(), std::min(half, static_cast<size_t>(RECIPE_BL_SIZE - 8)));
      if (RecipeTable_Check({recipe_tbl + 8, RECIPE_BL_SIZE - 8})) {
        char text[513];
        for (u16 col = 0; col < 4; ++col) {
          std::memset(text, 0, sizeof text);
          std::memcpy(text, body.data() + half, std::min<size_t>(body.size() - half, 512));
          RsColumn c{0, col, text, 1};
          RsLoadIngValue(c);
          RsSaveOneIngValue(c);
        }
      }
      break;
    }
  }
  return 0;
}
