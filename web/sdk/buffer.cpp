// Pooled, growable byte buffers for every request, response and JSON answer of the
// web server, the SDK's error table, and MD5 for the session header's digest.
// Buffers go back to one free list: a server under load reuses the same records
// instead of allocating per request.
#include <pthread.h>
#include <stdarg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/http/nx_md5.h"
#include "web/sdk/tovia_sdk.h"

namespace {

// The mutex guards g_pool and g_poolCount, while g_taken is kept with atomic operations outside
// it.
pthread_mutex_t g_poolMutex = PTHREAD_MUTEX_INITIALIZER;
tovia_buffer* g_pool = nullptr;
u32 g_poolCount = 0;
u32 g_taken = 0;
// Larger data is freed on return, so that one big answer does not keep its memory.
constexpr u32 kKeepCapacity = 4096;

// Resets a record but carries its data block and capacity over, so a pooled buffer can be refilled
// without a new allocation. All else becomes zero, including maximum, magic, the links and the
// overflow flags.
void Clear(tovia_buffer* b) {
  u8* data = b->data;
  const u32 cap = b->capacity;
  std::memset(b, 0, sizeof *b);
  b->data = data;
  b->capacity = cap;
}

// Rounds up to a power of two for n up to 0x80000000: 5000 gives 8192, and 0 gives 1. Without the
// second bound, a larger n would shift p to 0 and the loop would not end.
u32 NextPow2(u32 n) {
  u32 p = 1;
  while (p < n && p < 0x80000000u) p <<= 1;
  return p;
}

}  // namespace

// Hands out an empty buffer that the caller gives back with tovia_buffer_return, or null when
// memory runs out or initial cannot be reached. A non-zero unpooled only skips the free list here;
// on return the record joins it like the others.
tovia_buffer* tovia_buffer_get(u32 type, u32 initial, u32 maximum, int unpooled) {
  tovia_buffer* b = nullptr;
  if (!unpooled) {
    pthread_mutex_lock(&g_poolMutex);
    if (g_pool) {
      b = g_pool;
      g_pool = b->pool_next;
      --g_poolCount;
    }
    pthread_mutex_unlock(&g_poolMutex);
  }
  if (b) {
    Clear(b);
    b->magic = TOVIA_MAGIC_TAKEN;
  } else {
    b = static_cast<tovia_buffer*>(std::calloc(1, sizeof(tovia_buffer)));
    if (!b) return nullptr;
    b->magic = TOVIA_MAGIC_NEW;
  }
  // Counted before the first growth, because the failure path below goes through
  // tovia_buffer_return, which takes one off again.
  __atomic_add_fetch(&g_taken, 1, __ATOMIC_RELAXED);
  b->type = type;
  // Must precede the growth: maximum is 0 in a cleared or new record, and tovia_buffer_grow would
  // refuse the request.
  if (maximum > b->maximum) b->maximum = maximum;
  if (b->capacity < initial && tovia_buffer_grow(b, initial)) {
    tovia_buffer_return(b);
    return nullptr;
  }
  return b;
}

// Takes back a buffer together with everything chained to it; null is ignored. The magic value
// reveals a second return while the record still lies in the pool, where linking it again would
// make the list point to itself.
void tovia_buffer_return(tovia_buffer* b) {
  if (!b) return;
  if (b->magic == TOVIA_MAGIC_FREE) {
    tovia_log("DEBUG: Tried to free already freed buffer");
    return;
  }
  if (b->chained) tovia_buffer_return(b->chained);
  // Done before Clear, which would carry the large block over. A block of exactly 4096 bytes
  // stays, so a connection's request buffer keeps its memory for the next one.
  if (b->capacity > kKeepCapacity) {
    std::free(b->data);
    b->data = nullptr;
    b->capacity = 0;
  }
  Clear(b);
  // Set after Clear, which zeroes the magic along with the rest.
  b->magic = TOVIA_MAGIC_FREE;
  __atomic_sub_fetch(&g_taken, 1, __ATOMIC_RELAXED);
  pthread_mutex_lock(&g_poolMutex);
  b->pool_next = g_pool;
  g_pool = b;
  ++g_poolCount;
  pthread_mutex_unlock(&g_poolMutex);
}

