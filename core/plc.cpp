/*
 * Runs the controller's cyclic scan and the mode changes around it. A PlcScan pass takes one time
 * stamp, updates clocks and networks, and outside stop reads inputs into the register file,
 * applies input forces, runs the program, applies output forces and writes outputs, then finishes
 * with network sending and status. The phases meet in the register file, where %SR5 holds the
 * mode, %SR4 the fault bits and %SR193 the on-line change's handshake. SetPlcMode starts and stops
 * the services and, through IoStart, sets a flag that makes a later scan wait for fresh readings.
 * NetConfig fills net_cfg, whose protocol code later steers the second port in each scan.
 */
#include "core/plc.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "can/net_data.h"
#include "can/scan.h"
#include "can/talkthrough.h"
#include "can/zelan.h"
#include "comm/scan.h"
#include "comm/serial/talk.h"
#include "core/cmdrun.h"
#include "core/command.h"
#include "core/console_note.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/olp_handshake.h"
#include "core/plc_regs.h"
#include "core/remote_first.h"
#include "datalog/scan.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/gravlin.h"
#include "iec/runtime/olp_iec.h"
#include "iec/runtime/t5host.h"
#include "ladder/logic.h"
#include "platform/candrv.h"
#include "platform/devctl.h"
#include "platform/fpga.h"
#include "platform/ioapi.h"
#include "platform/iocfg.h"
#include "platform/iodriver.h"
#include "platform/rtclock.h"
#include "platform/scanprobe.h"

u32 PlcScanCount = 0;
u32 scan_total = 0;
u8 dup_id_test = 0;
// Byte 0 is the option byte without its top bit, byte 1 the node count, and bytes 2 to 11 sit at
// the same offsets as in an extended network block. NetConfig leaves the first network off when an
// extended block has 0 in the word at 6. The word at 8 picks the second port's protocol, 0 for
// none.
u8 net_cfg[12] = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
void (*PlcScan_StepHook)(int step) = nullptr;

