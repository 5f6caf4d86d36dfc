// Serial ports: the serial driver table `Vcomm_Drv` (slots 0..3), the drivers
// SCI0..SCI3 that fill it, and the USB device port SCI4 that the programming
// command protocol calls directly.
#pragma once
#include <termios.h>

#include "core/types.h"

// 6-byte open mode: baud index, parity, data bits, stop bits, flow/line mode,
// protocol code (low nibble) and flags (high nibble).
struct SerialOpenMode {
  u8 baud, parity, data, stop, flow, proto;
};
static_assert(sizeof(SerialOpenMode) == 6);

constexpr u32 SCI_RING = 2048;

// The per-port record of every serial driver.
struct SciPort {
  const char* device;
  int FileDes = -1;
  SerialOpenMode mode{};
  termios NewTio{};
  u8 rx_buf[SCI_RING] = {};
  u16 rx_in = 0, rx_out = 0;
  u8 tx_buf[SCI_RING] = {};
  u16 tx_in = 0, tx_out = 0;
  // Bytes read from the device ahead of the protocol: one read() takes what has come
  // in, rather than a FIONREAD and a read() for every byte.
  u8 ahead[256] = {};
  u16 ahead_at = 0, ahead_len = 0;
  // The tick at which each byte read ahead reached the port (the board's receive time
  // where it has one, else the read's), and that of the last byte the protocol took: a
  // Modbus RTU frame ends at a silence of the frame silence after it on the line.
  u32 ahead_tick[256] = {};
  u32 rx_tick = 0;
  u8 VirtualCmd = 0;
  u8 rtu_index = 0;      // 0 idle, 2 timing the silence, 1 silence elapsed
  u8 SerialStatus = 0;
  u8 timerMode = 0;      // 0 none, 1 RTU timing, 2 receive time-out armed
  u8 shortDelay = 0;
  u8 rtu_check_kernel = 0;
  u8 passCnt = 0;
  int SerialPort = -1;
  u32 KernelBuild = 0;
  u8 hdRtu = 0;  // capture timer of the frame silence and receive time-outs (0 none)
  u8 modem_mode = 0;
  u8 tx_off_local = 0, tx_busy = 0;
  u8 hdEnd = 0;  // RS-485 turnaround timer (SCI2)
  // Bytes given up because the line did not take them within the time it needs for
  // them (a peer holding the line, a buffer nobody empties), and whether the last
  // write gave some up: until a write goes out whole, the next ones do not wait.
  u32 tx_dropped = 0;
  u8 tx_held = 0;
  i64 tx_said_ns = 0;  // when a run of them was last said (monotonic), 0 never
};

using SciOpenFn = int (*)(int slot, const SerialOpenMode* mode);

// One slot of the serial driver table.
struct SerialDriver {
  SerialOpenMode* mode;
  SciOpenFn Open;
  int (*Test)(int);
  u8 (*StatusRx)(int, int clear);
  int (*CheckRx)(int);
  int (*CountRx)(int);
  void (*FlushRx)(int);
  u8 (*GetRx)(int);
  int (*EmptyTx)(int);
  int (*CheckTx)(int);
  int (*CountTx)(int);
  void (*FlushTx)(int);
  u8 (*PutTx)(int, u8);
  void (*PutnTx)(int, const u8*, u32);
  int (*PutsTx)(int, const char*);
  void (*RtuTx)(int);
  int (*GetRts)(int);
  void (*SetCts)(int, int);
  int (*GetDtr)(int);
  void (*SetDsr)(int, int);
  int (*GetDCD)(int);
  void (*Enable)(int, int);
  void (*InitWait)(int, u32 us, u8 flag);
  int (*WaitRx)(int, u8* byte);
  int (*IoCtl)(int, u32 code, u32* arg);
  void (*SetIntrcpt)(int, int on);
  void (*StuffRx)(int, u8);
  int (*DrainTx)(int, u8*);
};

extern SerialDriver Vcomm_Drv[4];
extern const SerialOpenMode rism_mode;
extern const u8 serial_open_check[5][5];
extern int FileDesForMJ1;
extern int FileDesForMJ3;
extern int* FileDesForUSB;

// Board kernel's private serial requests.
constexpr unsigned long TIOC_RS485 = 0x5461, TIOC_RTU_END = 0x5463, TIOC_RTU_SILENCE = 0x5465,
                        TIOC_RTU_RESET = 0x5466;

// The port record of SCI2 (RS-485 turnaround state), for its observers.
extern SciPort sci2;

int SCI0_Init(int slot);
int SCI1_Init(int slot);
int SCI2_Init(int slot);
int SCI3_Init(int slot);

// The USB device port.
extern SciPort sci4;
extern char present_state, previous_state;
int SCI4_Init(int slot);
int SCI4_Open(int slot, const SerialOpenMode* mode);
int SCI4_Test(int slot);
u8 SCI4_StatusRx(int slot, int clear);
int SCI4_CheckRx(int slot);
int SCI4_CountRx(int slot);
void SCI4_FlushRx(int slot);
u8 SCI4_GetRx(int slot);
int SCI4_EmptyTx(int slot);
int SCI4_CheckTx(int slot);
int SCI4_CountTx(int slot);
void SCI4_FlushTx(int slot);
u8 SCI4_PutTx(int slot, u8 byte);
void SCI4_PutnTx(int slot, const u8* buf, u32 n);
int SCI4_PutsTx(int slot, const char* s);
void SCI4_RtuTx(int slot);
void SCI4_InitWait(int slot, u32 us, u8 flag);
int SCI4_WaitRx(int slot, u8* byte);
int SCI4_IoCtl(int slot, u32 code, u32* arg);
void SCI4_SetIntrcpt(int slot, int on);
void SCI4_StuffRx(int slot, u8 byte);
int SCI4_DrainTx(int slot, u8* byte);
void SCI4_RtuTimerISR();
void USBPortMon();

// Kernel build number from %SR203..%SR205.
u32 Sci_KernelBuild();
