// Operator logins, access levels, the inactivity time-out and the login registers.
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "hmi/usrmgr.h"
#include "platform/board/board_fixture.h"
#include "platform/syslink.h"

namespace {

constexpr u32 R(u32 n) { return ADDR_R + 16 * (n - 1); }
u8* RegBytes(u32 n) { return plc_reg + (R(n) - 0x400) / 8; }
void PutText(u32 reg, const std::string& text, size_t room) {
  std::memset(RegBytes(reg), 0, room);
  std::memcpy(RegBytes(reg), text.data(), text.size());
}

struct User {
  u16 kind;  // 1 register user, 2 fixed user
  u16 slot;
  u32 level;  // fixed: the level; register: the level register (0 = none, level byte below)
  std::string name, password;  // fixed users
  u32 nameReg = 0, passwordReg = 0;
};

class UsersTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    std::memset(login_tbl, 0, 4096);
  }
  // Writes the login block: header, options, time-out, users; `count` overrides the
  // user count byte, `length` the stored length.
  void Block(u8 options, u16 timeout, const std::vector<User>& users, u32 counterReg = 0, int count = -1,
             long length = -1) {
    std::vector<u8> b(8, 0);
    b.push_back(static_cast<u8>(count >= 0 ? count : static_cast<int>(users.size())));
    b.push_back(options);
    b.push_back(static_cast<u8>(timeout));
    b.push_back(static_cast<u8>(timeout >> 8));
    auto put32 = [&](std::vector<u8>& v, size_t at, u32 x) {
      if (v.size() < at + 4) v.resize(at + 4, 0);
      LE_Put32(v.data() + at, x);
    };
    if (options & LOGIN_OPT_EXTENDED) {
      put32(b, 12, counterReg);
      put32(b, 16, 0);
    }
    for (const User& u : users) {
      const size_t at = b.size();
      b.resize(at + USR_RECORD, 0);
      LE_Put16(b.data() + at, u.kind);
      LE_Put16(b.data() + at + 2, u.slot);
      if (u.kind & 1) {
        put32(b, at + 4, u.level);
        put32(b, at + 8, u.nameReg);
        put32(b, at + 24, u.passwordReg);
      } else {
        b[at + 4] = static_cast<u8>(u.level);
        std::memcpy(b.data() + at + 8, u.name.data(), std::min<size_t>(u.name.size(), 16));
        std::memcpy(b.data() + at + 24, u.password.data(), std::min<size_t>(u.password.size(), 12));
      }
    }
    if (b.size() < 48) b.resize(48, 0);
    std::memcpy(login_tbl, b.data(), b.size());
    Blk_SetHeader(login_tbl, 0, length >= 0 ? static_cast<u32>(length) : static_cast<u32>(b.size() - 8));
    SYS_ResetRCBs(1);
    USRMGR_Init();
  }
  static void Seconds(double s) { FakeClock::Advance(static_cast<u64>(s * 10000)); }
};

const User kAnna{2, 0, 3, "ANNA", "secret"};
const User kBob{2, 0, 1, "BOB", "123456789012"};  // a password that fills its 12 bytes

}  // namespace

// Without a valid configuration nobody can log in and every object is open.
TEST_F(UsersTest, AShortBlockOpensEverythingAndRefusesLogins) {
  Block(LOGIN_OPT_ENABLED, 60, {kAnna}, 0, -1, 39);
  EXPECT_EQ(UserGotAccess(7), 1);
  EXPECT_EQ(ValidateUser("ANNA", "secret"), 0);
  Block(LOGIN_OPT_ENABLED, 60, {kAnna});
  EXPECT_EQ(UserGotAccess(0), 1);  // level 0 is open with nobody logged in
  EXPECT_EQ(UserGotAccess(1), 0);
}

