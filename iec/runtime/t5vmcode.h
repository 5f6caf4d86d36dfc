// The compiled IEC application (code image): one little-endian block read only
// through these accessors. Every offset in the image counts from its start.
#pragma once
#include <cstddef>
#include <string>

#include "core/types.h"

// On a 64-bit host the image travels with its length, so that no accessor reads past it.
struct T5CodeImage {
  const u8* data = nullptr;
  u32 size = 0;
};

constexpr u32 T5CODE_HEADER_SIZE = 68;  // 17 header words
constexpr u32 T5CODE_MAX_TASKS = 8;

// Bounded little-endian reads: 0 outside the image.
u16 T5VMCode_U16(const T5CodeImage& c, u32 off);
u32 T5VMCode_U32(const T5CodeImage& c, u32 off);
inline u32 T5VMCode_Header(const T5CodeImage& c, u32 word) { return T5VMCode_U32(c, word * 4); }

// Full check before any other accessor is trusted: 0 valid; 2 format bits not 1;
// 3 tag not "T5RTI"; 4 version not "1.0"; 1 any offset, list or terminator that
// leaves the image, or more than 8 tasks. `why` (optional) names the failed check.
u32 T5VMCode_CheckCode(const T5CodeImage& c, std::string* why = nullptr);

const char* T5VMCode_GetAppName(const T5CodeImage& c);  // application record (name first)
u32 T5VMCode_GetFullBuildStamp(const T5CodeImage& c);
u32 T5VMCode_GetSfcCrc(const T5CodeImage& c);
u32 T5VMCode_GetPassword(const T5CodeImage& c);
u16 T5VMCode_GetNbProg(const T5CodeImage& c);
u16 T5VMCode_GetNbProgAlloc(const T5CodeImage& c);
u16 T5VMCode_GetNbProgWithStack(const T5CodeImage& c);
u16 T5VMCode_GetCallStackSize(const T5CodeImage& c);
u32 T5VMCode_GetCallStackAllocSize(const T5CodeImage& c);
u32 T5VMCode_GetNbLockFlags(const T5CodeImage& c);
u32 T5VMCode_GetNbData8(const T5CodeImage& c);
u32 T5VMCode_GetNbData16(const T5CodeImage& c);
u32 T5VMCode_GetNbData32(const T5CodeImage& c);
u32 T5VMCode_GetNbData64(const T5CodeImage& c);
u32 T5VMCode_GetNbTime(const T5CodeImage& c);
u32 T5VMCode_GetNbActiveTime(const T5CodeImage& c);
u32 T5VMCode_GetNbString(const T5CodeImage& c, u32* bufferSize);
u32 T5VMCode_GetNbStep(const T5CodeImage& c);
u32 T5VMCode_GetNbTrans(const T5CodeImage& c);
u32 T5VMCode_GetNbXV(const T5CodeImage& c);
u32 T5VMCode_GetNbFBInstance(const T5CodeImage& c);
u32 T5VMCode_GetNbCustomFunc(const T5CodeImage& c);
u32 T5VMCode_GetNbClasses(const T5CodeImage& c);
i32 T5VMCode_GetWishedFBIRawSize(const T5CodeImage& c);
u32 T5VMCode_ExtVersion(const T5CodeImage& c);
u32 T5VMCode_ExtSlot(const T5CodeImage& c, u32 slot, u32 versionNeeded);
i32 T5VMCode_GetHeapSize(const T5CodeImage& c);
u32 T5VMCode_GetCTSegAllocSize(const T5CodeImage& c);
u32 T5VMCode_GetBusDrv(const T5CodeImage& c);
u32 T5VMCode_GetVLsts(const T5CodeImage& c);  // offset of the variable lists, 0 without them
u32 T5VMCode_GetCanDef(const T5CodeImage& c);  // offset of the CAN definition, 0 without one  // offset of the bus-driver list, 0 without one
u32 T5VMCode_GetCTSegUsedSize(const T5CodeImage& c);
u32 T5VMCode_GetInitSlot(const T5CodeImage& c, u32 slot);  // offset in the initial-value table
u32 T5VMCode_GetPublishedList(const T5CodeImage& c);       // variable map offset

// Task chain walk: offsets of the task records, at most 8; 36 beyond.
u32 T5VMCode_TaskRecords(const T5CodeImage& c, u32 out[T5CODE_MAX_TASKS], u32* count);
