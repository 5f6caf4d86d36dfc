// Recipes: named rows of ingredient values in comma-separated files on the card,
// described by the downloaded recipe table (item 25). The step machines run in
// the card manager's loop; screens, the ladder and the IEC blocks post requests.
#pragma once
#include <span>
#include <string>

#include "core/types.h"

// ---------------------------------------------------------------- the table

// Byte offset of recipe r's record in the table payload, or -1 (bad index or a
// record that leaves the block).
i64 RecipeRecord(u32 recipe);
// 1 when the index is valid. Mode 1: `name` receives the display name; mode 0: the
// selector register's value (its text, or "%d" of its word; "None" for empty or 0;
// an unusable register gives "" and 0). `path` receives the file path. `name`
// holds at least 33 bytes.
int GetRecipeNamePath(u32 recipe, char* name, const char** path, int mode);
// Ingredients of a recipe (columns less the name column); 0 for a bad index.
u16 RecipeUpdateIngCount(u32 recipe);
// A table is usable when every record and ingredient record lies inside it.
bool RecipeTable_Check(std::span<const u8> payload);

// One column of one recipe, and a text.
struct RsColumn {
  u16 recipe;
  u16 column;   // 0 = the name column
  char* text;   // in/out text (at least 513 bytes for RsSaveOneIngValue)
  u8 toRegister;
};
int RsLoadEngUnitString(const RsColumn& req, char* out, u32 cap);

// The field record the value editors work on (minimal local form).
// STAND-IN: the field editors' record (FLD_*), void RsCallFLDEdit(FldRecord*, ...)
// and RsCallFLDUpdate come with the screen fields; this record carries what the
// recipe column gives them.
struct RsField {
  u8 type;      // 0..5 numeric, 6 text, 7 enumerated, 10 IP, 11 time, 15 double
  u8 width;
  u8 digits;
  u8 hidden;    // 128 when shown hidden
  u32 lo, hi;   // the column's two limit words
  double dlo, dhi;
  char value[513];
  u16 length;
};
int RsLoadFCB(RsField* f, const RsColumn& req, const char* value);
// A text column takes the comma key only with shift held (else 4); 0 otherwise.
int RsCallFLDEdit(RsField* f, const RsColumn& req, u16 key, bool shift);
int RsCallFLDUpdate(RsField* f, const RsColumn& req);
// Converts req.text into the column's register: 1 on success.
int RsLoadIngValue(const RsColumn& req);
// The column's register value as file text into req.text: 1 while 512 or shorter.
int RsSaveOneIngValue(const RsColumn& req);

// ---------------------------------------------------------------- the files

struct RsSelector {
  char name[33];
  u16 row;        // 0-based row number
  u8 byNumber;
};
struct RsWindow {
  u16 first, count;  // columns
  u16 read;          // out: fields copied
  char* text;        // fields, each terminated
  u32 cap;
};
// One step each; -2 while busy, else the final status (0 ok, -5, 8, 10, 11, 86, card).
i16 RsReadFileCmd(u32 recipe, const char* path, u16 mode, const RsSelector* sel, RsWindow* window);
i16 RsWriteFileCmd(u32 recipe, const char* path, u16 mode, const RsSelector* sel, const char* row);

// The row parsers over a whole file's bytes, fed in 512-byte chunks as the step
// machines feed them (tests and the fuzzer): the status the machine would report;
// the rewrite's output goes to *out.
i16 RsParseFile(u32 recipe, u16 mode, const RsSelector& sel, std::span<const u8> file, RsWindow* window);
i16 RsRewriteFile(u32 recipe, u16 mode, const RsSelector& sel, const char* row, std::span<const u8> file,
                  std::string* out);

// ---------------------------------------------------------------- the blocks

struct RecipeRequest {
  u16 command;  // 1 load, 2 window, 3/4 find, 5 save, 6/7 store a row text
  u16 recipe;
  RsSelector selector;
  RsWindow window;
  const char* row;
};
// Runs the command to its end: 1 done, else the error status.
i16 RecipeBlock(RecipeRequest* req);
// The card manager's request 25: the slot holds the posting user's handle.
i16 RecipeBlockPosted(const u8* slot);
// The recipe popup: poll 0 posts (-2, or -3 while the client is busy); poll
// non-zero returns -2 until done, then the result.
i16 RecipeGraphicsBlock(RecipeRequest* req, int poll);

// Ladder recipe instruction (opcode 368): returns the new power flow.
struct LadderVm;
u8 RecipeLadderBlock(LadderVm& vm, u8 top);

// IEC recipe block: operation 0 load / 1 save, the recipe, a name (or a row
// number when byNumber), its own status word and identity.
struct T5RecipeParams {
  u16 operation;
  u16 recipe;
  u8 byNumber;
  u16 row;           // 1..1023
  const char* name;  // IEC string text
  i16* status;
  const void* identity;
};
u8 T5RecipeLadderBlock(const T5RecipeParams& p, bool enable);

// Forgets postings and step-machine state (program start, tests).
void Recipe_Reset();
