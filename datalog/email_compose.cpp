// The texts of one e-mail: recipients, Base64, the message head with its MIME
// frame and the text, the attachment parts read from the card through the card
// manager's e-mail client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dpram.h"
#include "core/plc_regs.h"
#include "datalog/email_internal.h"
#include "datalog/email_layout.h"
#include "platform/fx_api.h"

namespace L = email_layout;

namespace {

// The composition keeps its place between calls in this shared record: rcptCursor in the recipient
// table, attach and attachPos in the attachment work, chunkLen in the card buffer. Text to send
// goes into g.body with bodyPos at 0, and Email_Stream then sends it out.
EmailConn& g = EtnEmailConn;

constexpr char kBoundary[] = "NextPart_of_Message__";
static_assert(sizeof kBoundary == 22);
constexpr size_t kBodyMax = 65536;  // head and text of one message

// ---------------------------------------------------------------- recipients

bool AddressChar(char c) {
  // Characters outside this set are dropped, not refused, so blanks, angle brackets and line ends
  // never reach an address. The comma stays in.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@' || c == '_' ||
         c == '+' || c == ',' || c == '-' || c == '.';
}

// The address of recipient entry i when it belongs to the message, cleaned.
bool RecipientOf(u32 i, std::string* out) {
  const u32 at = L::kRecipients + i * L::kRecipientSize;
  if (at + L::kRecipientSize > g.blockLen) return false;
  if (g.block[at + L::kRecipientMsg] != g.msg) return false;
  const u32 where = LE_Get32(g.block + at), len = LE_Get32(g.block + at + 4);
  std::string raw;
  // A zero length means the address text lives in controller registers and where is a bit address,
  // so characters lie 8 apart. Otherwise where is an offset for Email_AreaString.
  if (len == 0) {
    for (u32 k = 0; k < 256; ++k) {
      u8 c = 0;
      if (!PlcReg_Get(&c, where + 8 * k, 8) || c == 0) break;
      if (c == ' ' && !raw.empty() && raw.back() == ' ') break;
      raw.push_back(static_cast<char>(c));
    }
  } else {
    raw = Email_AreaString(where, len);
  }
  out->clear();
  for (char c : raw)
    if (AddressChar(c)) out->push_back(c);
  // The longest address accepted is 1380 - 3 - 12 = 1365 characters. An entry with nothing left
  // after cleaning counts as no recipient.
  return !out->empty() && out->size() <= EMAIL_BUF - 3 - 12;
}

// ---------------------------------------------------------------- card requests

u8* Area(u32 ofs) { return dpram.area + ofs; }
constexpr u32 kKind = DPRAM_KIND_EMAIL;
// Layout of the shared data area: file object at 0, count of bytes read at 40, path at 48, read
// buffer at 304. These are offsets into dpram.area, and the requests pass them on as such. The
// asserts below keep the fields from overlapping or running past the end.
constexpr u32 kFile = DPRAM_EMAIL_DATA, kOut = DPRAM_EMAIL_DATA + 40, kPath = DPRAM_EMAIL_DATA + 48,
              kBuf = DPRAM_EMAIL_DATA + 48 + 256;
static_assert(sizeof(FX_FILE) <= 40);
static_assert(48 + 256 + EMAIL_B64_CHUNK <= DPRAM_EMAIL_DATA_SIZE);
enum : u8 { K_OPEN = 3, K_CLOSE = 5, K_READ = 6 };

// The byte at kKind - 2 marks a request and the one at kKind - 1 its answer. They differ while a
// request is pending and match once it is done.
bool Idle() { return *Area(kKind - 2) == *Area(kKind - 1); }
// Call only when Idle() holds, since a pending request would be overwritten. The request byte is
// written last, when kind, result and arguments are in place. With an answer byte of 0 it becomes
// 1, and the mailbox stays busy until the answer byte follows.
void Post(u8 kind, u32 a0, u32 a1, u32 a2, u32 a3) {
  *Area(kKind) = kind;
  *Area(kKind + 1) = 0;
  // The result starts as -2, so a leftover 0 from the previous request cannot pass for success.
  LE_Put16(Area(kKind + 2), static_cast<u16>(-2));
  LE_Put32(Area(kKind + 6), a0);
  LE_Put32(Area(kKind + 10), a1);
  LE_Put32(Area(kKind + 14), a2);
  LE_Put32(Area(kKind + 18), a3);
  *Area(kKind - 2) = static_cast<u8>(*Area(kKind - 1) ^ 1);
}
i16 Result() { return static_cast<i16>(LE_Get16(Area(kKind + 2))); }

// ---------------------------------------------------------------- message record

u32 MsgWord(u32 field) {
  // A message number beyond the table yields kNone, which the callers treat as a missing text,
  // subject or attachment list.
  if (g.msg >= g.msgCount) return L::kNone;
  return LE_Get32(g.block + g.msgAt + g.msg * L::kMessageSize + field);
}

std::string AttachList() {
  const u32 at = MsgWord(L::kMsgAttach);
  return at == L::kNone ? std::string() : Email_AreaString(at, 0);
}

// The next name of the list from attachPos, empty at the end.
std::string NextAttachment() {
  const std::string list = AttachList();
  // Blank names and names of 256 characters or more are skipped, as the path field holds 255 and a
  // terminator. In "a.csv; ;b.csv" attachPos goes 6, 8, 14: the first call returns a.csv, the
  // second passes over the blank and returns b.csv, the third finds 14 past the size of 13 and
  // returns empty.
  while (g.attachPos < list.size()) {
    const size_t end = list.find(';', g.attachPos);
    const size_t stop = end == std::string::npos ? list.size() : end;
    std::string name = list.substr(g.attachPos, stop - g.attachPos);
    g.attachPos = stop + 1;
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty() && name.size() < 256) return name;
  }
  return {};
}

