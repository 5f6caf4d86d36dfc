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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const u8> body(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::vector<u8> image(ALRM_HIST_BYTES, 0);
      std::memcpy(image.data(), body.data(), std::min(body.size(), image.size()));
      (void)AlarmHistory_Check(image);
      break;
    }
    case 1: {
      AlarmConfig c;
      if (AlarmConfig_Decode(body, &c)) {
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