u32 tovia_buffer_pool_count() { return g_poolCount; }
u32 tovia_buffer_taken_count() { return __atomic_load_n(&g_taken, __ATOMIC_RELAXED); }

// Makes room for needed bytes in total, not in addition; returns 0 on success and 1 on failure.
// Growing may move the block, so pointers into data taken earlier must be fetched again.
int tovia_buffer_grow(tovia_buffer* b, u32 needed) {
  if (needed <= b->capacity) return 0;
  if (needed > b->maximum) {
    // Logged once per use of the buffer. The content stays as it was, but overflowed remains set
    // until the record is cleared, so the sender can refuse a truncated answer.
    if (!b->overflow_logged) tovia_log("Buffer overflow - max size %u, wants %u", b->maximum, needed);
    b->overflow_logged = 1;
    b->overflowed = 1;
    return 1;
  }
  u32 size = NextPow2(needed);
  if (size > b->maximum) size = b->maximum;
  // A buffer that already holds a block gets twice the rounded size, so that repeated small
  // appends reallocate less often. With maximum 65536, a need of 5000 gives 8192 on the first
  // allocation but 16384 on a later one; with maximum 6000 it gives 6000. The 64-bit factor keeps
  // the doubling from wrapping.
  if (b->data && size * 2ull < (1u << 20) && size * 2ull < b->maximum) size *= 2;
  u8* p = static_cast<u8*>(std::realloc(b->data, size));
  if (!p) {
    // A failed realloc leaves the old block allocated. It is released here and the buffer becomes
    // empty, so what was written before is lost.
    std::free(b->data);
    b->data = nullptr;
    b->capacity = b->length = b->read_pos = 0;
    return 1;
  }
  b->data = p;
  b->capacity = size;
  return 0;
}

tovia_buffer* tovia_buffer_create_grow(u32 type, u32 initial, u32 maximum) {
  return tovia_buffer_get(type, initial, maximum, 0);
}

// Appends n bytes, or nothing at all on failure. The source must not lie inside b's own data,
// since growing can move that block before the copy.
int tovia_buffer_put_data(tovia_buffer* b, const void* data, u32 n) {
  if (!n) return 0;
  // The sum is checked in 64 bits: length 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and pass as
  // already fitting.
  if (static_cast<u64>(b->length) + n > 0xFFFFFFFFull || tovia_buffer_grow(b, b->length + n)) return 1;
  std::memcpy(b->data + b->length, data, n);
  b->length += n;
  return 0;
}

int tovia_buffer_put_text(tovia_buffer* b, const char* text) {
  return tovia_buffer_put_data(b, text, static_cast<u32>(std::strlen(text)));
}

