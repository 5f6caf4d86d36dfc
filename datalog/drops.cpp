/*
 * Folds a run of dropped rows into two console lines. Drops_OneAs counts a row and speaks for the
 * first of a run; Drops_TellGapAs tells the run and sets untold back to 0, which makes the next
 * drop a first one again, while total runs on. The shorter pair passes the full-ring words.
 */
#include "datalog/drops.h"

#include <cstdio>
#include <cstring>

#include "core/console_note.h"

std::string Drops_StampText(const u16 t[6]) {
  char s[40];
  // The remainders hold the fields to their widths: a month of 113 prints as 13.
  std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", t[5] % 10000u, t[4] % 100u, t[3] % 100u, t[2] % 100u,
                t[1] % 100u, t[0] % 100u);
  return s;
}

namespace {
constexpr DropWords kRingFull{"dropped until the card takes rows again", "were dropped (the ring was full)", "dropped"};
}  // namespace

void Drops_OneAs(DropTally* t, const u16 now[6], const std::string& who, const std::string& why, const DropWords& words) {
  ++t->total;
  if (t->untold++ == 0) {
    std::memcpy(t->first, now, sizeof t->first);
    const std::string line = who + ": " + why + ": rows sampled from " + Drops_StampText(now) + " on are " + words.until;
    Console_Note(line.c_str());
  }
  // Written for the first row too, so a run of one has equal ends.
  std::memcpy(t->last, now, sizeof t->last);
}

void Drops_TellGapAs(DropTally* t, const std::string& who, const char* since, const DropWords& words) {
  if (!t->untold) return;
  const std::string line = who + ": " + std::to_string(t->untold) + " rows sampled from " + Drops_StampText(t->first) +
                           " to " + Drops_StampText(t->last) + " " + words.run + "; " + std::to_string(t->total) + " " +
                           words.total + " since " + since;
  Console_Note(line.c_str());
  t->untold = 0;
}

void Drops_One(DropTally* t, const u16 now[6], const std::string& who, const std::string& full) {
  Drops_OneAs(t, now, who, full, kRingFull);
}

void Drops_TellGap(DropTally* t, const std::string& who, const char* since) { Drops_TellGapAs(t, who, since, kRingFull); }
