// SRTP server: register reads and writes by segment selector, status and
// identity services, on TCP 18245 with up to 16 connections per IP instance.
// The message handling below touches no socket and no clock; the scan does.
#pragma once
#include "comm/enet/enet.h"

constexpr u16 SRTP_PORT = 18245;
constexpr u32 SRTP_HEADER = 56;
constexpr u32 SRTP_FRAME = 1444;                       // largest segment either way
constexpr u32 SRTP_TEXT_IN_FRAME = SRTP_FRAME - SRTP_HEADER;  // 1388
constexpr u32 SRTP_TEXT_MAX = 4096;                    // longest text of one transfer
constexpr u32 SRTP_TEXT_BUF = 4098;
// Reply codes (header byte 31).
constexpr u8 SRTP_ACK_DATA = 0xD4, SRTP_ACK_TEXT = 0x94, SRTP_NACK = 0xD1;
// Write forms (request byte 31): data in the header, data after the header in
// the same frame (two forms), data over several frames.
constexpr u8 SRTP_WRITE_TEXT = 128, SRTP_WRITE_TEXT2 = 147, SRTP_WRITE_HEADER = 192, SRTP_WRITE_LONG = 215;

extern u8 SrtpPlcPriv;

// One connection's state between messages.
struct SrtpConnState {
  u8 sessionMode;
  u8 notARequest;  // the stream was given up: its head is no request header
  // A read is answered on the poll after the request.
  u8 readPending;
  u32 readAddress, readBits, readBytes;
  u8 readBitTable;  // the read takes an IEC table of BOOLs
  u8 readHeader[SRTP_HEADER];
  // A write whose text arrives over several frames.
  u8 writeActive;
  u32 writeAddress, writeBits, writeWant, writeHave;
  u8 writeBitTable;
  u8 writeHeader[SRTP_HEADER];
  u8 text[SRTP_TEXT_BUF];
  // Received bytes not yet served: a message may come in several segments, and
  // several in one. Room for the longest message behind one whole receive.
  EnetRxStream<SRTP_FRAME + NX_RECEIVE_MAX> rx;
};
void Srtp_ResetConn(SrtpConnState& s);

// Bytes received on one connection (`n` may be 0: serve what is held): they
// join the connection's stream, and the whole messages at its head are served in
// turn while no read waits for its answer and the replies fit `out` (the rest
// waits for the next call); a several-frame write takes its text as it comes.
// Replies go to `out` back to back, their total length in *outLen (room:
// SRTP_FRAME * 2); *messages (when given) counts the requests finished. False
// when the stream cannot be followed (bytes past the room, a message longer than
// any this server takes, a several-frame write refused before its text came, or
// a head that is no request header: notARequest set, nothing answered): the
// connection is closed.
bool Srtp_Segment(u32 inst, SrtpConnState& s, const u8* seg, u32 n, u8* out, u32* outLen, u32* messages = nullptr);
// Bytes of a message not yet whole are held (a several-frame write's text
// still coming counts): what the partial-request timer runs on.
bool Srtp_HalfHeld(const SrtpConnState& s);
// The answer of the pending read: header and text (up to SRTP_HEADER +
// SRTP_TEXT_MAX bytes into `out`), its length; 0 when none is pending.
u32 Srtp_ReadAnswer(SrtpConnState& s, u8* out);

// The reply builders: each writes one whole reply to `req` into `out`, returns its length.
u32 SrtpShortStatusMsg(const u8* req, u8* out);
u32 SrtpLongStatusMsg(const u8* req, u8* out);
u32 SrtpControlInfoMsg(const u8* req, u8* out);
u32 SrtpFeaturesMsg(const u8* req, u8* out);
u32 SrtpSessionMsg(const u8* req, u8* out);
u32 SrtpConnectionMsg(const u8* req, u8* out);
u32 SrtpChangePrivLevelMsg(const u8* req, u8* out, u8 requested);
u32 SrtpPlcVmeModCfgMsg(const u8* req, u8* out);
u32 SrtpCfgMemAllocDataMsg(const u8* req, u8* out);
u32 SrtpError(const u8* req, u8* out);
// Collects the text of a several-frame write; true when it is complete.
bool SrtpTextMsg(SrtpConnState& s, const u8* data, u32 n, u32* taken);

u32 SrtpSocketListen(u32 inst);
