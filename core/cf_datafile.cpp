/*
 * Moves arrays, texts and records between the caller's memory and data files, either as raw bytes
 * or as comma-separated text. A CfDataFileRecord describes each request; the public calls zero its
 * result count, check path, type and room, and then touch the file. In list mode ListLayout first
 * turns the caller's table into a record layout that gives the byte and value counts. Writes go
 * through WriteBody into a temporary file that replaces the target, or straight into an appended
 * file. Text reads pull bytes through Reader, cut them into tokens and convert them with
 * StoreValue, the counterpart of CfFormatValue.
 */
#include "core/cf_datafile.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"

// Element width in bits, indexed by type 0 to 9. Bytes handles type 2 (packed bits) and type 10
// (no entry here) before it indexes this table.
const u8 CF_TypeWidth[10] = {8, 16, 8, 32, 16, 16, 32, 32, 16, 64};

namespace {

// Bytes that `count` elements of `type` occupy (type 10: one byte each).
u64 Bytes(u32 type, u64 count) {
  // Rounded up to whole bytes: 9 packed elements take (9 + 7) / 8 = 2 bytes.
  if (type == 2) return (count + 7) / 8;
  if (type == CF_TYPE_BYTE) return count;
  return count * CF_TypeWidth[type] / 8;
}

// One entry of a variable list.
struct ListEntry {
  // Stays empty when the list has no name area or the entry's name length is 0.
  std::string name;
  // At least 1, because ListLayout turns a stored 0 into 1.
  u32 count;  // elements (a text: its characters)
  u32 type;
  u32 bytes;  // in the record
};

// The record layout of a variable-list request; 0, or the status that refuses it.
i16 ListLayout(const CfDataFileRecord* r, int drive, std::vector<ListEntry>* out, u64* recordBytes) {
  out->clear();
  *recordBytes = 0;
  if (!r->listTable || r->listCount == 0) return CF_INVALID;
  if (r->listCount > CF_LIST_MAX) return CfStatusFrom(25, drive);
  for (u32 i = 0; i < r->listCount; ++i) {
    // An entry takes 8 bytes: name offset from listBase at 0, element count at 4, name length at 6
    // and type at 7.
    const u8* e = r->listTable + 8 * i;
    ListEntry le;
    const u32 nameOfs = LE_Get32(e), nameLen = e[6];
    le.count = LE_Get16(e + 4);
    // A minimum of one element keeps the record's byte and value counts above zero; ReadListBinary
    // divides by both.
    le.count = le.count ? le.count : 1;
    le.type = e[7];
    if (le.count > CF_LIST_MAX) return CfStatusFrom(25, drive);
    if (le.type > CF_TYPE_BYTE) return CF_INVALID;
    if (r->listBase && nameLen) {
      // A name outside the list's own bytes is a broken list, not an unnamed entry.
      if (nameOfs == 0 || static_cast<u64>(nameOfs) + nameLen > r->listBaseSize) return CF_INVALID;
      // The name ends at its first zero byte or at nameLen, whichever comes first, so it needs no
      // terminator in the list.
      const char* n = reinterpret_cast<const char*>(r->listBase + nameOfs);
      le.name.assign(n, strnlen(n, nameLen));
    }
    // Each entry is rounded up on its own, so three packed bits fill one byte and the next entry
    // starts on a byte boundary.
    le.bytes = static_cast<u32>(Bytes(le.type, le.count));
    *recordBytes += le.bytes;
    out->push_back(std::move(le));
  }
  return CF_OK;
}

// Bits count from the lowest of each byte: element 10 is bit 2 of byte 1.
bool Bit(const u8* d, u32 i) { return (d[i / 8] >> (i % 8)) & 1; }
void SetBit(u8* d, u32 i, bool v) {
  if (v) d[i / 8] = static_cast<u8>(d[i / 8] | (1u << (i % 8)));
  else d[i / 8] = static_cast<u8>(d[i / 8] & ~(1u << (i % 8)));
}

// Reads a file through one buffer; Get() gives a byte, -1 at the end, -2 on an error.
class Reader {
 public:
  i16 Open(const char* path) { return CF_Open(&file_, path, CF_MODE_READ); }
  ~Reader() {
    // Lets the read functions return at any point without closing the file themselves.
    if (file_.open) _fxe_file_close(&file_);
  }
  // Refills the buffer only once it is used up. The end is remembered, so further calls give -1
  // without reading the file again.
  int Get() {
    if (pos_ == len_) {
      if (ended_) return -1;
      u32 n = 0;
      const i16 st = CF_Read(&file_, buf_.data(), buf_.size(), &n);
      if (st == CF_EOF || (st == CF_OK && n == 0)) {
        ended_ = true;
        return -1;
      }
      if (st != CF_OK) {
        // The -2 comes once and later calls give -1, so a caller must act on the first -2; the
        // status stays available through error().
        error_ = st;
        ended_ = true;
        return -2;
      }
      pos_ = 0;
      len_ = n;
    }
    return buf_[pos_++];
  }
  void Unget() {
    if (pos_ > 0) --pos_;
  }
  i16 error() const { return error_; }

