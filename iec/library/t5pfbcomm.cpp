// Serial port, modem and serial Modbus blocks of the controller block table: they
// turn operands into the records of the talk functions and the Modbus service
// (iec/library/t5svc.h) and copy results back.
#include <algorithm>
#include <cstring>

#include "iec/library/t5svc.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

constexpr u32 kPorts = 4;
// Status of a modem request whose text does not fit the request.
constexpr u16 kRefused = 86;

// The port-open records stay in place for the service; the close slots too.
TalkOpenRecord talk_open[kPorts];
u16 talk_close[kPorts];

u32 NoInstance(u32 cmd) { return cmd == T5FBCMD_ACCEPTCT ? 1 : 0; }

// Rate in baud to its code; other values pass as their low byte (a code given directly).
u8 BaudCode(u32 v) {
  static constexpr u32 kRates[13] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 14400, 28800, 10400};
  for (u32 k = 0; k < 13; ++k)
    if (kRates[k] == v) return static_cast<u8>(k);
  return static_cast<u8>(v);
}
u8 DataCode(u32 v) { return v == 7 ? 2 : v == 8 ? 3 : static_cast<u8>(v); }
u8 StopCode(u32 v) { return v == 1 ? 0 : v == 2 ? 1 : static_cast<u8>(v); }

// Done output of the open and close blocks: enabled it follows a non-zero answer
// and stays TRUE; disabled a zero answer clears it.
void Done(u8* db, u16 index, u8 enable, u8 result) {
  if (enable && result) SetB(db, index, 1);
  if (!enable && !result) SetB(db, index, 0);
}

void SplitRef(u32 ref, u16* hi, u16* lo) {
  *hi = static_cast<u16>(ref >> 16);
  *lo = static_cast<u16>(ref);
}

}  // namespace

u32 OPENCOMM(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  const u32 port = D(db, Op(o, 1));
  const u8 enable = B(db, Op(o, 0));
  if (port >= kPorts) {
    SetB(db, Op(o, 9), 0);
    return 0;
  }
  TalkOpenRecord& r = talk_open[port];
  r.port = static_cast<u16>(port);
  r.baud = BaudCode(D(db, Op(o, 2)));
  r.settingA = static_cast<u8>(D(db, Op(o, 3)));
  r.dataBits = DataCode(D(db, Op(o, 4)));
  r.stopBits = StopCode(D(db, Op(o, 5)));
  r.settingB = static_cast<u8>(D(db, Op(o, 6)));
  r.protocol = static_cast<u8>((D(db, Op(o, 7)) & 0x0F) | ((D(db, Op(o, 8)) & 0x0F) << 4));
  t5protocol = r.protocol & 0x0F;
  Done(db, Op(o, 9), enable, T5TalkOpen(&r, enable));
  return 0;
}

u32 OPENCOMMREG(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  const i32 count = I(db, Op(o, 2));
  const u8* a = count >= 8 ? ArrayOf(db, 2, Op(o, 1), 8) : nullptr;
  auto word = [a](u32 k) { return static_cast<i32>(static_cast<i16>(T5_Get16(a + 2 * k))); };
  if (!a || word(1) < 0 || word(1) > 12 || (word(3) != 2 && word(3) != 3) || (word(4) != 0 && word(4) != 1)) {
    SetB(db, Op(o, 3), 0);
    return 0;
  }
  TalkOpenRecord r{static_cast<u16>(word(0)), static_cast<u8>(word(1)), static_cast<u8>(word(2)), static_cast<u8>(word(3)),
                   static_cast<u8>(word(4)), static_cast<u8>(word(5)),
                   static_cast<u8>((word(6) & 0x0F) | ((word(7) & 0x0F) << 4))};
  const u8 enable = B(db, Op(o, 0));
  Done(db, Op(o, 3), enable, T5TalkOpen(&r, enable));
  return 0;
}

u32 CLOSECOMM(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  const u32 port = D(db, Op(o, 1));
  const u8 enable = B(db, Op(o, 0));
  if (port >= kPorts) {
    SetB(db, Op(o, 2), 0);
    return 0;
  }
  talk_close[port] = static_cast<u16>(port);
  Done(db, Op(o, 2), enable, T5TalkClose(&talk_close[port], enable));
  return 0;
}