namespace {

// How long a start waits for the modules' first whole readings (a converter takes
// up to 80 ms a channel).
constexpr u32 kFirstReadingMs = 1000;
// Set by the I/O start, taken by the scan that reads the inputs next.
bool g_awaitReadings = false;

// The first scan after a start sees every input as the modules read it, not the
// zeros (or the readings from before a stop) of a converter that has not yet
// converted. Waited for here, not in the start itself: at power-up the start
// comes before the board's FPGA version is known, without which no module is read.
void AwaitReadings() {
  // Cleared before the test, so a start is waited for once at most, and not at all when %S6 is
  // off, since the inputs are not read then either.
  g_awaitReadings = false;
  if (!S_Get(6)) return;
  const u32 late = IoConfig_AwaitReadings(kFirstReadingMs);
  for (u32 slot = 0; slot < 2; ++slot) {
    if (!(late & (1u << slot))) continue;
    const std::string note = "I/O slot " + std::to_string(slot) + ": no whole reading of its inputs within " +
                             std::to_string(kFirstReadingMs) + " ms of the start: I/O Missing, the I/O stopped";
    Console_Note(note.c_str());
  }
}

bool g_clockStarted = false;
u32 g_base3 = 0, g_base4 = 0, g_base5 = 0;
// PlcScan moves this on at its very end, so during a pass it still holds the time the previous
// pass began.
u32 g_prevScan = 0;      // counter at the previous scan
u32 g_prevDelta = 0;     // the previous scan's delta
bool g_modeFirstCall = true;
u16 g_lastTimeZone = 0;
bool g_timeZoneKnown = false;
bool g_lastS5 = false;

// On-line programming mode ends when neither its handshake nor the download of the
// on-line block moved for this long (100-us ticks): a tool that died mid-change
// must not leave every other tool seeing mode 3.
constexpr i32 kOlpIdleTicks = 300000;
// The handshake word and byte count as last seen, and the time either of them last moved.
struct OlpWatch {
  bool on = false;
  u16 handshake = 0;
  u32 bytes = 0;
  u32 since = 0;
} g_olpWatch;

constexpr u16 kEmailBoards[] = {57103, 48911, 28431, 61199, 28175, 60943, 44815, 44559};

inline void Step(int n) {
  if (PlcScan_StepHook) PlcScan_StepHook(n);
}

// The signed 16-bit difference stays right when the counter wraps: 65541 against 65530 gives 11.
// It holds for distances up to 32767 ticks, about 3.2 s.
i16 Diff16(u32 a, u32 b) { return static_cast<i16>(static_cast<u16>(a - b)); }

// Toggles %S3 every 50 ticks, %S4 every 500 and %S5 every 5000, which makes square waves of 10 ms,
// 100 ms and 1 s. The first call only sets all three bits and their base times.
void ClockBits(u32 now) {
  if (!g_clockStarted) {
    g_clockStarted = true;
    S_Put(3, true);
    S_Put(4, true);
    S_Put(5, true);
    g_base3 = g_base4 = g_base5 = now;
    return;
  }
  const u32 scanDelta = now - g_prevScan;
  if (Diff16(now, g_base3) >= 50) {
    S_Put(3, !S_Get(3));
    // Stepping the base by a whole period keeps lateness from adding up: with base 1000 and a
    // toggle at 1053 the base becomes 1050, so the next toggle is due at 1100. When the scan
    // itself takes a period or more, the base restarts from now.
    g_base3 = scanDelta <= 49 ? g_base3 + 50 : now;
  }
  if (Diff16(now, g_base4) >= 500) {
    S_Put(4, !S_Get(4));
    g_base4 = g_prevDelta < 500 ? g_base4 + 500 : now;
  }
  if (Diff16(now, g_base5) >= 5000) {
    S_Put(5, !S_Get(5));
    g_base5 += 5000;
    if (Diff16(now, g_base5) >= 5000) g_base5 = now;  // a stall of many periods does not race
  }
}

void PutRecord(u32 first, const u16* rec, u32 n) {
  for (u32 i = 0; i < n; ++i) SR_Put(first + i, rec[i]);
}

// Keeps local time in %SR44..50 and UTC in %SR212..217 in step. A changed time zone or a set
// UtcUpdated derives local time from the UTC registers; a set RtcUpdated derives UTC from local
// time.
void ClockStep() {
  u16 local[7];
  if (RtcGet(local)) PutRecord(44, local, 7);
  u16 utc[6];
  UtcUpdate(utc);
  const u16 tz = SR_Get(210);
  if (!g_timeZoneKnown) {
    g_timeZoneKnown = true;  // the start-up brought UTC from the clock already
    g_lastTimeZone = tz;
  }
  if (tz != g_lastTimeZone || UtcUpdated) {
    g_lastTimeZone = tz;
    // %SR210 is a signed offset held in an unsigned register, so values from 32768 up are
    // negative: 65236 stands for -300.
    TimeZoneSign = tz < 32768 ? 1 : 0;
    UtcUpdated = 0;
    for (u32 i = 0; i < 6; ++i) utc[i] = SR_Get(212 + i);
    // UTC registers that fail the check leave the clock alone. UtcUpdated and the remembered zone
    // are already settled by then, so the same values are not tried again on the next scan.
    if (UtcCheck(utc, CheckLeap(utc[5]))) {
      SyncRtcWithUtc(local, utc, static_cast<i16>(tz), static_cast<u8>(SR_Get(211) & 0xFF));
      // Without this, a pending local change would run the opposite conversion below in the same
      // pass; UTC wins when both are flagged.
      RtcUpdated = 0;
      PutRecord(44, local, 7);
    }
  }
  if (RtcUpdated) {
    RtcUpdated = 0;
    u16 cur[7];
    for (u32 i = 0; i < 7; ++i) cur[i] = SR_Get(44 + i);
    if (RtcGet(cur)) PutRecord(44, cur, 7);
    SyncUtcWithRtc(cur, utc, static_cast<i16>(tz), static_cast<u8>(SR_Get(211) & 0xFF));
    PutRecord(212, utc, 6);
    if (NTP_UserModifiedTime && CmdRun > 254) {
      NTP_UserModifiedTime = 0;
      UtcSeconds s{};
      UtcGet(utc, &s);
      Dev_SetSystemTime(s.seconds);
    }
  }
}

void Networks() {
  // While dup_id_test is set, neither this receive nor the send at step 14 touches the first
  // network.
  if (!dup_id_test && Can_IsInitDone(0)) Net_RxHandler();
  // During talk-through the tool owns port 2's frames.
  if (!Can_IsInitDone(1) || CAN2_Talkthrough()) return;
  switch (LE_Get16(net_cfg + 8)) {
    case 1: Net2_RxHandler(); break;
    case 3: CANOpen2RxMsg(); CANOpen2TxMsg(); break;
    case 4: DeviceNet2RxMsg(); DeviceNet2TxMsg(); break;
    case 5: J1939_2Rx(); J1939_2Tx(); break;
    default: break;
  }
}

bool EmailBoard() {
  for (u16 id : kEmailBoards) {
    if (IoIdentity[1] == id) return true;
  }
  return false;
}

bool IecBound() { return GravlinRuntime && gravlin_variables_enumerateded; }

// The table's entries, none read past its end.
void Forces(u32 from, u32 to) {
  // An entry is six bytes: a word index, an AND mask and an OR mask. To force bit 0 on and bit 1
  // off the masks are 0xFFFC and 0x0001, so a word reading 0x0002 becomes 0x0001 and its other
  // bits pass through.
  for (u32 i = from; i < to && i < kForceEntries; ++i) {
    const u8* e = &plc_reg[OFS_FORCE + 4 + 6 * i];
    const u32 index = LE_Get16(e);
    // An entry whose word does not lie wholly inside the register file is skipped.
    if (2 * index + 1 >= PLC_REG_SIZE) continue;
    u8* w = &plc_reg[2 * index];
    LE_Put16(w, static_cast<u16>((LE_Get16(w) & LE_Get16(e + 2)) | LE_Get16(e + 4)));
  }
}

// Bit areas (byte ranges of the register file): a force there is counted per bit.
bool BitAreaByte(u32 byte) {
  constexpr u32 kIG = (ADDR_IG - 1024) / 8, kI = (ADDR_I - 1024) / 8;
  return byte < kIG + 64 || (byte >= kI && byte < kI + 512) || (byte >= OFS_T && byte < OFS_M + 2048);
}

// Each slot's points land in consecutive registers in slot order, from %I1,
// %AI1, %Q1 and %AQ1 on; digital counts are whole bytes. The field-bus slave
// module takes no share: its process data start at its point 128 and go to the
// registers its block names (%I at block offset 12, %Q at 20).
constexpr u32 kOfsI = (ADDR_I - 1024) / 8, kOfsQ = (ADDR_Q - 1024) / 8;
constexpr u32 kOfsAI = (ADDR_AI - 1024) / 8, kOfsAQ = (ADDR_AQ - 1024) / 8;
constexpr u32 kFieldbusFirst = 128;

bool Fieldbus(const IoSlot& s) { return s.state == 2 && std::memcmp(s.label + 5, "VQ9SL", 5) == 0; }

// The field-bus module's register for its digital points, null when none fits.
u8* FieldbusDest(const IoSlot& s, u32 offset, u32 bits) {
  return bits ? PlcReg_Ptr(Fieldbus_BlockRef(s.block, s.blockLen, offset), bits) : nullptr;
}

void Inputs() {
  u32 di = kOfsI, ai = kOfsAI;
  for (u32 slot = 0; slot < 3; ++slot) {
    const IoSlot& s = io_slots[slot];
    // Rounded up to whole bytes: 12 points count as 16 bits and take two bytes.
    const u32 bits = (s.dis + 7u) & ~7u;
    if (Fieldbus(s)) {
      if (u8* p = FieldbusDest(s, 12, bits)) IoGetIs(p, slot, kFieldbusFirst, bits);
      continue;
    }
    if (bits && di + bits / 8 <= kOfsQ) IoGetIs(&plc_reg[di], slot, 0, bits);
    // The position moves on even when the slot was not read for lack of room, so a later slot's
    // addresses depend only on the point counts before it.
    di += bits / 8;
    if (s.ais && ai + 2u * s.ais <= kOfsAQ) IoGetAIs(&plc_reg[ai], slot, 0, s.ais);
    ai += 2u * s.ais;
  }
}

// The mirror of Inputs: the same slot order and rounding, with the %Q points ending at the latest
// where %AI begins and the %AQ words where %R begins.
void Outputs() {
  u32 dq = kOfsQ, aq = kOfsAQ;
  for (u32 slot = 0; slot < 3; ++slot) {
    const IoSlot& s = io_slots[slot];
    const u32 bits = (s.dqs + 7u) & ~7u;
    if (Fieldbus(s)) {
      if (u8* p = FieldbusDest(s, 20, bits)) IoPutQs(p, slot, kFieldbusFirst, bits);
      continue;
    }
    if (bits && dq + bits / 8 <= kOfsAI) IoPutQs(&plc_reg[dq], slot, 0, bits);
    dq += bits / 8;
    if (s.aqs && aq + 2u * s.aqs <= (ADDR_R - 1024) / 8) IoPutAQs(&plc_reg[aq], slot, 0, s.aqs);
    aq += 2u * s.aqs;
    if (s.state == 2) IoService(slot);
  }
}

// Stores an installed on-line change once its mode has ended; false (and the
// handshake says it) when ladder.pgm could not be written.
bool StoreOnlineChange(u16* h) {
  *h &= 0xFF00;
  // The low handshake byte is already cleared, so the next scan sees no installed change and does
  // not write again, whether or not this write works. The high byte is kept, and kOlpNotStored
  // lies there.
  if (SaveLadder()) return true;
  Console_Note("on-line change: the new program runs, but writing ladder.pgm failed: it is not stored, a "
               "restart runs the program stored before");
  *h |= kOlpNotStored;
  return false;
}

// Moves the handshake by at most one step a scan. An install goes 0x03, 0x0B, 0x17 (program
// copied), 0x05 (installed), and is stored once OLPMode has ended. Taking it back goes 0x25, 0x2D,
// 0x31 (stored program loaded again), 0. Logic calls this before running the program, so the block
// is swapped between two runs of it.
void OnlineChange() {
  u16 h = SR_Get(193);
  if (OLPMode) {
    if ((h & 0x01) && !(h & 0x02)) {
      if (h & 0x20) {
        if (h & 0x10) h = 0;
        else if (h & 0x08) {
          h = static_cast<u16>((h & ~0x0C) | 0x10);
          LoadLadder();
          nv_mirror_row(ROW_LADDER);
        } else {
          h |= 0x08;
        }
      }
    } else if ((h & 0x01) && (h & 0x02)) {
      if (h & 0x10) {
        h &= static_cast<u16>(~(0x10 | 0x02));
      } else if (h & 0x08) {
        h = static_cast<u16>((h & ~0x08) | 0x14);
        if (!IecBound()) {
          const u32 len = LE_Get32(ladder_olp + 4);
          // The copied length is limited to the block's payload room, so a larger length in the
          // header cannot carry the copy past the end of ladder_bl.
          std::memcpy(ladder_bl, ladder_olp, BLK_HDR + (len < LADDER_BL_CAPACITY ? len : LADDER_BL_CAPACITY));
          nv_mirror_row(ROW_LADDER);
        } else if (OlpInstallIecChange()) {
          // A true result ends the change at once: with the low byte cleared and the mode over,
          // the store step below is not reached.
          h &= 0xFF00;
          OLPMode = 0;
        }
      } else {
        h |= 0x08;
      }
    }
  } else if ((h & kOlpAsk) && (h & kOlpInstalled)) {
    StoreOnlineChange(&h);
  }
  SR_Put(193, h);
}

// Called on each pass, in stop too, whereas OnlineChange runs only with the logic; a session
// abandoned in any mode therefore still times out.
void OnlineTimeout(u32 now) {
  if (!OLPMode) {
    g_olpWatch.on = false;
    return;
  }
  const u16 h = SR_Get(193);
  if (!g_olpWatch.on || h != g_olpWatch.handshake || Cmd_OlpBytes != g_olpWatch.bytes) {
    g_olpWatch = {true, h, Cmd_OlpBytes, now};
    return;
  }
  // The signed difference survives a wrap of the 32-bit counter. The limit of 300000 ticks is 30
  // s.
  if (static_cast<i32>(now - g_olpWatch.since) < kOlpIdleTicks) return;
  g_olpWatch.on = false;
  OLPMode = 0;
  // An installed change is stored now, as when its tool ends the mode, and the line
  // says how that went; one not yet installed never is (the word stays as it reads,
  // for a late tool to see).
  const bool installed = (h & kOlpAsk) && (h & kOlpInstalled);
  const char* outcome = "the running program is unchanged";
  if (installed) {
    // Worked on as a copy, so that the note below shows the handshake as it stood before the store
    // changed it.
    u16 stored = h;
    outcome = StoreOnlineChange(&stored) ? "the new program runs and is stored"
                                         : "the new program runs but is not stored (writing ladder.pgm failed)";
    SR_Put(193, stored);
  }
  char note[200];
  std::snprintf(note, sizeof note,
                "on-line programming mode ended: its handshake (%%SR193 = 0x%04X) did not move for %d s; %s", h,
                static_cast<int>(kOlpIdleTicks / 10000), outcome);
  Console_Note(note);
}

void Logic(u32 now) {
  // Passes with %S1 (set by IoStart) or %S10 (set on the return from held) stay out of the
  // scan-time figures.
  const bool timed = !S_Get(1) && !S_Get(10);
  ScanProbe_Mark(timed);
  if (timed) {
    const u32 delta = now - g_prevScan;
    const u16 d = static_cast<u16>(delta > 65535 ? 65535 : delta);
    if (scan_total == 0 && SR_Get(6) == 0) {
      SR_Put(6, d);
      scan_total = static_cast<u32>(d) * 16;
    } else {
      // scan_total holds sixteen times the running average, so each pass takes out one average and
      // adds the new time. From an average of 40 (total 640), a scan of 56 gives 656 and an
      // average of 41.
      scan_total = scan_total - SR_Get(6) + d;
      SR_Put(6, static_cast<u16>(scan_total / 16));
    }
    if (d < SR_Get(7)) SR_Put(7, d);
    if (d > SR_Get(8)) SR_Put(8, d);
  }
  OnlineChange();
  const i32 r = LogicUpdate(reinterpret_cast<const u16*>(ladder_bl + BLK_HDR));
  // -1 means the program ran through; other values are kept in %SR53..54 as the fault's detail.
  if (r == -1) return;
  if (OLPMode) {
    // Only an installed change has replaced the running block, so only then is the stored program
    // loaded back. The controller stays in its mode and the handshake reports the fault.
    if (SR_Get(193) & kOlpInstalled) LoadLadder();
    SR_Put(193, kOlpFaulted);
    nv_mirror_row(ROW_LADDER);
    return;
  }
  SR_Put32(53, static_cast<u32>(r));
  // The detail and the fault bit must be in place before SetPlcMode, which builds its console note
  // from both.
  SR_Put(4, SR_Get(4) | 0x0100);
  SetPlcMode(0);
}

void CanStatistics() {
  const CanStats* st = _Can_Data(0, 0);
  if (!st) return;
  const u16* v = reinterpret_cast<const u16*>(st);
  u16 w[8];
  std::memcpy(w, v, sizeof w);
  SR_Put(190, w[0] < 1000 ? w[0] : 1000);
  // Added in 32 bits, so that two large counts cannot wrap to a small sum before the cap at 1000.
  const u32 both = static_cast<u32>(w[0]) + w[1];
  SR_Put(187, static_cast<u16>(both < 1000 ? both : 1000));
  SR_Put(191, w[2]);
  SR_Put(192, w[3]);
  SR_Put(189, w[4]);
  SR_Put(188, w[5]);
  SR_Put(51, w[7]);
}

void RemoteIo() {
  CanRemoteIo_Pass();
  Etn_UpdateStatus();
}

}  // namespace

