// The runtime's own Modbus: request frames and their answer checks, the ports
// that carry them (TCP, UDP, RTU or ASCII serial) and the server that answers
// requests from the application's tables.
#pragma once
#include "core/types.h"

// Device and request states.
enum T5MbDevState : u16 {
  T5MB_IDLE = 0,
  T5MB_CONNECTING = 1,
  T5MB_RECONNECTING = 2,
  T5MB_SENDING = 3,
  T5MB_SENT = 4,
  T5MB_WAITING = 5,
  T5MB_ANSWERED = 6,
  T5MB_ERROR = 7,
  T5MB_PAUSE = 8,
  T5MB_WAITRECONNECT = 9,
};

// Error codes; below 128 they are the Modbus exception code of the answer.
enum T5MbError : u16 {
  T5MBERR_NONE = 0,
  T5MBERR_TIMEOUT = 128,
  T5MBERR_CHECKSUM = 129,
  T5MBERR_COMM = 130,
};

constexpr u32 T5MB_FRAME_SIZE = 300;  // a whole RTU or TCP frame and a little more
constexpr u32 T5MB_IDENT_TEXT = 51;

struct T5MbUnitStat {
  u16 unit = 0;
  u16 lastError = 0;
  u32 errorDate = 0, errorTime = 0;
  u32 resetDate = 0, resetTime = 0;
  u32 exchanges = 0, errors = 0;
};

// One request of a client device, or one data table of a server definition.
// `cfg` is its configuration record (little-endian, see the accessors).
struct T5MbRequest {
  const u8* cfg = nullptr;
  T5MbUnitStat* unit = nullptr;
  u32 lastSend = 0;
  u8* data = nullptr;
  u32 date = 0, time = 0;
  u16 state = 0, error = 0, retry = 0, good = 0, failed = 0;
  u8 pendingSend = 0, server = 0, latch = 0, noData = 0;
  u8 sentOnce = 0;  // a periodic request waits its period only after its first send
};

// Request record accessors.
u16 T5MBReq_Function(const T5MbRequest& r);
u16 T5MBReq_Address(const T5MbRequest& r);
u16 T5MBReq_Count(const T5MbRequest& r);
u16 T5MBReq_Unit(const T5MbRequest& r);
u16 T5MBReq_Timeout(const T5MbRequest& r);
u16 T5MBReq_BufSize(const T5MbRequest& r);
// Change area of a server table of coils or holding registers (behind its data), or null.
u8* T5MBReq_ChangeArea(const T5MbRequest& r);

struct T5MbDevice {
  const u8* cfg = nullptr;  // device record: port at 6, flags at 10, address text from 14
  u16 cfgLength = 0;
  T5MbRequest* requests = nullptr;  // the device's requests (tables of a server)
  u16 nbReq = 0;
  T5MbUnitStat* units = nullptr;
  u16 nbUnit = 0;
  u16 flags = 0;
  u8 transport = 0;  // 0 TCP or UDP, 1 serial
  u8 udp = 0;        // the address text begins "UDP:"
  u16 state = 0, error = 0;
  u16 curReq = 0;
  u32 sendTime = 0, pauseTime = 0, openTime = 0, timeout = 0;
  u16 done = 0, expected = 0, trans = 0;
  u8 ascii = 0;  // the answer carries an LRC, not a CRC
  u8 frame[T5MB_FRAME_SIZE] = {};
  u32 asciiState = 0;
  u32 socket = 0xFFFFFFFFu;
  i32 serial = -1;
};

u16 T5MBDev_Port(const T5MbDevice& d);
// The address text, bounded by the record (empty when absent).
const char* T5MBDev_Address(const T5MbDevice& d, char* out, u32 size);

// Date and time stamps of now, as the runtime clock gives them.
void T5MB_Now(u32* date, u32* time);
// Milliseconds elapsed from `then` to `now`, both within the day, across midnight.
u32 T5MB_Elapsed(u32 then, u32 now);

// Roles of a variable of the Modbus configuration.
enum T5MbRole : u16 {
  T5MBR_IN = 0, T5MBR_OUT = 1, T5MBR_ERROR = 2, T5MBR_TRIGGER = 3, T5MBR_RETRY = 4, T5MBR_TRIGACK = 5,
  T5MBR_GOOD = 6, T5MBR_FAILED = 7, T5MBR_RESET = 8, T5MBR_BUSY = 9, T5MBR_LASTERROR = 10,
  T5MBR_UERROR = 11, T5MBR_UERRDATE = 12, T5MBR_UERRTIME = 13, T5MBR_URESETDATE = 14, T5MBR_URESETTIME = 15,
  T5MBR_UEXCHANGES = 16, T5MBR_UERRORS = 17, T5MBR_URESET = 18, T5MBR_STRIN = 19, T5MBR_STROUT = 20,
};

