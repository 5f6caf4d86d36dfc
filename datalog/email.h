// The e-mail client: one SMTP session at a time, started by a trigger register of
// the user program, over Ethernet or the cellular modem's data socket, with
// STARTTLS (or TLS at once when the server stays silent) and AUTH LOGIN; one
// message with attachments from the card, then QUIT. A polled state machine:
// every call returns at once. The settings come from the e-mail block behind the
// SMS configuration (item 21); docs/email.md describes it.
#pragma once
#include <cstddef>

#include "core/types.h"
#include "platform/nx_api.h"

// Status word bits (the low twelve); the failing step - 7 sits in bits 12..19 and
// the server's reply code in bits 20..31.
enum : u32 {
  EMAIL_ST_SETTINGS = 1u << 0,
  EMAIL_ST_ADDRESS = 1u << 1,
  EMAIL_ST_SOCKET = 1u << 2,
  EMAIL_ST_LINK = 1u << 3,
  EMAIL_ST_CONNECT_TIMEOUT = 1u << 4,
  EMAIL_ST_NO_PACKET = 1u << 5,
  EMAIL_ST_SEND = 1u << 6,
  EMAIL_ST_DNS_SOCKET = 1u << 7,
  EMAIL_ST_DNS_NO_ADDRESS = 1u << 8,
  EMAIL_ST_DNS_TIMEOUT = 1u << 9,
  EMAIL_ST_REPLY_TIMEOUT = 1u << 10,
  EMAIL_ST_REPLY_ERROR = 1u << 11,
};

// Settings flags.
enum : u8 { EMAIL_F_MODEM = 1, EMAIL_F_BY_NAME = 2, EMAIL_F_FROM_REGS = 4, EMAIL_F_ALT_LINK = 16 };

// The marker of a valid settings block ("LAME" read as a little-endian word).
constexpr u32 EMAIL_MARKER = 0x454D414Cu;
constexpr u32 EMAIL_MIN_BLOCK = 153;
constexpr u32 EMAIL_BUF = 1380;
// Base64 input per attachment chunk: 17 lines of 57 bytes, 17 x 78 = 1326 bytes
// of output with their line ends, within the transmit buffer.
constexpr u32 EMAIL_B64_CHUNK = 969;

u32 EtnEmailInit(u32 instance, NX_PACKET_POOL* pool);
int email_openssl_initialize();
void EtnEmailScan(int caller);
u32 EtnEmailConnCnt();
u32 EtnEmailDiscnt(u32 instance);
void EtnEmailDisconnect(NX_TCP_SOCKET* socket);

// Base64 of `in` (cut at EMAIL_BUF bytes of input); with `lines` a "\r\n" follows
// every 76 characters. *len: in the output capacity, out the output length.
// Returns false when the output would not fit.
bool EtnEmailBase64Encd(const u8* in, u32 inLen, char* out, u32* len, bool lines);

// The reply reader: whole lines are fed in, the last line of a reply decides.
struct SmtpReply {
  char line[EMAIL_BUF + 1];  // the line being collected, with room for its terminator
  u32 used;
  bool sawStartTls;  // some line of this reply offered STARTTLS
  u32 code;          // the final line's three digits, 0 until one came
};
void SmtpReply_Reset(SmtpReply* r);
// Feeds received bytes; returns true once a final reply line arrived (then
// r->code holds its code and the rest of `data` is left unread: *taken says how
// much was used).
bool SmtpReply_Feed(SmtpReply* r, const u8* data, size_t n, size_t* taken);
// The class of a reply code: 220, 250, 235, 334, 354, its own code for a 4xx or
// 5xx failure, 0 for anything else (wait on).
u32 SmtpReply_Class(u32 code);

// DNS: the query for `name` with transaction `id` (false when the name does not
// fit) and the first IPv4 address of an answer to it (0 when none).
bool Dns_BuildQuery(const char* name, u16 id, u8* out, u32* len, u32 cap);
u32 Dns_ParseAnswer(const u8* data, size_t n, u16 id);

// Test hooks: the tick (100 us, FPGA_GetFrt by default), the library name of the
// TLS binding, the session's state.
void Email_SetTickSource(u32 (*tick)());
void Email_SetTlsLibrary(const char* name);
void Email_Reset();
u32 Email_Status();        // the reported status word
u32 Email_Step();          // the SMTP step
u32 Email_ScanState();     // 1 active, 3 closing, 4 ready
bool Email_TlsOn();
// An SMS item (item 21) the modem and the e-mail client read whole: its SMS part
// inside it, and behind it nothing or the e-mail settings block whole (its first 8
// bytes, and the length they name, at least the header's, inside the item).
bool Sms_ItemWhole(const u8* data, u32 len, char* why, u32 whySize);