// Puts the state kept between scans back to its starting values, so the next pass sets up the
// clock bits afresh and the next mode change counts as the first.
void Plc_ResetState() {
  g_clockStarted = false;
  g_prevScan = g_prevDelta = 0;
  g_modeFirstCall = true;
  g_timeZoneKnown = false;
  scan_total = 0;
  g_olpWatch = {};
  g_awaitReadings = false;
  RemoteFirst_End();
}

void PlcScan() {
  ++PlcScanCount;
  Step(1);
  // One time stamp serves the whole pass, so the clock bits, timeouts and scan time agree with
  // each other.
  const u32 now = FPGA_GetFrt();
  SR_Put32(149, now);
  if (S_Get(9)) GravlinS9 = 1;
  Step(2);
  ClockBits(now);
  Step(3);
  ClockStep();
  Step(4);
  Networks();
  Step(5);
  if (EmailBoard()) EtnEmailScan(0);
  Step(6);
  if (IecBound()) {
    GravlinUpdateWordSRRegs();
    GravlinUpdateBitSysRegs();
  }
  OnlineTimeout(now);
  const u16 mode = SR_Get(5);
  if (g_awaitReadings && mode != 0 && !RemoteFirst_On()) RemoteFirst_Begin(now);
  // While the remote wait lasts, the pass skips inputs, logic and outputs, but the networks above
  // and below keep running. g_awaitReadings stays set, so the local wait follows once this one is
  // over.
  if (mode != 0 && !RemoteFirst_Waiting(now)) {
    Step(8);
    // After the remote wait: a filter started from a reading taken before it
    // would hand the first scan what the input was up to its bound ago.
    if (g_awaitReadings) AwaitReadings();
    if (S_Get(6)) Inputs();
    Step(9);
    // The table opens with two counts, input forces then output forces, and the entries follow in
    // that order. With counts 3 and 2, entries 0 to 2 are applied here, after the inputs are read,
    // and entries 3 and 4 after the logic.
    if (S_Get(12)) Forces(0, LE_Get16(&plc_reg[OFS_FORCE]));
    Step(10);
    if (IecBound()) {
      GravlinUpdateBitInputRegs();
      GravlinUpdateWordInputRegs();
    }
    Step(11);
    if (mode == 2 || mode == 3) Logic(now);
    Step(12);
    // The mode is read again because Logic may have stopped the controller on a fault; the outputs
    // must not be written after IoStop.
    if (SR_Get(5) != 0) {
      if (S_Get(12)) {
        const u32 first = LE_Get16(&plc_reg[OFS_FORCE]);
        Forces(first, first + LE_Get16(&plc_reg[OFS_FORCE + 2]));
      }
      if (S_Get(6)) Outputs();
      if (IecBound()) {
        GravlinUpdateBitOutputRegs();
        GravlinUpdateWordOutputRegs();
      }
    }
    Step(13);
    PMGR_Scan();
    SMS_Scanner();
    LOG_Update();
    REPORT_Scanner();
    AlarmLogToCF_Scanner();
    DLOG_Update();
  }
  Step(14);
  // The argument comes from option bits 2 and up: %SR31 = 12 gives 4.
  if (!dup_id_test && Can_IsInitDone(0)) Net_SendPackets(((SR_Get(31) >> 2) + 1) & 255);
  Step(15);
  CanStatistics();
  Step(16);
  NetStatusDecode();
  Step(17);
  RemoteIo();
  // Done last, because ClockBits and Logic measure from the previous pass's start.
  g_prevDelta = now - g_prevScan;
  g_prevScan = now;
}

