// The request engine: splits the byte stream of a connection into HTTP/1.0
// requests, answers heads, error pages and the JSON envelopes, dispatches POST
// "/Tovia/?method" to the method handlers, and serves info, read, write and the
// process image through the application's callbacks.
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/sdk/tovia_sdk.h"

namespace {

// The space after the method is looked for in this many bytes only, so a method name of at most 15
// characters is recognised.
constexpr u32 kMethodMax = 16;
// A longer URL is answered with 414 and is not copied.
constexpr u32 kUrlMax = 65536;
// A header block longer than this without its blank line is not a request.
constexpr u32 kHeaderMax = 65536 + 8192;

// One POST method: the name looked up in the query, the id the dispatcher switches on, and the
// lowest feature level at which the method exists. Ids 2 and 3 have no row here, but the session
// table below still has places for them because it is indexed by id - 1.
struct MethodRow {
  const char* name;
  u32 id;
  u32 level;
};
// Sorted by name (binary search).
const MethodRow kMethods[] = {
    {"acceptalarm", 1, 1},       {"changepassword", 4, 1},   {"createsession", 5, 1},
    {"createsubscription", 6, 1}, {"deletesession", 7, 1},    {"deletesubscription", 8, 1},
    {"info", 9, 0},              {"listprocessimage", 10, 0}, {"login", 11, 1},
    {"logout", 12, 1},           {"publish", 13, 1},          {"queryfilter", 14, 2},
    {"read", 15, 0},             {"readhistory", 16, 2},      {"readprocessimage", 17, 0},
    {"subscribealarm", 18, 1},   {"subscribedata", 19, 1},    {"subscribefilter", 20, 2},
    {"unsubscribealarm", 21, 1}, {"unsubscribedata", 22, 1},  {"unsubscribefilter", 23, 2},
    {"write", 24, 0},
};
// Indexed by method id - 1.
const u8 tovia_post_method_needs_session[24] = {1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The pattern's first byte is looked for with memchr: a request's head holds few CRs.
const u8* Find(const u8* p, u32 n, const char* pat, u32 m) {
  // An empty pattern matches at once. Input shorter than the pattern is refused here, because n -
  // m below is unsigned and would wrap.
  if (m == 0 || n < m) return m == 0 ? p : nullptr;
  // The last place where the whole pattern still fits: with n = 10 and m = 4 this is p + 6. It
  // keeps the memcmp below inside the input.
  const u8* const last = p + (n - m);
  for (const u8* at = p; at <= last;) {
    // `last` is itself a candidate, hence the + 1 on the searched length.
    at = static_cast<const u8*>(std::memchr(at, pat[0], static_cast<size_t>(last - at) + 1));
    if (!at) return nullptr;
    if (std::memcmp(at + 1, pat + 1, m - 1) == 0) return at;
    // A first byte without the rest of the pattern moves the search on by one byte only, so
    // overlapping candidates such as "\r\r\n" are still found.
    ++at;
  }
  return nullptr;
}

// Where the line from `at` ends (its CR LF), or `n`.
u32 LineEnd(const char* block, u32 n, u32 at) {
  while (at < n) {
    const char* cr = static_cast<const char*>(std::memchr(block + at, '\r', n - at));
    if (!cr) return n;
    const u32 k = static_cast<u32>(cr - block);
    // A CR as the very last byte has no LF to look at, so the line counts as running to the end.
    if (k + 1 >= n) return n;
    if (block[k + 1] == '\n') return k;
    // A lone CR is part of the line; the search goes on behind it.
    at = k + 1;
  }
  return n;
}

// The value of header `name` (with its colon) in the header block, case-insensitive.
template <size_t N>
bool HeaderValue(const char* block, u32 n, const char (&name)[N], std::string* out) {
  // N counts the literal's terminating zero, which must not be compared.
  constexpr u32 m = N - 1;
  // Skip the request line.
  u32 at = LineEnd(block, n, 0);
  // When no line follows, n - 1 plus the 2 below lies past n, so the loop does not run at all.
  if (at + 1 >= n) at = n > 0 ? n - 1 : 0;  // as the scan did: no line after it
  // Steps over the CR LF of the request line.
  at += 2;
  while (at < n) {
    const u32 end = LineEnd(block, n, at);
    // An empty line is the blank line that closes the header block; nothing behind it is searched,
    // so body bytes are never taken for headers.
    if (end == at) break;
    // The first letter first: most lines are not the one asked for.
    if (end - at >= m && (block[at] | 0x20) == (name[0] | 0x20) && strncasecmp(block + at, name, m) == 0) {
      // Spaces and tabs before the value are skipped, those after it stay in the result. The first
      // matching line wins, and `out` is left untouched when there is none.
      u32 v = at + m;
      while (v < end && (block[v] == ' ' || block[v] == '\t')) ++v;
      out->assign(block + v, end - v);
      return true;
    }
    // When the line ran to n this lands past the block, which ends the loop.
    at = end + 2;
  }
  return false;
}

// The value of one hex digit in either case, or -1, which UrlDecode uses to tell a real escape
// from a plain percent sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL-decodes [p, p+n) in place; the new length.
u32 UrlDecode(char* p, u32 n) {
  // The write position never passes the read position, because an escape shrinks three bytes to
  // one; this is what makes decoding in place possible. "a%20b+c" becomes "a b c" and returns 5. A
  // percent sign without two hex digits behind it inside the range is copied as it is.
  u32 w = 0;
  for (u32 r = 0; r < n; ++r) {
    char c = p[r];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && r + 2 < n + 0 && Hex(p[r + 1]) >= 0 && Hex(p[r + 2]) >= 0) {
      c = static_cast<char>(Hex(p[r + 1]) << 4 | Hex(p[r + 2]));
      // The two digits are used up here; the loop's own step passes the percent sign.
      r += 2;
    }
    p[w++] = c;
  }
  return w;
}

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. Higher bits are dropped,
// so values must stay below 16 MiB.
void Put24(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
}

// The date of the answers' heads, made once a second (the server thread's alone);
// null when the clock gives none. `second`: the clock's second it was made for.
const char* HttpDate(time_t* second = nullptr) {
  // The text is kept between calls and overwritten when the second changes, so a caller must use
  // or copy the returned pointer before the next call.
  static time_t at = -1;
  static char text[64];
  static bool ok = false;
  const time_t t = static_cast<time_t>(tovia_utc_now());
  if (t != at) {
    at = t;
    tm g;
    // A failed conversion is remembered as well: calls within the same second return null without
    // trying again.
    ok = gmtime_r(&t, &g) && std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g) > 0;
  }
  if (second) *second = t;
  return ok ? text : nullptr;
}