 private:
  FX_FILE file_{-1, 0, 0, 0, 0};
  std::array<u8, 4096> buf_{};
  u32 pos_ = 0, len_ = 0;
  bool ended_ = false;
  i16 error_ = CF_OK;
};

// Longest value kept from a text file, in characters.
constexpr size_t kTokenMax = 128;

// One value: leading blanks and line ends skipped, then up to a comma or line end
// outside quotes; quotes toggle and are dropped. False at the end of the file.
bool NextToken(Reader& in, std::string* tok, int* failed) {
  // Skipping line ends first means rows do not matter here: values run on from line to line and
  // blank lines vanish. An empty field still counts, so "1,,3" gives "1", "" and "3".
  tok->clear();
  int c;
  do {
    c = in.Get();
  } while (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (c < 0) {
    *failed = c == -2;
    return false;
  }
  bool quoted = false;
  for (; c >= 0; c = in.Get()) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ',' || c == '\r' || c == '\n')) break;
    // Characters beyond the limit are still consumed, so the next call starts at the next value
    // and not in the middle of this one.
    if (tok->size() < kTokenMax) tok->push_back(static_cast<char>(c));
  }
  // A read error discards the partial value, whereas a plain end of file completes it: the last
  // value needs no comma or line end.
  if (c == -2) {
    *failed = 1;
    return false;
  }
  return true;
}

// Converts one token into element `index` of a little-endian array. Text that is no number gives
// 0. There is no bounds check here, so callers compare the whole request with the capacity first.
void StoreValue(u32 type, u8* data, u32 index, const std::string& t) {
  const char* s = t.c_str();
  switch (type) {
    // Binary digits are shifted in from the left and other characters are ignored: "1010" gives
    // 10. Of more than 16 digits the last 16 remain.
    case 1: {
      u16 v = 0;
      for (char ch : t) {
        if (ch == '0' || ch == '1') v = static_cast<u16>((v << 1) | (ch == '1'));
      }
      LE_Put16(data + 2 * index, v);
      break;
    }
    case 2: SetBit(data, index, std::strtol(s, nullptr, 10) != 0); break;
    case 3: LE_Put32(data + 4 * index, static_cast<u32>(std::strtol(s, nullptr, 10))); break;
    case 4: LE_Put16(data + 2 * index, static_cast<u16>(std::strtoul(s, nullptr, 16))); break;
    // Signed and unsigned 16-bit values share a case because only the low 16 bits are stored: "-1"
    // becomes FFFF.
    case 5:
    case 8: LE_Put16(data + 2 * index, static_cast<u16>(std::strtol(s, nullptr, 10))); break;
    case 6: {
      const float f = std::strtof(s, nullptr);
      u32 b;
      std::memcpy(&b, &f, 4);
      LE_Put32(data + 4 * index, b);
      break;
    }
    case 7: LE_Put32(data + 4 * index, static_cast<u32>(std::strtoul(s, nullptr, 10))); break;
    case 9: {
      const double d = std::strtod(s, nullptr);
      u64 b;
      std::memcpy(&b, &d, 8);
      // The low half goes first, the order in which CfFormatValue joins the two halves again.
      LE_Put32(data + 8 * index, static_cast<u32>(b));
      LE_Put32(data + 8 * index + 4, static_cast<u32>(b >> 32));
      break;
    }
    default: break;
  }
}

