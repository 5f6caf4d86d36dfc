// DIALOG: the system's own popup for controller events (status reports, end of
// a program load, resets, a failed autosave, register backup problems). The
// core opens it as a popup with the dialog kind as argument and a callback that
// gets the operator's answer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cfmgr.h"
#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/cls_dialog.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/fpga.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

// Byte offsets into the record of two colour words: the panel fill, and the border colour that
// DIALOG_Paint uses for the outline pen.
constexpr u32 DLG_FILL = 18, DLG_COLOUR = 20;
constexpr u16 LAMP_ON = 0x07E0;
// Button size before Layout grows each button by a pixel on every side, so a button covers 133 by
// 43 pixels on screen and for touches.
constexpr i16 BTN_W = 131, BTN_H = 41;

// Overlays the memory handed in as an ObjInstance, so the popup head has to stay the first member.
// The rectangles are worked out once in Layout and are inclusive; Paint converts them with
// Cls_DrawRect.
struct DialogInstance {
  PopupInstance popup;  // head, kind, callback
  GDI_Rect button[2];      // inclusive
  GDI_Rect title, message;
  GDI_Rect lamp[2];        // the OK and RUN indicators
  GDI_Rect lampLabel[2];
  u8 buttons;              // 1 or 2
  u8 okLamp, runLamp;      // lit now
  u8 first;                // no scan yet
  u8 timerOn;              // both lamps steady: auto-close running
  u16 timerStart;          // sysTic when it started
  // Also set by a touch on a prompt's button, which stops the countdown of kind 11.
  u8 answered;             // the countdown has answered
  u8 seconds;              // countdown left
  // Moves on in steps of exactly 10000 rather than to the current tick, so a late scan does not
  // stretch the countdown.
  u32 secondTick;          // free-running tick of the last countdown step
  u16 fill;
  // Counted from the start of g_text, count byte included; 0 for the kinds without a countdown.
  u16 countAt;             // index of the countdown digits in the text
};

// The message as a rectangle text (count in front). One popup is open at a
// time and the popup pool is small, so the text lives here.
char g_text[512];

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

u16 KindOf(const DialogInstance* in) { return in->popup.argument; }

// Kinds without a title, such as 4, give null, and DIALOG_Paint then leaves the title bar empty.
const char* Title(u16 kind) {
  switch (kind) {
    case 1: return "Power-up Controller Status";
    case 2: return "Controller Status Change";
    case 3: return "Load Program Complete";
    case 5:
    case 6:
    case 7: return "System Reset";
    case 10: return "Autosave Failed";
    case 11:
    case 12: return "Register Backup Issue Detected";
    default: return nullptr;
  }
}

// These kinds show the two lamps in place of a message; BuildMessage leaves their text empty.
bool HasLamps(u16 kind) { return kind <= 2; }
// Kind 4 shows Cancel beside OK but only OK answers.
bool TwoButtons(u16 kind) { return kind == 3 || kind == 4 || (kind >= 10 && kind <= 12); }
// Prompts answer on a touch within a widened button area, and DIALOG_Signal does not close the
// popup for them.
bool Prompt(u16 kind) { return kind >= 10 && kind <= 12; }

// The date of the retained values, "dd-Mon-yyyy".
void RetainedDate(char* out, size_t n) {
  // Registers 47, 48 and 49 supply day, month and year. A month outside 1 to 12 prints as "---",
  // and the remainders hold the day to two digits and the year to four: 5, 3, 2024 gives
  // "05-Mar-2024", eleven characters in each case.
  const u16 month = SR_Get(48);
  std::snprintf(out, n, "%02d-%s-%04d", SR_Get(47) % 100, month >= 1 && month <= 12 ? kMonths[month - 1] : "---",
                SR_Get(49) % 10000);
}

