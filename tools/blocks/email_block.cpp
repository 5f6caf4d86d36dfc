/*
 * Turns the settings text into the binary item and back. EmailFromText first reads all lines into
 * local variables, with Split cutting a line into words and pairs and Reg and TextWithFields
 * resolving registers. It then lays the block out as a fixed head, recipient, trigger and message
 * tables and a pool of strings, with the SMS part in front. EmailToText finds the same tables
 * through the offsets in the head and prints lines the parser takes again. What depends on the
 * whole text, such as the `registers` mode and the triggers' message numbers, is settled after the
 * last line, so those lines may come in different orders.
 */
#include "tools/blocks/email_block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <map>
#include <sstream>
#include <vector>

#include "datalog/email_layout.h"
#include "datalog/gsm.h"
#include "tools/blocks/block_bytes.h"
#include "tools/ladasm/ladasm.h"

namespace blocks {
namespace {

namespace L = email_layout;
// Written into the head by EmailFromText and compared by EmailToText, which refuses a block
// without it; both directions must share this value.
constexpr uint32_t kMarker = 0x454D414Cu;

// Words of a line: plain words and key=value pairs, a value in double quotes may
// hold spaces and the escapes \n, \" and \\.
struct Line {
  // words[0] is the keyword of the line; its arguments follow in text order.
  std::vector<std::string> words;
  // A key given twice on a line keeps its last value. The map is walked in sorted order, not in
  // text order, which matters where the gsm pairs change the same flag byte.
  std::map<std::string, std::string> keys;
};
// Walks the line once with a single index. The one failure is a quoted value without its closing
// quote; l may then hold the words found before it.
bool Split(const std::string& s, Line* l, std::string* why) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Blanks at the end of the line would otherwise add an empty word.
    if (i >= s.size()) break;
    std::string word, key;
    bool hasKey = false;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      // Just the first '=' of a word separates key and value, so apn=a=b gives the key apn with
      // the value a=b.
      if (s[i] == '=' && !hasKey) {
        hasKey = true;
        key = word;
        word.clear();
        ++i;
        // A quote opens a quoted value right after that '=' and nowhere else; in a plain word it
        // is an ordinary character and blanks still end the word.
        if (i < s.size() && s[i] == '"') {
          ++i;
          bool closed = false;
          while (i < s.size()) {
            char c = s[i++];
            if (c == '"') {
              closed = true;
              break;
            }
            // Taking the escaped character here keeps \" from closing the value. Inside quotes a
            // backslash must therefore be doubled: "A:\\F.CSV" gives A:\F.CSV, while an unquoted
            // attach=A:\F.CSV keeps its single backslash.
            if (c == '\\' && i < s.size()) {
              const char e = s[i++];
              c = e == 'n' ? '\n' : e;
            }
            word.push_back(c);
          }
          if (!closed) {
            *why = "a quoted value is not closed";
            return false;
          }
          // The closing quote ends the word even without a blank behind it, so a="x"b yields the
          // pair a=x and then the plain word b.
          break;
        }
        continue;
      }
      word.push_back(s[i++]);
    }
    // key= with nothing behind it is stored as an empty value, so count() still tells it from a
    // key that is absent.
    if (hasKey) l->keys[key] = word;
    else l->words.push_back(word);
  }
  return true;
}

