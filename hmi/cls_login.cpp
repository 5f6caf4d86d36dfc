// The login panel: a name box and a password box that open the alphanumeric
// keyboard, a button that logs in or out, and a line naming the current user.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_login.h"
#include "hmi/field_edit.h"
#include "hmi/keypad_common.h"
#include "hmi/objm.h"
#include "hmi/usrmgr.h"
#include "platform/touch.h"

// The text the keyboard edits; 16 name characters and 10 password characters fit
// with the editor's terminator.
char usrVar[20];
char passVar[16];
// Set to 1 when ValidateUser accepts the two buffers on a press of the button.
u8 ActionSuccess;

namespace {

// The field's text as it was when the keyboard opened; Escape copies it back.
char tempBuf[257];
// The login state last seen by OM_UPDATE. It starts at -1, which differs from both logged in and
// logged out, so the first update counts as a change. It is one value for the file and not one per
// panel.
int currentStatus = -1;

constexpr u32 LG_BORDER = 20, LG_CAPTION = 22, LG_CAPALIGN = 26, LG_CAPFONT = 27, LG_COLOUR = 32,
              LG_FLAGS = 58, LG_FONT = 61, LG_ALT = 66;
constexpr u32 LG_FOCUS_HIGHLIGHT = 0x8;
// These kinds mark which box is being edited. OM_KEY uses the kind in the edit record to find the
// field again, and 0 there means no edit is open.
constexpr u8 FK_NAME = 16, FK_PASS = 17;

// Line count first, as program texts are stored.
const char kNameLabel[] = "\x01USERNAME : ";
// Measuring, drawing and keyboard titles take the label + 1, which steps over the count byte.
const char kPassLabel[] = "\x01PASSWORD : ";

// Copies at most cap - 1 characters and terminates.
void Copy(char* dst, size_t cap, const char* src) {
  // The search stops at cap - 1, so a source without a terminator in that range is cut and not
  // read further. cap must be at least 1.
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The cast works because LoginInstance begins with its EditInstance, and that begins with the
// object head.
LoginInstance* In(ObjInstance* i) { return reinterpret_cast<LoginInstance*>(i); }

// Clears the record first, so whatever is not set here starts at zero. The text pointer refers to
// the caller's buffer and no copy is made: edits go straight into usrVar or passVar.
void SetupField(FCB* f, u8 kind, u8 width, char* text, u8 cap, u8 flags) {
  std::memset(f, 0, sizeof *f);
  f->kind = kind;
  f->width = width;
  f->flags = flags;
  f->text = reinterpret_cast<u8*>(text);
  f->textCap = cap;
  f->keyState[1] = 255;
}

// Boxes from the label extent and the record rectangle: four equal rows (name,
// password, button, user line).
void Layout(GDI_DC* dc, const u8* rec, LoginInstance* in) {
  const GDI_Rect r = in->area;
  GDI_SelectFont(dc, Cls_Rec8(rec, Cls_RecLength(rec), LG_FONT), nullptr, nullptr);
  i32 lw = 0;
  GDI_ByteTextExtent(dc, kNameLabel + 1, &lw, nullptr);
  i32 pw = 0;
  GDI_ByteTextExtent(dc, kPassLabel + 1, &pw, nullptr);
  // The wider label decides, so both boxes start at the same column.
  lw = std::max(lw, pw);
  // An area from 10 to 129 is 120 pixels high and gives rows of 30. Row 0 then spans 12 to 38 and
  // row 1 starts at 42. The lower limit of 1 keeps the row height positive on very small panels.
  const i32 rowH = std::max<i32>(1, (r.bottom - r.top + 1) / 4);
  const i16 boxLeft = static_cast<i16>(std::min<i32>(r.left + 4 + lw, r.right - 1));
  auto row = [&](int n, i16 left, i16 right) {
    return GDI_Rect{left, static_cast<i16>(r.top + n * rowH + 2), right, static_cast<i16>(r.top + (n + 1) * rowH - 2)};
  };
  in->nameBox = row(0, boxLeft, static_cast<i16>(r.right - 4));
  in->passBox = row(1, boxLeft, static_cast<i16>(r.right - 4));
  const i16 mid = static_cast<i16>((r.left + r.right) / 2);
  // Half the button's width: 60 at most, less on narrow panels so that 4 pixels remain at each
  // side. A right - left of 100 gives 46.
  const i16 half = static_cast<i16>(std::min<i32>(60, (r.right - r.left) / 2 - 4));
  in->button = row(2, static_cast<i16>(mid - half), static_cast<i16>(mid + half));
  in->userLine = row(3, static_cast<i16>(r.left + 4), static_cast<i16>(r.right - 4));
}

// Draws what typing does not change. The button caption belongs here too, so after a login or
// logout the panel needs this part painted again and not just the dynamic one.
void PaintStatic(GDI_DC* dc, const u8* rec, LoginInstance* in) {
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect d = Cls_DrawRect(in->area);
  GDI_SetPen(dc, (flags & OF_BORDER) ? 1 : 0, 1, static_cast<i16>(Cls_Rec16(rec, len, LG_BORDER)));
  if (Visual_Fill(dc, rec, &in->vis))
    GDI_GradientRect(dc, 0, 0, d.left, d.top, d.right, d.bottom);
  else
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  if ((flags & OF_CAPTION) && Cls_Rec16(rec, len, LG_CAPTION)) {
    if (const void* cap = Cls_ProgramText(LE_Get32(rec + LG_CAPTION))) {
      GDI_SelectFont(dc, Cls_Rec8(rec, len, LG_CAPFONT), nullptr, nullptr);
      GDI_SetTextColor(dc, static_cast<i16>(in->vis.colour));
      GDI_SetFillColor(dc, GDI_NOFILL);
      GDI_RectTextOut(dc, Cls_Rec8(rec, len, LG_CAPALIGN), &d, cap);
    }
  }
  GDI_SelectFont(dc, Cls_Rec8(rec, len, LG_FONT), nullptr, nullptr);
  // Each label row runs from the panel's left edge to the start of its box and shares the box's
  // top and bottom, which keeps label and box in line.
  const GDI_Rect labelRow[2] = {{static_cast<i16>(in->area.left + 2), in->nameBox.top, in->nameBox.left, in->nameBox.bottom},
                                {static_cast<i16>(in->area.left + 2), in->passBox.top, in->passBox.left, in->passBox.bottom}};
  Cls_DrawText(dc, kNameLabel + 1, in->vis.colour, 33, labelRow[0]);
  Cls_DrawText(dc, kPassLabel + 1, in->vis.colour, 33, labelRow[1]);
  for (const GDI_Rect* b : {&in->nameBox, &in->passBox}) {
    const GDI_Rect bd = Cls_DrawRect(*b);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(Cls_Rec16(rec, len, LG_BORDER)));
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_Rectangle(dc, bd.left, bd.top, bd.right, bd.bottom);
  }
  const GDI_Rect bt = Cls_DrawRect(in->button);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  UTIL_GradButton(dc, UTIL_SILVER, UTIL_DARK, &bt, 0);
  Cls_DrawText(dc, UserLoggedIn ? "LOGOUT" : "LOGIN", 0, 36, bt);
}

void PaintDynamic(GDI_DC* dc, const u8* rec, LoginInstance* in) {
  const u32 len = Cls_RecLength(rec);
  GDI_SelectFont(dc, Cls_Rec8(rec, len, LG_FONT), nullptr, nullptr);
  char name[USR_NAME_MAX + 1] = {};
  // Zeroed to one more than the maximum, so the asterisks written below are terminated whatever
  // the password's length.
  char stars[USR_PASSWORD_MAX + 1] = {};
  if (UserLoggedIn) {
    Copy(name, sizeof name, CurUser.name);
    std::memset(stars, '*', std::min<size_t>(std::strlen(CurUser.password), USR_PASSWORD_MAX));
  } else {
    Copy(name, sizeof name, usrVar);
    std::memset(stars, '*', std::min<size_t>(std::strlen(passVar), USR_PASSWORD_MAX));
  }
  // Nothing typed, or the off phase of flashing: the boxes are wiped but no text is drawn.
  const bool onlyClear = (!UserLoggedIn && !name[0] && !stars[0]) || in->vis.flash;
  for (int b = 0; b < 2; ++b) {
    GDI_Rect bd = Cls_DrawRect(b ? in->passBox : in->nameBox);
    // One pixel inside the box, so that wiping it does not erase the border drawn by PaintStatic.
    GDI_DeflateRect(&bd, 1, 1);
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_Rectangle(dc, bd.left, bd.top, bd.right, bd.bottom);
    if (!onlyClear) Cls_DrawText(dc, b ? stars : name, 0, 36, bd);
  }
  const GDI_Rect ul = Cls_DrawRect(in->userLine);
  GDI_SetPen(dc, 0, 1, -1);
  if (Visual_Fill(dc, rec, &in->vis)) {
    // The panel's gradient again, only where the user line lies.
    GDI_Rect saved{};
    GDI_SetClipRect(dc, &ul, &saved);
    const GDI_Rect d = Cls_DrawRect(in->area);
    GDI_GradientRect(dc, 0, 0, d.left, d.top, d.right, d.bottom);
    // The old clip rectangle has to come back, or later drawing would stay cut to the user line.
    GDI_SetClipRect(dc, &saved, nullptr);
  } else {
    GDI_Rectangle(dc, ul.left, ul.top, ul.right, ul.bottom);
  }
  char line[40];
  std::strcpy(line, "USER : ");
  // The prefix is 7 characters long, so the name goes in at index 7. With its terminator the line
  // needs USR_NAME_MAX + 8 bytes, which fits 40 as long as USR_NAME_MAX is 32 or less.
  Copy(line + 7, USR_NAME_MAX + 1, UserLoggedIn ? CurUser.name : "None");
  Copy(in->userText, sizeof in->userText, line);
  Cls_DrawText(dc, line, in->vis.colour, 36, ul);
}

// Opens the keyboard over the panel for one of its fields.
u16 OpenBox(LoginInstance* in, FCB* field, const char* title) {
  in->edit.kpTitle = title;
  OBJM_MorfObj(CLS_ASCKPD, nullptr);
  // The edit works on a copy of the field record, but its text pointer still names the field's own
  // buffer. Typing changes that buffer at once, which is why tempBuf must hold the old text.
  in->edit.fcb = *field;
  in->edit.kpText = field->text;
  Copy(tempBuf, sizeof tempBuf, reinterpret_cast<const char*>(field->text));
  // The text editor works one past the width, so the width is raised for the call and put back
  // after it. OM_KEY does the same.
  ++in->edit.fcb.width;
  FLD_LitUpdate(&in->edit.fcb, 1);
  --in->edit.fcb.width;
  return OS_MORPH | OS_REPAINT;
}

void ClearBuffers(LoginInstance* in) {
  std::memset(usrVar, 0, sizeof usrVar);
  std::memset(passVar, 0, sizeof passVar);
  // Kind 0 makes OM_KEY ignore keys that still arrive after the buffers were cleared.
  in->edit.fcb.kind = 0;
  in->edit.fcb.editing = FE_IDLE;
}

bool KeyAccepted(u32 key) {
  // The range test comes first because isalnum is defined only for unsigned char values and EOF.
  if (key < 256 && std::isalnum(static_cast<int>(key))) return true;
  return key == 8 || key == 13 || (key >= 27 && key <= 31) || key == 253;
}

// The panel takes touches while it is shown, whatever its fill: unlike a caption,
// a transparent panel is still operated.
void Touchable(ObjInstance* inst, const LoginInstance* in) {
  if (in->vis.shown)
    inst->state &= static_cast<u16>(~OST_INACTIVE);
  else
    inst->state |= OST_INACTIVE;
}

bool HoldsFocus(const ObjInstance* inst) {
  // The index is checked against the table before it is used. Focus belongs to the table entry
  // whose instance is this one.
  return fSelectFocus && selectObject >= 0 && selectObject < num_dobjs && doTbl[selectObject].instance == inst;
}

}  // namespace

