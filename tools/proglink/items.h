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

// A reason when `bytes` cannot be the payload of `item`; "" when it can.
std::string ItemProblem(int item, const Bytes& bytes);

// Reads every argument into `items`: a folder of item-N.bin files, ITEM:FILE, or a
// ladder text (PROGRAM.lad: assembled into item 0). False with *error set.
bool CollectItems(const std::vector<std::string>& args, std::map<int, Bytes>* items, std::string* error);

}  // namespace proglink