TEST_F(UsersTest, FixedUsersLogInByExactNameAndPassword) {
  Block(LOGIN_OPT_ENABLED, 60, {kAnna, kBob});
  struct Case {
    const char *name, *password;
    u8 ok;
  } cases[] = {
      {"ANNA", "secret", 1}, {"ANNA", "secre", 0},  {"ANNA", "secrets", 0}, {"anna", "secret", 0},
      {"", "secret", 0},     {"ANNA", "", 0},       {"BOB", "123456789012", 1},
      {"BOB", "1234567890123", 0},  // the record's 12 bytes end the password
      {"NOBODY", "x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateUser(c.name, c.password), c.ok) << c.name << "/" << c.password;
    USRMGR_logout();
  }
  ASSERT_EQ(ValidateUser("ANNA", "secret"), 1);
  EXPECT_STREQ(CurUser.name, "ANNA");
  EXPECT_EQ(UserAccessLevel, 3);
  EXPECT_EQ(ValidateUser("BOB", "123456789012"), 0);  // one login at a time
  EXPECT_EQ(UserGotAccess(3), 1);
  EXPECT_EQ(UserGotAccess(4), 0);
  USRMGR_logout();
  EXPECT_EQ(UserGotAccess(3), 0);
  EXPECT_EQ(ValidateUser("BOB", "123456789012"), 1);
  EXPECT_EQ(CurUserSlot, 1);  // a fixed user's slot is its position
}

TEST_F(UsersTest, LoginDisabledOrNoUsersRefuses) {
  Block(0, 60, {kAnna});
  EXPECT_EQ(ValidateUser("ANNA", "secret"), 0);
  Block(LOGIN_OPT_ENABLED, 60, {});
  EXPECT_EQ(ValidateUser("ANNA", "secret"), 0);
}

// With time-out 60, 60 s without a touch keep the user and 61 s log out; a touch
// starts the time again.
TEST_F(UsersTest, InactivityTimeOutLogsOut) {
  Block(LOGIN_OPT_ENABLED, 60, {kAnna});
  ASSERT_EQ(ValidateUser("ANNA", "secret"), 1);
  Seconds(45);
  USRMGR_resetTimeout();
  Seconds(60);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 1);
  Seconds(1);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0);
  EXPECT_EQ(UserGotAccess(3), 0);
  EXPECT_STREQ(CurUser.name, "");
  // A time-out of 0 keeps nobody logged in: the login ends at the first pass after
  // a tick has gone by (it is never taken as "no time-out").
  Block(LOGIN_OPT_ENABLED, 0, {kAnna});
  ASSERT_EQ(ValidateUser("ANNA", "secret"), 1);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 1);  // no tick yet
  FakeClock::Advance(1);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0);
  EXPECT_EQ(UserGotAccess(3), 0);
}

// Register users: name, password and level come from registers; changing the
// password register logs the user out at the next pass. The extended form mirrors
// the user's name and the seconds logged in into registers.
TEST_F(UsersTest, RegisterUsersAndTheLoginRegisters) {
  User reg{1, 7, R(120), "", "", R(100), R(110)};
  Block(LOGIN_OPT_ENABLED | LOGIN_OPT_EXTENDED, 600, {kAnna, reg}, R(200));
  PutText(100, "OPERATOR", 16);
  PutText(110, "pass", 10);
  RegBytes(120)[0] = 5;
  EXPECT_EQ(ValidateUser("OPERATOR", "pasS"), 0);
  ASSERT_EQ(ValidateUser("OPERATOR", "pass"), 1);
  EXPECT_EQ(UserAccessLevel, 5);
  EXPECT_EQ(CurUserSlot, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(RegBytes(202))), "OPERATOR");  // counter + 32 bits
  for (u16 s = 1; s <= 3; ++s) {
    SR_Put(44, s);
    USRMGR_Update();
  }
  EXPECT_EQ(LE_Get32(RegBytes(200)), 2u);  // written, then counted on
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 1);
  PutText(110, "changed", 10);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0);
  EXPECT_EQ(RegBytes(202)[0], 0);
  EXPECT_EQ(LE_Get32(RegBytes(200)), 0u);
  // A changed name register logs out the same way.
  PutText(110, "pass", 10);
  ASSERT_EQ(ValidateUser("OPERATOR", "pass"), 1);
  PutText(100, "OTHER", 16);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0);
}

// The user count never reaches past the stored length, and a register user's slot
// must lie inside the 255-slot link table.
TEST_F(UsersTest, UsersAreBoundedByTheBlockAndSlotsByTheTable) {
  User eve{2, 0, 7, "EVE", "x"};
  Block(LOGIN_OPT_ENABLED, 60, {kAnna, eve}, 0, 200, 8 + USR_RECORD);
  EXPECT_EQ(ValidateUser("EVE", "x"), 0);  // its record lies past the stored length
  EXPECT_EQ(ValidateUser("ANNA", "secret"), 1);
  USRMGR_logout();

  User wild{1, 300, 2, "", "", R(100), R(110)};
  PutText(100, "WILD", 16);
  PutText(110, "w", 10);
  Block(LOGIN_OPT_ENABLED, 60, {wild});
  EXPECT_EQ(ValidateUser("WILD", "w"), 0);
  User fine{1, 254, 2, "", "", R(100), R(110)};
  Block(LOGIN_OPT_ENABLED, 60, {fine});
  EXPECT_EQ(ValidateUser("WILD", "w"), 1);
  EXPECT_EQ(UserAccessLevel, 2);  // no level register: the record's level byte
}
