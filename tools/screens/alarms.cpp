/*
 * Converts the alarm configuration between source lines and its binary block, in both directions.
 * Parsing fills an AlarmSrc line by line; encoding looks up the alarm texts given by name through
 * a callback and writes the fixed record with the offset table behind it. Decoding reads a block
 * back and runs the encoder on the result, accepting only an exact match, so a change to the
 * layout must be made in both. Printing leaves out fields at their default and emits keywords the
 * parser takes.
 */
#include "tools/screens/alarms.h"

#include <cstring>

#include "tools/ladasm/ladasm.h"

namespace scr {

namespace {

// A quoted token is refused even if its text is numeric. The cast loses nothing, since the
// callers' bounds lie within 0..0xFFFFFFFF, and *v is written only on success.
bool Number(const Token& t, int64_t lo, int64_t hi, uint32_t* v) {
  int64_t n = 0;
  if (t.quoted || !ParseNumber(t.text, &n) || n < lo || n > hi) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

// A token that names an address is settled by that address: above max it fails, with no second try
// as a plain number.
bool Register(const Token& t, uint32_t max, uint32_t* v) {
  if (t.quoted) return false;
  uint32_t a = 0;
  if (LadAsm_Address(t.text, a)) {
    if (a > max) return false;
    *v = a;
    return true;
  }
  return Number(t, 0, max, v);
}

// An address without a name is given in decimal, which Register accepts through its fallback to
// Number.
std::string RegName(uint32_t a) {
  const std::string n = LadAsm_Name(a);
  return n.empty() ? std::to_string(a) : n;
}

// A row maps a keyword to the AlarmSrc field its value goes to. reg selects parsing by Register
// instead of Number, and max is the largest value accepted.
struct Word {
  const char* name;
  uint32_t AlarmSrc::*member;
  bool reg;
  uint32_t max;
};
// Single-value lines: the input register is a 16-bit reference (2..1023 index the
// external references).
const Word kWords[] = {
    {"input", &AlarmSrc::input, true, 0xFFFF},
    {"options", &AlarmSrc::options, false, 0xFF},
    {"flags", &AlarmSrc::flags, false, 0xFFFF},
    {"log-mode", &AlarmSrc::logMode, false, 0xFF},
    {"log-date", &AlarmSrc::logDate, false, 0xFF},
    {"log-time", &AlarmSrc::logTime, false, 0xFF},
    {"log-control", &AlarmSrc::logControl, true, 0xFFFFFFFF},
    {"remote-ack", &AlarmSrc::remoteAck, true, 0xFFFFFFFF},
    {"remote-clear", &AlarmSrc::remoteClear, true, 0xFFFFFFFF},
};

}  // namespace

// The line must have at least one token. Repeating a single-value keyword overwrites the earlier
// value, while `alarm` lines add up in order, which becomes the order of the offset table.
bool Alarms_ParseLine(const Line& l, AlarmSrc* a, std::string* why) {
  const std::string& k = l.tokens[0].text;
  const size_t n = l.tokens.size();
  if (k == "alarm") {
    if (n != 2) return *why = "alarm takes the name of its text (or a text offset)", false;
    if (a->alarms.size() >= kAlarmsMax) return *why = "at most 2048 alarms", false;
    AlarmSrc::Alarm al;
    al.line = l.number;
    // A token that reads as a number is an offset: `alarm 64` leaves name empty. Anything else
    // unquoted is kept as a name, and whether that text exists is found out only in Alarms_Encode.
    if (!Number(l.tokens[1], 0, 0xFFFFFFFF, &al.offset)) {
      if (l.tokens[1].quoted) return *why = "alarm takes a text name, not a quoted text", false;
      al.name = l.tokens[1].text;
    }
    a->alarms.push_back(al);
    return true;
  }
  if (k == "colours" || k == "buttons") {
    uint32_t* dst = k == "colours" ? a->colours : a->buttons;
    const size_t want = k == "colours" ? 3 : 6;
    if (n != want + 1) return *why = k + " takes " + std::to_string(want) + " colours", false;
    for (size_t i = 0; i < want; ++i)
      if (!Number(l.tokens[i + 1], 0, 0xFFFF, &dst[i])) return *why = k + ": \"" + l.tokens[i + 1].text + "\" is not a colour", false;
    return true;
  }
  if (k == "log-file") {
    if (n != 2 || !l.tokens[1].quoted) return *why = "log-file takes a quoted name", false;
    // The name has bytes 36..167 of the record, 132 in all, so 131 characters leave a terminating
    // zero. A zero inside the name would make Alarms_Decode cut it short there.
    if (l.tokens[1].text.size() > 131 || l.tokens[1].text.find('\0') != std::string::npos)
      return *why = "log-file: at most 131 characters", false;
    a->logFile = l.tokens[1].text;
    return true;
  }
  for (const Word& w : kWords) {
    if (k != w.name) continue;
    const bool ok = n == 2 && (w.reg ? Register(l.tokens[1], w.max, &(a->*w.member)) : Number(l.tokens[1], 0, w.max, &(a->*w.member)));
    if (!ok)
      return *why = k + " takes " + (w.reg ? "a register" : "a number") + " up to " + std::to_string(w.max) +
                    (k == "input" ? " (a 16-bit reference: %R1..%R2048, %I, %M, ...)" : ""),
             false;
    return true;
  }
  *why = "unknown alarms field \"" + k + "\"";
  return false;
}

bool Alarms_Encode(const AlarmSrc& a, const std::function<bool(const std::string&, uint32_t*)>& text, Bytes* out,
                   std::string* why) {
  const uint32_t count = static_cast<uint32_t>(a.alarms.size());
  // Three alarms give 176 + 12 = 188 bytes. The zero fill matters: bytes that no field writes,
  // such as 29, must have a fixed value for the comparison in Alarms_Decode.
  Bytes b(kAlarmRecord + 4 * count, 0);
  LePut(b, 0, 2, kAlarmRecord);
  LePut(b, 2, 2, a.input);
  // The count byte holds up to 254 itself; 255 says that the count is in bytes 24..25. So 255
  // alarms already use the wide form, and 300 store 255 here and 300 there.
  if (count <= 254) {
    b[4] = static_cast<uint8_t>(count);
  } else {
    b[4] = 255;
    LePut(b, 24, 2, count);
  }
  b[5] = static_cast<uint8_t>(a.options);
  for (int i = 0; i < 3; ++i) LePut(b, 6 + 2 * i, 2, a.colours[i]);
  for (int i = 0; i < 6; ++i) LePut(b, 12 + 2 * i, 2, a.buttons[i]);
  LePut(b, 26, 2, a.flags);
  b[28] = static_cast<uint8_t>(a.logMode);
  b[30] = static_cast<uint8_t>(a.logDate);
  b[31] = static_cast<uint8_t>(a.logTime);
  LePut(b, 32, 4, a.logControl);
  std::memcpy(&b[36], a.logFile.data(), std::min<size_t>(a.logFile.size(), 131));
  LePut(b, 168, 4, a.remoteAck);
  LePut(b, 172, 4, a.remoteClear);
  for (uint32_t i = 0; i < count; ++i) {
    const AlarmSrc::Alarm& al = a.alarms[i];
    uint32_t off = al.offset;
    // With an empty name the offset is used as it stands. *out is assigned only after this loop,
    // so an unknown text leaves it unchanged.
    if (!al.name.empty() && !text(al.name, &off)) {
      *why = "line " + std::to_string(al.line) + ": no text \"" + al.name + "\" in the strings section";
      return false;
    }
    LePut(b, kAlarmRecord + 4 * i, 4, off);
  }
  *out = std::move(b);
  return true;
}

bool Alarms_Decode(const Bytes& item, size_t at, AlarmSrc* a, size_t* length) {
  if (at + kAlarmRecord > item.size()) return false;
  const Bytes r(item.begin() + static_cast<long>(at), item.begin() + static_cast<long>(at + kAlarmRecord));
  if (LeGet(r, 0, 2) != kAlarmRecord) return false;
  const uint32_t count = r[4] == 255 ? LeGet(r, 24, 2) : r[4];
  // The wide count can reach 65535, so it is held to kAlarmsMax as well as to the bytes present.
  // Once this passes, the offset loop and the std::equal below stay inside item.
  if (count > kAlarmsMax || at + kAlarmRecord + 4ull * count > item.size()) return false;
  AlarmSrc d;
  d.present = true;
  d.input = LeGet(r, 2, 2);
  d.options = r[5];
  for (int i = 0; i < 3; ++i) d.colours[i] = LeGet(r, 6 + 2 * i, 2);
  for (int i = 0; i < 6; ++i) d.buttons[i] = LeGet(r, 12 + 2 * i, 2);
  d.flags = LeGet(r, 26, 2);
  d.logMode = r[28];
  d.logDate = r[30];
  d.logTime = r[31];
  d.logControl = LeGet(r, 32, 4);
  d.logFile.assign(reinterpret_cast<const char*>(&r[36]), strnlen(reinterpret_cast<const char*>(&r[36]), 131));
  d.remoteAck = LeGet(r, 168, 4);
  d.remoteClear = LeGet(r, 172, 4);
  for (uint32_t i = 0; i < count; ++i) {
    AlarmSrc::Alarm al;
    al.offset = LeGet(item, at + kAlarmRecord + 4 * i, 4);
    d.alarms.push_back(al);
  }
  // Only a block the source form writes back byte for byte is shown as a section.
  Bytes again;
  std::string why;
  // Decoded alarms carry offsets and no names, so the encoder does not call this lookup.
  if (!Alarms_Encode(d, [](const std::string&, uint32_t*) { return false; }, &again, &why)) return false;
  // Refuses, for example, a count of 10 stored in the wide form, a nonzero byte 29, or bytes left
  // behind the log name's terminating zero. *a and *length are then still untouched.
  if (!std::equal(again.begin(), again.end(), item.begin() + static_cast<long>(at))) return false;
  *a = std::move(d);
  *length = again.size();
  return true;
}

std::vector<std::string> Alarms_Print(const AlarmSrc& a, const std::function<std::string(uint32_t)>& text) {
  std::vector<std::string> out;
  auto colours = [](const uint32_t* c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " " + HexNumber(c[i]);
    return s;
  };
  // input is printed even at zero. The numeric fields below are skipped at zero, which is their
  // default in AlarmSrc, so a section without them parses to the same values.
  out.push_back("input " + RegName(a.input));
  if (a.options) out.push_back("options " + HexNumber(a.options));
  // One nonzero colour prints all three, because the parser wants exactly three; the six buttons
  // go the same way.
  if (a.colours[0] || a.colours[1] || a.colours[2]) out.push_back("colours" + colours(a.colours, 3));
  bool buttons = false;
  for (uint32_t c : a.buttons) buttons |= c != 0;
  if (buttons) out.push_back("buttons" + colours(a.buttons, 6));
  if (a.flags) out.push_back("flags " + HexNumber(a.flags));
  if (a.logMode) out.push_back("log-mode " + std::to_string(a.logMode));
  if (a.logDate) out.push_back("log-date " + std::to_string(a.logDate));
  if (a.logTime) out.push_back("log-time " + std::to_string(a.logTime));
  if (a.logControl) out.push_back("log-control " + RegName(a.logControl));
  if (!a.logFile.empty()) out.push_back("log-file " + Quote(a.logFile));
  if (a.remoteAck) out.push_back("remote-ack " + RegName(a.remoteAck));
  if (a.remoteClear) out.push_back("remote-clear " + RegName(a.remoteClear));
  for (const AlarmSrc::Alarm& al : a.alarms) out.push_back("alarm " + text(al.offset));
  return out;
}

// Offsets come in alarm order, and one used by several alarms is repeated.
std::vector<uint32_t> Alarms_TextOffsets(const Bytes& item, size_t at) {
  AlarmSrc a;
  size_t len = 0;
  std::vector<uint32_t> out;
  if (!Alarms_Decode(item, at, &a, &len)) return out;
  for (const AlarmSrc::Alarm& al : a.alarms) out.push_back(al.offset);
  return out;
}

}  // namespace scr
