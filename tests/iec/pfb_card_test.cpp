// Card file blocks of the controller table against the card manager running in
// process: requests through the card-file mailbox, copy and delete on their own
// thread, one outstanding request at a time.
#include <gtest/gtest.h>


#include "datalog/card_pump.h"
#include "iec/runtime/t5vmfbl.h"
#include "ladder/file.h"
#include "support/wait_until.h"
#include "tic_fixture.h"

u32 WRITE_CF(u32, u8*, u8*, u8*, const u16*);
u32 WRITE_CF2(u32, u8*, u8*, u8*, const u16*);
u32 READ_CF(u32, u8*, u8*, u8*, const u16*);
u32 READ_CF2(u32, u8*, u8*, u8*, const u16*);
u32 COPY_CF(u32, u8*, u8*, u8*, const u16*);
u32 DELETE_CF(u32, u8*, u8*, u8*, const u16*);
u32 RENAME_CF(u32, u8*, u8*, u8*, const u16*);

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

const char kApp[] = R"(app Card
class COPY_CF
instance I1 COPY_CF
instance I2 COPY_CF
var En BOOL
var En2 BOOL
var Name STRING cap 20 = "A:\DATA.CSV"
var Other STRING cap 20 = "A:\COPY.CSV"
var Empty STRING cap 4
var Text STRING cap 8
var W0 INT = 5
var W1 INT = -7
var W2 INT = 300
var W3 INT = 12
var R0 INT
var R1 INT
var R2 INT
var R3 INT
var B0 BOOL = TRUE
var B1 BOOL
var B2 BOOL = TRUE
var B3 BOOL = TRUE
var C0 BOOL
var C1 BOOL
var C2 BOOL
var C3 BOOL
var Type16 DINT = 5
var Type8 DINT = 0
var Count INT = 4
var PerLine INT = 4
var Start DINT
var Replace DINT = 3
var Text0 DINT = 1
var Binary DINT
var Flag BOOL = TRUE
var Status DINT
var Status2 DINT
program P
end
)";

class CardBlocks : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    FileStatus[0] = 0;
  }
  void TearDown() override {
    FileStatus[0] = 0;
    CardPump::TearDown();
  }
  // Operands: names of variables, or numbers written as "#N" (type codes, element counts).
  std::vector<u16> Ops(std::initializer_list<const char*> names) {
    std::vector<u16> ops;
    for (const char* n : names) ops.push_back(n[0] == '#' ? static_cast<u16>(std::stoi(n + 1)) : vm.Index(n));
    return ops;
  }
  void Call(Handler h, u8* inst, const std::vector<u16>& ops) { h(0, vm.db(), nullptr, inst, ops.data()); }
  i32 St(const char* n = "Status") { return std::stoi(vm.Val(n)); }
  // Runs a request to its end: the card manager serves it between executions.
  i32 Finish(Handler h, u8* inst, const std::vector<u16>& ops, const char* status = "Status") {
    // Copy and delete run on the service's own thread: their end comes in real time.
    WaitUntil([&] {
      if (St(status) != -2) return true;
      Pump();
      Call(h, inst, ops);
      return false;
    });
    return St(status);
  }
  TicVm vm{kApp};
  // Two block instances' data inside the database, as the runtime places them.
  u8* a_ = T5VM_Section(vm.db(), T5S_INSTDATA);
  u8* b_ = a_ + 294;
};

TEST_F(CardBlocks, WriteThenReadBackWithOneRequestAtATime) {
  // WRITE_CF: type, enable, position2, element type, name, data, its count, count, position1, mode, flag, status.
  const auto write = Ops({"#11", "En", "Replace", "Type16", "Name", "W0", "#4", "Count", "PerLine", "Text0", "Flag", "Status"});
  const auto other = Ops({"#11", "En2", "Replace", "Type16", "Other", "W0", "#4", "Count", "PerLine", "Text0", "Flag", "Status2"});
  EXPECT_EQ(WRITE_CF(3, nullptr, nullptr, nullptr, nullptr), 56u);
  EXPECT_EQ(READ_CF(3, nullptr, nullptr, nullptr, nullptr), 44u);
  vm.SetBool("En", 1);
  vm.SetBool("En2", 1);
  Call(WRITE_CF, a_, write);
  EXPECT_EQ(St(), -2);
  Call(WRITE_CF, b_, other);
  EXPECT_EQ(St("Status2"), -3);  // the first one owns the channel
  const i32 done = Finish(WRITE_CF, a_, write);
  EXPECT_EQ(done & 0xFFFF, 0);
  EXPECT_EQ(done >> 16, 4);  // elements written
  EXPECT_EQ(Get("DATA.CSV"), "5,-7,300,12,");  // the flag passes unchanged: bit 4 would end the row
  Call(WRITE_CF, a_, write);
  EXPECT_EQ(St(), done);  // the result stays while enabled
  Call(WRITE_CF, b_, other);
  EXPECT_EQ(St("Status2"), -3);
  vm.SetBool("En", 0);
  Call(WRITE_CF, a_, write);
  EXPECT_EQ(St(), -4);
  EXPECT_EQ(FileStatus[0], 0u);
  vm.SetBool("En2", 0);
  Call(WRITE_CF, b_, other);

  // READ_CF: type, enable, element type, name, position1, count, data, its count, mode, status.
  const auto read = Ops({"#11", "En", "Type16", "Name", "Start", "Count", "R0", "#4", "Text0", "Status"});
  vm.SetBool("En", 1);
  Call(READ_CF, a_, read);
  EXPECT_EQ(St(), -2);
  const i32 got = Finish(READ_CF, a_, read);
  EXPECT_EQ(got & 0xFFFF, 0);
  EXPECT_EQ(got >> 16, 4);
  EXPECT_EQ(vm.Val("R0"), "5");
  EXPECT_EQ(vm.Val("R1"), "-7");
  EXPECT_EQ(vm.Val("R2"), "300");
  EXPECT_EQ(vm.Val("R3"), "12");
}

