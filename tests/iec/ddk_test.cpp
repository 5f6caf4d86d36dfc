// Driver kit: the node tree drivers see, their commands, the variable helpers,
// the services; and the shared-memory driver against another process.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iec/runtime/t5ddk.h"
#include "iec/runtime/t5shm.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmhot.h"
#include "iec/runtime/t5vmlog.h"
#include "support/temp_root.h"
#include "t5img/t5img.h"
#include "tic_fixture.h"

namespace {

// A driver that records what the kit asks of it.
struct Call {
  // One entry per call, in call order. `kind` tells which node the call is about: 1 driver, 2
  // group, 3 sub-group, 4 variable.
  u32 command, arg, kind;
  std::string what;  // kind 4: the variable's type and index
};
// Kept in globals because a driver is a plain function without a context of its own; DriverTable
// clears them for each test.
std::vector<Call> g_calls;
u32 g_openResult = 0;
std::vector<u8*> g_nodes;

u32 Recorder(u32 command, u32 arg, u8* db, u32 kind, u8* data, u32, u8* extra) {
  std::string what;
  if (command == T5DDK_SIZE && kind == T5DDK_VARIABLE && extra) what = std::to_string(extra[0]);
  g_calls.push_back({command, arg, kind, what});
  if (command == T5DDK_BUILD) g_nodes.push_back(data);
  if (command == T5DDK_OPEN) return g_openResult;
  (void)db;
  // Neither 12 nor 3 is a multiple of 8, which lets the tree test see the rounding: a 12-byte node
  // takes 16 bytes, a variable's 3 bytes take 8.
  return command == T5DDK_SIZE || command == T5DDK_BUILD ? (kind == T5DDK_VARIABLE ? 3u : 12u) : 0u;
}

const T5DdkDriverEntry kTable[] = {{"RECORDER", Recorder}, {"T5BUSSHM2", T5BUSSHM2}, {nullptr, nullptr}};

// Declare it before the VM: building a VM calls the drivers and destroying it closes them, and
// locals are destroyed in reverse order, so the table is still in place for that last call. The
// constructor also clears what an earlier test recorded.
struct DriverTable {
  DriverTable() {
    T5DDKC_SetDriverTable(kTable);
    g_calls.clear();
    g_nodes.clear();
    g_openResult = 0;
  }
  ~DriverTable() { T5DDKC_SetDriverTable(nullptr); }
};

// One driver with two groups, each holding one sub-group of two variables. Nodes are built depth
// first, so g_nodes holds the driver at 0, the first group at 1, its sub-group at 2, A and B at 3
// and 4, then the second group at 5, its sub-group at 6, C and S at 7 and 8. The variables'
// distinct u8 values let a test tell which one it has reached.
const char kTree[] = R"(app Bus
var A DINT
var B REAL
var C BOOL
var S STRING cap 8
busdriver RECORDER arg 7 u8=1
busgroup u8=2
bussub
busvar A u8=10
busvar B u8=11
busgroup
bussub
busvar C u8=12
busvar S u8=13
program P
end
)";

std::vector<u32> Commands(u32 command) {
  std::vector<u32> kinds;
  for (const Call& c : g_calls)
    if (c.command == command) kinds.push_back(c.kind);
  return kinds;
}

