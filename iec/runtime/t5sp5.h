// SP5: a layered protocol for serial lines. Frames ("SP5", 8-byte header,
// payload, CRC-16, "]"), datagrams with retries and duplicate detection (master
// and slave), messages of up to 1024 bytes in 240-byte segments, and on top a
// resumable, password-protected file transfer. Every operation is one
// non-blocking step that its caller repeats each pass.
#pragma once
#include "core/types.h"

constexpr u32 T5SP5_MAXDATA = 1024;
constexpr u32 T5SP5_SEGMENT = 240;

// Datagram header fields (big-endian on the line): address, command, sequence,
// message number, segment number (bit 7: last), payload length.
struct T5SP5Header {
  u8 b[8] = {};
  u16 Address() const { return static_cast<u16>(b[0] << 8 | b[1]); }
  u16 Length() const { return static_cast<u16>(b[6] << 8 | b[7]); }
  void SetAddress(u16 a) { b[0] = static_cast<u8>(a >> 8), b[1] = static_cast<u8>(a); }
  void SetLength(u16 n) { b[6] = static_cast<u8>(n >> 8), b[7] = static_cast<u8>(n); }
  u8& Command() { return b[2]; }
  u8& Sequence() { return b[3]; }
  u8& Message() { return b[4]; }
  u8& Segment() { return b[5]; }
};

struct T5SP5Frm {
  u8 phase = 1;  // 1 synchronising, 2 header, 3 payload, 4 CRC, 5 terminator
  u16 count = 0;
  u16 crc = 0xFFFF;  // received CRC (high byte first on the line)
  i32 serial = -1;   // handle of the serial layer (a pty or port descriptor)
  T5SP5Header header;
  u16 sent = 0;      // bytes of the frame under way already sent
};

struct T5SP5Dl {
  u16 mode = 0;       // bits 0..1: 1 master, 2 slave; bit 2: broadcast accepted
  u16 address = 0;    // own address (slave)
  // Master: answers, wrong answers, failures, resends; slave: bad addresses,
  // CRC errors, requests, duplicates.
  u32 counters[4] = {};
  u8 state = 0;       // master: 0 idle, 1 to send, 2 waiting; slave: 0 listening, 1 request waiting, 2 answering
  u8 sequence = 0;
  u16 flags = 0;      // bit 0 restart the frame sending, bit 1 the reception; bit 2 an answer was sent (slave)
  u32 stamp = 0;
  u32 timeout = 0;
  u16 retries = 0, retry = 0;
  u8* sendBuf = nullptr;
  u8* recvBuf = nullptr;
  T5SP5Header saved;    // the request (master) / the last request taken (slave)
  T5SP5Header current;  // the header in the frame being sent
  T5SP5Header reply;    // slave: the last answer, sent again to a repeated request
  T5SP5Frm frm;
};

struct T5SP5Tl {
  u16 mode = 0;      // bit 8: "S" requests (segmented), else "Q"
  u16 length = 0;    // message being gathered or answered
  u8 state = 0;      // master: 0 idle, 1 sending segments, 2 awaiting the answer, 3 gathering answer segments
  u8 message = 0;
  u8 segment = 0;
  u8 sq = 'Q';       // command of the request being served (slave)
  u16 answerLength = 0;  // slave: segmented answer under way
  u8 answerMessage = 0;
  u16 address = 0;   // master: the slave addressed
  u8 segBuf[T5SP5_MAXDATA];
  u8 rxBuf[T5SP5_MAXDATA];
  u8 msgBuf[T5SP5_MAXDATA];
  T5SP5Header request;  // slave: header of the request being served
  T5SP5Dl dl;
};

u16 T5SP5_Crc16(const u8* header, const u8* payload, u32 length);

void T5SP5Frm_Open(T5SP5Frm* f, const void* serial);
void T5SP5Frm_Close(T5SP5Frm* f);
u32 T5SP5Frm_Send(T5SP5Frm* f, const T5SP5Header& h, const u8* payload, bool restart);
u32 T5SP5Frm_Receive(T5SP5Frm* f, T5SP5Header* h, u8* payload, bool restart);
u32 T5SP5Frm_CheckCRC(const T5SP5Frm* f, const T5SP5Header& h, const u8* payload);
// Feeds bytes as if they had been received (tests and fuzzing): 1 when a frame completed.
u32 T5SP5Frm_Feed(T5SP5Frm* f, const u8* bytes, u32 n, T5SP5Header* h, u8* payload, u32* used);

