// Services of the serial talk functions, the serial Modbus service and the CANopen
// master that the controller blocks call, with the records they exchange.
// Addresses inside the records are database references (offset form, T5VM_Ref
// of the running database turns them into addresses), split into two 16-bit
// words where the record is made of words.
#pragma once
#include "core/types.h"

// Port-open record of OPENCOMM / OPENCOMMREG.
struct TalkOpenRecord {
  u16 port;
  u8 baud;       // code 0..12
  u8 settingA;
  u8 dataBits;   // code: 2 seven bits, 3 eight bits
  u8 stopBits;   // code: 0 one bit, 1 two bits
  u8 settingB;
  u8 protocol;   // low 4 bits protocol, high 4 bits option
};
static_assert(sizeof(TalkOpenRecord) == 8, "port-open record");

// Transfer record of SENDCOMM / RCVCOMM: port, byte count, the data bytes' and the
// status INT's references, high word first.
struct TalkTransferRecord {
  u16 port, count, dataHi, dataLo, statusHi, statusLo;
};
static_assert(sizeof(TalkTransferRecord) == 12, "transfer record");

// Modem request: port, function (0 initialisation string, 1 dial, 2 automatic
// answer), status, then word 3 the dial option, the rings or the string's length;
// an initialisation string from byte 8 (at most 49 characters), a telephone number
// or access string from byte 10 (its length in word 4, at most 29 characters).
struct ModemRequest {
  u8 bytes[58];
};
constexpr u32 MODEM_INIT_MAX = 49, MODEM_DIAL_MAX = 29;

// Argument record of T5_TalkModbus: port 0..3, slave address (0 for a master
// request), option, then references of the status (or flag) word, of the map or
// request record and of the block's instance.
struct T5TalkModbusArgs {
  u32 port, slave, option, status, record, instance;
};
static_assert(sizeof(T5TalkModbusArgs) == 24, "Modbus argument record");

// The serial talk functions (comm/serial/talk_t5.cpp): T5TalkOpen -> non-zero while the
// port runs the record's protocol for the application; T5TalkClose -> non-zero while
// the port is the controller's again; T5TalkSend / T5TalkReceive -> non-zero when the
// progress in the record's status INT (65535 starts a transfer) reached the count.
// T5TalkModem (the modem dialler, comm/serial/modem.h) -> non-zero while a dialled or
// answered call has its carrier; its status in word 2.
u8 T5TalkOpen(TalkOpenRecord* record, u8 enable);
u8 T5TalkClose(u16* portSlot, u8 enable);
u8 T5TalkSend(TalkTransferRecord* record, u8 enable);
u8 T5TalkReceive(TalkTransferRecord* record, u8 enable);
u8 T5TalkModem(ModemRequest* request, u8 enable);

// The serial Modbus service (comm/serial/modbus_t5.cpp): a slave map makes the port
// answer from the block's arrays while enabled (non-zero then, the status in the
// record); a master request (slave 0) goes out on its trigger flag, its data array
// sent or filled. MODBUSMAPEXTEND registers its start-address array in `pcb` words
// PCB_START_REF (reference, low word first), PCB_START_WIDTH (1 INT, 2 32-bit, 0
// none) and PCB_START_COUNT (its entries: coils, discrete inputs, holding registers,
// input registers; a table past them starts at 0).
u8 T5_TalkModbus(T5TalkModbusArgs* args, u8 enable);
constexpr u32 PCB_WORDS = 188, PCB_START_REF = 184, PCB_START_WIDTH = 186, PCB_START_COUNT = 187;
extern u16 pcb[4][PCB_WORDS];
// The protocol nibble of the port the last OPENCOMM opened (read by the Modbus
// port set-up).
extern u8 t5protocol;

// The CANopen master of the second CAN port serves these (can/canopen/co_blocks.cpp).
// Records are 16-bit words, each address two of them, high word first; the returned
// execute flag stays 1 while the operation waits for the bus.
// u16 T5_get_node_id(); void T5_get_state(u16* record);
// u8 T5_set_nmt_state(u16* record, u8 execute), T5_canopen_sdo_read(u16* record, u8),
// T5_canopen_sdo_write(u16* record, u8), T5_canopen_rec_emrgency_any(u16* record, u8),
// T5_canopen_rec_emrgency(u16* record, u8) -> the new execute flag.
u16 T5_get_node_id();
void T5_get_state(u16* record);
u8 T5_set_nmt_state(u16* record, u8 execute);
u8 T5_canopen_sdo_read(u16* record, u8 execute);
u8 T5_canopen_sdo_write(u16* record, u8 execute);
u8 T5_canopen_rec_emrgency_any(u16* record, u8 execute);
u8 T5_canopen_rec_emrgency(u16* record, u8 execute);

// Tests put recording fakes here; an empty entry gives the service's answer.
struct T5SvcHooks {
  u8 (*talkOpen)(TalkOpenRecord*, u8);
  u8 (*talkClose)(u16*, u8);
  u8 (*talkSend)(TalkTransferRecord*, u8);
  u8 (*talkReceive)(TalkTransferRecord*, u8);
  u8 (*talkModem)(ModemRequest*, u8);
  u8 (*talkModbus)(T5TalkModbusArgs*, u8);
  u16 (*nodeId)();
  void (*getState)(u16*);
  u8 (*canopen)(int service, u16* record, u8 execute);  // 0 NMT, 1 SDO read, 2 SDO write, 3 any, 4 device
};
extern T5SvcHooks t5svc_hooks;