TEST(DriverKit, BuildsTheTreeInListOrderAndCallsTheDriverThroughItsLife) {
  DriverTable table;
  {
    TicVm vm(kTree);
    EXPECT_EQ(Commands(T5DDK_SIZE), (std::vector<u32>{1, 2, 3, 4, 4, 2, 3, 4, 4}));
    EXPECT_EQ(Commands(T5DDK_BUILD), (std::vector<u32>{1, 2, 3, 4, 4, 2, 3, 4, 4}));
    // Opening is asked once for the whole tree, with the driver node; groups and variables get no
    // open call of their own.
    EXPECT_EQ(Commands(T5DDK_OPEN), (std::vector<u32>{1}));
    for (const Call& c : g_calls) EXPECT_EQ(c.arg, 7u) << "every call carries the driver's argument";
    // Node data is rounded up to 8 bytes.
    EXPECT_EQ(g_nodes[2] - g_nodes[1], 24 + 16);
    u8* root = T5DDKH_FindBus(vm.db(), "RECORDER");
    ASSERT_EQ(root, g_nodes[0]);
    EXPECT_EQ(T5DDKH_FindBus(vm.db(), "RECORDE"), nullptr);
    u8* g1 = T5DDKH_GetChild(root);
    u8* g2 = T5DDKH_GetSibling(g1);
    EXPECT_EQ(g1, g_nodes[1]);
    EXPECT_EQ(g2, g_nodes[5]);
    EXPECT_EQ(T5DDKH_GetSibling(g2), nullptr);
    EXPECT_EQ(T5DDKH_GetParent(g2), root);
    u8* a = T5DDKH_GetChild(T5DDKH_GetChild(g1));
    EXPECT_EQ(T5DDKH_GetProps(a)[0], 10);
    EXPECT_EQ(T5DDKH_GetProps(T5DDKH_GetSibling(a))[0], 11);
    EXPECT_EQ(T5DDKH_GetProps(g1)[0], 2) << "group properties from byte 8";
    EXPECT_EQ(T5DDKH_GetProps(root)[0], 1) << "driver properties from byte 16";
    EXPECT_EQ(T5DDKH_GetParent(root), nullptr);
    EXPECT_EQ(T5DDKH_GetChild(nullptr), nullptr);
    vm.Cycle();
    g_calls.clear();
    T5VM_FullIOExchangeEx(vm.db(), 1234);
    EXPECT_EQ(Commands(T5DDK_CYCLE), (std::vector<u32>{1}));
    // Emptied before the block ends, so the close call found below can only come from the VM's
    // destruction at the closing brace.
    g_calls.clear();
  }
  EXPECT_EQ(Commands(T5DDK_CLOSE), (std::vector<u32>{1})) << "shutdown closes the driver";
}

TEST(DriverKit, VariableHelpersConvertAndKeepLockedVariables) {
  DriverTable table;
  TicVm vm(kTree);
  u8* a = T5DDKH_GetChild(T5DDKH_GetChild(T5DDKH_GetChild(T5DDKH_FindBus(vm.db(), "RECORDER"))));
  u8* b = T5DDKH_GetSibling(a);
  u8* s = T5DDKH_GetSibling(T5DDKH_GetChild(T5DDKH_GetChild(T5DDKH_GetSibling(T5DDKH_GetChild(
      T5DDKH_FindBus(vm.db(), "RECORDER"))))));
  // The value travels as the raw 32 bits of a REAL. 41.7 becomes 41, so the fraction is cut off
  // and not rounded to 42.
  T5DDKH_WriteVarReal(vm.db(), a, std::bit_cast<u32>(41.7f));
  EXPECT_EQ(vm.Val("A"), "41") << "a REAL written into a DINT is converted";
  EXPECT_EQ(T5DDKH_ReadVarLint(vm.db(), a), 41);
  T5DDKH_WriteVarLong(vm.db(), b, -3);
  EXPECT_EQ(vm.Val("B"), "-3");
  EXPECT_EQ(T5DDKH_ReadVarString(vm.db(), a), nullptr);
  u32 out = 0xFFFFFFFF;
  EXPECT_EQ(T5DDKH_ReadVarAny(vm.db(), s, T5C_DINT, &out), 0u) << "a STRING is not read as a number";
  EXPECT_EQ(out, 0u) << "the output is zeroed first";
  T5DDKH_WriteVarString(vm.db(), s, "0123456789", 10);
  EXPECT_EQ(vm.Val("S"), "01234567") << "cut to the capacity";
  EXPECT_STREQ(T5DDKH_ReadVarString(vm.db(), s), "01234567");
  EXPECT_EQ(T5DDKH_WriteVarAny(vm.db(), T5DDKH_GetParent(a), T5C_DINT, &out), 0u) << "a sub-group has no variable";
  // A locked variable keeps its value.
  T5VM_Section(vm.db(), T5S_LOCK)[vm.Index("A")] |= T5LOCK_32;
  T5DDKH_WriteVarLong(vm.db(), a, 99);
  EXPECT_EQ(vm.Val("A"), "41");
}