// The message text with its register fields written out.
std::string MessageText() {
  const u32 at = MsgWord(L::kMsgText), len = MsgWord(L::kMsgTextLen);
  std::string out;
  // The sum is made in 64 bits so that a large offset cannot wrap round and pass the check.
  if (at == L::kNone || g.strArea + static_cast<u64>(at) > g.blockLen) return out;
  const u32 start = g.strArea + at;
  const u32 n = std::min<u32>(len, g.blockLen - start);
  const u8* t = g.block + start;
  // Expansion stops at 32768 characters. Email_DotStuff writes at most two characters for each one
  // it gets.
  for (u32 i = 0; i < n && out.size() < kBodyMax / 2;) {
    if (t[i] != L::kFieldMark) {
      out.push_back(static_cast<char>(t[i++]));
      continue;
    }
    // A field takes six bytes: the mark, a four-byte little-endian register address and the
    // format. One cut off by the end of the text ends the message there.
    if (i + 6 > n) break;
    const u32 reg = LE_Get32(t + i + 1);
    const u8 fmt = t[i + 5];
    i += 6;
    char f[32] = {};
    u8 v[4] = {};
    switch (fmt) {
      case L::kBit:
        PlcReg_Get(v, reg, 1);
        std::snprintf(f, sizeof f, "%s", (v[0] & 1) ? " ON" : "OFF");
        break;
      case L::kHex:
        PlcReg_Get(v, reg, 16);
        // Hex has no leading zeros, so 0x00FF prints as "ff". The default format below is signed:
        // 0xFFFF prints as -1.
        std::snprintf(f, sizeof f, "%lx", static_cast<unsigned long>(LE_Get16(v)));
        break;
      case L::kDecimal32:
        PlcReg_Get(v, reg, 32);
        std::snprintf(f, sizeof f, "%ld", static_cast<long>(static_cast<i32>(LE_Get32(v))));
        break;
      default:
        PlcReg_Get(v, reg, 16);
        std::snprintf(f, sizeof f, "%d", static_cast<int>(static_cast<i16>(LE_Get16(v))));
        break;
    }
    out += f;
  }
  return out;
}

// A header value keeps to one line.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace

void Email_RecipientsReset() { g.rcptCursor = 0; }

// Moves the cursor past entries of other messages and returns the next usable address. The
// look-ahead for *more uses its own index, so the cursor stays just behind the returned entry.
// Email_RecipientsReset must come before the first call for a message.
bool Email_NextRecipient(std::string* address, bool* more) {
  while (g.rcptCursor < g.rcptCount) {
    const u32 i = g.rcptCursor++;
    if (RecipientOf(i, address)) {
      std::string dummy;
      bool left = false;
      for (u32 k = g.rcptCursor; k < g.rcptCount && !left; ++k) left = RecipientOf(k, &dummy);
      *more = left;
      return true;
    }
  }
  *more = false;
  return false;
}

std::string Email_AllRecipients() {
  std::string all, a;
  for (u32 i = 0; i < g.rcptCount; ++i) {
    if (!RecipientOf(i, &a)) continue;
    // The list stops before the first address that would take it past 1377 characters, separator
    // included. Addresses already added stay whole.
    if (all.size() + a.size() + 2 > EMAIL_BUF - 3) break;
    if (!all.empty()) all += ", ";
    all += a;
  }
  return all;
}