// Every answer has a head: its pieces are appended as they are, without printf.
int PutText(tovia_buffer* b, const char* text, u32 n) { return tovia_buffer_put_data(b, text, n); }
// Takes the length from the array type, less the terminating zero, so it fits string literals
// only, not arrays that are partly filled.
template <size_t N>
int PutLiteral(tovia_buffer* b, const char (&text)[N]) {
  return PutText(b, text, N - 1);
}
int PutDecimal(tovia_buffer* b, u32 v) {
  // A u32 has at most ten digits, so twelve bytes suffice. Digits are written backwards from the
  // end: 120 stores '0', '2', '1' and sends the run from the last one stored.
  char t[12];
  char* const end = t + sizeof t;
  char* p = end;
  // The test comes after the first digit so that 0 gives "0" and not an empty text.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return PutText(b, p, static_cast<u32>(end - p));
}

// A body buffer that starts at `initial` bytes and is limited by the configured maximum; callers
// must handle null.
tovia_buffer* NewContent(u32 initial) {
  return tovia_buffer_get(TB_MEMORY, initial, tovia_server_options().buffer_max, 0);
}

tovia_buffer* NotSet(i32 code, int keepalive) { return tovia_engine_construct_error_response(code, keepalive); }

}  // namespace

void tovia_json_out::Error(i32 code) {
  // Code 0 writes the error member alone; other codes add a comma and the text for the code. The
  // caller supplies the surrounding braces.
  Key("error");
  Int(code);
  if (code != 0) {
    const char* text;
    tovia_get_error_strings(code, &text, nullptr);
    Raw(",");
    Key("errorstring");
    Str(text);
  }
}

int tovia_buffer_put_json(tovia_buffer* b, const tovia_json_out& j) {
  // Room is made before b->data is read, since growing may move the data. Failure gives 304 when
  // the buffer is marked as overflowed and 900 otherwise, and nothing is appended.
  if (tovia_buffer_grow(b, b->length + static_cast<u32>(j.s.size()))) return b->overflowed ? 304 : 900;
  std::memcpy(b->data + b->length, j.s.data(), j.s.size());
  b->length += static_cast<u32>(j.s.size());
  return 0;
}

u32 tovia_engine_method_id(const char* name, u32 len) {
  // The range still to be searched is [lo, hi); it shrinks each round, so an unknown name ends
  // with lo == hi and returns 0.
  size_t lo = 0, hi = sizeof kMethods / sizeof kMethods[0];
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const u32 rl = static_cast<u32>(std::strlen(kMethods[mid].name));
    // Comparing up to the longer length tells a name from its own extensions: "read" against
    // "readhistory" meets its zero before 'h' and goes left, "readx" against "read" goes right.
    // The bytes behind `name` must therefore be readable up to a zero; the dispatcher passes the
    // tail of a terminated string.
    int c = std::strncmp(name, kMethods[mid].name, std::max(len, rl));
    if (len < rl && c == 0) c = -1;  // a prefix of the row's name
    // A method above the configured feature level looks exactly like an unknown one: both give 0,
    // which the dispatcher answers with error 300.
    if (c == 0) return kMethods[mid].level > tovia_server_options().feature_level ? 0 : kMethods[mid].id;
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return 0;
}

// ---------------------------------------------------------------- heads and envelopes

namespace {

// Writes the status line and the common header lines but no blank line, so callers can add headers
// and must close the head themselves. Without a date the Date line is left out.
void PutHead(tovia_buffer* b, u32 status, const char* reason, int keepalive, const char* date) {
  PutLiteral(b, "HTTP/1.0 ");
  PutDecimal(b, status);
  PutLiteral(b, " ");
  tovia_buffer_put_text(b, reason);
  PutLiteral(b, "\r\nServer: ");
  tovia_buffer_put_text(b, tovia_server_options().software.c_str());
  PutLiteral(b, "\r\n");
  if (date) {
    PutLiteral(b, "Date: ");
    tovia_buffer_put_text(b, date);
    PutLiteral(b, "\r\n");
  }
  // Nothing is sent for the other case, since an HTTP/1.0 connection closes by default.
  if (keepalive) tovia_buffer_put_text(b, "Connection: Keep-Alive\r\n");
}

// The lines a JSON answer adds to its head, up to the blank line.
void PutJsonHead(tovia_buffer* head, u32 length) {
  // Ends with the blank line, so nothing but the body may follow. The length must be that of the
  // finished body.
  PutLiteral(head, "Cache-Control: no-cache\r\nContent-Length: ");
  PutDecimal(head, length);
  PutLiteral(head, "\r\nContent-Type: application/json\r\n\r\n");
}

}  // namespace

// Returns an open head: the caller still has to add its own headers and the blank line. Null means
// there was no buffer.
tovia_buffer* tovia_engine_initialize_response(u32 status, const char* reason, int keepalive) {
  tovia_buffer* b = tovia_buffer_get(TB_HEAD, 1024, tovia_server_options().buffer_max, 0);
  if (!b) return nullptr;
  PutHead(b, status, reason, keepalive, HttpDate());
  return b;
}

tovia_buffer* tovia_engine_not_available_err(const char* url, u32 urlLen, u32 status, const char* reason,
                                             int keepalive, int headOnly) {
  tovia_buffer* head = tovia_engine_initialize_response(status, reason, keepalive);
  if (!head) return nullptr;
  std::string body;
  char start[512];
  // The reason goes into the page unescaped and twice, so it has to be plain text. snprintf cuts
  // the opening part to 511 characters.
  std::snprintf(start, sizeof start,
                "<!DOCTYPE html><html><head><title>%u %s</title></head><body><h1>%s</h1><p>Requested Entity: ", status,
                reason, reason);
  body = start;
  // The URL comes from the client and is shown in the page, so the five characters with a meaning
  // in HTML are replaced by entities. `urlLen` bounds the loop; no terminating zero is needed.
  for (u32 i = 0; i < urlLen; ++i) {
    switch (url[i]) {
      case '"': body += "&quot;"; break;
      case '&': body += "&amp;"; break;
      case '\'': body += "&apos;"; break;
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      default: body.push_back(url[i]);
    }
  }
  body += "</p></body></html>";
  // The size is taken after escaping, because entities are longer than what they replace. A HEAD
  // answer states the same length as the full one and then leaves the body out.
  tovia_buffer_printf(head, "Content-Length: %u\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
                      static_cast<u32>(body.size()));
  if (!headOnly) tovia_buffer_put_data(head, body.data(), static_cast<u32>(body.size()));
  return head;
}

