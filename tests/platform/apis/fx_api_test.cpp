/*
 * Drives the drive-letter file calls against simulated volumes kept under a temporary root. A test
 * puts a card or stick into a slot, Cf_Check reports whether it is mounted, and the _fxe_ calls
 * turn names such as A:\LOGS\X.CSV into paths below that mount, using the current folder held in
 * Cf_Media. Results are checked twice where it matters: by the status the call returns, and by
 * reading the card's own directory or the simulator's command log. Cf_Media, MntDrive and
 * FileMutex are globals that outlive a test, so the state is reset before each one.
 */
#include "platform/fx_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/board.h"
#include "platform/rtclock.h"
#include "sim/volumes.h"
#include "support/fx_state.h"
#include "support/temp_root.h"

namespace {

// Gives each test its own directory tree and a fresh start of the board and file state. Volumes
// begin absent, so a test that needs a card inserts it itself.
class FxTest : public ::testing::Test {
 protected:
  TempRoot root;

  void SetUp() override {
    Board_Init();
    FxTestState_Reset();
  }

  // A failed ASSERT here leaves only this helper: the calling test is marked failed but runs on,
  // so the errors after it may be mere consequences.
  void Insert(int slot, bool partitioned = true) {
    std::string err;
    ASSERT_TRUE(SimVolume_Insert(slot, partitioned, &err)) << err;
  }
  // Path of a file on the card in slot 0 as the host sees it, bypassing the mount and the calls
  // under test. The text is simply appended, so rel has to begin with a slash.
  std::string Card(const char* rel) { return root.path("/sim/cards/sd") + rel; }
};

TEST_F(FxTest, CardMountsFromItsPartitionOrTheWholeDisk) {
  EXPECT_EQ(Cf_Check(0), 0) << "no card";
  Insert(0);
  EXPECT_EQ(Cf_Check(0), 3);
  EXPECT_STREQ(MntDrive[0].device, "/dev/mmcblk0p1");
  EXPECT_TRUE(std::filesystem::is_symlink(root.path("/mnt/USB0")));
  const std::string log = root.read("/sim/commands.log");
  // The match stops at gid= so that the group number, which can differ between machines, is not
  // part of the expectation.
  EXPECT_NE(log.find("mount -t vfat -o umask=002,gid="), std::string::npos) << log;
  EXPECT_NE(log.find("mount -o remount,rw /dev/mmcblk0p1 /mnt/USB0"), std::string::npos) << log;

  Insert(1, false);
  EXPECT_EQ(Cf_Check(1), 3);
  EXPECT_STREQ(MntDrive[1].device, "/dev/sda") << "no partition table: the whole disk";
  EXPECT_EQ(Cf_Check(2), 3) << "the flash volume is always there";
  EXPECT_EQ(Cf_Check(3), 0);
}

TEST_F(FxTest, NamesResolveToTheirVolumes) {
  Insert(0);
  struct Case {
    const char* current;
    const char* name;
    u32 status;
    const char* path;
  };
  // A name without a drive goes below the current folder: LOGS/ and X.CSV give
  // /mnt/USB0/LOGS/X.CSV. A drive letter drops the current folder, so a:/Y gives /mnt/USB0/Y even
  // from LOGS/. Letters work in either case, slashes in either direction, and the slash after the
  // colon may be absent. Climbing above the volume with .. is refused as an invalid path rather
  // than clipped to its root.
  const Case cases[] = {
      {"", "A:\\LOGS\\X.CSV", FX_SUCCESS, "/mnt/USB0/LOGS/X.CSV"},
      {"LOGS/", "X.CSV", FX_SUCCESS, "/mnt/USB0/LOGS/X.CSV"},
      {"LOGS/", "a:/Y", FX_SUCCESS, "/mnt/USB0/Y"},
      {"", "z:cfg.bin", FX_SUCCESS, "/mnt/cfg/cfg.bin"},
      {"", "Q:\\X", FX_MEDIA_NOT_OPEN, nullptr},
      {"", "B:\\X", FX_MEDIA_NOT_OPEN, nullptr},  // no stick
      {"", "A:\\..\\..\\etc\\passwd", FX_INVALID_PATH, nullptr},
  };
  for (const auto& c : cases) {
    // Written directly instead of through the local path call, so the table itself has to supply
    // the trailing slash that call would add.
    std::snprintf(Cf_Media.currentFolder, sizeof Cf_Media.currentFolder, "%s", c.current);
    char out[1024] = {};
    EXPECT_EQ(Fx_ResolvePath(&Cf_Media, c.name, out, sizeof out), c.status) << c.name;
    if (c.path) {
      EXPECT_EQ(std::string(out), root.path(c.path)) << c.name;
    }
  }
}

TEST_F(FxTest, FileLifeOnTheCard) {
  Insert(0);
  FX_FILE f{};
  // Zero initialization would leave descriptor 0, which is a real one (standard input), so the
  // closed state is set by hand before the first open.
  f.fd = -1;
  EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\NOFILE.TXT", FX_OPEN_FOR_READ), FX_NOT_FOUND);
  EXPECT_EQ(_fxe_directory_create(&Cf_Media, "A:\\LOGS"), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_create(&Cf_Media, "A:\\LOGS"), FX_ALREADY_CREATED);
  EXPECT_EQ(_fxe_directory_create(&Cf_Media, "A:\\NO\\SUCH"), FX_INVALID_PATH);
  EXPECT_EQ(_fxe_file_create(&Cf_Media, "A:\\LOGS\\X.CSV"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\LOGS\\X.CSV", FX_OPEN_FOR_WRITE), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_write(&f, "hello world", 11), FX_SUCCESS);
  EXPECT_EQ(f.size, 11u);
  // Offset 6 of the 11 bytes leaves "world". A read that gets fewer bytes than asked still
  // succeeds; only the next one, with nothing left, reports the end of the file.
  EXPECT_EQ(_fxe_file_seek(&f, 6), FX_SUCCESS);
  char buf[32] = {};
  u32 got = 0;
  EXPECT_EQ(_fxe_file_read(&f, buf, sizeof buf, &got), FX_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "world");
  EXPECT_EQ(_fxe_file_read(&f, buf, sizeof buf, &got), FX_END_OF_FILE);
  EXPECT_EQ(got, 0u);
  // Five back from the end of 11 bytes is offset 6 again, so two bytes give "wo".
  EXPECT_EQ(_fxe_file_relative_seek(&f, 5, FX_SEEK_END), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_read(&f, buf, 2, &got), FX_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "wo");
  // Cuts the file to "hello", below the current position of 8. The append further down then has to
  // land at the new end and make "hello!".
  EXPECT_EQ(_fxe_file_truncate(&f, 5), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_close(&f), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_close(&f), FX_NOT_OPEN);
  EXPECT_EQ(_fxe_file_write(&f, "x", 1), FX_NOT_OPEN);

  // Appending open type.
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\LOGS\\X.CSV", 3), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_write(&f, "!", 1), FX_SUCCESS);
  _fxe_file_close(&f);
  std::ifstream in(Card("/LOGS/X.CSV"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "hello!");

  EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\LOGS", FX_OPEN_FOR_READ), FX_NOT_A_FILE);
  EXPECT_EQ(_fxe_file_create(&Cf_Media, "A:\\LOGS\\Y.CSV"), FX_SUCCESS);
  // Renaming never replaces an existing target. A missing source gives an invalid path, unlike
  // deleting a missing file, which gives not found.
  EXPECT_EQ(_fxe_file_rename(&Cf_Media, "A:\\LOGS\\X.CSV", "A:\\LOGS\\Y.CSV"), FX_ALREADY_CREATED);
  EXPECT_EQ(_fxe_file_rename(&Cf_Media, "A:\\LOGS\\NONE", "A:\\LOGS\\Z.CSV"), FX_INVALID_PATH);
  EXPECT_EQ(_fxe_file_rename(&Cf_Media, "A:\\LOGS\\X.CSV", "A:\\LOGS\\Z.CSV"), FX_SUCCESS);
  // Y.CSV and Z.CSV are both still inside; the folder can go only after each has been deleted.
  EXPECT_EQ(_fxe_directory_delete(&Cf_Media, "A:\\LOGS"), FX_DIR_NOT_EMPTY);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media, "A:\\LOGS\\Z.CSV"), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media, "A:\\LOGS\\Z.CSV"), FX_NOT_FOUND);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media, "A:\\LOGS"), FX_NOT_A_FILE);
  EXPECT_EQ(_fxe_directory_delete(&Cf_Media, "A:\\LOGS\\Y.CSV"), FX_NOT_DIRECTORY);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media, "A:\\LOGS\\Y.CSV"), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_rename(&Cf_Media, "A:\\LOGS", "A:\\OLD"), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_name_test(&Cf_Media, "A:\\OLD"), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_name_test(&Cf_Media, "A:\\LOGS"), FX_NOT_FOUND);
  EXPECT_EQ(_fxe_directory_delete(&Cf_Media, "A:\\OLD"), FX_SUCCESS);
}