// Formats the text behind the count byte of g_text, then counts its lines into that byte. The text
// is shared and static, so a later call replaces the message of an earlier dialog.
void BuildMessage(DialogInstance* in, u16 kind) {
  char* t = g_text + 1;
  const size_t room = sizeof g_text - 1;
  constexpr char br = 1;  // line break of a rectangle text
  char date[24];
  RetainedDate(date, sizeof date);
  in->countAt = 0;
  switch (kind) {
    case 3:
    case 4:
      std::snprintf(t, room, "Place in Run Mode?");
      break;
    case 5:
      // The addresses of two loader functions serve as markers for load failures; another address
      // is printed as a 32-bit hexadecimal number.
      if (SYS_ExcpAddr == reinterpret_cast<uintptr_t>(&CFM_LoadPgmException))
        std::snprintf(t, room, "Load Program Exception");
      else if (SYS_ExcpAddr == reinterpret_cast<uintptr_t>(&CFM_LoadDatException))
        std::snprintf(t, room, "Load Clone.dat Exception");
      else
        std::snprintf(t, room, "Exception: 0x%08X", static_cast<unsigned>(SYS_ExcpAddr));
      break;
    case 6: std::snprintf(t, room, "Logic Watchdog Trip"); break;
    case 7: std::snprintf(t, room, "System Watchdog Trip"); break;
    case 10: std::snprintf(t, room, "Load from Backup?"); break;
    case 11: {
      int n = std::snprintf(t, room,
                            "Retained values are from %s%cCheck Battery%c%cNo Register Backup / AUTORUN Enabled%c"
                            "Using Registers value from %s%c",
                            date, br, br, br, br, date, br);
      const char* line = "Proceeding to RUN Mode in 30 sec.";
      // Taken before n grows by the countdown line. The leading 1 skips the count byte: with an
      // eleven-character date n is 128 and the prefix has 26 characters, so the digits start at
      // index 155. The prefix here must match the wording of the line above, or the countdown
      // overwrites other letters.
      in->countAt = static_cast<u16>(1 + n + std::strlen("Proceeding to RUN Mode in "));
      n += std::snprintf(t + n, room - n, "%s", line);
      std::snprintf(t + n, room - n, "%cPress OK:RUN with registers%cfrom %s%cPress Cancel:Go to IDLE Mode", br, br,
                    date, br);
      break;
    }
    case 12:
      std::snprintf(t, room,
                    "Retained values are from %s%cCheck Battery%c%cNo Register Backup%cAUTORUN Disabled%c%c"
                    "Press OK:RUN with registers%cfrom %s%cPress Cancel:Go to IDLE Mode",
                    date, br, br, br, br, br, br, br, date, br);
      break;
    default:
      t[0] = 0;
      break;
  }
  // One line for a non-empty text plus one for each code below 4; the eight breaks of kinds 11 and
  // 12 give nine lines. The cast to u8 keeps characters from 0x80 up from counting as negative,
  // and so as breaks, where char is signed.
  u8 lines = t[0] ? 1 : 0;
  for (const char* p = t; *p; ++p) lines = static_cast<u8>(lines + (static_cast<u8>(*p) < 4));
  g_text[0] = static_cast<char>(lines);
}