// Builds the 401 answer for the configured method: 1 is Basic, 2 Digest, 3 Negotiate, 4 NTLM;
// other values give a 500 page. `extra` is appended to the challenge of methods 2 to 4 and may be
// null; Basic ignores it.
tovia_buffer* tovia_auth_generate_401_response(int keepalive, const char* extra) {
  const tovia_options& o = tovia_server_options();
  tovia_buffer* b = nullptr;
  switch (o.auth_method) {
    case 1:
      b = tovia_engine_initialize_response(401, "Authorization Required", keepalive);
      if (b) tovia_buffer_printf(b, "WWW-Authenticate: Basic realm=\"%s\"\r\n", o.realm.c_str());
      break;
    case 2: {
      // The nonce: time and a counter, then the first ten bytes of their MD5 with the server's key.
      static u16 counter = 0;
      static u8 key[16];
      static bool keyed = false;
      if (!keyed) {
        for (u8& k : key) k = static_cast<u8>(std::rand());
        keyed = true;
      }
      char nonce[40];
      // Eight hex digits of time and four of the counter make exactly 12 characters, the length
      // copied below. The counter is 16 bits and wraps to 0 after ffff; it keeps nonces made at
      // the same clock value apart.
      std::snprintf(nonce, sizeof nonce, "%08x%04x", static_cast<u32>(tovia_monotonic()), counter++);
      u8 text[12 + 16];
      std::memcpy(text, nonce, 12);
      std::memcpy(text + 12, key, 16);
      char md5[33];
      tovia_md5_hex(text, sizeof text, md5);
      // Twenty hex digits are the ten bytes, giving 12 + 20 = 32 characters. The copy overwrites
      // the zero that snprintf left at position 12, so a new one is set at 32.
      std::memcpy(nonce + 12, md5, 20);
      nonce[32] = 0;
      b = tovia_engine_initialize_response(401, "Authorization Required", keepalive);
      if (b)
        tovia_buffer_printf(b,
                            "WWW-Authenticate: Digest realm=\"%s\", domain=\"/\", nonce=\"%s\", algorithm=MD5, "
                            "qop=\"auth\"%s\r\n",
                            o.realm.c_str(), nonce, extra ? extra : "");
      break;
    }
    case 3:
    case 4:
      b = tovia_engine_initialize_response(401, "Authorization Required", keepalive);
      if (b) tovia_buffer_printf(b, "WWW-Authenticate: %s%s\r\n", o.auth_method == 3 ? "Negotiate" : "NTLM", extra ? extra : "");
      break;
    default:
      return tovia_engine_not_available_err("", 0, 500, "Internal error - HTTP auth needed and not supported", keepalive, 0);
  }
  if (!b) return nullptr;
  // The page is exactly 126 bytes long; whoever changes its text must change the number too. The
  // blank line here also closes the head begun in the cases above.
  tovia_buffer_put_text(b,
                        "Content-Length: 126\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<!DOCTYPE html><html><head>"
                        "<title>401 Authorization Required</title></head><body><h1>Authorization required</h1></body>"
                        "</html>");
  return b;
}

// Takes over `content`, which must be complete because its length goes into the head here. If no
// head can be made the content is returned to its pool, so the caller must not touch it afterwards
// in either case.
tovia_buffer* tovia_engine_construct_json_response(tovia_buffer* content, int keepalive) {
  tovia_buffer* head = tovia_engine_initialize_response(200, "OK", keepalive);
  if (!head) {
    tovia_buffer_return(content);
    return nullptr;
  }
  PutJsonHead(head, content->length);
  tovia_buffer_put_chained_content(head, content);
  return head;
}

int tovia_engine_construct_json_result_error(tovia_buffer* b, i32 code) {
  tovia_json_out j;
  j.Raw("{");
  j.Error(code);
  j.Raw("}");
  return tovia_buffer_put_json(b, j);
}

// The error travels in the JSON body: the HTTP status is still 200, and a client has to look at
// the error member.
tovia_buffer* tovia_engine_construct_error_response(i32 code, int keepalive) {
  tovia_buffer* content = NewContent(128);
  if (!content) return nullptr;
  tovia_engine_construct_json_result_error(content, code);
  return tovia_engine_construct_json_response(content, keepalive);
}

// ---------------------------------------------------------------- parameters

int tovia_engine_index_parameters(tovia_buffer* b, u32 bodyStart) {
  // The old end is kept, because b->length is moved behind the dictionary at the end of this
  // function.
  const u32 bodyEnd = b->length;
  // One more than the number of '&' is an upper limit for the pairs; the scan may stop earlier.
  u32 pairs = 1;
  for (u32 i = bodyStart; i < bodyEnd; ++i)
    if (b->data[i] == '&') ++pairs;
  // The byte between body and dictionary is reserved for the zero that ends the last value.
  const u32 dict = bodyEnd + 1;
  // All the space is asked for before any pointer into the buffer is taken, since growing may move
  // it. The size covers one entry more than there are pairs, for the closing zero entry.
  if (tovia_buffer_grow(b, dict + 12 * (pairs + 1) + 4)) return 1;
  b->data[bodyEnd] = 0;
  u32 at = bodyStart, k = 0;
  // Offsets are 24 bits: a request never comes near 16 MiB (its maximum is far less).
  while (at < bodyEnd) {
    u32 end = at;
    while (end < bodyEnd && b->data[end] != '&') ++end;
    char* pair = reinterpret_cast<char*>(b->data + at);
    char* eq = static_cast<char*>(std::memchr(pair, '=', end - at));
    if (!eq) break;  // a pair without "=" ends the scan
    // Decoding never lengthens a text, so the name's zero falls on the '=' at the latest, and the
    // value's zero on the '&' or on the reserved byte. That is why each pair's end is found before
    // its text is decoded: a decoded "%26" cannot split a pair.
    const u32 nameLen = UrlDecode(pair, static_cast<u32>(eq - pair));
    pair[nameLen] = 0;
    char* value = eq + 1;
    const u32 valueLen = UrlDecode(value, static_cast<u32>(b->data + end - reinterpret_cast<u8*>(value)));
    value[valueLen] = 0;
    // Each entry has 12 bytes: name offset, value offset and value length in three bytes each,
    // then three zero bytes. With "a=1&b=22" at offset 100 the body ends at 108 and the dictionary
    // starts at 109; its entries are (100, 102, 1) and (104, 106, 2).
    u8* e = b->data + dict + 12 * k++;
    Put24(e, at);
    Put24(e + 3, static_cast<u32>(reinterpret_cast<u8*>(value) - b->data));
    Put24(e + 6, valueLen);
    e[9] = e[10] = e[11] = 0;
    at = end + 1;
  }
  // An entry of zeros closes the list. An empty body has this entry alone.
  std::memset(b->data + dict + 12 * k, 0, 12);
  b->dict_offset = dict;
  // In the example above k is 2, so the length becomes 109 + 36 = 145.
  b->length = dict + 12 * (k + 1);
  return 0;
}