// Changes the mode in a fixed order: refusals, console note, register save, services, I/O, then
// %SR5 itself. With one of the listed fault bits set, a request other than mode 3 becomes stop.
void SetPlcMode(u8 mode) {
  const u16 faults = SR_Get(4) & (0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0100 | 0x0800);
  const u8 asked = mode;
  if (mode != 3 && faults) mode = 0;
  else if (mode > 4) return;
  const u16 cur = SR_Get(5);
  // Told before the check for an unchanged mode, so a refused start is reported even though the
  // controller is already in stop.
  if (asked != mode) {
    const std::string why = "mode " + std::to_string(asked) + " refused, stays in stop: " +
                            Console_FaultText(SR_Get(4), SR_Get32(53));
    Console_Note(why.c_str());
  }
  if (mode == cur) return;
  {
    std::string note = "mode " + std::to_string(cur) + " -> " + std::to_string(mode);
    if (mode == 0 && faults) note += ": " + Console_FaultText(SR_Get(4), SR_Get32(53));
    Console_Note(note.c_str());
  }
  if (!g_modeFirstCall) {
    // The save runs with %SR5 already showing the new mode; the old one is then put back until the
    // change is complete. The first change after a reset skips the save.
    SR_Put(5, mode);
    AutoSaveRegisters();
    SR_Put(5, cur);
  }
  g_modeFirstCall = false;
  if (mode != 2) OLPMode = 0;
  if (cur == 0) {
    if (GravlinRuntime) {
      GravlinStop();
      GravlinFirstRun = 0;
      GravlinStart();
    }
    PMGR_Start();
    SMS_Start();
    LOG_Start();
    REPORT_Start();
    AlarmLogToCF_Start();
  }
  if (mode == 0) {
    RemoteFirst_End();
    IoStop();
    PMGR_Stop();
    SMS_Stop();
    LOG_Stop();
    REPORT_Stop();
    AlarmLogToCF_Stop();
    if (IecBound()) iVmAlive = 3;
    CmdRunner_Run({"killall", "cp"});
    CmdRunner_Run({"killall", "rm"});
  } else if (mode == 2 || mode == 3) {
    if (cur == 4) {
      // Coming back from held is not a new start: IoStart is not run and %S1 is not set. %S10
      // marks the resumption instead, and the scan-time figures begin again.
      S_Put(10, true);
      SR_Put(7, 65535);
      SR_Put(8, 0);
      SR_Put(6, 0);
      scan_total = 0;
    } else {
      // The other ways into modes 2 and 3, a switch between the two included, are full starts.
      IoStart();
    }
  }
  // Open talk ports are closed and the override dropped on leaving run or held, but not between
  // run and held: 2 to 4 and 4 to 2 leave them alone.
  if (((cur == 2 || cur == 3) && mode <= 3) || (cur == 4 && mode <= 1)) {
    SR_Put(6, 0);
    scan_total = 0;
    for (u32 port = 0; port < 4; ++port) {
      if (TalkOpened(port)) TalkClosed(port);
    }
    Cmd_Override = 0;
  }
  SR_Put(5, mode);
}