TEST_F(FxTest, AttributesReadAndSet) {
  Insert(0);
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "A:\\F"), FX_SUCCESS);
  ASSERT_EQ(_fxe_directory_create(&Cf_Media, "A:\\D"), FX_SUCCESS);
  u32 a = 0;
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A:\\D", &a), FX_NOT_A_FILE);
  // The refused file call still fills in the attributes: a was 0 before it, so the directory bit
  // can only come from that call.
  EXPECT_TRUE(a & FX_DIRECTORY);
  EXPECT_EQ(_fxe_directory_attributes_read(&Cf_Media, "A:\\D", &a), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_attributes_read(&Cf_Media, "A:\\NONE", &a), FX_INVALID_PATH);
  struct Case {
    u32 set, read;
  };
  // The order matters, as each set replaces the one before. Read-only reads back with the system
  // bit added, 0 has to clear both, and the system bit then has to stay alone.
  for (const Case c : {Case{FX_READ_ONLY, FX_READ_ONLY | FX_SYSTEM}, Case{0, 0}, Case{FX_SYSTEM, FX_SYSTEM}}) {
    EXPECT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\F", c.set), FX_SUCCESS);
    EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A:\\F", &a), FX_SUCCESS);
    EXPECT_EQ(a, c.read) << "set " << c.set;
  }
  EXPECT_EQ(_fxe_directory_attributes_set(&Cf_Media, "A:\\NONE", 0), FX_INVALID_PATH);
  // For a missing name the file call answers with an attribute error, where the directory call
  // above answers with a path error.
  EXPECT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\NONE", 0), FX_INVALID_ATTR);
}