// Also refuses a null path and one that parses but has no file name.
bool PathOk(const char* path, int drive) {
  CfPath p;
  return path && CF_PathParse(path, drive, &p) == CF_OK && !p.rawName.empty();
}

// Keeps the last separator: "LOG\X.CSV" gives "LOG\", and a bare name gives "".
std::string Folder(const char* path) {
  std::string s = path;
  const size_t sep = s.find_last_of("/\\");
  return sep == std::string::npos ? "" : s.substr(0, sep + 1);
}

// The record layout of a list request, or null outside the list mode.
struct Layout {
  std::vector<ListEntry> entries;
  u64 recordBytes = 0;
  u32 recordValues = 0;  // a text counts as one value
};

// Writes the request into an open file, as raw bytes for format 0 and as text otherwise. `created`
// tells that the file is new and may get a header line. *r->outCount is set only on success.
i16 WriteBody(FX_FILE* f, CfDataFileRecord* r, const Layout* list, bool created) {
  if (r->format == 0) {
    const u64 n = list ? list->recordBytes * r->count : Bytes(r->type, r->count);
    u32 w = 0;
    const i16 st = CF_Write(f, r->data, static_cast<u32>(n), &w);
    if (st == CF_OK) *r->outCount = list ? list->recordValues * r->count : r->count;
    return st;
  }
  // The text is formatted whole and written in large pieces: the file gets the same
  // bytes as through the 512-byte buffered writer, with far fewer writes.
  std::string out;
  out.reserve(static_cast<size_t>(r->count) * 8 + 16);
  // A list without a name for its first entry has no header line: its reader
  // starts at the first record.
  if (list && r->listHeader && created && !list->entries[0].name.empty()) {
    // A line of the names: an entry of several elements names each of them.
    bool first = true;
    for (const ListEntry& e : list->entries) {
      // A text fills one column however many characters it has; a number entry "T" of 3 elements
      // gives T[0],T[1],T[2].
      const u32 n = e.type == 0 ? 1 : e.count;
      for (u32 i = 0; i < n; ++i) {
        if (!first) out += ',';
        first = false;
        out += e.name;
        if (n > 1) out += "[" + std::to_string(i) + "]";
      }
    }
    out += "\r\n";
  }
  const u32 values = list ? list->recordValues * r->count : (r->type == 0 ? 1 : r->count);
  u32 onRow = 0, done = 0;
  // Ends each value and picks what follows it. With selector 3, seven values and endRow set, the
  // rows hold 3, 3 and 1 values. A selector of 0 or less sets no breaks between values.
  auto separator = [&] {
    ++onRow;
    const bool last = ++done == values;
    // The last value obeys endRow alone, even on a full row. With endRow 0 the file ends in a
    // comma, so a later append continues the same row.
    const bool lineEnd = last ? r->endRow != 0 : (r->selector > 0 && onRow == static_cast<u32>(r->selector));
    if (lineEnd) {
      out += "\r\n";
      onRow = 0;
    } else {
      out += ',';
    }
  };
  auto text = [&](const u8* d, u32 cap) {
    const char* s = reinterpret_cast<const char*>(d);
    const u32 len = static_cast<u32>(strnlen(s, cap));
    // Without quotes NextToken would take a comma inside the text as the end of the value.
    const bool quote = std::memchr(s, ',', len) != nullptr;
    if (quote) out += '"';
    out.append(s, len);
    if (quote) out += '"';
    separator();
  };
  char buf[64];
  auto elements = [&](u32 type, const u8* d, u32 n) {
    for (u32 i = 0; i < n; ++i) {
      out.append(buf, static_cast<size_t>(CfFormatValue(buf, sizeof buf, type, d, i)));
      separator();
    }
  };
  if (!list) {
    if (r->type == 0) text(r->data, r->count);
    else elements(r->type, r->data, r->count);
  } else {
    const u8* d = r->data;
    for (u32 k = 0; k < r->count; ++k) {
      for (const ListEntry& e : list->entries) {
        if (e.type == 0) text(d, e.count);
        else elements(e.type, d, e.count);
        d += e.bytes;
      }
    }
  }
  for (size_t at = 0; at < out.size(); at += 65536) {
    u32 w = 0;
    const u32 n = static_cast<u32>(std::min<size_t>(65536, out.size() - at));
    if (CF_Write(f, out.data() + at, n, &w) != CF_OK) return CF_WRITE_FAILED;
  }
  *r->outCount = values;
  return CF_OK;
}