// ---------------------------------------------------------------- splitting

int tovia_engine_handle_data(tovia_connection_info* c, tovia_buffer** pending, tovia_buffer* input,
                             tovia_buffer** response) {
  const tovia_options& o = tovia_server_options();
  // Answers are added behind whatever is already in the list, so several requests in one input are
  // answered in their order. A result of -1 means the stream cannot be split further, and the
  // connection is marked as closing.
  tovia_buffer** tail = response;
  while (*tail) tail = &(*tail)->next;
  u32 n = 0;
  const u8* in = tovia_buffer_get_data(input, &n);
  // Whole requests are taken from the input where they lie; only a part of one left
  // over (or input behind such a part) is kept in `pending`.
  if (n && *pending) {
    if (tovia_buffer_put_data(*pending, in, n)) {
      tovia_log("Request too large");
      if (c) c->closing = 1;
      return -1;
    }
    // These bytes now live in `pending`, so they are marked as taken from the input.
    tovia_buffer_get_advance(input, n);
  }
  // From here on one buffer is worked through, whichever holds the oldest bytes; null when there
  // is nothing to do.
  tovia_buffer* p = *pending ? *pending : n ? input : nullptr;
  // A return before the input is split: what was not taken of it is dropped with the connection.
  struct Consume {
    // The destructor runs on every way out, so the input always ends fully consumed. At the normal
    // end that is after the leftover has been copied to `pending`.
    tovia_buffer* in;
    ~Consume() { in->read_pos = in->length > in->read_pos ? in->length : in->read_pos; }
  } consume{input};
  while (p && p->read_pos < p->length) {
    // Taken anew each round, because read_pos moves with every request.
    const u8* d = p->data + p->read_pos;
    u32 avail = p->length - p->read_pos;
    // Blank lines between requests are passed over.
    while (avail >= 2 && d[0] == '\r' && d[1] == '\n') {
      d += 2;
      avail -= 2;
      p->read_pos += 2;
    }
    if (!avail) break;
    const u8* end = Find(d, avail, "\r\n\r\n", 4);
    if (!end) {
      // Waiting for the blank line is allowed only up to this size; otherwise a head that never
      // ends would keep growing `pending`.
      if (avail > kHeaderMax) {
        tovia_log("Request header too large");
        if (c) c->closing = 1;
        return -1;
      }
      break;
    }
    // The 4 takes in the blank line itself, so the body starts at headerLen.
    const u32 headerLen = static_cast<u32>(end - d) + 4;
    std::string cl;
    long long body = 0;
    // Without "Content-Length" a request has no body: bytes after its head are the next request.
    if (HeaderValue(reinterpret_cast<const char*>(d), headerLen, "Content-Length:", &cl)) {
      char* stop = nullptr;
      body = std::strtoll(cl.c_str(), &stop, 10);
      // No digits at all, a negative number and a number above the limit are refused. The limit is
      // checked on the 64-bit value, before it is narrowed to u32 for the sum below. Digits
      // followed by other text count by their digits.
      if (stop == cl.c_str() || body < 0 || body > static_cast<long long>(o.request_max)) {
        tovia_log("Content-Length negative or too large");
        if (c) c->closing = 1;
        return -1;
      }
    }
    const u32 total = headerLen + static_cast<u32>(body);
    // The body has not fully arrived: read_pos stays at the head, so the request is parsed from
    // its start when more data comes.
    if (avail < total) break;
    // Each request gets a buffer of its own, because its body is decoded in place and a dictionary
    // is appended. The maximum of 0xFFFFFF matches the dictionary's 24-bit offsets.
    tovia_buffer* req = tovia_buffer_get(TB_SPLIT, total + 64, 0xFFFFFF, 0);
    if (!req) {
      if (c) c->closing = 1;
      return -1;
    }
    tovia_buffer_put_data(req, d, total);
    req->header_end = headerLen;
    // Moves to the next request before this one is handled. With a head of 120 bytes and
    // "Content-Length: 30" the step is 150.
    p->read_pos += total;
    // Hands `req` over; it must not be used after this call.
    tovia_buffer* r = tovia_engine_handle_request(c, req);
    if (r) {
      *tail = r;
      while (*tail) tail = &(*tail)->next;
    }
  }
  // The input itself was split: only an unfinished request is copied, so complete ones never pass
  // through `pending`.
  if (p == input) {
    if (p->read_pos < p->length) {
      const u32 left = p->length - p->read_pos;
      *pending = tovia_buffer_get(TB_MEMORY, std::max(left, 1024u), o.request_max + kHeaderMax, 0);
      if (!*pending || tovia_buffer_put_data(*pending, p->data + p->read_pos, left)) {
        tovia_log("Request too large");
        if (c) c->closing = 1;
        return -1;
      }
    }
  } else if (p && p->read_pos >= p->length) {
    // Everything kept was used up, so the buffer goes back and the next input is split in place
    // again.
    tovia_buffer_return(p);
    *pending = nullptr;
  } else if (p && p->read_pos > 0) {
    // The unfinished request moves to the front, so handled requests do not count against the
    // buffer's maximum. The length is reduced before read_pos is cleared, since it depends on it.
    std::memmove(p->data, p->data + p->read_pos, p->length - p->read_pos);
    p->length -= p->read_pos;
    p->read_pos = 0;
  }
  return 0;
}

