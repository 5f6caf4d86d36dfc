/*
 * Checks logins against the records of the login block, holds the one current login and ends it on
 * log-out, on time-out or when a register user's name or password no longer matches. USRMGR_Init
 * comes first: it reads the options and links the registers that the rest reaches through usrInfo.
 * ValidateUser then starts a login, UserGotAccess compares its level, and each pass of
 * USRMGR_Update counts and watches it. LogIn and USRMGR_logout change the shared login variables
 * together.
 */
#include "hmi/usrmgr.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "hmi/neighbours.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"
#include "platform/syslink.h"
#include "web/tovia.h"

CurrentUser CurUser{};
u8 UserAccessLevel = 0;
u8 IsUserConfigValid[2] = {0, 0};
u8 UserLoggedIn = 0;
u16 CurUserSlot = 0;

namespace {

// Register users are indexed by the slot number in their record, fixed users by their record's
// position. The counter and current-name links are the same in every slot.
std::array<UserSlot, USR_MAX_SLOTS> usrInfo{};
const u8* PuserData = nullptr;  // first user record
u32 g_users = 0;                // user records that lie whole inside the block
u8 g_options = 0;
u16 g_timeout = 0;              // seconds without a touch
bool g_webLogins = false;
RCB* g_counter = nullptr;
RCB* g_current = nullptr;
u32 startTick = 0;
u16 startTime = 0;
u16 g_lastSr44 = 0;
u32 count = 0;
bool g_registerUser = false;  // the user logged in is a register user

bool Extended() { return (g_options & LOGIN_OPT_EXTENDED) != 0; }
// Where the user records start, counted from the block (header included).
u32 FirstRecord(u8 options) { return (options & LOGIN_OPT_EXTENDED) ? 20 : 12; }

// A text field of at most `max` bytes (NUL-ended when shorter), as a string.
size_t FieldLen(const char* p, size_t max) { return strnlen(p, max); }

// True when `given` equals the field exactly: a longer given text never matches.
bool SameText(const char* given, const char* field, size_t max) {
  const size_t n = FieldLen(field, max);
  return std::strlen(given) == n && std::memcmp(given, field, n) == 0;
}

void ReadText(RCB* link, char* out, u32 n) {
  // Clearing first turns bytes the read does not deliver into NULs. A text that fills all n bytes
  // has no NUL, so comparisons must pass the field length.
  std::memset(out, 0, n);
  SYS_ReadReg(out, link, n);
}

// Slot number of a register user in the link table (checked against its size by the callers).
u32 SlotOf(const u8* rec) { return LE_Get16(rec + 2); }

void LogIn(const u8* rec, u32 slot, bool registerUser, const char* name, const char* password) {
  CurUser = CurrentUser{};
  std::memcpy(CurUser.name, name, std::min<size_t>(std::strlen(name), USR_NAME_MAX));
  std::memcpy(CurUser.password, password, std::min<size_t>(std::strlen(password), USR_PASSWORD_MAX));
  u8 level = rec[4];
  // A value above 1024 at offset 4 is a register reference and the level is read through it;
  // otherwise the byte is the level. The test must match the one in USRMGR_Init that creates the
  // link.
  if (registerUser && LE_Get32(rec + 4) > 1024) {
    level = 0;
    SYS_ReadReg(&level, usrInfo[slot].level, 1);
  }
  CurUser.level = level;
  UserAccessLevel = level;
  CurUserSlot = static_cast<u16>(slot);
  UserLoggedIn = IsUserConfigValid[1] = 1;
  g_registerUser = registerUser;
  startTick = FPGA_GetFrt();
  // Taking the present value makes the counter wait for the next change of %SR44.
  g_lastSr44 = SR_Get(44);
  if (Extended()) {
    SYS_WriteReg(usrInfo[slot].current, CurUser.name, USR_NAME_MAX);
    if (registerUser) startTime = SR_Get(44);
  }
}

}  // namespace

