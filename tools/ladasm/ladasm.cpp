/*
 * Translates ladder text into 16-bit words and back, and packs words into a block with a length
 * and a CRC. LadAsm_Assemble emits words line by line, steered by the signature string of each
 * instruction, and fills in label distances once the whole text is read. LadAsm_Disassemble prints
 * what Ladder_Decode finds in a form the assembler reads, and LadAsm_ExplainStop uses both
 * directions to find the instruction at a stop position. The compact or full form changes how wide
 * operands are, so words must always travel with the flag they were assembled under.
 */
#include "tools/ladasm/ladasm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <bit>
#include <initializer_list>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ladder/instructions.h"

namespace {

// What one compact bit word (and a contact word) reaches.
const std::string kCompactBits = ".compact bit words reach %I, %Q, %S, %IG, %QG and the bits of %R1..%R2048, not %M or %T";

// The cast to unsigned char matters: toupper is undefined for negative char values, which bytes
// above 127 can be.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads an integer, or the bit pattern of a float (f:) or double (d:): "f:1.0" gives 0x3F800000.
// Base 0 lets the text choose its radix, so "0x10" is 16 and "010" is octal 8. When it returns
// false, v is untouched, which lets callers try the text as an address next.
bool ParseNumber(const std::string& t, int64_t& v) {
  if (t.empty()) return false;
  char* end = nullptr;
  if (t.rfind("f:", 0) == 0) {
    const float f = std::strtof(t.c_str() + 2, &end);
    if (*end) return false;
    v = std::bit_cast<uint32_t>(f);
    return true;
  }
  if (t.rfind("d:", 0) == 0) {
    const double d = std::strtod(t.c_str() + 2, &end);
    if (*end) return false;
    v = static_cast<int64_t>(std::bit_cast<uint64_t>(d));
    return true;
  }
  errno = 0;
  const long long x = std::strtoll(t.c_str(), &end, 0);
  // Text that is no number at all also enters this branch and is refused by the second end test. A
  // minus sign must be refused first, because strtoull accepts one and wraps the value.
  if (*end || errno == ERANGE) {
    // 64-bit constants above the signed range (0x8000000000000000 and up) are their bits.
    if (t[0] == '-') return false;
    // strtoull sets errno only on failure, so the ERANGE left by strtoll has to be cleared or a
    // good value would be refused.
    errno = 0;
    const unsigned long long u = std::strtoull(t.c_str(), &end, 0);
    if (*end || errno == ERANGE) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  v = x;
  return true;
}

// Splits operands at commas outside quotes.
std::vector<std::string> SplitOperands(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool q = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' && (i == 0 || s[i - 1] != '\\')) q = !q;
    if (c == ',' && !q) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last operand has no comma behind it and is added here. A trailing comma therefore yields
  // an empty last operand, which counts as an operand.
  out.push_back(cur);
  for (auto& o : out) {
    size_t a = o.find_first_not_of(" \t"), b = o.find_last_not_of(" \t");
    o = a == std::string::npos ? "" : o.substr(a, b - a + 1);
  }
  // An instruction without operands must give a count of zero, not one empty operand, or the count
  // check against the signature would fail.
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

// Takes the text between the quotes and resolves \n, \0 and \xHH; any other escaped character
// stands for itself, which covers \" and \\. The result may contain zero bytes, so its length
// comes from size(), not from a terminator.
bool ParseString(const std::string& t, std::string& out) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    // The bound keeps the closing quote from being taken as the escaped character.
    if (c == '\\' && i + 2 < t.size()) {
      const char e = t[++i];
      if (e == 'n') c = '\n';
      else if (e == '0') c = 0;
      else if (e == 'x' && i + 2 < t.size()) {
        c = static_cast<char>(std::strtol(t.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else c = e;
    }
    out += c;
  }
  return true;
}

// Pads with zero bytes and packs two characters a word, the first in the low byte: "ABC" padded to
// 4 becomes 0x4241, 0x0043. The loop steps by two, so callers pass an even length.
void PutBytes(std::vector<uint16_t>& w, const std::string& bytes, size_t padded) {
  std::string b = bytes;
  b.resize(padded, '\0');
  for (size_t i = 0; i < padded; i += 2)
    w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8)));
}

// The named areas: first bit address, bits per unit, units.
struct Area {
  const char* name;
  uint32_t base;
  uint32_t unit;
  uint32_t count;
};
// The ranges do not overlap, so an address has at most one name. %R ends where %T begins: 32768 +
// 16 * 50240 is 0xCC400. System registers are missing here because they lie in two separate
// ranges, which LadAsm_Address and LadAsm_Name handle themselves.
constexpr Area kAreas[] = {
    {"IG", 1024, 1, 256},   {"QG", 1280, 1, 256},    {"S", 1536, 1, 256},     {"AIG", 2048, 16, 32},
    {"AQG", 2560, 16, 32},  {"I", 8192, 1, 2048},    {"Q", 10240, 1, 2048},   {"AI", 16384, 16, 512},
    {"AQ", 24576, 16, 512}, {"R", 32768, 16, 50240}, {"T", 0xCC400, 1, 16384}, {"M", 0xD0400, 1, 16384},
};

// Full-form references to %T, %M and the upper system registers travel through windows.
constexpr uint32_t kTWindow = 0x10008000, kMWindow = 0x1001C000, kSrWindow = 0x10030000;

// The operand text of a decoded reference: its name when the name assembles back to
// the same words, else the raw address.
std::string OperandName(uint32_t encoded, bool compact) {
  // In the full form an address inside a window is first moved back to its area: 0x10008005
  // becomes 0xCC405, which is named %T6. The compact form has no windows, so the value is looked
  // up as it is.
  uint32_t adr = encoded;
  if (!compact) {
    if (encoded >= kTWindow && encoded < kTWindow + 0x4000) adr = encoded - kTWindow + 0xCC400;
    else if (encoded >= kMWindow && encoded < kMWindow + 0x4000) adr = encoded - kMWindow + 0xD0400;
    else if (encoded >= kSrWindow && encoded < kSrWindow + 0x1000) adr = encoded - kSrWindow + 0xD4400;
    else if (encoded >= 0xCC400 && encoded < 0xD5400) adr = UINT32_MAX;  // raw only: a name would take the window
  }
  // UINT32_MAX marks an address that must stay raw. Naming 0xCC400 as %T1 in the full form would
  // make the assembler write 0x10008000 instead.
  std::string name = adr == UINT32_MAX ? "" : LadAsm_Name(adr);
  if (name.empty()) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "@0x%X", encoded);
    name = buf;
  }
  return name;
}