void PlcInit(int defaulted) { PlcRegInit(defaulted); }

// Counts what the force table holds, suspended or not: each forced bit in a bit area, and one for
// each other register.
u32 Plc_ForcedValues() {
  const u32 n = std::min<u32>(LE_Get16(&plc_reg[OFS_FORCE]) + LE_Get16(&plc_reg[OFS_FORCE + 2]), kForceEntries);
  // A word may stand at both places of the scan: its bits are counted once.
  u16 words[kForceEntries], masks[kForceEntries];
  u32 distinct = 0;
  for (u32 i = 0; i < n; ++i) {
    const u8* e = &plc_reg[OFS_FORCE + 4 + 6 * i];
    // A bit is forced when the AND mask clears it or the OR mask sets it: masks 0xFFFC and 0x0001
    // give 0x0003, two forced bits.
    const u16 word = LE_Get16(e), mask = static_cast<u16>(~LE_Get16(e + 2) | LE_Get16(e + 4));
    u32 k = 0;
    while (k < distinct && words[k] != word) ++k;
    if (k == distinct) {
      words[distinct] = word;
      masks[distinct++] = 0;
    }
    masks[k] = static_cast<u16>(masks[k] | mask);
  }
  u32 values = 0;
  for (u32 k = 0; k < distinct; ++k)
    values += BitAreaByte(2u * words[k]) ? static_cast<u32>(__builtin_popcount(masks[k])) : (masks[k] ? 1u : 0u);
  return values;
}

