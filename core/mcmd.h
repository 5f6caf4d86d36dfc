// Local command client: talks to the controller's own command processor with the
// programming software's frames, through the intercepted programming port, driving
// the command check itself while it waits.
#pragma once
#include "core/types.h"

constexpr u16 MCMD_TIMEOUT = 0x8000, MCMD_BADFRAME = 0x8001, MCMD_FRAME = 255;

// 0 when the link is granted; 2004 or 2005 when it is refused.
u32 MCMD_Init(u8 node);
// Sends a request; frame-answering codes store the reply's data at `data` (room
// `room` bytes) and its length in *replyLength. Returns 255 for a frame, the single
// answer byte, 0x8000 (time-out) or 0x8001 (bad check byte).
u16 MCMD_SendCmd(u8 code, u8 length, u8* data, u32 room = 0, u16* replyLength = nullptr);
u16 MCMD_SendData(u8 length, const u8* data);
u16 MCMD_GetData(u16* length, u8* buffer, u32 room);
void MCMD_SendCntl(u8 byte);
void MCMD_Close();
// Claims the programming link for a local exchange; 1 when it holds.
int Cmd_Request(u8 node);
// The local client gives up its download (in the command processor): what it wrote is
// dropped, the stored program is in force again, and no exchange of it is left open.
void Cmd_DiscardDownload();