bool USR_TableWhole(const u8* data, u32 len, char* why, u32 whySize) {
  if (len < LOGIN_MIN_LENGTH) {
    // A short item passes only when it is all zeros, which includes an empty one.
    if (std::all_of(data, data + len, [](u8 b) { return b == 0; })) return true;
    std::snprintf(why, whySize, "its %u bytes are fewer than the %u of a login table (cut short)", len,
                  LOGIN_MIN_LENGTH);
    return false;
  }
  const u32 users = data[0];
  // FirstRecord counts the block header but `data` starts behind it, so BLK_HDR comes off. The sum
  // is in u64 to keep it from wrapping.
  const u64 need = u64{FirstRecord(data[1])} - BLK_HDR + u64{users} * USR_RECORD;
  if (need <= len) return true;
  std::snprintf(why, whySize, "its %u users take %llu bytes and it has %u (cut short)", users,
                static_cast<unsigned long long>(need), len);
  return false;
}

void USRMGR_Init() {
  count = 0;
  usrInfo.fill(UserSlot{});
  CurUser = CurrentUser{};
  UserAccessLevel = 0;
  CurUserSlot = 0;
  g_users = 0;
  g_options = 0;
  g_timeout = 0;
  g_webLogins = false;
  g_registerUser = false;
  g_counter = g_current = nullptr;
  PuserData = nullptr;
  UserLoggedIn = IsUserConfigValid[1] = 0;
  const u32 length = Blk_Len(login_tbl);
  IsUserConfigValid[0] = 0;
  // Without a usable table IsUserConfigValid[0] stays 0: ValidateUser then refuses every login and
  // UserGotAccess grants every level.
  if (length < LOGIN_MIN_LENGTH) return;
  IsUserConfigValid[0] = 1;
  // Everything read lies inside both the stored length and the block.
  const u32 end = static_cast<u32>(std::min<u64>(u64{BLK_HDR} + length, LOGIN_BL_SIZE));
  g_options = login_tbl[9];
  g_timeout = LE_Get16(login_tbl + 10);
  const u32 first = FirstRecord(g_options);
  g_webLogins = Extended() && LE_Get32(login_tbl + 16) == 1;
  PuserData = login_tbl + first;
  // The stored user count is capped by the whole records that fit: a count of 5 with room for
  // three and a half gives 3.
  g_users = end > first ? std::min<u32>(login_tbl[8], (end - first) / USR_RECORD) : 0;
  if (Extended() && g_users) {
    const u32 counterRef = LE_Get32(login_tbl + 12);
    if (counterRef > 1024) {
      g_counter = SYS_32LinkReg(counterRef, 0x40 | 32);
      SYS_WriteReg(g_counter, &count, 4);
      // The name follows the 4-byte counter: 4 is the counter's size in bytes, 32 its size in
      // bits.
      const u32 currentRef = counterRef + ((GravlinRuntime && gravlin_variables_enumerateded) ? 4 : 32);
      g_current = SYS_32LinkReg(currentRef, 0xC0 | USR_NAME_MAX);
      const u8 zeros[USR_NAME_MAX] = {};
      SYS_WriteReg(g_current, zeros, USR_NAME_MAX);
    }
    for (UserSlot& s : usrInfo) {
      s.counter = g_counter;
      s.current = g_current;
    }
  }
  if ((g_options & LOGIN_OPT_ENABLED) && g_users) {
    for (u32 u = 0; u < g_users; ++u) {
      const u8* rec = PuserData + u * USR_RECORD;
      // Only register users need links. If two records name the same slot, the later name and
      // password links replace the earlier ones.
      if (!(LE_Get16(rec) & 1)) continue;
      const u32 slot = SlotOf(rec);
      if (slot >= USR_MAX_SLOTS) continue;  // no such slot: the user cannot log in
      UserSlot& s = usrInfo[slot];
      s.name = SYS_32LinkReg(LE_Get32(rec + 8), 0xC0 | USR_NAME_MAX);
      s.password = SYS_32LinkReg(LE_Get32(rec + 24), 0xC0 | USR_PASSWORD_MAX);
      if (LE_Get32(rec + 4) > 1024) s.level = SYS_32LinkReg(LE_Get32(rec + 4), 0xC0 | 1);
    }
  }
  if (g_webLogins) ToviaServerState = 0;  // the web server restarts with the new list
}

