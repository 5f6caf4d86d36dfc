// The login panel's instance: the shared field layout first (its FCB is the
// field being edited and its keypad text and title are what the keyboard
// shows), then the two fields and the panel's geometry.
#pragma once
#include "hmi/cls_visual.h"
#include "hmi/edit_inst.h"

struct LoginInstance {
  EditInstance edit;
  FCB nameF;   // kind 16, width 16, text usrVar
  FCB passF;   // kind 17, width 10, text passVar
  GDI_Rect area, nameBox, passBox, button, userLine;  // inclusive
  VisualState vis;   // current text colour, control register, gradient, flash, shown
  u8 focusable;
  u8 focused;        // holds the focus (the highlight tracked with flag 0x8)
  char userText[40];  // the user line last painted
};
constexpr u32 LOGIN_INST_SIZE = (sizeof(LoginInstance) + 7) & ~7u;

extern char usrVar[20];
extern char passVar[16];
extern u8 ActionSuccess;
// The user line as last painted ("USER : ..."), for tests and the screen dump.
const char* LOGIN_UserLine(const ObjInstance* instance);