u16 LOGIN_Create(const u8* rec, ObjInstance* inst) {
  LoginInstance* in = In(inst);
  // Clears everything behind the head and leaves the head itself alone, since the device context
  // and state in it are used below.
  std::memset(reinterpret_cast<u8*>(in) + sizeof(ObjInstance), 0, sizeof(LoginInstance) - sizeof(ObjInstance));
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  // Visibility, flash, control register and gradient as a caption's.
  Visual_Init(rec, inst, &in->vis, Cls_Rec16(rec, len, LG_COLOUR));
  GDI_Rect r = Obj_Rect(rec);
  // The area inside the frame: shading takes 3 pixels on each side, a plain border 1.
  if (flags & (OF_SHADE | OF_SHADE_ORDER))
    GDI_DeflateRect(&r, 3, 3);
  else if (flags & OF_BORDER)
    GDI_DeflateRect(&r, 1, 1);
  in->area = r;
  Touchable(inst, in);
  in->focusable = (flags & OF_FOCUS) ? 1 : 0;
  const u8 fl = Cls_Rec8(rec, len, LG_FLAGS);
  SetupField(&in->nameF, FK_NAME, 16, usrVar, sizeof usrVar, fl);
  SetupField(&in->passF, FK_PASS, 10, passVar, sizeof passVar, fl);
  in->edit.fcb.textCap = 0;
  // Layout measures text and so needs a device context. Paint runs it again, so a panel created
  // without one still gets its boxes before drawing.
  if (inst->dc) Layout(inst->dc, rec, in);
  return static_cast<u16>(LOGIN_INST_SIZE);
}

