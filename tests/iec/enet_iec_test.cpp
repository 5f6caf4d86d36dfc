// The Modbus and SRTP servers while an IEC application runs: the port's IEC map
// (table bases and sizes, the base variable's width) and the requests that read
// and write the variables through it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/enet/srtp.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmmap.h"
#include "iec_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// BOOL 1..3, INT 1..2, DINT 1..2.
const char kApp[] = R"(app Map
var Flag BOOL
var Lamp BOOL
var Horn BOOL
var Level INT
var Speed INT
var Count DINT
var Total DINT
)";

constexpr u32 kIec = 0xC0000000u;
constexpr u32 Loc(u32 kind, u32 index) { return kIec | kind << 26 | index; }

Bytes Req(u8 fn, u16 a, u16 q, Bytes tail = {}) {
  Bytes r = {0x12, 0x34, 0, 0, 0, 0, 1, fn, static_cast<u8>(a >> 8), static_cast<u8>(a), static_cast<u8>(q >> 8),
             static_cast<u8>(q)};
  r.insert(r.end(), tail.begin(), tail.end());
  r[5] = static_cast<u8>(r.size() - 6);
  return r;
}

struct IecPort : ::testing::Test {
  BuiltDB d{Assemble(kApp)};
  std::array<u32, T5_SLOT_WORDS> slots{};
  u8* var(const char* name) { return T5Map_GetData(d.p(), T5Map_GetBySymbol(d.p(), name)); }
  u32 Get(const char* name, u32 bytes) {
    u32 v = 0;
    std::memcpy(&v, var(name), bytes);
    return v;
  }
  void Set(const char* name, u32 v, u32 bytes) { std::memcpy(var(name), &v, bytes); }

  void SetUp() override {
    ASSERT_EQ(d.result, 0u);
    std::memset(plc_reg, 0, sizeof plc_reg);
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    pDB = d.p();
    GravlinI0_VarLoc = reinterpret_cast<const u8*>(slots.data());
    iVmAlive = 1;
    GravlinRuntime = 1;
    gravlin_variables_enumerateded = 1;
    PortConfig& c = Dpr_Configuration[0];
    c = PortConfig{};
    c.MbIecTable[MB_IEC_HOLDING] = Loc(1, 1);  // Level, Speed
    c.MbIecMore[MB_IEC_HOLDING] = 2;
    c.MbIecTable[MB_IEC_INPUT] = Loc(2, 1);  // Count, Total: input register a starts variable a
    c.MbIecMore[MB_IEC_INPUT] = 4;
    c.MbIecTable[MB_IEC_COILS] = Loc(0, 1);  // Flag, Lamp, Horn
    c.MbIecMore[MB_IEC_COILS] = 3;
    c.MbIecTable[MB_IEC_DISCRETE] = Loc(0, 1);
    c.MbIecMore[MB_IEC_DISCRETE] = 3;
    Srtp_ResetConn(st);
  }
  void TearDown() override {
    Dpr_Configuration[0] = PortConfig{};
    LE_Put16(&DprMap[DPR_PARSED_RUN], 0);
    pDB = nullptr;
    GravlinI0_VarLoc = nullptr;
    iVmAlive = 0;
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
  }
  // The answer to one request; a read is answered as the next poll would.
  Bytes Ask(const Bytes& r) {
    u8 out[300];
    ModbusPending pend{};
    u32 n = Modbus_Handle(0, r.data(), static_cast<u32>(r.size()), out, &pend);
    if (pend.pending) n = Modbus_BuildRead(pend, out);
    return Bytes(out + 7, out + n);  // from the function code on
  }
  SrtpConnState st{};
};

