// Why a file service does not write a file the controller keeps, for the words both
// links' tools print: the status the IEC link's file services answer, which the
// programming link's file service gives as the value of its refusal (result 553).
#pragma once
#include <cstdint>

inline const char* KeptFileText(uint32_t why) {
  switch (why) {
    case 11:
      return "the runtime's code file is written only by a download (the runtime starts what item 0 holds): send "
             "the application with ieclink download";
    case 12:
      return "the IEC runtime keeps this file itself (its on-line change, download images, stopped values, retained "
             "values, log or information): use ieclink change, stop or download";
    case 13:
      return "the controller keeps this file (its stored program, registers or settings): change it with proglink "
             "(download, change, set)";
  }
  return nullptr;
}