TEST_F(FxTest, LocalPathAndFolderWalk) {
  Insert(0);
  FX_LOCAL_PATH rec{};
  // DATA was not created by this test: setting a local path only composes text. Relative names add
  // to the folder so far, and a lone backslash returns to the root.
  EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, "DATA"), FX_SUCCESS);
  EXPECT_STREQ(Cf_Media.currentFolder, "DATA/");
  EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, "SUB"), FX_SUCCESS);
  EXPECT_STREQ(Cf_Media.currentFolder, "DATA/SUB/");
  EXPECT_STREQ(rec.folder, "DATA/SUB/");
  EXPECT_EQ(Cf_Media.savedPath, &rec);
  EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, "\\"), FX_SUCCESS);
  EXPECT_STREQ(Cf_Media.currentFolder, "");
  // With no record passed, only the media's folder changes. rec still holds the root from the call
  // before, so restoring it brings back the empty folder.
  EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, nullptr, "A:\\LOGS"), FX_SUCCESS);
  EXPECT_STREQ(Cf_Media.currentFolder, "LOGS/");
  EXPECT_EQ(_fxe_directory_local_path_restore(&Cf_Media, &rec), FX_SUCCESS);
  EXPECT_STREQ(Cf_Media.currentFolder, "");

  ASSERT_EQ(_fxe_directory_create(&Cf_Media, "A:\\W"), FX_SUCCESS);
  // From here on, names without a drive land in W, so the walk below has exactly ONE.TXT, SUB and
  // the two dot entries to find.
  ASSERT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, "W"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "ONE.TXT"), FX_SUCCESS);
  FX_FILE f{};
  f.fd = -1;
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "ONE.TXT", FX_OPEN_FOR_WRITE), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_write(&f, "12345", 5), FX_SUCCESS);
  _fxe_file_close(&f);
  ASSERT_EQ(_fxe_directory_create(&Cf_Media, "SUB"), FX_SUCCESS);

  std::set<std::string> names;
  char name[256];
  u32 attr = 0, size = 0, year = 0, month = 0;
  // Outputs the caller does not want are passed as null.
  u32 st = _fxe_directory_first_full_entry_find(&Cf_Media, name, &attr, &size, &year, &month, nullptr, nullptr,
                                                nullptr, nullptr);
  while (st == FX_SUCCESS) {
    names.insert(name);
    if (std::strcmp(name, "ONE.TXT") == 0) {
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(attr & FX_DIRECTORY, 0u);
      // Index 5 of the clock array is compared as the full year and index 4 as the month, counted
      // the same way as the entry's.
      u16 now[7];
      RtcGet(now);
      EXPECT_EQ(year, now[5]);
      EXPECT_EQ(month, now[4]);
    }
    if (std::strcmp(name, "SUB") == 0) {
      EXPECT_TRUE(attr & FX_DIRECTORY);
    }
    st = _fxe_directory_next_full_entry_find(&Cf_Media, name, &attr, &size, &year, &month, nullptr, nullptr, nullptr,
                                             nullptr);
  }
  EXPECT_EQ(st, FX_NO_MORE_ENTRIES);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "ONE.TXT", "SUB"}));
  // Reaching the last entry closed the walk, so asking again is an error and not a second "no more
  // entries".
  EXPECT_EQ(_fxe_directory_next_full_entry_find(&Cf_Media, name, &attr, &size, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr),
            FX_NOT_DIRECTORY)
      << "walk on a closed folder";
  // ONE.TXT is the only file with content, so the sum is its 5 bytes; the folders W and SUB add
  // nothing.
  EXPECT_EQ(fx_directory_size_get_recursive(nullptr, "/mnt/USB0", 1), 5u);
}