void Plc_TellForcesAtStart() {
  const u32 values = Plc_ForcedValues();
  if (!values) return;
  const std::string line =
      std::to_string(values) + (values == 1 ? " value is" : " values are") +
      (S_Get(12) ? " forced (%S12 = 1): the scan holds them" : " in the force table, suspended (%S12 = 0)") +
      "; proglink force list lists them, proglink force release all releases them";
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
}

void IoStart() {
  PlcTmpClear();
  if (S_Get(2)) {
    for (u32 n = 0; n < NET_DATA_NODES; ++n) std::memset(Net_Data[n], 0, 4);
  }
  const u32 first = SR_Get(29), count = SR_Get(61);
  for (u32 n = 0; n < NET_DATA_NODES; ++n) {
    // Nodes outside the controller's own range lose their data beyond the first four bytes. With
    // %SR29 = 5 and %SR61 = 2, nodes 5 and 6 keep theirs.
    if (n < first || n >= first + count) std::memset(Net_Data[n] + 4, 0, NET_DATA_REC - 4);
  }
  PlcOldInit();
  scan_total = 0;
  // The shortest scan starts at the highest value and the longest at 0, so the first timed scan
  // replaces both.
  SR_Put(7, 65535);
  S_Put(1, true);
  SR_Put(8, 0);
  SR_Put(6, 0);
  IoCommand(14, 0);
  IoCommand(14, 1);
  g_awaitReadings = true;
}