// The layout of a list request into `out`: 0, or the status that refuses it.
i16 ListRequest(const CfDataFileRecord* r, int drive, Layout* out) {
  // Fills the layout and checks that all `count` records fit the caller's room; WriteBody and the
  // list reads rely on this and do not check again.
  const i16 st = ListLayout(r, drive, &out->entries, &out->recordBytes);
  if (st != CF_OK) return st;
  for (const ListEntry& e : out->entries) out->recordValues += e.type == 0 ? 1 : e.count;
  if (out->recordBytes * r->count > r->capacity) return CF_INVALID;
  return CF_OK;
}

// Binary list read: whole records and the leading values of the next one are
// skipped as bytes, then `count` records' bytes are read.
i16 ReadListBinary(CfDataFileRecord* r, const Layout& list) {
  // The selector counts values, not bytes. Take records of two type 3 values and one 8-character
  // text, so 3 values in 16 bytes: selector 4 skips one record (16 bytes) and one value (4 bytes)
  // and starts at byte 20.
  const u32 skip = static_cast<u32>(std::max<i32>(r->selector, 0));
  u64 at = static_cast<u64>(skip / list.recordValues) * list.recordBytes;
  u32 rest = skip % list.recordValues;
  for (const ListEntry& e : list.entries) {
    const u32 n = e.type == 0 ? 1 : e.count;
    if (rest < n) {
      at += Bytes(e.type, rest);
      break;
    }
    rest -= n;
    at += e.bytes;
  }
  FX_FILE f{-1, 0, 0, 0, 0};
  i16 st = CF_Open(&f, r->path, CF_MODE_READ);
  if (st != CF_OK) return st;
  const u64 want = list.recordBytes * r->count;
  u32 got = 0;
  // The seek takes a 32-bit offset, so a start beyond that, like a failed seek, is answered as the
  // end of the file.
  if (at > 0xFFFFFFFFull || _fxe_file_seek(&f, static_cast<u32>(at)) != FX_SUCCESS) {
    CF_Close(&f);
    return CF_EOF;
  }
  st = CF_Read(&f, r->data, static_cast<u32>(want), &got);
  CF_Close(&f);
  // Reaching the end is no failure yet, since part of the data may have arrived. With 16-byte
  // records of 3 values, 40 bytes count as 2 whole records, 6 values.
  if (st != CF_OK && st != CF_EOF) return st;
  // What arrived stays; the count tells the values of the whole records among it.
  *r->outCount = static_cast<u32>(got / list.recordBytes) * list.recordValues;
  return got < want ? CF_EOF : CF_OK;
}

// Decimal text of an integer ("%ld" / "%hd" / "%lu" / "%hu").
int Dec(char* out, u32 cap, i64 v) {
  // An i64 holds both the signed and the unsigned 32-bit range. to_chars writes no terminator, so
  // one byte is kept back for it.
  const auto r = std::to_chars(out, out + cap - 1, v);
  *r.ptr = 0;
  return static_cast<int>(r.ptr - out);
}

}  // namespace

