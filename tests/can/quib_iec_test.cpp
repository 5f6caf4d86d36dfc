// Quib modules whose images are IEC variables of a running application: bits of
// digital images one byte each, words of analog images, the status word.
#include <memory>
#include <string>

#include "can_bus_fixture.h"
#include "iec/iec_fixture.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "sim/quibmod.h"

namespace {

using namespace canfx;

// BOOL 1..16 inputs, 17..32 outputs; INT 1 status, 2..5 analog inputs, 6..7 analog outputs.
std::string App() {
  std::string t = "app QuibIec\n";
  for (int i = 1; i <= 32; ++i) t += "var B" + std::to_string(i) + " BOOL\n";
  for (int i = 1; i <= 7; ++i) t += "var W" + std::to_string(i) + " INT\n";
  return t;
}

// The configuration names an IEC variable by an address with the top two bits set. Bit 26 marks an
// INT, so Bool(17) is 0xC0000011 and Int(1) is 0xC4000001.
constexpr u32 kIec = 0xC0000000u;
constexpr u32 Bool(u32 i) { return kIec | i; }
constexpr u32 Int(u32 i) { return kIec | 1u << 26 | i; }
std::string Num(u32 v) { return std::to_string(v); }

// Runs the bus fixture with an assembled application in memory, so that a module's images and
// status word live in its variables instead of in PLC registers.
class QuibIec : public CanBusFixture {
 protected:
  BuiltDB d{Assemble(App())};
  std::vector<std::unique_ptr<SimQuibModule>> mods;

  void SetUp() override {
    CanBusFixture::SetUp();
    ASSERT_EQ(d.result, 0u);
    // The database was built along with the fixture object; the runtime and resolved flags go up
    // only once its assembly is known to have succeeded.
    pDB = d.p();
    GravlinRuntime = 1;
    gravlin_variables_enumerateded = 1;
  }
  void TearDown() override {
    // The turns hold raw pointers into mods, so they go first. pDB stays set until the base class
    // has re-initialised the scanners on an emptied configuration.
    peers.clear();
    mods.clear();
    CanBusFixture::TearDown();
    pDB = nullptr;
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
  }
  SimQuibModule& Module(u8 node, u8 type) {
    // Each emulator sits on the heap, so the pointer captured below stays valid when the vector
    // grows.
    mods.push_back(std::make_unique<SimQuibModule>(bus, 250000, node, type, 15));
    SimQuibModule* m = mods.back().get();
    EXPECT_TRUE(m->ok());
    peers.push_back([m](u64 ms) { m->Poll(ms); });
    return *m;
  }
  // Gives direct access to the application's storage. The pointer is used unchecked, so the
  // variables must be resolved before a call.
  u8& Bit(u32 i) { return *Gravlin_VarBytes(Bool(i), 1); }
  u16 Word(u32 i) { return LE_Get16(Gravlin_VarBytes(Int(i), 2)); }
  void SetWord(u32 i, u16 v) { LE_Put16(Gravlin_VarBytes(Int(i), 2), v); }
  // Inputs as the sixteen bytes of B1..B16 read them, bit i from byte i.
  u16 InputBits() {
    u16 v = 0;
    for (u32 i = 0; i < 16; ++i) v = static_cast<u16>(v | (Bit(1 + i) & 1) << i);
    return v;
  }
};

TEST_F(QuibIec, DigitalModuleMovesBitsThroughVariables) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 5 2 in=" + Num(Bool(1)) + " out=" + Num(Bool(17)) + " status=" + Num(Int(1)) +
                     " inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& m = Module(5, 2);
  m.SetInputs(0xA55A, 0);
  // B17 is bit 0 and B24 is bit 7 of the output image, which gives the 0x0081 expected below; B32
  // later adds bit 15 for 0x8081.
  Bit(17) = 1;
  Bit(24) = 1;
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; })) << int(Quib_State(0, 0));
  Passes(10);
  EXPECT_EQ(InputBits(), 0xA55A) << "one variable per input bit";
  EXPECT_EQ(m.ig(0), 0x0081) << "the output variables packed eight to a byte";
  EXPECT_EQ(Word(1), 0) << "the status variable shows a running module";
  auto outputFrames = [&] {
    int n = 0;
    for (const SimCanFrame& f : m.received()) n += f.len == 2;
    return n;
  };
  const int before = outputFrames();
  Bit(32) = 1;
  Passes(20);
  EXPECT_EQ(outputFrames(), before + 1) << "a change goes out once, compared with the shadow of the last send";
  EXPECT_EQ(m.ig(0), 0x8081);
  m.SetSilent(true);
  ASSERT_TRUE(PassUntil([&] { return (Word(1) & QST_NO_ANSWER) != 0; }));
  Passes(2);
  EXPECT_EQ(InputBits(), 0) << "a lost module's input variables are cleared";
}

TEST_F(QuibIec, AnalogModuleMovesWordsThroughVariables) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 7 9 in=" + Num(Int(2)) + " out=" + Num(Int(6)) + " status=" + Num(Int(1)) +
                     " inbytes=8 outbytes=4 intime=200 hb=500 outtime=400\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& m = Module(7, 9);
  m.SetAnalogInputs({100, 200, 300, 400});
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; }));
  // W7 is the second output word, so it arrives at index 1 of the analog outputs. The eight input
  // bytes fill W2 to W5.
  SetWord(7, 4242);
  Passes(20);
  EXPECT_EQ(m.aig(1), 4242);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(Word(2 + i), 100 * (i + 1)) << "input word " << i;
}

// Until the application's variables are resolved, an IEC reference names no
// storage: the scanner must not take it for an external register.
TEST_F(QuibIec, NothingIsWrittenBeforeTheVariablesAreResolved) {
  // SetUp has raised this flag. Lowering it before LoadIo leaves the references in the
  // configuration without storage while the scanner runs.
  gravlin_variables_enumerateded = 0;
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 5 2 in=" + Num(Bool(1)) + " out=" + Num(Bool(17)) + " status=" + Num(Int(1)) +
                     " inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& m = Module(5, 2);
  m.SetInputs(0xFFFF, 0);
  // The pattern differs from both zeros and the 0xFFFF the module sends, so a stray clear or a
  // stray input copy would show.
  for (auto& slot : ExternalRegs) std::memset(slot, 0xEE, sizeof slot);
  Passes(200);
  for (u32 i = 0; i < EXT_REG_COUNT; ++i)
    for (u32 b = 0; b < EXT_REG_SLOT; ++b) ASSERT_EQ(ExternalRegs[i][b], 0xEE) << "external register " << i;
  gravlin_variables_enumerateded = 1;
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; }));
  Passes(10);
  EXPECT_EQ(InputBits(), 0xFFFF) << "resolved, the module runs";
}

}  // namespace