namespace {

// SENDCOMM and RCVCOMM: a byte count beyond the data array (or below 0) calls nothing.
u32 Transfer(u32 cmd, u8* db, const u16* o, bool send) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  const i32 bytes = static_cast<i16>(W(db, Op(o, 2)));
  const i32 elements = I(db, Op(o, 4));
  u8* data = bytes >= 0 && bytes <= elements ? ArrayOf(db, 1, Op(o, 3), static_cast<u32>(elements)) : nullptr;
  u8* status = At(db, T5S_D16, 2, Op(o, 5));
  if (!data || !status) return 0;
  TalkTransferRecord r{};
  r.port = static_cast<u16>(D(db, Op(o, 1)));
  r.count = static_cast<u16>(bytes);
  SplitRef(RefOf(db, data), &r.dataHi, &r.dataLo);
  SplitRef(RefOf(db, status), &r.statusHi, &r.statusLo);
  const u8 enable = B(db, Op(o, 0));
  if (send) T5TalkSend(&r, enable);
  else T5TalkReceive(&r, enable);
  return 0;
}

// Modem request of one block type: the static buffer it keeps, filled from the
// operands. A text longer than its field is refused: status 86, nothing called.
struct ModemCall {
  u16 function;
  u16 option;         // word 3 of dial and connect blocks, the rings of the answer block
  const u8* text;     // null: no text
  u32 length;
  bool init;          // the initialisation string's layout
};

void RunModem(u8* db, const u16* o, u32 statusAt, ModemRequest& buf, const ModemCall& c) {
  u8* b = buf.bytes;
  const u32 max = c.init ? MODEM_INIT_MAX : MODEM_DIAL_MAX;
  if (c.text && c.length > max) {
    SetW(db, Op(o, statusAt), kRefused);
    return;
  }
  std::memset(b, 0, sizeof buf.bytes);
  T5_Set16(b, static_cast<u16>(D(db, Op(o, 1))));
  T5_Set16(b + 2, c.function);
  T5_Set16(b + 4, W(db, Op(o, statusAt)));
  if (c.init) {
    T5_Set16(b + 6, static_cast<u16>(c.length));
    std::memcpy(b + 8, c.text, c.length);
  } else {
    T5_Set16(b + 6, c.option);
    if (c.text) {
      T5_Set16(b + 8, static_cast<u16>(c.length));
      std::memcpy(b + 10, c.text, c.length);
    }
  }
  T5TalkModem(&buf, B(db, Op(o, 0)));
  SetW(db, Op(o, statusAt), T5_Get16(b + 4));
}

// A STRING operand's characters and length.
const u8* Text(u8* db, u32 index, u32* len) {
  const u8* s = T5VMStr_Get(db, index);
  *len = s ? std::min<u32>(s[1], s[0]) : 0;
  return s ? s + 2 : reinterpret_cast<const u8*>("");
}

ModemRequest talk_modem_init, talk_modem_dial, talk_modem_answer, talk_modem_gprs, talk_modem_gprss;

}  // namespace

u32 SENDCOMM(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Transfer(cmd, db, o, true); }
u32 RCVCOMM(u32 cmd, u8* db, u8*, u8*, const u16* o) { return Transfer(cmd, db, o, false); }

u32 MODEMSENDINIT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u32 len;
  const u8* t = Text(db, Op(o, 2), &len);
  RunModem(db, o, 3, talk_modem_init, {0, 0, t, len, true});
  return 0;
}

u32 MODEMAUTODIAL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u32 len;
  const u8* t = Text(db, Op(o, 3), &len);
  RunModem(db, o, 4, talk_modem_dial, {1, W(db, Op(o, 2)), t, len, false});
  return 0;
}

u32 MODEMAUTOANSWER(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  const i32 rings = I(db, Op(o, 2));
  RunModem(db, o, 3, talk_modem_answer, {2, static_cast<u16>(std::clamp(rings, 0, 22)), nullptr, 0, false});
  return 0;
}

