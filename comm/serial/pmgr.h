// The protocol manager: runs the protocol drivers the user program downloads in
// its Protocols block (comm/serial/drv_kit.h) on the serial ports and the virtual
// serial ports, each with its scan list of read and write blocks.
#pragma once
#include "comm/serial/drv_kit.h"
#include "core/types.h"

constexpr u32 PMGR_DRIVERS = 10, PMGR_ENTRIES = 512, PMGR_DEVICES = 128, PMGR_TIMERS = 40;
constexpr u32 PMGR_DATA_SIZE = 32768, PMGR_BUF_HALFWORDS = 16384;

struct PmgrPort;
struct ScanEntry;

// One device of a driver's device table.
struct PmgrDevice {
  u8* status;        // the status word pair (last status, failing entry), or null
  u16 last;          // last driver status
  u8 restored;
  u16 retry;
  u16 state;         // 0 ok, 1 restored, 2 failed, 3 failed and reported, 4 waiting to recover
  u32 failedAt;      // 10 ms tick of the failure
  ScanEntry* owner;  // the entry that counts the retries
  const u8* cfg;     // port configuration record
  u8* rec;           // device record
  u8* disable;       // device-disable bit (null none) and its mask
  u8 disableMask;
};

struct ScanEntry {
  u8 state;      // also the handler index
  u8 type;       // register type index 0..17
  u8 bitOfs;     // bit offset of the first element within its byte
  u16 count;     // elements
  u16 flags;     // bit 0 element-wise writes, bit 4 swapped halves, bit 8 from the device
  u16 cycle, step;  // the changed run of a sub-write
  u8 trigMask;
  u8* tx;        // transmit buffer, the copy of a read-modify-write block
  u8* rx;        // receive buffer
  u8* data;      // register data
  u8* trig;      // byte of the trigger bit, or null
  PmgrDevice* dev;
  u8* rec;       // scan record
  void (*store)(ScanEntry&);
  u32 (*cmp)(ScanEntry&);
  void (*fetch)(ScanEntry&);
  u16 resume;
  u32 delayStart;
  u16 bufHalves;  // halfwords of each buffer
  i16 unit;       // external register unit, -1 none
  u16 index;      // position in the list
  u8 iec;         // the data are IEC variables (booleans one byte each)
  // IEC addresses of the data and the trigger (0 none): the runtime's database moves
  // at every stop and download, so these are looked up again at each step.
  u32 iecData, iecDataBits, iecTrig;
};

// One loaded driver.
struct PmgrPort {
  u16 port;
  u16 state;     // 0 stopped, 1 pass due, 2 running, 3 finished, 4 waiting interval, 5 waiting trigger
  u8* data;
  int (*Init)(DrvHost*);
  void (*Stop)();
  int (*Read)(u8*, u8*);
  int (*Write)(u8*, uintptr_t);
  int (*TypeOf)(u8, u16);
  void (*GetStats)(u16*);
  void (*ResetStats)();
  int (*Command)(u32, uintptr_t);
  void (*Slave)();
  DrvHost host;
  ScanEntry list[PMGR_ENTRIES];
  u32 staticCount, dynCount;
  PmgrDevice dev[PMGR_DEVICES];
  u32 devCount;
  u32 cmd, cmdResult;
  uintptr_t cmdArg;
  u8* cfg;
  u8* stats;
  u8* trig;
  u8 trigMask;
  u8* station;
  u32 iecTrig, iecStation;  // IEC addresses of the trigger and station (0 none), looked up each pass
  u8 savedStation;
  u32 passStart;
  u32 passStat;
  u32 resume;
  u8 discard;
  u8 slave, loaded, switched;
  u16 version;
  u16 buffersUsed;  // halfwords taken by the static list
  const u8* drvRec;
};
extern PmgrPort pmgr_ports[PMGR_DRIVERS];
extern u8* promgr_table;

// Mode changes and the scans.
// A protocols block (item 20) the start runs whole: its size, its count of drivers
// and every driver's image and configuration inside it; false, with `why`, otherwise.
bool PMGR_BlockWhole(const u8* d, u32 len, char* why, u32 whySize);
void PMGR_Start();
void PMGR_Stop();
void PMGR_Scan();
void PMGR_TheLoop(int entry);
// Writes driver `n`'s image as "/dev/shm/drvN.so" and binds it; 0 when the file
// could not be made.
int PMGR_Config(u32 n);
// Two rows of 26 characters per port 0..ports-1: the driver's name, its version.
void PMGR_GetDrvInfo(char (*lines)[26], u32 ports);
int Get_protocol_id(u32 n);
void PMGR_LoadDynamicScanListInfo(const u8* list);
void PMGR_LoadDynamicBlocks();

// The device table of driver `driver` into p (p.cfg set); 0 ok, 1 a record outside
// the block, a count outside 1..128 or a status address that does not resolve.
int PMGR_LoadDevices(PmgrPort& p, u32 driver);

// Scan lists.
int LoadScanList(PmgrPort& p, u32 driver, int isStatic);
void ReadBlk(PmgrPort& p, ScanEntry& e);
void WriteBlk(PmgrPort& p, ScanEntry& e);
void WriteSub(PmgrPort& p, ScanEntry& e);
void PMGR_EntryStep(PmgrPort& p, ScanEntry& e);
void PMGR_DeviceStep(PmgrPort& p, PmgrDevice& d);

// Timer services of the drivers.
u32 CreateTimer();
void WriteTimer(u32 id, u32 ms);
u32 ReadTimer(u32 id);
void CloseTimer(u32 id);
struct PmgrTimer {
  u32 start;
  u16 period;
  u16 used;
};
extern PmgrTimer pmgr_timers[PMGR_TIMERS];

// Accessors (exposed for their tests).
void PutRegs(ScanEntry& e);
void GetRegs(ScanEntry& e);
void CovPutRegs(ScanEntry& e);
u32 CmpRegs(ScanEntry& e);
void PutBitPackedRegs(ScanEntry& e);
void GetBitPackedRegs(ScanEntry& e);
void CovPutBitPackedRegs(ScanEntry& e);
u32 CmpBitPackedRegs(ScanEntry& e);
void PutDRegs(ScanEntry& e);
void GetDRegs(ScanEntry& e);
void CovPutDRegs(ScanEntry& e);
u32 CmpDRegs(ScanEntry& e);
// IEC booleans (one byte each, 0 or 1) to bits packed 16 to a halfword, least
// significant first, and back; the last halfword's unused bits are zero.
void GravlinPackBitData(const u8* bytes, u8* bits, u32 count);
void GravlinUnPackBitData(const u8* bits, u8* bytes, u32 count);