void IoConfig() {
  CanRemoteIo_Setup(io_config_bl + BLK_HDR);
  IoConfig_Modules();
}

namespace {
constexpr u32 kNetExtended = 0x80, kNetBaseLen = 2, kNetExtendedLen = 12;
}  // namespace

bool NetConfig_Whole(const u8* data, u32 len, char* why, u32 whySize) {
  // The length is tested before the flag byte is read, so empty data is judged against the
  // two-byte form and refused.
  const u32 need = len >= 1 && (data[0] & kNetExtended) ? kNetExtendedLen : kNetBaseLen;
  if (len >= need) return true;
  std::snprintf(why, whySize, "its %u bytes are fewer than the %u its settings take (cut short)", len, need);
  return false;
}

// Turns the network block into %SR61, %SR31 and net_cfg, then starts the networks it asks for. A
// length of 0 in %SR19 means no configuration: one node, option 0, first network only.
void NetConfig() {
  const u32 len = SR_Get32(19);
  bool extended = false;
  if (len) {
    const u8* b = net_config_bl + BLK_HDR;
    u8 opt = b[0];
    const u8 count = b[1] ? b[1] : 1;
    SR_Put(61, count);
    net_cfg[1] = count;
    // The top bit only marks the twelve-byte form and is taken off before the option is published:
    // 0x85 gives option 5.
    if (opt & kNetExtended) {
      extended = true;
      opt &= 0x7F;
      std::memcpy(net_cfg + 2, b + kNetBaseLen, kNetExtendedLen - kNetBaseLen);
    }
    SR_Put(31, opt);
    net_cfg[0] = opt;
    // An extended block can switch the first network off; only the second is then started, if it
    // has a protocol code.
    if (extended && LE_Get16(net_cfg + 6) == 0) {
      if (LE_Get16(net_cfg + 8)) Plc_Net2Init();
      return;
    }
  } else {
    SR_Put(61, 1);
    SR_Put(31, 0);
    net_cfg[0] = 0;
    net_cfg[1] = 1;
  }
  if (!extended) {
    std::memset(net_cfg + 2, 0, 10);
    // The short form has no such word, so 1 turns the first network on, while the cleared word at
    // 8 leaves the second off.
    LE_Put16(net_cfg + 6, 1);
  }
  Plc_NetInit();
  if (LE_Get16(net_cfg + 8)) Plc_Net2Init();
}