// Owns `req` and returns it on every path, here or through the POST dispatcher. The answer may be
// null when no buffer was to be had.
tovia_buffer* tovia_engine_handle_request(tovia_connection_info* c, tovia_buffer* req) {
  const char* d = reinterpret_cast<const char*>(req->data);
  const u32 headerLen = req->header_end;
  const char* lineEnd = static_cast<const char*>(memmem(d, headerLen, "\r\n", 2));
  tovia_buffer* resp = nullptr;
  std::string conn;
  // A connection is kept only when the client asks for it. The value is compared by its first ten
  // characters, without regard to case.
  const int keepalive =
      HeaderValue(d, headerLen, "Connection:", &conn) && strncasecmp(conn.c_str(), "keep-alive", 10) == 0 ? 1 : 0;
  std::string method, url;
  if (!lineEnd || lineEnd - d < 3) {
    resp = tovia_engine_not_available_err("", 0, 400, "Bad Request", keepalive, 0);
  } else {
    const u32 lineLen = static_cast<u32>(lineEnd - d);
    const char* sp = static_cast<const char*>(std::memchr(d, ' ', std::min(lineLen, kMethodMax)));
    // The shortest method accepted has three characters.
    if (!sp || sp - d <= 2) {
      resp = tovia_engine_not_available_err("", 0, 500, "No recognizable method found in request", keepalive, 0);
    } else {
      method.assign(d, sp - d);
      const char* u = sp + 1;
      // A request line without a second space, hence without a version, is accepted: the URL then
      // runs to the end of the line.
      const char* sp2 = static_cast<const char*>(std::memchr(u, ' ', lineEnd - u));
      const u32 urlLen = static_cast<u32>((sp2 ? sp2 : lineEnd) - u);
      if (urlLen > kUrlMax) {
        resp = tovia_engine_not_available_err("", 0, 414, "Request-URL Too Long", keepalive, 0);
      } else {
        url.assign(u, urlLen);
        if (method == "GET" || method == "HEAD") {
          // No files are served: the web root's pages are the card's, for other servers.
          resp = tovia_engine_not_available_err(url.data(), urlLen, 404, "Not found", keepalive, method == "HEAD");
        } else if (method == "POST") {
          std::string xt;
          const bool hasX = HeaderValue(d, headerLen, "X-Tovia:", &xt);
          if (xt.size() > 256) xt.resize(256);
          // The dispatcher gives `req` back, so `d` and everything pointing into the request is
          // invalid afterwards. What is needed later, method and URL, was copied to strings
          // before.
          tovia_engine_handle_post_request(url.data(), urlLen, c, req, &resp, keepalive, hasX ? xt.c_str() : nullptr);
          req = nullptr;  // the dispatcher returned it
        } else {
          resp = tovia_engine_not_available_err("", 0, 500, "Invalid method", keepalive, 0);
        }
      }
    }
  }
  tovia_server_callbacks& cb = tovia_server_cbs();
  // The hook runs for error pages too, but not when no method was recognised. After a 414 it gets
  // an empty URL. It is passed the address of the answer, not just the answer.
  if (cb.response_hook && !method.empty()) cb.response_hook(method.c_str(), url.c_str(), c, nullptr, &resp);
  if (req) tovia_buffer_return(req);
  // With several requests in one input, the last one handled decides whether the connection is
  // kept.
  if (c) {
    c->keepalive = keepalive;
    c->read_again = keepalive;
  }
  return resp;
}

// Returns `req` on every path and puts the answer in *response; the result is 0 in all cases. The
// order is fixed: URL, parameters, session header, request hook, then the method itself.
int tovia_engine_handle_post_request(const char* url, u32 urlLen, tovia_connection_info* c, tovia_buffer* req,
                                     tovia_buffer** response, u32 keepalive, const char* xtovia) {
  const tovia_options& o = tovia_server_options();
  tovia_server_callbacks& cb = tovia_server_cbs();
  const u32 pl = static_cast<u32>(o.prefix.size());
  // The URL must go on with '?' right after the prefix; the length test comes first so that
  // url[pl] exists. With the prefix "/Tovia/", the URL "/Tovia/?read" has '?' at 7 and leaves the
  // four characters "read" as the name.
  if (urlLen <= pl || std::memcmp(url, o.prefix.data(), pl) != 0 || url[pl] != '?') {
    *response = tovia_engine_not_available_err(url, urlLen, 404, "Not found", keepalive, 0);
    tovia_buffer_return(req);
    return 0;
  }
  // Must run exactly once per request, since decoding twice would change values that contain '%'
  // or '+'. It comes before the hook and the handlers so that both find the parameters ready.
  if (tovia_engine_index_parameters(req, req->header_end)) {
    tovia_buffer_return(req);
    *response = tovia_engine_construct_error_response(900, keepalive);
    return 0;
  }
  const char* name = url + pl + 1;
  const u32 id = tovia_engine_method_id(name, urlLen - pl - 1);
  tovia_session* session = nullptr;
  // At feature level 0 there are no sessions: the header is ignored and `session` stays null.
  if (xtovia && o.feature_level) {
    const i32 e = tovia_engine_session_verify_header(xtovia, &session);
    if (e) {
      *response = tovia_engine_construct_error_response(e, keepalive);
      tovia_buffer_return(req);
      return 0;
    }
  }
  // The hook is asked before the method id is judged, so it can also answer methods unknown here.
  // A nonzero result means the request is done.
  if (cb.request_hook) {
    std::string u(url, urlLen);
    if (cb.request_hook("POST", u.c_str(), c, req, response)) {
      tovia_buffer_return(req);
      return 0;
    }
  }
  // An id of 0 means unknown, or above the feature level. The branch after it refuses methods
  // marked in the session table with 454 when no valid session came with the request; at level 0
  // that test is off.
  if (id < 1 || id > 24) {
    *response = tovia_engine_construct_error_response(300, keepalive);
  } else if (!session && o.feature_level && tovia_post_method_needs_session[id - 1]) {
    *response = tovia_engine_construct_error_response(454, keepalive);
  } else {
    int parked = 0;
    switch (id) {
      case 9: *response = tovia_engine_handle_info_request(c, keepalive); break;
      case 15: *response = tovia_engine_handle_read_request(req, session, keepalive); break;
      case 24: *response = tovia_engine_handle_write_request(req, session, keepalive); break;
      case 10: *response = tovia_engine_handle_listprocessimage_request(session, keepalive); break;
      case 17: *response = tovia_engine_handle_readprocessimage_request(session, keepalive); break;
      case 5:
      case 6:
      case 7:
      case 8:
      case 13:
      case 19:
      case 22: *response = tovia_engine_handle_session_method(id, req, c, session, keepalive, &parked); break;
      case 11: *response = NotSet(507, keepalive); break;  // no logins: no password digest callback
      case 4: *response = NotSet(505, keepalive); break;
      case 14: *response = NotSet(509, keepalive); break;
      case 16: *response = NotSet(510, keepalive); break;
      default: *response = NotSet(501, keepalive); break;  // alarms, filters, logout
    }
  }
  // Handlers only borrow the request. Names and values passed to callbacks point into it and end
  // their life here.
  tovia_buffer_return(req);
  return 0;
}