TEST_F(FxTest, WrittenFileCarriesTheControllerClock) {
  Insert(0);
  FX_FILE f{};
  f.fd = -1;
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "A:\\T"), FX_SUCCESS);
  // Backdates the file to 2001, so the checks below pass only if the write itself renews the time.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, Card("/T").c_str(), old, 0);
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\T", FX_OPEN_FOR_WRITE), FX_SUCCESS);
  u16 before[7];
  RtcGet(before);
  ASSERT_EQ(_fxe_file_write(&f, "x", 1), FX_SUCCESS);
  _fxe_file_close(&f);
  struct stat st {};
  ASSERT_EQ(::stat(Card("/T").c_str(), &st), 0);
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  // tm_year counts from 1900, while the controller clock holds the full year.
  EXPECT_EQ(tm.tm_year + 1900, before[5]);
  EXPECT_EQ(tm.tm_mday, before[3]);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0) << "whole seconds of the controller clock";
}

TEST_F(FxTest, FullCardFailsTheWrite) {
  Insert(0);
  // The first block of 80 bytes fits in 100; the second would need 160 and has to fail.
  SimVolume_SetCapacity(0, 100);
  FX_FILE f{};
  f.fd = -1;
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "A:\\BIG"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\BIG", FX_OPEN_FOR_WRITE), FX_SUCCESS);
  char block[80] = {};
  EXPECT_EQ(_fxe_file_write(&f, block, sizeof block), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_write(&f, block, sizeof block), FX_NO_MORE_SPACE) << "no room, not any other failure";
  _fxe_file_close(&f);
  SimVolume_SetCapacity(0, 0);
}