void Plc_NetInit() {
  NetSetup s{&fpga_port, 100, static_cast<u8>(SR_Get(30)), 2, 3, LE_Get16(net_cfg + 6),
             static_cast<u8>(SR_Get(29)), static_cast<u8>(SR_Get(61)), static_cast<u8>((SR_Get(31) >> 1) & 1)};
  Net_Init(&s);
  Net_ClearStats();
  _Can_SetEvent(0, 0, nullptr);
}

void Plc_Net2Init() {
  const u16 code = LE_Get16(net_cfg + 8);
  NetSetup s{&fpga_port, 100, net_cfg[11], 2, 0, code, net_cfg[10], 1, 1};
  // These are the codes Networks dispatches on, so a protocol added in one place needs its case in
  // the other.
  switch (code) {
    case 1: Net2_Init(&s); break;
    case 3: CANOpen2Init(&s); break;
    case 4: DeviceNet2Init(&s); break;
    case 5: J1939_2Init(&s); break;
    default: break;
  }
  _Can_SetEvent(1, 0, nullptr);
}

void NetStatusDecode() {
  const u16 st = Net_Status();
  u16 sr4 = SR_Get(4);
  // The two network bits, 0x80 and 0x10, are not among the faults SetPlcMode refuses on, so
  // network trouble alone does not keep the controller in stop.
  sr4 = (st & 3) ? static_cast<u16>(sr4 | 0x80) : static_cast<u16>(sr4 & ~0x80);
  sr4 = (st & 4) ? static_cast<u16>(sr4 | 0x10) : static_cast<u16>(sr4 & ~0x10);
  SR_Put(4, sr4);
  const bool s5 = S_Get(5);
  // Acting on the rising edge of %S5 limits restarts to about one a second while the lockup lasts,
  // instead of one each scan.
  if (_Can_Lockup(0) && s5 && !g_lastS5) Net_Restart();
  g_lastS5 = s5;
}

void Plc_StopRxHandler() { dup_id_test = 1; }
void Plc_ResumeRxHandler() { dup_id_test = 0; }
