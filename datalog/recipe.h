// Recipes: named rows of ingredient values in comma-separated files on the card,
// described by the downloaded recipe table (item 25). The step machines run in
// the card manager's loop; screens, the ladder and the IEC blocks post requests.
#pragma once
#include <span>
#include <string>

#include "core/types.h"
#include "hmi/fields.h"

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
// A table the start reads whole: usable, and each recipe's name and file and each
// ingredient's unit text end inside it (the texts are read up to their end).
bool RecipeTable_Whole(std::span<const u8> payload);
// The recipe configuration (item 25) as the start takes it: the empty block, or a
// table read whole. True, or false with `why` in words.
bool Recipe_ItemWhole(const u8* data, u32 len, char* why, u32 whySize);

// One column of one recipe, and a text.
struct RsColumn {
  u16 recipe;
  u16 column;   // 0 = the name column
  char* text;   // in/out text (at least 513 bytes for RsSaveOneIngValue)
  u8 toRegister;
  // RsLoadIngValue without toRegister: receives the converted value (a 64-bit real's
  // bits for format 15). RsSaveOneIngValue: formats this value instead of the
  // register's (a text column then takes `text` itself).
  u64* value = nullptr;
  u8* flags = nullptr;  // RsLoadIngValue: receives the column's flags byte
};
int RsLoadEngUnitString(const RsColumn& req, char* out, u32 cap);

// The field record of a column for the field formatters and editors: kind, width,
// decimals, limits, the text buffer (`cap` bytes), the register's value or
// req.value. A hidden column keeps 128 in word4. 0 for a bad column or register.
int RsLoadFCB(FCB* f, const RsColumn& req, u8* text, u32 cap);
// Formats `value` into the field's text (edit 1 prepares editing). A text column
// formats the field's own text.
int RsCallFLDUpdate(FCB* f, u64 value, const RsColumn& req, int edit);
// One key to the column's editor: the editor's result (1 entered, 2 escaped, 3
// changed, 4 refused, 0 ignored). A text column takes ',' only with shift held.
int RsCallFLDEdit(FCB* f, u64* value, const RsColumn& req, u8 key);
// Converts req.text into the column's register (toRegister) or into *req.value: 1 on success.
int RsLoadIngValue(const RsColumn& req);
// The column's register value (or *req.value) as file text into req.text: 1 while 512 or shorter.
int RsSaveOneIngValue(const RsColumn& req);

// ---------------------------------------------------------------- the files

struct RsSelector {
  char name[33];
  u16 row;        // 0-based row number; mode 4 returns the current row here (0xFFFF none)
  u8 byNumber;
  u8 apply;       // mode 1: afterwards the selector register names the loaded row
};
// The texts of a read, or the columns a stored row text covers.
struct RsWindow {
  u16 first, count;  // mode 2: columns of the row; mode 3: rows (their names); modes 6, 7:
                     // the columns the row text replaces (count 0: the whole row)
  u16 read;          // out: texts copied
  char* text;        // texts, each terminated
  u32 cap;
  u8 names = 0;      // mode 2: the header's names of the window's columns come first
  u16 rows = 0;      // out, modes 3 and 4: rows in the file
};
// Modes: 1 load, 2 read a column window, 3 find (with a window: a page of row
// names), 4 count the rows and find the selector's, 5 save, 6 and 7 store a text.
// One step each; -2 while busy, else the final status (0 ok, -5, 8, 10, 11, 86, card).
i16 RsReadFileCmd(u32 recipe, const char* path, u16 mode, RsSelector* sel, RsWindow* window);
i16 RsWriteFileCmd(u32 recipe, const char* path, u16 mode, const RsSelector* sel, const char* row,
                   const RsWindow* columns = nullptr);

// The row parsers over a whole file's bytes, fed in 512-byte chunks as the step
// machines feed them (tests and the fuzzer): the status the machine would report;
// the rewrite's output goes to *out.
i16 RsParseFile(u32 recipe, u16 mode, RsSelector& sel, std::span<const u8> file, RsWindow* window);
i16 RsRewriteFile(u32 recipe, u16 mode, const RsSelector& sel, const char* row, std::span<const u8> file,
                  std::string* out, const RsWindow* columns = nullptr);

// ---------------------------------------------------------------- the blocks

struct RecipeRequest {
  u16 command;  // 1 load, 2 window, 3 find or names, 4 count and find, 5 save, 6/7 store a text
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
