// VIDPS: a window on a page in which a video file or a camera picture plays.
// The playback thread owns the player; this object fills its control record with
// the window, source and rate, passes the play and pause bits the user program
// writes into a control register, reports the player's state into a status
// register and keeps the pixel pipeline's hole over the window while a video
// plays. The window is painted 0x0001, the colour the pipeline lets the video
// show through.
#include <cstring>

#include "core/plc_regs.h"
#include "datalog/trend.h"
#include "graphics/avplayer.h"
#include "graphics/mxs_pxp.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "platform/syslink.h"

namespace {

constexpr u32 VP_OPTIONS = 40, VP_SOURCE = 44, VP_STATUS = 48, VP_SPARE = 52, VP_CAMERA = 56, VP_RATE = 60,
              VP_CONTROL = 64, VP_FILE = 68;
constexpr u16 OPT_CAMERA_REG = 0x1, OPT_NAME_REG = 0x2;
constexpr u16 SRC_CAMERA = 2;
constexpr i16 VIDEO_KEY = 0x0001;  // the pixel pipeline's transparent colour

struct VidpsInstance {
  ObjInstance head;  // rect: the object
  GDI_Rect window;   // inclusive
  VidpsControl* ctl;
  RCB* control;      // 1 byte: bit 0 play, bit 1 pause, bit 6 scale
  RCB* status;       // 2 bytes: the player's report bits
  RCB* input;        // the camera-input or file-name register
};
static_assert(sizeof(VidpsInstance) <= OBJ_INST_DEFAULT);

// The configured file name (from the string block) as the player takes it.
char get_path[256];
// A file name held in registers, copied out bounded by the register file: the
// player must never read past its end looking for the name's end.
char g_regName[513];

const char* RegisterName(const RCB* link) {
  // The most bytes (up to 512) the register file holds from the name on.
  u8* p = PlcReg_Ptr(link->current, 8);
  u32 room = p ? 1 : 0;
  for (u32 lo = room, hi = 513; p && hi - lo > 1;) {
    const u32 mid = (lo + hi) / 2;
    if (PlcReg_Ptr(link->current, 8 * mid)) lo = room = mid;
    else hi = mid;
  }
  u32 n = 0;
  if (p)
    for (; n < room && p[n]; ++n) g_regName[n] = static_cast<char>(p[n]);
  g_regName[n] = 0;
  return g_regName;
}

void WriteCommand(VidpsInstance* in, u32 command) {
  in->ctl->command = command;
  if (in->control) {
    const u8 c = static_cast<u8>(command);
    SYS_WriteReg(in->control, &c, 1);
  }
}

void OpenHole(const VidpsInstance* in) {
  const GDI_Rect hole = Cls_DrawRect(in->window);
  PXP_HoleRect(&hole, 1);
}

}  // namespace

u16 VIDPS_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<VidpsInstance*>(inst);
  get_path[0] = 0;
  const GDI_Rect r = Obj_Rect(rec);
  in->head.rect = r;
  in->window = r;
  if (Obj_Flags(rec) & OF_BORDER) GDI_DeflateRect(&in->window, 1, 1);
  in->head.state |= OST_VISIBLE;

  VidpsControl* v = VidpsConfig();
  in->ctl = v;
  const u16 options = Obj_U16(rec, VP_OPTIONS);
  v->state = 0;
  v->report = 0;
  v->x = in->window.left;
  v->y = in->window.top;
  v->width = in->window.right - in->window.left + 1;
  v->height = in->window.bottom - in->window.top + 1;
  v->source = Obj_U16(rec, VP_SOURCE);
  v->frameRate = Obj_U16(rec, VP_RATE);
  v->spare = Obj_U16(rec, VP_SPARE);

  const u32 control = Obj_U32(rec, VP_CONTROL), status = Obj_U32(rec, VP_STATUS);
  in->control = control ? SYS_32LinkReg(control, 8) : nullptr;
  in->status = status ? SYS_32LinkReg(status, 16) : nullptr;
  in->input = nullptr;
  const u16 camera = Obj_U16(rec, VP_CAMERA);
  if (options & OPT_CAMERA_REG) {
    in->input = camera ? SYS_LinkReg(camera, 16) : nullptr;
    u16 c = 0;
    SYS_ReadReg(&c, in->input, 2);
    v->camera = c;
    v->state |= 4;
  } else {
    v->camera = camera;
  }
  const u32 file = Obj_U32(rec, VP_FILE);
  v->fileName = nullptr;
  if (v->source != SRC_CAMERA && file) {
    if (options & OPT_NAME_REG) {
      in->input = SYS_32LinkReg(file, 8);
      if (in->input) v->fileName = RegisterName(in->input);
    } else {
      ConvertName(get_path, Cls_ProgramText(file), sizeof get_path - 1);
      v->fileName = get_path;
    }
  }
  WriteCommand(in, 0);
  if (in->status) SYS_WriteReg(in->status, &v->report, 2);
  v->state |= 1;
  return sizeof(VidpsInstance);
}

void VIDPS_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<VidpsInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const GDI_Rect d = Cls_DrawRect(in->head.rect);
  if (mode & 1) {
    GDI_SetPen(dc, 1, 1, 0);
    GDI_SetFillColor(dc, 0);
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  }
  if (mode & 2) {
    GDI_SetFillColor(dc, (in->ctl->command & 1) ? VIDEO_KEY : 0);
    if (Obj_Flags(rec) & OF_BORDER)
      GDI_SetPen(dc, 1, 1, 0);
    else
      GDI_SetPen(dc, 0, 1, -1);
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  }
}

u16 VIDPS_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32) {
  if (msg != OM_KEY && msg != OM_UPDATE) return 0;
  auto* in = reinterpret_cast<VidpsInstance*>(inst);
  VidpsControl* v = in->ctl;
  // A command the playback thread is carrying out: the registers wait.
  if (v->busy) return 0;
  u16 result = 0;
  if (v->state & 8) {  // the player has ended
    WriteCommand(in, 0);
    v->state &= ~8u;
    v->report &= static_cast<u16>(~1u);
    PXP_HoleRect(nullptr, 0);
    result = OS_REPAINT;
  }
  if (in->control) {
    u8 c = 0;
    SYS_ReadReg(&c, in->control, 1);
    if (c != static_cast<u8>(v->command)) {
      v->command = c;
      result = OS_REPAINT;
      if (c & 1) OpenHole(in);
    }
  }
  const u16 options = Obj_U16(rec, VP_OPTIONS);
  if (v->source == SRC_CAMERA && (options & OPT_CAMERA_REG)) {
    u16 cam = v->camera;
    SYS_ReadReg(&cam, in->input, 2);
    v->camera = cam;
  } else if (v->source != SRC_CAMERA && (options & OPT_NAME_REG) && in->input) {
    v->fileName = RegisterName(in->input);
  }
  if (in->status) {
    const u16 report = v->report;
    SYS_WriteReg(in->status, &report, 2);
  }
  return result;
}

void VIDPS_Destroy(const u8*, ObjInstance* inst) {
  auto* in = reinterpret_cast<VidpsInstance*>(inst);
  WriteCommand(in, 0);
  VideoStop();
  PXP_HoleRect(nullptr, 0);
  in->ctl->state &= ~1u;
}
