// CANopen device on the second CAN port: NMT slave serving its object
// dictionary, or NMT master booting and supervising up to 127 slaves. Polled
// from the PLC scan (receive pass, then transmit pass); configured from the
// port-2 configuration block (program item 27) at start and after a download.
#pragma once
#include "can/scan.h"
#include "core/types.h"

// NMT states.
constexpr u8 CO_INIT = 0, CO_STOPPED = 4, CO_OPERATIONAL = 5, CO_PREOP = 127;

// Status word bits.
constexpr u32 CO_ST_CONFIG = 0x1, CO_ST_NO_ERRCTL = 0x4, CO_ST_TX_FULL = 0x8, CO_ST_RPDO_WRITE = 0x20,
              CO_ST_RPDO_MAP = 0x40, CO_ST_RPDO_SHORT = 0x80, CO_ST_RPDO_EMPTY = 0x100, CO_ST_TPDO_READ = 0x400,
              CO_ST_TPDO_LONG = 0x800, CO_ST_TPDO_MAP = 0x1000, CO_ST_TPDO_EMPTY = 0x2000, CO_ST_SDO_SHORT = 0x4000,
              CO_ST_NMT_SHORT = 0x8000, CO_ST_STATUS_WRITE = 0x10000, CO_ST_LIFEGUARD = 0x20000,
              CO_ST_HB_LOST = 0x40000, CO_ST_OPTIONAL_FAIL = 0x80000, CO_ST_MANDATORY_FAIL = 0x100000;

// Set by the command processor while the port-2 configuration (item 27) downloads.
extern u8 CANOpen2_dwnld;

// The port-2 configuration block's data as CANopen's start reads it: its 116-byte
// record and every table the record counts (network list, server SDOs, PDO counts,
// COB-IDs, communication records and mapping entries) inside the data. False, with
// why in words, for one that would leave the port unconfigured or drop a table.
// Structure alone: values (node ID, COB-IDs) are the start's to judge.
bool CANOpen_ConfigWhole(const u8* data, u32 len, char* why, u32 whySize);

// The configuration block's data and its length (tests hand their own).
void CANOpen_SetConfigSource(const u8* data, u32 length, u16 crc);

// Dictionary access of the entry named by the SDO record; 0 or an abort code.
u32 CANOpenODAccess();
int CANOpenGetODEntry(u16 index, u8 sub, u32* reference, u8* width);
int CANOpenGetData(u8* buffer, u16 index, u32 bits, u32 reference);
int CANOpenSetData(const u8* buffer, u16 index, u32 bits, u32 reference);
void CANOpenDWProcess(u8* bytes, u32* value, int direction);
u32 CANOpenGetMsgData(const u8* bytes, u32 bitPos, u32 bits);

// PDO service.
u8 CANOpenTPDOCompose(u32 tpdo, u8* out);
void CANOpenRPDOExtract(u32 rpdo, u32 count, u32 first, const u8* data);
u32 CANOpenMapPDO(int transmit, u32 pdo, u8 sub, u32 word, u32 variable);
void CANOpenSyncHdl(int produce);

// SDO service.
int CANOpenSDOCompose(u8 command);
void CANOpen2_PutByte(const u8* packet, u32 count);

// NMT master.
int CANOpenNMTSend(u8 node, u8 command);
void CANOpen_BootSlave();
int CANOpen_SlaveInfoChk(u16 index, u8 sub);
int CANOpen_StartNode(int all);
int CANOpen_ErrChk();

// Read-outs for the blocks, the tools and tests.
u32 CANOpen_Status();
u8 CANOpen_State();
u16 CANOpen_NodeId();
// Boot status, step and last state of network-list entry i (tests, status block).
u8 CANOpen_EntryStatus(u32 i);
u8 CANOpen_EntryStep(u32 i);
u8 CANOpen_EntryState(u32 i);

// Host packets carried by SDO block download to object 0x5000 (the programming
// link's queue); returns the bytes taken out.
u32 CANOpen_HostQueueRead(u8* out, u32 room);

// Test seams: the 100-us tick, and the warm reset of NMT command 0x81.
void CANOpen_SetTickSource(u32 (*tick)());
void CANOpen_SetResetHook(void (*reset)());
void CANOpen_ResetForTest();

// Status slots of the ladder block's second operand form; every slot starts idle (0xFF).
extern u16 SDO_KernelStatus[256];
