// The built-in blocks' handlers.
#pragma once
#include "core/types.h"

// The built-in blocks' handlers, each of the T5FbHandler form,
// u32 T5stfb_NAME(u32 command, u8* db, u8* classData, u8* instData, const u16* operands).
// SERIO and SERIO_B are built in t5serio.cpp, MBMASTERTCP and MBMASTERRTU in
// t5mbblk.cpp, the Modbus server blocks (MBSLAVEUDP*, MBSLAVERTU*, MBSLAVETCP*) in
// t5mbslave.cpp, LOGFILECSV in t5logcsv.cpp.
u32 T5stfb_STACKINT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The instance and the operands are the caller's. In the Modbus client and server handlers, a null
// instance makes the execute command do nothing.
u32 T5stfb_SERIO(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_SERIO_B(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_AVERAGE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_HYSTER(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_LIM_ALRM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_INTEGRAL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_DERIVATE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_SIG_GEN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_RAMP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_CURVELIN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_SURFLIN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_UNPACK8(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_DTAT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_DTCURDATETIME(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_FIFO(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_LIFO(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_ALARM_M(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_ALARM_A(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Works on rising edges, kept in its two instance bytes. When both inputs rise in one call, reset
// wins and that log edge is lost.
u32 T5stfb_LOGFILECSV(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The four-byte instance holds the socket alone. The call that opens it serves nothing yet;
// requests are taken from the next call on.
u32 T5stfb_MBSLAVEUDP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_MBSLAVEUDPEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The instance keeps both frame buffers between calls, so a request may arrive, and its answer
// leave, in pieces.
u32 T5stfb_MBSLAVERTU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_MBSLAVERTUEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Reads the word just before operands as their number: 11 or more gives six counters, fewer gives
// five. A caller must therefore pass a pointer into a counted list.
u32 T5stfb_MBSLAVERTUEXD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_SIGPLAY(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_ISFCSTEP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_ISFCINITSTEP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_AVERAGEL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_HYSTERACC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The data array needs a size of at least 8. With less, no frame is taken, and received,
// identifier and length are written as 0.
u32 T5stfb_CANRCVMSG(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// One request runs at a time. Outputs start at operand 14, because operand 13 is the TCP port.
u32 T5stfb_MBMASTERTCP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Shares its code with MBMASTERTCP but has no TCP port operand, so its outputs start at operand
// 13.
u32 T5stfb_MBMASTERRTU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Takes at most one question from its communication server per call.
u32 T5stfb_MBSLAVETCP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5stfb_MBSLAVETCPEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
