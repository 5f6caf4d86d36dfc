// File transfer host: text commands, the data ring in both directions, listings.
#include "core/fxphost.h"

#include <cstring>
#include <string>

#include "card_fixture.h"

namespace {

// Drives the file transfer host as a client would: a command text is posted, FxpMain passes carry
// it out, and a call with a null text fetches the result. Data then moves through read and write
// calls with host passes between them, since the host works only when FxpMain runs. Cmd and Drain
// wrap these loops with a limit on passes, so a stalled host fails a test instead of hanging it.
class Fxp : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    Insert(0);
    FxpMain(0);
  }
  // Sends a command and runs the host until it is answered.
  i32 Cmd(const std::string& text, u32* value = nullptr) {
    u32 v = 0;
    Fxp_DoParseCommand(text.c_str(), static_cast<u32>(text.size()), &v);
    for (int i = 0; i < 5; ++i) {
      FxpMain(1);
      const i32 r = Fxp_DoParseCommand(nullptr, 0, &v);
      // -1 means not answered yet; the caller's value is set only once a result arrives.
      if (r != -1) {
        if (value) *value = v;
        return r;
      }
    }
    return -1;
  }
  // Reads a transfer to its empty end.
  std::string Drain() {
    std::string out;
    u8 buf[1024];
    for (int i = 0; i < 100000; ++i) {
      FxpMain(1);
      const i32 n = Fxp_DoReadData(buf, sizeof buf);
      if (n == 0) return out;
      if (n > 0 && n != 611 && n != 653) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      // The marker makes a transfer that ends with 653 differ from the expected data, while a
      // count of 0 is the normal end.
      if (n == 653) return out + "<653>";
    }
    return out + "<stuck>";
  }
};

TEST_F(Fxp, CommandsAndTheirResults) {
  Put("FILE.TXT", "12345");
  Put("FULL/X.BIN", "x");
  struct Case {
    const char* text;
    i32 result;
  };
  // The rows share one card and one current folder, so their order matters: the first cdup leaves
  // NEW for the root and gives 200, the next has nowhere to go and gives 618. The rename to F2.TXT
  // must come before its removal as f2.txt, which also shows that case is ignored.
  const Case cases[] = {
      {"mkd A:\\NEW\\DEEP", 257},   {"mkd A:\\NEW\\DEEP", 257},  {"mkd A:\\FILE.TXT", 614},
      {"cwd A:\\NEW", 250},          {"cdup", 200},               {"cdup", 618},
      {"cwd A:\\NOWHERE", 550},      {"rmd A:\\FULL", 617},       {"rmd A:\\NEW\\DEEP", 250},
      {"dele A:\\NOPE.TXT", 550},    {"stor A:\\NEW\\", 501},     {"stor A:\\NOFOLDER\\X.TXT", 550},
      {"retr A:\\NOPE.TXT", 550},    {"rnfr A:\\FILE.TXT", 501},  {"rnfr A:\\FILE.TXT A:\\NOFOLDER\\F2.TXT", 550}, {"rnfr A:\\FILE.TXT A:\\F2.TXT", 200},
      {"dele A:\\f2.txt", 250},      {"cwd A:\\..\\..", 501},     {"frob", 500},
      {"", 500},                     {"LIST A:\\FULL", 619},      {"list A:\\NOTHING", 550},
  };
  for (const Case& c : cases) EXPECT_EQ(Cmd(c.text), c.result) << c.text;
  EXPECT_TRUE(std::filesystem::is_directory(Card("NEW")));
  EXPECT_FALSE(Exists("FILE.TXT"));
  EXPECT_FALSE(Exists("F2.TXT"));
}

TEST_F(Fxp, SecondCommandBeforeThePollAndOverlongTexts) {
  u32 v = 0;
  Fxp_DoParseCommand("cdup", 4, &v);
  Fxp_DoParseCommand("cdup", 4, &v);
  // The second command arrived before the first was answered, so the poll gives 612; one host pass
  // later the cdup at the root gives its own 618.
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, 0, &v), 612);
  FxpMain(1);
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, 0, &v), 618);
  EXPECT_EQ(Fxp_DoParseCommand(nullptr, 0, &v), 615) << "nothing left";
  const std::string longText = "mkd A:\\" + std::string(600, 'X');
  EXPECT_EQ(Cmd(longText), 500) << "a text past the text area is not taken";
  EXPECT_EQ(FxpIf.text[FXP_TEXT - 1], 0);
}

