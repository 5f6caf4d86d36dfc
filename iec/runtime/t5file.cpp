#include "iec/runtime/t5file.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <algorithm>

#include "core/rootpath.h"

u8 bNewRegParams = 0;

namespace {

std::array<FILE*, 64> g_streams{};
bool g_regMark = false;

FILE* Stream(u32 h) { return h && h < g_streams.size() ? g_streams[h] : nullptr; }

u32 Keep(FILE* f) {
  if (!f) return 0;
  for (u32 i = 1; i < g_streams.size(); ++i)
    if (!g_streams[i]) {
      g_streams[i] = f;
      return i;
    }
  std::fclose(f);
  return 0;
}

u32 OpenMode(const char* path, const char* mode) {
  const std::string p = T5File_HostPath(path);
  return p.empty() ? 0 : Keep(std::fopen(p.c_str(), mode));
}

}  // namespace

std::string T5File_HostPath(const char* name) {
  if (!name || !*name) return {};
  const std::string n = name;
  // No way out of the controller's volumes: no ".." component, absolute names under /mnt/.
  if (n == ".." || n.starts_with("../") || n.find("/../") != std::string::npos || n.ends_with("/.."))
    return {};
  if (n[0] == '/') return n.starts_with("/mnt/") ? Root_Path(n) : std::string();
  return Root_Path("/mnt/cfg/" + n);
}

u32 T5File_Open(const char* path, bool write) { return OpenMode(path, write ? "wb" : "rb"); }
u32 T5File_OpenAppend(const char* path) { return OpenMode(path, "ab"); }

void T5File_Close(u32 h) {
  if (FILE* f = Stream(h)) {
    std::fclose(f);
    g_streams[h] = nullptr;
  }
}

u32 T5File_Read(u32 h, void* buf, u32 size) {
  FILE* f = Stream(h);
  return f && std::fread(buf, 1, size, f) == size ? 1 : 0;
}

u32 T5File_Write(u32 h, const void* buf, u32 size) {
  FILE* f = Stream(h);
  return f && std::fwrite(buf, 1, size, f) == size ? 1 : 0;
}

u32 T5File_Eof(u32 h) {
  FILE* f = Stream(h);
  return !f || std::feof(f) ? 1 : 0;
}

u32 T5File_ReadLine(u32 h, char* buf, u32 size) {
  FILE* f = Stream(h);
  if (!buf || size == 0) return 0;
  u32 n = 0;
  int c;
  while (f && (c = std::fgetc(f)) != EOF && c != '\n') {
    if (c == 0) continue;
    if (n + 1 < size && n < 255) buf[n++] = static_cast<char>(c);
  }
  buf[n] = 0;
  return n;
}

u32 T5File_WriteLine(u32 h, const char* text) {
  FILE* f = Stream(h);
  return f && std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF ? 1 : 0;
}

u32 T5File_Delete(const char* path) {
  const std::string p = T5File_HostPath(path);
  return !p.empty() && std::remove(p.c_str()) == 0 ? 1 : 0;
}

u32 T5File_Rename(const char* from, const char* to) {
  const std::string a = T5File_HostPath(from), b = T5File_HostPath(to);
  return !a.empty() && !b.empty() && std::rename(a.c_str(), b.c_str()) == 0 ? 1 : 0;
}

u32 T5File_Exist(const char* path) {
  struct stat st {};
  const std::string p = T5File_HostPath(path);
  return !p.empty() && ::stat(p.c_str(), &st) == 0 ? 1 : 0;
}

u32 T5File_GetSize(const char* path) {
  struct stat st {};
  const std::string p = T5File_HostPath(path);
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && st.st_size <= 0xFFFFFFFF ? static_cast<u32>(st.st_size) : 0;
}

u32 T5File_Copy(const char* from, const char* to) {
  const u32 in = T5File_Open(from, false);
  if (!in) return 0;
  const u32 out = T5File_Open(to, true);
  if (!out) {
    T5File_Close(in);
    return 0;
  }
  u8 block[64];
  size_t n;
  bool ok = true;
  while (ok && (n = std::fread(block, 1, sizeof block, Stream(in))) > 0) ok = T5File_Write(out, block, static_cast<u32>(n)) == 1;
  T5File_Close(in);
  T5File_Close(out);
  return ok ? 1 : 0;
}

std::string _GetFullPath(const char* name) {
  if (!name) return {};
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  if (n.find("..") != std::string::npos) n = n.substr(n.rfind('/') + 1);
  if (n.starts_with("./")) n.erase(0, 2);
  return n;
}

u32 T5FT_OpenWrite(u32, const char* name) {
  const std::string n = _GetFullPath(name);
  const u32 h = T5File_Open(n.c_str(), true);
  if (h && n == "t5.reg") g_regMark = true;
  return h;
}

void T5FT_Close(u32 h) {
  if (g_regMark) {
    bNewRegParams = 1;
    g_regMark = false;
  }
  T5File_Close(h);
}

u32 T5Rc_Crc32(const u8* data, u32 size, u32 crc) {
  for (u32 i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA000A001u : crc >> 1;
  }
  return crc;
}

u32 T5Param_Get(u32, const char* file, const char* section, const char* key, char* out, u16 size) {
  auto put = [&](const std::string& v) {
    if (size == 0 || !out) return;
    const size_t n = std::min<size_t>(v.size(), size - 1u);
    std::memcpy(out, v.data(), n);
    out[n] = 0;
  };
  const std::string k = key ? key : "";
  const std::string head = "[" + std::string(section ? section : "") + "]";
  const u32 h = T5File_Open(file, false);
  char line[256];
  bool inSection = false, found = false;
  std::string value;
  while (h && !found && !T5File_Eof(h)) {
    const u32 n = T5File_ReadLine(h, line, sizeof line);
    if (n == 0 && T5File_Eof(h)) break;
    if (!inSection) {
      inSection = strncasecmp(line, head.c_str(), head.size()) == 0;
    } else if (line[0] == '[') {
      break;
    } else if (!k.empty() && strncasecmp(line, k.c_str(), k.size()) == 0 && line[k.size()] == '=') {
      value = line + k.size() + 1;
      if (!value.empty() && value.back() == '\r') value.pop_back();
      found = true;
    }
  }
  T5File_Close(h);
  put(found ? value : k);
  return found ? 1 : 0;
}