void LOGIN_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  LoginInstance* in = In(inst);
  GDI_DC* dc = inst->dc;
  if (!dc) return;
  Layout(dc, rec, in);
  if (mode & 1) PaintStatic(dc, rec, in);
  if (mode & 2) PaintDynamic(dc, rec, in);
}

u16 LOGIN_Signal(const u8* rec, ObjInstance* inst, u16 message, u32 arg) {
  LoginInstance* in = In(inst);
  switch (message) {
    case OM_UPDATE: {
      const u32 flags = Obj_Flags(rec);
      u16 r = Visual_Update(rec, inst, &in->vis, arg, Cls_Rec16(rec, Cls_RecLength(rec), LG_COLOUR), LG_ALT);
      Touchable(inst, in);
      // Focus changes cause a repaint only when the record has both the highlight flag and the
      // focus flag.
      if ((flags & LG_FOCUS_HIGHLIGHT) && (flags & OF_FOCUS)) {
        const u8 focused = HoldsFocus(inst) ? 1 : 0;
        if (focused != in->focused) {
          in->focused = focused;
          r |= OS_REPAINT;
        }
      }
      if (currentStatus != UserLoggedIn) {
        // Only a change from 1 to 0 is a logout. The first update, coming from -1, leaves the
        // buffers untouched.
        const bool logout = currentStatus == 1 && !UserLoggedIn;
        currentStatus = UserLoggedIn;
        if (logout) ClearBuffers(in);
        r |= in->vis.shown ? (OS_SHOW | OS_REPAINT) : (OS_HIDE | OS_REPAINT);
      }
      return r;
    }
    case OM_FOCUS: {
      if (!in->focusable) {
        TCH_Beep(50);
        return OS_REFUSE;
      }
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      if (Cls_PtIn(in->nameBox, x, y)) {
        // While a user is logged in the boxes show that user, so they cannot be opened for
        // editing.
        if (UserLoggedIn) return OS_REFUSE;
        TCH_Beep(40);
        return OpenBox(in, &in->nameF, kNameLabel + 1);
      }
      if (Cls_PtIn(in->passBox, x, y)) {
        if (UserLoggedIn) return OS_REFUSE;
        TCH_Beep(50);
        return OpenBox(in, &in->passF, kPassLabel + 1);
      }
      if (Cls_PtIn(in->button, x, y)) {
        TCH_Beep(50);
        if (UserLoggedIn) {
          USRMGR_logout();
          ClearBuffers(in);
        } else if (ValidateUser(usrVar, passVar)) {
          ActionSuccess = 1;
        }
        // The button never takes the focus. The redraw comes from OM_UPDATE once it sees that
        // UserLoggedIn has changed.
        return OS_REFUSE;
      }
      return OS_REFUSE;
    }
    case OM_KEY: {
      FCB* field = in->edit.fcb.kind == FK_NAME ? &in->nameF : in->edit.fcb.kind == FK_PASS ? &in->passF : nullptr;
      if (!field) return 0;
      if (!KeyAccepted(arg)) {
        TCH_Beep(50);
        return 0;
      }
      ++in->edit.fcb.width;
      const u32 res = FLD_LitEdit(&in->edit.fcb, static_cast<u8>(arg));
      --in->edit.fcb.width;
      switch (res) {
        case FED_ENTER: {
          // The edited record replaces the field's record. The kind is put back explicitly, since
          // OM_KEY and OpenBox rely on it, and the edit record's kind is cleared to close the
          // edit.
          const u8 keep = field->kind;
          *field = in->edit.fcb;
          field->kind = keep;
          field->editing = FE_IDLE;
          in->edit.fcb.kind = 0;
          return OS_REFUSE | OS_REPAINT;
        }
        case FED_CHANGED: return OS_REPAINT;
        case FED_ESCAPE: {
          char* t = reinterpret_cast<char*>(field->text);
          const size_t cap = field == &in->nameF ? sizeof usrVar : sizeof passVar;
          // Wiping the whole buffer first removes the tail of a longer typed text before the
          // shorter old one is copied in.
          std::memset(t, 0, cap);
          Copy(t, cap, tempBuf);
          in->edit.fcb.kind = 0;
          return OS_REFUSE | OS_REPAINT;
        }
        default: return 0;
      }
    }
    default:
      return 0;
  }
}

void LOGIN_Destroy(const u8*, ObjInstance*) {}

const char* LOGIN_UserLine(const ObjInstance* inst) {
  return reinterpret_cast<const LoginInstance*>(inst)->userText;
}