// The controller reaches %T and %M through their windows of the register address
// space; the assembler numbers them behind %R.
constexpr uint32_t kPlainT = 836608, kPlainM = 852992, kPlainEnd = 852992 + 16384;
// Starts of the two windows. Each is as long as its plain range, 16384 addresses, and the plain %T
// range ends where %M begins.
constexpr uint32_t kWinT = 0x10008000, kWinM = 0x1001C000;
// Resolves a name and moves %T and %M addresses into their windows; other addresses stay as the
// assembler gives them. An empty name is refused before the assembler is asked, so a missing
// argument counts as an unknown register.
bool Reg(const std::string& name, uint32_t* v) {
  if (name.empty() || !LadAsm_Address(name, *v)) return false;
  // For example 852995 is 3 past kPlainM and becomes 0x1001C003.
  if (*v >= kPlainM && *v < kPlainEnd) *v = kWinM + (*v - kPlainM);
  else if (*v >= kPlainT && *v < kPlainM) *v = kWinT + (*v - kPlainT);
  return true;
}
// Reverses the mapping of Reg before asking for a name: 0x1001C003 goes back to 852995. An address
// without a name is printed as @ and its number, so the value is still visible in the text.
std::string RegName(uint32_t a) {
  if (a >= kWinM && a < kWinM + (kPlainEnd - kPlainM)) a = kPlainM + (a - kWinM);
  else if (a >= kWinT && a < kWinT + (kPlainM - kPlainT)) a = kPlainT + (a - kWinT);
  const std::string n = LadAsm_Name(a);
  return n.empty() ? "@" + std::to_string(a) : n;
}
bool Ip(const std::string& s, uint32_t* v) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  *v = a << 24 | b << 16 | c << 8 | d;
  return true;
}
// Inverse of Ip, top byte first: 0x0A000001 prints as 10.0.0.1.
std::string IpText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// The message text with its {register} fields as field marks.
bool TextWithFields(const std::string& t, std::string* out, std::string* why) {
  // Plain characters are copied and each field becomes six bytes: the mark, four address bytes and
  // a format code. The result can contain zero bytes, so its length has to travel with it. On
  // failure out keeps the part converted so far.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{') {
      out->push_back(t[i]);
      continue;
    }
    // Every '{' opens a field, as Split has already removed any backslash in front of it, and the
    // first '}' behind it closes the field.
    const size_t end = t.find('}', i);
    if (end == std::string::npos) {
      *why = "a register field is not closed with }";
      return false;
    }
    std::string f = t.substr(i + 1, end - i - 1), fmt;
    // The name stands before the first colon and the format behind it; without a colon fmt stays
    // empty.
    const size_t colon = f.find(':');
    if (colon != std::string::npos) {
      fmt = f.substr(colon + 1);
      f = f.substr(0, colon);
    }
    uint32_t reg = 0;
    if (!Reg(f, &reg)) {
      *why = "unknown register \"" + f + "\" in the text";
      return false;
    }
    uint8_t code;
    // A missing format and an empty one, as in {%R5:}, both mean 16-bit decimal.
    if (fmt.empty() || fmt == "int16") code = L::kDecimal;
    else if (fmt == "hex") code = L::kHex;
    else if (fmt == "bit") code = L::kBit;
    else if (fmt == "int32") code = L::kDecimal32;
    else {
      *why = "unknown field format \"" + fmt + "\" (int16, int32, hex, bit)";
      return false;
    }
    out->push_back(static_cast<char>(L::kFieldMark));
    // Low byte first whatever the host's byte order: 0x1001C003 goes out as 03 C0 01 10, the order
    // EmailToText reads back with Get32.
    for (int k = 0; k < 4; ++k) out->push_back(static_cast<char>(reg >> (8 * k)));
    out->push_back(static_cast<char>(code));
    // Leaves i on the '}', which the loop's ++i then steps over.
    i = end;
  }
  return true;
}

// Counterpart of the escapes in Split. A line break must become \n here, since the parser reads
// its input line by line and a raw one would cut the value in two.
std::string Quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '\n') o += "\\n";
    else if (c == '"' || c == '\\') o += std::string("\\") + c;
    else o.push_back(c);
  }
  return o + "\"";
}

}  // namespace