u32 GPRSCONNECT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  // The access string is the first 10 bytes of the DINT array.
  const u8* a = I(db, Op(o, 4)) >= 3 ? ArrayOf(db, 4, Op(o, 3), 3) : nullptr;
  if (!a) return 0;
  RunModem(db, o, 5, talk_modem_gprs, {1, W(db, Op(o, 2)), a, 10, false});
  return 0;
}

u32 GPRSCONNECTS(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u32 len;
  const u8* t = Text(db, Op(o, 3), &len);
  RunModem(db, o, 4, talk_modem_gprss, {1, W(db, Op(o, 2)), t, len, false});
  return 0;
}

// ------------------------------------------------------------------ Modbus

namespace {

// Slave map record in the instance: u16 status, four array references (coils,
// discrete inputs, holding registers, input registers), four u32 counts, u16
// register width, u8 enable; MODBUSMAPEXTEND adds its u16 extended word.
enum : u32 { M_STATUS = 0, M_ARRAYS = 4, M_COUNTS = 20, M_WIDTH = 36, M_ENABLE = 38, M_EXTENDED = 40 };
// Master request record, u16 words.
enum : u32 { Q_SLAVE = 0, Q_FUNCTION = 2, Q_START = 4, Q_COUNT = 6, Q_DATA = 8, Q_PASS = 12, Q_WIDTH = 14,
             Q_STATUS = 16, Q_FLAG = 18, Q_ENABLE = 20 };

// Register width code of a type code: 1 INT, 2 DINT or REAL, 0 not served.
u16 RegisterWidth(u32 type) { return type == 11 ? 1 : (type == 2 || type == 3) ? 2 : 0; }

u32 Answer(u32 cmd, u32 size) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return size;
    case T5FBCMD_ACCEPTCT: return 1;
    default: return 0;
  }
}

// Slave blocks: operands from `first` are the four arrays with their counts.
u32 Slave(u32 cmd, u8* db, u8* inst, const u16* o, bool extended) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, extended ? 42 : 40);
  const u32 type = Op(o, 0);
  const u16 width = RegisterWidth(type);
  const u32 port = D(db, Op(o, 2));
  const i32 slave = static_cast<i16>(W(db, Op(o, 3)));
  if (!width || port >= kPorts || slave < 1 || slave > 247) return 0;
  const u32 first = extended ? 8 : 5;
  for (u32 k = 0; k < 4; ++k) {
    const u32 elemWidth = k < 2 ? 1 : width == 1 ? 2 : 4;
    const i32 count = I(db, Op(o, first + 2 * k + 1));
    u8* a = count > 0 ? ArrayOf(db, elemWidth, Op(o, first + 2 * k), static_cast<u32>(count)) : nullptr;
    if (count > 0 && !a) return 0;  // an array past its table serves nothing
    T5_Set32(inst + M_ARRAYS + 4 * k, RefOf(db, a));
    T5_Set32(inst + M_COUNTS + 4 * k, a ? static_cast<u32>(count) * (k >= 2 && width == 2 ? 2 : 1) : 0);
  }
  T5_Set16(inst + M_WIDTH, width);
  inst[M_ENABLE] = B(db, Op(o, 1));
  // The start addresses of the four tables: an extended map's array; any other map
  // on the port answers from address 0.
  const u8* starts = nullptr;
  u32 entries = 0;
  if (extended) {
    const u16 ext = W(db, Op(o, 5));
    T5_Set16(inst + M_EXTENDED, ext);
    const i32 count = I(db, Op(o, 7));
    if (ext && count > 0) starts = ArrayOf(db, width == 1 ? 2 : 4, Op(o, 6), static_cast<u32>(count));
    if (starts) entries = std::min<u32>(static_cast<u32>(count), 4);
  }
  const u32 ref = RefOf(db, starts);
  pcb[port][PCB_START_REF] = static_cast<u16>(ref);
  pcb[port][PCB_START_REF + 1] = static_cast<u16>(ref >> 16);
  pcb[port][PCB_START_WIDTH] = starts ? width : 0;
  pcb[port][PCB_START_COUNT] = static_cast<u16>(entries);
  T5TalkModbusArgs args{port, static_cast<u32>(slave), W(db, Op(o, 4)), RefOf(db, inst + M_STATUS), RefOf(db, inst),
                        RefOf(db, inst)};
  const u16 out = Op(o, extended ? 16 : 13);
  if (T5_TalkModbus(&args, inst[M_ENABLE])) {
    SetW(db, out, inst[M_STATUS]);
  } else {
    T5_Set16(inst + M_STATUS, 0);
    SetW(db, out, 0);
  }
  return 0;
}