// Record kinds of the configuration section.
enum : u16 {
  T5MB_REC_DEVICE = 1, T5MB_REC_REQUEST = 2, T5MB_REC_VAR = 3, T5MB_REC_VARAT = 4, T5MB_REC_VARSCALED = 5,
  T5MB_REC_VARSCALEDAT = 6, T5MB_REC_UNIT = 7,
};
// Least length of a record of each kind (0: unknown kind, stepped over).
u16 T5MB_RecordLeast(u16 kind);

// One variable of the configuration bound to its IEC variable and its request.
struct T5MbVarLink {
  const u8* cfg = nullptr;
  u8* data = nullptr;          // the variable (null: never exchanged)
  T5MbRequest* req = nullptr;  // null: unbound
  u8* lock = nullptr;
  u8 lockBit = 0;
  u8 bit = 0;  // the position is a bit
  u16 offset = 0, mask = 0, role = 0;
  u16 type = 0;  // IEC type code
  u8* vsi = nullptr;
};

// Head of the run-time area (section 30 of the database). Devices, unit records,
// requests and links are arrays in configuration order, a device's requests and
// units next to each other; the request buffers follow them.
struct T5MbArea {
  u32 size = 0;
  T5MbDevice* devices = nullptr;
  T5MbDevice* firstServer = nullptr;
  T5MbUnitStat* units = nullptr;
  T5MbRequest* requests = nullptr;
  u8* end = nullptr;
  T5MbVarLink* links = nullptr;
  u16 nbDev = 0, nbUnit = 0, nbReq = 0, nbLink = 0;
};

// The configuration section of an image (extension slot 2), bounded by the image.
struct T5MbSection {
  const u8* data = nullptr;
  u32 size = 0;
};
T5MbSection T5MB_Section(const u8* image, u32 imageSize, u32 offset);

u32 T5MB_SectionSizing(const T5MbSection& s);
u32 T5MB_Build(const T5MbSection& s, u8* area, u32 size);
u32 T5MB_BuildHOT(const T5MbSection& s, u8* area);
u32 T5MB_CanBuildHOT(const T5MbSection& s, const u8* area);
u32 T5MB_Link(u8* area, u8* db);
u32 T5MB_Open(u8* area);
void T5MB_Close(u8* area);
void T5MB_Activate(u8* area, u32 now);
void T5MB_Exchange(u8* area, u8* db);
void T5MB_ExchangeClientOnly(u8* area, u8* db);
void T5MB_ExchangeServerOnly(u8* area, u8* db);
T5MbDevice* T5MB_FindServer(u8* area, const char* name);
u32 T5MB_ServeExID(u8* area, const u8* request, u32 length, u8* answer, bool header, u16 unit, const char* name);
u32 T5MB_ServeEx(u8* area, const u8* request, u32 length, u8* answer, bool header, u16 unit);
u32 T5MB_Serve(u8* area, const u8* request, u32 length, u8* answer, bool header);
u32 T5MBSrv_UdpOpen(u16 port, u32* socket);
void T5MBSrv_UdpClose(u32 socket);
void T5MBSrv_UdpActivate(u8* db, u32 socket, u32 mode, u16 unit, const char* name);

// Frames.
void T5MBFram_Build(T5MbDevice* dev, u8 transport, u16 unit, T5MbRequest* req);
void T5MBFram_Extract(T5MbDevice* dev, u8 transport, u16 unit, T5MbRequest* req);

// Ports.
u16 T5MBComm_Open(T5MbDevice* dev);
void T5MBComm_Close(T5MbDevice* dev);
void T5MBComm_CheckPendingConnect(T5MbDevice* dev);
void T5MBComm_Send(T5MbDevice* dev);
void T5MBComm_Receive(T5MbDevice* dev, u32 now);

// Modbus ASCII over the serial layer (RTU when the port text has no "ASCII:").
u32 T5SerialAsc_Open(i32* port, const char* text, u32* state);
u32 T5SerialAsc_Send(i32 port, u32 length, const u8* bytes, u32* state);
u32 T5SerialAsc_Receive(i32* port, u32 length, u8* buffer, u32* state);
void T5SerialAsc_Flush(i32* port, u32* state);
void T5SerialAsc_Close(i32* port, u32* state);
// The character layer the ASCII framing writes through (tests put a pipe here).
using T5SerialAscWrite = u32 (*)(i32 port, u32 length, const void* bytes);
void T5SerialAsc_SetWriter(T5SerialAscWrite writer);

// Server.
u32 T5MBSrv_Serve(T5MbDevice* srv, const u8* request, u32 length, u8* answer);
u32 T5MBSrv_SetDevIdent(const char* vendor, const char* product, const char* revision, const u16* values,
                        u32 count);

// The client blocks' answer check (frame of `length` bytes, MBAP header for TCP,
// CRC for RTU) into `data` of `size` elements of `type`: the block's status.
u8 T5MBBlk_CheckAnswer(const u8* frame, u32 length, bool tcp, u16 type, u32 readCount, u8* data, u32 size);
