// Operator users and access levels: logins from the downloaded login
// configuration (item 29), the inactivity time-out, and the login state mirrored
// into the counter and current-user registers.
#pragma once
#include "core/types.h"

struct RCB;

constexpr u32 USR_MAX_SLOTS = 255;
constexpr u32 USR_RECORD = 36;
constexpr u32 USR_NAME_MAX = 16;
constexpr u32 USR_PASSWORD_MAX = 10;       // password registers and the current user
constexpr u32 USR_FIXED_PASSWORD_MAX = 12; // password field of a fixed user's record

// Login configuration header (bytes from the block start, header included).
constexpr u32 LOGIN_MIN_LENGTH = 40;
constexpr u8 LOGIN_OPT_ENABLED = 0x02;
constexpr u8 LOGIN_OPT_EXTENDED = 0x10;

struct CurrentUser {
  char name[USR_NAME_MAX + 1];
  char password[USR_PASSWORD_MAX + 1];
  u8 level;
};

// Register links of one user slot.
struct UserSlot {
  RCB* name;
  RCB* password;
  RCB* level;
  RCB* counter;
  RCB* current;
};

extern CurrentUser CurUser;
extern u8 UserAccessLevel;
extern u8 IsUserConfigValid[2];  // configuration valid; a user is logged in
extern u8 UserLoggedIn;
extern u16 CurUserSlot;

void USRMGR_Init();
// A login table (item 29) whose user records USRMGR_Init reads whole: none (the empty
// table of a program without logins) or its header and every record it counts.
bool USR_TableWhole(const u8* data, u32 len, char* why, u32 whySize);
// 1 when the name and password log a user in.
u8 ValidateUser(const char* name, const char* password);
u8 UserGotAccess(u8 level);
// An accepted touch: the inactivity time-out starts again.
void USRMGR_resetTimeout();
void USRMGR_logout();
// Once per screen pass.
void USRMGR_Update();

// The web HMI server's user list `user_details_list_ptr`: whether it reports web
// logins (one of its flags is non-zero). It never does, and this stays so: the web
// HMI server keeps no per-user login list.
bool ToviaWebLoginsReported();
