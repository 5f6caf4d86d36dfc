/* The protocol-driver kit: what a downloaded driver (a shared object inside the
 * user program's Protocols block) and the controller's protocol manager share.
 * C and C++; x86-64 drivers are built against this header (tools/drivers).
 *
 * The controller is a 64-bit process, so the driver header and the host block
 * are arrays of native words (8 bytes) in their fixed order: word k of the
 * header, field k of the host block. The records the programming tool downloads
 * (Protocols block, port configuration, device and scan records) stay
 * byte-exact little-endian; their offsets are listed below.
 *
 * Protocols block (all u32 unless said):
 *   0 size of the block (below 48: no drivers)   4 reserved
 *   8 number of drivers 1..10                     12 format version (6 or more:
 *                                                    port-release bit, device-disable bit)
 *   16 + 32*i driver record i:
 *     +0 offset of the image (the .so file's bytes)   +4 offset of its end = start of
 *        the port configuration record                +8 offset of the device table
 *     +12 number of devices 1..128   +16 offset of the scan list   +20 number of scan
 *     records (<= 512)  +24 index of a static record  +28 u16 version (major*100+minor)
 *   Every offset counts from the start of the block.
 *
 * Port configuration record (at the image's end):
 *   1 u8 port (0..3 serial; 0x20/0x40/0x80 + k: Ethernet virtual port)
 *   2 u16 baud index   8 u32 bit address of a 64-bit statistics block (0 none)
 *   12 u32 poll interval, 10 ms ticks   16 u32 (written by the manager)
 *   20 u16 flags: bit 4 port-release bit, bit 8 station-select broadcast, bit 15 slave mode
 *   22 u16 retries before a device counts as failed   28 u32 recovery delay, 10 ms ticks
 *   32 u32 bit address of the scan trigger bit (0 none)
 *   36 u32 bit address of a 16-bit station-select register (0 none)
 *   42..45 bit address of the port-release bit (unaligned)
 *
 * Device record: 0 u32 bit address of the status word pair (0 none); 4 u32 peer
 *   address or station register; 20 u16 flags; 24 u16 peer port; 26 u16 record
 *   length; 29 u8 options; 32 u32 alternate peer word.
 *
 * Scan record: 0 u16 flags (bit 0 read, bit 1 read-modify-write, bits 2/3 trigger,
 *   bit 3 the trigger writes, bit 4 sub-write, bit 8 32-bit registers); 4 u32 register
 *   bit address; 8 u32 trigger bit address; 12 u16 record length; 14 u8 station;
 *   15 u8 register-type code; 16 u8 device index; 17 u8 element count; 18 u16 type
 *   argument; 20 u16 length for a count of 0; 24 u32 the element's address in the
 *   device (this kit's convention: `WriteSub` advances it by the changed run's start).
 *   DRV_Read and DRV_Write get a pointer to byte 14 (the station byte); a sub-write
 *   gets a 22-byte copy of bytes 14..35 with its count (byte 3) and start (bytes
 *   10..13) set to the changed run.
 */
#ifndef CONTROLLER_DRV_KIT_H
#define CONTROLLER_DRV_KIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t drv_word;

#define DRV_MAGIC 0xA5A55A5Au
/* Driver kind asking for 4-byte aligned string buffers. */
#define DRV_KIND_ALIGN4 (-32767)

/* Words of the driver header that DRV_Header() returns. */
enum {
  DRV_H_MAGIC = 0,
  DRV_H_NAME = 1,       /* const char*, at most 20 characters shown */
  DRV_H_BUILD = 3,      /* const uint16_t* */
  DRV_H_KIND = 4,       /* const int16_t* */
  DRV_H_INIT = 5,       /* int (*)(struct DrvHost*): 0 success */
  DRV_H_STOP = 6,       /* void (*)(void) */
  DRV_H_READ = 7,       /* int (*)(uint8_t* station, uint8_t* rx) */
  DRV_H_WRITE = 8,      /* int (*)(uint8_t* station_or_sub, uintptr_t data_or_shift) */
  DRV_H_TYPEOF = 9,     /* int (*)(uint8_t code, uint16_t arg): 0..17 */
  DRV_H_GETSTATS = 10,  /* void (*)(uint16_t* block) */
  DRV_H_RESETSTATS = 11, /* void (*)(void) */
  DRV_H_COMMAND = 13,   /* int (*)(uint32_t code, uintptr_t arg) */
  DRV_H_SLAVE = 14,     /* void (*)(void): once per scan in slave mode */
  DRV_H_WORDS = 15
};

