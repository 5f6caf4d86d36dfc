// The dual-port mailbox image shared by the command processor, the scan and the
// Ethernet step, the programming-command byte channel over Ethernet, the register
// windows open to the network, and the per-interface network configuration parsed
// from the downloaded I/O configuration.
#pragma once
#include "core/types.h"

constexpr u32 DPR_SIZE = 65536;
extern u8 DprMap[DPR_SIZE];
extern u8* Dpr_Map_Ptr;

// Offsets in the image.
constexpr u32 DPR_PARSED_RUN = 32, DPR_CFG_REQ = 34, DPR_CFG_ACK = 36, DPR_CLOCK = 48, DPR_NODE = 60,
              DPR_POOLSTATS = 92;
constexpr u32 DPR_RX_BLOCK = 64984, DPR_RX_DATA = 64988, DPR_RX_MAX = 68;
constexpr u32 DPR_TX_BLOCK = 65056, DPR_TX_DATA = 65060, DPR_TX_MAX = 68;
constexpr u32 DPR_RX_BYTE = 65128, DPR_TX_BYTE = 65131, DPR_LINK_TOGGLE = 65134, DPR_SECURITY = 65136;

constexpr u32 FTP_USERS = 2, TEXT_MAX = 40, NTP_SLOTS = 10, NTP_SLOT = 96;

// Service flags.
constexpr u8 SVC_SRTP = 0x01, SVC_MODBUS = 0x02, SVC_EGD = 0x04, SVC_PING = 0x08, SVC_EIP = 0x10, SVC_FTP = 0x20,
             SVC_HTTP = 0x40, SVC_STATIC = 0x80;
// Address flags.
constexpr u8 AF_ASCII = 0x01, AF_NODEOCTET = 0x02, AF_ADDRREGS = 0x04, AF_ADDR_REG = 0x08, AF_MASK_REG = 0x10,
             AF_GW_REG = 0x20, AF_NOCONFIG = 0x40, AF_MODBUS_CFG = 0x80;
// More flags.
constexpr u8 MF_NTP = 0x01, MF_DNS = 0x02, MF_DNS_REG = 0x04, MF_DHCP = 0x08;

struct TextEntry {
  char text[3][TEXT_MAX + 1];
  u8 rights;
};

struct PortConfig {
  u32 BlockLength, IpAddress, NetMask, Gateway, DnsServer;
  u32 PingTimeout, PingTargetReg, PingResultReg;
  u32 IdentityReg, StatusReg, IpAddressReg, NetMaskReg, GatewayReg, DnsReg;
  u8 DhcpOn, ServiceFlags, AddressFlags, MoreFlags;
  u32 EgdExchanges;
  u32 EipSlot[3][2];
  TextEntry FtpUser[FTP_USERS];
  TextEntry HttpLogin;
  // Modbus server: transport 0 TCP, else UDP; port; write-inhibit bit address (0 none).
  u16 MbTransport, MbPort;
  u32 MbWriteInhibit, MbValid;
  // The IEC map, read when the configuration is parsed with an IEC application:
  // the write-inhibit variable (or register, 0 none), the base variable of each
  // table (MB_IEC_HOLDING..MB_IEC_DISCRETE) and, in MbIecMore, each table's size
  // (registers or bits); the fifth word is kept as read.
  u32 MbIecBase, MbIecTable[4], MbIecMore[5];
  u32 AsciiEnable, AsciiReg[5];
  u16 NtpSetting[2];
  char NtpServer[NTP_SLOTS][NTP_SLOT];
  u32 Extra[2];
};
extern PortConfig Dpr_Configuration[4];
// The network settings' record of eth0 (0) or eth1 (1), as the system menu's pseudo
// registers reach it: address at byte 4, mask 8, gateway 12, DNS server 16, DHCP on 56.
// Null for any other port.
u8* Net_PortRecord(int port);

// EGD exchanges of each port as the configuration holds them: the type word and
// four header words, and the exchange's (register bit address, range word) pairs.
constexpr u32 EGD_EXCHANGES = 128, EGD_RANGES = 2048;
struct EgdExchangeCfg {
  u32 header[5];
  u16 firstRange, rangeCount;
};
struct EgdPortTable {
  EgdExchangeCfg x[EGD_EXCHANGES];
  u32 count;
  u32 ranges[EGD_RANGES][2];
  u32 rangesUsed;
};
extern EgdPortTable Dpr_EgdTable[4];
// The status register of each exchange (index = exchange + 128 x port), 0 none.
extern u32 Dpr_EgdStatusReg[4 * EGD_EXCHANGES];
// Writes a status value into the register of status entry `index`.
void Dpr_Set_Egd_Status(u16 value, u32 index);

extern u32 M_token, T_token;
extern u8 NTP_Enabled;
extern u8 Invalid_reg_flag;
// Start of the Ethernet section in the I/O configuration: the block list entry
// with identifier ETN_CONFIG_ID (null when none).
constexpr u16 ETN_CONFIG_ID = 0xEF00, WIFI_PORTS_ID = 0xEF01, WIFI_SETTINGS_ID = 0xEF02;
extern const u8* EtnConfp;
// The n-th block (0 first) of the I/O configuration with identifier `id`, its data
// length in *length; null when there is none.
constexpr u16 ETNIO_BLOCK_ID = 0xCF01;
const u8* Dpr_FindBlock(u16 id, u32 nth, u32* length);

void Dpr_Init();
void Dpr_Config();
u32 DprParseConfig(u32 port);
// Parses one configuration block (identifier, length, body) into `out`; 0 parsed,
// 1 no configuration. Used for every port and by the fuzz target.
u32 DprParseBlock(const u8* block, u32 room, u32 port, PortConfig* out);
void Dpr_Io_Service();

int Etn_CheckRx();
u32 Etn_GetRx();
void Etn_PutTx(u32 b);
// An answer of up to DPR_TX_LONG bytes (the longest frame the command processor
// sends); the block's length word says its length.
void Etn_PutnTx(const u8* src, u32 len);
// The answer the transmit block announces: the block's own bytes, or, for one longer
// than the block, the whole answer kept beside it.
constexpr u32 DPR_TX_LONG = 1032;
const u8* Etn_TxData();
void Etn_FlushRx();
void Etn_UpdateSecurity();
void Etn_UpdateStatus();

void Dpr_Set_W_Data(u32 address, u16 v);
void Dpr_Set_Dw_Data(u32 address, u32 v);
u32 Dpr_Get_Dw_Data(u32 address);
u32 Dpr_Data_Block(u32 address, u32 bits, u8* buffer, int toRegisters, int mode);
inline u32 Dpr_Add_Req() { return 1; }
inline u32 Dpr_Chk_Rd_Pending() { return 0; }
// 0 allowed, 1 refused.
i32 EtnValidateReq(u32 address, u32 bits);
// The tables of a port's IEC map.
constexpr u32 MB_IEC_HOLDING = 0, MB_IEC_INPUT = 1, MB_IEC_COILS = 2, MB_IEC_DISCRETE = 3;
// True while IEC variable locations can be resolved (an IEC application runs with
// its variables enumerated): the servers then address the ports' IEC maps.
bool Dpr_IecMode();
// A block of IEC variables starting at location `token`: a bit table (`bitTable`)
// takes one BOOL per element, packed LSB first in `buffer`; a word table moves the
// variables' bytes as they lie. Non-zero on success.
u32 Dpr_Iec_Block(u32 token, u32 bits, u8* buffer, int toVars, int bitTable);

// The unscrambling key of the configuration's texts.
extern const char kTextKey[41];