// Points the request at a list stored in one memory block: a header with length and entry count,
// then the table. Nothing is copied, so the image must outlive the use of `r`. On false `r` is
// unchanged.
bool CF_ListFromImage(const u8* image, u32 room, CfDataFileRecord* r) {
  if (!image || room < CF_LIST_IMAGE_TABLE) return false;
  const u32 length = LE_Get16(image + CF_LIST_IMAGE_LENGTH), entries = LE_Get32(image + CF_LIST_IMAGE_COUNT);
  // The length is compared with the header size first, so the subtraction cannot wrap, and
  // dividing the room avoids an overflow that entries * 8 could have.
  if (length < CF_LIST_IMAGE_TABLE || length > room || entries > (length - CF_LIST_IMAGE_TABLE) / 8) return false;
  // Name offsets count from the start of the image, and ListLayout holds them against this length.
  r->listBase = image;
  r->listBaseSize = length;
  r->listTable = image + CF_LIST_IMAGE_TABLE;
  r->listCount = entries;
  return true;
}

// Tells a caller how many values and bytes one record has, by the same layout the file calls use.
// Capacity is not checked, and on a refusal both outputs stay untouched.
i16 CF_ListRecord(const CfDataFileRecord* r, int drive, u32* values, u32* bytes) {
  std::vector<ListEntry> entries;
  u64 recordBytes = 0;
  const i16 st = ListLayout(r, drive, &entries, &recordBytes);
  if (st != CF_OK) return st;
  u32 n = 0;
  for (const ListEntry& e : entries) n += e.type == 0 ? 1 : e.count;
  *values = n;
  *bytes = static_cast<u32>(recordBytes);
  return CF_OK;
}

// Formats element `i` of the array at `d` and returns the text length without the terminator. For
// the snprintf cases that is the length needed, so `cap` must be large enough for the result to be
// used as a length.
int CfFormatValue(char* out, u32 cap, u32 type, const u8* d, u32 i) {
  switch (type) {
    case 1: {
      const u16 v = LE_Get16(d + 2 * i);
      u32 k = 0;
      // Highest bit first, with leading zeros: 5 gives 0000000000000101.
      for (int b = 15; b >= 0 && k + 1 < cap; --b) out[k++] = ((v >> b) & 1) ? '1' : '0';
      out[k] = 0;
      return static_cast<int>(k);
    }
    case 2: return std::snprintf(out, cap, "%c", Bit(d, i) ? '1' : '0');
    case 3: return Dec(out, cap, static_cast<i32>(LE_Get32(d + 4 * i)));
    case 4: return std::snprintf(out, cap, "%hX", static_cast<unsigned short>(LE_Get16(d + 2 * i)));
    case 5: return Dec(out, cap, static_cast<i16>(LE_Get16(d + 2 * i)));
    // %g keeps six significant digits, so 123456789 is written as 1.23457e+08 and does not read
    // back exactly. The same holds for type 9.
    case 6: {
      const u32 b = LE_Get32(d + 4 * i);
      float f;
      std::memcpy(&f, &b, 4);
      return std::snprintf(out, cap, "%g", static_cast<double>(f));
    }
    case 7: return Dec(out, cap, LE_Get32(d + 4 * i));
    case 8: return Dec(out, cap, LE_Get16(d + 2 * i));
    case 9: {
      const u64 b = LE_Get32(d + 8 * i) | (static_cast<u64>(LE_Get32(d + 8 * i + 4)) << 32);
      double v;
      std::memcpy(&v, &b, 8);
      return std::snprintf(out, cap, "%g", v);
    }
    default: return std::snprintf(out, cap, "%u", static_cast<unsigned>(d[i]));
  }
}