// ---------------------------------------------------------------- basic methods

u32 tovia_engine_write_handle_info_request(u8* buf, u32 size) {
  // Builds the whole text each time and returns its length, copying it only when `buf` is large
  // enough. A caller can thus ask for the size with null first and fill a buffer of that size in a
  // second call.
  const tovia_options& o = tovia_server_options();
  const tovia_server_callbacks& cb = tovia_server_cbs();
  tovia_json_out j;
  j.Raw("{");
  j.Key("loginmethod");
  const char* login = "none";
  // Methods 1 and 2 are reported as "http" and 5 as "form"; 3 and 4 are reported as "none", as is
  // any method at feature level 0.
  if (o.feature_level && o.auth_method >= 1) login = o.auth_method <= 2 ? "http" : o.auth_method == 5 ? "form" : "none";
  j.Str(login);
  j.Raw(",");
  j.Key("encryptionmodulus");
  if (o.has_rsa) j.Put([&](u8* b, u32 n) { return tovia_json_put_hex_data(b, n, o.rsa_modulus.data(), static_cast<i32>(o.rsa_modulus.size()), 0); });
  else j.Str("");
  j.Raw(",");
  j.Key("encryptionexponent");
  if (o.has_rsa) j.Put([&](u8* b, u32 n) { return tovia_json_put_hex_data(b, n, o.rsa_exponent.data(), static_cast<i32>(o.rsa_exponent.size()), 0); });
  else j.Str("");
  j.Raw(",");
  j.Key("certificationlevel");
  static const char* const kLevels[] = {"basic", "advanced", "scada", "multipoint"};
  // The test keeps the index inside the four names.
  j.Str(o.feature_level <= 3 ? kLevels[o.feature_level] : "unknown");
  j.Raw(",");
  j.Key("features");
  j.Raw("[");
  std::vector<const char*> f;
  const u32 lv = o.feature_level;
  // Features depend on the level and on which callbacks are set. A level above 3 gets only the
  // basic entries at the end of the list.
  if (lv == 3) f.push_back("multipoint");
  if (lv >= 2 && lv <= 3) {
    if (cb.query_filter) f.push_back("queryfilter");
    if (cb.subscribe_filter) f.push_back("subscribefilter");
    if (cb.accept_alarm) f.push_back("acceptalarm");
    if (cb.read_history) f.push_back("readhistory");
  }
  if (lv >= 1 && lv <= 3) {
    f.push_back("session");
    if (cb.subscribe_alarm) f.push_back("subscribealarm");
    if (cb.subscribe_data) f.push_back("subscribedata");
    if (cb.digest) f.push_back("login");
    if (cb.change_password) f.push_back("changepassword");
  }
  f.push_back("read");
  f.push_back("write");
  f.push_back("browsertime");
  if (cb.list_processimage) f.push_back("processimage");
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) j.Raw(",");
    j.Str(f[i]);
  }
  j.Raw("],");
  j.Key("longpollsupport");
  j.Raw(o.longpoll ? "true" : "false");
  j.Raw(",");
  j.Key("securitysupport");
  j.Raw("true,");
  j.Key("maxtimeout");
  j.Int(o.timeout);
  j.Raw(",");
  j.Key("vendorinfo");
  j.Str(o.vendor_info.c_str());
  j.Raw(",");
  j.Key("servername");
  j.Str(o.server_name.c_str());
  j.Raw("}");
  // A buffer that is too small is left untouched, not filled in part; the returned length tells
  // the caller.
  const u32 n = static_cast<u32>(j.s.size());
  if (buf && size >= n) std::memcpy(buf, j.s.data(), n);
  return n;
}