void T5SP5Dlm_Open(T5SP5Dl* d, u16 mode, const void* serial, u32 timeout, u16 retries, u8* sendBuf, u8* recvBuf);
u32 T5SP5Dlm_Send(T5SP5Dl* d, const T5SP5Header& h, u32 now);
// 1 when the request ended: with the answer's header, or failed (command 0, busy 0).
u32 T5SP5Dlm_GetAnswer(T5SP5Dl* d, T5SP5Header* h, u32 now, u32* busy);
void T5SP5Dlm_AbortRequest(T5SP5Dl* d);
void T5SP5Dls_Open(T5SP5Dl* d, u16 mode, u16 address, const void* serial, u8* sendBuf, u8* recvBuf);
u32 T5SP5Dls_Listen(T5SP5Dl* d, T5SP5Header* h);
u32 T5SP5Dls_Send(T5SP5Dl* d, const T5SP5Header& h);
void T5SP5Dls_DontSend(T5SP5Dl* d);
void T5SP5Dlm_Close(T5SP5Dl* d);
void T5SP5Dls_Close(T5SP5Dl* d);

void T5SP5Tlm_Open(T5SP5Tl* t, u16 mode, const void* serial, u32 timeout, u16 retries);
u32 T5SP5Tlm_Send(T5SP5Tl* t, u16 length, u16 address, const u8* data, u32 now);
u32 T5SP5Tlm_GetAnswer(T5SP5Tl* t, u32 maximum, u8* data, u16* address, u32 now, u32* busy);
void T5SP5Tlm_AbortRequest(T5SP5Tl* t);
void T5SP5Tls_Open(T5SP5Tl* t, u16 mode, u16 address, const void* serial);
u32 T5SP5Tls_Listen(T5SP5Tl* t, u32 maximum, u8* data, T5SP5Header* h);
u32 T5SP5Tls_Send(T5SP5Tl* t, u16 length, const u8* data);
void T5SP5Tls_DontSend(T5SP5Tl* t);
void T5SP5Tlm_Close(T5SP5Tl* t);
void T5SP5Tls_Close(T5SP5Tl* t);

// File transfer. Slave record: the transfer's file, the password, the state (0
// none, 1 reading, 2 writing).
struct T5SP5FtlsRec {
  char name[256] = {};
  char password[8] = {};
  u32 state = 0;
};
struct T5SP5FtlmRec {
  char local[256] = {};
  char remote[256] = {};
  char password[8] = {};
  u32 position = 0;
  u32 size = 0;
  u32 state = 0;  // 0 none, 1 receiving, 2 sending
  u32 crc = 0;
  u16 address = 0;
  u8 step = 0;    // 0 start, 1 blocks, 2 end
  u8 result = 0;  // last answer's code (0 done)
};

u32 T5SP5Ftls_Crc(const u8* data, u32 count, u32 crc);
u32 T5SP5Ftls_FileCrcUpTo(const char* name, u32 count);
u32 T5SP5Ftls_SeekTo(u32 file, u32 offset);
void T5SP5Ftls_SetPassword(T5SP5FtlsRec* r, const char* text);
void T5SP5Ftls_Open(T5SP5Tl* t, T5SP5FtlsRec* r, const char* password, u16 mode, u16 address, const void* serial);
u32 T5SP5Ftls_Listen(T5SP5Tl* t, T5SP5FtlsRec* r, u32 maximum, u8* data, u16* address);
u32 T5SP5Ftls_Send(T5SP5Tl* t, T5SP5FtlsRec* r, u16 length, const u8* data);
void T5SP5Ftls_DontSend(T5SP5Tl* t);
void T5SP5Ftls_Close(T5SP5Tl* t);
// The answer to one file-transfer request (tests and fuzzing): its length in `answer`.
u32 T5SP5Ftls_Serve(T5SP5FtlsRec* r, const u8* request, u32 length, u8* answer);

void T5SP5Ftlm_Open(T5SP5Tl* t, T5SP5FtlmRec* r, u16 mode, const void* serial, u32 timeout, u16 retries);
void T5SP5Ftlm_Close(T5SP5Tl* t, T5SP5FtlmRec* r);
u32 T5SP5Ftlm_SendFile(T5SP5Tl* t, T5SP5FtlmRec* r, const char* local, const char* remote, const char* password,
                       u16 address, u32 now);
u32 T5SP5Ftlm_RcvFile(T5SP5Tl* t, T5SP5FtlmRec* r, const char* local, const char* remote, const char* password,
                      u16 address, u32 now);
// 1 when the transfer ended (r->result: 0 done, else the slave's code or 255 no answer); busy while it runs.
u32 T5SP5Ftlm_GetAnswer(T5SP5Tl* t, T5SP5FtlmRec* r, u32 now, u32* busy);
u32 T5SP5Ftlm_Send(T5SP5Tl* t, T5SP5FtlmRec* r, u16 length, u16 address, const u8* data, u32 now);
void T5SP5Ftlm_AbortRequest(T5SP5Tl* t, T5SP5FtlmRec* r);
