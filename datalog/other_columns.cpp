/*
 * Builds the numbered names that take a writer's rows when the file under its own name holds other
 * columns, and words the messages about it. A move goes to the console at once; rows that no name
 * takes go through the caller's DropTally.
 */
#include "datalog/other_columns.h"

#include <cstdio>
#include <cstring>

#include "core/console_note.h"
#include "platform/fx_api.h"

namespace {
constexpr DropWords kNoName{"not written while none of these names is free",
                            "were not written (every name of their file held other columns)", "not written"};
}  // namespace

void OtherColumns_Name(const char* base, u32 suffix, char* out, size_t cap) {
  if (!cap) return;
  std::snprintf(out, cap, "%s", base);
  const size_t n = std::strlen(out);
  // The suffix goes in before the last four characters: "/a.csv" with 7 gives "/a_7.csv". When n +
  // 4 does not stay below cap, `out` keeps the name without a suffix.
  if (suffix && n >= 4 && n + 4 < cap) std::snprintf(out + n - 4, cap - (n - 4), "_%u%s", suffix, base + n - 4);
}

void OtherColumns_TellMoved(const std::string& who, const std::string& base, const std::string& to) {
  const std::string line =
      who + ": " + base + " holds other columns and is kept as it is; the rows of these columns go to " + to;
  Console_Note(line.c_str());
}

void OtherColumns_NotWritten(DropTally* t, const u16 now[6], const std::string& who, const std::string& base) {
  char last[512];
  OtherColumns_Name(base.c_str(), OTHER_COLUMNS_NAMES, last, sizeof last);
  Drops_OneAs(t, now, who, base + " and the names after it up to " + last + " hold other columns and are kept", kNoName);
}

void OtherColumns_TellRun(DropTally* t, const std::string& who, const char* since) {
  Drops_TellGapAs(t, who, since, kNoName);
}

u32 OtherColumns_Volume(int drive) { return Fx_Mounts(drive); }