// Formats on the stack first and appends the result. 511 characters still fit there with their
// terminator; from 512 on, the text is formatted a second time straight into the buffer.
int tovia_buffer_printf(tovia_buffer* b, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return 1;
  if (static_cast<u32>(n) < sizeof small) return tovia_buffer_put_data(b, small, static_cast<u32>(n));
  // One byte more than the text, for the terminator vsnprintf writes. Length does not count it, so
  // the next append overwrites it.
  if (tovia_buffer_grow(b, b->length + static_cast<u32>(n) + 1)) return 1;
  // The first vsnprintf used up the argument list, so it is started anew.
  va_start(ap, fmt);
  std::vsnprintf(reinterpret_cast<char*>(b->data + b->length), static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  b->length += static_cast<u32>(n);
  return 0;
}

// Adds a header line, which must bring its own CRLF, even after the blank line has closed the
// head. "A: 1\r\n\r\n" is 8 bytes; adding the 6 bytes of "B: 2\r\n" moves the last CRLF from
// offset 6 to 12 and puts the line at 6, for a length of 14.
int tovia_buffer_add_header(tovia_buffer* b, const char* line) {
  const u32 n = static_cast<u32>(std::strlen(line));
  const bool closed = b->length >= 4 && std::memcmp(b->data + b->length - 4, "\r\n\r\n", 4) == 0;
  if (!closed) return tovia_buffer_put_data(b, line, n);
  if (tovia_buffer_grow(b, b->length + n)) return 1;
  // Computed after the growth, which may have moved the data.
  u8* at = b->data + b->length - 2;
  std::memmove(at + n, at, 2);
  std::memcpy(at, line, n);
  b->length += n;
  return 0;
}

// Escapes every byte but ASCII letters and digits, so '/' becomes %2F and '-' becomes %2D. A space
// becomes '+' or %20 depending on spaceAsPlus. On failure the characters already appended stay.
int tovia_buffer_put_urlencoded(tovia_buffer* b, const char* text, u32 n, int spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  for (u32 i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 and not a negative one.
    const u8 c = static_cast<u8>(text[i]);
    char out[3];
    u32 k = 0;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out[k++] = static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out[k++] = '+';
    } else {
      out[k++] = '%';
      out[k++] = kHex[c >> 4];
      out[k++] = kHex[c & 15];
    }
    if (tovia_buffer_put_data(b, out, k)) return 1;
  }
  return 0;
}

// Gives the unread part without consuming it; tovia_buffer_get_advance does that. The pointer
// holds only until the buffer grows or is returned.
const u8* tovia_buffer_get_data(tovia_buffer* b, u32* n) {
  *n = b->length > b->read_pos ? b->length - b->read_pos : 0;
  return b->data ? b->data + b->read_pos : nullptr;
}

void tovia_buffer_get_advance(tovia_buffer* b, u32 n) {
  b->read_pos += n;
  // Keeps read_pos within length, which the unsigned subtraction in tovia_buffer_available_data
  // relies on.
  if (b->read_pos > b->length) b->read_pos = b->length;
}

void tovia_buffer_rewind(tovia_buffer* b) { b->read_pos = 0; }

// Sums the unread bytes over the whole chain. The connection code takes a queued answer as sent
// once this reaches 0.
u32 tovia_buffer_available_data(const tovia_buffer* b) {
  u32 n = 0;
  for (const tovia_buffer* p = b; p; p = p->chained) n += p->length - p->read_pos;
  return n;
}

// Hangs body at the end of head's chain; from then on, returning head returns body too. A null
// body only sets the flag.
void tovia_buffer_put_chained_content(tovia_buffer* head, tovia_buffer* body) {
  tovia_buffer* at = head;
  while (at->chained) at = at->chained;
  at->chained = body;
  head->chained_flag = 1;
  // Counts body's length as it is now; bytes added to body later are not included.
  head->chained_length += body ? body->length : 0;
}

namespace {
// Reads a 24-bit little-endian number: the bytes 10 02 00 (hex) give 0x210, or 528.
u32 Get24(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16; }
}  // namespace

// Reads entry k of a table of 12-byte entries inside the buffer: name offset, value offset and
// value length, three bytes each, with offsets counted from the start of data. Returns 0 without a
// table, past its end or at an entry whose name offset is 0, so a caller can count k up until
// then. The pointers refer into the buffer.
int tovia_buffer_get_dict_entry(const tovia_buffer* b, u32 k, const char** name, const char** value, u32* valueLen) {
  if (!b->dict_offset) return 0;
  // In 64 bits, so a large k cannot wrap back into the data. With the table at 100, entry 2 starts
  // at 124 and needs a length of at least 136.
  const u64 at = b->dict_offset + 12ull * k;
  if (at + 12 > b->length) return 0;
  const u8* e = b->data + at;
  const u32 n = Get24(e);
  if (!n) return 0;
  *name = reinterpret_cast<const char*>(b->data + n);
  *value = reinterpret_cast<const char*>(b->data + Get24(e + 3));
  *valueLen = Get24(e + 6);
  return 1;
}

