// Communication server: the runtime's door for the programming workstation.
// Up to eight TCP clients on one listening port, one serial link in slot 1 and a
// UDP discovery probe, all polled without waiting. Frames are cut into complete
// requests; the host serves one at a time and leaves its answer in the slot.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5sp5.h"
#include "platform/connhold.h"

constexpr u32 T5CS_NSLOTS = 8;
// And the one kept for a newcomer on probation (platform/connhold.h): no address
// holds every place against the others.
constexpr u32 T5CS_RECORDS = T5CS_NSLOTS + CONN_PROBATION_RECORDS;
constexpr u32 T5CS_FRAME = 1036;
constexpr u32 T5CS_MAXLEN = 1024;  // largest length field of a "T5" frame
constexpr u16 T5CS_DISCPORT = 11173;

// Slot flags.
enum : u16 {
  T5CSF_INUSE = 0x0001, T5CSF_COMPLETE = 0x0002, T5CSF_ANSWER = 0x0004, T5CSF_CRC = 0x0008, T5CSF_RECV = 0x0010,
  T5CSF_PARTIAL = 0x0020, T5CSF_TCP = 0x0100, T5CSF_SERIAL = 0x0200, T5CSF_SP5 = 0x0400,
};

struct T5CSSlot {
  u16 number;
  u16 flags;
  u16 reserved1;
  u16 received;
  u16 expected;
  u16 toSend;
  u16 answerLength;
  u16 reserved2;
  u8 request[T5CS_FRAME];
  u8 answer[T5CS_FRAME];
  u32 silence;
  u32 socket;
  i32 serial;
};
static_assert(sizeof(T5CSSlot) == 2100);

// Slot 1 over the SP5 link: the transport and the file-transfer slave's record.
struct T5CSSp5 {
  T5SP5Tl tl;
  T5SP5FtlsRec rec;
};

struct T5CSServer {
  u32 ftFile;
  u32 ftCrc;
  u32 ftDir;
  u32 options;  // bit 11: discovery answers ",M5"
  u32 stamp;    // ms of the day given by T5CS_ActivateStamp (0: none)
  u16 evsPort;  // event server port named by discovery
  u8 isLink;    // the programming link's server: the command marker hands it back
  u8 reserved;
  void* (*callback)(void*);
  T5CSSlot slots[T5CS_RECORDS];
  u32 listenSocket;
  u32 discSocket;
  u16 discPort;
  u16 tcpPort;
  T5CSSp5* sp5;  // with an SP5 port: slot 1 runs over it
  // With the time of day: the TCP clients' accounts of requests (the rule the
  // controller's other servers keep) on a clock that runs on across midnight.
  ConnHold hold[T5CS_RECORDS];
  u32 clock;
  // Connections closed for a header that does not parse, traced at most once a second.
  ConnJunkCount junk;
};

struct T5CSSettings {
  u16 tcpPort = 0;
  u16 sp5Port = 0;
  const void* serial = nullptr;
  u16 discPort = 0;  // UDP port of discovery (0: none)
  u16 evsPort = 0;   // named in the discovery answer
  bool isLink = false;
};

// The host's instance.
extern T5CSServer csData;

int T5CS_Open(T5CSServer* s, const T5CSSettings& settings, u32 socketOption);
void T5CS_Close(T5CSServer* s);
void T5CS_Activate(T5CSServer* s);
// The pass with the time of day in ms. With it a TCP client whose request stays
// half sent CONN_PARTIAL_MS is closed, the last record takes a newcomer on
// probation (Conn_MayAccept), and when no record may take a waiting client one
// that Conn_SlotToReplace picks (one that has not sent a whole request, once its
// look is over; a working client only once silent CONN_KEEP_MS) gives way to it
// (without it, a client past the eighth is closed at once).
void T5CS_ActivateStamp(T5CSServer* s, u32 now);
u16 T5CS_GetQuestion(T5CSServer* s, u16* slot);
void T5CS_ReleaseQuestion(T5CSServer* s, u16 slot);
u8* T5CS_GetRequestFrame(T5CSServer* s, u16 slot);
u8* T5CS_GetVMRequest(T5CSServer* s, u16 slot);
// Bytes of the complete request in the slot (the frame as received).
u16 T5CS_GetRequestLength(T5CSServer* s, u16 slot);
u32 T5CS_GetLoadInfo(T5CSServer* s, u16 slot, T5CSLoadInfo* info);
u32 T5CS_GetStartInfo(T5CSServer* s, u16 slot, T5CSStartInfo* info);
void T5CS_SendRC(T5CSServer* s, u16 slot, u16 code);
u8* T5CS_GetVMAnswerBuffer(T5CSServer* s, u16 slot);
void T5CS_SendVMAnswer(T5CSServer* s, u16 slot, u16 n);
u8* T5CS_GetAnswerFrameBuffer(T5CSServer* s, u16 slot);
void T5CS_SendAnswerFrame(T5CSServer* s, u16 slot, u16 length);
u32 T5CS_GetNbHostTCP(T5CSServer* s);
u32 T5CS_GetTaskNo();
void T5CS_CheckSilentSockets(T5CSServer* s, u32 now, u32 timeout);
void T5CSSock_CheckSilentSockets(T5CSServer* s, u32 now);
u32 T5CSSer_Open(T5CSServer* s, const void* settings);
void T5CSSer_Close(T5CSServer* s);
void T5CSSock_CloseAllSockets(T5CSServer* s);
// The listening socket on `port` (its handle stays -1 on failure); 0 made.
u32 T5CSSock_Listen(T5CSServer* s, u16 port, u32 backlog);

// Pieces of the pass, reachable by tests.
void T5CSSock_Accept(T5CSServer* s);
void T5CSSock_ActivateAllSockets(T5CSServer* s);
void T5CSSer_Activate(T5CSServer* s);
void T5CSSp5_Activate(T5CSServer* s);
// The password of the SP5 file-transfer slave (up to 8 characters).
void T5CS_SetSP5Password(T5CSServer* s, const char* password);
void _T5CS_Discovery(T5CSServer* s);
void T5CSFT_Serve(T5CSServer* s, u16 slot);

// Checks shared with the client tool and the fuzz targets.
u16 T5CS_Crc16(const u8* p, u32 n);
u32 T5CS_Crc32Step(u32 crc, const u8* p, u32 n);
// Feeds received bytes of a slot through the TCP or serial framing (as one
// receive would); returns false when the slot was dropped.
bool T5CS_FeedTcp(T5CSServer* s, T5CSSlot& slot, const u8* data, u32 n);
void T5CS_FeedSerial(T5CSServer* s, T5CSSlot& slot, const u8* data, u32 n);