// A label reference whose distance is still zero in the word list. It is resolved after the last
// line, since the label may be defined further down.
struct Fixup {
  size_t at;      // first word of the distance
  size_t base;    // word the distance counts from
  int kind;       // 'J', 'U', 'E'
  std::string label;
  // Lets an error found after the last line still name the line of the reference.
  int line;
};

}  // namespace

// CRC-16 with the Modbus parameters: reflected polynomial 0xA001, start value 0xFFFF, no final
// inversion. Empty data gives 0xFFFF.
uint16_t LadAsm_Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// Turns "@number" into that raw bit address, or "%area number" into the address of a unit counted
// from 1, ignoring case. %I3 is 8192 + 2 = 8194 and %R2 is 32768 + 16 = 32784. The result is a
// plain address; moving it into a window is left to LadAsm_Assemble. On failure a is not written.
bool LadAsm_Address(std::string_view name, uint32_t& a) {
  std::string n = Upper(std::string(name));
  if (n.size() > 1 && n[0] == '@') {
    int64_t v;
    if (!ParseNumber(n.substr(1), v) || v < 0 || v > 0xFFFFFFFFll) return false;
    a = static_cast<uint32_t>(v);
    return true;
  }
  if (n.size() < 2 || n[0] != '%') return false;
  size_t i = 1;
  while (i < n.size() && std::isalpha(static_cast<unsigned char>(n[i]))) ++i;
  const std::string area = n.substr(1, i - 1);
  int64_t num;
  if (!ParseNumber(n.substr(i), num) || num < 1) return false;
  const uint32_t k = static_cast<uint32_t>(num - 1);
  // The first 192 system registers start at 3072, the rest at 0xD4400: %SR192 is 3072 + 16 * 191 =
  // 6128, and %SR193 is 0xD4400.
  if (area == "SR") {
    if (k >= 448) return false;
    a = k < 192 ? 3072 + 16 * k : 0xD4400 + 16 * (k - 192);
    return true;
  }
  for (const auto& ar : kAreas) {
    if (area == ar.name) {
      if (k >= ar.count) return false;
      a = ar.base + ar.unit * k;
      return true;
    }
  }
  return false;
}

// The inverse of LadAsm_Address for named areas. Only the first bit of a unit has a name: 32784
// gives %R2, while 32785 gives an empty string, which tells OperandName to print the raw address.
std::string LadAsm_Name(uint32_t a) {
  char buf[24];
  if (a >= 3072 && a < 3072 + 16 * 192 && (a - 3072) % 16 == 0) {
    std::snprintf(buf, sizeof buf, "%%SR%u", (a - 3072) / 16 + 1);
    return buf;
  }
  if (a >= 0xD4400 && a < 0xD4400 + 16 * 256 && (a - 0xD4400) % 16 == 0) {
    std::snprintf(buf, sizeof buf, "%%SR%u", (a - 0xD4400) / 16 + 193);
    return buf;
  }
  for (const auto& ar : kAreas) {
    if (a < ar.base || a >= ar.base + ar.unit * ar.count || (a - ar.base) % ar.unit) continue;
    std::snprintf(buf, sizeof buf, "%%%s%u", ar.name, (a - ar.base) / ar.unit + 1);
    return buf;
  }
  return "";
}