TEST_F(FxTest, CardRemovedDuringAWrite) {
  Insert(0);
  FX_FILE f{};
  f.fd = -1;
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "A:\\LOG.CSV"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\LOG.CSV", FX_OPEN_FOR_WRITE), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_write(&f, "a", 1), FX_SUCCESS);
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
  // No presence check has run since the removal, so the open file itself has to report the loss.
  // Closing it still succeeds and releases the handle.
  EXPECT_EQ(_fxe_file_write(&f, "b", 1), FX_IO_ERROR);
  EXPECT_EQ(_fxe_file_close(&f), FX_SUCCESS);
  EXPECT_EQ(Cf_Check(0), 0) << "the presence check notices and unmounts";
  EXPECT_FALSE(std::filesystem::is_symlink(root.path("/mnt/USB0")));
  EXPECT_EQ(_fxe_file_create(&Cf_Media, "A:\\AGAIN"), FX_MEDIA_NOT_OPEN);
  Insert(0);
  EXPECT_EQ(Cf_Check(0), 3);
  // Read through the mount link, so this also shows the card is mounted again. "b" is absent
  // because its write failed.
  EXPECT_EQ(root.read("/mnt/USB0/LOG.CSV"), "a") << "the card kept what was written";
}

TEST_F(FxTest, FreeSpaceFromThePublisher) {
  Insert(0);
  ASSERT_EQ(Cf_Check(0), 3);
  u32 freeKb = 0;
  EXPECT_EQ(_fxe_media_space_available(&Cf_Media, &freeKb), FX_IO_ERROR) << "nothing published yet";
  BackTsk_Publish();
  EXPECT_EQ(_fxe_media_space_available(&Cf_Media, &freeKb), FX_SUCCESS);
  EXPECT_GT(freeKb, 0u);
  EXPECT_EQ(Cf_Media.multiplier, 1u);
  EXPECT_GT(Cf_Media.totalBlocks, 0u);
  // A record has been published by now, so the failure comes from the mutex alone. It is a global
  // and has to be put back to 0 before the next queries.
  FileMutex = 1;
  EXPECT_EQ(_fxe_media_space_available(&Cf_Media, &freeKb), FX_IO_ERROR) << "busy";
  FileMutex = 0;
  EXPECT_EQ(_fxe_media_space_available(&Cf_Media2, &freeKb), FX_MEDIA_NOT_OPEN) << "no stick";
  EXPECT_EQ(_fxe_media_space_available(&Cf_Media3, &freeKb), FX_SUCCESS) << "the flash volume answers itself";
}

// The publisher rewrites its record every second while the card manager reads it:
// a reader must never find it empty (a failed free-space answer stops the web
// server until the next one).
TEST_F(FxTest, FreeSpaceIsNeverReadHalfPublished) {
  Insert(0);
  ASSERT_EQ(Cf_Check(0), 3);
  // One record exists before the thread starts, so even the first read has something to find.
  BackTsk_Publish();
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) BackTsk_Publish();
  });
  int failed = 0;
  for (int i = 0; i < 20000; ++i) {
    u32 freeKb = 0;
    // Failures are counted instead of asserted: a fatal assertion would leave the test before the
    // join, and destroying a running std::thread ends the whole program.
    if (_fxe_media_space_available(&Cf_Media, &freeKb) != FX_SUCCESS) ++failed;
  }
  stop = true;
  publisher.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(FxTest, FormatEmptiesTheCard) {
  Insert(0);
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "A:\\OLD.TXT"), FX_SUCCESS);
  // The second argument selects the drive, 0 for the card and 1 for the stick. Success gives 3,
  // the same value Cf_Check gives for a mounted volume.
  EXPECT_EQ(Cf_Format(nullptr, 0), 3);
  EXPECT_FALSE(std::filesystem::exists(Card("/OLD.TXT")));
  EXPECT_EQ(Cf_Check(0), 3);
  EXPECT_NE(root.read("/sim/commands.log").find("mkfs.vfat -I /dev/mmcblk0p1 > /dev/shm/a"), std::string::npos);
  EXPECT_EQ(Cf_Format(nullptr, 1), 0) << "no stick";
}

}  // namespace