TEST(DriverKit, AnUnboundDriverLeavesTheAreaUnbuiltAndTheApplicationStopped) {
  DriverTable table;
  std::string text = kTree;
  text.replace(text.find("RECORDER"), 8, "NOSUCH");
  // Unlike a failed open, a name missing from the table still leaves a database to work with: the
  // name is listed as unresolved, and the first cycle returns 1 and stops the application.
  TicVm vm(text);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(T5DDKH_FindBus(vm.db(), "NOSUCH"), nullptr);
  EXPECT_STREQ(T5VMLog_GetUnresolved(vm.db(), 0), "NOSUCH");
  EXPECT_EQ(vm.Cycle(), 1u);
  EXPECT_TRUE(vm.Stopped());
}

TEST(DriverKit, ADriverThatFailsToOpenFailsTheBuildAndIsClosed) {
  DriverTable table;
  g_openResult = 5;
  BuiltDB d(T5Img_Assemble(kTree).image);
  EXPECT_EQ(d.result, 5u);
  // The database is still in scope, so this close comes from the failed build itself: a driver is
  // closed even when its open reported an error, and has to cope with that.
  EXPECT_EQ(Commands(T5DDK_CLOSE), (std::vector<u32>{1}));
}

TEST(DriverKit, TheVerifierRefusesBrokenDefinitionLists) {
  std::vector<u8> image = T5Img_Assemble(kTree).image;
  const T5CodeImage good{image.data(), static_cast<u32>(image.size())};
  // The untouched image passes, so the refusals below come from the changed bytes alone.
  ASSERT_EQ(T5VMCode_CheckCode(good), 0u);
  const u32 list = T5VMCode_GetBusDrv(good);
  const u32 defs = T5VMCode_U32(good, list);
  std::vector<u8> shortRecord = image;
  shortRecord[defs + 20] = 4;  // the group after the 20-byte driver record: 4 bytes long
  shortRecord[defs + 21] = 0;
  std::vector<u8> outside = image;
  // Replaces the low three bytes of the offset, which then is at least 0xFFFFF0 (16777200) and
  // lies far behind the image's end.
  outside[list] = 0xF0, outside[list + 1] = 0xFF, outside[list + 2] = 0xFF;
  for (auto* bad : {&shortRecord, &outside}) {
    std::string why;
    EXPECT_EQ(T5VMCode_CheckCode(T5CodeImage{bad->data(), static_cast<u32>(bad->size())}, &why), 1u);
    EXPECT_NE(why.find("bus-driver"), std::string::npos) << why;
  }
}