// Places everything relative to the popup rectangle, which must be set first. For a popup from
// 105,145 to 535,335 the centre is 320 and the buttons start at y 284.
void Layout(DialogInstance* in, u16 kind) {
  const GDI_Rect p = in->popup.head.rect;
  const i16 cx = static_cast<i16>((p.left + p.right) / 2);
  in->title = {static_cast<i16>(p.left + 4), static_cast<i16>(p.top + 4), static_cast<i16>(p.right - 4),
               static_cast<i16>(p.top + 38)};
  in->buttons = TwoButtons(kind) ? 2 : 1;
  const i16 top = static_cast<i16>(p.bottom - 10 - BTN_H);
  if (in->buttons == 1) {
    in->button[0] = {static_cast<i16>(cx - BTN_W / 2), top, static_cast<i16>(cx - BTN_W / 2 + BTN_W - 1),
                     static_cast<i16>(top + BTN_H - 1)};
    // The empty rectangle is skipped by the growing step below, and no touch test uses it for the
    // kinds with one button.
    in->button[1] = {};
  } else {
    // With the centre at 320 the buttons span 174 to 304 and 335 to 465, each 131 pixels wide.
    in->button[0] = {static_cast<i16>(cx - 15 - BTN_W), top, static_cast<i16>(cx - 16), static_cast<i16>(top + BTN_H - 1)};
    in->button[1] = {static_cast<i16>(cx + 15), top, static_cast<i16>(cx + 14 + BTN_W), static_cast<i16>(top + BTN_H - 1)};
  }
  for (auto& b : in->button)
    if (b.right > b.left) GDI_InflateRect(&b, 1, 1);
  in->message = {static_cast<i16>(p.left + 10), static_cast<i16>(p.top + 44), static_cast<i16>(p.right - 10),
                 static_cast<i16>(top - 6)};
  // The indicators: a label and an etched lamp box each, side by side.
  const i16 my = static_cast<i16>((in->message.top + in->message.bottom) / 2);
  // With the centre at 320 the OK lamp covers 250 to 289 with its label from 180 to 242; the RUN
  // pair lies 150 pixels further right.
  for (int i = 0; i < 2; ++i) {
    const i16 x = static_cast<i16>(cx + (i == 0 ? -70 : 80));
    in->lampLabel[i] = {static_cast<i16>(x - 70), static_cast<i16>(my - 15), static_cast<i16>(x - 8),
                        static_cast<i16>(my + 14)};
    in->lamp[i] = {x, static_cast<i16>(my - 15), static_cast<i16>(x + 39), static_cast<i16>(my + 14)};
  }
}

// LED state 1 is steadily lit, 2 follows the system's flash phase, and other states count as dark.
u8 Lit(int lamp) { return lamp == 1 || (lamp == 2 && sysFlash) ? 1 : 0; }

void Answer(DialogInstance* in, u16 answer) {
  if (in->popup.callback) in->popup.callback(answer);
}

// Fills the lamps two pixels inside their boxes, so the etched frames from the full paint survive.
// A dark lamp takes the panel's fill.
void PaintLamps(GDI_DC* dc, const DialogInstance* in) {
  for (int i = 0; i < 2; ++i) {
    const GDI_Rect d = Cls_DrawRect(in->lamp[i]);
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>((i == 0 ? in->okLamp : in->runLamp) ? LAMP_ON : in->fill));
    GDI_Rectangle(dc, static_cast<i16>(d.left + 2), static_cast<i16>(d.top + 2), static_cast<i16>(d.right - 2),
                  static_cast<i16>(d.bottom - 2));
  }
}

// Draws without a background, so a caller that replaces older text has to clear the area first.
// The text pointer passed on is the first character, with the line count in the byte before it.
void PaintMessage(GDI_DC* dc, const DialogInstance* in, u16 kind) {
  (void)in;
  if (!g_text[0]) return;
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  GDI_SetTextColor(dc, 0);
  GDI_SetFillColor(dc, GDI_NOFILL);
  const GDI_Rect d = Cls_DrawRect(in->message);
  GDI_RectByteTextOut(dc, kind == 11 || kind == 12 ? 17 : 36, &d, g_text + 1);
}

}  // namespace

void DIALOG_BuildRecord(u8* rec, u16 kind) {
  std::memset(rec, 0, DIALOG_RECORD_SIZE);
  LE_Put16(rec, 18);
  LE_Put32(rec + OR_FLAGS, 0x0001);
  // Prompts 11 and 12 keep the record's rectangle: big enough for their nine lines.
  const i16 cx = static_cast<i16>(scr_wdt / 2), cy = static_cast<i16>(scr_hgt / 2);
  // Limits the prompt to the screen: at 480 by 272 the half sizes become 239 and 135, giving 1 to
  // 479 and 1 to 271. The 215 and 95 of the other kinds match the box DIALOG_Create sets for
  // itself.
  const i16 hw = kind == 11 || kind == 12 ? std::min<i16>(270, static_cast<i16>(cx - 1)) : 215;
  const i16 hh = kind == 11 || kind == 12 ? std::min<i16>(175, static_cast<i16>(cy - 1)) : 95;
  LE_Put16(rec + 10, static_cast<u16>(cx - hw));
  LE_Put16(rec + 12, static_cast<u16>(cy - hh));
  LE_Put16(rec + 14, static_cast<u16>(cx + hw));
  LE_Put16(rec + 16, static_cast<u16>(cy + hh));
  LE_Put16(rec + DLG_FILL, UTIL_SILVER);
  LE_Put16(rec + DLG_COLOUR, 0);
}