std::vector<LadAsmMnemonic> LadAsm_Mnemonics() {
  std::vector<LadAsmMnemonic> out;
  for (const LadderOp& o : Ladder_Ops()) out.push_back({o.name, o.op, o.sub, o.sig});
  return out;
}

// Shows one word per signature letter, joined by commas, so "RK" reads "reg, k16". The letters are
// the ones LadAsm_Assemble switches on; a new letter needs a case in both places, or it shows as
// "?" here and is refused there.
std::string LadAsm_OperandText(const char* sig) {
  std::string out;
  for (const char* s = sig; *s; ++s) {
    const char* word = nullptr;
    switch (*s) {
      case 'R': word = "reg"; break;
      case 'B': word = "bit"; break;
      case 'K': word = "k16"; break;
      case 'D': word = "k32"; break;
      case 'Q': word = "k64"; break;
      case 'J': word = "label"; break;
      case 'U': word = "fwd-label"; break;
      case 'E': word = "far-label"; break;
      case 'N': continue;  // the count is the literal's length
      case 'L': word = "\"text\""; break;
      case 'F': word = "\"format\""; break;
      case 'W': word = "k16 or reg"; break;
      case 'V': word = "k10 or reg"; break;
      case 'Z': word = "length"; break;
      case 'Y': word = "k8"; break;
      case 'X': word = "count"; break;
      case 'A': word = "reg32"; break;
      case 'O': word = "k16 or reg32"; break;
      default: word = "?"; break;
    }
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

// Drops the 8 header bytes (CRC and length) that LadAsm_Block puts in front, leaving the words and
// the trailer.
std::vector<uint8_t> LadAsm_Payload(const LadAsmResult& program) {
  const std::vector<uint8_t> block = LadAsm_Block(program.words, program.compact, program.features);
  return std::vector<uint8_t>(block.begin() + 8, block.end());
}

// The folder test comes first because opening a folder for reading succeeds and only the read
// would fail, with a less clear message. An empty file is a success with empty bytes; *error is
// written only on failure.
bool LadAsm_ReadFile(const std::string& path, std::string* bytes, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a file";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bytes->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the call before any data arrives; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // The message is made before close, which may itself change errno. The bytes read so far stay
    // in *bytes.
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool LadAsm_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a file";
    return false;
  }
  // O_TRUNC empties an existing file at once, so a failure further down leaves it incomplete. The
  // mode applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than offered, so done advances by what was taken and the loop
    // offers the rest.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result decides success too.
  if (::close(fd) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Reads the text line by line and appends words to res.words, noting where each label stands.
// Label operands are written as zeros and patched in a final loop. The first error ends the work,
// and the result then still holds the words made so far, so callers must test ok before using
// them.
LadAsmResult LadAsm_Assemble(std::string_view text) {
  LadAsmResult res;
  std::map<std::string, size_t> labels;
  std::vector<Fixup> fixups;
  auto& w = res.words;
  int lineNo = 0;
  // Captures by reference, so the message carries the current lineNo; the label loop at the end
  // sets lineNo back to the line of the reference for this reason.
  auto fail = [&](const std::string& what) {
    res.ok = false;
    res.error = "line " + std::to_string(lineNo) + ": " + what;
    return res;
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    // Strip comments outside strings.
    {
      // This runs before the split into statements, so a ';' inside a comment starts none.
      bool q = false;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) q = !q;
        if (line[i] == '#' && !q) {
          line.resize(i);
          break;
        }
      }
    }
    // Statements separated by ';' outside strings.
    std::vector<std::string> stmts;
    {
      std::string cur;
      bool q = false;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) q = !q;
        if (line[i] == ';' && !q) {
          stmts.push_back(cur);
          cur.clear();
        } else {
          cur += line[i];
        }
      }
      stmts.push_back(cur);
    }
    for (std::string st : stmts) {
      size_t a = st.find_first_not_of(" \t\r");
      if (a == std::string::npos) continue;
      st = st.substr(a);
      // Labels.
      for (;;) {
        size_t colon = st.find(':');
        size_t sp = st.find_first_of(" \t\"");
        // A colon makes a label only if no space, tab or quote comes before it, so colons inside
        // operands or texts are left alone. The loop accepts several labels in a row: in "A: B:
        // END" both mark the same word.
        if (colon == std::string::npos || (sp != std::string::npos && sp < colon) || st.rfind("f:", 0) == 0 ||
            st.rfind("d:", 0) == 0)
          break;
        const std::string name = st.substr(0, colon);
        if (name.empty()) return fail("empty label");
        if (labels.count(name)) return fail("label defined twice: " + name);
        // A label is the index of the next word to be emitted; behind the last instruction it
        // equals the word count. Names keep their case, unlike mnemonics.
        labels[name] = w.size();
        st = st.substr(colon + 1);
        a = st.find_first_not_of(" \t\r");
        st = a == std::string::npos ? "" : st.substr(a);
      }
      if (st.empty()) continue;
      size_t sp = st.find_first_of(" \t");
      const std::string mn = Upper(st.substr(0, sp));
      const std::vector<std::string> ops = SplitOperands(sp == std::string::npos ? "" : st.substr(sp + 1));
      if (mn == ".COMPACT" || mn == ".FULL") {
        // Operand widths depend on the form, so words already emitted could not be changed to fit
        // a later choice.
        if (!w.empty()) return fail("operand form must be chosen before the first word");
        res.compact = mn == ".COMPACT";
        continue;
      }
      if (mn == ".PROTOCOLS") {
        // Only a feature bit, no words: LadAsm_Payload passes it on to the trailer.
        res.features |= 1;
        continue;
      }
      if (mn == ".WORD") {
        for (const auto& o : ops) {
          int64_t v;
          if (!ParseNumber(o, v)) return fail("bad number: " + o);
          // Keeps the low 16 bits, so -1 becomes 0xFFFF.
          w.push_back(static_cast<uint16_t>(v));
        }
        continue;
      }
      std::string name = mn;
      // A contact is one word that is the bit address itself: C %I1 is 0x2000. Words below 0x400
      // are read as operation codes, so a contact cannot lie there.
      if (mn == "C") {
        uint32_t adr;
        if (ops.size() != 1 || !LadAsm_Address(ops[0], adr)) return fail("contact needs one bit name");
        if (adr < 0x400) return fail("contact bit below 0x400: " + ops[0]);
        if (adr <= 0xFFFF) {
          w.push_back(static_cast<uint16_t>(adr));
          continue;
        }
        // Beyond a contact word's reach: the contact with an operand reaches it in the full form.
        if (res.compact)
          return fail("contact bit outside 0x400..0xFFFF: C " + ops[0] + " cannot be encoded in a .compact program (" +
                      kCompactBits + "); write .full as the first line and C " + ops[0] +
                      " becomes CONT " + ops[0]);
        // The operand list stays as typed and is encoded under the CONT signature: in the full
        // form C %T1 becomes CONT %T1.
        name = "CONT";
      }
      const LadderOp* info = Ladder_OpNamed(name);
      if (!info) return fail("unknown mnemonic: " + mn);
      std::vector<std::string> modemOps;
      // The second operand selects one of two signatures. Left-out operands are filled in so that
      // the count check below fits: `a, 1, b` becomes `a, 1, b, 0, ""`, and `a, 1, b, "x"` becomes
      // `a, 1, b, 0, "x"`.
      if (name == "TALKMODEM" && ops.size() >= 2 && (ops[1] == "0" || ops[1] == "1")) {
        // Operation 0: [text]; operation 1: [flags,] [text].
        info = Ladder_ModemOp(ops[1] == "1" ? 1 : 0);
        modemOps = ops;
        const bool text = modemOps.size() > 3 && !modemOps.back().empty() && modemOps.back()[0] == '"';
        if (!text) modemOps.push_back("\"\"");
        if (info == Ladder_ModemOp(1) && modemOps.size() == 4) modemOps.insert(modemOps.begin() + 3, "0");
      }
      const std::vector<std::string>& args = modemOps.empty() ? ops : modemOps;
      const std::string sig = info->sig;
      // 'N' stands for a count taken from the text's length, so the source gives no operand for
      // it.
      if (args.size() != sig.size() - (sig.find('N') != std::string::npos ? 1 : 0))
        return fail(mn + " takes " + std::to_string(sig.size()) + " operands");
      w.push_back(info->op);
      // A negative sub means the instruction has no second code word.
      if (info->sub >= 0) w.push_back(static_cast<uint16_t>(info->sub));
      size_t oi = 0;
      size_t countAt = SIZE_MAX;
      bool highByte = false;
      for (char s : sig) {
        if (s == 'N') {
          // Reserves the word for the count; 'L' fills it in, so 'N' has to come before 'L' in a
          // signature.
          countAt = w.size();
          w.push_back(0);
          continue;
        }
        const std::string& o = args[oi++];
        switch (s) {
          case 'R':
          case 'B':
          case 'V': {
            uint32_t adr;
            int64_t lit;
            // Numbers below 1024 and addresses from 1024 up share one operand: the value alone
            // tells them apart when the words are decoded. In the full form the literal gets a
            // zero high word to keep the two-word width.
            if (s == 'V' && ParseNumber(o, lit)) {
              if (lit < 0 || lit >= 1024) return fail("value operand outside 0..1023: " + o);
              w.push_back(static_cast<uint16_t>(lit));
              if (!res.compact) w.push_back(0);
              break;
            }
            if (!LadAsm_Address(o, adr)) return fail("bad register: " + o);
            const bool raw = o[0] == '@';
            if (res.compact) {
              if (s == 'B') {
                if (adr > 0xFFFF)
                  return fail("bit operand beyond the compact range: " + o + " (" + kCompactBits +
                              "; write .full as the first line to reach every bit)");
                w.push_back(static_cast<uint16_t>(adr));
              } else if (adr <= 0xFFFF && adr != 0x06F0 && adr != 0x06F1) {
                // 0x06F0 and 0x06F1 are the prefixes of the longer forms below, so a register
                // address equal to either cannot be written as a single word.
                w.push_back(static_cast<uint16_t>(adr));
              } else if (adr >= 0xFC00 + 0x400 && adr - 0xFC00 - 0x400 <= 0xFFFF) {
                // The prefix covers addresses 0x10000 to 0x1FFFF, with the offset from 0x10000 in
                // the second word: %R2049 is 0x10000 and becomes 0x06F0, 0x0000.
                w.push_back(0x06F0);
                w.push_back(static_cast<uint16_t>(adr - 0xFC00 - 0x400));
              } else if (adr >= 0x1FC00 + 0x400 && adr - 0x1FC00 - 0x400 <= 0xFFFF) {
                // The same for 0x20000 to 0x2FFFF: %R6145 is 0x20000 and becomes 0x06F1, 0x0000.
                // The last whole register in reach is %R10240.
                w.push_back(0x06F1);
                w.push_back(static_cast<uint16_t>(adr - 0x1FC00 - 0x400));
              } else {
                return fail("register beyond the compact range: " + o);
              }
            } else {
              uint32_t r = adr;
              // Named %T, %M and upper system registers go through their windows.
              if (!raw) {
                if (adr >= 0xCC400 && adr < 0xD0400) r = adr - 0xCC400 + 0x10008000;
                else if (adr >= 0xD0400 && adr < 0xD4400) r = adr - 0xD0400 + 0x1001C000;
                else if (adr >= 0xD4400 && adr < 0xD5400) r = adr - 0xD4400 + 0x10030000;
              }
              // Low word first: %T2 is 0xCC401, goes through its window as 0x10008001 and is
              // stored as 0x8001, 0x1000.
              w.push_back(static_cast<uint16_t>(r));
              w.push_back(static_cast<uint16_t>(r >> 16));
            }
            break;
          }
          // One word in both forms, and the word does not record which kind was written: %R1 and
          // 32768 both give 0x8000. The disassembler prints the number.
          case 'W': {
            int64_t v;
            uint32_t adr;
            if (ParseNumber(o, v)) {
              w.push_back(static_cast<uint16_t>(v));
            } else if (LadAsm_Address(o, adr) && adr <= 0xFFFF) {
              w.push_back(static_cast<uint16_t>(adr));
            } else {
              return fail("bad word operand: " + o);
            }
            break;
          }
          case 'A':
          case 'O': {
            // A 32-bit bit address; for 'O' a number is a constant, marked in the top byte.
            int64_t v;
            uint32_t r;
            if (ParseNumber(o, v)) {
              if (s == 'O' && (v < 0 || v > 0xFFFF)) return fail("constant outside 0..65535: " + o);
              if (v < 0 || v > 0xFFFFFFFFll) return fail("bad reference: " + o);
              // The constant 7 becomes 0xFF000007, stored as 0x0007, 0xFF00.
              r = s == 'O' ? 0xFF000000u | static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            } else if (LadAsm_Address(o, r)) {
              if (o[0] != '@') {
                if (r >= 0xCC400 && r < 0xD0400) r = r - 0xCC400 + 0x10008000;
                else if (r >= 0xD0400 && r < 0xD4400) r = r - 0xD0400 + 0x1001C000;
                else if (r >= 0xD4400 && r < 0xD5400) r = r - 0xD4400 + 0x10030000;
              }
            } else {
              return fail("bad register: " + o);
            }
            w.push_back(static_cast<uint16_t>(r));
            w.push_back(static_cast<uint16_t>(r >> 16));
            break;
          }
          case 'Z': {
            int64_t v;
            if (!ParseNumber(o, v) || v < 0 || v > 0xFFFF) return fail("bad number: " + o);
            w.push_back(static_cast<uint16_t>(v));
            // The full form gives the length two words; the upper one is zero because the range
            // ends at 0xFFFF.
            if (!res.compact) w.push_back(0);
            break;
          }
          case 'Y': {
            int64_t v;
            if (!ParseNumber(o, v) || v < 0 || v > 0xFF) return fail("byte operand outside 0..255: " + o);
            // Two byte operands share a word, the first in the low half: 1, 2 gives 0x0201. The
            // second is merged into the last word emitted, so the letters of a pair must stand
            // side by side in the signature.
            if (highByte)
              w.back() = static_cast<uint16_t>(w.back() | (v << 8));
            else
              w.push_back(static_cast<uint16_t>(v));
            highByte = !highByte;
            break;
          }
          case 'X': {
            int64_t v;
            if (!ParseNumber(o, v) || v < 0 || v > 0xFFFF) return fail("bad forwarding-table count: " + o);
            w.push_back(0x3FF);
            w.push_back(3);
            w.push_back(static_cast<uint16_t>(v));
            break;
          }
          case 'K':
          case 'D':
          case 'Q': {
            int64_t v;
            if (!ParseNumber(o, v)) return fail("bad immediate: " + o);
            if (s == 'K' && Ladder_FlaggedCount(info)) {
              // The engine reads the bit operand only with this mark; a count given with it keeps it.
              if (v < 0 || v > 0xFFFF) return fail(mn + ": word count outside 0..32767: " + o);
              v |= 0x8000;
            }
            const int n = s == 'K' ? 1 : s == 'D' ? 2 : 4;
            // Low word first, with bits above the width dropped: f:1.0 as 'D' gives 0x0000,
            // 0x3F80, and -1 as 'K' gives 0xFFFF.
            for (int k = 0; k < n; ++k) w.push_back(static_cast<uint16_t>(static_cast<uint64_t>(v) >> (16 * k)));
            break;
          }
          case 'J':
          case 'U':
          case 'E': {
            const size_t at = w.size();
            const size_t n = s == 'E' ? 2 : 1;
            int64_t v;
            // A number is taken as the distance itself, which is how the disassembler prints
            // jumps. Anything else is a label, even one already defined, and waits for the final
            // loop.
            if (ParseNumber(o, v)) {
              for (size_t k = 0; k < n; ++k) w.push_back(static_cast<uint16_t>(static_cast<uint64_t>(v) >> (16 * k)));
            } else {
              for (size_t k = 0; k < n; ++k) w.push_back(0);
              fixups.push_back({at, at + n, s, o, lineNo});
            }
            break;
          }
          case 'L':
          case 'F': {
            std::string bytes;
            if (!ParseString(o, bytes)) return fail("string expected: " + o);
            if (s == 'F') {
              // At most 19 characters in 20 bytes leaves at least one zero byte at the end.
              if (bytes.size() > 19) return fail("format longer than 19 characters");
              PutBytes(w, bytes, 20);
            } else {
              if (countAt == SIZE_MAX || bytes.size() > 0xFFFF) return fail("literal without count");
              // The count is the true length without padding: three bytes store 3 and take two
              // words.
              w[countAt] = static_cast<uint16_t>(bytes.size());
              PutBytes(w, bytes, (bytes.size() + 1) / 2 * 2);
            }
            break;
          }
          default:
            return fail("internal: signature");
        }
      }
    }
    if (nl == text.size()) break;
  }
  for (const auto& f : fixups) {
    auto it = labels.find(f.label);
    lineNo = f.line;
    if (it == labels.end()) return fail("unknown label: " + f.label);
    // Distances count from the word behind the distance field. With the field in word 11 and the
    // label at word 5, the base is 12 and d is -7, stored as 0xFFF9.
    const int64_t d = static_cast<int64_t>(it->second) - static_cast<int64_t>(f.base);
    // 'U' is an unsigned distance, so it cannot go back but reaches 65535 words; 'J' is signed and
    // reaches half as far.
    if (f.kind == 'U' && (d < 0 || d > 0xFFFF)) return fail("skip must go forward: " + f.label);
    if (f.kind == 'J' && (d < -32768 || d > 32767)) return fail("jump too far: " + f.label);
    w[f.at] = static_cast<uint16_t>(d);
    // The far form keeps the upper half as well; for -7 that is 0xFFFF, so the sign survives.
    if (f.kind == 'E') w[f.at + 1] = static_cast<uint16_t>(static_cast<uint64_t>(d) >> 16);
  }
  res.ok = true;
  return res;
}
namespace {

// The text of a decoded operand, as the assembler reads it back.
std::string OperandText(const LadderOperand& o, bool compact) {
  char buf[64];
  switch (o.form) {
    case 'R':
    case 'B':
    case 'V':
      // Mirrors the assembler's rule for 'V': below 1024 it is a literal, from there on an
      // address.
      if (o.form == 'V' && o.value < 1024) return std::to_string(o.value);
      return OperandName(static_cast<uint32_t>(o.value), compact);
    // The cast restores the sign: 65529 is printed as -7.
    case 'J': return std::to_string(static_cast<int16_t>(o.value));
    case 'A':
    case 'O':
      if (o.form == 'O' && (o.value >> 24)) return std::to_string(o.value & 0xFFFF);
      // These references are 32 bits wide in either form and use the windows, so they are always
      // named by the rules of the full form.
      return OperandName(static_cast<uint32_t>(o.value), false);
    case 'E': return std::to_string(static_cast<int32_t>(o.value));
    case 'Q':
      // Hex shows the full bit pattern; values above the signed range are read back through the
      // unsigned path of ParseNumber.
      std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(o.value));
      return buf;
    case 'L':
    case 'F': {
      std::string text = "\"";
      for (size_t k = 0; k < o.len; ++k) {
        const uint8_t c = o.bytes[k];
        if (c == '"' || c == '\\') {
          text += '\\';
          text += static_cast<char>(c);
        } else if (c >= 32 && c < 127 && c != '#' && c != ';') {
          text += static_cast<char>(c);
        } else {
          // '#' and ';' are written as \x23 and \x3B too, so a printed text never contains the
          // marks for comments and statement ends.
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          text += buf;
        }
      }
      return text + "\"";
    }
    default: return std::to_string(o.value);  // K, W, U, Y, X, Z, D: numbers
  }
}

}  // namespace

