// A running application for the interpreter tests: built from builder text,
// cycled with test-set ticks, its variables read and written by name.
#pragma once
#include <cinttypes>
#include <cstdio>
#include <tuple>
#include <vector>

#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"

// Builds a database from builder text and runs it one cycle at a time under a clock that the tests
// move by hand. Names go through the variable map of the image, which yields a type code and an
// index; these select an address inside the database, where values are read and written. The
// database and the tick are the shared state: a default cycle adds 10 before it runs, so the first
// one sees 1010, and a test may set the tick outright and pass a step of 0.
struct TicVm {
  BuiltDB d;
  u32 tick = 1000;
  explicit TicVm(const std::string& text) : d(Assemble(text)) { EXPECT_EQ(d.result, 0u) << text; }
  u8* db() { return d.p(); }
  u16 State() { return T5VM_State(d.p()); }
  bool Stopped() { return State() & T5STATE_STOPPED; }
  u32 Cycle(u32 step = 10) {
    tick += step;
    return T5VM_Cycle(d.p(), tick);
  }
  // (type code, index) of a variable from the image's variable map.
  std::pair<u16, u16> Find(const std::string& name) {
    const T5CodeImage& c = d.code;
    const u32 vm = T5VMCode_GetPublishedList(c);
    // The first word at vm is the distance to the first entry. Each entry begins with its own
    // length, which is also the step to the next one, and a zero length ends the list. The name
    // starts at byte 16, so the bound is checked against that position.
    for (u32 e = vm + T5VMCode_U16(c, vm); e + 16 < c.size && T5VMCode_U16(c, e) != 0; e += T5VMCode_U16(c, e))
      if (name == reinterpret_cast<const char*>(c.data + e + 16)) return {T5VMCode_U16(c, e + 2), T5VMCode_U16(c, e + 4)};
    ADD_FAILURE() << "no variable " << name;
    return {0, 0};
  }
  u8* Addr(const std::string& name) {
    auto [type, idx] = Find(name);
    // Codes of one storage width share a section, and the index is scaled by that width: code 11
    // with index 3 lies 6 bytes into D16.
    switch (type) {
      case 1: case 10: case 14: return T5VM_Section(d.p(), T5S_D8) + idx;
      case 11: case 15: return T5VM_Section(d.p(), T5S_D16) + 2 * idx;
      case 2: case 3: case 16: return T5VM_Section(d.p(), T5S_D32) + 4 * idx;
      case 12: case 13: case 17: return T5VM_Section(d.p(), T5S_D64) + 8 * idx;
      case 4: return T5VM_Section(d.p(), T5S_TIME) + 4 * idx;
      default: return T5VMStr_Get(d.p(), idx);
    }
  }
  // The value as text: integers in decimal, REAL and LREAL with %g, strings as they are.
  std::string Val(const std::string& name) {
    auto [type, idx] = Find(name);
    const u8* p = Addr(name);
    char buf[64];
    switch (type) {
      case 1: case 14: std::snprintf(buf, sizeof buf, "%u", p[0]); break;
      case 10: std::snprintf(buf, sizeof buf, "%d", static_cast<i8>(p[0])); break;
      case 11: std::snprintf(buf, sizeof buf, "%d", static_cast<i16>(T5_Get16(p))); break;
      case 15: std::snprintf(buf, sizeof buf, "%u", T5_Get16(p)); break;
      case 2: std::snprintf(buf, sizeof buf, "%d", static_cast<i32>(T5_Get32(p))); break;
      case 4: case 16: std::snprintf(buf, sizeof buf, "%u", T5_Get32(p)); break;
      case 3: { float f; std::memcpy(&f, p, 4); std::snprintf(buf, sizeof buf, "%g", f); break; }
      case 13: { double f; std::memcpy(&f, p, 8); std::snprintf(buf, sizeof buf, "%g", f); break; }
      case 12: { i64 v; std::memcpy(&v, p, 8); std::snprintf(buf, sizeof buf, "%" PRId64, v); break; }
      case 17: { u64 v; std::memcpy(&v, p, 8); std::snprintf(buf, sizeof buf, "%" PRIu64, v); break; }
      case 5: return T5VMStr_GetText(d.p(), idx);
      default: return "?";
    }
    return buf;
  }
  void SetBool(const std::string& name, u8 v) { *Addr(name) = v; }
  void SetInt(const std::string& name, i64 v) {
    auto [type, idx] = Find(name);
    // The widths must agree with the sections chosen in Addr, or the copy would spill into the
    // neighbouring variable: code 11 takes two bytes of v, code 12 all eight.
    const int w = type == 1 || type == 10 || type == 14 ? 1 : type == 11 || type == 15 ? 2
                : type == 12 || type == 17 ? 8 : 4;
    std::memcpy(Addr(name), &v, w);
  }
  u16 Index(const std::string& name) { return Find(name).second; }
  u8* Program(u32 p) { return T5VMPrg_Entry(d.p(), p); }
  u16 PrgState(u32 p) { return T5_Get16(Program(p) + T5PRG_STATE); }
  // Every log entry, oldest first: (code, argument).
  std::vector<std::pair<u16, u16>> Log() {
    // Popping removes the entries, so a second call returns just what was logged since the first.
    // Tests therefore keep the result in a local.
    std::vector<std::pair<u16, u16>> out;
    u16 code, arg;
    u32 data;
    while (T5VMLog_Pop(d.p(), &code, &arg, &data)) out.push_back({code, arg});
    return out;
  }
};