// One overflowed part spoils the whole answer, so the chain is searched, not just its head.
int tovia_buffer_is_overflowed(const tovia_buffer* b) {
  for (const tovia_buffer* p = b; p; p = p->chained)
    if (p->overflowed) return 1;
  return 0;
}

// ---------------------------------------------------------------- error table

namespace {
struct ErrorRow {
  i32 code;
  const char* text;
};
// The lookup runs through the rows until a negative code, so the -1 row must stay last and real
// codes must not be negative.
const ErrorRow kErrors[] = {
    {0, "OK"},
    {300, "Unknown method"},
    {301, "Address not found"},
    {302, "Too many deferred read/write/query filter requests"},
    {303, "Send not possible"},
    {304, "Buffer overflow"},
    {401, "HTTP Authentication necessary but no header found - send a 401 Auth required"},
    {402, "RSA encrypted data not decryptable (corrupted data or corrupted/missing private key)"},
    {403, "Digest check failed"},
    {405, "Access denied"},
    {406, "Authorization header malformed"},
    {407, "Authorization data overflow, try later"},
    {408, "Password change failed"},
    {450, "Too many active sessions"},
    {451, "Requested session was not found"},
    {452, "X-Tovia digest does not match with our data"},
    {453, "X-Tovia is malformed"},
    {454, "X-Tovia is missing"},
    {455, "Auth type is form and no user/password were sent"},
    {457, "Required arguments are missing"},
    {459, "Subscription id not found"},
    {460, "Subscribed data item not found"},
    {461, "Publish queue overflow"},
    {462, "The nonce was already used - reply attack?"},
    {463, "Too many subscription frames in a session"},
    {464, "Too many subscription items in the server"},
    {465, "Subscribed data item already subscribed in this frame"},
    {466, "Session was aborted while waiting for data (queue overflow, expiry, other reasons)"},
    {467, "Invalid syntax of filter parameters"},
    {500, "Unspecified internal error"},
    {501, "Not implemented"},
    {502, "Data read callback not set"},
    {503, "Data write callback not set"},
    {505, "Password change callback not set"},
    {506, "Error fetching callback not set"},
    {507, "Password digest callback not set"},
    {508, "Lost a request waiting for auth"},
    {509, "Query filter callback not set"},
    {510, "Read history callback not set"},
    {600, "Remote server unknown"},
    {601, "Remote server not accessible"},
    {602, "Remote server address not resolvable"},
    {603, "Requested remote session was not found"},
    {604, "Missing/invalid data in the remote response"},
    {605, "Invalid X-Tovia header in remote request"},
    {606, "Cannot process remote create session - no info, no RSA keys or level < Advanced?"},
    {607, "Send to remote server failed"},
    {608, "Cannot process remote login - no info, no RSA keys or level < Advanced?"},
    {609, "Login at the remote server failed"},
    {610, "Multipoint server is HTTP Digest, remote one not - cannot login"},
    {611, "Client not logged into multipoint server"},
    {612, "Server sent 401 but it is neither basic nor digest"},
    {613, "No or lost own authentication while handshaking the HTTP auth"},
    {614, "Different realms in multipoint and remote server - cannot login"},
    {615, "Remote server want's digest algorithm or qop we don't support"},
    {616, "Malformed WWW-Authenticate header"},
    {617, "Multipoint server without security can only communicate with servers without one as well"},
    {900, "Out of memory"},
    {10000, "Invalid Data"},
    {-1, nullptr},
};
}  // namespace

// Sets text in either case: an unknown code gets a fixed message and the result -1. Detail may be
// null and otherwise is set to null.
int tovia_get_error_strings(i32 code, const char** text, const char** detail) {
  if (detail) *detail = nullptr;
  for (const ErrorRow* r = kErrors; r->code >= 0; ++r) {
    if (r->code == code) {
      *text = r->text;
      return 0;
    }
  }
  *text = "Cannot convert error code to an error string";
  return -1;
}

// ---------------------------------------------------------------- MD5 (RFC 1321)

void tovia_md5_hex(const void* data, size_t n, char out[33]) { Md5_Hex(data, static_cast<u32>(n), out); }
