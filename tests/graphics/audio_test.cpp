// Audio playback through ALSA's "default" (a file over the null device) and the
// decoder library: samples as mpg123 decodes them, WAV data bytes, volume,
// trigger bits, refused names and a missing decoder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "graphics/audio.h"
#include "platform/rootpath.h"

// Runs the audio player one pass at a time inside the test process and compares the bytes it
// leaves in sim/audio.raw, its registers and its state with what is expected. A fixture test puts
// a media file under a temporary root, fills the global block audio_tbl, then raises a trigger bit
// and calls AudioPass, mostly through PlayToEnd. The block, the register image and the player's
// state are shared globals, so AudioReset comes before a new configuration within a test. The
// remaining tests need no player: they check the WAV header parser and the text form of the block.
void SimAudio_Prepare();

namespace {

// References count bits, 16 to a register, so %R100 lies 99 * 16 bits past ADDR_R and kCtrl + 16
// is the next register, the status.
constexpr u32 kCtrl = ADDR_R + 16 * 99;   // %R100, status in %R101
constexpr u32 kTrig = ADDR_R + 16 * 109;  // %R110

u16 Reg(u32 ref) { return LE_Get16(PlcReg_Ptr(ref, 16)); }
void SetReg(u32 ref, u16 v) { LE_Put16(PlcReg_Ptr(ref, 16), v); }

std::vector<u8> Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The player works on globals that outlive a test, so both SetUp and TearDown reset it and zero
// the block.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a string literal.
    char t[] = "/tmp/audiotest-XXXXXX";
    root_ = ::mkdtemp(t);
    ::setenv("CONTROLLER_ROOT", root_.c_str(), 1);
    Root_Reset();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    SR_Put(5, 2);  // run mode
    SimAudio_Prepare();
    std::filesystem::create_directories(root_ + "/mnt/USB1/music");
    AudioReset();
    std::memset(audio_tbl, 0, 4096);
  }
  void TearDown() override {
    AudioReset();
    std::memset(audio_tbl, 0, 4096);
    std::filesystem::remove_all(root_);
  }
  // Configuration block: the files' names in order.
  void Configure(const std::vector<std::string>& names) {
    // Static, so the first word of the block keeps changing across tests as well, even when the
    // same names are configured again.
    static u32 serial = 0;
    LE_Put32(audio_tbl, ++serial);  // a new download each time
    LE_Put32(audio_tbl + 8, kCtrl);
    LE_Put32(audio_tbl + 12, kTrig);
    LE_Put32(audio_tbl + 16, static_cast<u32>(names.size()));
    // Offsets count from the start of audio_tbl. The entries start at 64 and take 12 bytes each,
    // with the text offset in the first word; the names are packed from 512 with their terminating
    // zeros. "b:a.wav" (7 characters) at 512 puts the next name at 520. At most 37 whole entries
    // fit before the text begins.
    LE_Put32(audio_tbl + 20, 64);
    u32 text = 512;
    for (size_t i = 0; i < names.size(); ++i) {
      LE_Put32(audio_tbl + 64 + 12 * i, text);
      std::memcpy(audio_tbl + text, names[i].c_str(), names[i].size() + 1);
      text += static_cast<u32>(names[i].size()) + 1;
    }
  }
  // Passes until the player is idle again after a start (bounded).
  int PlayToEnd(u16 file) {
    // The whole register is written, so any other file's trigger is dropped. Files 0 to 15 have a
    // bit; 1 << 16 would be cut to 0 and start nothing.
    SetReg(kTrig, static_cast<u16>(1u << file));
    int passes = 0;
    // The player is still idle before it notices the trigger, so idle counts as the end only once
    // another state has been seen. A start therefore gives at least 1, and -1 means no start was
    // seen in any pass.
    bool started = false;
    for (; passes < 200000; ++passes) {
      AudioPass();
      if (AudioState() > AUD_IDLE) started = true;
      if (started && AudioState() == AUD_IDLE) break;
    }
    return started ? passes : -1;
  }
  // Returns the failing command itself, so ASSERT_EQ against "ok" prints what went wrong.
  std::string Tool(const std::string& cmd) { return std::system(cmd.c_str()) == 0 ? "ok" : "failed: " + cmd; }
  std::string root_;
};

struct Mp3Case {
  const char* what;
  const char* sox;   // tone options
  const char* lame;  // encoder options
};