const char* DIALOG_Text() { return g_text + 1; }

// Needs the popup's argument filled in beforehand, since the kind decides layout and text. Kinds
// 11 and 12 take the record's rectangle; the others use a centred box whatever the record says.
// Returns the bytes of the instance in use.
u16 DIALOG_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<DialogInstance*>(inst);
  const u16 kind = KindOf(in);
  if (kind == 11 || kind == 12) {
    in->popup.head.rect = Obj_Rect(rec);
  } else {
    const i16 cx = static_cast<i16>(scr_wdt / 2), cy = static_cast<i16>(scr_hgt / 2);
    in->popup.head.rect = {static_cast<i16>(cx - 215), static_cast<i16>(cy - 95), static_cast<i16>(cx + 215),
                           static_cast<i16>(cy + 95)};
  }
  Layout(in, kind);
  in->okLamp = in->runLamp = 0;
  in->first = 1;
  in->timerOn = 0;
  in->timerStart = 0;
  in->answered = 0;
  // Has to agree with the "30" that BuildMessage writes, because the text is changed only when a
  // step has elapsed.
  in->seconds = 30;
  in->secondTick = FPGA_GetFrt();
  in->fill = SYS_fGrayScale ? 11 : LE_Get16(rec + DLG_FILL);
  BuildMessage(in, kind);
  in->popup.head.state |= 1;
  return sizeof(DialogInstance);
}
static_assert(sizeof(DialogInstance) <= PMEM_POOL_SIZE);

// Mode bit 1 draws the whole panel, bit 2 the parts that change: the lamps, or the message of the
// countdown.
void DIALOG_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<DialogInstance*>(inst);
  GDI_DC* dc = in->popup.head.dc;
  const u16 kind = KindOf(in);
  if (mode & 1) {
    const GDI_Rect d = Cls_DrawRect(in->popup.head.rect);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(LE_Get16(rec + DLG_COLOUR)));
    GDI_SetFillColor(dc, static_cast<i16>(in->fill));
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
    u16 light = 0, dark = 0;
    UTIL_3DShades(0, in->fill, &light, &dark);
    UTIL_ShadeRect(dc, &d, light, dark, 1);
    const GDI_Rect t = Cls_DrawRect(in->title);
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(SYS_fGrayScale ? 5 : 0xF820));
    GDI_Rectangle(dc, t.left, t.top, t.right, t.bottom);
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    if (const char* title = Title(kind)) Cls_DrawText(dc, title, UTIL_LIGHT, 36, t);
    if (HasLamps(kind)) {
      static const char* const kLabels[2] = {"Ok", "Run"};
      for (int i = 0; i < 2; ++i) {
        Cls_DrawText(dc, kLabels[i], 0, 34, Cls_DrawRect(in->lampLabel[i]));
        const GDI_Rect box = Cls_DrawRect(in->lamp[i]);
        UTIL_3DEtch(dc, &box, UTIL_LIGHT, UTIL_DARK);
      }
    } else {
      PaintMessage(dc, in, kind);
    }
    SysDlg_ShadedButton(dc, in->button[0], "OK");
    if (in->buttons == 2) SysDlg_ShadedButton(dc, in->button[1], "Cancel");
  }
  if (mode & 2) {
    if (HasLamps(kind)) PaintLamps(dc, in);
    // After a full paint the message is already fresh. Otherwise the old digits must be wiped with
    // the panel colour, as the text itself is drawn without a background.
    if (kind == 11 && !(mode & 1)) {
      const GDI_Rect m = Cls_DrawRect(in->message);
      GDI_SetPen(dc, 0, 1, -1);
      GDI_SetFillColor(dc, static_cast<i16>(in->fill));
      GDI_Rectangle(dc, m.left, m.top, m.right, m.bottom);
      PaintMessage(dc, in, kind);
    }
  }
}

