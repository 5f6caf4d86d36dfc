// The SP5 link in process: frames fed byte by byte, the file-transfer slave's
// answers, and the master and the slave over the two ends of a pseudo-terminal
// (a file sent, broken off, resumed, fetched back; a wrong password refused),
// and the communication server's slot 1 carrying "T5" requests over SP5.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5sp5.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;

Bytes FrameBytes(T5SP5Header h, const Bytes& payload, bool goodCrc = true) {
  h.SetLength(static_cast<u16>(payload.size()));
  Bytes f = {'S', 'P', '5'};
  f.insert(f.end(), h.b, h.b + 8);
  f.insert(f.end(), payload.begin(), payload.end());
  const u16 crc = static_cast<u16>(T5SP5_Crc16(h.b, payload.data(), static_cast<u32>(payload.size())) ^ (goodCrc ? 0 : 1));
  f.push_back(static_cast<u8>(crc >> 8));
  f.push_back(static_cast<u8>(crc));
  f.push_back(']');
  return f;
}

T5SP5Header Head(u16 address, u8 command, u8 seq, u8 msg = 1, u8 seg = 0) {
  T5SP5Header h;
  h.SetAddress(address);
  h.Command() = command;
  h.Sequence() = seq;
  h.Message() = msg;
  h.Segment() = seg;
  return h;
}

