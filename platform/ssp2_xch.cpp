/*
 * Exchanges one word with a shift register by toggling GPIO pins, and keeps the output words in a
 * file as well as in memory. Ssp2_Xch sets up the pins on its first use, activates the channel's
 * latch line, loads the words, changes the one for the channel, shifts it, stores the words and
 * releases the latch. The latch is held over the file access too, so Ssp2_Busy reports 1 for the
 * whole exchange.
 */
#include "platform/ssp2_xch.h"

#include <string>

#include "platform/devctl.h"
#include "platform/devwatch.h"
#include "platform/imx28.h"
#include "platform/regio.h"
#include "platform/rootpath.h"

using namespace imx;

u32 Ssp2OutData[3] = {0, 0, 0};

namespace {

bool g_configured = false;

// Line assignment on the SSP2 pins.
constexpr u32 kLatch0Bank = 4, kLatch0Pin = 5;  // active high
constexpr u32 kLatch1Pin = 19, kLatch2Pin = 21;  // bank 2, active low
constexpr u32 kDataInPin = 18, kClockPin = 16, kDataOutPin = 17;  // bank 2

void Write(u32 reg, u32 value) { RegIO_Write(RegBlock::Pinctrl, reg, value); }
void Line(u32 bank, u32 pin, bool high) { Write(Dout(bank) + (high ? SET : CLR), 1u << pin); }
void MakeGpio(u32 bank, u32 pin) { Write(MuxSel(bank, pin) + SET, MUX_GPIO << MuxShift(pin)); }
void Output(u32 bank, u32 pin, bool high) {
  MakeGpio(bank, pin);
  Line(bank, pin, high);
  Write(Doe(bank) + SET, 1u << pin);
}

void Configure() {
  Output(kLatch0Bank, kLatch0Pin, false);
  Output(2, kLatch1Pin, true);
  Output(2, kLatch2Pin, true);
  MakeGpio(2, kDataInPin);
  // The data input has its output driver off and its pull-up on, so an undriven line reads as 1.
  Write(Doe(2) + CLR, 1u << kDataInPin);
  Write(Pull(2) + SET, 1u << kDataInPin);
  Output(2, kClockPin, false);
  Output(2, kDataOutPin, false);
  g_configured = true;
}

// `active` is the logical state: channel 0 drives its pin high for it, channels 1 and 2 drive
// theirs low.
void Latch(int ch, bool active) {
  if (ch == 0) Line(kLatch0Bank, kLatch0Pin, active);
  else Line(2, ch == 1 ? kLatch1Pin : kLatch2Pin, !active);
}

// Reads the output registers, so it tells what was last driven, not the level on the wire.
bool LatchActive(int ch) {
  const u32 b4 = RegIO_Read(RegBlock::Pinctrl, Dout(4));
  const u32 b2 = RegIO_Read(RegBlock::Pinctrl, Dout(2));
  if (ch == 0) return (b4 >> kLatch0Pin) & 1;
  return !((b2 >> (ch == 1 ? kLatch1Pin : kLatch2Pin)) & 1);
}

// The shadow file holds the three words little-endian, 12 bytes. It is read
// again only after it changed and written only when a word changed.
std::string g_shadowPath;
u32 g_shadowFile[3];  // what the file holds as far as we know
bool g_shadowKnown = false;

void LoadShadow() {
  const std::string path = Root_Path("/proc/Ssp2_Out_Data");
  if (!DevWatch_Changed(path) && g_shadowKnown && path == g_shadowPath) {
    for (int i = 0; i < 3; ++i) Ssp2OutData[i] = g_shadowFile[i];
    return;
  }
  g_shadowPath = path;
  g_shadowKnown = false;
  // What this controller wrote last reads back as such while it is on its way to the file.
  std::string raw;
  // Without a full 12 bytes the words in memory stay as they are, and g_shadowKnown stays false so
  // that StoreShadow writes the file.
  if (!Dev_FileRead("/proc/Ssp2_Out_Data", &raw, 12) || raw.size() != 12) return;
  for (int i = 0; i < 3; ++i) Ssp2OutData[i] = g_shadowFile[i] = LE_Get32(raw.data() + 4 * i);
  g_shadowKnown = true;
}

void StoreShadow() {
  if (g_shadowKnown && g_shadowFile[0] == Ssp2OutData[0] && g_shadowFile[1] == Ssp2OutData[1] &&
      g_shadowFile[2] == Ssp2OutData[2]) {
    return;
  }
  u8 raw[12];
  for (int i = 0; i < 3; ++i) LE_Put32(raw + 4 * i, Ssp2OutData[i]);
  Dev_FileWrite("/proc/Ssp2_Out_Data", raw, sizeof raw);
  for (int i = 0; i < 3; ++i) g_shadowFile[i] = Ssp2OutData[i];
  g_shadowKnown = true;
}

}  // namespace

u32 Ssp2_Xch(u32 set, u32 clear, int channel) {
  if (channel < 0 || channel > 2) return 0;
  if (!g_configured) Configure();
  Latch(channel, true);
  LoadShadow();
  // Clear wins over set: 0xF0 with set 0x01 and clear 0x10 becomes 0xF1, then 0xE1. With both 0
  // the word is sent again unchanged.
  Ssp2OutData[channel] = (Ssp2OutData[channel] | set) & ~clear;
  u32 result = 0;
  const u32 word = Ssp2OutData[channel];
  if (channel == 2) {
    // Twelve bits, lowest first; each is placed while the clock is low and held over the rising
    // edge.
    for (int i = 0; i < 12; ++i) {
      Line(2, kClockPin, false);
      Line(2, kDataOutPin, (word >> i) & 1);
      Line(2, kClockPin, true);
    }
  } else {
    // Sixteen bits, highest first. The input is sampled before the clock rises, so bit 15 is taken
    // before this loop's first clock change, and the output bit is placed before the falling edge.
    for (int i = 15; i >= 0; --i) {
      if ((RegIO_Read(RegBlock::Pinctrl, Din(2)) >> kDataInPin) & 1) result |= 1u << i;
      Line(2, kClockPin, true);
      Line(2, kDataOutPin, (word >> i) & 1);
      Line(2, kClockPin, false);
    }
  }
  StoreShadow();
  Latch(channel, false);
  return result;
}

// Before the first exchange the answer is 0 whatever the pins hold, since their levels mean
// nothing until Configure has run.
int Ssp2_Busy() { return (g_configured && (LatchActive(0) || LatchActive(1) || LatchActive(2))) ? 1 : 0; }