TEST(DriverKit, TheBuilderPrintsBusDriversBackAsTheSameImage) {
  const T5ImgResult r = T5Img_Assemble(std::string(kTree) + "busdriver T5BUSSHM2\nbusgroup text64=/a u32=16 u8=0 u8=1\n"
                                                            "bussub\nbusvar ct:8:DINT hex=00000000040000\n");
  ASSERT_EQ(r.error, "");
  std::string error;
  const std::string text = T5Img_Disassemble(r.image, {}, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(T5Img_Assemble(text).image, r.image) << text;
  for (const char* bad : {"busgroup u8=1\n", "busdriver X\nbusvar Nobody\n", "busdriver X\nbusgroup u8=256\n",
                          "busdriver X\nbusgroup text4=abcd\n"})
    EXPECT_NE(T5Img_Assemble(std::string("app X\n") + bad).error, "") << bad;
}

TEST(DriverKitServices, FoldersFilesAndProfiles) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  // With the C++ escapes undone the text ends in two backslashes; the run at the end becomes a
  // single slash.
  char path[256] = "a\\b\\c\\\\";
  T5DDK_FormatFolder(path);
  EXPECT_STREQ(path, "a/b/c/");
  char slashes[8] = "///";
  T5DDK_FormatFolder(slashes);
  EXPECT_STREQ(slashes, "");
  EXPECT_EQ(T5DDK_SetWorkFolder(std::string(255, 'x').c_str()), 0u);
  EXPECT_EQ(T5DDK_SetWorkFolder("/mnt/cfg"), 1u);
  std::ofstream(root.path("/mnt/cfg/drv.ini"), std::ios::binary)
      << "[other]\nPort=1\n[Net]\r\nName =spaced\nport=502\r\nOn=on\nF1=TRUE\nF0=0\nFF=FALSE\n[Next]\nLate=1\n";
  char out[256];
  EXPECT_EQ(T5DDK_GetWorkFile(out, "drv", ".ini"), 1u);
  EXPECT_STREQ(out, "/mnt/cfg/drv.ini");
  EXPECT_EQ(T5DDK_GetWorkFile(out, "none", ".ini"), 0u);
  struct Case {
    const char *section, *key, *want;
  } cases[] = {
      {"net", "PORT", "502"},      // section and key without case; the carriage return goes
      {"Net", "Name", "dflt"},     // a blank before "=" is no match
      {"Net", "Late", "dflt"},     // the next section ends the search
      {"Gone", "Port", "dflt"},
  };
  for (const Case& c : cases) {
    T5DDK_GetPrivateProfileString(c.section, c.key, "dflt", out, sizeof out, "/mnt/cfg/drv.ini");
    EXPECT_STREQ(out, c.want) << c.section << "/" << c.key;
  }
  // A room of 3 holds two characters and the NUL, and the return value is the number of characters
  // copied.
  EXPECT_EQ(T5DDK_GetPrivateProfileString("Net", "port", "dflt", out, 3, "/mnt/cfg/drv.ini"), 2u);
  EXPECT_STREQ(out, "50");
  EXPECT_EQ(T5DDK_GetPrivateProfileInt("Net", "port", 9, "/mnt/cfg/drv.ini"), 502);
  EXPECT_EQ(T5DDK_GetPrivateProfileInt("Net", "none", 9, "/mnt/cfg/drv.ini"), 9);
  EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Net", "F1", 0, "/mnt/cfg/drv.ini"), 1u);
  // 0 and FALSE give the caller's default, here 7, and not 0; a caller that wants 0 for them has
  // to pass 0.
  EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Net", "F0", 7, "/mnt/cfg/drv.ini"), 7u);
  EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Net", "FF", 7, "/mnt/cfg/drv.ini"), 7u);
  EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Net", "On", 0, "/mnt/cfg/drv.ini"), 1u);
  // The kit keeps the folder between calls, so without this line later tests would still work in
  // /mnt/cfg.
  T5DDK_SetWorkFolder("");
}

TEST(DriverKitServices, MacTextsMutexAndStrings) {
  u8 mac[6] = {0x00, 0x1A, 0xFF, 0x0B, 0xC0, 0x01};
  char text[18];
  T5DDK_MacToString(mac, text);
  EXPECT_STREQ(text, "00:1A:FF:0B:C0:01");
  u8 back[6] = {};
  EXPECT_EQ(T5DDK_StringToMac("00-1a-ff-0b-c0-01", back), 1u);
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
  for (const char* bad : {"00:1A:FF:0B:C0:0", "00:1A:FF:0B:C0:0G", "00:1A:FF:0B:C0;01"})
    EXPECT_EQ(T5DDK_StringToMac(bad, back), 0u) << bad;
  T5DDK_CreateMutex();
  EXPECT_EQ(T5DDK_TakeMutex(), 1u);
  // A second take answers 0 at once, even from the thread that holds the mutex, instead of
  // waiting; a second release answers 0 too.
  EXPECT_EQ(T5DDK_TakeMutex(), 0u);
  EXPECT_EQ(T5DDK_ReleaseMutex(), 1u);
  EXPECT_EQ(T5DDK_ReleaseMutex(), 0u);
  EXPECT_EQ(T5DDK_StrcmpNoCase("Abc", "aBC"), 1u);
  EXPECT_EQ(T5DDK_StrcmpNoCase("Abc", "aBCd"), 0u);
  EXPECT_EQ(T5DDK_StrcmpNoCase(nullptr, nullptr), 1u);
  EXPECT_EQ(T5DDK_StrStr("Hello World", "WORLD", 0), 1u);
  EXPECT_EQ(T5DDK_StrStr("Hello World", "WORLD", 1), 0u);
  EXPECT_EQ(T5DDK_StrStr(std::string(256, 'a').c_str(), "a", 0), 0u) << "a text above 255 is refused";
}

