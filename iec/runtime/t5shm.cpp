/*
 * Exchanges IEC variables with named shared-memory areas in answer to the driver kit's commands.
 * T5DDK_OPEN maps the area each root group describes and stores an AreaNode in that group's node
 * data; T5DDK_CYCLE reads the node back, walks the variables below the group and copies each value
 * by its direction; T5DDK_CLOSE releases the areas and zeroes the nodes. The node data is the
 * state shared between commands, so OPEN has to come before CYCLE. Variables also own node data,
 * as wide as their value, which two-way exchange uses to detect changes.
 */
#include "iec/runtime/t5shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "iec/runtime/t5ddk.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5types.h"

namespace {

constexpr const char kDescription[] = "Driver T5BusShm2: Shared memory V9.1.0";

// POSIX names begin with one slash; the area's name may or may not carry it.
std::string PosixName(const char* name) { return name[0] == '/' ? std::string(name) : "/" + std::string(name); }

T5ShmArea* Open(const char* name, u32 size, bool create) {
  // The limit of 64 characters matches T5ShmArea::name, which holds 65 bytes with the terminator,
  // so the strcpy below fits.
  if (!name || !name[0] || size == 0 || std::strlen(name) > 64) return nullptr;
  const std::string posix = PosixName(name);
  const int fd = ::shm_open(posix.c_str(), O_RDWR | (create ? O_CREAT : 0), 0777);
  if (fd < 0) return nullptr;
  if (create) {
    if (::ftruncate(fd, size) != 0) {
      ::close(fd);
      ::shm_unlink(posix.c_str());
      return nullptr;
    }
  } else {
    // Linking never resizes an area in use: it must already hold the size asked.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
      ::close(fd);
      return nullptr;
    }
  }
  // MAP_SHARED makes writes visible to the other processes that map this name; a private mapping
  // would keep them local.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    ::close(fd);
    if (create) ::shm_unlink(posix.c_str());
    return nullptr;
  }
  auto* a = new T5ShmArea;
  a->fd = fd;
  a->data = static_cast<u8*>(data);
  std::strcpy(a->name, name);
  a->size = size;
  a->creator = create;
  if (create) std::memset(a->data, 0, size);
  // One holder at a time: the creator's semaphore starts free, and nobody posts
  // on opening (a post per opener would let two holders in).
  sem_t* sem = create ? ::sem_open(posix.c_str(), O_CREAT, 0600, 1) : ::sem_open(posix.c_str(), 0);
  // A semaphore that cannot be opened is traced but does not fail the call: the area is returned
  // with sem null, and T5Shm_Lock then reports 0.
  if (sem == SEM_FAILED) T5EVSTRACE("sem_open() failed ");
  else a->sem = sem;
  return a;
}

// Node data of an area: its handle, data address and lock flag.
struct AreaNode {
  // Moved in and out of node data with memcpy, so the node's bytes need no particular alignment.
  T5ShmArea* area;
  u8* data;
  u8 lock;
};

// Record length from the first two bytes, low byte first: 0x4E 0x00 gives 78, the least a group
// needs (8 + 70).
u32 RecLen(const u8* def) { return static_cast<u32>(def[0] | def[1] << 8); }
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// Area to variable. Numbers are assembled low byte first and then widened by type: the bytes FE FF
// become -2 as type 0 and 65534 as type 1. Type 3 is text, ending at the first zero byte or at
// size, so it needs no terminator.
void Input(u8* db, u8* handle, const u8* bytes, u32 size, u8 type) {
  if (type == 3) {
    u32 n = 0;
    while (n < size && bytes[n]) ++n;
    T5DDKH_WriteVarString(db, handle, reinterpret_cast<const char*>(bytes), n);
    return;
  }
  if (size == 0 || size > 8) return;
  u64 raw = 0;
  for (u32 i = 0; i < size; ++i) raw |= static_cast<u64>(bytes[i]) << (8 * i);
  switch (type) {
    case 0:
      if (size == 1) T5DDKH_WriteVarLong(db, handle, static_cast<i32>(raw));  // 0-255 as it stands
      else if (size == 2) T5DDKH_WriteVarLong(db, handle, static_cast<i16>(raw));
      else if (size == 4) T5DDKH_WriteVarLong(db, handle, static_cast<i32>(raw));
      else if (size == 8) T5DDKH_WriteVarLint(db, handle, static_cast<i64>(raw));
      break;
    case 1:
      if (size == 1 || size == 2 || size == 4) T5DDKH_WriteVarDword(db, handle, static_cast<u32>(raw));
      else if (size == 8) T5DDKH_WriteVarLint(db, handle, static_cast<i64>(raw));
      break;
    case 2:
      if (size == 4) T5DDKH_WriteVarReal(db, handle, static_cast<u32>(raw));
      else if (size == 8) T5DDKH_WriteVarLreal(db, handle, raw);
      break;
    default: break;
  }
}