TEST_F(CardBlocks, TransfersPastTheMailboxOrTheArrayAreRefusedBeforeTheService) {
  // 8193 one-byte elements in an array that holds them: 86; 8192 go to the service.
  std::string text = "app Big\nclass WRITE_CF\ninstance W WRITE_CF\nvar En BOOL = TRUE\nvar Name STRING cap 12 = \"A:\\BIG.BIN\"\nvar Type8 DINT\n"
                     "var Many INT = 8193\nvar All INT = 8192\nvar Zero INT\nvar Binary DINT\nvar Flag BOOL\n"
                     "var Status DINT\n";
  for (int i = 0; i < 8193; ++i) text += "var U" + std::to_string(i) + " USINT\n";
  text += "program P\nend\n";
  TicVm big(text);
  u8* inst = T5VM_Section(big.db(), T5S_INSTDATA);
  auto ops = [&](const char* count, const char* elements) {
    std::vector<u16> o;
    for (const char* n : {"#14", "En", "Binary", "Type8", "Name", "U0", elements, count, "Zero", "Binary", "Flag", "Status"})
      o.push_back(n[0] == '#' ? static_cast<u16>(std::stoi(n + 1)) : big.Index(n));
    return o;
  };
  auto status = [&] { return std::stoi(big.Val("Status")); };
  const auto tooMany = ops("Many", "#8193");
  WRITE_CF(0, big.db(), nullptr, inst, tooMany.data());
  EXPECT_EQ(status(), 86);
  EXPECT_EQ(FileStatus[0], 0u);
  // More than the array holds: 86 too.
  const auto pastArray = ops("All", "#100");
  WRITE_CF(0, big.db(), nullptr, inst, pastArray.data());
  EXPECT_EQ(status(), 86);
  const auto fits = ops("All", "#8193");
  WRITE_CF(0, big.db(), nullptr, inst, fits.data());
  EXPECT_EQ(status(), -2);
  WaitUntil([&] {
    if (status() != -2) return true;
    Pump();
    WRITE_CF(0, big.db(), nullptr, inst, fits.data());
    return false;
  });
  EXPECT_EQ(status() & 0xFFFF, 0);
  EXPECT_EQ(std::filesystem::file_size(Card("BIG.BIN")), 8192u);
}

TEST_F(CardBlocks, BoolArraysArePackedOnWriteAndUnpackedOnRead) {
  // Four BOOLs as element type 2 (bits): one byte, least significant bit first.
  vm.SetInt("Type8", 2);
  const auto write = Ops({"#1", "En", "Replace", "Type8", "Name", "B0", "#4", "Count", "PerLine", "Text0", "Flag", "Status"});
  vm.SetBool("En", 1);
  Call(WRITE_CF, a_, write);
  EXPECT_EQ(Finish(WRITE_CF, a_, write) & 0xFFFF, 0);
  EXPECT_EQ(Get("DATA.CSV"), "1,0,1,1,");
  vm.SetBool("En", 0);
  Call(WRITE_CF, a_, write);
  const auto read = Ops({"#1", "En", "Type8", "Name", "Start", "Count", "C0", "#4", "Text0", "Status"});
  vm.SetBool("En", 1);
  Call(READ_CF, a_, read);
  EXPECT_EQ(Finish(READ_CF, a_, read) & 0xFFFF, 0);
  EXPECT_EQ(vm.Val("C0") + vm.Val("C1") + vm.Val("C2") + vm.Val("C3"), "1011");
}

