// The register pages of the controller's HTTP server ("/readreg.htm" by GET,
// "/writereg.htm" by POST), its authentication rule and its place in the
// Ethernet step. The register pages need no login (their users are scripts and
// panels that read and write registers the network windows open anyway).
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/http/http_server.h"
#include "ladder/logic.h"

namespace {

// Http_Scan drives everything: for each Ethernet port it creates, runs or deletes a server as the
// configuration asks, using the packet pool Http_Init stored earlier. The server calls back
// Http_AuthenticationCheck and Http_RequestNotify, and the latter hands register requests to
// Http_RegisterPage. There the URL parameters become a bit address and size in MakeRegBlock,
// Dpr_Data_Block moves the data, and ValueText or ValueBits converts between text and
// little-endian bytes. RegTokenTable and the page buffer are shared by all ports.
constexpr const char* kRealm = "Controller HTTP Server";

struct RegToken {
  const char* name;
  u32 base;
  u16 bits, count;
};
// Bases are bit addresses and elements count from 1, so R1 is at 0x8000 and R2 at 0x8010.
// Http_Scan rewrites rows 2 and 3 (T and M) by index, so the row order must stay.
RegToken RegTokenTable[] = {
    {"I", 0x2000, 1, 2048},   {"Q", 0x2800, 1, 2048},  {"T", 0x10008000, 1, 16384}, {"M", 0x1001C000, 1, 16384},
    {"S", 0x600, 1, 16},      {"AI", 0x4000, 16, 512}, {"AQ", 0x6000, 16, 512},     {"R", 0x8000, 16, 49999},
};

// The size in bits is what a block of this format covers. For ASCII it is the largest, 31
// characters of 8 bits; MakeRegBlock works out the real size from the requested length.
struct Format {
  const char* name;
  u32 bits;
  u32 id;
};
// The ids must follow the row order of FormatTable, because Http_RegisterPage takes its default
// format as FormatTable[F_UINT].
enum { F_BOOL, F_BIN, F_HEX, F_INT, F_UINT, F_DINT, F_UDINT, F_REAL, F_ASCII, F_IPADR };
const Format FormatTable[] = {{"BOOL", 1, F_BOOL},   {"BIN", 16, F_BIN},     {"HEX", 16, F_HEX},
                              {"INT", 16, F_INT},    {"UINT", 16, F_UINT},   {"DINT", 32, F_DINT},
                              {"UDINT", 32, F_UDINT}, {"REAL", 32, F_REAL},  {"ASCII", 248, F_ASCII},
                              {"IPADR", 32, F_IPADR}};

// The match is exact and case-sensitive, unlike register letters, which MakeRegBlock turns to
// upper case first.
const Format* FindFormat(const char* name) {
  for (const Format& f : FormatTable)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

NX_HTTP_SERVER HttpServer[ENET_INSTANCES];
NX_PACKET_POOL* g_pool[ENET_INSTANCES];
u8 HttpStack[4096];

// The named URL parameter ("name-f1-f2-f3"), its fields.
bool FindParam(const NX_HTTP_REQUEST* r, const char* want, char f1[65], char f2[65], char f3[65]) {
  char name[65];
  // Only the first 16 parameters are searched and the first match wins. After 16 misses the fields
  // still hold the last parameter's text, so a caller that goes on without a match must clear
  // them.
  for (u32 i = 0; i < 16; ++i) {
    if (!UrlParamGet(r, i, name, f1, f2, f3)) return false;
    if (std::strcmp(name, want) == 0) return true;
  }
  return false;
}

// Whole text used by a conversion.
bool ParseUnsigned(const char* t, int base, unsigned long max, unsigned long* v) {
  // strtoul itself skips leading blanks and takes a sign, turning "-1" into a huge number, so both
  // are refused before it runs.
  if (!*t || *t == '-' || *t == '+' || std::isspace(static_cast<unsigned char>(*t))) return false;
  char* end = nullptr;
  // strtoul sets errno only on failure, so an old value must be cleared. Where long has 32 bits,
  // an overflow returns 0xFFFFFFFF, which is within the UDINT limit; errno alone tells it apart.
  errno = 0;
  *v = std::strtoul(t, &end, base);
  return !*end && !errno && *v <= max;
}
// A sign is allowed here. A sign with no digits converts nothing, leaving end at the sign, and is
// refused.
bool ParseSigned(const char* t, long min, long max, long* v) {
  if (!*t || std::isspace(static_cast<unsigned char>(*t))) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtol(t, &end, 10);
  return !*end && !errno && *v >= min && *v <= max;
}

// The first byte is the lowest: 34 12 (hex) gives 0x1234. At most four bytes fit the result.
u32 Le(const u8* b, u32 bytes) {
  u32 v = 0;
  for (u32 i = 0; i < bytes; ++i) v |= static_cast<u32>(b[i]) << (8 * i);
  return v;
}

// The value text of a read; false when the format does not fit the block.
bool ValueText(const Format& f, const RegBlock& b, const u8* buf, const char* f2, const char* f3, std::string* out) {
  char t[64];
  switch (f.id) {
    // The format's further fields replace the default words: "fmt-BOOL-ON-OFF" shows ON for 1 and
    // OFF for 0, and an empty field keeps its default.
    case F_BOOL: *out = (buf[0] & 1) ? (*f2 ? f2 : "TRUE") : (*f3 ? f3 : "FALSE"); return true;
    case F_BIN:
      out->clear();
      // Counts down from the highest bit and keeps leading zeros, so 5 in 16 bits shows as
      // 0000000000000101.
      for (u32 i = b.bits; i-- > 0;) *out += ((buf[i / 8] >> (i % 8)) & 1) ? '1' : '0';
      return true;
    case F_HEX: std::snprintf(t, sizeof t, "%04X", Le(buf, 2)); break;
    case F_INT: std::snprintf(t, sizeof t, "%d", static_cast<int>(static_cast<i16>(Le(buf, 2)))); break;
    case F_UINT: std::snprintf(t, sizeof t, "%u", Le(buf, 2)); break;
    case F_DINT: std::snprintf(t, sizeof t, "%ld", static_cast<long>(static_cast<i32>(Le(buf, 4)))); break;
    case F_UDINT: std::snprintf(t, sizeof t, "%lu", static_cast<unsigned long>(Le(buf, 4))); break;
    case F_REAL: {
      float v;
      const u32 w = Le(buf, 4);
      std::memcpy(&v, &w, 4);
      if (std::fpclassify(v) == FP_SUBNORMAL) v = 0;
      std::snprintf(t, sizeof t, std::strcmp(f2, "E") == 0 ? "%E" : "%f", static_cast<double>(v));
      if (std::strlen(t) > 48) std::snprintf(t, sizeof t, "%E", static_cast<double>(v));
      break;
    }
    // The text ends at the first zero byte or at the block's end, so a completely filled block
    // needs no terminator.
    case F_ASCII: out->assign(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), b.bits / 8)); return true;
    default: {
      if (b.bits != 32) return false;
      const u32 v = Le(buf, 4);
      std::snprintf(t, sizeof t, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
      break;
    }
  }
  *out = t;
  return true;
}

// The bits of a write; false when the value text is not wholly a value of the format.
bool ValueBits(const Format& f, const RegBlock& b, const char* v, const char* f2, const char* f3, u8* buf) {
  unsigned long u = 0;
  long s = 0;
  // Clearing first means a short ASCII text also blanks the rest of its block: "AB" written to
  // four characters stores A, B, 0, 0.
  std::memset(buf, 0, 32);
  switch (f.id) {
    case F_BOOL:
      if (std::strcmp(v, *f2 ? f2 : "TRUE") == 0) buf[0] = 1;
      else if (std::strcmp(v, *f3 ? f3 : "FALSE") == 0) buf[0] = 0;
      else return false;
      return true;
    case F_BIN:
      if (!ParseUnsigned(v, 2, 65535, &u)) return false;
      break;
    case F_UINT:
      if (!ParseUnsigned(v, 10, 65535, &u)) return false;
      break;
    case F_HEX:
      if (!ParseUnsigned(v, 16, 0xFFFF, &u)) return false;
      break;
    case F_INT:
      if (!ParseSigned(v, -32768, 32767, &s)) return false;
      // The conversion keeps the two's complement bits: -2 becomes FE FF in the two low bytes,
      // which are all that a 16-bit block covers.
      u = static_cast<unsigned long>(s);
      break;
    case F_DINT:
      if (!ParseSigned(v, INT32_MIN, INT32_MAX, &s)) return false;
      u = static_cast<unsigned long>(s);
      break;
    case F_UDINT:
      if (!ParseUnsigned(v, 10, 0xFFFFFFFFul, &u)) return false;
      break;
    case F_REAL: {
      if (!*v) return false;
      char* end = nullptr;
      const float x = std::strtof(v, &end);
      // Text with no number leaves end at its start, so this one test refuses both "abc" and
      // "1.5x". "1.5" passes as 0x3FC00000.
      if (*end) return false;
      u32 w;
      std::memcpy(&w, &x, 4);
      u = w;
      break;
    }
    case F_ASCII: {
      const size_t n = std::strlen(v);
      if (n > b.bits / 8) return false;
      std::memcpy(buf, v, n);
      return true;
    }
    default: {
      unsigned o[4];
      int used = 0;
      // Three digits per part keep each conversion from overflowing. %n does not count in the
      // result of 4; it gives the position after the last digit, where v must end.
      if (b.bits != 32 || std::sscanf(v, "%3u.%3u.%3u.%3u%n", &o[0], &o[1], &o[2], &o[3], &used) != 4 ||
          v[used] || o[0] > 255 || o[1] > 255 || o[2] > 255 || o[3] > 255)
        return false;
      u = (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3];
      break;
    }
  }
  // Stored lowest byte first, the order Le reads back. A 16-bit format leaves the upper two bytes
  // outside its block.
  for (u32 i = 0; i < 4; ++i) buf[i] = static_cast<u8>(u >> (8 * i));
  return true;
}

// A text of the request or of a register as HTML text: none of it may become markup.
std::string Html(const std::string& t) {
  std::string out;
  for (char c : t) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Sends slices of at most 1400 bytes, one packet each: 3000 bytes go as 1400, 1400 and 200. A
// failure drops the remainder without telling the caller. A packet belongs to this function until
// the send call takes it.
void SendPage(NX_HTTP_SERVER* s, const std::string& text) {
  u32 at = 0;
  while (at < text.size()) {
    const u32 k = static_cast<u32>(text.size() - at < 1400 ? text.size() - at : 1400);
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(s->pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS) return;
    if (_nx_packet_data_append(p, text.data() + at, k, s->pool, NX_NO_WAIT) != NX_SUCCESS) {
      _nx_packet_release(p);
      return;
    }
    if (_nx_tcp_socket_send(&s->socket, p, NX_NO_WAIT) != NX_SUCCESS) return;  // released by the refusal
    at += k;
  }
}

}  // namespace

// Decodes in place, which works because the output never grows past the read position. "%41+b"
// becomes "A b"; a percent sign without two hex digits stays as it is.
void UrlDecode(char* t) {
  char* out = t;
  for (const char* p = t; *p; ++p) {
    if (*p == '+') {
      *out++ = ' ';
    } else if (*p == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
               std::isxdigit(static_cast<unsigned char>(p[2]))) {
      const char hex[3] = {p[1], p[2], 0};
      *out++ = static_cast<char>(std::strtoul(hex, nullptr, 16));
      p += 2;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
}

// Splits "name-f1-f2-f3" at the hyphens and does no decoding of its own; callers decode the fields
// they need. Missing fields come back empty, and so do all four when there is no such parameter.
bool UrlParamGet(const NX_HTTP_REQUEST* r, u32 index, char name[65], char f1[65], char f2[65], char f3[65]) {
  char param[65];
  name[0] = f1[0] = f2[0] = f3[0] = 0;
  if (_nx_http_server_param_get(r, index, param, sizeof param) != NX_SUCCESS) return false;
  char* parts[4] = {name, f1, f2, f3};
  u32 k = 0, n = 0;
  // A fourth hyphen ends the split: "a-b-c-d-e" gives a, b, c and d, and the rest is ignored.
  for (const char* p = param; *p && k < 4; ++p) {
    if (*p == '-') {
      parts[k][n] = 0;
      ++k;
      n = 0;
      continue;
    }
    if (n < 64) parts[k][n++] = *p;
  }
  // With k at 4 the last field was already terminated at its hyphen, and parts has no fifth entry.
  if (k < 4) parts[k][n] = 0;
  return true;
}

// Parses letters, an element number and an optional ".bit", then sizes the block by the format. A
// result with 0 bits means refused. "R10" as DINT gives offset 9 * 16 = 144, so address 0x8090 and
// 32 bits.
RegBlock MakeRegBlock(const char* reg, const char* fmt, const char* length) {
  const RegBlock bad{0, 0};
  if (!reg) return bad;
  char letters[8] = {};
  u32 i = 0;
  while (reg[i] && std::isalpha(static_cast<unsigned char>(reg[i]))) {
    // At most six letters are stored, so the array's zero fill always terminates them for strcmp.
    if (i == 6) return bad;
    letters[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(reg[i])));
    ++i;
  }
  const RegToken* tok = nullptr;
  for (const RegToken& t : RegTokenTable)
    if (std::strcmp(t.name, letters) == 0) tok = &t;
  if (!tok) return bad;
  u32 digits = 0, element = 0;
  while (std::isdigit(static_cast<unsigned char>(reg[i]))) {
    // Six digits cannot overflow the u32, and the range test below then sees the true number.
    if (++digits > 6) return bad;
    element = element * 10 + static_cast<u32>(reg[i++] - '0');
  }
  if (digits == 0 || element < 1 || element > tok->count) return bad;
  u32 bit = 0;
  if (reg[i] == '.') {
    // A bit number makes sense only within a 16-bit register, where it counts from 1 to 16.
    if (tok->bits == 1) return bad;
    ++i;
    u32 bd = 0;
    while (std::isdigit(static_cast<unsigned char>(reg[i]))) {
      if (++bd > 2) return bad;
      bit = bit * 10 + static_cast<u32>(reg[i++] - '0');
    }
    if (bd == 0 || bit < 1 || bit > tok->bits) return bad;
  }
  if (reg[i]) return bad;
  // For R2.3 this is 16 + 2 = 18, giving bit address 0x8012.
  u32 offset = (element - 1) * (tok->bits == 16 ? 16 : 1) + (bit ? bit - 1 : 0);
  // No format means 16 bits, which must agree with the UINT default in Http_RegisterPage.
  u32 size = 16;
  if (fmt && *fmt) {
    const Format* f = FindFormat(fmt);
    if (!f) return bad;
    size = f->bits;
    if (f->id == F_ASCII) {
      u32 chars = 31;
      if (length && *length) {
        unsigned long n = 0;
        if (!ParseUnsigned(length, 10, 31, &n) || n < 1) return bad;
        chars = static_cast<u32>(n);
      }
      size = 8 * chars;
    }
  }
  const u32 address = tok->base + offset;
  // Anything wider than one bit must start on a 16-bit boundary: I17 as INT (0x2010) is taken, I9
  // (0x2008) is refused, and so is R5.3 as INT.
  if (size >= 2 && (address % 16 != 0 || size % 8 != 0)) return bad;
  // The block stays inside the type's elements.
  if (static_cast<u64>(offset) + size > static_cast<u64>(tok->count) * tok->bits) return bad;
  return RegBlock{address, size};
}

// Returns 200 or 204 with the reply in page, or 500, after which page must not be sent. Everything
// except a GET of the read page takes the write path, so the caller must let only the two valid
// pairs through.
int Http_RegisterPage(u32 type, const char* resource, NX_HTTP_REQUEST* r, char* page, u32 size) {
  char reg[65], r2[65], r3[65], fmtName[65], f2[65], f3[65];
  if (!FindParam(r, "reg", reg, r2, r3)) return 500;
  if (!FindParam(r, "fmt", fmtName, f2, f3)) fmtName[0] = f2[0] = f3[0] = 0;
  UrlDecode(f2);
  UrlDecode(f3);
  const Format* f = fmtName[0] ? FindFormat(fmtName) : &FormatTable[F_UINT];
  if (!f) return 500;
  // The format's second field depends on the format: the length for ASCII, the word for 1 for
  // BOOL, and "E" for exponent notation with REAL.
  const RegBlock b = MakeRegBlock(reg, fmtName, f->id == F_ASCII ? f2 : "");
  if (b.bits == 0 || EtnValidateReq(b.address, b.bits) != 0) return 500;
  u8 buf[40] = {};
  if (std::strcmp(resource, "/readreg.htm") == 0 && type == NX_HTTP_SERVER_GET_REQUEST) {
    Dpr_Add_Req();
    if (!Dpr_Data_Block(b.address, b.bits, buf, 0, 1)) return 500;
    std::string value;
    if (!ValueText(*f, b, buf, f2, f3, &value)) return 500;
    std::string body;
    char rf[65], a2[65], a3[65];
    // The refresh is a number of seconds: anything else (a ";url=" among it) would send
    // the browser elsewhere through the controller's page.
    if (FindParam(r, "rfs", rf, a2, a3) && rf[0] && std::strspn(rf, "0123456789") == std::strlen(rf))
      body += std::string("<head><meta http-equiv=\"refresh\" content=\"") + rf + "\"></head>\r\n\r\n";
    body += "<body>";
    char fs[65], ff[65], fc[65];
    // The fields are size, face and color, each optional: "fnt-5--red" sets size and color and
    // leaves the face out. They are escaped because they land inside quoted attributes.
    const bool font = FindParam(r, "fnt", fs, ff, fc);
    if (font) {
      UrlDecode(ff);
      UrlDecode(fc);
      body += "<font";
      if (*fs) body += std::string(" size=\"") + Html(fs) + "\"";
      if (*ff) body += std::string(" face=\"") + Html(ff) + "\"";
      if (*fc) body += std::string(" color=\"") + Html(fc) + "\"";
      body += ">";
    }
    body += Html(value);
    if (font) body += "</font>";
    body += "</body>\r\n";
    const int n = std::snprintf(page, size, "HTTP/1.0 200 \r\nContent-Length: %zu\r\nContent-Type: text/html\r\n\r\n%s",
                                body.size(), body.c_str());
    // A page cut short would not match its length.
    if (n < 0 || static_cast<u32>(n) >= size) return 500;
    return 200;
  }
  // A write: the body carries "reg=" or "value=" and the value.
  char content[257];
  u32 got = 0;
  // Asking for 256 bytes leaves room in the array for the terminating zero.
  if (_nx_http_server_content_get(r, content, 256, &got) != NX_SUCCESS) return 500;
  content[got] = 0;
  const char* v = std::strstr(content, "reg=");
  v = v ? v + 4 : std::strstr(content, "value=");
  if (!v) return 500;
  // Here v still points at the name "value=", which the second search confirms, so "value=12"
  // moves on to "12". The value runs to the end of the body.
  if (v == std::strstr(content, "value=")) v += 6;
  char value[257];
  std::snprintf(value, sizeof value, "%s", v);
  UrlDecode(value);
  // The whole text is converted before anything is written, so a malformed value leaves the
  // registers unchanged.
  if (!ValueBits(*f, b, value, f2, f3, buf)) return 500;
  if (!Dpr_Data_Block(b.address, b.bits, buf, 1, 1)) return 500;
  Dpr_Add_Req();
  std::snprintf(page, size, "HTTP/1.0 204 \r\n\r\n");
  return 204;
}

// Finds the port by the server's address, with port 0 as the fallback. The returned name and
// password point into the configuration, not at copies. Outside the two register pages, an empty
// user name turns the login off.
u32 Http_AuthenticationCheck(NX_HTTP_SERVER* s, u32 type, const char* resource, const char** name,
                             const char** password, const char** realm) {
  u32 port = 0;
  for (u32 i = 0; i < ENET_INSTANCES; ++i)
    if (&HttpServer[i] == s) port = i;
  const TextEntry& login = Dpr_Configuration[port].HttpLogin;
  *name = login.text[0];
  *password = login.text[1];
  *realm = kRealm;
  if ((type == NX_HTTP_SERVER_GET_REQUEST && std::strcmp(resource, "/readreg.htm") == 0) ||
      (type == NX_HTTP_SERVER_POST_REQUEST && std::strcmp(resource, "/writereg.htm") == 0))
    return NX_HTTP_DONT_AUTHENTICATE;
  return login.text[0][0] ? NX_HTTP_DIGEST_AUTHENTICATE : NX_HTTP_DONT_AUTHENTICATE;
}

// Returning 0 leaves every other request to the server's own handling.
u32 Http_RequestNotify(NX_HTTP_SERVER* s, u32 type, const char* resource, NX_HTTP_REQUEST* request) {
  const bool read = type == NX_HTTP_SERVER_GET_REQUEST && std::strcmp(resource, "/readreg.htm") == 0;
  const bool write = type == NX_HTTP_SERVER_POST_REQUEST && std::strcmp(resource, "/writereg.htm") == 0;
  if (!read && !write) return 0;
  // Static to keep 4 KB off the stack, but shared by all ports, so two requests must not be in
  // here at the same time.
  static char page[4096];
  if (Http_RegisterPage(type, resource, request, page, sizeof page) == 500) return NX_HTTP_ERROR;
  SendPage(s, page);
  return NX_HTTP_CALLBACK_COMPLETED;
}

// Only remembers the pool; Http_Scan creates no server for a port until this has stored one.
u32 Http_Init(u32 instance, NX_PACKET_POOL* pool) {
  if (instance < ENET_INSTANCES) g_pool[instance] = pool;
  return 0;
}

void Http_Scan(u32 instance) {
  if (instance >= ENET_INSTANCES) return;
  NX_HTTP_SERVER* s = &HttpServer[instance];
  if ((Dpr_Configuration[instance].ServiceFlags & SVC_HTTP) && !ToviaHttp && g_pool[instance]) {
    // Compact 16-bit operands: %T and %M are 2048 bits each at their short addresses.
    RegTokenTable[2] = RegTokLen_16b ? RegToken{"T", 0x3000, 1, 2048} : RegToken{"T", 0x10008000, 1, 16384};
    // Each range holds 0x800 bits, so M starts where T ends: 0x3000 + 0x800 = 0x3800.
    RegTokenTable[3] = RegTokLen_16b ? RegToken{"M", 0x3800, 1, 2048} : RegToken{"M", 0x1001C000, 1, 16384};
    if (s->id == NX_HTTP_SERVER_ID) {
      // The server's entry is called as a plain function on each scan, so it has to return for the
      // scan to go on. A server created in this pass first runs in the next one.
      _nx_http_server_thread_entry(s);
    } else if (_nxe_http_server_create(s, kRealm, &Enet_IpInstance[instance], &Cf_Media, HttpStack, sizeof HttpStack,
                                       g_pool[instance], Http_AuthenticationCheck, Http_RequestNotify) == NX_SUCCESS) {
      _nxe_http_server_start(s);
    }
  } else if (s->id == NX_HTTP_SERVER_ID) {
    // Also reached when the service is switched off or ToviaHttp becomes set while the server
    // exists; a later scan can create it again.
    _nxe_http_server_delete(s);
  }
}

void Http_DeInit(u32 instance) {
  if (instance < ENET_INSTANCES && HttpServer[instance].id == NX_HTTP_SERVER_ID) _nxe_http_server_delete(&HttpServer[instance]);
}

// A server has a single socket, so the count is 0 or 1.
u32 Http_ConnCnt(u32 instance) {
  return instance < ENET_INSTANCES && HttpServer[instance].id == NX_HTTP_SERVER_ID &&
                 HttpServer[instance].socket.state == NX_TCP_ESTABLISHED
             ? 1
             : 0;
}

// Looks at the configuration only: it can be true while ToviaHttp or a missing pool keeps
// Http_Scan from running a server.
bool Http_OwnServerOn() {
  for (const PortConfig& c : Dpr_Configuration)
    if (c.ServiceFlags & SVC_HTTP) return true;
  return false;
}
