// The GSM/GPRS modem driver: an Enfora Enabler-II/III (or a Telit, whose sockets
// the AT engine serves) on one serial port, brought up and dialled by a polled
// state machine, shared by its users through a resource manager. Owners: 1 the
// modem dialler and the IEC modem blocks, 2 the option board's programming link,
// 3 SMS, 4 e-mail. docs/modem.md.
#pragma once
#include "core/types.h"

// Result codes of a reply line.
enum : u16 { GSM_OK = 0, GSM_CONNECT = 1, GSM_RING = 2, GSM_NO_CARRIER = 3, GSM_ERROR = 4, GSM_LISTEN = 6,
             GSM_BUSY = 0xFFFE, GSM_TIMEOUT = 0xFFFD };

// The GSM configuration (in the SMS part of item 21, behind its length word): the
// signature "GSME" (0x47534D45), then this record.
constexpr u32 GSM_SIGNATURE = 0x47534D45u;
struct GsmConfig {
  u8 enable;          // bit 0 GSM enabled, bit 1 a Telit modem (the AT engine), bit 2 external modem
  u8 flagsA;          // dial type, $ACTIVE and connection mode (below)
  u8 flagsB;          // circuit-switched only, timed answer, manual operator (bit 7)
  u8 port;            // serial slot of the modem
  u32 holdReg, holdTimeReg, smsReleaseReg;  // register bit addresses (0 none)
  u32 statusReg;      // the published status: status word, signal, registration, sockets
  u32 operatorReg;    // a text register with the operator name (0: the text below)
  char phone[24];
  char destination[64];
  char apn[48];
  char user[32];
  char password[32];
  char operatorName[24];
  char simPin[12];
  char simPuk[12];
  char smsCentre[24];
  u16 padBlk, padTo;
  u8 padCmd, padFwd;
  u16 padSrc;
};
static_assert(sizeof(GsmConfig) == 304);
constexpr u32 GSM_CONFIG_AT = 8;  // in the SMS part: length word, signature, record

struct GsmInfo {
  u8 flagsA;   // bit 1 ATDT, bits 2..1 $ACTIVE, bit 3 initialised, 4 in progress, 5 connected, 7..6 mode
  u8 flagsB;   // bit 0 CSD only, 1 timed answer, 3 hold active, 4 powered once, 5/6 operator list, 7 manual operator
  u8 holdTime;
  u8 state;    // 0..35
  u8 port;     // low nibble the slot used, high nibble the configured one
  u8 flagsC;   // bit 0 SMS session, 2 dial-in disconnect, 3 SMS wants it, 4 hold timing, 5 use reset, 6 Enabler-III
  u16 status;  // last result, 0xFFFE busy, 1 connected, 3 carrier lost, 4 failed, 6 listening
  u8 owner, pending;
  u32 timerStart;
  char phone[24];
  char destination[64];
  char operatorName[23];
  u32 holdReg, holdTimeReg, smsReleaseReg;
  u8 enabled;  // bit 0 GSM enabled
  u32 signature;
  u8 next;     // the state after the reply state 25
  u8 csq;
};
extern GsmInfo GSMGPRSInfo_St;

void GSMModemInit(u32 port);
u32 GSMGPRSRsrcMngr(u32 owner, u32 operation);
u16 GSMGetResult(u32 port);
// Gathers reply bytes into the line; the line's code once a line is whole, else 0xFFFE.
u16 GetResponseX(u32 port);
u32 GSMSMSDisconnect(u32 port);
// A disconnect is under way: its commands hold the port until it finishes.
bool GSM_Disconnecting();
void GSMGPRSParmInit();
void GSMGPRSParm(char* buffer, u32 value, u32 item);
void GSMGPRSOprtor();
void ATCommand(const char* text);
void SendSMS(const char* text);
u32 GSMTimer(u32 duration);
int GSMPlcReg_Get(void* dest, u32 address, u32 bits);
int GSMPlcReg_Set(u32 address, const void* src, u32 bits);
int SMSPlcReg_Get(void* dest, u32 address, u32 bits);
int SMSPlcReg_Set(u32 address, const void* src, u32 bits);
// The modem status into the registers the configuration names.
void GSM_Publish();
// The configuration as last loaded (all zero without one).
const GsmConfig& GSM_Config();

// The reply-line gatherer on bytes (the port's, a test's).
u16 GsmLine_Feed(u8 byte);
void GsmLine_Reset();
const char* GsmLine_Text();

// Test hooks: the tick (FPGA_GetFrt by default) and a fresh driver.
void GSM_SetTickSource(u32 (*tick)());
void GSM_Reset();
