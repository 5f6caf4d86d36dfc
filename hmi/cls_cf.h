// The media status button's drive states (tests and the record tools).
#pragma once
#include "hmi/objdef.h"

// The state a drive shows: 1 status not 0, 0 ready (or no total), 2 when the
// free space is at most total x (100 - threshold) / 100 (the record's byte 44).
u8 CF_DriveState(const u8* record, u32 freeKb, u32 totalKb, i32 status);
// The state the object shows now (3 before its first look).
u8 CF_StateOf(const ObjInstance* instance);
