#include "datalog/drops.h"

#include <cstdio>
#include <cstring>

#include "core/console_note.h"

std::string Drops_StampText(const u16 t[6]) {
  char s[40];
  std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", t[5] % 10000u, t[4] % 100u, t[3] % 100u, t[2] % 100u,
                t[1] % 100u, t[0] % 100u);
  return s;
}

void Drops_One(DropTally* t, const u16 now[6], const std::string& who, const std::string& full) {
  ++t->total;
  if (t->untold++ == 0) {
    std::memcpy(t->first, now, sizeof t->first);
    const std::string line = who + ": " + full + ": rows sampled from " + Drops_StampText(now) +
                             " on are dropped until the card takes rows again";
    Console_Note(line.c_str());
  }
  std::memcpy(t->last, now, sizeof t->last);
}

void Drops_TellGap(DropTally* t, const std::string& who, const char* since) {
  if (!t->untold) return;
  const std::string line = who + ": " + std::to_string(t->untold) + " rows sampled from " + Drops_StampText(t->first) +
                           " to " + Drops_StampText(t->last) + " were dropped (the ring was full); " +
                           std::to_string(t->total) + " dropped since " + since;
  Console_Note(line.c_str());
  t->untold = 0;
}
