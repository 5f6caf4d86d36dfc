// The built-in system menu: its pages, text tables and the page the screen
// program opens it at.
#include <cstdio>
#include <cstring>

#include "hmi/cls_menu.h"
#include "hmi/neighbours.h"

namespace {

// Register references: system register n starts at bit 3056 + 16 n.
constexpr u16 SR(u16 n) { return static_cast<u16>(3056 + 16 * n); }
// SRBIT(55, 8) is 3056 + 880 + 8 = 3944, the ninth bit of system register 55.
constexpr u16 SRBIT(u16 n, u16 bit) { return static_cast<u16>(SR(n) + bit); }

// Builds a number to show or edit. The leading 1 tells its kind from the 6, 7, 9 and 10 of the
// helpers below, which reuse the same positions for other things.
constexpr MenuValue Int(u16 reg, u8 bits, u8 width, u8 decimals, i32 lo, i32 hi) {
  return {1, 0, width, decimals, lo, hi, 0, bits, reg, 0, 0};
}
// The bit count has to fit a u8, so a text may be at most 31 characters wide; 32 would give 256
// and be stored as 0. The widest here is 17, which gives 136.
constexpr MenuValue Text(u16 reg, u8 width) { return {6, 0, width, 0, 0, 0, 0, static_cast<u8>(8 * width), reg, 0, 0}; }
// The table number travels in the position where Int keeps its lower limit, and it indexes
// kTables.
constexpr MenuValue Enum(u16 reg, u8 bits, i32 table, u8 width) { return {7, 0, width, 0, table, 0, 0, bits, reg, 0, 0}; }
// Fifteen characters hold the longest dotted address, 255.255.255.255.
constexpr MenuValue Ip(u16 reg) { return {10, 0, 15, 0, 0, 0, 0, 32, reg, 0, 0}; }
// The format code takes the position that Int uses for decimals.
constexpr MenuValue Time(u16 reg, u8 width, u8 format) { return {9, 0, width, format, 0, 0, 0, 48, reg, 0, 0}; }

constexpr MenuItem Link(const char* label, u16 page) { return {MI_LINK, page, label, nullptr}; }
constexpr MenuItem Line(const char* label) { return {0, 0, label, nullptr}; }
constexpr MenuItem Show(const char* label, const MenuValue* v) { return {0, 0, label, v}; }
// Differs from Show only by MI_EDIT, so whether a row can be changed is decided here in the item
// and not in its MenuValue.
constexpr MenuItem Edit(const char* label, const MenuValue* v) { return {MI_EDIT, 0, label, v}; }
constexpr MenuItem kBlank = {0, 0, nullptr, nullptr};

// A page refers to its items instead of holding them, so the macro gives them a named array at
// namespace scope that lives as long as the page.
#define PAGE(name, ...)                              \
  constexpr MenuItem name##_items[] = {__VA_ARGS__}; \
  constexpr MenuPage name = {0xFFFF, 0, name##_items};
// A page drawn by a class of its own: 1 instead of 0xFFFF in the first field, the class number in
// the second, and no items.
#define SPECIAL(name, cls) constexpr MenuPage name = {1, cls, {}};

// MENU_SetPage refuses 0, so this page cannot become the first page through it.
PAGE(page0, Line("Not a Valid Menu Screen"))
PAGE(page1, Link("Set Networks", 2), Link("View Status", 5), Link("View Diags", 6), Link("View Battery Status", 21),
     Link("View I/O Slots", 7), Link("View Protocols", 14), Link("Set Fkeys Mode", 8), Link("Set Serial Ports", 9),
     Link("Set Time/Date", 10), Link("Set Beeper", 11), Link("Set Screen", 12), Link("Removable Media", 13),
     Link("Fail-Safe System", 16), Link("Clone Unit", 20), kBlank, Line("( Press ESC to exit )"))
PAGE(page2, Link("CAN  Settings", 26), Link("LAN  Settings", 27), Link("WiFi Settings", 25))
PAGE(page3, kBlank)
PAGE(page4, kBlank)

constexpr MenuValue v5[] = {
    Text(SR(131), 10),          Enum(SR(5), 16, 1, 4),        Int(SR(6), 16, 5, 1, 0, 9999),
    Int(SR(190), 16, 5, 1, 0, 1000), Int(SR(187), 16, 5, 1, 0, 1000), Int(SR(11), 32, 7, 0, 0, 9999999),
    Int(SR(17), 32, 6, 0, 0, 999999), Int(SR(113), 32, 7, 0, 0, 9999999), Int(SR(115), 32, 6, 0, 0, 999999),
    Int(SR(117), 32, 8, 0, 0, 99999999), Int(SR(119), 32, 6, 0, 0, 999999), Int(SR(121), 32, 8, 0, 0, 99999999),
    Int(SR(123), 32, 7, 0, 0, 9999999), Int(SR(143), 32, 6, 0, 0, 999999), Text(991, 9),
    Int(SR(40), 16, 5, 1, 0, 255),  Enum(996, 16, 17, 9),        Int(1023, 16, 5, 2, 0, 255),
    Text(1022, 10),             Enum(SR(55), 16, 2, 5),
};
// Rows point into v5 by index, so a value inserted in the middle would move all later ones to the
// wrong label. Mode is the one row that can be edited. References such as 991 and 1022 lie below
// 3056, where the system registers begin.
PAGE(page5, Show("Model:", &v5[0]), Edit("Mode:", &v5[1]), Show("Scan Rate(mS):", &v5[2]),
     Show("Lcl Net Use(%):", &v5[3]), Show("All Net Use(%):", &v5[4]), Show("Ladder Size:", &v5[5]),
     Show("Config Size:", &v5[6]), Show("Graphics Size:", &v5[7]), Show("String Size:", &v5[8]),
     Show("Bitmap Size:", &v5[9]), Show("Text Tbl Size:", &v5[10]), Show("Font Tbl Size:", &v5[11]),
     Show("Protocol Size:", &v5[12]), Show("SMS File Size:", &v5[13]), Show("Firmware Rev:", &v5[14]),
     Show("FPGA Rev:", &v5[15]), Show("FPGA Mode:", &v5[16]), Show("InitRD Rev:", &v5[17]),
     Show("OS Ver:", &v5[18]), Show("Self-Test:", &v5[19]))

constexpr MenuValue v6[] = {
    Enum(SRBIT(55, 8), 1, 2, 5),  Enum(SRBIT(55, 2), 1, 2, 5), Enum(SRBIT(55, 14), 1, 8, 4),
    Int(SR(52), 16, 5, 0, 0, 65535), Int(SR(51), 16, 5, 0, 0, 65535), Enum(SRBIT(55, 7), 1, 8, 4),
    Enum(SRBIT(55, 5), 1, 8, 4),  Enum(SRBIT(55, 4), 1, 8, 4), Enum(SRBIT(55, 9), 1, 8, 4),
    Enum(SRBIT(55, 6), 1, 8, 4),  Enum(SRBIT(55, 12), 1, 8, 4),
};
// Nine of these rows pick single bits out of %SR55, the register page 5 shows whole as Self-Test;
// W-Dog Trips and Net Errors are registers of their own.
PAGE(page6, Show("Logic Error:", &v6[0]), Show("User Program:", &v6[1]), Show("User Graphics:", &v6[2]),
     Show("W-Dog Trips:", &v6[3]), Show("Net Errors:", &v6[4]), Show("Network State:", &v6[5]),
     Show("Network ID:", &v6[6]), Show("Dup Net ID:", &v6[7]), Show("Clock Error:", &v6[8]),
     Show("I/O System:", &v6[9]), Show("Battery:", &v6[10]))

// Each slot's record in %SR65.. starts with its status byte: the label ("I/O: VQ250 ")
// begins in the high byte of %SR65, one byte before %SR66.
constexpr MenuValue v7[] = {Text(SR(66) - 8, 12), Text(SR(78) - 8, 12), Text(SR(90) - 8, 12)};
// The slot records lie 12 registers apart. SR(66) - 8 is 4104, the high byte of the register that
// starts at 4096, and 12 characters are read from there.
PAGE(page7, Show(" Slot 1:", &v7[0]), Show(" Slot 2:", &v7[1]), Show(" Slot 3:", &v7[2]),
     Link(" VEXIO Configuration", 28))

constexpr const char kAdjust[] = "( Use \x08\x09 to adjust )";
// The second value uses table 14, where 0 reads Yes and 1 reads No, the reverse of the usual table
// 7.
constexpr MenuValue v8[] = {Enum(SR(33), 16, 5, 9), Enum(SR(173), 16, 14, 3)};
PAGE(page8, Edit("Fkeys:", &v8[0]), Edit("SYS-Fn enable:", &v8[1]), kBlank, Line(kAdjust))

constexpr MenuValue v9[] = {Enum(SR(163), 16, 15, 7), Enum(SRBIT(164, 0), 1, 7, 3), Enum(SRBIT(164, 1), 1, 7, 3)};
// The two bias values are single bits of %SR164, which also holds the AutoRun and AutoLoad bits (4
// and 5) of pages 18 and 19. The 1-bit size keeps them apart.
PAGE(page9, Edit("Dflt Pgm Port", &v9[0]), Edit("MJ2 RS485 Bias", &v9[1]), Edit("MJ3 RS485 Bias", &v9[2]), kBlank,
     Line(kAdjust))

constexpr MenuValue v10[] = {Time(SR(44), 8, 2),  Time(SR(47), 11, 64), Enum(SR(50), 16, 9, 9),
                             Time(1007, 8, 2),    Time(1008, 11, 64),   Time(1005, 6, 5),
                             Enum(1006, 16, 7, 3)};
// A time or a date takes 48 bits, which is three registers: 44 to 46 and 47 to 49 for local time,
// with the day in 50. The day and both UTC rows are shown only; local time, date, zone and
// daylight saving can be edited.
PAGE(page10, Line("Local Time"), Edit("Time:", &v10[0]), Edit("Date:", &v10[1]), Show("Day:", &v10[2]), kBlank,
     Line("UTC Time"), Show("Time:", &v10[3]), Show("Date:", &v10[4]), kBlank, Edit("Time Zone:", &v10[5]),
     Edit("Daylight Saving:", &v10[6]), kBlank, Line(kAdjust), Line("(    each field    )"), kBlank)

constexpr MenuValue v11[] = {Enum(SR(183), 16, 7, 3)};
PAGE(page11, Edit("Beeper enable:", &v11[0]), kBlank, Line(kAdjust))

constexpr MenuValue v12[] = {Enum(SR(185), 16, 7, 3), Int(SR(186), 16, 4, 0, 5, 1200), Enum(SR(180), 16, 13, 7),
                             Int(SR(167), 16, 2, 0, 2, 50)};
// The limits travel in the values: 5 to 1200 for the timeout and 2 to 50 for the update time. The
// widths of 4 and 2 digits just hold the upper limits, so raising a limit may need a wider field.
PAGE(page12, Edit("Saver enable:", &v12[0]), Edit("Timeout(min):", &v12[1]), Edit("Popup Status:", &v12[2]),
     Edit("Update Time(mS):", &v12[3]), kBlank, Line(" Update time sets  "), Line(" the maximum time  "),
     Line(" used by graphics  "), Line(" in the logic scan."))

SPECIAL(page13, CLS_CFD)

// Page 14: the protocol lines, filled from the protocol manager.
char g_drv[8][26] = {};
// These lines point straight at the g_drv buffers, two for each port, so MENU_LoadDrvInfo changes
// the text on the page without touching the constant page itself. Until its first call the lines
// are empty strings.
PAGE(page14, Line("MJ1:"), Line(g_drv[0]), Line(g_drv[1]), kBlank, Line("MJ2:"), Line(g_drv[2]), Line(g_drv[3]),
     kBlank, Line("COM:"), Line(g_drv[4]), Line(g_drv[5]), kBlank, Line("MJ3:"), Line(g_drv[6]), Line(g_drv[7]),
     kBlank)

constexpr MenuValue v15[] = {Ip(SR(157)), Ip(SR(159)), Ip(SR(161))};
// No Link in these tables names page 15; MENU_SetPage still accepts its number. Each address takes
// 32 bits, hence the step of two registers from 157 to 159 and 161.
PAGE(page15, Edit("Addr:", &v15[0]), Edit("Mask:", &v15[1]), Edit("Gtwy:", &v15[2]), kBlank,
     Line("( Reset required to )"), Line("(  enable changes   )"))

PAGE(page16, Link("Backup/Restore Data", 17), Link("Enable AutoRun", 18), Link("Enable AutoLoad", 19), kBlank,
     Line("(ESC to exit)"))
SPECIAL(page17, CLS_BKRSTR)

constexpr MenuValue v18[] = {Enum(SRBIT(164, 4), 1, 7, 3)};
PAGE(page18, Edit("Enable AutoRun", &v18[0]), kBlank, Line("(******CAUTION******)"), Line("( Auto Enters RUN   )"),
     Line("( after AutoLoad    )"), Line("( or Battery Fail   )"))
constexpr MenuValue v19[] = {Enum(SRBIT(164, 5), 1, 7, 3)};
PAGE(page19, Edit("Enable AutoLoad", &v19[0]), kBlank, Line("( AutoLoad from     )"), Line("( Removable Media's )"),
     Line("( AUTOLOAD.PGM file )"), Line("( when triggered    )"))
SPECIAL(page20, CLS_CLONE)

constexpr MenuValue v21[] = {Int(1010, 16, 3, 0, 0, 150), Enum(1011, 16, 16, 24), Int(1012, 16, 4, 0, 0, 1200),
                             Int(1013, 16, 5, 0, 0, 5000)};
// The charging state text is 24 characters wide, so its label stands on a line of its own and the
// value follows without one.
PAGE(page21, Show("CPU Temperature(C)", &v21[0]), Line("Charging State"), Show(nullptr, &v21[1]),
     Show("Charging Current(mA)", &v21[2]), Show("Battery Voltage(mV)", &v21[3]))
constexpr MenuPage page22 = {0xFFFF, 0, {}};
// Pages 22 to 24 have no items but keep their places in pBasicMenu; dropping one would shift the
// pages after it away from the numbers that Link uses.
constexpr MenuPage page23 = {0xFFFF, 0, {}};
constexpr MenuPage page24 = {0xFFFF, 0, {}};
SPECIAL(page25, CLS_WIFI)

constexpr MenuValue v26[] = {Enum(1537, 1, 7, 3), Int(SR(29), 16, 3, 0, 1, 253), Enum(SR(30), 16, 3, 6)};
// The CAN ID is limited to 1 to 253. The baud row stores an entry number of table 3, not a speed.
PAGE(page26, Show("CAN1 Ok?", &v26[0]), Edit("CAN1 ID:", &v26[1]), Edit("CAN1 Baud:", &v26[2]))

constexpr MenuValue v27[] = {Enum(992, 16, 7, 3), Text(1014, 17), Ip(1015), Ip(1016), Ip(1017), Ip(994),
                             Enum(993, 16, 7, 3), Text(1018, 17), Ip(1019), Ip(1020), Ip(1021), Ip(995)};
// Two adapters with the same rows, the second from its own six values. References such as 1015 to
// 1017 step by one although each address has 32 bits, so they number whole values and not bits as
// SR does.
PAGE(page27, Line("LAN Settings"), kBlank, Edit("DHCP1:", &v27[0]), Line("MAC ID1:"), Show(nullptr, &v27[1]),
     Edit("IP1:", &v27[2]), Edit("NetM1:", &v27[3]), Edit("GatW1:", &v27[4]), Edit("DNS1:", &v27[5]), kBlank,
     Edit("DHCP2:", &v27[6]), Line("MAC ID2:"), Show(nullptr, &v27[7]), Edit("IP2:", &v27[8]),
     Edit("NetM2:", &v27[9]), Edit("GatW2:", &v27[10]), Edit("DNS2:", &v27[11]))
SPECIAL(page28, CLS_VEXIO)

// Text tables 0-17.
constexpr MenuTextEntry t0[] = {{0, "Bad Entry"}};
// Each entry pairs a register value with its text. The texts here are padded to the 4 characters
// that the Enum on page 5 gives as width, which keeps them right-aligned.
constexpr MenuTextEntry t1[] = {{0, "Idle"}, {1, "DoIO"}, {2, " Run"}};
constexpr MenuTextEntry t2[] = {{0, "   Ok"}, {4095, "Fault"}};
// 50 KB comes last because the number is the value stored in the register, not a rank by speed.
constexpr MenuTextEntry t3[] = {{0, "125 KB"}, {1, "250 KB"}, {2, "500 KB"}, {3, "  1 MB"}, {4, " 50 KB"}};
constexpr MenuTextEntry t4[] = {{0, "Keypad (16)"}, {1, "Keypad (17)"}, {2, "Keypad (32)"}};
constexpr MenuTextEntry t5[] = {{0, "Momentary"}, {1, "   Toggle"}};
constexpr MenuTextEntry t6[] = {{0, "Update"}, {1, " Zelan"}};
constexpr MenuTextEntry t7[] = {{0, " No"}, {1, "Yes"}};
constexpr MenuTextEntry t8[] = {{0, "  Ok"}, {4095, "Warn"}};
// Days count from 1 for Sunday; 0 has question marks as its text.
constexpr MenuTextEntry t9[] = {{0, "?????????"}, {1, "   Sunday"}, {2, "   Monday"}, {3, "  Tuesday"},
                                {4, "Wednesday"}, {5, " Thursday"}, {6, "   Friday"}, {7, " Saturday"}};
constexpr MenuTextEntry t10[] = {{0, "125 KB"}, {1, "250 KB"}, {2, "500 KB"}};
constexpr MenuTextEntry t11[] = {{0, "Yes"}, {1, " No"}, {2, "Dup"}};
constexpr MenuTextEntry t12[] = {{0, " CPU"}, {1, "Main"}, {2, "   2"}, {3, "   3"},
                                 {4, "   4"}, {5, "   5"}, {6, "   6"}, {7, "   7"}};
constexpr MenuTextEntry t13[] = {{0, "    Off"}, {1, "Warning"}, {2, "     On"}};
constexpr MenuTextEntry t14[] = {{0, "Yes"}, {1, " No"}};
// The values are 0 and 10, so an entry has to be found by its number and not by its position in
// the table.
constexpr MenuTextEntry t15[] = {{0, "MJ1-232"}, {10, "MJ3-232"}};
constexpr MenuTextEntry t16[] = {
    {0, "            Battery Full"}, {1, "         Normal Charging"}, {2, "           REDC HOTCHRG1"},
    {3, "             BROKEN CHRG"}, {4, "Battery Temperature High"}, {5, "           Cold Charging"},
    {6, " Battery Temperature Low"}, {7, "     Battery Not Present"}, {8, "    Battery Not Charging"},
    {9, "                 CPU HOT"}, {10, "     Battery Voltage Low"}, {11, "                 Waiting"},
    {12, "     Battery Discharging"}};
constexpr MenuTextEntry t17[] = {{0, "No FPGA"}, {1, "2 counter"}, {2, "4 counter"}};
// The position here is the table number given to Enum. A new table goes at the end and the size 18
// grows with it.
constexpr std::array<std::span<const MenuTextEntry>, 18> kTables = {
    t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17};

// The last page number MENU_SetPage accepted, while g_asked keeps the last one requested. Both
// start at 1, the main menu.
u16 g_firstPage = 1;
u16 g_asked = 1;

}  // namespace

// The index is the page number used by Link and MENU_SetPage, so the order must not change. If
// MENU_SYSPAGES were larger than this list, the array would still compile and end in null
// pointers.
const std::array<const MenuPage*, MENU_SYSPAGES> pBasicMenu = {
    &page0,  &page1,  &page2,  &page3,  &page4,  &page5,  &page6,  &page7,  &page8,  &page9,
    &page10, &page11, &page12, &page13, &page14, &page15, &page16, &page17, &page18, &page19,
    &page20, &page21, &page22, &page23, &page24, &page25, &page26, &page27, &page28};

// A table number past the end gives an empty span, so callers need not check the number first.
std::span<const MenuTextEntry> MENU_SysTextTable(u32 index) {
  return index < kTables.size() ? kTables[index] : std::span<const MenuTextEntry>{};
}

void MENU_LoadDrvInfo() {
  // Starting from zeros makes a line that the protocol manager does not fill come out empty
  // instead of keeping its old text.
  char lines[8][26] = {};
  PMGR_GetDrvInfo(lines, 4);
  for (u32 i = 0; i < 8; ++i) {
    // Ends each line by force, so at most 25 characters of it are shown.
    lines[i][25] = 0;
    std::memcpy(g_drv[i], lines[i], sizeof g_drv[i]);
  }
}

// The page the built-in record opens at (the record's first-page field).
u16 MENU_SysFirstPage() { return g_firstPage; }

// The page %SR3 last asked for, accepted or not.
u16 MENU_AskedPage() { return g_asked; }

// The request is noted before it is checked, so MENU_AskedPage also reports a refused number.
// Asking for 5 sets both variables and returns 1; asking for 0 sets only g_asked, leaves the first
// page alone and returns 0.
int MENU_SetPage(u16 n) {
  g_asked = n;
  if (n == 0 || n >= MENU_SYSPAGES) return 0;
  g_firstPage = n;
  return 1;
}
