#include "core/macid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "core/hdisk.h"
#include "platform/rootpath.h"

namespace {

constexpr char kCardFile[] = "/mnt/USB/MACIDS.TXT";
constexpr size_t kParsed = 128;        // the part of the file that holds the two addresses
constexpr size_t kFileLimit = 65536;   // a longer file is no address file

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadFile(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  out->clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kFileLimit) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

u64 AsNumber(const u8 mac[6]) {
  u64 v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | mac[i];
  return v;
}

void PutText(std::string* text, size_t at, const u8 mac[6]) {
  for (int i = 0; i < 6; ++i) convert_BYTE_ASCIIHEX(mac[i], &(*text)[at + 3 * static_cast<size_t>(i)]);
}

}  // namespace

bool convert_MACSTR_MACINT(const char* text, u8 mac[6]) {
  for (int i = 0; i < 6; ++i) {
    const int hi = HexDigit(text[3 * i]), lo = HexDigit(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<u8>(hi << 4 | lo);
  }
  return true;
}

void convert_BYTE_ASCIIHEX(u8 value, char out[2]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[value >> 4];
  out[1] = kDigits[value & 15];
}

bool MacIsMakers(const u8* mac) { return std::memcmp(mac, MAC_MAKER_PREFIX, 3) == 0; }

int SaveMACID(u8* record, int index) {
  if (index != 0 && index != 1) return MACID_NOT_UPDATED;
  const std::string path = Root_Path(kCardFile);
  std::string text;
  bool missing = false;
  if (!ReadFile(path, &text, &missing)) return missing ? MACID_MISSING : MACID_INVALID;

  // The two addresses lie in the first 128 bytes: the next free one, then (after
  // blanks or line ends) the last one of the range.
  const size_t n = text.size() < kParsed ? text.size() : kParsed;
  size_t at = 0;
  while (at < n && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  u8 next[6], last[6];
  if (at + 17 > n || !convert_MACSTR_MACINT(text.data() + at, next)) return MACID_INVALID;
  size_t lastAt = at + 17;
  while (lastAt < n && HexDigit(text[lastAt]) < 0) ++lastAt;
  if (lastAt == at + 17 || lastAt + 17 > n || !convert_MACSTR_MACINT(text.data() + lastAt, last))
    return MACID_INVALID;
  if (!MacIsMakers(next) || !MacIsMakers(last)) return MACID_INVALID;
  if (AsNumber(next) > AsNumber(last)) return MACID_EMPTY;
  u8* slot = record + 8 + 6 * index;
  if (MacIsMakers(slot)) return MACID_EMPTY;

  std::memcpy(slot, next, 6);
  // The next address, counted in the three bytes below the prefix. The range's
  // very last address cannot be followed: the file then reads as used up
  // (its last address one below its next) instead of wrapping to the range's start.
  if (next[3] == 0xFF && next[4] == 0xFF && next[5] == 0xFF) {
    last[5] = 0xFE;
    PutText(&text, lastAt, last);
  } else {
    for (int i = 5; i >= 3; --i)
      if (++next[i] != 0) break;
  }
  PutText(&text, at, next);
  // Replaced whole: a power cut leaves the old file or the new one, never none.
  const std::span<const u8> bytes(reinterpret_cast<const u8*>(text.data()), text.size());
  if (!Hdisk_WriteFile(kCardFile, {bytes})) return MACID_WRITE_FAILED;
  std::string back;
  if (!ReadFile(path, &back, &missing) || back != text) return MACID_WRITE_FAILED;
  if (!Hdisk_WriteFile("/mnt/cfg/TINYIMGE.BIN", {{record, 124}})) return MACID_NOT_UPDATED;
  return MACID_OK;
}