// The listing opens with the operand form, because without it the lines would assemble to other
// widths. Jump distances appear as plain numbers, not labels, so inserting or removing a line by
// hand does not adjust the jumps across it.
std::string LadAsm_Disassemble(const uint16_t* words, size_t count, bool compact) {
  std::string out = compact ? ".compact\n" : ".full\n";
  size_t i = 0;
  char buf[64];
  std::vector<LadderOperand> operands;
  while (i < count) {
    const uint16_t op = words[i];
    if (op >= 0x400) {
      // A contact word holds a plain 16-bit address without windows in both forms, hence the fixed
      // true.
      out += "C " + OperandName(op, true) + "\n";
      ++i;
      continue;
    }
    const LadderOp* info = nullptr;
    // The loop depends on the returned index lying beyond i; it is the only thing that moves the
    // walk forward here.
    const size_t next = Ladder_Decode(words, count, i, compact, &info, &operands);
    if (!info) {
      // A word that does not decode is kept as data, so the listing still accounts for it.
      std::snprintf(buf, sizeof buf, ".word %u\n", op);
      out += buf;
    } else {
      out += info->name;
      for (size_t k = 0; k < operands.size(); ++k) out += (k ? ", " : " ") + OperandText(operands[k], compact);
      out += "\n";
    }
    i = next;
  }
  return out;
}

