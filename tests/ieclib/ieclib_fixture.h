// A database with spare variables of every class for the library tests, and
// direct calls of standard functions and blocks with their operand words.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec/iec_fixture.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"

// 40 BOOL, 16 INT, 40 DINT (REAL shares their table), 16 LINT, 16 TIME, 4 STRING.
inline std::string LibApp() {
  std::string t = "app Lib\n";
  auto vars = [&t](const char* prefix, const char* type, int n, const char* extra = "") {
    for (int i = 1; i <= n; ++i) t += "var " + std::string(prefix) + std::to_string(i) + " " + type + extra + "\n";
  };
  vars("B", "BOOL", 40);
  vars("W", "INT", 16);
  vars("D", "DINT", 40);
  vars("L", "LINT", 16);
  vars("T", "TIME", 16);
  vars("S", "STRING", 4, " cap 40");
  t += "task Main P\nprogram P\n  ADD D1 D1 0\nend\n";
  return t;
}

struct LibDB : BuiltDB {
  LibDB() : BuiltDB(Assemble(LibApp())) { EXPECT_EQ(result, 0u); }
  explicit LibDB(std::vector<u8> img) : BuiltDB(std::move(img)) {}
  void SetTick(u32 ms) { T5_Set32(st() + T5ST_TICK, ms); }
  void SetSeconds(u32 s) { T5_Set32(st() + T5ST_SECONDS, s); }
  void Lock(u32 index, u8 bit) { *t5v::At(p(), T5S_LOCK, 1, index) |= bit; }
  void Unlock(u32 index, u8 bit) { *t5v::At(p(), T5S_LOCK, 1, index) &= static_cast<u8>(~bit); }
  u32 Options() { return T5_Get32(st() + T5ST_OPTIONS); }
  void SetOptions(u32 v) { T5_Set32(st() + T5ST_OPTIONS, v); }
  // Variables by index.
  void B(u32 i, u8 v) { t5v::PutRaw<u8>(p(), T5S_D8, i, v); }
  u8 B(u32 i) { return t5v::B(p(), i); }
  void W(u32 i, u16 v) { t5v::PutRaw<u16>(p(), T5S_D16, i, v); }
  u16 W(u32 i) { return t5v::W(p(), i); }
  void D(u32 i, i32 v) { t5v::PutRaw<u32>(p(), T5S_D32, i, static_cast<u32>(v)); }
  i32 D(u32 i) { return t5v::I(p(), i); }
  void F(u32 i, float v) { t5v::PutRaw<float>(p(), T5S_D32, i, v); }
  float F(u32 i) { return t5v::F(p(), i); }
  void L(u32 i, u64 v) { t5v::PutRaw<u64>(p(), T5S_D64, i, v); }
  u64 L(u32 i) { return t5v::L(p(), i); }
  void LF(u32 i, double v) { t5v::PutRaw<double>(p(), T5S_D64, i, v); }
  double LF(u32 i) { return t5v::LF(p(), i); }
  void T(u32 i, u32 v) { t5v::PutRaw<u32>(p(), T5S_TIME, i, v); }
  u32 T(u32 i) { return t5v::T(p(), i); }
};

// One block instance called directly: its instance data and operand words.
struct Blk {
  LibDB& db;
  T5FbHandler h;
  std::vector<u16> ops;
  std::vector<u8> inst;
  Blk(LibDB& d, T5FbHandler handler, std::vector<u16> operands)
      : db(d), h(handler), ops(std::move(operands)), inst(handler(T5FBCMD_SIZEOFINSTANCE, d.p(), nullptr, nullptr, nullptr) + 8u, 0) {
    h(T5FBCMD_INITINSTANCE, db.p(), nullptr, inst.data(), nullptr);
  }
  u32 Cmd(u32 c) { return h(c, db.p(), nullptr, inst.data(), ops.data()); }
  void Run() { Cmd(T5FBCMD_EXECUTE); }
  // Executes at cycle stamp `ms`.
  void At(u32 ms) {
    db.SetTick(ms);
    Run();
  }
};