// fileMode decides what may exist: 0 needs a new file, 1 appends to an existing one, 2 appends or
// creates, 3 replaces or creates. Modes 0 and 3 go through the atomic file, so a failed write
// leaves the target as it was.
i16 CF_WriteFile(int drive, CfDataFileRecord* r) {
  static u32 unused;
  // Gives the code a place to count when the caller wants no count; the record keeps pointing
  // there afterwards.
  if (!r->outCount) r->outCount = &unused;
  *r->outCount = 0;
  const bool listed = r->listMode == 'M';
  // Type 10 is accepted only inside a list; a plain request stops at 9.
  if (!PathOk(r->path, drive) || r->format > 1 || (!listed && r->type > 9) || r->count == 0 || r->fileMode > 3 ||
      !r->data)
    return CfStatus = CF_INVALID;
  Layout layout;
  if (listed) {
    const i16 bad = ListRequest(r, drive, &layout);
    if (bad != CF_OK) return CfStatus = bad;
  } else if (Bytes(r->type, r->count) > r->capacity) {
    return CfStatus = CF_INVALID;  // the caller's data never end past what it holds
  }
  CfPath p;
  CF_PathParse(r->path, drive, &p);
  i16 st = CF_OK;
  // The second round runs only after the first found the folder missing and tried to create it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string host = CF_HostPath(r->path, drive);
    const bool exists = !host.empty() && ::access(host.c_str(), F_OK) == 0;
    if (exists) {
      if (r->fileMode == 0) return CfStatus = CF_EXISTS;
      u32 attr = 0;
      if (_fxe_file_attributes_read(CF_Media(p.media), p.FxRaw().c_str(), &attr) == FX_SUCCESS &&
          (attr & FX_READ_ONLY))
        return CfStatus = CF_WRITE_FAILED;
    } else {
      // On A: the cause may be the card and not the file, so the card's status is answered before
      // CF_NOT_FOUND.
      if (p.media == 0) {
        st = CF_GetStatus(0);
        if (st != CF_OK) return st;
      }
      if (r->fileMode == 1) return CfStatus = CF_NOT_FOUND;
    }
    if (r->fileMode == 0 || r->fileMode == 3) {
      CfAtomicFile f;
      st = CF_AtomicBegin(&f, r->path, r->fileMode == 0);
      if (st == CF_NOT_FOUND && attempt == 0 && !p.folder.empty()) {
        // Rebuilds the folder path with its drive letter: "B:LOG\X.CSV" gives "B:LOG\". The result
        // is not looked at, because a folder still missing makes the second attempt return its own
        // status.
        CF_MakeDir(drive, ((p.letter ? std::string(r->path, 2) : "") + Folder(r->path + (p.letter ? 2 : 0))).c_str());
        continue;
      }
      if (st != CF_OK) return st;
      st = WriteBody(&f.file, r, listed ? &layout : nullptr, true);
      if (st != CF_OK) {
        CF_AtomicAbort(&f);
      } else {
        st = CF_AtomicCommit(&f);
      }
    } else {
      FX_FILE f{-1, 0, 0, 0, 0};
      st = CF_Open(&f, r->path, exists ? CF_MODE_APPEND : CF_MODE_CREATE);
      if (st == CF_NOT_FOUND && attempt == 0 && !exists && !p.folder.empty()) {
        CF_MakeDir(drive, ((p.letter ? std::string(r->path, 2) : "") + Folder(r->path + (p.letter ? 2 : 0))).c_str());
        continue;
      }
      if (st != CF_OK) return st;
      // The header line goes only into a file made by this call, so appending does not repeat it
      // between records.
      st = WriteBody(&f, r, listed ? &layout : nullptr, !exists);
      const i16 closed = CF_Close(&f);
      // The first failure wins; the close status counts only when the body was written.
      if (st == CF_OK) st = closed;
    }
    break;
  }
  // WriteBody has already set the count when a commit or close fails, so it is cleared here.
  if (st == CF_WRITE_FAILED || st != CF_OK) *r->outCount = 0;
  return CfStatus = st;
}

// The selector's value picks the kind of read: -1 counts lines, anything lower is a packed row
// range for a column, and 0 or more is the number of values to skip.
i16 CF_ReadFile(int drive, CfDataFileRecord* r) {
  if (r->selector == -1) return CF_ReadFileRowCount(drive, r);
  if (r->selector < -1) return CF_ReadFileByColumn(drive, r);
  return CF_ReadFileByRow(drive, r);
}

i16 CF_ReadFileRowCount(int drive, CfDataFileRecord* r) {
  static u32 unused;
  if (!r->outCount) r->outCount = &unused;
  *r->outCount = 0;
  if (!PathOk(r->path, drive) || !r->data || r->capacity < 4) return CfStatus = CF_INVALID;
  Reader in;
  i16 st = in.Open(r->path);
  if (st != CF_OK) return st;
  // Only line feeds are counted, so a last line without one is left out: "a\nb" gives 1.
  u32 lines = 0;
  int c;
  while ((c = in.Get()) >= 0) lines += c == '\n';
  if (c == -2) return CfStatus = in.error();
  LE_Put32(r->data, lines);
  *r->outCount = 1;
  return CfStatus = CF_OK;
}