TEST_F(Fxp, ListingLines) {
  Put("LOGS/A.CSV", "12345");
  Put("LOGS/SUB/B.TXT", "");
  u32 size = 0;
  ASSERT_EQ(Cmd("list A:\\LOGS", &size), 619);
  const std::string text = Drain();
  EXPECT_EQ(text.size(), size);
  // "F A.CSV 5 hh:mm:ss dd/mm/yy rsh": two digits each, size as it is.
  const size_t nl = text.find("\r\n");
  ASSERT_NE(nl, std::string::npos) << text;
  const std::string first = text.substr(0, nl);
  ASSERT_EQ(first.rfind("F A.CSV 5 ", 0), 0u) << first;
  // "F A.CSV 5 " is 10 characters long. In the rest, the time fills 0 to 7 and the date 9 to 16,
  // which puts the slashes at 11 and 14 and the flags at 18.
  const std::string stamp = first.substr(10);
  ASSERT_EQ(stamp.size(), 8u + 1 + 8 + 1 + 3) << stamp;
  EXPECT_EQ(stamp[2], ':');
  EXPECT_EQ(stamp[5], ':');
  EXPECT_EQ(stamp[11], '/');
  EXPECT_EQ(stamp[14], '/');
  EXPECT_EQ(stamp.substr(18), "rsh");
  EXPECT_EQ(text.substr(nl + 2, 6), "D SUB ");
  char t[8];
  FxpIntAscii(5, t);
  EXPECT_STREQ(t, "05");
  FxpIntAscii(0, t);
  EXPECT_STREQ(t, "00");
  FxpIntAscii(123, t);
  EXPECT_STREQ(t, "123");
}

TEST_F(Fxp, UploadLandsWholeOnlyAfterTheEndAndDownloadReadsItBack) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  Put("UP.BIN", "old");
  ASSERT_EQ(Cmd("stor A:\\up.bin"), 150);
  size_t at = 0;
  while (at < data.size()) {
    const u32 n = static_cast<u32>(std::min<size_t>(1000, data.size() - at));
    const i32 r = Fxp_DoWriteData(reinterpret_cast<const u8*>(data.data() + at), n);
    // Only 651 means the block was taken; on -1 the same bytes are offered again after a host pass
    // has made room.
    if (r == 651) at += n;
    else ASSERT_EQ(r, -1);
    FxpMain(1);
  }
  EXPECT_EQ(Get("UP.BIN"), "old") << "the old file stays until the upload is complete";
  i32 end = -1;
  // The end mark can be put off with -1 too, so it is repeated. The host pass after the accepted
  // mark is needed as well, since it puts the new file in place of the old one.
  for (int i = 0; i < 10 && end == -1; ++i) {
    end = Fxp_DoWriteData(nullptr, 0);
    FxpMain(1);
  }
  EXPECT_EQ(end, 651);
  EXPECT_EQ(Get("UP.BIN"), data);
  u32 size = 0;
  ASSERT_EQ(Cmd("retr A:\\UP.BIN", &size), 619);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(Drain(), data);
  u8 b[4];
  EXPECT_EQ(Fxp_DoReadData(b, 4), 653) << "no transfer left";
}

TEST_F(Fxp, AnUnfinishedUploadLeavesNoFile) {
  ASSERT_EQ(Cmd("stor A:\\HALF.BIN"), 150);
  ASSERT_EQ(Fxp_DoWriteData(reinterpret_cast<const u8*>("abc"), 3), 651);
  FxpMain(1);
  EXPECT_EQ(Cmd("cdup"), 618) << "a new command closes the transfer";
  EXPECT_FALSE(Exists("HALF.BIN"));
  // Neither the final name nor the temporary one may remain once the transfer is dropped.
  EXPECT_FALSE(Exists("HALF.BIN.~tmp"));
}

}  // namespace