u8 ValidateUser(const char* name, const char* password) {
  if (!name || !password || !*name || !*password) return 0;
  // While somebody is logged in a further attempt returns 0 and leaves that login as it is.
  if (UserLoggedIn || !IsUserConfigValid[0] || !(g_options & LOGIN_OPT_ENABLED) || !g_users) return 0;
  for (u32 u = 0; u < g_users; ++u) {
    const u8* rec = PuserData + u * USR_RECORD;
    const u16 kind = LE_Get16(rec);
    if (kind & 1) {
      const u32 slot = SlotOf(rec);
      if (slot >= USR_MAX_SLOTS) continue;
      char regName[USR_NAME_MAX], regPassword[USR_PASSWORD_MAX];
      ReadText(usrInfo[slot].name, regName, USR_NAME_MAX);
      if (!SameText(name, regName, USR_NAME_MAX)) continue;
      ReadText(usrInfo[slot].password, regPassword, USR_PASSWORD_MAX);
      // The first record with a matching name decides: a wrong password ends the search, so a
      // later record of the same name is not tried.
      if (!SameText(password, regPassword, USR_PASSWORD_MAX)) break;
      LogIn(rec, slot, true, name, password);
      return 1;
    }
    if (kind & 2) {
      if (!SameText(name, reinterpret_cast<const char*>(rec + 8), USR_NAME_MAX)) continue;
      if (!SameText(password, reinterpret_cast<const char*>(rec + 24), USR_FIXED_PASSWORD_MAX)) break;
      // A fixed user has no slot number, so the record's index serves as one.
      LogIn(rec, u, false, name, password);
      return 1;
    }
  }
  UserLoggedIn = IsUserConfigValid[1] = 0;
  return 0;
}

u8 UserGotAccess(u8 level) {
  if (level == 0 || !IsUserConfigValid[0]) return 1;
  if (!UserLoggedIn) return 0;
  return UserAccessLevel >= level ? 1 : 0;
}

void USRMGR_resetTimeout() { startTick = FPGA_GetFrt(); }

void USRMGR_logout() {
  // The slot is kept because CurUserSlot is cleared before the register writes below need it.
  const u16 slot = CurUserSlot;
  CurUser = CurrentUser{};
  UserLoggedIn = IsUserConfigValid[1] = 0;
  UserAccessLevel = 0;
  CurUserSlot = 0;
  g_registerUser = false;
  count = 0;
  if (Extended() && slot < USR_MAX_SLOTS) {
    SYS_WriteReg(usrInfo[slot].counter, &count, 4);
    // CurUser is already cleared, so this writes zeros over the name in the register.
    SYS_WriteReg(usrInfo[slot].current, CurUser.name, USR_NAME_MAX);
  }
}

void USRMGR_Update() {
  if (UserLoggedIn) {
    const UserSlot& s = usrInfo[CurUserSlot];
    if (Extended() && s.counter && SR_Get(44) != g_lastSr44) {
      g_lastSr44 = SR_Get(44);
      // Written before it is raised, so after a login the first change of %SR44 writes 0, the next
      // 1 and so on.
      SYS_WriteReg(s.counter, &count, 4);
      ++count;
    }
    // A time-out of 0 holds a login for no time at all: it ends at the next pass.
    if (FPGA_GetFrt() - startTick > 10000u * g_timeout) {
      // The tick difference is unsigned and so survives a wrap of the counter. A time-out of 30
      // ends the login after 300000 ticks unless USRMGR_resetTimeout restarts the count.
      USRMGR_logout();
    } else if (g_registerUser) {
      // The registers are read again on each pass, so changing the name or password there ends the
      // login.
      char regName[USR_NAME_MAX], regPassword[USR_PASSWORD_MAX];
      ReadText(s.name, regName, USR_NAME_MAX);
      if (!SameText(CurUser.name, regName, USR_NAME_MAX)) {
        USRMGR_logout();
      } else {
        ReadText(s.password, regPassword, USR_PASSWORD_MAX);
        if (!SameText(CurUser.password, regPassword, USR_PASSWORD_MAX)) USRMGR_logout();
      }
    }
  }
  // Stands outside the login test, so it also runs when nobody is logged in here.
  if (ToviaServerState == 4 && g_webLogins && ToviaWebLoginsReported()) tovia_update_user_login_time();
}
