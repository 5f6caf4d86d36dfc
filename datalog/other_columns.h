// A file of other columns under a writer's name (a data log's hour or day file, a
// trend chart's): one rule for every writer of rows. The file is kept as it is and the
// rows go to the names "_1".."_99" behind it; when every one of them holds other
// columns too, the rows are not written under a header that does not name them: they
// are counted and told as rows a full ring drops are (datalog/drops.h). What a writer
// learnt of a name stands only while its volume is the one it looked at.
#pragma once
#include <cstddef>
#include <string>

#include "core/types.h"
#include "datalog/drops.h"

// Names "_1".."_99" behind a file of other columns.
constexpr u32 OTHER_COLUMNS_NAMES = 99;

// `base` (ending in a four-character extension such as ".csv") with "_N" before
// its extension, `base` itself for 0, into `out` of `cap` bytes.
void OtherColumns_Name(const char* base, u32 suffix, char* out, size_t cap);

// Said once for each name a writer's rows move to: `base` is kept, the rows go to `to`.
void OtherColumns_TellMoved(const std::string& who, const std::string& base, const std::string& to);

// A row sampled at `now` that no name of `base` takes: counted in `t`, the first of a
// run told at once.
void OtherColumns_NotWritten(DropTally* t, const u16 now[6], const std::string& who, const std::string& base);

// A name takes the writer's rows again: the run told, with the count since `since`.
void OtherColumns_TellRun(DropTally* t, const std::string& who, const char* since);

// The times the volume of `drive` was mounted: a writer that looked at a name on one
// count looks at it again on another (a card swapped, formatted).
u32 OtherColumns_Volume(int drive);
