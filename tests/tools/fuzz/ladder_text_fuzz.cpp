// Ladder text and ladder items as a user hands them to ladasm and proglink: any
// bytes as text must assemble or be refused, and an assembled program must list
// and assemble back to the same words; any bytes as an item must be accepted or
// refused with a reason, and any program words must list as text that assembles
// back to the same words (register names included), and the walk without text sees
// the listing's instructions; any item explains a stop at any position.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ladder/instructions.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/iecmap.h"
#include "tools/proglink/items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const LadAsmResult a = LadAsm_Assemble(text);
  if (a.ok) {
    const std::string listing = LadAsm_Disassemble(a.words.data(), a.words.size(), a.compact);
    const LadAsmResult b = LadAsm_Assemble(listing);
    if (!b.ok || b.words != a.words) {
      std::fprintf(stderr, "listing that does not assemble back:\n%s\n%s\n", listing.c_str(), b.error.c_str());
      std::abort();
    }
  }
  (void)proglink::ItemProblem(0, proglink::Bytes(data, data + size));
  (void)proglink::ItemProblem(size > 0 ? data[0] % 40 : 5, proglink::Bytes(data, data + size));
  std::vector<uint16_t> words(size / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  for (bool compact : {true, false}) {
    const std::string listing = LadAsm_Disassemble(words.data(), words.size(), compact);
    const LadAsmResult c = LadAsm_Assemble(listing);
    if (!c.ok || c.words != words) {
      std::fprintf(stderr, "listing that does not assemble back:\n%s\n%s\nwords:", listing.c_str(), c.error.c_str());
      for (auto w : words) std::fprintf(stderr, " %u", w);
      std::fprintf(stderr, "\nback:");
      for (auto w : c.words) std::fprintf(stderr, " %u", w);
      std::fprintf(stderr, "\n");
      std::abort();
    }
    // The walk without text (the controller's check) meets the listing's instructions.
    size_t steps = 0;
    for (size_t i = 0; i < words.size(); ++steps) i += Ladder_Step(words.data(), words.size(), i, compact).size;
    const size_t lines = static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')) - 1;
    if (steps != lines || Ladder_HasEnd(words, compact) != (listing.find("\nEND\n") != std::string::npos)) {
      std::fprintf(stderr, "the walk saw %zu instructions, the listing %zu:\n%s\n", steps, lines, listing.c_str());
      std::abort();
    }
    std::string why;
    (void)Ladder_CallsWhole(words, compact, &why);
  }
  // The explanation of a stopped scan takes whatever item the controller sends back.
  std::vector<uint16_t> itemWords;
  bool itemCompact = false;
  Ladder_ItemWords(data, size, &itemWords, &itemCompact);
  (void)LadAsm_ExplainStop(itemWords, itemCompact, size ? data[0] * 7u % (itemWords.size() + 2) : 0);
  const proglink::Bytes item(data, data + size);
  const proglink::IecApp app = proglink::IecApp_FromItem(item);
  proglink::IecApp back;
  if (app.head.size() > size || !std::equal(app.head.begin(), app.head.end(), data) ||
      proglink::IecApp_FromItem(item).vars.size() != app.vars.size()) {
    std::fprintf(stderr, "the map's head is not a head of the item\n");
    std::abort();
  }
  bool printable = true;
  for (const auto& v : app.vars)
    for (unsigned char ch : v.name) printable = printable && ch >= 0x20 && ch != 0x7F;
  if (printable) {
    const uint16_t crc = LadAsm_Crc16(data, size);
    if (!proglink::IecCache_Parse(proglink::IecCache_Text(static_cast<uint32_t>(size), crc, app),
                                  static_cast<uint32_t>(size), crc, &back) ||
        back.iec != app.iec || back.mapped != app.mapped || back.head != app.head || back.vars.size() != app.vars.size()) {
      std::fprintf(stderr, "a kept map that does not read back\n");
      std::abort();
    }
    for (size_t i = 0; i < app.vars.size(); ++i)
      if (back.vars[i].name != app.vars[i].name || back.vars[i].index != app.vars[i].index ||
          back.vars[i].type != app.vars[i].type || back.vars[i].maxLen != app.vars[i].maxLen)
        std::abort();
  }
  (void)proglink::IecCache_Parse(std::string(reinterpret_cast<const char*>(data), size), 1, 2, &back);
  return 0;
}
