// The e-mail client's record, shared by the session and the message composition.
#pragma once
#include <string>

#include "datalog/email.h"

struct EmailConn {
  u8 link = 0;        // bit 0 socket bound, 1 modem link, 2 alternative link, 4 run mode
  u8 scanState = 0;   // 1 active, 3 closing, 4 ready
  u8 subState = 5;    // 5 looking at the triggers, 6 in a session
  u32 step = 29, next = 0, sent = 0;
  u8 invalid = 0;
  u8 forcedClose = 0;
  u8 connecting = 0;
  u8 gotBytes = 0;    // something came since the connect
  u8 txBusy = 0;      // g.tx holds a text not yet taken
  u8 anyRecipient = 0;
  bool rcptMore = false;
  u8 udpOpen = 0;
  u8 tls = 0;
  int handshake = 0;
  NX_TCP_SOCKET tcp{};
  NX_UDP_SOCKET udp{};
  NX_IP* ip = nullptr;
  NX_PACKET_POOL* pool = nullptr;
  u32 server = 0, port = 0, dnsServer = 0, modemPort = 0;
  std::string serverName;
  u16 dnsId = 0;
  u32 status = 0, reported = 0, attachNote = 0;
  u32 statusReg = 0;
  u32 trigger = 0, msg = 0;
  u32 timer = 0, connectTime = 0, modemWaitUntil = 0;
  // After a failed session the trigger is taken up again only at `retryAt`
  // (`retryTicks` after the failure; 0: the last session did not fail).
  u32 retryTicks = 0, retryAt = 0;
  u8 retryWait = 0;
  u8 tx[EMAIL_BUF] = {};
  u32 txLen = 0;
  SmtpReply reply{};
  void* ssl = nullptr;
  void* ctx = nullptr;
  // TLS over the modem: the session's records pass through memory buffers; the
  // bytes of records not yet taken by the modem socket wait here.
  void* rbio = nullptr;
  void* wbio = nullptr;
  std::string tlsOut;
  u8 modemHeld = 0;  // the session asked the modem's resource manager for the modem
  // Settings.
  u8 header[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // of the SMS block, to see a new download
  const u8* block = nullptr;
  u32 blockLen = 0;
  u32 rcptCount = 0, trigAt = 0, trigCount = 0, msgAt = 0, msgCount = 0, strArea = 0;
  u8 flags = 0, security = 0;
  // Composition.
  u32 rcptCursor = 0;
  std::string body;
  size_t bodyPos = 0;
  u32 attach = 0;  // attachment sub-step
  size_t attachPos = 0;  // in the message's list of names
  u32 chunkLen = 0;
  u8 eof = 0;
};
extern EmailConn EtnEmailConn;

// Session helpers.
const u8* Email_Block(u32* len);
std::string Email_String(u32 where, u32 maxLen);
std::string Email_AreaString(u32 offset, u32 maxLen);
u32 Email_Tick();
void Email_Fail(u32 bits, u32 step, u32 code);
// Streams EtnEmailConn.body out; true when all of it is gone.
bool Email_Stream(u32 step);
bool Email_Modem();
// Composition steps.
void Email_RecipientsReset();
bool Email_NextRecipient(std::string* address, bool* more);
std::string Email_AllRecipients();
void Email_ComposeHead();
bool Email_HasAttachments();
bool Email_AttachmentStep();
void Email_ComposeReset();
// Appends `text` to `out`, a '.' doubled at the start of a line.
void Email_DotStuff(const std::string& text, std::string* out, bool* lineStart);
