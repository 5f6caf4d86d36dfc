// Ladder file functions: request blocks of the background copy, delete and format
// jobs (shared with the file browser) and the channel owner word.
#pragma once
#include <atomic>

#include "core/types.h"

// One background job: 249 copy, 253 delete, 4 delete from a screen object, 5 delete
// all, 254 format.
struct RmBlockData {
  u16 operation = 0;
  char source[512] = {};
  char dest[512] = {};
  u8 wildcard = 0;
  u8 drive = 0;
  u8 driveMask = 0;  // 0x04 drive B:, 0x10 drive A: while the job runs
};

extern RmBlockData RmBlockDataCopy, RmBlockDataDelete, RmBlockDataDelAll, RmBlockDataDelFromObj, RmBlockDataFormat;
// Results of the jobs (65534 while running).
extern std::atomic<u16> CopyRet, DeleteRet, DelAllRet, FormatRet;
extern std::atomic<unsigned long> RmCopyOpsThreadId, RmDeleteOpsThreadId, RmDelAllOpsThreadId, RmDelFromObjOpsThreadId;
// Owner of the card-file channel (program position + 1 of the instruction), 0 free.
extern u32 FileStatus[1];

// A copy (249) or delete (253) of the IEC blocks: the owner identity that the
// service takes into FileStatus, the block's status DINT (4 bytes: -2 while the job
// runs, -3 channel busy, -4 dropped, then the result) and the names.
struct FileAccessRequest {
  u16 function;
  u32 owner;
  u8* status;
  const char* source;
  const char* dest;
};
// One step of the request: enable off drops it (and frees the channel when it
// owns it); on, it starts the job on a free channel or reports the running one.
// Returns 1 when the job ended without error.
u8 File_Access(const FileAccessRequest& r, u8 enable);

// The job body for a block filled by the file browser (4, 5, 254); runs in the
// calling thread and frees the block and its thread identifier when it ends.
void RMBlockThreadFunc(RmBlockData* block);
// Starts RMBlockThreadFunc on a detached thread (SIGALRM and SIGPIPE blocked)
// for RmBlockDataDelFromObj, RmBlockDataDelAll or RmBlockDataFormat, marking its
// thread identifier; false (block and identifier freed) when no thread starts.
bool RMBlock_StartWorker(RmBlockData* block);
// True while a copy, delete, delete-all or format job holds the drive (0 A:, 1 B:).
bool File_DriveBusy(int drive);
// Stops the ladder's copy and delete jobs that hold the drive; their results
// become 2. Other drives' jobs go on.
void File_StopDriveJobs(int drive);
// "*" any run, "?" any one character, others equal; both must end together.
bool TestForMatchingFilename(const char* pattern, const char* name);
