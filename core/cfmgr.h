// The card manager: the one road from screens, loggers, reports, the ladder's file
// functions and the clone and update jobs to the removable volumes. Each client owns
// one request block, fills it and polls it; the server serves one request at a time
// from the main loop's long-jobs window.
#pragma once
#include <cstdint>

#include "core/cf_datafile.h"
#include "core/types.h"
#include "platform/fx_api.h"
#include "platform/syslink.h"
#include "platform/tx_api.h"

struct FileRequestBlock {
  u32 state;      // 0 idle, 1 queued, 2 in progress, 4 done, 5 answer lost, 6 cancelled
  u32 drive;      // drive, or the operation's first argument
  u32 opcode;
  uintptr_t params;
  uintptr_t extra;
  u32 result;
};

constexpr u32 CFM_BLOCKS = 15;
extern FileRequestBlock tCFCB[CFM_BLOCKS];
extern FileRequestBlock *pUpdtCFCB, *pDpramCFCB, *pLoggerCFCB, *pDirCFCB, *pVidCFCB, *pReportCFCB, *pRecipeCFCB,
    *pAlarmCFCB, *pEmailCFCB, *pTrendCFCB, *pTrendReadCFCB, *pToviaTrendReadCFCB, *pDBGLoggerCFCB,
    *pLoadSDFirmwareCFCB, *pClnCFCB;

// Queues between the clients and the server: one message each.
extern TX_QUEUE g_cfiRequest;
extern TX_QUEUE g_cfiResponse;
void CFM_CreateQueues();

// Records of the operations.
struct CfmOpenParams {
  FX_FILE* file;
  const char* path;
  u32 mode;
};
struct CfmIoParams {
  FX_FILE* file;
  void* buffer;
  u32 count;
  u32* outCount;
};
struct CfmNames {
  const char* oldPath;
  const char* newPath;
};
// Folder listing (opcode 10).
struct CfmListRequest {
  u32 count;        // out: entries
  char path[512];   // pattern
  u8 keepDotDot;
};
// One listed entry (282 bytes on the board).
struct CfmEntry {
  char name[256];
  char ext[15];
  u8 attributes;  // 0x10 folder, 0x80 list cut
  u8 selected;
  u16 time;
  u16 date;
  u32 size;
};
constexpr u32 CFM_MAX_ENTRIES = 512;
extern CfmEntry* pEntryTbl[CFM_MAX_ENTRIES];
extern u32 CfmEntryCount;

extern u32 removeSafe;
extern u8 Sys_CFinitTime;
extern u8 dnldImageCorrupt;
extern u8 loadOldPgm;
extern u32 MCMD_Errno;
extern RCB *pCntlRcb, *pStatRcb, *pFreeRcb, *pTotalRcb, *pNetIdRcb;
// Media records: free space, total space (KiB), status.
struct CfmMedia {
  u32 freeKb;
  u32 totalKb;
  u32 status;
};
extern CfmMedia cfm;

// Client side.
void CFM_Open();
void CFM_Init();
void CFM_LoadReq(FileRequestBlock* b, u32 drive, u32 opcode, uintptr_t params, uintptr_t extra);
int CFM_PollReq(FileRequestBlock* b, u32* result);
int CFM_IsBlkReady(FileRequestBlock* b);
void CFM_CancelReq(FileRequestBlock* b);
int CFM_IsAllHalted();
void CFM_ClearSafe();
int CFM_LoadSelect(const char* path);
// Parameter block: {u32 free, u32 total, u32 status, u32 queued, u32 spare, u32 drive}.
int CFM_GetParm(u32* block);
int CFM_IsDmemCorrupt();
void CFM_SetDmemCorrupt(int flag);
int CFM_GetLoadOldPgm();
void CFM_LoadPgmException();
void CFM_LoadDatException();
// Expands "$" placeholders of a file name in place; false (name unchanged) when the
// result would not fit `cap` bytes with its terminator.
bool ConvertMeta(char* name, size_t cap);
void ClientScan();

// Adapters of the mailbox clients: 0 while a removal is prepared, else 1.
int CFM_LoadDpramReq();
int CFM_LoadLoggerReq();
int CFM_LoadDBGLoggerReq();
int CFM_LoadReportReq();
int CFM_LoadAlarmReq();
int CFM_LoadRecipeReq();
int CFM_LoadEmailReq();
int CFM_LoadTrendReq();
int CFM_LoadTrendReadReq();
int CFM_ToviaLoadTrendReadReq();
// The mailbox service of the system update: posts and polls the ten clients.
void CFM_ServiceMailbox();

// Server side.
int CFM_TheLoop();
void CFM_Update();
i16 GetDirectory(int drive, CfmListRequest* request);
// Test seams: the removal and media-cycle states.
int CFM_RemovalState();
int CFM_UpdateState();
