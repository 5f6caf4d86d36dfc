// The data-log block (item 22) and the recipe table (item 25) as readable text and
// back. Registers are names as the ladder assembler reads them (%R1, %M3, @0x8000).
//
// Data log:
//   enable %M1                 optional: logging only while this bit is on
//   status %R400               optional: medium status and use, 32 bits
//   log name=TEMPS folder=A:\LOGS period=5 [minutes] [trigger=%M2] [status=%R410]
//       [date=0..11] [time=0..3]
//   var %R1 int16 Temp1        register, type, column name (types below)
// Types: bit bin16 int16 int32 uint16 uint32 hex16 text real ip date time lreal.
//
// Recipes:
//   recipe name=CAKE file=A:\RECIPES\CAKE.CSV select=%R300 [by-number]
//   column kind=numeric|text|time|enum reg=%R310 [format=1] [width=8] [digits=0]
//       [bits=16] [low=0] [high=0] [dlow=0] [dhigh=0] [unit=kg] [hidden] [keep]
//   low/high are the field's limits (both 0: none; an enum column's text table offset
//   is high), dlow/dhigh a double real's (format 15), `keep` makes the column
//   editable in the recipe popup; the popup shows the file's header line as the
//   ingredients' names.
// Lines starting with '#' are comments. The items are payloads: offsets count from
// the payload's start (the controller writes the 8-byte header in front).
#pragma once
#include <string>

#include "tools/blocks/audio_block.h"

namespace blocks {

bool DatalogFromText(const std::string& text, Bytes* item, std::string* error);
bool DatalogToText(const Bytes& item, std::string* text, std::string* error);
bool RecipeFromText(const std::string& text, Bytes* item, std::string* error);
bool RecipeToText(const Bytes& item, std::string* text, std::string* error);

}  // namespace blocks