TEST_F(IecPort, TheMapFollowsTheTableAndTheBaseVariablesWidth) {
  PortConfig& c = Dpr_Configuration[0];
  struct Case {
    u32 holding, input;  // base variables (sizes 100)
    u32 fn, a, q;
    u32 token;  // 0: no mapping
    u32 table;
  } cases[] = {
      {Loc(1, 1), Loc(2, 1), 3, 5, 1, Loc(1, 6), MB_IEC_HOLDING},   // 16-bit: one variable a register
      {Loc(2, 1), Loc(2, 1), 16, 5, 1, Loc(2, 3), MB_IEC_HOLDING},  // 32-bit: two registers a variable
      {Loc(3, 1), Loc(2, 1), 6, 5, 1, Loc(3, 2), MB_IEC_HOLDING},   // 64-bit: four
      {Loc(2, 1) | VMDB_CT, Loc(2, 1), 3, 5, 1, Loc(2, 11) | VMDB_CT, MB_IEC_HOLDING},
      {Loc(3, 1) | VMDB_CT, Loc(2, 1), 3, 5, 1, Loc(3, 21) | VMDB_CT, MB_IEC_HOLDING},
      {Loc(0, 1), Loc(2, 1), 3, 0, 1, 0, 0},                         // 8-bit holding: none
      {Loc(1, 1), Loc(2, 1), 3, 99, 2, 0, 0},                        // past the table's end
      {Loc(1, 1), Loc(1, 1), 4, 7, 1, Loc(1, 8), MB_IEC_INPUT},
      {Loc(1, 1), Loc(3, 1), 4, 7, 1, 0, 0},                         // 64-bit input: none
      {Loc(1, 1), Loc(3, 1) | VMDB_CT, 4, 7, 1, Loc(3, 8) | VMDB_CT, MB_IEC_INPUT},
      {Loc(1, 1), Loc(2, 1), 1, 2, 1, Loc(0, 3), MB_IEC_COILS},
      {Loc(1, 1), Loc(2, 1), 15, 0, 3, Loc(0, 1), MB_IEC_COILS},
      {Loc(1, 1), Loc(2, 1), 2, 1, 2, Loc(0, 2), MB_IEC_DISCRETE},
      {Loc(1, 1), Loc(2, 1), 8, 0, 1, 0, 0},
  };
  c.MbIecMore[MB_IEC_HOLDING] = c.MbIecMore[MB_IEC_INPUT] = 100;
  for (const Case& k : cases) {
    c.MbIecTable[MB_IEC_HOLDING] = k.holding;
    c.MbIecTable[MB_IEC_INPUT] = k.input;
    GravlinIndx = 99;
    EXPECT_EQ(T5_ModbusMap(k.fn, 0, k.a, k.q), k.token) << k.fn << " at " << k.a;
    if (k.token) {
      EXPECT_EQ(GravlinIndx, k.table) << k.fn;
    }
  }
  c.MbIecTable[MB_IEC_COILS] = 32768;  // a register, not a variable
  EXPECT_EQ(T5_ModbusMap(1, 0, 0, 1), 0u);
}

TEST_F(IecPort, ModbusReadsAndWritesTheVariables) {
  EXPECT_EQ(Ask(Req(16, 0, 2, {4, 0x12, 0x34, 0xBE, 0xEF})), (Bytes{16, 0, 0, 0, 2}));
  EXPECT_EQ(Get("Level", 2), 0x1234u);
  EXPECT_EQ(Get("Speed", 2), 0xBEEFu);
  EXPECT_EQ(Ask(Req(6, 1, 0x0102)), (Bytes{6, 0, 1, 1, 2}));
  EXPECT_EQ(Ask(Req(3, 0, 2)), (Bytes{3, 4, 0x12, 0x34, 0x01, 0x02}));
  Set("Count", 0x00050007, 4);
  EXPECT_EQ(Ask(Req(4, 0, 2)), (Bytes{4, 4, 0, 7, 0, 5}));
  // Coils and discrete inputs: one BOOL each.
  EXPECT_EQ(Ask(Req(15, 0, 3, {1, 0b101})), (Bytes{15, 0, 0, 0, 3}));
  EXPECT_EQ(Get("Flag", 1), 1u);
  EXPECT_EQ(Get("Lamp", 1), 0u);
  EXPECT_EQ(Get("Horn", 1), 1u);
  EXPECT_EQ(Ask(Req(5, 1, 0xFF00)), (Bytes{5, 0, 1, 0xFF, 0}));
  EXPECT_EQ(Ask(Req(1, 0, 3)), (Bytes{1, 1, 0b111}));
  EXPECT_EQ(Ask(Req(2, 1, 2)), (Bytes{2, 1, 0b11}));
  // Outside the tables.
  for (const Bytes& r : {Req(3, 1, 2), Req(16, 2, 1, {2, 0, 1}), Req(1, 2, 2), Req(5, 3, 0xFF00), Req(4, 4, 1),
                         Req(4, 2, 1)})  // the last: a variable the database lacks
    EXPECT_EQ(Ask(r), (Bytes{static_cast<u8>(r[7] | 0x80), 2})) << int(r[7]);
  // The same request without the runtime addresses the register file: %R1.
  gravlin_variables_enumerateded = 0;
  u8 out[300];
  ModbusPending pend{};
  const Bytes r = Req(3, 3000, 1);
  Modbus_Handle(0, r.data(), static_cast<u32>(r.size()), out, &pend);
  EXPECT_EQ(pend.address, ADDR_R);
}

