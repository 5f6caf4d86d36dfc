// The items `proglink download` sends: gathered from a program folder, ITEM:FILE
// pairs or ladder text, and checked before anything is sent.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

// Name of an item for progress bars and messages ("Master Logic", "I/O Config", ...).
const char* ItemName(int item);

// Whether the controller keeps a block (or a data area) for `item`; the others it refuses.
bool ItemKept(int item);
// The items a folder download passes over, and why ("" for the others): the status
// record the controller builds itself, and the factory identity that belongs to the
// controller it was read from.
const char* ItemLeftOut(int item);

// The controller's own default of `item` (what a controller never loaded holds), as
// download sends it: item 9 is a directory that names no slot. False with *why (when
// given) for an item that has none: the I/O status, the factory identity, the on-line
// copy of the ladder and the codes the controller keeps nothing for.
bool ItemDefault(int item, Bytes* out, std::string* why);
// What the controller does with the item's default ("no modem or e-mail settings: ..."), or why it has none.
const char* ItemDefaultHolds(int item);
// A reason when `bytes` cannot be the payload of `item`; "" when it can.
std::string ItemProblem(int item, const Bytes& bytes);

// Reads every argument into `items`: a folder of item-N.bin files, ITEM:FILE, or a
// ladder text (PROGRAM.lad: assembled into item 0). A folder's items that ItemLeftOut
// names are passed over, each with a line in *notes. False with *error set.
// With `clearMissing`, every item a folder lacks that has a default is taken as its
// default (ItemDefault) and named there, in item order. `use` is what the items are
// for: the note on the items a folder lacks says what that command does with them.
enum class ItemsFor { Download, Change, Verify };
bool CollectItems(const std::vector<std::string>& args, std::map<int, Bytes>* items, std::vector<std::string>* notes,
                  std::string* error, std::vector<int>* clearMissing = nullptr, ItemsFor use = ItemsFor::Download);

}  // namespace proglink