namespace {

// substr stops at the end of s, so a name shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// Returns how many conditions an instruction needs on the stack and by how much it changes the
// depth. A contact gives {0, 1}, a coil {1, -1}; AND takes two and leaves one, so {2, -1}. Names
// must be in upper case, as the comparison is exact.
LadAsmCondition LadAsm_ConditionEffect(std::string_view n) {
  if (OneOf(n, {"C", "CONT", "IXCONT", "PCONT", "SELTEST", "TEST", "TESTD", "EQ1", "RESTORE"})) return {0, 1};
  if (OneOf(n, {"OUT", "OUTN", "SET", "RST", "PTC", "NTC", "IXOUT", "POUT", "DROP", "SELECT", "SCREEN", "JMP",
                "JMPL", "CALL", "CALLL", "RET", "MASK", "MASKD"}))
    return {1, -1};
  if (OneOf(n, {"AND", "OR", "ANDN", "ORN", "NAND", "NOR"})) return {2, -1};
  if (OneOf(n, {"SERPAR", "PARSER"})) return {3, -2};
  // Instructions that replace the top condition. Whole families are matched by prefix, so a new
  // mnemonic that begins with one of these lands here without being listed; check that it really
  // behaves this way.
  if (OneOf(n, {"NOT", "TRUE", "FALSE", "SKIP", "EQ", "NE", "LT", "GT", "LE", "GE", "RANGE", "RANGED", "FRANGE",
                "GTU8", "GEU8", "GTU16", "GEU16", "EQS8", "GTS8", "GES8", "SHL8", "SHR8", "SEQ", "SCMPA", "SCMPB",
                "GSEND", "GSENDC", "GRECV", "GRECVC", "PGSEND", "PGSENDC", "PGRECV", "HBSEND", "HBCHK", "NODEID",
                "RECIPE", "CLKSET", "PCLKSET", "BITARR", "MSHIFT", "MROT", "IMSHIFT", "IMROT", "FLTEMP", "FLCTPL",
                "FLD2F", "FLF2D", "FLDIV", "FLMUL", "FLRHO60", "FLROUND"}) ||
      StartsWith(n, "TALK") || StartsWith(n, "ITALK") || (StartsWith(n, "CO") && n != "CONT") ||
      StartsWith(n, "TON") || StartsWith(n, "TOF") || StartsWith(n, "RTO") || StartsWith(n, "CT") ||
      StartsWith(n, "SCH") || StartsWith(n, "PID") || StartsWith(n, "LR"))
    return {1, 0};
  // A name in none of the groups counts as leaving the stack alone.
  return {0, 0};
}

// Explains a scan stop in words. The position is one more than a word index, and any word of an
// instruction matches: one that fills words 4 and 5 answers to positions 5 and 6.
std::string LadAsm_ExplainStop(const std::vector<uint16_t>& words, bool compact, size_t position) {
  // Walk the instructions in the order they stand (jumps are not followed), keeping the
  // depth the condition stack has when the scan goes straight through.
  const std::string listing = LadAsm_Disassemble(words.data(), words.size(), compact);
  const std::string head = compact ? ".compact\n" : ".full\n";
  size_t at = 0, line = listing.find('\n') + 1;
  int depth = 0;
  char buf[160];
  while (line < listing.size() && at < words.size()) {
    const size_t eol = listing.find('\n', line);
    const std::string text = listing.substr(line, eol - line);
    line = eol + 1;
    // Assembling the single line again yields its length in words. The header must repeat the form
    // of the program, or the operands would get other widths and the walk would drift.
    const LadAsmResult one = LadAsm_Assemble(head + text);
    // A line that does not assemble counts as one word, so the walk still moves on.
    const size_t size = one.ok && !one.words.empty() ? one.words.size() : 1;
    const std::string name = text.substr(0, text.find(' '));
    // Data words are passed over here, so a stop on one reaches the "not a valid instruction"
    // message after the loop.
    if (position >= at + 1 && position < at + 1 + size && name != ".word") {
      const LadAsmCondition c = LadAsm_ConditionEffect(name);
      std::snprintf(buf, sizeof buf, "word %zu is `%s`", at, text.c_str());
      std::string out = buf;
      if (depth < c.need) {
        out += c.need == 1 ? ", which needs a condition on the condition stack (it " +
                                 std::string(c.delta < 0 ? "pops" : "replaces") + " the top one)"
                           : ", which needs " + std::to_string(c.need) + " conditions on the condition stack";
        out += depth == 0 ? ": the condition stack was empty there"
                          : ": the condition stack held only " + std::to_string(depth) + " there";
        out += "; start the rung with a contact (C %S7 is always on)";
      } else if (depth + c.delta > 20 || (c.delta > 0 && depth >= 20)) {
        out += ", which pushes a condition: the condition stack was full there (20 conditions); end each rung "
               "with a coil or DROP";
      } else {
        out += ", an instruction the scan could not complete: the word stack (40 words) held too few or too many "
               "values, an operand lies outside the registers, or the condition stack differed from the order the "
               "words stand in (after a jump)";
      }
      return out;
    }
    const LadAsmCondition c = LadAsm_ConditionEffect(name);
    // Clamped to the 0 to 20 entries of the stack, so an earlier instruction that took too much
    // does not carry a negative depth into later messages.
    depth = std::max(0, std::min(20, depth + c.delta));
    at += size;
  }
  // Position 0 and positions beyond the last word belong to no word and fall through to the final
  // message.
  if (position >= 1 && position - 1 < words.size()) {
    std::snprintf(buf, sizeof buf, "word %zu (%u, 0x%04X) is not a valid instruction", position - 1,
                  words[position - 1], words[position - 1]);
    return buf;
  }
  return "the program ran off its end without END";
}

// The END check is separate because LadAsm_Assemble must also accept fragments, such as the single
// lines LadAsm_ExplainStop feeds it. An assembly error keeps its own message.
LadAsmResult LadAsm_AssembleProgram(std::string_view text) {
  LadAsmResult r = LadAsm_Assemble(text);
  if (r.ok && !Ladder_HasEnd(r.words, r.compact)) {
    r.ok = false;
    r.error = "the program has no END: the scan would run off its end and stop the controller; add END after the last rung";
  }
  return r;
}

// Builds header, words and trailer. The header has the CRC in bytes 0 and 1, zeros in 2 and 3, and
// the payload length in 4 to 7, low byte first. The trailer adds 10 bytes, so a program of one
// word has a payload of 12 bytes and a block of 20.
std::vector<uint8_t> LadAsm_Block(const std::vector<uint16_t>& words, bool compact, uint32_t extra) {
  std::vector<uint8_t> payload;
  for (uint16_t x : words) {
    payload.push_back(static_cast<uint8_t>(x));
    payload.push_back(static_cast<uint8_t>(x >> 8));
  }
  // Trailer: the feature word starts 9 bytes before the end; the last byte is below 254.
  const uint32_t features = (compact ? 0x8000u : 0) | (extra & ~0x8000u);
  // Bit 0x8000 comes from compact alone and is masked out of extra, so the form flag cannot
  // contradict the words. A compact program with .PROTOCOLS has 0x8001, written as 01 80 00 00.
  payload.push_back(0);
  for (int k = 0; k < 4; ++k) payload.push_back(static_cast<uint8_t>(features >> (8 * k)));
  for (int k = 0; k < 5; ++k) payload.push_back(0);
  std::vector<uint8_t> block(8);
  // The CRC covers the trailer too, so it can be taken only once the payload is complete.
  const uint16_t crc = LadAsm_Crc16(payload.data(), payload.size());
  const uint32_t len = static_cast<uint32_t>(payload.size());
  block[0] = static_cast<uint8_t>(crc);
  block[1] = static_cast<uint8_t>(crc >> 8);
  for (int k = 0; k < 4; ++k) block[4 + k] = static_cast<uint8_t>(len >> (8 * k));
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}