// Reads consecutive values after skipping `selector` of them. When the file ends early the values
// stored so far stay, *r->outCount tells how many, and the answer is CF_EOF.
i16 CF_ReadFileByRow(int drive, CfDataFileRecord* r) {
  static u32 unused;
  if (!r->outCount) r->outCount = &unused;
  *r->outCount = 0;
  const bool listed = r->listMode == 'L';
  if (!PathOk(r->path, drive) || (!listed && (r->type > 9 || (r->type == 0 && r->count > 126))) || !r->data)
    return CfStatus = CF_INVALID;
  Layout layout;
  if (listed) {
    if (r->count == 0) return CfStatus = CF_INVALID;
    const i16 bad = ListRequest(r, drive, &layout);
    if (bad != CF_OK) return CfStatus = bad;
  } else if (Bytes(r->type, r->count) > r->capacity) {
    return CfStatus = CF_INVALID;
  }
  // Only lists can be read as raw bytes; a plain request is read as text whatever its format.
  if (listed && r->format == 0) return CfStatus = ReadListBinary(r, layout);
  Reader in;
  i16 st = in.Open(r->path);
  if (st != CF_OK) return st;
  // Skip values: every comma outside quotes and every line feed ends one.
  bool quoted = false;
  // A line feed closes the last value of a row: in "1,2\r\n3" the comma and the line feed make
  // two, so selector 2 starts at 3. A header line of three names is passed with selector 3 in the
  // same way.
  for (i32 skipped = 0; skipped < r->selector;) {
    const int c = in.Get();
    if (c == -1) return CfStatus = CF_EOF;
    if (c == -2) return CfStatus = in.error();
    if (c == '"') quoted = !quoted;
    else if ((c == ',' && !quoted) || c == '\n') ++skipped;
  }
  std::string tok;
  int failed = 0;
  if (listed) {
    // Each entry's elements in turn, record after record; a text takes one field.
    u8* d = r->data;
    for (u32 k = 0; k < r->count; ++k) {
      for (const ListEntry& e : layout.entries) {
        const u32 n = e.type == 0 ? 1 : e.count;
        for (u32 i = 0; i < n; ++i) {
          if (!NextToken(in, &tok, &failed)) return CfStatus = failed ? in.error() : CF_EOF;
          if (e.type == 0) {
            // A shorter text leaves none of the old characters behind it.
            std::memset(d, 0, e.bytes);
            std::memcpy(d, tok.data(), std::min<size_t>(tok.size(), e.count));
          }
          else if (e.type == CF_TYPE_BYTE) d[i] = static_cast<u8>(std::strtoul(tok.c_str(), nullptr, 10));
          else StoreValue(e.type, d, i, tok);
          ++*r->outCount;
        }
        d += e.bytes;
      }
    }
    return CfStatus = CF_OK;
  }
  if (r->type == 0) {
    if (!NextToken(in, &tok, &failed)) return CfStatus = failed ? in.error() : CF_EOF;
    // A text is cut to the requested length and gets no terminator; the count holds its characters
    // here, not 1.
    const u32 n = std::min<u32>(static_cast<u32>(tok.size()), r->count);
    std::memcpy(r->data, tok.data(), n);
    *r->outCount = n;
    return CfStatus = CF_OK;
  }
  for (u32 i = 0; i < r->count; ++i) {
    if (!NextToken(in, &tok, &failed)) return CfStatus = failed ? in.error() : CF_EOF;
    StoreValue(r->type, r->data, i, tok);
    ++*r->outCount;
  }
  return CfStatus = CF_OK;
}

// Equals the default limit of 600 rows times the 8 bytes of the widest type.
constexpr u32 kColumnClear = 4800;

