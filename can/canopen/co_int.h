// State shared by the CANopen service's files (one port, one instance).
#pragma once
#include "can/canopen/canopen.h"
#include "platform/candrv.h"

namespace co {

constexpr int kPort = 1;          // CAN port index of the second port
constexpr u32 kMaxPdo = 63;
constexpr u32 kDynSlots = 1024;
constexpr u32 kSdoBuf = 258;
constexpr u32 kHostQue = 256;

struct MapSlot {
  u32 word, var;
};

struct Tpdo {
  u32 cobId, lastTx, lastEvent, inhibit, event;
  u8 last[8];
  u16 next;
  u8 type, syncCount;
  u16 first;
  u8 count, flags;  // 1 dynamic, 4 RTR pending, 8 inhibit elapsed, 0x10 event elapsed, 0x20 initial sent
  u32 trigger;      // trigger register or IEC variable (type 255)
  u16 pend;         // where re-mapped entries go while the count is 0
  u8 pendOn;
};
struct Rpdo {
  u32 cobId;
  u8 buf[8];
  u16 first;
  u8 count, flags;  // 1 synchronous, 2 new data, 4 dynamic, bits 3..6 length
  u16 pend;
  u8 pendOn;
};

struct CfgOp {     // one configuration write of a slave's boot
  u16 index;
  u8 sub, len;
  u32 value;
};
constexpr u32 kCfgEntries = 512;   // configuration entries a slave may have
constexpr u32 kCfgOps = 2 * kCfgEntries;

struct Entry {     // network-list entry
  u32 time;        // ms (a consumed slave's 0x1016 entry whole)
  u8 node, status;
  u32 stamp;
  u8 lastState, step, retries, flags;
};

struct Sdo {
  u8 flags, sub;
  u16 index;
  u8 blkFlags, blkSize, seq;
  u32 blkWord;  // bit 0 send next, bit 1 waiting; bits 2.. total size
  u32 srvReq[128], srvRsp[128];
  u8 srvCount, channel;
  u32 clientCob, clientStart, clientTimeout;
  u16 len, pos;
  u8 data[kSdoBuf];
  u32 blkStamp;
  u16 blkHost;   // host node of a block upload
  u8 blkSegs;    // segments received in the block download
};

struct State {
  // configuration
  const u8* cfg;
  u32 cfgLen;
  u16 cfgCrc;
  bool iec;
  u32 iecFlags, iecBase;
  u32 statusReg, startReg;
  u8 startup;
  // run time
  u16 nodeId;
  u32 nmtState;
  u8 master, nodeCount, hbConsumer;
  Entry entries[127];
  Tpdo tpdo[64];
  Rpdo rpdo[64];
  u16 tpdoCount, rpdoCount;
  MapSlot dyn[kDynSlots];
  u32 dynIndex;
  u16 syncFirst, syncCnt, asyncFirst, asyncCnt;
  u8 rtrTrigger;  // some slave asks for TPDO triggering
  Sdo sdo;
  struct {
    u32 cobId, period, window, last;
    u8 flags;  // 1 due, 2 window expired, 4 on, 8 producer, 0x10 a SYNC to serve
  } sync;
  struct {
    u32 last, word;  // bits 0..23 period, 24 due, 25 on
  } hb;
  struct {
    u32 word, life, last;
  } guard;
  struct {
    u32 cobId, last;
  } time;
  u32 timeDays;  // days last received
  bool timeOn;
  struct {
    u32 cobId, last;
    u16 inhibit;
    u8 flags;
    u32 reported;
  } emcy;
  struct {
    u8 flags;
    u16 filter;
    u8 data[8];
  } emcyRec;
  u32 status, errPdo;
  u8 errReg;
  u8 init[12];
  u16 crcVal;
  u8 nodeIdFlag;
  // master
  u8 ndIndx, rstAll, strtFlag;
  u16 objectCnt;
  u32 waitStart, waitWord;
  u32 nodeCnt;
  u8 downloadSeen;
  u32 guardWait;  // keep-alive guard check start (0 none)
  u8 bootXfer;    // the boot procedure has a client transfer out
  CfgOp seq[kCfgOps];  // the configuration writes of the slave being booted, in CiA order
  u16 seqLen;
  // host queue of block downloads
  u8 hostQue[kHostQue];
  u16 hostWr, hostRd;
  u32 rtrTpdoAllowed;
  bool running;  // CANOpen2Init has run
};

extern State S;

u32 Now();
// Transmit one frame; false (status 0x08) when the ring is full.
bool Send(u32 id, const u8* data, u8 len, bool remote = false);
void StatusBlock();
void WriteEntryStatus(u32 i);
u32 SlaveCfgOfs(u32 i);         // offset of the slave record i in the block, 0 when outside
const u8* CfgAt(u32 ofs, u32 len);  // pointer into the block, null when outside
void Restart();                 // CANOpen2Init with the saved port setting
u16 CurrentCrc();               // checksum word of the configuration block as it stands

// PDO
bool PdoInit();
void PdoRxFrame(const CanFrame& f);
void PdoRtr(u32 id);
void PdoTx();
void SyncTimer();
void SyncProduce();
u32 PdoOD(bool read, u16 index, u8 sub);
bool IecLookup(u16 index, u8 sub, u32* ref, u8* width);
// SDO
void SdoInit();
bool SdoRxFrame(const CanFrame& f);
void SdoTx();
void SdoClientTimer();
bool ClientStart(bool download, u32 request, u32 response);
// NMT master
void MasterInit();
void MasterPass();
void DownloadHold(bool* skip);
bool WatchedId(u32 id);
// error control
void ErrCtlInit();
void HbConsumer();
void HbFrame(u32 node, u8 state);
void NgConsumer();
void NgFrame(u32 node, u8 state);
void OwnErrCtl();
void GuardRequest();
void TimeRx(const CanFrame& f);
void TimeTx();
void EmcyTx();
bool EmcyCapture(const CanFrame& f);
void SendHeartbeat(u8 state);

inline u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
inline void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace co