// Variable to area, the reverse of Input. Text is cut to size - 1 characters and terminated:
// "TEMPERATURE" in 8 bytes becomes "TEMPERA" and a zero.
void Output(u8* db, u8* handle, u8* bytes, u32 size, u8 type) {
  if (type == 3) {
    if (size == 0) return;
    const char* text = T5DDKH_ReadVarString(db, handle);
    u32 n = 0;
    while (text && n + 1 < size && text[n]) ++n;
    if (n) std::memcpy(bytes, text, n);
    bytes[n] = 0;
    return;
  }
  if (size > 8) return;
  u64 raw = 0;
  if (size == 1 || size == 2 || size == 4 || size == 8) {
    if (type == 2) raw = size == 8 ? T5DDKH_ReadVarLreal(db, handle) : size == 4 ? T5DDKH_ReadVarReal(db, handle) : 0;
    else if (size == 8) raw = static_cast<u64>(T5DDKH_ReadVarLint(db, handle));
    else if (type == 0) raw = static_cast<u32>(T5DDKH_ReadVarLong(db, handle));
    else if (type == 1) raw = T5DDKH_ReadVarDword(db, handle);
  }
  for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(raw >> (8 * i));
}

// One cycle of one area. The lock is taken once around the whole walk, so another holder of the
// semaphore sees either none or all of this cycle's values. Variables are expected two levels
// down: group, subgroup, variable.
void ExchangeArea(u8* db, u8* group) {
  AreaNode n;
  std::memcpy(&n, group, sizeof n);
  if (!n.data) return;
  if (n.lock) T5Shm_Lock(n.area);
  for (u8* sub = T5DDKH_GetChild(group); sub; sub = T5DDKH_GetSibling(sub)) {
    for (u8* var = T5DDKH_GetChild(sub); var; var = T5DDKH_GetSibling(var)) {
      const u8* def = T5DDKH_GetDef(var);
      if (RecLen(def) < 16 + T5SHM_VALUE_PROPS) continue;
      const u8* p = T5DDKH_GetProps(var);
      const u32 offset = Get32(p), size = static_cast<u32>(p[4] | p[5] << 8);
      // The sum below is taken in 64 bits: offset 0xFFFFFFFF with size 4 gives 4294967299, where
      // 32 bits would wrap to 3 and pass the test.
      const u8 type = p[6], dir = p[7];
      // A value that would reach past its area is never exchanged.
      if (static_cast<u64>(offset) + size > n.area->size) continue;
      u8* bytes = n.data + offset;
      if (dir == 0) {
        Input(db, var, bytes, size, type);
      } else if (dir == 1) {
        Output(db, var, bytes, size, type);
      } else if (dir == 2) {
        // The variable's node data holds the area's bytes as of the last cycle. If the area
        // differs from them, somebody else wrote it and the area wins, even when the variable
        // changed too; otherwise the variable is written out.
        if (std::memcmp(bytes, var, size) != 0) Input(db, var, bytes, size, type);
        else Output(db, var, bytes, size, type);
        // Taken after either direction, so that the driver's own output is not mistaken for a
        // foreign change in the next cycle.
        std::memcpy(var, bytes, size);
      }
    }
  }
  if (n.lock) T5Shm_Unlock(n.area);
}

// The area nodes: the root's groups.
template <typename F>
void ForEachArea(u8* root, F f) {
  for (u8* g = T5DDKH_GetChild(root); g; g = T5DDKH_GetSibling(g)) {
    const u8* def = T5DDKH_GetDef(g);
    // A record too short to hold the area properties is passed over, so the callbacks can read all
    // 70 bytes.
    if (RecLen(def) >= 8 + T5SHM_AREA_PROPS) f(g);
  }
}

}  // namespace