// Message 64 is the periodic scan and returns status bits when the picture has changed; message
// 256 is a touch with its coordinates in the argument.
u16 DIALOG_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<DialogInstance*>(inst);
  const u16 kind = KindOf(in);
  if (msg == 64) {
    u16 status = 0;
    if (HasLamps(kind)) {
      const int ok = SYS_GetOkLed(), run = SYS_GetRunLed();
      const u8 okLit = Lit(ok), runLit = Lit(run);
      // The first scan reports a change even with both lamps dark, with the extra bit 1 that later
      // changes lack.
      if (in->first || okLit != in->okLamp || runLit != in->runLamp) {
        status = in->first ? 0x21 : 0x20;
        in->okLamp = okLit;
        in->runLamp = runLit;
      }
      in->first = 0;
      // In popup mode 1 the dialog closes itself once both LEDs have been steady for more than 100
      // ticks. The 16-bit difference survives a wrap of the counter: from 65500 to 65 is 101.
      if (ok == 1 && run == 1 && PGM_GetPopupMode() == 1) {
        if (!in->timerOn) {
          in->timerOn = 1;
          in->timerStart = static_cast<u16>(sysTic);
        } else if (static_cast<u16>(static_cast<u16>(sysTic) - in->timerStart) > 100) {
          in->timerOn = 0;
          // The answer goes out while the popup still exists, and the return follows at once so
          // that nothing of the instance is read after its destruction.
          Answer(in, 0);
          OBJM_DestroyPopup(in->popup.head.dc);
          return 0;
        }
      } else {
        // A lamp that goes out or flashes starts the wait afresh.
        in->timerOn = 0;
      }
    } else if (kind == 11 && !in->answered) {
      const u32 now = FPGA_GetFrt();
      // Catches up when scans come late: 25000 elapsed ticks take two steps and leave 5000 for the
      // next scan. The unsigned difference also holds across a counter wrap.
      while (now - in->secondTick >= 10000 && in->seconds > 0) {
        in->secondTick += 10000;
        --in->seconds;
        char digits[8];
        // Padding to two characters makes 9 into " 9", so the copy below replaces exactly the old
        // digits. The end mark is left out because it would cut off the rest of the message.
        std::snprintf(digits, sizeof digits, "%2u", static_cast<unsigned>(in->seconds));
        std::memcpy(g_text + in->countAt, digits, 2);
        status = 0x20;
      }
      // Running out gives the same answer as a touch on OK.
      if (in->seconds == 0) {
        in->answered = 1;
        Answer(in, 1);
      }
    }
    if (arg == 1) status |= 0x20;
    return status;
  }
  if (msg != 256) return 0;
  const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  if (Prompt(kind)) {
    // Ten more pixels on each side still leave eight between the two areas, so a touch cannot
    // match both.
    for (int i = 0; i < 2; ++i) {
      GDI_Rect wide = in->button[i];
      GDI_InflateRect(&wide, 10, 10);
      if (Cls_PtIn(wide, x, y)) {
        // The prompts answer without a click.
        in->answered = 1;
        Answer(in, i == 0 ? 1 : 0);
        return 0;
      }
    }
    return 0;
  }
  int hit = -1;
  if (Cls_PtIn(in->button[0], x, y))
    hit = 0;
  else if (kind == 3 && Cls_PtIn(in->button[1], x, y))
    hit = 1;
  if (hit < 0) return 0;
  // OK on kinds 3 and 4 answers 4; the Cancel of kind 3 and the OK of the remaining kinds here
  // answer 0.
  u16 answer = 0;
  if (hit == 0 && (kind == 3 || kind == 4)) {
    answer = 4;
    DntTmeSlc = 0;
  }
  Answer(in, answer);
  TCH_Beep(3);
  OBJM_DestroyPopup(in->popup.head.dc);
  return 0;
}

// The text is static and the instance holds no resources of its own, so there is nothing to
// release.
void DIALOG_Destroy(const u8*, ObjInstance*) {}