TEST_F(CardBlocks, ReadIntoAStringSetsItsLength) {
  Put("NOTE.TXT", "hello");
  vm.SetInt("Count", 5);
  T5VMStr_AscForceC(vm.db(), vm.Index("Name"), "A:\\NOTE.TXT");
  const auto read = Ops({"#5", "En", "Type8", "Name", "Start", "Count", "Text", "#8", "Binary", "Status"});
  vm.SetBool("En", 1);
  Call(READ_CF, a_, read);
  EXPECT_EQ(Finish(READ_CF, a_, read), 5 << 16);
  EXPECT_EQ(vm.Val("Text"), "hello");
}

TEST_F(CardBlocks, NamesAsByteArraysEndAtTheirZero) {
  // WRITE_CF2 / READ_CF2: the name is a USINT array ended by a zero byte.
  TicVm v2("app N\nclass WRITE_CF2\ninstance W WRITE_CF2\nvar En BOOL = TRUE\nvar N0 USINT = 65\nvar N1 USINT = 58\nvar N2 USINT = 78\nvar N3 USINT\n"
           "var N4 USINT = 88\nvar W0 INT = 9\nvar Type16 DINT = 5\nvar One INT = 1\nvar Zero INT\nvar Binary DINT\n"
           "var Flag BOOL\nvar Status DINT\nprogram P\nend\n");
  std::vector<u16> ops;
  for (const char* n : {"#11", "En", "Binary", "Type16", "N0", "#5", "W0", "#1", "One", "Zero", "Binary", "Flag", "Status"})
    ops.push_back(n[0] == '#' ? static_cast<u16>(std::stoi(n + 1)) : v2.Index(n));
  WRITE_CF2(0, v2.db(), nullptr, T5VM_Section(v2.db(), T5S_INSTDATA), ops.data());
  EXPECT_EQ(v2.Val("Status"), "-2");
  for (int k = 0; k < 50 && v2.Val("Status") == "-2"; ++k) {
    Pump();
    WRITE_CF2(0, v2.db(), nullptr, T5VM_Section(v2.db(), T5S_INSTDATA), ops.data());
  }
  EXPECT_EQ(std::stoi(v2.Val("Status")) & 0xFFFF, 0);
  EXPECT_EQ(Get("N"), std::string("\x09\x00", 2));  // "A:N": the X after the zero is not part of it
}

TEST_F(CardBlocks, CopyAndDeleteThroughTheFileAccessService) {
  Put("DATA.CSV", "1,2\r\n");
  const auto copy = Ops({"En", "Name", "Other", "Status"});
  const auto remove = Ops({"En2", "Other", "Status2"});
  u8* c = a_;
  u8* d = b_;
  EXPECT_EQ(COPY_CF(3, nullptr, nullptr, nullptr, nullptr), 294u);
  EXPECT_EQ(DELETE_CF(3, nullptr, nullptr, nullptr, nullptr), 290u);
  vm.SetBool("En", 1);
  vm.SetBool("En2", 1);
  Call(COPY_CF, c, copy);
  EXPECT_EQ(St(), -2);
  EXPECT_EQ(T5_Get16(c), 249);
  Call(DELETE_CF, d, remove);
  EXPECT_EQ(St("Status2"), -3);
  EXPECT_EQ(Finish(COPY_CF, c, copy), 0);
  EXPECT_EQ(Get("COPY.CSV"), "1,2\r\n");
  vm.SetBool("En", 0);
  Call(COPY_CF, c, copy);
  EXPECT_EQ(St(), -4);
  Call(DELETE_CF, d, remove);
  EXPECT_EQ(St("Status2"), -2);
  EXPECT_EQ(Finish(DELETE_CF, d, remove, "Status2"), 0);
  EXPECT_FALSE(Exists("COPY.CSV"));
  vm.SetBool("En2", 0);
  Call(DELETE_CF, d, remove);
  // An empty name is refused with 66, without the service.
  const auto empty = Ops({"En", "Empty", "Status"});
  vm.SetBool("En", 1);
  Call(DELETE_CF, d, empty);
  EXPECT_EQ(St(), 66);
  EXPECT_EQ(FileStatus[0], 0u);
}

TEST_F(CardBlocks, RenameReportsTheServiceResultAlone) {
  Put("DATA.CSV", "x");
  const auto ops = Ops({"En", "Name", "Other", "Status"});
  EXPECT_EQ(RENAME_CF(3, nullptr, nullptr, nullptr, nullptr), 8u);
  vm.SetBool("En", 1);
  Call(RENAME_CF, a_, ops);
  EXPECT_EQ(St(), -2);
  EXPECT_EQ(Finish(RENAME_CF, a_, ops), 0);
  EXPECT_TRUE(Exists("COPY.CSV"));
  EXPECT_FALSE(Exists("DATA.CSV"));
  // Instance initialisation frees the channel, as a cold start does.
  FileStatus[0] = 12345;
  RENAME_CF(6, vm.db(), nullptr, a_, nullptr);
  EXPECT_EQ(FileStatus[0], 0u);
}

}  // namespace