TEST(Sp5Frames, FramesAreFoundInNoiseAndOneStartedInsideABrokenPayloadIsRecovered) {
  const Bytes good = FrameBytes(Head(5, 'Q', 9), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  struct Case {
    const char* what;
    Bytes bytes;
    bool complete, crcOk;
  };
  Bytes broken = {'S', 'P', '5', 0, 5, 'Q', 1, 1, 0, 0, 200, 'x', 'y'};  // claims 200 bytes, then a whole frame
  broken.insert(broken.end(), good.begin(), good.end());
  Bytes tooLong = {'S', 'P', '5', 0, 5, 'Q', 1, 1, 0, 0x04, 0x01};  // 1025 bytes: back to synchronising
  tooLong.insert(tooLong.end(), good.begin(), good.end());
  Bytes badEnd = good;
  badEnd.back() = '}';
  const Case cases[] = {
      {"plain", good, true, true},
      {"after noise and a false start", [&] { Bytes b = {'S', 'P', 'x', 'S', 0}; b.insert(b.end(), good.begin(), good.end()); return b; }(), true, true},
      {"inside a broken payload", broken, true, true},
      {"after a length past 1024", tooLong, true, true},
      {"bad CRC", FrameBytes(Head(5, 'Q', 9), {1, 2}, false), true, false},
      {"no terminator", badEnd, false, false},
  };
  for (const Case& c : cases) {
    T5SP5Frm f;
    T5SP5Header h;
    u8 payload[T5SP5_MAXDATA];
    u32 done = 0, used = 0;
    // One byte at a time, as a slow line gives them.
    for (size_t i = 0; i < c.bytes.size() && !done; ++i) done = T5SP5Frm_Feed(&f, &c.bytes[i], 1, &h, payload, &used);
    EXPECT_EQ(done != 0, c.complete) << c.what;
    if (!done) continue;
    EXPECT_EQ(T5SP5Frm_CheckCRC(&f, h, payload) != 0, c.crcOk) << c.what;
    if (c.crcOk) {
      EXPECT_EQ(h.Sequence(), 9) << c.what;
      EXPECT_EQ(Bytes(payload, payload + h.Length()), Bytes(good.begin() + 11, good.end() - 3)) << c.what;
    }
  }
}

class Sp5Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path("/mnt/cfg"));
    T5SP5Ftls_SetPassword(&rec_, "secret");
  }
  void Put(const char* name, const Bytes& b) {
    std::ofstream(root_.path((std::string("/mnt/cfg/") + name).c_str()), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes Get(const char* name) {
    std::ifstream in(root_.path((std::string("/mnt/cfg/") + name).c_str()), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Bytes Serve(u8 cmd, const Bytes& data, const char* password = "secret") {
    Bytes rq = {'F', '5', cmd};
    for (int i = 0; i < 8; ++i) rq.push_back(static_cast<u8>(i < static_cast<int>(std::strlen(password)) ? password[i] : 0));
    rq.insert(rq.end(), data.begin(), data.end());
    u8 a[T5SP5_MAXDATA];
    const u32 n = T5SP5Ftls_Serve(&rec_, rq.data(), static_cast<u32>(rq.size()), a);
    return Bytes(a, a + n);
  }
  static Bytes Name(const char* n) {
    Bytes b = {static_cast<u8>(std::strlen(n))};
    b.insert(b.end(), n, n + std::strlen(n));
    return b;
  }
  static Bytes Block(u32 offset, const Bytes& bytes) {
    Bytes b = {static_cast<u8>(offset >> 24), static_cast<u8>(offset >> 16), static_cast<u8>(offset >> 8),
               static_cast<u8>(offset), static_cast<u8>(bytes.size() >> 8), static_cast<u8>(bytes.size())};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
  }
  TempRoot root_;
  T5SP5FtlsRec rec_;
};

// The slave's answers: error codes, and blocks written at their offset.
TEST_F(Sp5Files, TheSlaveRefusesWrongPasswordsStatesAndBlocksAndWritesBlocksAtTheirOffset) {
  Put("dest.txt", {'o', 'l', 'd'});
  struct Case {
    const char* what;
    u8 cmd;
    Bytes data;
    const char* password;
    u8 code;
  };
  const Case cases[] = {
      {"wrong password", 2, Name("dest.txt"), "secreT", 1},
      {"end of a write never started", 4, [] { Bytes b = Name("dest.txt"); b.resize(b.size() + 8); return b; }(), "secret", 2},
      {"command 7", 7, {}, "secret", 2},
      {"read block while not reading", 5, Block(0, {}), "secret", 2},
      {"start writing", 2, Name("dest.txt"), "secret", 0},
      {"first block", 6, Block(0, {'a', 'b', 'c', 'd'}), "secret", 0},
      {"block past the end", 6, Block(9, {'z'}), "secret", 3},
      {"block inside: replaces what followed", 6, Block(2, {'X', 'Y', 'Z'}), "secret", 0},
      {"block at the end: appended", 6, Block(5, {'!'}), "secret", 0},
  };
  for (const Case& c : cases) {
    const Bytes a = Serve(c.cmd, c.data, c.password);
    ASSERT_GE(a.size(), 4u) << c.what;
    EXPECT_EQ(a[3], c.code) << c.what;
  }
  EXPECT_EQ(Get("sp5ftw.tmp"), (Bytes{'a', 'b', 'X', 'Y', 'Z', '!'}));
  EXPECT_EQ(Get("dest.txt"), (Bytes{'o', 'l', 'd'}));  // untouched by the refusals
  // The end with a wrong CRC: code 4, the destination stays; with the right one it is replaced.
  Bytes end = Name("dest.txt");
  for (u32 v : {6u, 0u}) end.push_back(static_cast<u8>(v >> 24)), end.push_back(static_cast<u8>(v >> 16)),
      end.push_back(static_cast<u8>(v >> 8)), end.push_back(static_cast<u8>(v));
  EXPECT_EQ(Serve(4, end)[3], 4);
  EXPECT_EQ(Get("dest.txt"), (Bytes{'o', 'l', 'd'}));
  const u32 crc = T5SP5Ftls_Crc(reinterpret_cast<const u8*>("abXYZ!"), 6, 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) end[end.size() - 4 + i] = static_cast<u8>(crc >> (24 - 8 * i));
  EXPECT_EQ(Serve(4, end)[3], 0);
  EXPECT_EQ(Get("dest.txt"), (Bytes{'a', 'b', 'X', 'Y', 'Z', '!'}));
  // Reading: blocks within the copy only.
  EXPECT_EQ(Serve(1, [&] { Bytes b = Name("dest.txt"); b.resize(b.size() + 4); return b; }())[3], 0);
  const Bytes block = Serve(5, Block(4, Bytes(2)));
  EXPECT_EQ(Bytes(block.begin() + 10, block.end()), (Bytes{'Z', '!'}));
  EXPECT_EQ(Serve(5, Block(5, Bytes(2)))[3], 3);
}

// Master and slave on the two ends of a pseudo-terminal.
struct Line {
  int m = -1, s = -1;
  Line() {
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    for (int fd : {m, s}) {
      termios t{};
      ::tcgetattr(fd, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Line() {
    ::close(m);
    ::close(s);
  }
};

TEST_F(Sp5Files, AFileSentBrokenOffResumesWhereTheSlavesCopyEndsAndComesBackWhole) {
  Line line;
  auto master = std::make_unique<T5SP5Tl>();
  auto slave = std::make_unique<T5SP5Tl>();
  T5SP5FtlmRec mr;
  T5SP5Ftlm_Open(master.get(), &mr, 0x100, nullptr, 5000, 3);  // "S" requests: cut into segments
  master->dl.frm.serial = line.m;
  T5SP5Ftls_Open(slave.get(), &rec_, "secret", 2, 5, nullptr);
  slave->dl.frm.serial = line.s;
  Bytes data(2600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + i / 256);
  Put("src.bin", data);
  u32 now = 1000;
  u8 other[T5SP5_MAXDATA];
  auto pass = [&](bool slaveRuns) {
    u32 busy = 0;
    const u32 r = T5SP5Ftlm_GetAnswer(master.get(), &mr, now, &busy);
    if (slaveRuns) {
      EXPECT_EQ(T5SP5Ftls_Listen(slave.get(), &rec_, sizeof other, other, nullptr), 0u);
    }
    return r;
  };
  // A wrong password: code 1, nothing written.
  ASSERT_EQ(T5SP5Ftlm_SendFile(master.get(), &mr, "src.bin", "dst.bin", "wrong", 5, now), 1u);
  ASSERT_TRUE(WaitUntil([&] { return pass(true) == 1; }));
  EXPECT_EQ(mr.result, 1);
  EXPECT_FALSE(T5File_Exist("dst.bin"));
  // Sent, and broken off once the slave holds two blocks.
  ASSERT_EQ(T5SP5Ftlm_SendFile(master.get(), &mr, "src.bin", "dst.bin", "secret", 5, now), 1u);
  ASSERT_TRUE(WaitUntil([&] {
    pass(true);
    u32 size = 0;
    T5Vfs_GetSize("sp5ftw.tmp", &size);
    return size >= 2000;
  }));
  T5SP5Ftlm_AbortRequest(master.get(), &mr);
  ::tcflush(line.s, TCIFLUSH);
  ::tcflush(line.m, TCIFLUSH);
  EXPECT_EQ(T5File_GetSize("sp5ftw.tmp"), 2000u);
  // Sent again: it goes on from 2000.
  ASSERT_EQ(T5SP5Ftlm_SendFile(master.get(), &mr, "src.bin", "dst.bin", "secret", 5, now), 1u);
  ASSERT_TRUE(WaitUntil([&] {
    pass(true);
    return mr.step == 1;
  }));
  EXPECT_EQ(mr.position, 2000u);
  ASSERT_TRUE(WaitUntil([&] { return pass(true) == 1; }));
  EXPECT_EQ(mr.result, 0);
  EXPECT_EQ(Get("dst.bin"), data);
  // Fetched back, with a lost answer on the way: the master sends again, the slave answers the repeat.
  ASSERT_EQ(T5SP5Ftlm_RcvFile(master.get(), &mr, "back.bin", "dst.bin", "secret", 5, now), 1u);
  ASSERT_TRUE(WaitUntil([&] { return pass(true) == 1 || mr.step == 1; }));
  // The slave answers the first block request; the answer is lost on the line.
  ASSERT_TRUE(WaitUntil([&] {
    u32 busy = 0;
    T5SP5Ftlm_GetAnswer(master.get(), &mr, now, &busy);  // sends it (the answer is not there yet)
    T5SP5Ftls_Listen(slave.get(), &rec_, sizeof other, other, nullptr);
    return master->dl.state == 2 && (slave->dl.flags & 4) && slave->dl.saved.Sequence() == master->dl.saved.Sequence();
  }));
  ::tcflush(line.m, TCIFLUSH);
  now += 5001;
  ASSERT_TRUE(WaitUntil([&] { return pass(true) == 1; }));
  EXPECT_EQ(mr.result, 0);
  EXPECT_EQ(Get("back.bin"), data);
  EXPECT_GT(master->dl.counters[3], 0u);  // resent
  EXPECT_GT(slave->dl.counters[3], 0u);   // answered again as a repeat
  T5SP5Ftlm_Close(master.get(), &mr);
  T5SP5Ftls_Close(slave.get());
}

// The communication server with an SP5 port: "T5" requests reach the host over the
// link and their answers go back; file-transfer requests are the slave's own.
TEST_F(Sp5Files, TheServersFirstSlotCarriesT5RequestsOverTheLink) {
  Line line;
  auto cs = std::make_unique<T5CSServer>();
  T5CSSettings settings;
  settings.sp5Port = 5;
  const int dummy = 0;
  settings.serial = &dummy;
  ASSERT_EQ(T5CS_Open(cs.get(), settings, 0), 0);
  ASSERT_NE(cs->sp5, nullptr);
  cs->sp5->tl.dl.frm.serial = line.s;
  T5CS_SetSP5Password(cs.get(), "pw");
  auto master = std::make_unique<T5SP5Tl>();
  T5SP5Tlm_Open(master.get(), 0, nullptr, 5000, 3);
  master->dl.frm.serial = line.m;
  const Bytes t5 = {'T', '5', 0, 1, 9};  // a query of the server's own kind
  ASSERT_EQ(T5SP5Tlm_Send(master.get(), static_cast<u16>(t5.size()), 5, t5.data(), 100), 1u);
  u16 slot = 0;
  ASSERT_TRUE(WaitUntil([&] {
    u32 busy;
    u8 a[T5SP5_MAXDATA];
    u16 from;
    T5SP5Tlm_GetAnswer(master.get(), sizeof a, a, &from, 100, &busy);
    T5CS_Activate(cs.get());
    return T5CS_GetQuestion(cs.get(), &slot) != 0;
  }));
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(Bytes(T5CS_GetRequestFrame(cs.get(), 1), T5CS_GetRequestFrame(cs.get(), 1) + 5), t5);
  u8* ans = T5CS_GetAnswerFrameBuffer(cs.get(), 1);
  const Bytes reply = {'T', '5', 0, 2, 9, 42};
  std::memcpy(ans, reply.data(), reply.size());
  T5CS_SendAnswerFrame(cs.get(), 1, static_cast<u16>(reply.size()));
  T5CS_ReleaseQuestion(cs.get(), 1);
  Bytes got;
  ASSERT_TRUE(WaitUntil([&] {
    T5CS_Activate(cs.get());
    u32 busy;
    u8 a[T5SP5_MAXDATA];
    u16 from;
    const u32 n = T5SP5Tlm_GetAnswer(master.get(), sizeof a, a, &from, 100, &busy);
    if (n) got.assign(a, a + n);
    return n != 0;
  }));
  EXPECT_EQ(got, reply);
  T5CS_Close(cs.get());
}

}  // namespace