// Works in two stages, parsing and then layout. *item is assigned after the last check, so a
// refused text leaves it as it was and sets *error. Errors found while parsing carry a line
// number; those that concern the whole text do not.
bool EmailFromText(const std::string& text, Bytes* item, std::string* error) {
  struct Msg {
    std::string subject, text, attach;
    // Tells a message that was given from a gap in the numbering. With messages 0 and 3 the vector
    // has four entries, and 1 and 2 stay unset.
    bool set = false;
  };
  // Holds either an address or a register; an empty address means that reg counts.
  struct Rcpt {
    uint32_t msg;
    std::string address;
    uint32_t reg = 0;
  };
  struct Trig {
    uint32_t reg, msg;
  };
  std::vector<Msg> msgs;
  std::vector<Rcpt> rcpts;
  std::vector<Trig> trigs;
  // These initial values stand when the text has no line for them: host "controller", port 25, no
  // user, and security 0, which is starttls.
  std::string host = "controller", user, pass, from, serverName, hostReg, userReg, passReg, fromReg;
  uint32_t server = 0, dns = 0, port = 25, status = 0;
  // Bits of flags: 1 modem, 2 server given by name, 4 texts given as registers. EmailToText tests
  // the same bits.
  uint8_t flags = 0, security = 0;
  // Zeroed because the whole structure is later copied into the item as bytes, including fields
  // that no gsm line sets.
  GsmConfig gsm{};
  bool haveGsm = false;
  std::istringstream in(text);
  std::string raw;
  // Blank lines and comments are counted too, so the number in an error is the line's position in
  // the text.
  for (int n = 1; std::getline(in, raw); ++n) {
    // Text with CRLF line ends leaves a '\r' behind getline, which would stick to the last word.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos || raw[first] == '#') continue;
    Line l;
    std::string why;
    // Returns false so that a check can report and leave in one statement.
    auto fail = [&](const std::string& w) {
      *error = "line " + std::to_string(n) + ": " + w;
      return false;
    };
    if (!Split(raw.substr(first), &l, &why)) return fail(why);
    // Reached by a line made up of key=value pairs alone.
    if (l.words.empty()) return fail("a line starts with a keyword");
    const std::string key = l.words[0];
    const std::string arg = l.words.size() > 1 ? l.words[1] : "";
    // Stores the word as it stands. Whether it is a text or a register name is decided by
    // textField after the last line, since `registers` may come later.
    auto regOrText = [&](std::string* textOut) -> bool {
      if (arg.empty()) return false;
      *textOut = arg;
      return true;
    };
    if (key == "server") {
      // The name is kept aside here: its final form, a pool offset or a register, depends on
      // `registers` and is worked out during layout.
      if (l.keys.count("name")) {
        serverName = l.keys["name"];
        flags |= 2;
        if (l.keys.count("dns") && !Ip(l.keys["dns"], &dns) && !Reg(l.keys["dns"], &dns))
          return fail("dns= takes an IPv4 address or a register");
      } else if (!Ip(arg, &server) && !Reg(arg, &server)) {
        return fail("server takes an IPv4 address, a register or name=... dns=...");
      }
    } else if (key == "port") {
      // Text that is not a number converts to 0 and is refused by the same range check as a
      // literal 0.
      port = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
      if (port == 0 || port > 65535) return fail("port takes 1..65535");
    } else if (key == "security") {
      if (arg == "starttls") security = 0;
      else if (arg == "always") security = 1;
      else if (arg == "never") security = 2;
      else return fail("security takes starttls, always or never");
    } else if (key == "modem") {
      flags |= 1;
    } else if (key == "registers") {
      flags |= 4;
    } else if (key == "status") {
      if (!Reg(arg, &status)) return fail("status takes a register");
    } else if (key == "host") {
      if (!regOrText(&host)) return fail("host takes a name");
    } else if (key == "user") {
      if (!regOrText(&user)) return fail("user takes a name");
    } else if (key == "password") {
      if (!regOrText(&pass)) return fail("password takes a word");
    } else if (key == "from") {
      if (!regOrText(&from)) return fail("from takes an address");
    } else if (key == "message") {
      const uint32_t m = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
      // Recipients and triggers store the message number in one byte, and the number also sets the
      // size of msgs, so it is bounded before the resize.
      if (arg.empty() || m > 255) return fail("message takes a number 0..255");
      if (msgs.size() <= m) msgs.resize(m + 1);
      msgs[m].set = true;
      // Indexing the map gives an empty string for a key that is missing, so subject, text and
      // attach are all optional.
      msgs[m].subject = l.keys["subject"];
      if (!TextWithFields(l.keys["text"], &msgs[m].text, &why)) return fail(why);
      msgs[m].attach = l.keys["attach"];
    } else if (key == "to") {
      // Three counts the keyword itself, the message number and the address.
      if (l.words.size() != 3) return fail("to takes a message number and an address");
      Rcpt r{static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)), l.words[2]};
      // The first character decides: '%' or '@' makes it a register that must resolve, anything
      // else is kept as an address. Clearing the address marks the register form for the layout.
      if (l.words[2][0] == '%' || l.words[2][0] == '@') {
        if (!Reg(l.words[2], &r.reg)) return fail("unknown register " + l.words[2]);
        r.address.clear();
      }
      rcpts.push_back(r);
    } else if (key == "gsm") {
      // Several gsm lines add to the same structure; a later line changes just the fields it
      // names.
      haveGsm = true;
      for (const auto& kv : l.keys) {
        // Named references, not a structured binding: clang 14 cannot capture one in a lambda.
        const auto& k = kv.first;
        const auto& v = kv.second;
        // cap includes the closing zero, so a field of 16 bytes takes at most 15 characters.
        // Longer text is refused, not cut.
        auto text = [&](char* dst, size_t cap) {
          if (v.size() >= cap) return false;
          std::snprintf(dst, cap, "%s", v.c_str());
          return true;
        };
        // Serves fields of different widths by casting to the target's own type. Base 0 lets 0x10
        // mean 16, and a value with anything behind the digits is refused.
        auto num = [&](auto* dst) {
          char* end = nullptr;
          const unsigned long x = std::strtoul(v.c_str(), &end, 0);
          *dst = static_cast<std::remove_reference_t<decltype(*dst)>>(x);
          return !v.empty() && !*end;
        };
        bool ok = true;
        if (k == "modem") {
          // enfora is the state with this bit clear, so it sets nothing but still counts as a
          // known word.
          if (v == "telit") gsm.enable |= 2;
          else if (v != "enfora") ok = false;
        } else if (k == "port") ok = num(&gsm.port) && gsm.port < 4;
        else if (k == "mode") {
          // Clearing the two top bits first lets a later mode= replace an earlier one. command is
          // the cleared state; dial and answer give 1 and 2 after the shift by 6 that EmailToText
          // uses.
          gsm.flagsA = static_cast<uint8_t>(gsm.flagsA & ~0xC0);
          if (v == "dial") gsm.flagsA |= 0x40;
          else if (v == "answer") gsm.flagsA |= 0x80;
          else if (v != "command") ok = false;
        } else if (k == "dial") {
          if (v == "atdt") gsm.flagsA |= 0x02;
          else if (v != "atdp") ok = false;
        } else if (k == "active") {
          // The number goes into bits 1 and 2, so active=2 becomes 0x04. The mask leaves the mode
          // in bits 6 and 7 alone.
          uint8_t a = 0;
          ok = num(&a) && a < 4;
          gsm.flagsA = static_cast<uint8_t>((gsm.flagsA & ~0x06) | (a << 1));
        } else if (k == "phone") ok = text(gsm.phone, sizeof gsm.phone);
        else if (k == "destination") ok = text(gsm.destination, sizeof gsm.destination);
        else if (k == "apn") ok = text(gsm.apn, sizeof gsm.apn);
        else if (k == "user") ok = text(gsm.user, sizeof gsm.user);
        else if (k == "password") ok = text(gsm.password, sizeof gsm.password);
        else if (k == "pin") ok = text(gsm.simPin, sizeof gsm.simPin);
        else if (k == "puk") ok = text(gsm.simPuk, sizeof gsm.simPuk);
        else if (k == "sms-centre") ok = text(gsm.smsCentre, sizeof gsm.smsCentre);
        else if (k == "operator") {
          ok = text(gsm.operatorName, sizeof gsm.operatorName);
          // Both ways of naming the operator, as text and as register, set this same bit.
          gsm.flagsB |= 0x80;
        } else if (k == "operator-reg") {
          ok = Reg(v, &gsm.operatorReg);
          gsm.flagsB |= 0x80;
        } else if (k == "pad-block") ok = num(&gsm.padBlk);
        else if (k == "pad-timeout") ok = num(&gsm.padTo);
        else if (k == "pad-command") ok = num(&gsm.padCmd);
        else if (k == "pad-forward") ok = num(&gsm.padFwd);
        else if (k == "pad-source") ok = num(&gsm.padSrc);
        else if (k == "status") ok = Reg(v, &gsm.statusReg);
        else if (k == "hold") ok = Reg(v, &gsm.holdReg);
        else if (k == "hold-time") ok = Reg(v, &gsm.holdTimeReg);
        else if (k == "sms-release") ok = Reg(v, &gsm.smsReleaseReg);
        else ok = false;
        if (!ok) return fail("gsm: " + k + "=" + v + " is not understood (docs/modem.md)");
      }
      // Starts at 1 because words[0] is the keyword gsm itself.
      for (size_t w = 1; w < l.words.size(); ++w) {
        if (l.words[w] == "enable") gsm.enable |= 1;
        else if (l.words[w] == "external") gsm.enable |= 4;
        else if (l.words[w] == "csd") gsm.flagsB |= 0x01;
        else if (l.words[w] == "timed-answer") gsm.flagsB |= 0x02;
        else return fail("gsm: unknown word " + l.words[w]);
      }
    } else if (key == "trigger") {
      Trig t{};
      if (!Reg(arg, &t.reg)) return fail("trigger takes a bit register");
      // Without message= the empty string converts to 0, so the trigger then belongs to message 0.
      t.msg = static_cast<uint32_t>(std::strtoul(l.keys["message"].c_str(), nullptr, 10));
      trigs.push_back(t);
    } else {
      return fail("unknown keyword \"" + key + "\"");
    }
  }
  // Checked after the last line so that a trigger may stand before its message. The set test also
  // refuses a number that is merely a gap below the highest message.
  for (const Trig& t : trigs)
    if (t.msg >= msgs.size() || !msgs[t.msg].set) {
      *error = "a trigger names message " + std::to_string(t.msg) + ", which is not given";
      return false;
    }
  const bool regs = flags & 4;
  // The block.
  Bytes b(L::kRecipients, 0);
  // Strings gather here while the tables grow in b. Their area starts behind the last table, at a
  // place not known yet, so the records hold offsets from the start of that area.
  std::string strings;
  // Returns the offset of the added string: after "ab" at 0 the next one starts at 3, past the
  // closing zero. Equal strings are stored again, not shared.
  auto addString = [&](const std::string& s) {
    const uint32_t at = static_cast<uint32_t>(strings.size());
    strings += s;
    strings.push_back('\0');
    return at;
  };
  // Fills a pair of head fields. In register mode that is the address and the length 255;
  // otherwise it is the pool offset and the length, capped at 255 to fit its byte while the string
  // itself is stored whole.
  auto textField = [&](size_t at, size_t lenAt, const std::string& s) -> bool {
    if (regs) {
      uint32_t r = 0;
      if (!Reg(s, &r)) return false;
      Put32(b, at, r);
      b[lenAt] = 255;
      return true;
    }
    Put32(b, at, addString(s));
    b[lenAt] = static_cast<uint8_t>(s.size() > 255 ? 255 : s.size());
    return true;
  };
  // The password is looked at just when there is a user. In register mode host and from must both
  // resolve, so a missing `from` line fails here.
  if (!textField(L::kHost, L::kHostLen, host) || (!user.empty() && !textField(L::kUser, L::kUserLen, user)) ||
      (!user.empty() && !textField(L::kPass, L::kPassLen, pass)) || !textField(L::kSender, L::kSenderLen, from)) {
    *error = "with `registers`, host, user, password and from take registers";
    return false;
  }
  // A zero would be a valid pool offset, so absence needs kNone. EmailToText leaves out the user
  // and password lines when it finds it.
  if (user.empty()) {
    Put32(b, L::kUser, L::kNone);
    Put32(b, L::kPass, L::kNone);
  }
  // Replaces the IPv4 value: with flag 2 the server word is a pool offset or a text register, and
  // readers must test the flag before using it.
  if (flags & 2) {
    if (regs) {
      if (!Reg(serverName, &server)) {
        *error = "with `registers`, server name= takes a text register";
        return false;
      }
    } else {
      server = addString(serverName);
    }
  }
  Put32(b, L::kStatusReg, status);
  Put32(b, L::kServer, server);
  Put32(b, L::kDnsServer, dns);
  Put16(b, L::kPort, port);
  b[L::kFlags] = flags;
  b[L::kSecurity] = security;
  // b was created exactly kRecipients bytes long, so the first record lands where the head says
  // the table begins.
  for (const Rcpt& r : rcpts) {
    const size_t at = b.size();
    b.resize(at + L::kRecipientSize, 0);
    // The second word holds the address length, and zero there marks a register. EmailToText tells
    // the two forms apart by that word alone.
    if (r.address.empty()) {
      Put32(b, at, r.reg);
      Put32(b, at + 4, 0);
    } else {
      Put32(b, at, addString(r.address));
      Put32(b, at + 4, static_cast<uint32_t>(r.address.size()));
    }
    b[at + L::kRecipientMsg] = static_cast<uint8_t>(r.msg);
  }
  // Taken before the loop, so the table has a valid start even when it is empty.
  const uint32_t trigAt = static_cast<uint32_t>(b.size());
  for (const Trig& t : trigs) {
    const size_t at = b.size();
    b.resize(at + L::kTriggerSize, 0);
    b[at + L::kTriggerMsg] = static_cast<uint8_t>(t.msg);
    Put32(b, at + L::kTriggerReg, t.reg);
  }
  const uint32_t msgAt = static_cast<uint32_t>(b.size());
  // Gaps get a record too, since a message's number is nothing but the position of its record.
  for (const Msg& m : msgs) {
    const size_t at = b.size();
    b.resize(at + L::kMessageSize, 0);
    // For a message that was given, an empty subject is still a string in the pool; kNone stands
    // for a gap in the numbering.
    Put32(b, at + L::kMsgSubject, m.set ? addString(m.subject) : L::kNone);
    Put32(b, at + L::kMsgText, m.set ? addString(m.text) : L::kNone);
    // The length is needed because the address bytes in a field mark may be zero, so the closing
    // zero cannot mark the end of the text.
    Put32(b, at + L::kMsgTextLen, static_cast<uint32_t>(m.text.size()));
    Put32(b, at + L::kMsgAttach, m.set && !m.attach.empty() ? addString(m.attach) : L::kNone);
  }
  const uint32_t strAt = static_cast<uint32_t>(b.size());
  // The pool goes in last, when all records have their offsets. The block is then filled up to 160
  // bytes, the least EmailToText accepts behind the SMS part.
  b.insert(b.end(), strings.begin(), strings.end());
  while (b.size() < 160) b.push_back(0);
  // Taken after the filling, so the length covers the padding as well.
  Put32(b, L::kLength, static_cast<uint32_t>(b.size()));
  Put32(b, L::kMarker, kMarker);
  Put32(b, L::kBase, 0);
  Put32(b, L::kRcptBytes, static_cast<uint32_t>(rcpts.size() * L::kRecipientSize));
  // Table positions are stored less kTableOrigin, while the length counts from the start of the
  // block; the table lambda in EmailToText adds the origin back.
  Put32(b, L::kAddrTable, L::kRecipients - L::kTableOrigin);
  // The count sits above the low four bits: three messages are stored as 48.
  Put32(b, L::kMsgCount, static_cast<uint32_t>(msgs.size()) << 4);
  Put32(b, L::kTrigTable, trigAt - L::kTableOrigin);
  Put32(b, L::kTrigBytes, static_cast<uint32_t>(trigs.size() * L::kTriggerSize));
  Put32(b, L::kMsgArea, msgAt - L::kTableOrigin);
  Put32(b, L::kMsgBytes, static_cast<uint32_t>(msgs.size() * L::kMessageSize));
  Put32(b, L::kStrArea, strAt - L::kTableOrigin);
  // The SMS part in front: its length word, the GSM configuration when given.
  const uint32_t smsLen = haveGsm ? static_cast<uint32_t>(GSM_CONFIG_AT + sizeof gsm) : L::kSmsPartMin;
  // The first word is the size of the SMS part and so also the place where the e-mail block
  // begins.
  item->assign(smsLen, 0);
  Put32(*item, 0, smsLen);
  // The signature is what EmailToText looks for before it reads the configuration. The structure
  // is copied as it lies in memory, so a change to GsmConfig changes the item's format.
  if (haveGsm) {
    Put32(*item, 4, GSM_SIGNATURE);
    std::memcpy(item->data() + GSM_CONFIG_AT, &gsm, sizeof gsm);
  }
  item->insert(item->end(), b.begin(), b.end());
  return true;
}