// Master blocks: the descriptor's words and the data array into the request.
u32 Master(u32 cmd, u8* db, u8* inst, const u16* o, bool old) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 22);
  const u32 type = Op(o, 0);
  const i32 descCount = I(db, Op(o, 6));
  const u8* desc = descCount >= 6 ? ArrayOf(db, 2, Op(o, 5), 6) : nullptr;
  if (!desc) return 0;
  const u16 function = T5_Get16(desc + 2);
  u16 width;
  u32 dataAt;
  if (old) {
    // Bit functions take the BOOL array, register functions the register array.
    static constexpr u16 kBits[] = {1, 2, 5, 7, 15}, kRegs[] = {3, 4, 6, 8, 16, 22, 23, 65};
    if (std::find(std::begin(kBits), std::end(kBits), function) != std::end(kBits)) width = 0, dataAt = 7;
    else if (std::find(std::begin(kRegs), std::end(kRegs), function) != std::end(kRegs)) width = RegisterWidth(type), dataAt = 9;
    else return 0;
    if (dataAt == 9 && !width) return 0;
  } else {
    if (type == 1 || type == 10 || type == 14) width = 0;
    else if (type == 11 || type == 15) width = 1;
    else if (type == 2 || type == 3) width = 2;
    else return 0;
    dataAt = 7;
  }
  const i32 elements = I(db, Op(o, dataAt + 1));
  const u32 elemWidth = width == 0 ? 1 : width == 1 ? 2 : 4;
  u8* data = elements > 0 ? ArrayOf(db, elemWidth, Op(o, dataAt), static_cast<u32>(elements)) : nullptr;
  if (!data) return 0;
  const u32 maxCount = T5_Get16(desc + 6);
  const u32 n = std::min<u32>(maxCount, static_cast<u32>(elements)) * (width == 2 ? 2 : 1);
  T5_Set16(inst + Q_SLAVE, T5_Get16(desc));
  T5_Set16(inst + Q_FUNCTION, function);
  T5_Set16(inst + Q_START, T5_Get16(desc + 4));
  T5_Set16(inst + Q_COUNT, static_cast<u16>(n));
  T5_Set32(inst + Q_DATA, RefOf(db, data));  // low word first
  T5_Set16(inst + Q_PASS, T5_Get16(desc + 10));
  T5_Set16(inst + Q_WIDTH, width);
  T5_Set16(inst + Q_FLAG, B(db, Op(o, 4)));
  inst[Q_ENABLE] = B(db, Op(o, 1));
  T5TalkModbusArgs args{D(db, Op(o, 2)), 0, W(db, Op(o, 3)), RefOf(db, inst + Q_FLAG), RefOf(db, inst),
                        RefOf(db, inst + Q_ENABLE)};
  const u16 out = Op(o, old ? 11 : 9);
  if (T5_TalkModbus(&args, inst[Q_ENABLE])) {
    SetW(db, out, T5_Get16(inst + Q_STATUS));
  } else {
    T5_Set16(inst + Q_STATUS, 0);
    SetW(db, out, 0);
  }
  return 0;
}

}  // namespace

u32 MODBUSMAPSLAVE(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Slave(cmd, db, inst, o, false); }
u32 MODBUSMAPEXTENDEDSLAVE(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Slave(cmd, db, inst, o, true); }
u32 MODBUSDOREQUEST(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Master(cmd, db, inst, o, false); }
u32 OLDUSERSMASTER(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Master(cmd, db, inst, o, true); }