TEST_F(IecPort, TheWriteInhibitIsAVariableOrARegister) {
  PortConfig& c = Dpr_Configuration[0];
  const Bytes write = Req(6, 0, 9);
  struct Case {
    u32 inhibit;
    const char* var;  // set to 1 before the write, null: %Q100 set
    bool refused;
  } cases[] = {
      {Loc(0, 2), "Lamp", true},
      {Loc(0, 2), nullptr, false},
      {ADDR_Q + 99, nullptr, true},
      {0, nullptr, false},
  };
  for (const Case& k : cases) {
    Set("Lamp", 0, 1);
    std::memset(plc_reg, 0, sizeof plc_reg);
    c.MbIecBase = k.inhibit;
    if (k.var) Set(k.var, 1, 1);
    else {
      u8 one = 1;
      PlcReg_Set(ADDR_Q + 99, &one, 1);
    }
    Set("Level", 0, 2);
    const Bytes a = Ask(write);
    const Bytes want = k.refused ? Bytes{0x86, 1} : Bytes{6, 0, 0, 0, 9};
    EXPECT_EQ(a, want) << k.inhibit;
    EXPECT_EQ(Get("Level", 2), k.refused ? 0u : 9u) << k.inhibit;
  }
}

// SRTP requests (mailbox kind 1): %R words take the holding table, %AI the input
// table, %Q and %I bits and bytes the coils and discrete inputs.
Bytes Srtp(u8 service, u8 selector, u16 index, u16 count, u8 form = 0xC0) {
  Bytes m(SRTP_HEADER, 0);
  m[0] = 2;
  m[9] = 1;
  m[31] = form;
  m[42] = service;
  m[43] = selector;
  LE_Put16(&m[44], index);
  LE_Put16(&m[46], count);
  return m;
}

TEST_F(IecPort, SrtpAddressesTheTables) {
  u8 out[2 * SRTP_FRAME];
  u32 n = 0;
  auto segment = [&](const Bytes& m) {
    n = 0;
    EXPECT_TRUE(Srtp_Segment(0, st, m.data(), static_cast<u32>(m.size()), out, &n));
    return n;
  };
  auto read = [&](u8 selector, u16 index, u16 count) {
    segment(Srtp(4, selector, index, count));
    if (!st.readPending) return Bytes{out[31]};
    const u32 len = Srtp_ReadAnswer(st, out);
    st.readPending = 0;
    return Bytes(out + 44, out + 44 + (len > 44 ? 6 : 0));
  };
  Bytes w = Srtp(7, 8, 0, 2, SRTP_WRITE_HEADER);
  LE_Put16(&w[48], 0x1111);
  LE_Put16(&w[50], 0x2222);
  segment(w);
  EXPECT_EQ(out[31], SRTP_ACK_DATA);
  EXPECT_EQ(Get("Level", 2), 0x1111u);
  EXPECT_EQ(Get("Speed", 2), 0x2222u);
  Bytes bits = Srtp(7, 72, 0, 3, SRTP_WRITE_HEADER);
  bits[48] = 0b110;
  segment(bits);
  EXPECT_EQ(out[31], SRTP_ACK_DATA);
  EXPECT_EQ(Get("Flag", 1), 0u);
  EXPECT_EQ(Get("Lamp", 1), 1u);
  EXPECT_EQ(Get("Horn", 1), 1u);
  Set("Total", 0xAABBCCDD, 4);
  struct Case {
    u8 selector;
    u16 index, count;
    Bytes data;  // the first bytes of the answer; one byte SRTP_NACK when refused
  } cases[] = {
      {8, 0, 2, {0x11, 0x11, 0x22, 0x22, 0, 0}},
      {10, 1, 2, {0xDD, 0xCC, 0xBB, 0xAA, 0, 0}},  // an input register starts each variable
      {70, 1, 2, {0b11, 0, 0, 0, 0, 0}},
      {8, 1, 2, {SRTP_NACK}},   // past the holding table
      {16, 0, 1, {SRTP_NACK}},  // a byte is eight BOOLs: the table has three
      {12, 0, 1, {SRTP_NACK}},  // %AQ has no table
  };
  for (const Case& k : cases) EXPECT_EQ(read(k.selector, k.index, k.count), k.data) << int(k.selector);
}

}  // namespace
