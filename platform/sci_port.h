// The body shared by the serial port drivers SCI0..SCI4; each driver passes its
// port record and its differences.
#pragma once
#include "platform/sci.h"

struct SciTraits {
  u8 xonChars;          // XON/XOFF with start 17 and stop 19
  u8 drainFirst;        // settings applied after pending output has drained
  u8 rtuCollectAll;     // PutnTx/PutsTx also collect the Modbus RTU frame
  u8 usb;               // the USB device port's differences
  // Port line settings for the flow code; false when the code is invalid.
  bool (*lines)(SciPort& p, const SerialOpenMode& m, termios& tio);
  // Called after every successful open (null: nothing more to do).
  void (*opened)(SciPort& p) = nullptr;
};

bool SciPort_OpenDevice(SciPort& p);
// Closes the device (if open); what was read ahead of the protocol goes with it.
void SciPort_CloseDevice(SciPort& p);
int SciPort_Open(SciPort& p, const SciTraits& t, int slot, const SerialOpenMode* m);
int SciPort_CheckRx(SciPort& p);
int SciPort_CountRx(SciPort& p);
void SciPort_FlushRx(SciPort& p, bool kernelReset);
// The next byte; 0 when none has come (or on an error), without waiting.
u8 SciPort_GetRx(SciPort& p);
int SciPort_EmptyTx(SciPort& p);
int SciPort_CountTx(SciPort& p);
void SciPort_FlushTx(SciPort& p);
u8 SciPort_PutTx(SciPort& p, const SciTraits& t, u8 byte);
void SciPort_PutnTx(SciPort& p, const SciTraits& t, const u8* buf, u32 n);
int SciPort_PutsTx(SciPort& p, const SciTraits& t, const char* s);
void SciPort_RtuTx(SciPort& p);
void SciPort_InitWait(SciPort& p, u32 us, u8 flag);
int SciPort_WaitRx(SciPort& p, u8* byte);
int SciPort_IoCtl(SciPort& p, u32 code, u32* arg);
void SciPort_SetIntrcpt(SciPort& p, int on);
void SciPort_StuffRx(SciPort& p, u8 byte);
int SciPort_DrainTx(SciPort& p, u8* byte);
// Services the capture timers (the port's silence timer among them).
void SciPort_TimerService(SciPort& p);
// A capture timer whose expiry runs `expired` with the port; 0 when all are taken.
u8 SciPort_AllocTimer(SciPort& p, void (*expired)(SciPort&));
bool SciPort_Modem(SciPort& p, int bitsToSet, int bitsToClear);
int SciPort_GetModem(SciPort& p);
// For a user that reads a port's descriptor itself (the IEC runtime's serial link):
// the bytes the port's driver read ahead of it, taken in order (up to `max`), and
// their count. 0 for a descriptor no port holds.
u32 SciPort_TakeAhead(int fd, u8* buf, u32 max);
u32 SciPort_AheadCount(int fd);
// The Modbus RTU frame silence of the port's mode, in 100-us ticks: 3.5 character
// times at its baud rate (9 with flag nibble 0 or flow code 3), and one tick more, as
// the tick counts whole ticks.
u32 SciPort_SilenceTicks(const SciPort& p);
// Writes a whole buffer to the device; false on failure. A full buffer is waited
// out only as long as the line needs for the bytes (two seconds at most, for the
// watchdog), and not at all while the line holds back earlier ones: what it does not
// take in that time is dropped, counted in tx_dropped and said once for a run of such
// writes, once a minute at most.
bool SciPort_Write(SciPort& p, const u8* buf, u32 n);

// Expands the per-port family of table operations over one port record.
#define SCI_DEFINE_OPS(PFX, PORT, TRAITS)                                                         \
  int PFX##_Open(int slot, const SerialOpenMode* m) { return SciPort_Open(PORT, TRAITS, slot, m); } \
  int PFX##_Test(int) { return 0; }                                                               \
  u8 PFX##_StatusRx(int, int clear) {                                                             \
    const u8 s = PORT.SerialStatus;                                                               \
    if (clear) PORT.SerialStatus = 0;                                                             \
    return s;                                                                                     \
  }                                                                                               \
  int PFX##_CheckRx(int) { return SciPort_CheckRx(PORT); }                                        \
  int PFX##_CountRx(int) { return SciPort_CountRx(PORT); }                                        \
  u8 PFX##_GetRx(int) { return SciPort_GetRx(PORT); }                                             \
  int PFX##_EmptyTx(int) { return SciPort_EmptyTx(PORT); }                                        \
  int PFX##_CheckTx(int) { return 1; }                                                            \
  int PFX##_CountTx(int) { return SciPort_CountTx(PORT); }                                        \
  void PFX##_FlushTx(int) { SciPort_FlushTx(PORT); }                                              \
  u8 PFX##_PutTx(int, u8 b) { return SciPort_PutTx(PORT, TRAITS, b); }                            \
  void PFX##_PutnTx(int, const u8* b, u32 n) { SciPort_PutnTx(PORT, TRAITS, b, n); }              \
  int PFX##_PutsTx(int, const char* s) { return SciPort_PutsTx(PORT, TRAITS, s); }                \
  int PFX##_GetDtr(int) { return 0; }                                                             \
  void PFX##_SetDsr(int, int) {}                                                                  \
  void PFX##_InitWait(int, u32 us, u8 f) { SciPort_InitWait(PORT, us, f); }                       \
  int PFX##_WaitRx(int, u8* b) { return SciPort_WaitRx(PORT, b); }                                \
  int PFX##_IoCtl(int, u32 c, u32* a) { return SciPort_IoCtl(PORT, c, a); }                       \
  void PFX##_SetIntrcpt(int, int on) { SciPort_SetIntrcpt(PORT, on); }                            \
  void PFX##_StuffRx(int, u8 b) { SciPort_StuffRx(PORT, b); }                                     \
  int PFX##_DrainTx(int, u8* b) { return SciPort_DrainTx(PORT, b); }

#define SCI_TABLE_ROW(PFX, PORT)                                                                   \
  SerialDriver {                                                                                   \
    &PORT.mode, PFX##_Open, PFX##_Test, PFX##_StatusRx, PFX##_CheckRx, PFX##_CountRx, PFX##_FlushRx, \
        PFX##_GetRx, PFX##_EmptyTx, PFX##_CheckTx, PFX##_CountTx, PFX##_FlushTx, PFX##_PutTx,        \
        PFX##_PutnTx, PFX##_PutsTx, PFX##_RtuTx, PFX##_GetRts, PFX##_SetCts, PFX##_GetDtr,           \
        PFX##_SetDsr, PFX##_GetDCD, PFX##_Enable, PFX##_InitWait, PFX##_WaitRx, PFX##_IoCtl,         \
        PFX##_SetIntrcpt, PFX##_StuffRx, PFX##_DrainTx                                               \
  }

// Fills `slot` of the table and opens the port with the default mode.
int Sci_InitSlot(SciPort& p, int slot, const SerialDriver& row);