namespace {
// The info answer depends on these options and callbacks only: it is written again
// only when one of them differs from what the kept answer was written for.
struct InfoInputs {
  // Whatever the info text comes to depend on must be added here and in SameInfoInputs, or a stale
  // answer would be served after a change.
  u32 level, auth, hasRsa, longpoll, timeout;
  std::string name, vendor;
  std::vector<u8> modulus, exponent;
  const void* cbs[9];
};
// Describes the state for which g_info was written; the two are only valid together.
InfoInputs g_infoFor;
std::string g_info;

// Not a pure test: on a difference it records the new inputs and returns false, so the caller must
// rewrite g_info straight away. An empty g_info counts as a difference.
bool SameInfoInputs() {
  const tovia_options& o = tovia_server_options();
  const tovia_server_callbacks& cb = tovia_server_cbs();
  // Compared in place (no copy per request); copied only when they changed.
  const void* cbs[9] = {cb.query_filter, cb.subscribe_filter, cb.accept_alarm, cb.read_history, cb.subscribe_alarm,
                        reinterpret_cast<const void*>(cb.subscribe_data), cb.digest, cb.change_password,
                        reinterpret_cast<const void*>(cb.list_processimage)};
  const InfoInputs& k = g_infoFor;
  if (!g_info.empty() && k.level == o.feature_level && k.auth == o.auth_method && k.hasRsa == o.has_rsa &&
      k.longpoll == o.longpoll && k.timeout == o.timeout && k.name == o.server_name && k.vendor == o.vendor_info &&
      k.modulus == o.rsa_modulus && k.exponent == o.rsa_exponent && std::memcmp(k.cbs, cbs, sizeof cbs) == 0)
    return true;
  g_infoFor = InfoInputs{o.feature_level, o.auth_method, o.has_rsa, o.longpoll, o.timeout, o.server_name,
                         o.vendor_info, o.rsa_modulus, o.rsa_exponent, {}};
  // The order of the pointers must be the same as in the comparison above, which is why the same
  // array is copied.
  std::memcpy(g_infoFor.cbs, cbs, sizeof cbs);
  return false;
}

// The whole info answer, head and body, as one run of bytes for each keep-alive
// choice: its head differs only by the date's second and the server's software
// name, so an answer is one copy until one of them (or the body) changes.
struct InfoAnswer {
  std::string bytes;  // empty: to be written
  time_t second = -1;
  std::string software;
};
// Index 0 is the answer without the keep-alive line, index 1 the one with it.
InfoAnswer g_infoAnswer[2];

// Writes `a` for the kept body as tovia_engine_construct_json_response would send it.
bool WriteInfoAnswer(InfoAnswer& a, int keepalive, time_t second, const char* date) {
  const tovia_options& o = tovia_server_options();
  // The limit is raised to the body's size plus 1024 for the head, so a small buffer_max does not
  // keep the answer from being built.
  tovia_buffer* b = tovia_buffer_get(TB_HEAD, 1024, std::max(o.buffer_max, static_cast<u32>(g_info.size()) + 1024), 0);
  if (!b) return false;
  PutHead(b, 200, "OK", keepalive, date);
  PutJsonHead(b, static_cast<u32>(g_info.size()));
  const bool ok = !tovia_buffer_put_data(b, g_info.data(), static_cast<u32>(g_info.size()));
  // `a` is changed only when the whole answer was written, so its bytes, second and software name
  // always belong together.
  if (ok) {
    a.bytes.assign(reinterpret_cast<const char*>(b->data), b->length);
    a.second = second;
    a.software = o.software;
  }
  tovia_buffer_return(b);
  return ok;
}
}  // namespace

// Clearing g_info makes the next info request see a difference and write everything anew.
void tovia_engine_info_forget() {
  g_info.clear();
  for (InfoAnswer& a : g_infoAnswer) a.bytes.clear();
}

tovia_buffer* tovia_engine_handle_info_request(tovia_connection_info*, int keepalive) {
  if (!SameInfoInputs()) {
    // The first call gives the size, the second fills the string.
    g_info.resize(tovia_engine_write_handle_info_request(nullptr, 0));
    tovia_engine_write_handle_info_request(reinterpret_cast<u8*>(g_info.data()), static_cast<u32>(g_info.size()));
    // Both variants contain the body, so both are dropped.
    for (InfoAnswer& a : g_infoAnswer) a.bytes.clear();
  }
  const tovia_options& o = tovia_server_options();
  time_t second;
  const char* date = HttpDate(&second);
  InfoAnswer& a = g_infoAnswer[keepalive ? 1 : 0];
  // The head is rewritten when the second or the software name has changed; otherwise the kept
  // bytes serve as they are.
  if ((a.bytes.empty() || a.second != second || a.software != o.software) &&
      !WriteInfoAnswer(a, keepalive, second, date)) {
    // Empty bytes make the next request try again.
    a.bytes.clear();
    return nullptr;
  }
  const u32 n = static_cast<u32>(a.bytes.size());
  // The buffer is asked for with n bytes from the start, so the answer is copied in directly and
  // the length set by hand.
  tovia_buffer* b = tovia_buffer_get(TB_HEAD, n, std::max(n, o.buffer_max), 0);
  if (!b) return nullptr;
  std::memcpy(b->data, a.bytes.data(), n);
  b->length = n;
  return b;
}

