// The instance area of a data field (EDIT) and of every object that opens a
// keypad over its record (KPAD, ASCKPD, MENU and others): the keypads read and
// write these fields in place, so this is the one definition all of them use.
#pragma once
#include "hmi/fields.h"
#include "hmi/objdef.h"

struct RCB;

// Largest value buffer: (255 + 6) characters, doubled for 16-bit text.
constexpr u32 EDIT_TEXT_MAX = 2 * (255 + 6) + 2;

struct EditInstance {
  ObjInstance head;
  GDI_Rect outer;      // object rectangle
  GDI_Rect capRect;    // caption rectangle
  u16 colour;          // current text colour
  FCB fcb;
  u16 hlCount;         // cursor-highlight character counter
  u16 hlLength;        // characters highlighted (starts at 1)
  const u8* kpText;    // value text shown on the keypad
  const void* kpTitle; // keypad title (caption string) or null
  GDI_Rect valRect;    // value rectangle
  RCB* data;           // data-register link
  RCB* ctl;            // control-register link, null when none
  u32 lastValue;
  double lastLreal;
  u16 lastTick;        // sysTic of the last refresh (low 16 bits)
  u8 flash;            // flash phase
  u8 editable;
  u16 gradS, gradE;    // gradient colours
  u8 frameRepaint;
  u8 align;            // 0 right, 1 centre, 2 left
  u8 suffixLen;
  u8 painted;
  u8 highlight;        // display-only highlight
  u8 recipeBit;        // last recipe trigger bit
  GDI_Rect face;       // face rectangle (raised style)
  i16 originX, originY;  // value text origin
  u16 lastTime[3];     // time kind: last value read
  u8 text[EDIT_TEXT_MAX];  // value text buffer
};

// Room a class row grants for this instance.
constexpr u32 EDIT_INST_SIZE = (sizeof(EditInstance) + 7) & ~7u;