// The shared-memory driver: an area of 32 bytes, guarded by its semaphore, that
// another process reads and writes.
class ShmDriver : public ::testing::Test {
 protected:
  DriverTable table;
  // The process number keeps test runs side by side from sharing one area and semaphore.
  std::string name = "/t5shm_test_" + std::to_string(::getpid());
  // `mode` is the group's first u8: 0 links or else creates, 1 links only, 2 is used where the VM
  // has to make the area. In each busvar the u32 is the byte offset, the u16 the length and the
  // last u8 the direction: 0 from the area into the variable, 1 out to the area, 2 both ways.
  std::string App(u32 mode) {
    return "app Shm\nvar Small DINT\nvar Word DINT\nvar Text STRING cap 20 = \"abcdefghijklmnopqrst\"\n"
           "var Both DINT\nvar Out UDINT = 305419896\n"
           "busdriver T5BUSSHM2\nbusgroup text64=" + name + " u32=32 u8=" + std::to_string(mode) + " u8=1\n"
           "bussub\n"
           "busvar Small u32=0 u16=1 u8=0 u8=0\n"
           "busvar Word u32=2 u16=2 u8=0 u8=0\n"
           "busvar Text u32=8 u16=8 u8=3 u8=1\n"
           "busvar Both u32=16 u16=4 u8=0 u8=2\n"
           "busvar Out u32=20 u16=4 u8=1 u8=1\n"
           "busvar Out u32=30 u16=8 u8=1 u8=0\n"  // reaches past the area: never exchanged
           "program P\nend\n";
  }
  // Another process: takes the area's semaphore, writes bytes at an offset, gives it back.
  static void Peer(const std::string& name, u32 at, std::vector<u8> bytes, std::vector<u8>* seen) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    // The child leaves by _exit on every path, so it never runs the destructors or the test
    // framework it copied from the parent.
    if (pid == 0) {
      const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
      // Neither open asks for creation, so the peer ends with exit code 2 unless area and
      // semaphore have been made before.
      sem_t* sem = ::sem_open(name.c_str(), 0);
      u8* p = fd < 0 ? nullptr : static_cast<u8*>(::mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      if (!p || p == MAP_FAILED || sem == SEM_FAILED || ::sem_wait(sem) != 0) ::_exit(2);
      // The snapshot is taken before the peer's own write: `seen` shows what was in the area until
      // then, not the bytes passed in.
      if (::write(pipefd[1], p, 32) != 32) ::_exit(3);
      if (!bytes.empty()) std::memcpy(p + at, bytes.data(), bytes.size());
      ::sem_post(sem);
      ::_exit(0);
    }
    ::close(pipefd[1]);
    seen->assign(32, 0);
    // The parent has closed its write end, so a child that dies early makes this read return 0
    // instead of blocking.
    ASSERT_EQ(::read(pipefd[0], seen->data(), 32), 32);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(ShmDriver, ExchangesValuesBothWaysWithAnotherProcess) {
  TicVm vm(App(2));
  std::vector<u8> seen;
  // The peer writes signed bytes 0xFF and 0xFFFF, and a new value into the shared DINT.
  Peer(name, 0, {0xFF, 0, 0xFF, 0xFF}, &seen);
  Peer(name, 16, {0x2A, 0, 0, 0}, &seen);
  T5VM_FullIOExchangeEx(vm.db(), 1);
  EXPECT_EQ(vm.Val("Small"), "255") << "a signed byte reads as 0-255";
  EXPECT_EQ(vm.Val("Word"), "-1") << "two signed bytes are sign-extended";
  EXPECT_EQ(vm.Val("Both"), "42") << "the peer's change reaches the variable";
  Peer(name, 0, {}, &seen);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&seen[8])), "abcdefg") << "8 bytes: 7 characters and a NUL";
  EXPECT_EQ(T5_Get32(&seen[20]), 305419896u);
  // Unchanged in the area: the variable's own value goes out.
  vm.SetInt("Both", -7);
  // For a two-way variable a change in the area wins; otherwise the variable goes out. The area
  // still holds the 42 taken over in the first exchange, so it counts as unchanged and -7 is
  // written to it.
  T5VM_FullIOExchangeEx(vm.db(), 2);
  Peer(name, 0, {}, &seen);
  EXPECT_EQ(static_cast<i32>(T5_Get32(&seen[16])), -7);
  EXPECT_EQ(vm.Val("Both"), "-7");
}