T5ShmArea* T5Shm_Create(const char* name, u32 size) { return Open(name, size, true); }
T5ShmArea* T5Shm_Link(const char* name, u32 size) { return Open(name, size, false); }

// Each opener drops its own mapping and descriptors, while the creator also removes both names.
// Processes still attached keep their mapping, but later links by that name fail.
void T5Shm_Close(T5ShmArea* a) {
  if (!a) return;
  const std::string posix = PosixName(a->name);
  if (a->data) ::munmap(a->data, a->size);
  if (a->fd >= 0) ::close(a->fd);
  if (a->creator) ::shm_unlink(posix.c_str());
  if (a->sem) {
    ::sem_close(a->sem);
    if (a->creator) ::sem_unlink(posix.c_str());
  }
  delete a;
}

// Returns 1 when the semaphore is held, 0 when there is none or the wait failed. It waits without
// a time limit; a signal that interrupts the wait just starts it again.
u32 T5Shm_Lock(T5ShmArea* a) {
  if (!a || !a->sem) return 0;
  int r;
  while ((r = ::sem_wait(a->sem)) != 0 && errno == EINTR) {
  }
  return r == 0 ? 1 : 0;
}
void T5Shm_Unlock(T5ShmArea* a) {
  if (a && a->sem) ::sem_post(a->sem);
}
u8* T5Shm_GetData(T5ShmArea* a) { return a ? a->data : nullptr; }

u32 T5BUSSHM2(u32 command, u32, u8* db, u32 kind, u8* data, u32, u8* extra) {
  switch (command) {
    case T5DDK_SIZE:
      if (kind == T5DDK_GROUP) return sizeof(AreaNode);
      // The value's width, from bytes 4 and 5 of its properties, is the node data it needs: the
      // image for two-way exchange.
      if (kind == T5DDK_VARIABLE && extra) return static_cast<u32>(extra[4] | extra[5] << 8);
      return 0;
    case T5DDK_BUILD:
      if (kind == T5DDK_GROUP) return sizeof(AreaNode);
      if (kind == T5DDK_VARIABLE && data) {
        const u8* def = T5DDKH_GetDef(data);
        if (RecLen(def) < 16 + T5SHM_VALUE_PROPS) return 0;
        const u8* p = T5DDKH_GetProps(data);
        return static_cast<u32>(p[4] | p[5] << 8);
      }
      return 0;
    case T5DDK_OPEN:
      T5EVSTRACE("%s", kDescription);
      ForEachArea(data, [&](u8* g) {
        const u8* p = T5DDKH_GetProps(g);
        // One byte more than the 64 copied, and zeroed, so a name filling its whole field is still
        // terminated.
        char name[65] = {};
        std::memcpy(name, p, 64);
        const u32 size = Get32(p + 64);
        const u8 mode = p[68];
        if (mode > 2) return;
        // Mode 0 links and creates if that fails, mode 1 only links, mode 2 only creates.
        T5ShmArea* a = nullptr;
        if (mode != 2) a = T5Shm_Link(name, size);
        if (!a && mode != 1) a = T5Shm_Create(name, size);
        if (!a) {
          T5EVSTRACE("Cannot create or link to shared memory");
          return;
        }
        const AreaNode n{a, a->data, p[69] == 1 ? u8{1} : u8{0}};
        std::memcpy(g, &n, sizeof n);
      });
      return 0;
    case T5DDK_CLOSE:
      ForEachArea(data, [](u8* g) {
        AreaNode n;
        std::memcpy(&n, g, sizeof n);
        if (n.area) T5Shm_Close(n.area);
        // A zeroed node makes a later CYCLE skip the group and a second CLOSE do nothing.
        const AreaNode none{};
        std::memcpy(g, &none, sizeof none);
      });
      return 0;
    case T5DDK_CYCLE:
      ForEachArea(data, [&](u8* g) { ExchangeArea(db, g); });
      return 0;
    case T5DDK_DESCR:
      if (extra) std::memcpy(extra, kDescription, sizeof kDescription);
      return 0;
    default: return 0;
  }
}