bool EtnEmailBase64Encd(const u8* in, u32 inLen, char* out, u32* len, bool lines) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (inLen > EMAIL_BUF) inLen = EMAIL_BUF;
  const u32 cap = *len;
  u32 n = 0, col = 0;
  auto put = [&](char c) -> bool {
    if (n >= cap) return false;
    out[n++] = c;
    return true;
  };
  for (u32 i = 0; i < inLen; i += 3) {
    const u32 rest = inLen - i;
    // Three bytes form 24 bits, written as four 6-bit characters, with '=' for missing bytes. The
    // single byte 0x41 gives "QQ==". No terminator is written.
    const u32 v = static_cast<u32>(in[i]) << 16 | (rest > 1 ? in[i + 1] << 8 : 0) | (rest > 2 ? in[i + 2] : 0);
    if (!put(k[(v >> 18) & 63]) || !put(k[(v >> 12) & 63]) || !put(rest > 1 ? k[(v >> 6) & 63] : '=') ||
        !put(rest > 2 ? k[v & 63] : '=')) {
      *len = n;
      return false;
    }
    col += 4;
    // Only a full line of 76 gets a line end, so a shorter last line has none. The boundary text
    // that follows an attachment brings its own.
    if (lines && col >= 76) {
      if (!put('\r') || !put('\n')) {
        *len = n;
        return false;
      }
      col = 0;
    }
  }
  *len = n;
  return true;
}

// With *lineStart true, ".a\n" comes out as "..a\r\n". The flag is handed back so that a text
// given in pieces keeps its line state. SMTP takes a line with a single '.' as the end of the
// message, hence the doubling.
void Email_DotStuff(const std::string& text, std::string* out, bool* lineStart) {
  for (char c : text) {
    if (*lineStart && c == '.') out->push_back('.');
    // A bare line feed becomes a line end: SMTP knows no other.
    if (c == '\n' && (out->empty() || out->back() != '\r')) out->push_back('\r');
    out->push_back(c);
    *lineStart = c == '\n';
  }
}

void Email_ComposeHead() {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const u32 sec = SR_Get(44) % 60, min = SR_Get(45) % 60, hour = SR_Get(46) % 24, day = SR_Get(47);
  const u32 month = SR_Get(48), year = SR_Get(49);
  char date[80];
  // The clock's time of day and "-0000": the controller does not know its zone.
  std::snprintf(date, sizeof date, "Date: %02u %s %04u %02u:%02u:%02u -0000\r\n", day >= 1 && day <= 31 ? day : 1,
                kMonths[month >= 1 && month <= 12 ? month - 1 : 0], year, hour, min, sec);
  std::string& b = g.body;
  b.clear();
  g.bodyPos = 0;
  b += date;
  // A line break inside the sender or subject would end the header early, so OneLine turns it into
  // a blank.
  b += "From: " + OneLine(Email_String(LE_Get32(g.block + L::kSender), g.block[L::kSenderLen])) + "\r\n";
  b += "To: " + Email_AllRecipients() + "\r\n";
  const u32 subject = MsgWord(L::kMsgSubject);
  b += "Subject: " + OneLine(subject == L::kNone ? std::string() : Email_AreaString(subject, 255)) + "\r\n";
  b += "MIME-Version: 1.0\r\n";
  b += "Content-Type: multipart/mixed;\r\n";
  b += std::string("\tboundary=\"") + kBoundary + "\"\r\n\r\n";
  b += "This is a message with multiple parts in MIME format.\r\n\r\n";
  b += std::string("--") + kBoundary + "\r\n";
  b += "Content-Type:text/plain; charset=US-ASCII \r\n\r\n";
  // The head ends with an empty line, so the text begins at a line start and a leading '.' must be
  // doubled.
  bool lineStart = true;
  Email_DotStuff(MessageText(), &b, &lineStart);
  // Without attachments the closing boundary goes out here. Otherwise Email_AttachmentStep sends
  // it after the last part, even when the list turns out to hold only blank names.
  if (!Email_HasAttachments()) b += std::string("\r\n--") + kBoundary + "--\r\n";
}

bool Email_HasAttachments() { return !AttachList().empty(); }

// This also empties the body, so calling it after Email_ComposeHead would discard the head. It
// must run before the attachments of another message, because the step otherwise stays at its end
// state.
void Email_ComposeReset() {
  g.body.clear();
  g.bodyPos = 0;
  g.attach = 0;
  g.attachPos = 0;
  g.chunkLen = 0;
  g.eof = 0;
}