TEST_F(AudioTest, Mp3SamplesAsMpg123DecodesThem) {
  const Mp3Case cases[] = {
      {"mono 22.05 kHz", "-r 22050 -c 1", "-m m -b 64"},
      {"stereo 44.1 kHz", "-r 44100 -c 2", "-m s -b 128"},
      {"mono 44.1 kHz", "-r 44100 -c 1", "-m m -b 96"},
      {"stereo 22.05 kHz", "-r 22050 -c 2", "-m j -b 96"},
  };
  for (const auto& c : cases) {
    const std::string wav = root_ + "/t.wav", mp3 = root_ + "/mnt/USB1/music/tone.mp3", ref = root_ + "/ref.raw";
    ASSERT_EQ(Tool(std::string("sox -n ") + c.sox + " -b 16 " + wav + " synth 0.7 sine 440 sine 660 2>/dev/null"), "ok");
    ASSERT_EQ(Tool(std::string("lame --quiet -t ") + c.lame + " " + wav + " " + mp3), "ok");
    // By default mpg123 trims the encoder's delay and padding; --no-gapless keeps those samples,
    // and the size comparison below counts on them being there.
    ASSERT_EQ(Tool("mpg123 -q --no-gapless -s " + mp3 + " > " + ref), "ok");
    ::unlink((root_ + "/sim/audio.raw").c_str());
    // With the previous output deleted too, the bytes read below belong to this case alone.
    AudioReset();
    Configure({"b:\\music\\tone.mp3"});
    ASSERT_GT(PlayToEnd(0), 0) << c.what;
    EXPECT_EQ(Reg(kTrig), 0) << "the player clears the trigger at the end";
    const std::vector<u8> got = Read(root_ + "/sim/audio.raw"), want = Read(ref);
    // Must hold before the loop, which uses got's length to index both buffers.
    ASSERT_EQ(got.size(), want.size()) << c.what;
    int worst = 0;
    for (size_t i = 0; i + 1 < got.size(); i += 2) {
      // Joins two little-endian bytes; the cast restores the sign, so FE FF becomes 0xFFFE and
      // then -2.
      const int a = static_cast<i16>(got[i] | got[i + 1] << 8), b = static_cast<i16>(want[i] | want[i + 1] << 8);
      worst = std::max(worst, std::abs(a - b));
    }
    // Decoders may round differently, so a sample may be off by up to 3 steps of the 16-bit range.
    EXPECT_LE(worst, 3) << c.what;
    EXPECT_EQ(AudioStatus() & 0xFF, 0) << c.what;
  }
}

// A layer II stream under an .mp3 name: each decoder call gives a whole frame
// of 1152 samples per channel, which the output buffer holds.
TEST_F(AudioTest, Layer2FramesPlayWhole) {
  // Found relative to this source file, so it depends on the path the compiler was given for
  // __FILE__.
  const std::string data = std::filesystem::path(__FILE__).parent_path().string() + "/../audiodec/data/lsf-layer2/";
  for (const char* name : {"l2-22050-stereo", "l2-16000-mono"}) {
    const std::string mp3 = root_ + "/mnt/USB1/music/tone.mp3", ref = root_ + "/ref.raw";
    ASSERT_EQ(Tool("cp " + data + name + ".mp2 " + mp3), "ok");
    ASSERT_EQ(Tool("mpg123 -q --no-gapless -s " + mp3 + " > " + ref), "ok");
    ::unlink((root_ + "/sim/audio.raw").c_str());
    AudioReset();
    Configure({"b:\\music\\tone.mp3"});
    ASSERT_GT(PlayToEnd(0), 0) << name;
    const std::vector<u8> got = Read(root_ + "/sim/audio.raw"), want = Read(ref);
    // A stereo frame is 1152 * 2 channels * 2 bytes = 4608 bytes; output cut within frames would
    // show here as a shorter file.
    ASSERT_EQ(got.size(), want.size()) << name;
    int worst = 0;
    for (size_t i = 0; i + 1 < got.size(); i += 2) {
      const int a = static_cast<i16>(got[i] | got[i + 1] << 8), b = static_cast<i16>(want[i] | want[i + 1] << 8);
      worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, 3) << name;
    EXPECT_EQ(AudioStatus() & 0xFF, 0) << name;
  }
}

