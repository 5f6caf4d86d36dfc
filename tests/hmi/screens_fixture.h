// Shared set-up of the screen-object tests: a fresh root with the simulated
// display, small screen programs built byte by byte, and probe classes that log
// what the object manager asks of them.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "hmi/objdef.h"
#include "support/temp_root.h"

// A screen program under construction (the payload of the screens block).
class ProgBuilder {
 public:
  explicit ProgBuilder(u16 headerLength = 56, u16 home = 0);
  // Starts a page (header kind 0 unless given); returns its offset.
  size_t Page(u16 number, i16 count, i16 background = 0, u16 kind = 0, i16 status = 0);
  // Appends an object record of size bytes (at least 32); returns its offset.
  size_t Object(u16 classWord, u32 flags, i16 l, i16 t, i16 r, i16 b, u16 size = 32);
  void Put16(size_t at, u16 v);
  void Put32(size_t at, u32 v);
  void SetPages(u16 n);
  size_t Size() const { return bytes_.size(); }
  std::vector<u8>& bytes() { return bytes_; }
  // Writes the program into the screens block with its header (CRC and length)
  // and hands it to the object manager.
  void Install() const;

 private:
  std::vector<u8> bytes_;
};

// Writes an empty screens block (length 0).
void InstallEmptyScreens();
// A user program of two empty pages (home 1), installed and its screens created:
// the system screens have user screens to leave to.
void InstallPlainProgram();
// Writes the string block: a u32 then the given sets (each padded to setSize).
void InstallStrings(const std::vector<std::string>& sets, u32 setSize);

// What the probe classes saw.
struct ProbeEvent {
  u16 id;     // probe id (record u16 at 20)
  char kind;  // 'C' create, 'S' signal, 'P' paint, 'D' destroy
  u32 a, b;   // signal: message, argument; paint: mode, 0
  GDI_Rect clip;
};
extern std::vector<ProbeEvent> g_probe;
// Answer of a probe's Signal (null: 0).
extern std::function<u16(u16 id, u16 msg, u32 arg)> g_probeAnswer;
// What a probe's Create answers as its area's size (0: its own size).
extern u16 g_probeCreateReturns;
// Probe rows: the real table with the probe class in the given rows.
std::array<ObjClassOps, OBJ_CLASS_COUNT> ProbeTable(std::initializer_list<u16> rows, u32 instSize = 64);
int CountProbe(u16 id, char kind, u32 a = 0xFFFFFFFF);

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempRoot root_;
  std::array<ObjClassOps, OBJ_CLASS_COUNT> table_{};
  void UseProbes(std::initializer_list<u16> rows, u32 instSize = 64);
};