namespace {

// Compares the first nine characters only, so a name with something behind the brackets is
// accepted too.
bool IsAddress(const char* name) { return std::strncmp(name, "address[]", 9) == 0; }
bool IsValue(const char* name) { return std::strncmp(name, "value[]", 7) == 0; }

// The word handed to callbacks as `user`; it is null at feature level 0, where there are no
// sessions to ask.
void* UserWord(tovia_session* s) { return tovia_server_options().feature_level ? tovia_engine_session_get_user_data(s) : nullptr; }

// One deferred address is enough to refuse the whole request with 302; the callers check this
// before any item is read or written.
bool AnyDeferred(tovia_buffer* req) {
  tovia_server_callbacks& cb = tovia_server_cbs();
  if (!cb.deferred_address) return false;
  const char *name, *value;
  u32 len;
  for (u32 k = 0; tovia_buffer_get_dict_entry(req, k, &name, &value, &len); ++k)
    if (IsAddress(name) && cb.deferred_address(value)) return true;
  return false;
}

// The most items handed to a multi callback at once. The arrays have one place more for the null
// that ends them.
constexpr u32 kBatch = 32;

void ProcessRead(tovia_buffer* req, tovia_request_context* ctx, void* user) {
  tovia_server_callbacks& cb = tovia_server_cbs();
  tovia_buffer_put_text(ctx->response, "{\"result\":[");
  const char* batch[kBatch + 1];
  u32 count = 0, seen = 0;
  auto flush = [&] {
    batch[count] = nullptr;
    // The position of the batch's first item in the request. With 40 addresses the first batch has
    // 32 items and index 0, the second has 8 and index 32.
    ctx->item_index = seen - count;
    // The multi callback is preferred when both are set; read_simple is called once for each
    // address of the batch.
    if (cb.read_multi) {
      cb.read_multi(ctx, user, batch);
    } else if (cb.read_simple) {
      for (u32 i = 0; i < count; ++i) cb.read_simple(ctx, user, batch[i]);
    } else {
      tovia_log("No read data callback is defined!");
    }
    count = 0;
  };
  const char *name, *value;
  u32 len;
  for (u32 k = 0; tovia_buffer_get_dict_entry(req, k, &name, &value, &len); ++k) {
    if (!IsAddress(name)) continue;
    batch[count++] = value;
    ++seen;
    if (count == kBatch) flush();
  }
  // The last batch, when it is not full. A request without addresses calls nothing and gives an
  // empty array.
  if (count) flush();
  ctx->response->overflowed = 0;  // the array is closed all the same
  tovia_buffer_put_text(ctx->response, "]}");
}

// Pairs the first address with the first value, the second with the second and so on, however the
// two kinds are mixed in the request, and passes the pairs on in batches.
void ProcessWrite(tovia_buffer* req, tovia_request_context* ctx, void* user) {
  tovia_server_callbacks& cb = tovia_server_cbs();
  tovia_buffer_put_text(ctx->response, "{\"result\":[");
  struct Entry {
    const char* name;
    const char* value;
    u32 len;
  };
  // The entries are copied to a list because the scan below may return to earlier ones.
  std::vector<Entry> e;
  {
    const char *name, *value;
    u32 len;
    for (u32 k = 0; tovia_buffer_get_dict_entry(req, k, &name, &value, &len); ++k) e.push_back({name, value, len});
  }
  const char* addr[kBatch + 1];
  const char* vals[kBatch + 1];
  u32 lens[kBatch + 1];
  // The last entry taken of each kind; entries up to there are not taken a second time when the
  // scan starts again.
  long lastA = -1, lastV = -1;
  u32 nA = 0, nV = 0, taken = 0;
  auto call = [&](u32 pairs) {
    // The address and value lists end with null; `lens` has no such mark and counts by position.
    addr[pairs] = nullptr;
    vals[pairs] = nullptr;
    // `taken` is raised only after the callbacks, so the index is that of the batch's first pair.
    ctx->item_index = taken;
    if (cb.write_multi) {
      cb.write_multi(ctx, user, addr, vals, lens);
    } else if (cb.write_simple) {
      for (u32 i = 0; i < pairs; ++i) cb.write_simple(ctx, user, addr[i], vals[i], lens[i]);
    } else {
      tovia_log("No write callback is defined!");
    }
    taken += pairs;
  };
  size_t start = 0;
  for (;;) {
    // Once one kind is full its further entries are passed over while the other kind fills. For 40
    // addresses followed by 40 values, the first scan takes entries 0 to 31 and 40 to 71.
    for (size_t k = start; k < e.size(); ++k) {
      if (IsAddress(e[k].name) && static_cast<long>(k) > lastA && nA < kBatch) {
        addr[nA++] = e[k].value;
        lastA = static_cast<long>(k);
      } else if (IsValue(e[k].name) && static_cast<long>(k) > lastV && nV < kBatch) {
        vals[nV] = e[k].value;
        lens[nV++] = e[k].len;
        lastV = static_cast<long>(k);
      }
    }
    if (nA == kBatch && nV == kBatch) {
      call(kBatch);
      nA = nV = 0;
      // Goes back to the earlier of the two positions so that nothing passed over is lost. In that
      // example the scan restarts at 32 and finds addresses 32 to 39 and values 72 to 79, which
      // make the last 8 pairs.
      start = static_cast<size_t>(std::min(lastA, lastV) + 1);
      continue;
    }
    break;
  }
  // Items without a partner are dropped: three addresses with two values give two writes.
  if (nA && nV) call(std::min(nA, nV));
  // As in ProcessRead, the mark is cleared so that the closing brackets can still be added.
  ctx->response->overflowed = 0;
  tovia_buffer_put_text(ctx->response, "]}");
}

}  // namespace

tovia_buffer* tovia_engine_handle_read_request(tovia_buffer* req, tovia_session* s, int keepalive) {
  const tovia_options& o = tovia_server_options();
  tovia_server_callbacks& cb = tovia_server_cbs();
  // The same condition as in the dispatcher, so the handler also holds when it is called directly.
  if (o.feature_level && !s) return tovia_engine_construct_error_response(454, keepalive);
  if (!cb.read_simple && !cb.read_multi) return tovia_engine_construct_error_response(502, keepalive);
  if (AnyDeferred(req)) return tovia_engine_construct_error_response(302, keepalive);
  tovia_buffer* content = NewContent(512);
  if (!content) return nullptr;
  // The context lives on this stack frame, so callbacks must not keep its address after they
  // return.
  tovia_request_context ctx{TRC_READ, content, 0, s, nullptr, 0};
  ProcessRead(req, &ctx, UserWord(s));
  return tovia_engine_construct_json_response(content, keepalive);
}

tovia_buffer* tovia_engine_handle_write_request(tovia_buffer* req, tovia_session* s, int keepalive) {
  const tovia_options& o = tovia_server_options();
  tovia_server_callbacks& cb = tovia_server_cbs();
  if (o.feature_level && !s) return tovia_engine_construct_error_response(454, keepalive);
  if (!cb.write_simple && !cb.write_multi) return tovia_engine_construct_error_response(503, keepalive);
  // Checked before the first write, so a refused request has changed nothing.
  if (AnyDeferred(req)) return tovia_engine_construct_error_response(302, keepalive);
  tovia_buffer* content = NewContent(512);
  if (!content) return nullptr;
  tovia_request_context ctx{TRC_WRITE, content, 0, s, nullptr, 0};
  ProcessWrite(req, &ctx, UserWord(s));
  return tovia_engine_construct_json_response(content, keepalive);
}

namespace {
// Shared by listing and reading the process image; `mode` tells the callback which of the two is
// asked for. Without a callback the answer is an empty result array and not an error.
tovia_buffer* ProcessImage(tovia_session* s, int keepalive, u32 mode, tovia_processimage_cb fn) {
  if (tovia_server_options().feature_level && !s) return tovia_engine_construct_error_response(454, keepalive);
  tovia_buffer* content = NewContent(512);
  if (!content) return nullptr;
  tovia_buffer_put_text(content, "{\"result\":[");
  if (fn) {
    tovia_request_context ctx{mode, content, 0, s, nullptr, 0};
    fn(&ctx, UserWord(s), 0);
  }
  // The array is closed even if the callback filled the buffer to its limit.
  content->overflowed = 0;
  tovia_buffer_put_text(content, "]}");
  return tovia_engine_construct_json_response(content, keepalive);
}
}  // namespace

tovia_buffer* tovia_engine_handle_listprocessimage_request(tovia_session* s, int keepalive) {
  return ProcessImage(s, keepalive, TRC_LISTPI, tovia_server_cbs().list_processimage);
}

tovia_buffer* tovia_engine_handle_readprocessimage_request(tovia_session* s, int keepalive) {
  return ProcessImage(s, keepalive, TRC_READPI, tovia_server_cbs().read_processimage);
}