// Checks the SMS part and the block's head first, then prints the sections in a fixed order. *text
// is set at the very end, so a refused item leaves it unchanged.
bool EmailToText(const Bytes& item, std::string* text, std::string* error) {
  const uint32_t sms = Get32(item, 0);
  if (sms < L::kSmsPartMin || sms + 160 > item.size()) {
    *error = "no e-mail settings behind the SMS part";
    return false;
  }
  // A copy that starts at the block, so that the offsets in it can be used as indexes without
  // adding the SMS part's size.
  const Bytes b(item.begin() + sms, item.end());
  const uint32_t len = Get32(b, L::kLength);
  // len becomes the limit for the tables and strings below. It may be smaller than the data, and
  // bytes beyond it are then ignored.
  if (Get32(b, L::kMarker) != kMarker || len > b.size() || len < 153) {
    *error = "the e-mail settings block has no valid marker or length";
    return false;
  }
  const uint32_t base = Get32(b, L::kBase);
  // Turns a stored table position into an index in b. EmailFromText writes a base of 0, but a
  // block with another base is moved accordingly.
  auto table = [&](uint32_t word) { return Get32(b, word) + L::kTableOrigin - base; };
  const uint32_t strAt = table(L::kStrArea);
  // Ends at the zero or at len, so an offset beyond the block gives an empty string.
  auto str = [&](uint32_t ofs) {
    std::string s;
    for (size_t i = static_cast<size_t>(strAt) + ofs; i < len && b[i]; ++i) s.push_back(static_cast<char>(b[i]));
    return s;
  };
  const uint8_t flags = b[L::kFlags];
  const bool regs = flags & 4;
  // Same choice as textField on the way in: flag 4 decides whether the word is a register or a
  // pool offset.
  auto field = [&](uint32_t at) { return regs ? RegName(Get32(b, at)) : str(Get32(b, at)); };
  std::ostringstream o;
  o << "# E-mail settings (item 21)\n";
  // Without room for the structure or without the signature no gsm line is printed, and the text
  // then makes an item with the minimal SMS part.
  if (sms >= GSM_CONFIG_AT + sizeof(GsmConfig) && Get32(item, 4) == GSM_SIGNATURE) {
    GsmConfig g;
    std::memcpy(&g, item.data() + GSM_CONFIG_AT, sizeof g);
    // strnlen allows for a field filled to its last byte with no closing zero. Within this block
    // the name hides the outer str, which reads the pool.
    auto str = [](const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); };
    // Indexed by the two top bits of flagsA. The parser never sets both; such a value prints as
    // command.
    static const char* const kModes[4] = {"command", "dial", "answer", "command"};
    o << "gsm" << ((g.enable & 1) ? " enable" : "") << ((g.enable & 4) ? " external" : "")
      << ((g.flagsB & 1) ? " csd" : "") << ((g.flagsB & 2) ? " timed-answer" : "")
      << " modem=" << ((g.enable & 2) ? "telit" : "enfora") << " port=" << int(g.port)
      << " mode=" << kModes[g.flagsA >> 6] << " dial=" << ((g.flagsA & 2) ? "atdt" : "atdp")
      << " active=" << ((g.flagsA >> 1) & 3) << "\n";
    o << "gsm pad-block=" << g.padBlk << " pad-timeout=" << g.padTo << " pad-command=" << int(g.padCmd)
      << " pad-forward=" << int(g.padFwd) << " pad-source=" << g.padSrc << "\n";
    const std::pair<const char*, std::string> texts[] = {
        {"phone", str(g.phone, sizeof g.phone)},       {"destination", str(g.destination, sizeof g.destination)},
        {"apn", str(g.apn, sizeof g.apn)},             {"user", str(g.user, sizeof g.user)},
        {"password", str(g.password, sizeof g.password)}, {"pin", str(g.simPin, sizeof g.simPin)},
        {"puk", str(g.simPuk, sizeof g.simPuk)},       {"sms-centre", str(g.smsCentre, sizeof g.smsCentre)},
        {"operator", str(g.operatorName, sizeof g.operatorName)}};
    // Empty texts are left out; the parser starts from a zeroed structure, so they come back
    // empty.
    for (const auto& [k, v] : texts)
      if (!v.empty()) o << "gsm " << k << "=" << Quote(v) << "\n";
    const std::pair<const char*, uint32_t> regs[] = {{"operator-reg", g.operatorReg}, {"status", g.statusReg},
                                                     {"hold", g.holdReg}, {"hold-time", g.holdTimeReg},
                                                     {"sms-release", g.smsReleaseReg}};
    // Register 0 stands for not given here, so it is not printed.
    for (const auto& [k, v] : regs)
      if (v) o << "gsm " << k << "=" << RegName(v) << "\n";
  }
  if (flags & 4) o << "registers\n";
  if (flags & 1) o << "modem\n";
  if (flags & 2) {
    o << "server name=" << (regs ? RegName(Get32(b, L::kServer)) : str(Get32(b, L::kServer)));
    const uint32_t dns = Get32(b, L::kDnsServer);
    // The word is 0 when no dns= was given.
    if (dns) o << " dns=" << (regs ? RegName(dns) : IpText(dns));
    o << "\n";
  } else {
    o << "server " << (regs ? RegName(Get32(b, L::kServer)) : IpText(Get32(b, L::kServer))) << "\n";
  }
  // Low byte first: DD 09 is 0x09DD, which is 2525.
  o << "port " << (b[L::kPort] | b[L::kPort + 1] << 8) << "\n";
  static const char* const kSec[3] = {"starttls", "always", "never"};
  // Values above 2 are printed as never, which keeps the index inside the table.
  o << "security " << kSec[b[L::kSecurity] < 2 ? b[L::kSecurity] : 2] << "\n";
  if (Get32(b, L::kStatusReg)) o << "status " << RegName(Get32(b, L::kStatusReg)) << "\n";
  o << "host " << field(L::kHost) << "\n";
  if (Get32(b, L::kUser) != L::kNone && b[L::kUserLen]) {
    o << "user " << field(L::kUser) << "\n";
    o << "password " << field(L::kPass) << "\n";
  }
  o << "from " << field(L::kSender) << "\n";
  // The shift binds tighter than the mask, so this is (word >> 4) & 0xFFFF: 48 gives three
  // messages.
  const uint32_t msgAt = table(L::kMsgArea), msgs = Get32(b, L::kMsgCount) >> 4 & 0xFFFF;
  // A record that would pass the end of the block ends the loop, so a count that is too large
  // shortens the list instead of failing.
  for (uint32_t m = 0; m < msgs && msgAt + (m + 1) * L::kMessageSize <= len; ++m) {
    const uint32_t at = msgAt + m * L::kMessageSize;
    // Gaps are skipped while m keeps counting, so the messages keep their numbers.
    if (Get32(b, at + L::kMsgText) == L::kNone) continue;
    const uint32_t t0 = strAt + Get32(b, at + L::kMsgText), tl = Get32(b, at + L::kMsgTextLen);
    std::string t;
    // Runs by the stored length, not to a zero, because the address in a field mark may contain
    // zero bytes.
    for (uint32_t i = t0; i < t0 + tl && i < len;) {
      // A mark with fewer than six bytes left in the block is copied as an ordinary character.
      if (b[i] == L::kFieldMark && i + 6 <= len) {
        static const char* const kFmt[4] = {"", ":hex", ":bit", ":int32"};
        // The format code is the index here, so kFmt must stay in the order of the codes that
        // TextWithFields writes. A code above 3 prints no format, which reads back as decimal.
        t += "{" + RegName(Get32(b, i + 1)) + (b[i + 5] < 4 ? kFmt[b[i + 5]] : "") + "}";
        i += 6;
      } else {
        t.push_back(static_cast<char>(b[i++]));
      }
    }
    o << "message " << m << " subject=" << Quote(str(Get32(b, at + L::kMsgSubject))) << " text=" << Quote(t);
    if (Get32(b, at + L::kMsgAttach) != L::kNone) o << " attach=" << Quote(str(Get32(b, at + L::kMsgAttach)));
    o << "\n";
  }
  // The head stores the table's size in bytes, not its number of records.
  const uint32_t rcpts = Get32(b, L::kRcptBytes) / L::kRecipientSize;
  for (uint32_t r = 0; r < rcpts; ++r) {
    const uint32_t at = L::kRecipients + r * L::kRecipientSize;
    if (at + L::kRecipientSize > len) break;
    // A length of zero means the first word is a register. The int cast makes the stream print the
    // byte as a number, not as a character.
    o << "to " << int(b[at + L::kRecipientMsg]) << " "
      << (Get32(b, at + 4) ? str(Get32(b, at)) : RegName(Get32(b, at))) << "\n";
  }
  const uint32_t trigAt = table(L::kTrigTable), trigs = Get32(b, L::kTrigBytes) / L::kTriggerSize;
  for (uint32_t t = 0; t < trigs && trigAt + (t + 1) * L::kTriggerSize <= len; ++t) {
    const uint32_t at = trigAt + t * L::kTriggerSize;
    o << "trigger " << RegName(Get32(b, at + L::kTriggerReg)) << " message=" << int(b[at + L::kTriggerMsg]) << "\n";
  }
  *text = o.str();
  return true;
}

}  // namespace blocks