// Reads one column from a range of rows, spreading the reads evenly when the range is larger than
// the row limit. Rows and columns count from 0.
i16 CF_ReadFileByColumn(int drive, CfDataFileRecord* r) {
  static u32 unused;
  if (!r->outCount) r->outCount = &unused;
  *r->outCount = 0;
  const u32 sel = static_cast<u32>(r->selector);
  // Bits 0-15 hold the first row and bits 16-30 the last; bit 31 only makes the selector negative.
  // 0x80140005 means rows 5 to 20.
  const u32 first = sel & 0xFFFF, last = (sel >> 16) & 0x7FFF;
  // The low half of count is the column and the high half the row limit: 0x000A0002 reads column 2
  // with at most 10 rows.
  const u32 column = r->count & 0xFFFF;
  u32 n = r->count >> 16;
  if (n == 0) n = 600;
  if (!PathOk(r->path, drive) || r->type > 9 || (r->type == 0 && r->count >= 127) || first > last || !r->data)
    return CfStatus = CF_INVALID;
  const u32 span = last - first;
  const bool shortRange = span < n;
  if (shortRange) n = span == 0 ? 1 : span;
  // A text request takes the first row only.
  if (r->type == 0) n = 1;
  // The values must fit the caller's room.
  const u64 need = r->type == 0 ? 0 : Bytes(r->type, n);
  if (need > r->capacity) return CfStatus = CF_INVALID;
  // A range shorter than the row limit leaves a clean area behind the rows read
  // (as far as the caller's room reaches).
  if (shortRange) std::memset(r->data, 0, std::min<u32>(kColumnClear, r->capacity));
  Reader in;
  i16 st = in.Open(r->path);
  if (st != CF_OK) return st;
  u32 line = 0;
  for (u32 k = 0; k < n; ++k) {
    // Rows 0 to 100 with a limit of 5 give 0, 25, 50, 75 and 100. The step is at least one row, so
    // the targets always rise and one forward pass is enough. A single row is split off because n
    // - 1 would be 0.
    const u32 row = first + (n == 1 ? 0 : static_cast<u32>(static_cast<u64>(k) * span / (n - 1)));
    int c = 0;
    // `line` is the index of the line about to be read.
    while (line < row) {
      c = in.Get();
      if (c < 0) return CfStatus = c == -2 ? in.error() : CF_EOF;
      if (c == '\n') ++line;
    }
    // The row's text.
    std::string text;
    while ((c = in.Get()) >= 0 && c != '\n') text.push_back(static_cast<char>(c));
    if (c == -2) return CfStatus = in.error();
    // Nothing at all before the end means that the row does not exist; a last line without a line
    // feed is still used.
    if (c == -1 && text.empty()) return CfStatus = CF_EOF;
    ++line;
    size_t at = 0;
    bool quoted = false;
    u32 commas = 0;
    // Stops just behind the comma that precedes the column; for column 0 it does not move.
    for (; at < text.size() && commas < column; ++at) {
      if (text[at] == '"') quoted = !quoted;
      else if (text[at] == ',' && !quoted) ++commas;
    }
    // Ends the whole read, not just this row; the count covers the rows before it.
    if (commas < column) return CfStatus = CF_OK;  // the row is short
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    std::string tok;
    quoted = false;
    // Same quote rules as NextToken, but held to this row: an empty last column gives an empty
    // token, stored as 0, and does not pick up a value from the next line.
    for (; at < text.size(); ++at) {
      const char ch = text[at];
      if (ch == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (ch == ',' || ch == '\r')) break;
      if (tok.size() < kTokenMax) tok.push_back(ch);
    }
    if (r->type == 0) {
      const u32 m = std::min<u32>(std::min<u32>(static_cast<u32>(tok.size()), 126), r->capacity);
      std::memcpy(r->data, tok.data(), m);
      *r->outCount = m;
      return CfStatus = CF_OK;
    }
    StoreValue(r->type, r->data, k, tok);
    ++*r->outCount;
    // The file ended with this row while more were wanted; its value is already stored and
    // counted.
    if (c == -1 && k + 1 < n) return CfStatus = CF_EOF;
  }
  return CfStatus = CF_OK;
}
