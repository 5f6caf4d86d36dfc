// The running controller plays a WAV: the audio block (item 28) authored as text,
// downloaded with the example program over the programming link, run mode and
// the file's trigger bit; the sound reaches ALSA's "default" device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "tools/blocks/audio_block.h"
#include "tools/proglink/link.h"

namespace {

using proglink::Bytes;
using proglink::Status;

constexpr uint32_t kCtrl = 32768 + 16 * 299;  // %R300, status in %R301
constexpr uint32_t kTrig = 32768 + 16 * 309;  // %R310

uint16_t Get(proglink::Link& link, uint32_t ref) {
  Bytes v;
  if (link.ReadRegister(ref, 16, &v) != Status::Ok || v.size() < 2) return 0xFFFF;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

TEST(AudioOnTheController, DownloadedBlockPlaysTheTriggeredFile) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/USB1"));
  const std::string wav = root.path("/mnt/USB1/beep.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 0.2 sine 700 2>/dev/null").c_str()), 0);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  blocks::Bytes block;
  std::string error;
  ASSERT_TRUE(blocks::AudioFromText("control %R300\ntrigger %R310\nfile b:\\beep.wav\n", &block, &error)) << error;
  const Bytes ladder = ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin");
  ASSERT_FALSE(ladder.empty());
  ASSERT_EQ(DownloadWhole(link, {{0, ladder}, {28, Bytes(block.begin(), block.end())}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_EQ(link.WriteRegister(kCtrl, 16, {30, 0}), Status::Ok);
  ASSERT_EQ(link.WriteRegister(kTrig, 16, {1, 0}), Status::Ok);
  // The player clears the trigger bit when the file has been played.
  uint16_t trig = 1;
  for (int i = 0; i < 300 && trig != 0; ++i) {
    ::usleep(20000);
    trig = Get(link, kTrig);
  }
  EXPECT_EQ(trig, 0);
  EXPECT_EQ(Get(link, kCtrl) & 0xFF, 50);
  EXPECT_EQ(Get(link, kCtrl + 16), 0);
  const Bytes f = ReadFileBytes(wav);
  EXPECT_EQ(ReadFileBytes(root.path("/sim/audio.raw")), Bytes(f.begin() + 44, f.end()));
  EXPECT_NE(root.read("/sim/commands.log").find("amixer set Playback 142"), std::string::npos);
}

}  // namespace