TEST_F(AudioTest, WavGivesItsDataBytesAndVolumeIsRaised) {
  const std::string wav = root_ + "/mnt/USB1/music/beep.wav";
  ASSERT_EQ(Tool("sox -n -r 16000 -c 1 -b 16 " + wav + " synth 0.3 sine 1000 2>/dev/null"), "ok");
  // An extra chunk before the data: the data chunk is found, not assumed at 44.
  std::vector<u8> f = Read(wav);
  WavInfo w{};
  ASSERT_TRUE(ParseWavHeader(f.data(), static_cast<u32>(f.size()), &w));
  // The expected bytes are copied out before the file is rewritten with the extra chunk.
  const std::vector<u8> data(f.begin() + w.dataOffset, f.begin() + w.dataOffset + w.dataBytes);
  // The 12-byte RIFF header and the 24-byte format chunk end at 36, so the insertion falls between
  // two chunks. LIST takes 8 + 6 = 14 bytes and moves the samples from 44 to 58.
  std::vector<u8> odd(f.begin(), f.begin() + 36);
  const u8 list[] = {'L', 'I', 'S', 'T', 6, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 'y'};
  odd.insert(odd.end(), list, list + sizeof list);
  odd.insert(odd.end(), f.begin() + 36, f.end());
  odd.push_back(0xAB);  // trailing bytes after the data chunk are not played
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // player opens it.
  std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(odd.data()), static_cast<std::streamsize>(odd.size()));
  // No backslash after the drive here, unlike the other tests; the name must still lead to the
  // same folder.
  Configure({"b:music\\beep.wav"});
  SetReg(kCtrl, 30);
  ASSERT_GT(PlayToEnd(0), 0);
  EXPECT_EQ(Read(root_ + "/sim/audio.raw"), data);
  // The requested 30 sits in the low byte, and the player writes the raised value back to the
  // register.
  EXPECT_EQ(Reg(kCtrl) & 0xFF, 50);
  std::ifstream log(root_ + "/sim/commands.log");
  const std::string text{std::istreambuf_iterator<char>(log), {}};
  EXPECT_NE(text.find("amixer set Playback 142"), std::string::npos) << text;
}

TEST_F(AudioTest, RefusedNamesAndMissingDecoder) {
  struct {
    const char* what;
    const char* name;
    u16 status;
  } const cases[] = {
      {"four characters", "b:a.mp", 0x08},
      {"missing file", "b:\\music\\nothing.wav", 0x08},
      {"empty name", "", 0x200},
  };
  for (const auto& c : cases) {
    AudioReset();
    Configure({c.name});
    // Clears the status left by the case before, so the bit checked below comes from this one.
    SetReg(kCtrl + 16, 0);
    // The result is ignored because these files are not expected to play; a player that never
    // leaves idle uses up all the passes.
    PlayToEnd(0);
    // Only the expected bit is tested, so other status bits may be set beside it.
    EXPECT_EQ(Reg(kCtrl + 16) & c.status, c.status) << c.what;
    // 65535 stands for no file playing, the same value a stopped player shows.
    EXPECT_EQ(now_playing, 65535) << c.what;
  }
  // Without the decoder library an MP3 is not played: status 0x02.
  AudioReset();
  ::unlink(Root_Path("/usr/lib/libsonvek.so").c_str());
  ASSERT_EQ(Tool("sox -n -r 22050 -c 1 -b 16 " + root_ + "/t.wav synth 0.2 sine 440 2>/dev/null"), "ok");
  ASSERT_EQ(Tool("lame --quiet -t " + root_ + "/t.wav " + root_ + "/mnt/USB1/music/tone.mp3"), "ok");
  Configure({"b:\\music\\tone.mp3"});
  PlayToEnd(0);
  EXPECT_EQ(Reg(kCtrl + 16) & 0x02, 0x02);
}

TEST_F(AudioTest, TriggerClearedStopsAndShutOffOnlySignals) {
  // Five seconds are 8000 * 5 * 2 = 80000 bytes of samples, long enough that the file should still
  // be playing after 50 passes.
  const std::string wav = root_ + "/mnt/USB1/music/long.wav";
  ASSERT_EQ(Tool("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 5 sine 500 2>/dev/null"), "ok");
  Configure({"b:\\music\\long.wav"});
  SetReg(kTrig, 1);
  for (int i = 0; i < 50; ++i) AudioPass();
  EXPECT_GE(AudioState(), AUD_NEXT);
  SetReg(kTrig, 0);
  // Stopping may take several passes, but no more than ten.
  for (int i = 0; i < 10 && AudioState() != AUD_IDLE; ++i) AudioPass();
  EXPECT_EQ(AudioState(), AUD_IDLE);
  EXPECT_EQ(now_playing, 65535);
  // Shut off from another thread: nothing changes until the player's next pass.
  SetReg(kTrig, 1);
  for (int i = 0; i < 50; ++i) AudioPass();
  ASSERT_GE(AudioState(), AUD_NEXT);
  // Called from this thread, which makes the check exact: with no pass in between, the state must
  // not have moved.
  AudioShutOFF(1);
  EXPECT_GE(AudioState(), AUD_NEXT);
  AudioPass();
  EXPECT_EQ(AudioState(), AUD_IDLE);
  EXPECT_EQ(Reg(kTrig), 0);
  // Out of run mode nothing plays.
  AudioShutOFF(0);
  AudioPass();
  // The trigger is 0 by now, and run mode is left before it is raised again, so no pass sees both
  // together.
  SR_Put(5, 1);
  SetReg(kTrig, 1);
  for (int i = 0; i < 20; ++i) AudioPass();
  EXPECT_EQ(AudioState(), AUD_IDLE);
}

