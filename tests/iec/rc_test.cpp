// File transfer, the runtime file table and the resource reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5rc.h"
#include "iec/runtime/t5vm.h"
#include "support/temp_root.h"

namespace {

// Replaces a file that is already there, which lets a test swap in a damaged copy under the same
// name.
void Write(const std::string& path, const std::vector<u8>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A resource file of `kind` with the given items.
std::vector<u8> RcFile(u16 kind, const std::vector<std::vector<u8>>& items) {
  // The directory comes first, 12 bytes an item: the size at 0 and the offset at 8, with the word
  // between left zero. Offsets count from the end of the directory, so items of 11 and 3 bytes get
  // 0 and 11.
  std::vector<u8> data(12 * items.size());
  u32 off = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    T5_Set32(&data[12 * i], static_cast<u32>(items[i].size()));
    T5_Set32(&data[12 * i + 8], off);
    off += static_cast<u32>(items[i].size());
  }
  for (const auto& it : items) data.insert(data.end(), it.begin(), it.end());
  std::vector<u8> f(16);
  T5_Set16(&f[2], kind);
  T5_Set32(&f[4], static_cast<u32>(data.size()));
  T5_Set32(&f[8], static_cast<u32>(items.size()));
  // The checksum covers the directory and the items but not this header, so it can be taken only
  // once data is complete.
  T5_Set32(&f[12], T5Rc_Crc32(data.data(), static_cast<u32>(data.size())));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(FileTransfer, ReadsWritesAndDeletesInsideTheVolumes) {
  TempRoot root;
  Write(root.path("/mnt/cfg/a.bin"), std::vector<u8>(70000, 7));
  u32 size = 0;
  const u32 h = T5FT_OpenRead("a.bin", &size);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(size, 70000u);
  std::vector<u8> buf(70000);
  EXPECT_EQ(T5FT_Read(h, 70000, buf.data()), 65535u);  // one transfer is at most 65535 bytes
  T5FT_Close(h);
  // An absolute path outside the volumes gives handle 0, and the size left from the file before is
  // cleared.
  EXPECT_EQ(T5FT_OpenRead("/etc/hostname", &size), 0u);
  EXPECT_EQ(size, 0u);
  const u32 w = T5FT_OpenWrite(0, "b.bin");
  EXPECT_EQ(T5FT_Write(w, 3, "abc"), 1u);
  T5FT_Close(w);
  EXPECT_EQ(T5File_GetSize("b.bin"), 3u);
  EXPECT_EQ(T5FT_Delete("b.bin"), 1u);
  EXPECT_EQ(T5FT_Delete("b.bin"), 0u);
  // The directory exists and holds a.bin, yet it cannot be listed.
  EXPECT_EQ(T5FT_OpenDir("/mnt/cfg"), 0u);
  char name[16];
  EXPECT_EQ(T5FT_GetDirEntry(0, name, &size), 0u);
  char full[256];
  EXPECT_EQ(T5_GetFullPath("", full), nullptr);
  // The longest path taken is 254 characters, one less than the 256-byte buffer could hold with
  // its terminator.
  EXPECT_EQ(T5_GetFullPath(std::string(255, 'x').c_str(), full), nullptr);
  EXPECT_STREQ(T5_GetFullPath(std::string(254, 'x').c_str(), full), std::string(254, 'x').c_str());
}

TEST(FileTable, GroupZeroFilesOnlyInMemory) {
  TempRoot root;
  Write(root.path("/mnt/cfg/t5.cod"), std::vector<u8>(1300, 3));
  Write(root.path("/mnt/cfg/t5.rsc"), std::vector<u8>(10, 3));
  u32 size = 0;
  u8* mem = T5Vfs_LoadToMemory("/mnt/cfg/t5.cod", &size);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(size, 1300u);
  EXPECT_EQ(mem[1299], 3);
  T5Vfs_ReleaseFromMemory(mem);
  EXPECT_EQ(T5Vfs_LoadToMemory("t5.rsc", &size), nullptr);  // group 1
  EXPECT_EQ(T5Vfs_LoadToMemory("/mnt/cfg/t5.upd", &size), nullptr);  // missing
  EXPECT_EQ(T5Vfs_CreateRamFile("t5.rsc", 10), nullptr);
  u8* ram = T5Vfs_CreateRamFile("/mnt/cfg/t5.hot", 10);
  EXPECT_NE(ram, nullptr);
  T5Vfs_ReleaseRamFile(ram);
  EXPECT_EQ(T5Vfs_GetMaxRamFileSize(), -1);
  // random access
  const u32 w = T5Vfs_OpenWriteCreate("/mnt/cfg/t5.upd");
  EXPECT_EQ(T5Vfs_Write(w, -1, 4, "abcd"), 1u);
  // Overwrites in place without cutting the file: "abcd" becomes "aXYd", still 4 bytes.
  EXPECT_EQ(T5Vfs_Write(w, 1, 2, "XY"), 1u);
  T5Vfs_Close(w);
  const u32 r = T5Vfs_OpenReadRand("/mnt/cfg/t5.upd", &size);
  EXPECT_EQ(size, 4u);
  char b[4] = {};
  // Three bytes are asked for at offset 2 but only two are left, so the count comes back as 2. The
  // zeroed b supplies the end of the string.
  EXPECT_EQ(T5Vfs_Read(r, 2, 3, b), 2u);
  EXPECT_STREQ(b, "Yd");
  T5Vfs_Close(r);
  EXPECT_EQ(T5Vfs_GetSize("/mnt/cfg/t5.upd", &size), 1u);
  Write(root.path("/mnt/cfg/e"), {});
  EXPECT_EQ(T5Vfs_GetSize("e", &size), 0u);  // empty
}

struct ResourceFiles : ::testing::Test {
  TempRoot root;
  std::vector<u8> buffer = std::vector<u8>(1024);
  // The heap lives inside buffer, so buffer must be declared before it, since members are
  // initialised in that order, and must not be resized afterwards.
  T5Heap* heap = T5Rc_Init_Buffer(buffer.data(), 1024);
  // Two tokens, each an id, a type and a value: id 0 of type 12 with the text "label" (8 bytes),
  // then id 255 of type 5 with the value 42 (3 bytes).
  const std::vector<u8> item1{0, 12, 'l', 'a', 'b', 'e', 'l', 0, 255, 5, 42};
  const std::vector<u8> item2{1, 2, 3};
};

TEST_F(ResourceFiles, ChecksumSizeAndKindAreChecked) {
  std::vector<u8> f = RcFile(1, {item1, item2});
  Write(root.path("/mnt/cfg/t5.rsc"), f);
  // A null name selects the kind's own file, t5.rsc for kind 1.
  EXPECT_EQ(T5Rc_CheckRCFile(1, nullptr), 1u);
  EXPECT_EQ(T5Rc_CheckRCFile(2, nullptr), 0u);  // t5.rst missing
  Write(root.path("/mnt/cfg/own.res"), RcFile(7, {item2}));
  EXPECT_EQ(T5Rc_CheckRCFile(7, "own.res"), 1u);
  EXPECT_EQ(T5Rc_CheckRCFile(6, "own.res"), 0u);  // another kind
  struct Case {
    const char* what;
    size_t at;
    u8 value;
  };
  // Byte 40 is the first byte of item1, after the 16-byte header and two 12-byte directory
  // entries. Bytes 12, 4 and 0 lie in the header.
  for (Case c : {Case{"data byte", 40, 0x55}, Case{"checksum", 12, 0}, Case{"size", 4, 0x60}, Case{"zero word", 0, 1}}) {
    std::vector<u8> bad = f;
    // A value of 0 stands for 0xFF, so the XOR changes the byte in each case.
    bad[c.at] ^= c.value ? c.value : 0xFF;
    Write(root.path("/mnt/cfg/t5.rsc"), bad);
    EXPECT_EQ(T5Rc_CheckRCFile(1, nullptr), 0u) << c.what;
  }
  f.push_back(0);
  Write(root.path("/mnt/cfg/t5.rsc"), f);
  EXPECT_EQ(T5Rc_CheckRCFile(1, nullptr), 0u) << "longer than announced";
}

TEST_F(ResourceFiles, ItemsLoadIntoTheHeap) {
  Write(root.path("/mnt/cfg/t5.rbm"), RcFile(3, {item1, item2}));
  u32 count = 0;
  const u32 dir = T5Rc_LoadRCDirectory(heap, 3, nullptr, &count);
  ASSERT_NE(dir, 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(T5Heap_GetSize(heap, dir), 24u);
  // Items are numbered from 1; with two items, 0 and 3 are refused below.
  const u32 h = T5Rc_LoadRCByIndex(heap, 3, nullptr, 1);
  ASSERT_NE(h, 0u);
  u32 size = 0;
  const u8* p = T5Rc_LockRC(heap, h, &size);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(size, item1.size());
  const u8* end = p + size;
  u8 id, type;
  EXPECT_EQ(T5Rcs_GetProp(p, end, &id, &type), 1u);
  EXPECT_EQ(type, 12);
  EXPECT_STREQ(T5RCS_GetStringProp(p, end), "label");
  // The step of 8 is the id, the type, five letters and the terminator.
  EXPECT_EQ(T5Rcs_NextToken(p, end), p + 8);
  // The value sits in the second token, so the search has to go past the label.
  EXPECT_EQ(T5Rcs_GetObjType(p, end), 42u);
  T5Rc_UnlockRC(heap, h);
  EXPECT_EQ(T5Rc_LoadRCByIndex(heap, 3, nullptr, 0), 0u);
  EXPECT_EQ(T5Rc_LoadRCByIndex(heap, 3, nullptr, 3), 0u);
  // an item whose directory entry points past the data is refused
  std::vector<u8> f = RcFile(3, {item1, item2});
  // Skips the header (16) and the first entry (12) to reach the offset field (8) of item 2.
  T5_Set32(&f[16 + 12 + 8], 1000);
  Write(root.path("/mnt/cfg/t5.rbm"), f);
  EXPECT_EQ(T5Rc_LoadRCByIndex(heap, 3, nullptr, 2), 0u);
  T5Rc_FreeRC(heap, h);
  T5Rc_FreeRC(heap, dir);
  EXPECT_GE(T5Rc_Compact(heap, 8), 1u);
  // With both handles freed nothing remains, so the refused loads above must not have kept a block
  // either.
  EXPECT_EQ(T5Heap_NbAlloc(heap), 0u);
}

TEST(ResourceTokens, SizesAndValues) {
  struct Case {
    std::vector<u8> tok;
    u32 step;
  };
  // A step counts the whole token, id and type included: type 17 is 2 + 1 + 2 + 4 = 9 bytes. An
  // unknown type or one cut short gives 0.
  const Case cases[] = {
      {{1, 0}, 2},
      {{1, 1, 0xFE}, 3},
      {{1, 2, 0xFE, 0xFF}, 4},
      {{1, 3, 1, 0, 0, 0x80}, 6},
      {{1, 4, 1, 0, 0, 0, 0, 0, 0, 0}, 10},
      {{1, 11, 1, 0, 2, 0}, 6},
      {{1, 12, 'a', 'b', 0}, 5},
      {{1, 14, 2, 5, 0}, 5},
      {{1, 15, 2, 5, 0, 0, 0}, 7},
      {{1, 16, 2, 3, 0, 5, 0}, 7},
      {{1, 17, 2, 3, 0, 5, 0, 0, 0}, 9},
      {{1, 18, 0, 0}, 0},
      {{1, 12, 'a', 'b'}, 0},  // text without its end
      {{1, 4, 1}, 0},          // cut short
  };
  for (const Case& c : cases) {
    const u8* p = c.tok.data();
    // A refused token returns p itself, so a loop over tokens must stop when the pointer does not
    // move.
    EXPECT_EQ(T5Rcs_NextToken(p, p + c.tok.size()) - p, c.step) << int(c.tok[1]);
  }
  const u8 s[] = {1, 1, 0xFE, 1, 2, 0xFE, 0xFF, 1, 3, 1, 0, 0, 0x80, 1, 6, 0xFE, 0xFF};
  // Type 1 is not sign-extended, so 0xFE reads as 254, while the 16-bit type 2 turns 0xFFFE into
  // -2.
  EXPECT_EQ(T5RCS_GetSignedProp(s, s + 3), 0xFE);
  EXPECT_EQ(T5RCS_GetSignedProp(s + 3, s + 7), -2);
  EXPECT_EQ(T5RCS_GetSignedProp(s + 7, s + 13), static_cast<i32>(0x80000001u));
  EXPECT_EQ(T5RCS_GetUnsignedProp(s + 13, s + 17), 0xFFFEu);
  EXPECT_EQ(T5RCS_GetUnsignedProp(s, s + 3), 0u);  // signed type
  // Values are stored low byte first: the class 2, the dimension 3 in two bytes, and the index 5,
  // 0, 1, 0, which is 0x10005 and needs more than 16 bits.
  const u8 arr[] = {1, 17, 2, 3, 0, 5, 0, 1, 0};
  u16 cls, dim;
  u32 index;
  bool inCT;
  EXPECT_EQ(T5RCS_GetArrayProp(arr, arr + sizeof arr, &cls, &dim, &index, &inCT), 1u);
  EXPECT_EQ(cls, 2);
  EXPECT_EQ(dim, 3);
  EXPECT_EQ(index, 0x10005u);
  EXPECT_TRUE(inCT);
  // The plain variable reader refuses an array token.
  EXPECT_EQ(T5RCS_GetVarProp(arr, arr + sizeof arr, &cls, &index, &inCT), 0u);
  u16 a, b;
  const u8 pair[] = {1, 11, 1, 0, 2, 0};
  EXPECT_EQ(T5RCS_GetPairProp(pair, pair + 6, &a, &b), 1u);
  // Checks both halves and their order at once: swapped, they would give 21.
  EXPECT_EQ(a * 10 + b, 12);
}

}  // namespace
