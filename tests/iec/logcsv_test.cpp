// LOGFILECSV: a variable list of the image logged as a CSV line that python's csv
// module reads back, with the separators SETCSVOPT chose; reset empties the file.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "iec/library/t5builtin.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmfbl.h"
#include "support/temp_root.h"
#include "tic_fixture.h"

namespace {

// Calls the function block entry point directly on a small image, so a test decides how many
// cycles run and what the inputs hold in each one.
class LogFileCsv : public ::testing::Test {
 protected:
  TempRoot root;
  std::unique_ptr<TicVm> vm;
  // Passed to the block on each Call and kept between calls, so what one cycle stores is there for
  // the next.
  u8 inst[2] = {};
  std::vector<u16> ops;
  void SetUp() override {
    std::filesystem::create_directories(root.path("/mnt/USB0"));
    vm = std::make_unique<TicVm>(
        "app Csv\nvar Log BOOL\nvar Reset BOOL\nvar Flag BOOL = 1\nvar Ok BOOL\nvar N DINT\nvar Err DINT\n"
        "var Level REAL\nvar Count UINT = 40000\nvar Name STRING cap 10 = \"tank\"\n"
        "var Path STRING cap 40 = \"/mnt/USB0/log.csv\"\n"
        "vlist 0 Level Flag\nvlist 1 Count Name N\n"
        "program P\n  op 285 178 2 Ok Path\nend\n");
    ops = {vm->Index("Log"), vm->Index("Reset"), vm->Index("N"), vm->Index("Path"), vm->Index("Ok"), vm->Index("Err")};
  }
  void Call() { T5stfb_LOGFILECSV(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, ops.data()); }
  // Running a cycle at 0 first makes the second one a rising edge even if the input was left at 1
  // by an earlier step.
  void Edge(const char* input) {
    vm->SetInt(input, 0);
    Call();
    vm->SetInt(input, 1);
    Call();
  }
};

TEST_F(LogFileCsv, LinesReadByPythonCsvWithTheChosenSeparators) {
  T5VM_Status(vm->db())[223] = ',';  // decimal comma, as SETCSVOPT sets it
  vm->SetInt("Level", std::bit_cast<u32>(1.5f));
  Edge("Reset");
  EXPECT_EQ(vm->Val("Ok"), "1");
  Edge("Log");
  EXPECT_EQ(vm->Val("Ok"), "1");
  EXPECT_EQ(vm->Val("Err"), "0");
  Call();  // log held: no second line
  EXPECT_EQ(vm->Val("Ok"), "0");
  vm->SetInt("N", 1);
  Edge("Log");
  const char kLog[] = "/mnt/USB0/log.csv";
  const std::string file = root.path(kLog);
  // N picks the variable list: 0 gives Level and Flag, 1 gives Count, Name and N itself, already
  // 1. Count must print as 40000, not as the negative number its 16 bits make when signed.
  EXPECT_EQ(root.read(kLog), "\"1,5\";\"1\"\n\"40000\";\"tank\";\"1\"\n");
  const std::string cmd = "/usr/bin/python3 -c \"import csv,sys; print(list(csv.reader(open(sys.argv[1]), delimiter=';')))\" " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "[['1,5', '1'], ['40000', 'tank', '1']]\n");
  // Lists 0 and 1 exist, so 2 is the first number without one.
  vm->SetInt("N", 2);
  Edge("Log");
  EXPECT_EQ(vm->Val("Err"), "4") << "no list 2";
  Edge("Reset");
  EXPECT_EQ(root.read(kLog), "");
}

}  // namespace