TEST_F(ShmDriver, LinkOnlyFindsNothingAndLinkingDoesNotClearAnAreaInUse) {
  {
    TicVm vm(App(1));  // link only: no area yet
    T5VM_FullIOExchangeEx(vm.db(), 1);
    EXPECT_EQ(vm.Val("Small"), "0");
    // Removing the name would succeed if the area existed, so the failure proves that none was
    // made.
    EXPECT_NE(::shm_unlink(name.c_str()), 0) << "link only never creates the area";
  }
  T5ShmArea* owner = T5Shm_Create(name.c_str(), 32);
  ASSERT_NE(owner, nullptr);
  owner->data[0] = 9;
  {
    TicVm vm(App(0));  // link, else create: links
    T5VM_FullIOExchangeEx(vm.db(), 1);
    EXPECT_EQ(vm.Val("Small"), "9");
    EXPECT_EQ(T5Shm_Lock(owner), 1u) << "one holder at a time: free after the exchange";
    T5Shm_Unlock(owner);
  }
  EXPECT_EQ(owner->data[0], 9) << "the linker's close leaves the creator's area";
  T5Shm_Close(owner);
  EXPECT_EQ(T5Shm_Link(name.c_str(), 32), nullptr) << "the creator's close removed it";
}

}  // namespace

namespace {

// An on-line change closes the drivers and builds them again over the new image;
// one that needs a bigger driver area is refused (47).
TEST(DriverKit, AnOnlineChangeClosesAndRebuildsTheDrivers) {
  DriverTable table;
  TicVm vm(kTree);
  // Assembles the changed text against the running image. The 14 in the replacement is the length
  // of the text it takes out.
  auto changed = [&](const char* with) {
    std::string text = kTree;
    text.replace(text.find("busvar S u8=13"), 14, with);
    const T5ImgResult r = T5Img_AssembleChange(text, vm.d.image);
    EXPECT_EQ(r.error, "");
    return r.image;
  };
  // One more variable node asks for 24 bytes plus its 3 rounded up to 8, 32 more than the running
  // area was built for.
  const std::vector<u8> bigger = changed("busvar S u8=13\nbusvar A u8=15");
  EXPECT_EQ(T5VM_CanHOTStart(T5CodeImage{bigger.data(), static_cast<u32>(bigger.size())}, vm.db()), 47u);
  const std::vector<u8> next = changed("busvar S u8=14");
  // The database refers to this image after the change, and `next` is destroyed before `vm`.
  // T5VM_SetCode at the end turns the database back to the original, so that the VM's shutdown
  // does not read freed memory.
  const T5CodeImage code{next.data(), static_cast<u32>(next.size())};
  ASSERT_EQ(T5VM_CanHOTStart(code, vm.db()), 0u);
  g_calls.clear();
  ASSERT_EQ(T5Def_Change(&code, vm.db(), nullptr, "", 500), 0u);
  EXPECT_EQ(Commands(T5DDK_CLOSE), (std::vector<u32>{1}));
  EXPECT_EQ(Commands(T5DDK_BUILD), (std::vector<u32>{1, 2, 3, 4, 4, 2, 3, 4, 4}));
  EXPECT_EQ(Commands(T5DDK_OPEN), (std::vector<u32>{1}));
  u8* s = T5DDKH_GetSibling(T5DDKH_GetChild(T5DDKH_GetChild(T5DDKH_GetSibling(T5DDKH_GetChild(
      T5DDKH_FindBus(vm.db(), "RECORDER"))))));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(T5DDKH_GetProps(s)[0], 14);
  T5VM_SetCode(vm.db(), &vm.d.code);  // the fixture frees the original image last
}

}  // namespace