// One call of the attachment step: true once every part and the closing boundary are out.
bool Email_AttachmentStep() {
  enum { A_NEXT, A_HEAD, A_OPEN, A_READ, A_READING, A_SEND, A_CLOSING, A_ERROR = 8, A_END = 9 };
  switch (g.attach) {
    case A_NEXT: {
      const std::string name = NextAttachment();
      g.body.clear();
      g.bodyPos = 0;
      if (name.empty()) {
        g.body = std::string("\r\n--") + kBoundary + "--\r\n";
        g.attach = A_END;
        return false;
      }
      std::snprintf(reinterpret_cast<char*>(Area(kPath)), 256, "%s", name.c_str());
      // The name shown is the file's own, without its folders.
      const size_t cut = name.find_last_of("\\/:");
      const std::string shown = cut == std::string::npos ? name : name.substr(cut + 1);
      g.body = std::string("\r\n--") + kBoundary + "\r\n" + "Content-Type: application/octet-stream \r\n" +
               // Without a space behind "base64": mail readers take "base64 " for an
               // unknown encoding and hand the text out undecoded.
               "Content-Transfer-Encoding: base64\r\n" + "Content-Disposition: attachment; \r\n" +
               "\tfilename=\"" + shown + "\"\r\n\r\n";
      g.attach = A_HEAD;
      return false;
    }
    case A_HEAD:
      // The part header must be gone before g.body is used for file data. While the mailbox is
      // busy, later calls pass through here again with the body already sent.
      if (!Email_Stream(24)) return false;
      if (!Idle()) return false;
      Post(K_OPEN, kFile, kPath, 0, 0);
      g.attach = A_OPEN;
      return false;
    case A_OPEN: {
      if (!Idle()) return false;
      const i16 r = Result();
      if (r != 0) {
        char t[64];
        std::snprintf(t, sizeof t, "\r\n\r\n\r\nAttachment Error:   \r\n%02d", std::abs(static_cast<int>(r)) % 100);
        g.body = t;
        g.bodyPos = 0;
        // This follows the status word layout: 17 is step 24 less 7, and the card's result goes in
        // bits 20 to 31. A result of -5 gives 0x511000.
        g.attachNote = (17u << 12) | (static_cast<u32>(std::abs(static_cast<int>(r))) & 0xFFF) << 20;
        g.attach = A_ERROR;
        // The open failed, so A_ERROR has no file to close and goes straight on to the next name.
        g.eof = 0;
        return false;
      }
      g.chunkLen = 0;
      g.eof = 0;
      g.attach = A_READ;
      return false;
    }
    case A_READ:
      if (!Idle()) return false;
      // The count is cleared first, so a read that reports nothing counts as 0 bytes.
      LE_Put32(Area(kOut), 0);
      Post(K_READ, kFile, kBuf + g.chunkLen, EMAIL_B64_CHUNK - g.chunkLen, kOut);
      g.attach = A_READING;
      return false;
    case A_READING: {
      if (!Idle()) return false;
      const i16 r = Result();
      const u32 got = std::min<u32>(LE_Get32(Area(kOut)), EMAIL_B64_CHUNK - g.chunkLen);
      g.chunkLen += got;
      // A result of -1 is the end of the file, not an error, and bytes delivered with it still
      // count.
      if (r != 0 && r != -1) {
        char t[64];
        std::snprintf(t, sizeof t, "\r\n\r\n\r\nAttachment Error:   \r\n%02d", std::abs(static_cast<int>(r)) % 100);
        g.body = t;
        g.bodyPos = 0;
        g.attachNote = (17u << 12) | (static_cast<u32>(std::abs(static_cast<int>(r))) & 0xFFF) << 20;
        g.attach = A_ERROR;
        g.eof = 1;  // the file is open: close it after the note
        return false;
      }
      const bool end = r == -1 || got == 0;
      // Short reads are gathered until the chunk is full, for example 512 and then 457 bytes. As
      // 969 is a multiple of 3, '=' padding can only appear in the file's last chunk. Encoding a
      // short read at once could put it in the middle.
      if (!end && g.chunkLen < EMAIL_B64_CHUNK) {
        g.attach = A_READ;
        return false;
      }
      char out[EMAIL_BUF];
      u32 n = sizeof out;
      EtnEmailBase64Encd(Area(kBuf), g.chunkLen, out, &n, true);
      g.body.assign(out, n);
      g.bodyPos = 0;
      g.chunkLen = 0;
      g.eof = end;
      g.attach = A_SEND;
      return false;
    }
    case A_SEND:
      if (!Email_Stream(24)) return false;
      // The buffer is refilled only after the encoded chunk has gone out. At the end of the file
      // it is closed before the next name is taken, since the parts share one file object.
      if (!g.eof) {
        g.attach = A_READ;
        return false;
      }
      if (!Idle()) return false;
      Post(K_CLOSE, kFile, 0, 0, 0);
      g.attach = A_CLOSING;
      return false;
    case A_CLOSING:
      if (!Idle()) return false;
      g.attach = A_NEXT;
      return false;
    case A_ERROR:
      if (!Email_Stream(24)) return false;
      if (g.eof) {
        if (!Idle()) return false;
        Post(K_CLOSE, kFile, 0, 0, 0);
        g.attach = A_CLOSING;
      } else {
        g.attach = A_NEXT;
      }
      return false;
    case A_END:
      return Email_Stream(24);
    default: return true;
  }
}
