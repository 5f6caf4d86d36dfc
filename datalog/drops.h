// Rows a full ring drops while the card does not take them: one rule for every
// writer of rows (data logs, trend files). Each dropped row is counted with its
// sampling time; the first of a gap is told on the console at once, and the whole
// gap (how many, sampled from when to when) once the ring takes rows again.
#pragma once
#include <string>

#include "core/types.h"

struct DropTally {
  u32 total;    // since the writer was set up
  u32 untold;   // of the gap not told yet
  u16 first[6], last[6];  // sampling time of the gap's first and last: second, minute, hour, day, month, year
};

// What a tally's lines say of its rows: how a run's first is told ("rows sampled from
// T on are <until>"), how the run ("N rows sampled from A to B <run>"), and the count
// since the writer was set up ("T <total> since ...").
struct DropWords {
  const char* until;
  const char* run;
  const char* total;
};

// "2026-03-14 09:26:53" of a stamp of second, minute, hour, day, month, year.
std::string Drops_StampText(const u16 t[6]);
// One row sampled at `now` dropped by `who` ("data log NAME"); `full` says what was
// full ("its ring is full (12 rows not yet written)").
void Drops_One(DropTally* t, const u16 now[6], const std::string& who, const std::string& full);
// The ring takes rows again: the gap told, with the count since `since` ("the table
// was loaded"); nothing when none was dropped.
void Drops_TellGap(DropTally* t, const std::string& who, const char* since);
// The same for rows not written for another reason, told in `words`.
void Drops_OneAs(DropTally* t, const u16 now[6], const std::string& who, const std::string& why, const DropWords& words);
void Drops_TellGapAs(DropTally* t, const std::string& who, const char* since, const DropWords& words);
