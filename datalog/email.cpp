// The e-mail client session: settings, the scanner, the SMTP steps, the reply
// reader, TLS bound at run time from "libssl.so", and the DNS query.
//
// Kept as the controller always did (docs/email.md): the server's certificate is
// not checked; AUTH LOGIN goes in clear when the server offers no STARTTLS; a
// failed session keeps its trigger and runs again after its back-off. Over the modem the TLS records
// pass through memory buffers (the modem socket has no descriptor).
#include "datalog/email.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/enet/enet.h"
#include "core/backoff.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/email_internal.h"
#include "datalog/at_engine.h"
#include "datalog/email_layout.h"
#include "datalog/gsm.h"
#include "datalog/modem.h"
#include "platform/fpga.h"

namespace L = email_layout;

EmailConn EtnEmailConn;

namespace {

EmailConn& g = EtnEmailConn;
u32 (*g_tick)() = FPGA_GetFrt;
const char* g_tlsLibrary = "libssl.so";

constexpr u32 kReplyTicks = 600000;   // 60 s
constexpr u32 kSilentTicks = 20000;   // 2 s without a greeting: implicit TLS
// The wait before a failed session's trigger is taken up again: 1 s, doubling
// with each failure in a row to 60 s at most.
constexpr u32 kRetryFirstTicks = 10000, kRetryMostTicks = 600000;
constexpr u32 kModemSocket = 2;       // the modem socket of the e-mail client (1: the programming link)
u16 g_dnsId = 1;

// ---------------------------------------------------------------- TLS binding

using SslFree = void (*)(void*);
using SslConnect = int (*)(void*);
using SslRead = int (*)(void*, void*, int);
using SslWrite = int (*)(void*, const void*, int);
using SslGetError = int (*)(const void*, int);
using SslSetFd = int (*)(void*, int);
using SslNew = void* (*)(void*);
using SslCtxNew = void* (*)(const void*);
using SslMethod = const void* (*)();
using SslInit = int (*)(u64, const void*);
using SslCtxFree = void (*)(void*);

struct OpensslEntry {
  const char* name;
  void* fn;
};
// Fn() finds an entry by position, so the rows must stand in the order of the enum below: F_SET_FD
// is 5 and SSL_set_fd is row 5, counted from 0. The null name ends the loops that fill and clear
// the table.
OpensslEntry openssl_sw[] = {{"SSL_free", nullptr},        {"SSL_connect", nullptr},
                             {"SSL_read", nullptr},        {"SSL_write", nullptr},
                             {"SSL_get_error", nullptr},   {"SSL_set_fd", nullptr},
                             {"SSL_new", nullptr},         {"SSL_CTX_new", nullptr},
                             {"TLSv1_2_client_method", nullptr}, {"OPENSSL_init_ssl", nullptr},
                             {"SSL_CTX_free", nullptr},    {nullptr, nullptr}};
void* g_sslLib = nullptr;
enum { F_FREE, F_CONNECT, F_READ, F_WRITE, F_GET_ERROR, F_SET_FD, F_NEW, F_CTX_NEW, F_METHOD, F_INIT, F_CTX_FREE };
template <typename T>
T Fn(int i) {
  return reinterpret_cast<T>(openssl_sw[i].fn);
}
// The memory buffers of TLS over the modem (libcrypto's, reached through libssl);
// without them there is no TLS over the modem.
using BioMethod = const void* (*)();
using BioNew = void* (*)(const void*);
using SslSetBio = void (*)(void*, void*, void*);
using BioRead = int (*)(void*, void*, int);
using BioWrite = int (*)(void*, const void*, int);
using BioPending = size_t (*)(void*);
OpensslEntry bio_sw[] = {{"BIO_s_mem", nullptr}, {"BIO_new", nullptr},   {"SSL_set_bio", nullptr},
                         {"BIO_read", nullptr},  {"BIO_write", nullptr}, {"BIO_ctrl_pending", nullptr},
                         {"BIO_free", nullptr},  {nullptr, nullptr}};
enum { B_METHOD, B_NEW, B_SET_BIO, B_READ, B_WRITE, B_PENDING, B_FREE };
bool g_bioOk = false;
template <typename T>
T Bio(int i) {
  return reinterpret_cast<T>(bio_sw[i].fn);
}
constexpr u32 kEmailOwner = 4;  // e-mail's owner number at the modem's resource manager
constexpr int kSslWantRead = 2, kSslWantWrite = 3;

// ---------------------------------------------------------------- settings

u8* SmsPayload() { return sms_table_bl + BLK_HDR; }

// Packs a failure into one word: bits 0 to 11 are left for the cause, 12 to 19 hold the step, 20
// to 31 the server's code. A 550 to the recipient command (step 21, passed as 21 - 7 = 14) adds 14
// << 12 = 0xE000 and 550 << 20 = 0x22600000. The word is ORed, so bits that Flush set earlier
// stay. Step 28 then closes the session.
void Fail(u32 bits, u32 step, u32 code = 0) {
  g.status |= bits | ((step & 0xFF) << 12) | ((code & 0xFFF) << 20);
  g.step = 28;
}

bool RunMode() { return SR_Get(5) == 2; }

u32 Reg32(u32 reg) {
  u8 b[4] = {};
  PlcReg_Get(b, reg, 32);
  return LE_Get32(b);
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

const u8* Email_Block(u32* len) {
  const u8* sms = SmsPayload();
  const u32 payload = Blk_Len(sms_table_bl);
  const u32 cap = SMS_BL_SIZE - BLK_HDR;
  const u32 smsLen = LE_Get32(sms);
  // The bound on smsLen comes before the sum: once smsLen is below cap, smsLen + 8 cannot wrap.
  if (smsLen < L::kSmsPartMin || smsLen >= cap || payload > cap || smsLen + 8 > payload) {
    *len = 0;
    return nullptr;
  }
  *len = payload - smsLen;
  return sms + smsLen;
}

bool Sms_ItemWhole(const u8* data, u32 len, char* why, u32 whySize) {
  if (Blk_EmptyItem(data, len)) return true;
  // An item under 4 bytes cannot hold the length; the largest u32 is used instead and fails the
  // next test, so such an item counts as cut short.
  const u32 smsLen = len >= 4 ? LE_Get32(data) : 0xFFFFFFFFu;
  if (smsLen > len) {
    std::snprintf(why, whySize, "its SMS part ends past its %u bytes (cut short)", len);
    return false;
  }
  // Behind a part too short to use the start reads no e-mail settings.
  const u32 tail = len - smsLen;
  if (smsLen < L::kSmsPartMin || tail == 0) return true;
  if (tail < 8) {
    std::snprintf(why, whySize, "its e-mail settings are cut inside their header (%u of its first 8 bytes)", tail);
    return false;
  }
  if (LE_Get32(data + smsLen + L::kMarker) != EMAIL_MARKER) return true;
  const u32 declared = LE_Get32(data + smsLen + L::kLength);
  if (declared > tail) {
    std::snprintf(why, whySize, "its e-mail settings of %u bytes end past its %u bytes (cut short)", declared, len);
    return false;
  }
  if (declared >= EMAIL_MIN_BLOCK) return true;
  std::snprintf(why, whySize, "its e-mail settings say %u bytes, fewer than the %u of their header (cut short)",
                declared, EMAIL_MIN_BLOCK);
  return false;
}

// A string of the block's string area or, with the register flag, a text register.
std::string Email_String(u32 where, u32 maxLen) {
  std::string s;
  if (g.flags & EMAIL_F_FROM_REGS) {
    // The address counts bits: character i lies 8 * i further on. The text ends at a failed read,
    // a 0, two spaces in a row or 256 characters; maxLen plays no part for registers.
    for (u32 i = 0; i < 256; ++i) {
      u8 c = 0;
      if (!PlcReg_Get(&c, where + 8 * i, 8) || c == 0) break;
      // Registers padded with blanks end here: the second space of a pair stops the text and the
      // first is taken back, so "AB" followed by blanks gives "AB", while "A B" stays as it is.
      if (c == ' ' && !s.empty() && s.back() == ' ') {
        s.pop_back();
        break;
      }
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
  return Email_AreaString(where, maxLen);
}

std::string Email_AreaString(u32 offset, u32 maxLen) {
  std::string s;
  if (!g.block || offset == L::kNone || g.strArea + static_cast<u64>(offset) >= g.blockLen) return s;
  const u32 at = g.strArea + offset;
  const u32 room = g.blockLen - at;
  const u32 n = maxLen ? std::min(maxLen, room) : room;
  for (u32 i = 0; i < n && g.block[at + i]; ++i) s.push_back(static_cast<char>(g.block[at + i]));
  return s;
}

u32 Email_Tick() { return g_tick(); }

namespace {

// Offsets of the tables: block + value + 100 - base, each checked against the block.
bool TableAt(u32 word, u32* at) {
  // Table words are relative to the stored base. With an origin of 100, a base of 1000 and a word
  // of 1052 the table is at 1052 + 100 - 1000 = 152. A result equal to blockLen passes, as for an
  // empty table at the end; the 64-bit sum cannot wrap.
  const u64 v = static_cast<u64>(LE_Get32(g.block + word)) + L::kTableOrigin;
  const u32 base = LE_Get32(g.block + L::kBase);
  if (v < base || v - base > g.blockLen) return false;
  *at = static_cast<u32>(v - base);
  return true;
}

// Parses the settings; false (status bit 0) for a block that is not usable.
bool ParseSettings() {
  u32 len = 0;
  const u8* b = Email_Block(&len);
  g.block = nullptr;
  g.statusReg = 0;
  if (!b || len < 52) return false;
  const u32 declared = LE_Get32(b + L::kLength);
  // Taken before the block is judged, so that settings refused further down can still have their
  // error written to the PLC's status register. It needs just a stated length that covers these 52
  // bytes.
  if (declared <= len && declared >= 52) g.statusReg = LE_Get32(b + L::kStatusReg);
  if (LE_Get32(b + L::kMarker) != EMAIL_MARKER || declared < EMAIL_MIN_BLOCK || declared > len) return false;
  // TableAt reads through g.block and g.blockLen, so both are set before the tables are looked up,
  // and block goes back to null on both ways out that fail.
  g.block = b;
  g.blockLen = declared;
  u32 rcpt = 0, trig = 0, msg = 0, str = 0;
  if (!TableAt(L::kAddrTable, &rcpt) || !TableAt(L::kTrigTable, &trig) || !TableAt(L::kMsgArea, &msg) ||
      !TableAt(L::kStrArea, &str)) {
    g.block = nullptr;
    return false;
  }
  const u32 rcptBytes = LE_Get32(b + L::kRcptBytes), trigBytes = LE_Get32(b + L::kTrigBytes);
  const u32 msgBytes = LE_Get32(b + L::kMsgBytes);
  if (L::kRecipients + static_cast<u64>(rcptBytes) > declared || trig + static_cast<u64>(trigBytes) > declared ||
      msg + static_cast<u64>(msgBytes) > declared) {
    g.block = nullptr;
    return false;
  }
  g.rcptCount = rcptBytes / L::kRecipientSize;
  if (g.rcptCount > 256) g.rcptCount = 256;
  g.trigAt = trig;
  g.trigCount = trigBytes / L::kTriggerSize;
  g.msgAt = msg;
  // The count sits in bits 4 to 19 of its word and is held to what the area's bytes can carry: a
  // word of 0x50 says 5, but bytes for three messages leave 3.
  g.msgCount = std::min<u32>((LE_Get32(b + L::kMsgCount) >> 4) & 0xFFFF, msgBytes / L::kMessageSize);
  g.strArea = str;
  g.flags = b[L::kFlags];
  g.security = b[L::kSecurity];
  return true;
}

void WriteStatus() {
  if (!g.statusReg) return;
  u8 v[4];
  LE_Put32(v, g.reported);
  PlcReg_Set(g.statusReg, v, 32);
}

// ---------------------------------------------------------------- sending

// TLS over the modem: the modem's received bytes into the session's read buffer,
// its records out to the modem socket. True when nothing is left waiting to go out.
bool ModemTlsPump() {
  u8 in[512];
  u32 n = 0;
  while (ModemCheckRecv(kModemSocket) == 1) {
    in[n++] = ModemDataRecv(kModemSocket);
    if (n == sizeof in) {
      Bio<BioWrite>(B_WRITE)(g.rbio, in, static_cast<int>(n));
      n = 0;
    }
  }
  if (n) Bio<BioWrite>(B_WRITE)(g.rbio, in, static_cast<int>(n));
  // Once 16384 bytes wait in tlsOut the rest stays in OpenSSL's buffer, which keeps tlsOut from
  // growing without end while the modem refuses blocks.
  while (Bio<BioPending>(B_PENDING)(g.wbio) > 0 && g.tlsOut.size() < 16384) {
    u8 out[1024];
    const int got = Bio<BioRead>(B_READ)(g.wbio, out, sizeof out);
    if (got <= 0) break;
    g.tlsOut.append(reinterpret_cast<const char*>(out), static_cast<size_t>(got));
  }
  // The modem socket takes a block at a time, its buffer's size at most.
  while (!g.tlsOut.empty()) {
    const u32 k = static_cast<u32>(std::min<size_t>(g.tlsOut.size(), 1024));
    // A refused block stays at the front of tlsOut and is offered again by the next call, so the
    // records keep their order.
    if (ModemDataSend(kModemSocket, reinterpret_cast<const u8*>(g.tlsOut.data()), k, 0) != 0) return false;
    g.tlsOut.erase(0, k);
  }
  return true;
}

bool TcpEstablished() { return g.tcp.state == NX_TCP_ESTABLISHED && (g.link & 1); }

// Sends g.tx[0..txLen): 1 done, 0 try again on a later call, -1 failed.
int Flush() {
  if (g.txLen == 0) return 1;
  if (g.link & 2) {
    if (IsModemSocketActive(g.modemPort, kModemSocket) != 0) {
      g.status |= EMAIL_ST_LINK | EMAIL_ST_SEND;
      return -1;
    }
    // The signed difference is negative until the time is reached, also across a wrap of the tick
    // counter. 0 means that no wait is set.
    if (g.modemWaitUntil && static_cast<i32>(g_tick() - g.modemWaitUntil) < 0) return 0;
    if (g.tls) {
      // The records of what went before leave first.
      if (!ModemTlsPump()) return 0;
      const int n = Fn<SslWrite>(F_WRITE)(g.ssl, g.tx, static_cast<int>(g.txLen));
      if (n <= 0) {
        // OpenSSL wants a write it could not finish repeated with the same data. Returning 0
        // leaves tx and txLen as they are, and the callers' txBusy keeps them from being refilled.
        const int e = Fn<SslGetError>(F_GET_ERROR)(g.ssl, n);
        if (e == kSslWantRead || e == kSslWantWrite) return 0;
        g.status |= EMAIL_ST_SEND;
        return -1;
      }
      g.txLen = 0;
      ModemTlsPump();
      return 1;
    }
    if (ModemDataSend(kModemSocket, g.tx, g.txLen, 0) != 0) return 0;
    g.txLen = 0;
    return 1;
  }
  if (!TcpEstablished()) {
    g.status |= EMAIL_ST_LINK | EMAIL_ST_SEND;
    return -1;
  }
  if (g.tls) {
    const int n = Fn<SslWrite>(F_WRITE)(g.ssl, g.tx, static_cast<int>(g.txLen));
    if (n > 0) {
      g.txLen = 0;
      return 1;
    }
    const int e = Fn<SslGetError>(F_GET_ERROR)(g.ssl, n);
    if (e == kSslWantRead || e == kSslWantWrite) return 0;
    g.status |= EMAIL_ST_SEND;
    return -1;
  }
  NX_PACKET* p = nullptr;
  if (_nx_packet_allocate(g.pool, &p, 0, 0) != NX_SUCCESS) {
    g.status |= EMAIL_ST_NO_PACKET;
    return -1;
  }
  _nx_packet_data_append(p, g.tx, g.txLen, g.pool, 0);
  const u32 st = _nx_tcp_socket_send(&g.tcp, p, 0);
  if (st == NX_SUCCESS) {
    g.txLen = 0;
    return 1;
  }
  if (st == NX_TX_QUEUE_DEPTH) return 0;
  g.status |= EMAIL_ST_SEND;
  return -1;
}

void SetTx(const std::string& s) {
  const size_t n = std::min<size_t>(s.size(), EMAIL_BUF);
  std::memcpy(g.tx, s.data(), n);
  g.txLen = static_cast<u32>(n);
}

// A command step: sends its text once, then waits in step 27 for the reply.
void Command(u32 step, const std::string& text, u32 next) {
  // The text is taken while txBusy is 0 and ignored on the calls that repeat an unfinished send.
  // Afterwards sent tells WaitReply which answer to expect and next where to go with it: AUTH
  // LOGIN goes out as step 17, waits in step 27 for 334 and leads to 18. The reply timer starts
  // when the text has left.
  if (!g.txBusy) {
    SetTx(text);
    g.txBusy = 1;
  }
  const int r = Flush();
  if (r == 0) return;
  g.txBusy = 0;
  if (r < 0) {
    Fail(0, step - 7);
    return;
  }
  g.sent = step;
  g.next = next;
  g.step = 27;
  g.timer = g_tick();
  SmtpReply_Reset(&g.reply);
}

// Streams g.body from g.bodyPos in pieces of the transmit buffer; true when all is out.
bool StreamBody(u32 step) {
  // Four pieces at most per call, so that a long body does not hold up the scan. bodyPos moves on
  // when a piece is loaded, not when it has left; the end test therefore counts only with txBusy
  // at 0.
  for (int pieces = 0; pieces < 4; ++pieces) {
    if (!g.txBusy) {
      if (g.bodyPos >= g.body.size()) return true;
      const size_t n = std::min<size_t>(g.body.size() - g.bodyPos, EMAIL_BUF);
      std::memcpy(g.tx, g.body.data() + g.bodyPos, n);
      g.txLen = static_cast<u32>(n);
      g.bodyPos += n;
      g.txBusy = 1;
    }
    const int r = Flush();
    if (r == 0) return false;
    g.txBusy = 0;
    if (r < 0) {
      Fail(0, step - 7);
      return false;
    }
    if (g.link & 2) g.modemWaitUntil = g_tick() + 20000;  // the modem takes a block per 2 s
  }
  return g.bodyPos >= g.body.size();
}

// ---------------------------------------------------------------- receiving

// Reads what waits into buf; the count, 0 for nothing.
u32 Receive(u8* buf, u32 cap) {
  if (g.link & 2) {
    if (g.tls) {
      // The first pump brings in records that have arrived, the second sends what SSL_read itself
      // produced. An error reads as 0 bytes, and WaitReply then runs into its timeout.
      ModemTlsPump();
      const int n = Fn<SslRead>(F_READ)(g.ssl, buf, static_cast<int>(cap));
      ModemTlsPump();
      return n > 0 ? static_cast<u32>(n) : 0;
    }
    u32 n = 0;
    while (n < cap && ModemCheckRecv(kModemSocket) == 1) buf[n++] = ModemDataRecv(kModemSocket);
    return n;
  }
  if (!TcpEstablished()) return 0;
  if (g.tls) {
    const int n = Fn<SslRead>(F_READ)(g.ssl, buf, static_cast<int>(cap));
    return n > 0 ? static_cast<u32>(n) : 0;
  }
  NX_PACKET* p = nullptr;
  if (_nx_tcp_socket_receive(&g.tcp, &p, 0) != NX_SUCCESS || !p) return 0;
  const u32 n = std::min(p->nx_packet_length, cap);
  std::memcpy(buf, p->nx_packet_prepend_ptr, n);
  _nx_packet_release(p);
  return n;
}

// Maps the step that sent a command to the class of its answer. Steps 17 and 18 both wait for 334,
// as the server asks once for the user name and once for the password; 235 then accepts the login.
// 0 matches no answer.
u32 Expected(u32 sent) {
  switch (sent) {
    case 10: case 30: case 11: case 15: return 220;
    case 16: case 20: case 21: case 25: return 250;
    case 17: case 18: return 334;
    case 19: return 235;
    case 22: return 354;
    default: return 0;
  }
}

bool SecurityAllows() {
  if (g.security == 0) return g.port != 25;
  return g.security == 1;
}

void WaitReply() {
  // Two seconds without a byte after an Ethernet connect turn the session to TLS before the EHLO.
  // The server's 220 then arrives when step 16 is already waiting for 250, and is passed over
  // below as not belonging to that command.
  if (g.sent == 10 && !(g.link & 2) && !g.tls && !g.gotBytes &&
      g_tick() - g.connectTime >= kSilentTicks) {
    // No greeting: a server that talks TLS from the start.
    g.tls = 1;
    g.next = 16;
    g.step = 11;
    return;
  }
  // Room for the terminator the reader keeps behind a line.
  u8 buf[EMAIL_BUF];
  u32 n = Receive(buf, EMAIL_BUF - 1);
  while (n > 0) {
    g.gotBytes = 1;
    size_t at = 0;
    while (at < n) {
      size_t taken = 0;
      // Feed says in taken how far it read, so several replies in one read are handled in turn. A
      // line cut off by the end of buf stays in g.reply until a later read completes it.
      const bool final = SmtpReply_Feed(&g.reply, buf + at, n - at, &taken);
      at += taken;
      if (!final) break;
      const u32 cls = SmtpReply_Class(g.reply.code);
      const bool startTls = g.reply.sawStartTls;
      const u32 code = g.reply.code;
      SmtpReply_Reset(&g.reply);
      // SmtpReply_Class hands 4xx and 5xx codes through unchanged, so what is left over here is a
      // refusal such as 550, and it ends the session with its code in the status.
      if (cls != 0 && cls != 220 && cls != 250 && cls != 235 && cls != 334 && cls != 354) {
        Fail(EMAIL_ST_REPLY_ERROR, g.sent - 7, code);
        return;
      }
      if (cls == 0 || cls != Expected(g.sent)) continue;  // not this command's answer: wait on
      // STARTTLS is taken up from the answer to the clear EHLO; once g.tls is set this test bars
      // it. When the server agrees, steps 11, 15 and 13 set TLS up and next sends the EHLO again,
      // since the first answer does not hold for the encrypted connection.
      if (g.sent == 16 && !g.tls && startTls && SecurityAllows()) {
        g.step = 30;
      } else if (g.sent == 30) {
        g.tls = 1;
        g.next = 16;
        g.step = 11;
      } else {
        g.step = g.next;
      }
      return;
    }
    n = Receive(buf, EMAIL_BUF - 1);
  }
  if ((g.link & 1) == 0 && !(g.link & 2)) {
    Fail(EMAIL_ST_LINK, g.sent - 7);
    return;
  }
  if (g_tick() - g.timer >= kReplyTicks) Fail(EMAIL_ST_REPLY_TIMEOUT, g.sent - 7);
}

}  // namespace

void Email_Fail(u32 bits, u32 step, u32 code) { Fail(bits, step, code); }
bool Email_Stream(u32 step) { return StreamBody(step); }
bool Email_Modem() { return g.link & 2; }

namespace {

// ---------------------------------------------------------------- steps

void StepServer() {
  const u8* b = g.block;
  const bool regs = g.flags & EMAIL_F_FROM_REGS;
  g.modemPort = at_status.port;
  g.port = LE_Get16(b + L::kPort);
  g.link = static_cast<u8>((g.link & ~6) | ((g.flags & EMAIL_F_MODEM) ? 2 : 0));
  const u32 server = LE_Get32(b + L::kServer), dns = LE_Get32(b + L::kDnsServer);
  g.serverName.clear();
  if (g.flags & EMAIL_F_BY_NAME) {
    g.serverName = Email_String(server, 255);
    g.dnsServer = regs ? Reg32(dns) : dns;
    g.server = 0;
    // Over the modem no DNS server is needed: the name goes to the modem as it is, and steps 8 and
    // 9 are left out.
    if (g.serverName.empty() || g.port == 0 || (!(g.link & 2) && g.dnsServer == 0)) {
      Fail(EMAIL_ST_ADDRESS, 0);
      return;
    }
    g.step = (g.link & 2) ? 10 : 8;
    return;
  }
  g.server = regs ? Reg32(server) : server;
  if (g.server == 0 || g.port == 0) {
    Fail(EMAIL_ST_ADDRESS, 0);
    return;
  }
  g.step = 10;
}

void CloseDns() {
  if (!g.udpOpen) return;
  _nx_udp_socket_unbind(&g.udp);
  _nx_udp_socket_delete(&g.udp);
  g.udpOpen = 0;
}

void StepDnsQuery() {
  if (_nx_udp_socket_create(g.ip, &g.udp, "DNS Protocol", 0, 0x4000, 128, 5) != NX_SUCCESS ||
      _nx_udp_socket_bind(&g.udp, NX_ANY_PORT, 0) != NX_SUCCESS) {
    _nx_udp_socket_delete(&g.udp);
    Fail(EMAIL_ST_DNS_SOCKET, 1);
    return;
  }
  g.udpOpen = 1;
  u8 q[300];
  u32 n = 0;
  NX_PACKET* p = nullptr;
  g.dnsId = g_dnsId++;
  if (!Dns_BuildQuery(g.serverName.c_str(), g.dnsId, q, &n, sizeof q)) {
    CloseDns();
    Fail(EMAIL_ST_DNS_NO_ADDRESS, 1);
    return;
  }
  if (_nx_packet_allocate(g.pool, &p, 0, 0) != NX_SUCCESS) {
    CloseDns();
    Fail(EMAIL_ST_NO_PACKET, 1);
    return;
  }
  _nx_packet_data_append(p, q, n, g.pool, 0);
  if (_nx_udp_socket_send(&g.udp, p, g.dnsServer, 53) != NX_SUCCESS) {
    CloseDns();
    Fail(EMAIL_ST_DNS_SOCKET, 1);
    return;
  }
  g.timer = g_tick();
  g.step = 9;
}

void StepDnsAnswer() {
  // Takes up to 8 waiting packets a call. Those from another address or port are dropped without
  // ending the wait; the first from the server asked decides the lookup.
  for (int tries = 0; tries < 8; ++tries) {
    NX_PACKET* p = nullptr;
    u32 from = 0, port = 0;
    if (_nx_udp_socket_receive_port_detail(&g.udp, &p, &from, &port) != NX_SUCCESS || !p) break;
    // Only the server asked may answer.
    u32 addr = 0;
    const bool ours = from == g.dnsServer && port == 53;
    if (ours) addr = Dns_ParseAnswer(p->nx_packet_prepend_ptr, p->nx_packet_length, g.dnsId);
    _nx_packet_release(p);
    if (!ours) continue;
    CloseDns();
    if (addr == 0) {
      Fail(EMAIL_ST_DNS_NO_ADDRESS, 2);
      return;
    }
    g.server = addr;
    g.step = 10;
    return;
  }
  if (g_tick() - g.timer >= kReplyTicks) {
    CloseDns();
    Fail(EMAIL_ST_DNS_TIMEOUT, 2);
  }
}

void StepConnect() {
  g.gotBytes = 0;
  g.tls = 0;
  if (g.link & 2) {
    // connecting is 0 when an attempt begins, so the 60 s run from there and cover both the wait
    // for the modem and the connect itself.
    if (!g.connecting) {
      g.connecting = 1;
      g.timer = g_tick();
    }
    if (!g.modemHeld) {
      // The modem is shared: asked for, then taken once no other user holds it.
      GSMGPRSRsrcMngr(kEmailOwner, 2);
      if (GSMGPRSRsrcMngr(kEmailOwner, 3) == 0) {
        if (g_tick() - g.timer >= kReplyTicks) {
          g.connecting = 0;
          Fail(EMAIL_ST_LINK, 3);
        }
        return;
      }
      g.modemHeld = 1;
    }
    ModemConnRequest r{static_cast<u8>(kModemSocket), static_cast<u8>(g.serverName.empty() ? 0 : 4),
                       static_cast<u16>(g.port), {}};
    if (g.serverName.empty()) {
      std::snprintf(r.address, sizeof r.address, "%u.%u.%u.%u", g.server >> 24, (g.server >> 16) & 255,
                    (g.server >> 8) & 255, g.server & 255);
    } else {
      std::snprintf(r.address, sizeof r.address, "%s", g.serverName.c_str());
    }
    if (ModemDataConnRequest(&r) == 0) {
      g.connecting = 0;
      g.connectTime = g_tick();
      // Set as if a command had been sent as step 10, so that WaitReply takes the server's 220
      // greeting for its answer and goes on to the EHLO in step 16.
      g.sent = 10;
      g.next = 16;
      g.step = 27;
      g.timer = g_tick();
      SmtpReply_Reset(&g.reply);
    } else if (g_tick() - g.timer >= kReplyTicks) {
      g.connecting = 0;
      Fail(EMAIL_ST_LINK, 3);
    }
    return;
  }
  if (!g.connecting) {
    const u32 b = _nx_tcp_client_socket_bind(&g.tcp, NX_ANY_PORT, 0);
    if (b != NX_SUCCESS && b != NX_ALREADY_BOUND) {
      Fail(EMAIL_ST_LINK, 3);
      return;
    }
    // Set before the connect, because the disconnect callback clears it: a refusal then shows in
    // the state test below.
    g.link |= 1;
    const u32 c = _nx_tcp_client_socket_connect(&g.tcp, g.server, g.port, 0);
    if (c != NX_SUCCESS && c != NX_IN_PROGRESS) {
      Fail(EMAIL_ST_LINK, 3);
      return;
    }
    g.connecting = 1;
    g.timer = g_tick();
  }
  if (g.tcp.state == NX_TCP_ESTABLISHED) {
    g.connecting = 0;
    g.connectTime = g_tick();
    g.sent = 10;
    g.next = 16;
    g.step = 27;
    g.timer = g_tick();
    SmtpReply_Reset(&g.reply);
    return;
  }
  if (g.tcp.state != NX_TCP_SYN_SENT || !(g.link & 1)) {
    g.connecting = 0;
    Fail(EMAIL_ST_LINK, 3);
    return;
  }
  if (g_tick() - g.timer >= kReplyTicks) {
    g.connecting = 0;
    Fail(EMAIL_ST_CONNECT_TIMEOUT, 3);
  }
}

void StepTlsStart() {
  const bool modem = g.link & 2;
  if (!g_sslLib || (modem && !g_bioOk)) {
    // Without the library the session cannot go on in TLS.
    Fail(EMAIL_ST_REPLY_TIMEOUT, 4);
    return;
  }
  g.ctx = Fn<SslCtxNew>(F_CTX_NEW)(Fn<SslMethod>(F_METHOD)());
  g.ssl = g.ctx ? Fn<SslNew>(F_NEW)(g.ctx) : nullptr;
  bool bound = false;
  if (g.ssl && modem) {
    g.rbio = Bio<BioNew>(B_NEW)(Bio<BioMethod>(B_METHOD)());
    g.wbio = Bio<BioNew>(B_NEW)(Bio<BioMethod>(B_METHOD)());
    g.tlsOut.clear();
    if (g.rbio && g.wbio) {
      Bio<SslSetBio>(B_SET_BIO)(g.ssl, g.rbio, g.wbio);  // the session owns them now
      bound = true;
    } else {
      // SSL_set_bio was not reached, so a buffer that was made still belongs here and is freed by
      // hand.
      for (void* b : {g.rbio, g.wbio})
        if (b) Bio<int (*)(void*)>(B_FREE)(b);
      g.rbio = g.wbio = nullptr;
    }
  } else if (g.ssl) {
    bound = Fn<SslSetFd>(F_SET_FD)(g.ssl, g.tcp.fd) == 1;
  }
  if (!bound) {
    g.handshake = -1;
    g.step = 13;
    return;
  }
  g.handshake = 0;
  g.timer = g_tick();
  g.step = 15;
}

void StepTlsHandshake() {
  const bool modem = g.link & 2;
  if (modem) ModemTlsPump();
  // A result of 1 means done. Want-read and want-write leave the step at 15, and the call is
  // repeated on a later scan, for 60 s at most. Over the modem the pump behind it sends what this
  // call wrote.
  const int r = Fn<SslConnect>(F_CONNECT)(g.ssl);
  if (modem) ModemTlsPump();
  if (r == 1) {
    g.handshake = 1;
    g.step = 13;
    return;
  }
  const int e = Fn<SslGetError>(F_GET_ERROR)(g.ssl, r);
  if ((e == kSslWantRead || e == kSslWantWrite) && g_tick() - g.timer < kReplyTicks) return;
  g.handshake = -1;
  g.step = 13;
}

void StepTlsResult() {
  if (g.handshake == 1) {
    g.step = g.next;
    return;
  }
  // A handshake that failed is a link failure at its step.
  Fail(EMAIL_ST_LINK, 8);
}

void StepClose() {
  // SSL_free also frees the memory buffers handed over with SSL_set_bio, so rbio and wbio are just
  // set to null below. The null checks let this run for a session that had no TLS.
  if (g.ssl) Fn<SslFree>(F_FREE)(g.ssl);
  if (g.ctx) Fn<SslCtxFree>(F_CTX_FREE)(g.ctx);
  g.ssl = g.ctx = nullptr;
  g.rbio = g.wbio = nullptr;
  g.tlsOut.clear();
  g.tls = 0;
  if (g.link & 2) {
    ModemDataDisConnRequest(kModemSocket);
    // The modem goes back to its resource manager, and a request not yet granted is
    // withdrawn (left standing, it would keep every other user from the modem).
    GSMGPRSRsrcMngr(kEmailOwner, 6);
    g.modemHeld = 0;
  } else {
    if (g.tcp.state != NX_TCP_CLOSED) _nx_tcp_socket_disconnect(&g.tcp, 2);
    _nx_tcp_client_socket_unbind(&g.tcp);
  }
  g.link &= static_cast<u8>(~1);
  CloseDns();
  Email_ComposeReset();
  g.connecting = 0;
  g.txBusy = 0;
  g.txLen = 0;
  g.step = 29;
}

void ClearTrigger() {
  if (g.trigger >= g.trigCount) return;
  const u32 reg = LE_Get32(g.block + g.trigAt + g.trigger * L::kTriggerSize + L::kTriggerReg);
  const u8 zero = 0;
  PlcReg_Set(reg, &zero, 1);
}

// Runs the current step once. The usual path is 7, then 8 and 9 for a name over Ethernet, 10, 16,
// 17 to 19 with a login, 20, 21 for each recipient, 22 to 26 and 28. Step 27 lies between a
// command and its answer; 30, 11, 15 and 13 lead into TLS and back to 16. 29 means closed and
// falls to the default.
void RunStep() {
  switch (g.step) {
    case 7: StepServer(); break;
    case 8: StepDnsQuery(); break;
    case 9: StepDnsAnswer(); break;
    case 10: StepConnect(); break;
    case 11: StepTlsStart(); break;
    case 15: StepTlsHandshake(); break;
    case 12:
    case 13: StepTlsResult(); break;
    case 16: {
      const std::string user = g.block[L::kUserLen] ? Email_String(LE_Get32(g.block + L::kUser), g.block[L::kUserLen]) : "";
      const u32 next = user.empty() ? 20 : 17;
      if (g.tls) {
        Command(16, "EHLO localhost \r\n", next);
      } else {
        Command(16, "EHLO " + Email_String(LE_Get32(g.block + L::kHost), g.block[L::kHostLen]) + "\r\n", next);
      }
      break;
    }
    case 30: Command(30, "STARTTLS\r\n", 11); break;
    case 17: Command(17, "AUTH LOGIN\r\n", 18); break;
    case 18:
    case 19: {
      const bool user = g.step == 18;
      const std::string s = Email_String(LE_Get32(g.block + (user ? L::kUser : L::kPass)),
                                         g.block[user ? L::kUserLen : L::kPassLen]);
      char out[EMAIL_BUF];
      // n goes in as the room in out and comes back as the length written. Two bytes are held back
      // so that the line end still fits the transmit buffer.
      u32 n = EMAIL_BUF - 2;
      EtnEmailBase64Encd(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()), out, &n, false);
      Command(g.step, std::string(out, n) + "\r\n", user ? 19 : 20);
      break;
    }
    case 20:
      Command(20, "MAIL FROM:<" + Email_String(LE_Get32(g.block + L::kSender), g.block[L::kSenderLen]) + ">\r\n", 21);
      break;
    case 21: {
      std::string text;
      // The next recipient is asked for once per command. While the text is still going out
      // Command ignores what it is given, so the empty text does no harm.
      if (!g.txBusy) {
        std::string addr;
        bool more = false;
        if (!Email_NextRecipient(&addr, &more)) {
          if (!g.anyRecipient) {
            Fail(0, 20);
            return;
          }
          g.step = 22;  // the addresses left were not usable
          return;
        }
        g.anyRecipient = 1;
        g.rcptMore = more;
        text = "RCPT TO:<" + addr + ">\r\n";
      }
      Command(21, text, g.rcptMore ? 21 : 22);
      break;
    }
    case 22: Command(22, "DATA\r\n", 23); break;
    case 23:
      // An empty body at position 0 means that the head is not composed yet; while it is streamed
      // the body keeps its text, so the head is not composed again.
      if (g.body.empty() && g.bodyPos == 0) Email_ComposeHead();
      if (StreamBody(23)) {
        g.body.clear();
        g.bodyPos = 0;
        g.attach = 0;
        g.step = Email_HasAttachments() ? 24 : 25;
      }
      break;
    case 24:
      if (Email_AttachmentStep()) g.step = 25;
      break;
    case 25: Command(25, "\r\n.\r\n", 26); break;
    case 26:
      if (!g.txBusy) {
        SetTx("QUIT\r\n");
        g.txBusy = 1;
      }
      // A failed QUIT goes on like a sent one. The server has accepted the message by then, and
      // leaving the trigger set would send it a second time.
      if (Flush() != 0) {
        g.txBusy = 0;
        ClearTrigger();
        g.step = 28;
      }
      break;
    case 27: WaitReply(); break;
    case 28: StepClose(); break;
    default: break;
  }
}

// The first trigger that is on wins, by its place in the table; others stay on for later sessions.
// With 2 and 5 on, 2 runs first.
bool ScanTriggers() {
  for (u32 i = 0; i < g.trigCount; ++i) {
    const u32 reg = LE_Get32(g.block + g.trigAt + i * L::kTriggerSize + L::kTriggerReg);
    u8 v = 0;
    if (PlcReg_Get(&v, reg, 1) && (v & 1)) {
      g.trigger = i;
      g.msg = g.block[g.trigAt + i * L::kTriggerSize + L::kTriggerMsg];
      return true;
    }
  }
  return false;
}

// A session ended: a sent message ends the back-off, a failed one waits the next.
void SessionEnded(bool failed) {
  if (!failed) {
    g.retryTicks = 0;
    g.retryWait = 0;
    return;
  }
  // retryTicks keeps the last wait, from which the next is worked out; success sets it to 0.
  // retryWait is a flag of its own because retryAt may wrap to any value, 0 included.
  g.retryTicks = BackOff_Next(g.retryTicks, kRetryFirstTicks, kRetryMostTicks);
  g.retryAt = g_tick() + g.retryTicks;
  g.retryWait = 1;
}

bool HeaderChanged() {
  if (std::memcmp(g.header, sms_table_bl, sizeof g.header) == 0) return false;
  std::memcpy(g.header, sms_table_bl, sizeof g.header);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- entry points

int email_openssl_initialize() {
  // Binds all of openssl_sw or nothing: one missing name clears the table and unloads the library.
  // g_sslLib is set when the table is complete, so a non-null g_sslLib vouches for its pointers. A
  // repeated call returns 0 at once.
  if (g_sslLib) return 0;
  void* lib = ::dlopen(g_tlsLibrary, RTLD_LAZY);
  if (!lib) return -1;
  for (OpensslEntry* e = openssl_sw; e->name; ++e) {
    e->fn = ::dlsym(lib, e->name);
    if (!e->fn) {
      for (OpensslEntry* c = openssl_sw; c->name; ++c) c->fn = nullptr;
      ::dlclose(lib);
      return -1;
    }
  }
  g_sslLib = lib;
  g_bioOk = true;
  // dlsym stands before the && so that the lookup goes on after a miss; g_bioOk stays true if no
  // name was missing.
  for (OpensslEntry* e = bio_sw; e->name; ++e) g_bioOk = (e->fn = ::dlsym(lib, e->name)) != nullptr && g_bioOk;
  Fn<SslInit>(F_INIT)(0, nullptr);
  return 0;
}

void EtnEmailDisconnect(NX_TCP_SOCKET* socket) {
  _nx_tcp_socket_disconnect(socket, 0);
  g.link &= static_cast<u8>(~1);
}

u32 EtnEmailInit(u32 instance, NX_PACKET_POOL* pool) {
  if (g.ssl) Fn<SslFree>(F_FREE)(g.ssl);
  if (g.ctx) Fn<SslCtxFree>(F_CTX_FREE)(g.ctx);
  g.ssl = g.ctx = nullptr;
  CloseDns();
  g.ip = &Enet_IpInstance[instance < ENET_INSTANCES ? instance : 0];
  g.pool = pool;
  g.link = 0;
  g.tls = 0;
  g.step = 29;
  g.subState = 5;
  const u32 st = _nx_tcp_socket_create(g.ip, &g.tcp, "Email Socket", 0, 0x4000, 128, EMAIL_BUF, nullptr,
                                       EtnEmailDisconnect);
  if (st == NX_SUCCESS) {
    // 4 has the next scan in run mode read the settings. A missing TLS library is no error here:
    // sessions in clear still work, and step 11 fails for the others.
    g.scanState = 4;
    email_openssl_initialize();
  } else {
    g.status |= EMAIL_ST_SOCKET;
  }
  return st;
}

void EtnEmailScan(int caller) {
  // scanState is 0 before set-up, 4 with settings to read, 1 in work and 3 while a session is
  // being shut down; within 1, subState is 5 between sessions and 6 in one. caller is 0 for the
  // PLC scan and 1 for the Ethernet step.
  if (g.scanState == 0) return;
  const bool run = RunMode();
  g.link = static_cast<u8>(run ? g.link | 16 : g.link & ~16);
  const bool changed = HeaderChanged();
  if (changed) SessionEnded(false);  // new settings are tried at once
  if (run && (g.scanState == 4 || (changed && g.scanState == 1 && g.subState == 5))) {
    if (ParseSettings()) {
      g.invalid = 0;
      g.scanState = 1;
      g.subState = 5;
      g.link = static_cast<u8>((g.link & ~2) | ((g.flags & EMAIL_F_MODEM) ? 2 : 0));
    } else {
      g.invalid = 1;
      g.reported = EMAIL_ST_SETTINGS;
      WriteStatus();
      g.scanState = 4;
      return;
    }
  }
  if (g.invalid) return;
  // Over the modem the PLC scan runs the session, over Ethernet the Ethernet step.
  const bool mine = (g.link & 2) ? caller == 0 : caller == 1;
  // Between sessions the modem's hold check gives it back (at once for e-mail).
  if ((g.link & 2) && caller == 0 && g.subState == 5) GSMGPRSRsrcMngr(kEmailOwner, 4);
  if (mine) {
    if (g.retryWait && static_cast<i32>(g_tick() - g.retryAt) >= 0) g.retryWait = 0;
    if (g.scanState == 1 && g.subState == 5 && run && !g.retryWait && ScanTriggers()) {
      Email_RecipientsReset();
      g.anyRecipient = 0;
      g.status = 0;
      g.step = 7;
      g.subState = 6;
    }
    if (g.scanState == 1 && g.subState == 6) {
      RunStep();
      if (g.step == 29) {
        // A status whose code field is 1 counts as no failure, here and in error below.
        SessionEnded(g.status != 0 && (g.status >> 20) != 1);
        g.subState = 5;
        if (g.status == 0) g.reported = g.attachNote;
        g.attachNote = 0;
      }
    }
    const bool error = g.status != 0 && (g.status >> 20) != 1;
    // Fail has left step at 28; this closes the session in the same scan. The test of subState
    // keeps a session that ended just above from being counted as failed twice. Leaving run mode
    // takes the same way out.
    if (g.scanState == 1 && (!run || (error && g.subState == 6))) {
      if (error && g.subState == 6) SessionEnded(true);
      g.scanState = 3;
    }
    if (g.scanState == 3) {
      if (g.step != 29) StepClose();
      g.subState = 5;
      if (g.status) g.reported = g.status;
      g.status = 0;
      g.attachNote = 0;
      g.scanState = 4;
    }
  }
  if (g.status) g.reported = g.status;
  if (g.block) WriteStatus();
}

u32 EtnEmailConnCnt() { return (g.link & 2) == 0 && g.tcp.state == NX_TCP_ESTABLISHED ? 1 : 0; }

u32 EtnEmailDiscnt(u32) {
  // A result of 0 asks the caller to come again. forcedClose sets step 28 once; StepClose ends in
  // 29 within that RunStep, so the first call already returns 1.
  if (g.scanState == 0) return 1;
  if (!g.forcedClose) {
    g.forcedClose = 1;
    g.step = 28;
  }
  RunStep();
  if (g.step != 29) return 0;
  g.forcedClose = 0;
  g.subState = 5;
  return 1;
}

// ---------------------------------------------------------------- reply reader

void SmtpReply_Reset(SmtpReply* r) {
  r->used = 0;
  r->sawStartTls = false;
  r->code = 0;
}

// Collects bytes into a line across calls and judges it at the line feed. With "250-STARTTLS" and
// then "250 OK" the first line sets sawStartTls, but its '-' says that more follows; the second is
// final and gives 250. Lines without three leading digits end no reply.
bool SmtpReply_Feed(SmtpReply* r, const u8* data, size_t n, size_t* taken) {
  size_t i = 0;
  while (i < n) {
    const u8 c = data[i++];
    if (c != '\n') {
      // A line longer than the buffer keeps its start: the code and the keyword.
      if (r->used < EMAIL_BUF) r->line[r->used++] = static_cast<char>(c);
      continue;
    }
    r->line[r->used] = 0;
    if (std::strstr(r->line, "STARTTLS")) r->sawStartTls = true;
    const bool digits = r->used >= 3 && r->line[0] >= '0' && r->line[0] <= '9' && r->line[1] >= '0' &&
                        r->line[1] <= '9' && r->line[2] >= '0' && r->line[2] <= '9';
    const bool more = r->used > 3 && r->line[3] == '-';
    const u32 code = digits ? static_cast<u32>((r->line[0] - '0') * 100 + (r->line[1] - '0') * 10 + (r->line[2] - '0')) : 0;
    r->used = 0;
    if (digits && !more) {
      r->code = code;
      *taken = i;
      return true;
    }
  }
  *taken = i;
  return false;
}

u32 SmtpReply_Class(u32 code) {
  // Refusals keep their own code; others are sorted by their first two digits, so 251 counts as
  // 250, while 214 gives 0 and is passed over by WaitReply.
  const u32 first = code / 100, two = code / 10;
  if (first == 4 || first == 5) return code;
  switch (two) {
    case 22: return 220;
    case 25: return 250;
    case 23: return 235;
    case 33: return 334;
    case 35: return 354;
    default: return 0;
  }
}

// ---------------------------------------------------------------- DNS

bool Dns_BuildQuery(const char* name, u16 id, u8* out, u32* len, u32 cap) {
  u32 n = 0;
  // Counts beyond cap without writing, so the length test at the end catches a name that did not
  // fit.
  auto put = [&](u8 b) {
    if (n < cap) out[n] = b;
    ++n;
  };
  put(static_cast<u8>(id >> 8));
  put(static_cast<u8>(id));
  put(0x01);
  put(0x00);
  put(0);
  put(1);
  for (int k = 0; k < 6; ++k) put(0);
  const char* p = name;
  while (*p) {
    // Each label goes out behind its length: "a.bc" becomes 1 a 2 b c 0. An empty label or one
    // over 63 bytes, the limit of the format, is refused; a dot at the very end is accepted.
    const char* dot = std::strchr(p, '.');
    const size_t l = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    if (l == 0 || l > 63) return false;
    put(static_cast<u8>(l));
    for (size_t k = 0; k < l; ++k) put(static_cast<u8>(p[k]));
    p += l;
    if (*p == '.') ++p;
  }
  put(0);
  put(0);
  put(1);
  put(0);
  put(1);
  *len = n;
  return n <= cap && n <= 12 + 255 + 5;
}

namespace {
// Skips a name (labels or a compression pointer); false past the end.
bool SkipName(const u8* d, size_t n, size_t* at) {
  // A compression pointer takes two bytes and ends the name; it is not followed, as the text is
  // not needed, so a pointer to itself cannot cause a loop.
  for (int labels = 0; labels < 128; ++labels) {
    if (*at >= n) return false;
    const u8 l = d[*at];
    if (l == 0) {
      *at += 1;
      return true;
    }
    if ((l & 0xC0) == 0xC0) {
      *at += 2;
      return *at <= n;
    }
    if (l & 0xC0) return false;
    *at += 1 + static_cast<size_t>(l);
  }
  return false;
}
}  // namespace

u32 Dns_ParseAnswer(const u8* d, size_t n, u16 id) {
  if (n < 12) return 0;
  if (((d[0] << 8) | d[1]) != id || !(d[2] & 0x80)) return 0;
  const u32 qd = static_cast<u32>(d[4] << 8 | d[5]), an = static_cast<u32>(d[6] << 8 | d[7]);
  if (an == 0) return 0;
  size_t at = 12;
  for (u32 q = 0; q < qd && q < 16; ++q) {
    if (!SkipName(d, n, &at) || at + 4 > n) return 0;
    at += 4;
  }
  for (u32 a = 0; a < an && a < 64; ++a) {
    // Ten fixed bytes follow the name: type, class, a four-byte lifetime and the data length,
    // which is why the length is read at at + 8. The data is then tested against n before it is
    // read or stepped over.
    if (!SkipName(d, n, &at) || at + 10 > n) return 0;
    const u32 len = static_cast<u32>(d[at + 8] << 8 | d[at + 9]);
    at += 10;
    if (at + len > n) return 0;
    // The first record with four data bytes gives the address, first byte highest; longer records,
    // such as an alias ahead of it, are stepped over.
    if (len == 4) return static_cast<u32>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
    at += len;
  }
  return 0;
}

// ---------------------------------------------------------------- test hooks

void Email_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
// name is kept as a pointer and has to outlive its use. Call this with no TLS session open,
// because the session's objects are freed through the pointers cleared here.
void Email_SetTlsLibrary(const char* name) {
  g_tlsLibrary = name ? name : "libssl.so";
  if (g_sslLib) ::dlclose(g_sslLib);
  g_sslLib = nullptr;
  for (OpensslEntry* c = openssl_sw; c->name; ++c) c->fn = nullptr;
  for (OpensslEntry* c = bio_sw; c->name; ++c) c->fn = nullptr;
  g_bioOk = false;
}
void Email_Reset() {
  if (g.modemHeld || (g.link & 2)) GSMGPRSRsrcMngr(kEmailOwner, 6);
  if (g.ssl) Fn<SslFree>(F_FREE)(g.ssl);
  if (g.ctx) Fn<SslCtxFree>(F_CTX_FREE)(g.ctx);
  g.ssl = g.ctx = nullptr;
  CloseDns();
  if (g.tcp.fd >= 0 && g.tcp.name) _nx_tcp_socket_delete(&g.tcp);
  Email_ComposeReset();
  NX_TCP_SOCKET keep = g.tcp;
  g.~EmailConn();
  new (&g) EmailConn{};
  g.tcp = keep;
  std::memset(g.header, 0xFF, sizeof g.header);
}
u32 Email_Status() { return g.reported; }
u32 Email_Step() { return g.step; }
u32 Email_ScanState() { return g.scanState; }
bool Email_TlsOn() { return g.tls; }
