// Event server: time-stamped events of the runtime pushed to up to eight TCP
// clients (port 9000), four queues per client, one frame in flight until the
// client acknowledges it. Polled, never waits.
#pragma once
#include <vector>

#include "core/types.h"
#include "platform/connhold.h"

struct T5EvsSettings {
  u32 sizes[4] = {1024, 0, 8000, 16000};  // queue bytes of classes 1, 2, 4, 8
  u32 keys[4] = {0, 0, 0, 0};
  u32 port = 9000;
};

using T5EvsCallback = void (*)(u8 cls, u8 code, u8 n, const u8* data);

struct T5EvsQueue {
  u32 size = 0;
  u32 key = 0;
  std::vector<u8> buffer;
  u32 read = 0;
  u32 used = 0;
  u16 flags = 1;  // bit 0: empty
  u16 lost = 0;
  u16 lostSent = 0;
};

constexpr u32 T5EVS_FRAME = 1024;

struct T5EvsClient {
  T5EvsQueue queues[4];
  u32 ownListen = 0xFFFFFFFFu;
  u32 socket = 0xFFFFFFFFu;
  u8 frame[T5EVS_FRAME];
  u16 position = 0;
  u16 length = 0;
  u32 stamp = 0;
  T5EvsCallback callbacks[8] = {};
  u16 subscription = 0;
  u16 state = 0;  // 0 unconnected, 1 ready, 2 sending, 3 waiting for the acknowledgement
  u16 number = 0;
  u32 maxFrame = 0;
  u8 acked = 0;  // a valid acknowledgement was taken in the last activation
};

struct T5EvsServer {
  u16 port = 0;
  u16 flags = 0;
  u32 listenSocket = 0xFFFFFFFFu;
  // A port another program holds (its listener, not connections closing: the socket
  // reuses the address) is tried again each second, so that the server answers once that
  // program lets it go instead of staying deaf for the whole run.
  u32 listenTried = 0;  // ms of the day of the last try; 0 none yet
  u8 listenFailSaid = 0;
  u8 opened = 0;  // between open and close: only then is the port tried again
  T5EvsCallback callbacks[8] = {};
  T5EvsClient clients[8];
  // The connections' accounts of requests (a whole acknowledgement is one), the
  // rule the controller's other servers keep: with every place taken, one that
  // Conn_SlotToReplace picks gives way to a waiting client, which otherwise
  // waits in the backlog. On a clock that runs on across midnight.
  ConnHold hold[8] = {};
  u32 clock = 0;
  u32 clockAt = 0;  // the time of day of the last pass
  u8 clocked = 0;
};

u32 T5Evs_GetMemorySize(const T5EvsSettings* settings);
u32 T5Evs1_GetMemorySize(const T5EvsSettings* settings);
u32 T5Evs_Open(T5EvsServer* s, const T5EvsSettings& settings);
u32 T5Evs1_Open(T5EvsClient* c, const T5EvsSettings& settings, bool ownPort);
void T5Evs_Close(T5EvsServer* s);
void T5Evs1_Close(T5EvsClient* c);
void T5Evs_Activate(T5EvsServer* s, u32 now);
void T5Evs1_Activate(T5EvsClient* c, u32 now);
u32 T5Evs_Event(T5EvsServer* s, u8 cls, u8 code, u8 n, const void* data);
u32 T5Evs_TextEvent(T5EvsServer* s, u8 cls, u8 code, const char* text);
void T5Evs_OnAppStart(T5EvsServer* s, const char* text);
void T5Evs_OnAppStop(T5EvsServer* s, const char* text);
void T5Evs_OnAppChange(T5EvsServer* s, const char* text);
void T5Evs_Trace(T5EvsServer* s, const char* text);
u32 T5Evs1_Event(T5EvsClient* c, u8 cls, u8 code, u8 n, const void* data);
u32 T5Evs1_EventDT(T5EvsClient* c, u8 cls, u8 code, u8 n, const void* data, u32 date, u32 time);
u32 T5Evs_EventTo(T5EvsServer* s, u8 cls, u8 code, u8 n, const void* data, u32 index, u32* failed, u32 date, u32 time);
void T5Evs_EAOpen(T5EvsServer* s);
void T5Evs_FlushEAEvents(T5EvsServer* s);
void T5Evs1_FlushEAEvents(T5EvsClient* c);
u32 T5Evs_GetNbClient(T5EvsServer* s);
u16 T5Evs_GetCnxPrefs(T5EvsServer* s, u32 index);
void T5Evs_GetCnxVsiPrefs(T5EvsServer* s, u8 out[8]);
u32 T5Evs_HasNewConections(T5EvsServer* s);
u32 T5Evs_SetCallback(T5EvsServer* s, T5EvsCallback f);
u32 T5Evs_RemoveCallback(T5EvsServer* s, T5EvsCallback f);
u32 T5Evs1_SetCallback(T5EvsClient* c, T5EvsCallback f);
u32 T5Evs1_RemoveCallback(T5EvsClient* c, T5EvsCallback f);

void T5Evsq_Init(T5EvsQueue* q, u32 size, u32 key);
void T5Evsq_FlushAllEvents(T5EvsQueue* q);
void T5Evsq_FlushReadPointer(T5EvsQueue* q);
void T5Evsq_FlushReadData(T5EvsQueue* q);
void T5EvsFrm_PutHeader(T5EvsClient* c);
bool T5EvsFrm_PutEvent(T5EvsClient* c, const u8* record);
void T5EvsFrm_PutIdle(T5EvsClient* c);
u32 T5EvsFrm_PutEventList(T5EvsClient* c);  // events in the frame
// Reads the acknowledgement in the client's frame; false when it is not one.
bool T5EvsFrm_GetAck(T5EvsClient* c, const u8* frame, u32 length);

// No acknowledgement for this long closes the connection; idle beats every 2 s.
// A client without acknowledgements whose frames are held back this long, its
// connection holding answers it has not taken, is closed too.
constexpr u32 T5EVS_ACK_TIMEOUT = 3000;