/* Register type indices from DRV_TypeOf: 1 and 2 are bit-packed, 3 is 32-bit,
 * the others are 16-bit words. */
#define DRV_T_WORD 0
#define DRV_T_BIT 1
#define DRV_T_BITIN 2
#define DRV_T_DWORD 3

/* Status of DRV_Read / DRV_Write: 0 success, 1..50 a condition stored in the
 * device's status word without counting a retry, anything else a failure. */

struct DrvHost {
  const drv_word* header;                                  /*  0 */
  void* data;                                              /*  1: 32 KB, zeroed at start */
  uint8_t* portConfig;                                     /*  2 */
  uint8_t* device;                                         /*  3: current device record */
  uint8_t* scan;                                           /*  4: current scan record */
  void (*Beep)(uint32_t ticks);                            /*  5 */
  int (*Wait)(void);                                       /*  6: one main-loop pass */
  uint32_t (*CreateTimer)(void);                           /*  7 */
  void (*WriteTimer)(uint32_t id, uint32_t ms);            /*  8 */
  uint32_t (*ReadTimer)(uint32_t id);                      /*  9: remaining 10 ms ticks */
  void (*CloseTimer)(uint32_t id);                         /* 10 */
  int (*Open)(int port, const void* mode);                 /* 11: 6-byte serial mode */
  void (*FlushTx)(int port);                               /* 12 */
  uint8_t (*PutTx)(int port, uint8_t byte);                /* 13 */
  void (*SendTx)(int port);                                /* 14: send what PutTx collected */
  void (*FlushRx)(int port);                               /* 15 */
  int (*CheckRx)(int port);                                /* 16: 0 none, 1 data, 255 frame end */
  int (*GetRx)(int port);                                  /* 17: byte or -1 */
  void (*InitWait)(int port, uint32_t us, uint8_t flag);   /* 18 */
  int (*WaitRx)(int port, uint8_t* byte);                  /* 19 */
  int (*IoCtl)(int port, uint32_t code, uint32_t* arg);    /* 20 */
  drv_word constants[7];                                   /* 21..27: 32768 24576 16384 3072 512 512 50240 */
  void (*PutnTx)(int port, const uint8_t* buf, uint32_t n); /* 28: serial ports only */
  uint8_t* (*PlcRegPtr)(uint32_t address, uint32_t bits);  /* 29 */
  int (*PlcRegGet)(void* dest, uint32_t address, uint32_t bits); /* 30 */
  int (*PlcRegSet)(uint32_t address, const void* src, uint32_t bits); /* 31 */
  uint16_t pause;                                          /* 32: set during an exchange to be called again */
  uint16_t started;                                        /*     set to 1 at start */
  void (*Close)(int port);                                 /* 33: Ethernet ports only */
  const uint8_t* peerTable;                                /* 34: Ethernet ports: 16-byte rows per device
                                                                  (u32 peer, u32 port word, u16 options,
                                                                  u16 0xA5, u32 alternate), zeros at the end */
};

#define DRV_HOST_WORD(k) ((k) * sizeof(drv_word))
#ifdef __cplusplus
static_assert(offsetof(DrvHost, header) == DRV_HOST_WORD(0), "host block word 0");
static_assert(offsetof(DrvHost, Beep) == DRV_HOST_WORD(5), "host block word 5");
static_assert(offsetof(DrvHost, Open) == DRV_HOST_WORD(11), "host block word 11");
static_assert(offsetof(DrvHost, IoCtl) == DRV_HOST_WORD(20), "host block word 20");
static_assert(offsetof(DrvHost, constants) == DRV_HOST_WORD(21), "host block words 21..27");
static_assert(offsetof(DrvHost, PutnTx) == DRV_HOST_WORD(28), "host block word 28");
static_assert(offsetof(DrvHost, PlcRegSet) == DRV_HOST_WORD(31), "host block word 31");
static_assert(offsetof(DrvHost, pause) == DRV_HOST_WORD(32), "host block word 32");
static_assert(offsetof(DrvHost, started) == DRV_HOST_WORD(32) + 2, "host block word 32, second half");
static_assert(offsetof(DrvHost, Close) == DRV_HOST_WORD(33), "host block word 33");
static_assert(offsetof(DrvHost, peerTable) == DRV_HOST_WORD(34), "host block word 34");
#endif

/* Every driver exports this. */
const drv_word* DRV_Header(void);

#ifdef __cplusplus
}
#endif

#endif