TEST(WavHeader, Table) {
  // Builds the plain 44-byte header. The RIFF size, byte rate and block align stay 0 and no
  // samples follow the declared 100 bytes, so the accepted row also requires the parser to
  // tolerate all of that.
  auto hdr = [](const char* riff, u16 format, u16 ch, u32 rate, u16 bits, bool data) {
    std::vector<u8> h(44, 0);
    std::memcpy(h.data(), riff, 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    LE_Put32(h.data() + 16, 16);
    LE_Put16(h.data() + 20, format);
    LE_Put16(h.data() + 22, ch);
    LE_Put32(h.data() + 24, rate);
    LE_Put16(h.data() + 34, bits);
    std::memcpy(h.data() + 36, data ? "data" : "junk", 4);
    LE_Put32(h.data() + 40, 100);
    return h;
  };
  struct {
    const char* what;
    std::vector<u8> h;
    bool ok;
  } const cases[] = {
      {"PCM 16-bit stereo", hdr("RIFF", 1, 2, 44100, 16, true), true},
      {"not RIFF", hdr("RIFX", 1, 2, 44100, 16, true), false},
      {"compressed format", hdr("RIFF", 3, 2, 44100, 16, true), false},
      {"no channels", hdr("RIFF", 1, 0, 44100, 16, true), false},
      {"odd bits", hdr("RIFF", 1, 1, 8000, 12, true), false},
      {"no data chunk", hdr("RIFF", 1, 1, 8000, 16, false), false},
      {"truncated", [&] {
         std::vector<u8> h = hdr("RIFF", 1, 1, 8000, 16, true);
         // Cuts inside the format chunk, before the bits per sample at offset 34.
         h.resize(30);
         return h;
       }(), false},
  };
  for (const auto& c : cases) {
    WavInfo w{};
    EXPECT_EQ(ParseWavHeader(c.h.data(), static_cast<u32>(c.h.size()), &w), c.ok) << c.what;
  }
}

}  // namespace

#include "tools/blocks/audio_block.h"

namespace {

TEST(AudioBlockText, RoundTripAndErrors) {
  const std::string text =
      "# music for the line\ncontrol %R100\ntrigger %R110\nfile b:\\music\\tone.mp3\nfile register %R200\n";
  blocks::Bytes item;
  std::string error;
  ASSERT_TRUE(blocks::AudioFromText(text, &item, &error)) << error;
  std::string back;
  ASSERT_TRUE(blocks::AudioToText(item, &back, &error)) << error;
  // The text comes back without its comment line, since the block holds only the settings and
  // names.
  EXPECT_EQ(back, "control %R100\ntrigger %R110\nfile b:\\music\\tone.mp3\nfile register %R200\n");
  struct {
    const char* text;
    const char* why;
  } const bad[] = {
      {"control R100\n", "line 1: \"R100\" is not a register"},
      {"trigger %R1\nvolume 5\n", "line 2: unknown keyword \"volume\""},
      {"file\n", "line 1: a file needs a name"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(blocks::AudioFromText(b.text, &item, &error));
    // rfind with position 0 matches only at the start, so this checks a prefix and the rest of the
    // message may vary.
    EXPECT_EQ(error.rfind(b.why, 0), 0u) << error;
  }
  // Twenty bytes keep the four leading words (control, trigger, count and table offset, 16 bytes)
  // but lose the names.
  blocks::Bytes cut(item.begin(), item.begin() + 20);
  EXPECT_FALSE(blocks::AudioToText(cut, &back, &error));
}

// Ties the text form to the player: a block made by AudioFromText, not by Configure, has to play.
TEST_F(AudioTest, AuthoredBlockPlaysItsWav) {
  const std::string wav = root_ + "/mnt/USB1/music/beep.wav";
  ASSERT_EQ(Tool("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 0.1 sine 800 2>/dev/null"), "ok");
  blocks::Bytes item;
  std::string error;
  ASSERT_TRUE(blocks::AudioFromText("control %R100\ntrigger %R110\nfile b:\\music\\beep.wav\n", &item, &error));
  // The controller stores the item behind its 8-byte header.
  LE_Put32(audio_tbl, 0x1234);
  LE_Put32(audio_tbl + 4, static_cast<u32>(item.size()));
  // Lands the item's first word, the control reference, at offset 8, where Configure also writes
  // it.
  std::memcpy(audio_tbl + 8, item.data(), item.size());
  ASSERT_GT(PlayToEnd(0), 0);
  std::vector<u8> f = Read(wav);
  WavInfo w{};
  ASSERT_TRUE(ParseWavHeader(f.data(), static_cast<u32>(f.size()), &w));
  // Only the length is compared: 0.1 s at 8000 Hz is 800 samples, or 1600 bytes.
  EXPECT_EQ(Read(root_ + "/sim/audio.raw").size(), w.dataBytes);
}

}  // namespace
