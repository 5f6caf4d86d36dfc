// The controller's own HTTP/1.0 server (one per Ethernet port, TCP 80): files
// of the default drive and the register pages "/readreg.htm" and
// "/writereg.htm"; polled, one pass per call, one request per connection.
#pragma once
#include "core/types.h"
#include "platform/connhold.h"
#include "platform/fx_api.h"
#include "platform/nx_api.h"

constexpr u32 NX_HTTP_SERVER_ID = 0x48545450;  // "HTTP"
constexpr u32 NX_HTTP_PTR_ERROR = 0x07;
constexpr u32 NX_HTTP_CALLBACK_COMPLETED = 0x3002;
constexpr u32 NX_HTTP_ERROR = 0x30;

// Request types the callbacks receive.
constexpr u32 NX_HTTP_SERVER_GET_REQUEST = 1, NX_HTTP_SERVER_POST_REQUEST = 2, NX_HTTP_SERVER_HEAD_REQUEST = 3,
              NX_HTTP_SERVER_PUT_REQUEST = 4, NX_HTTP_SERVER_DELETE_REQUEST = 5;
// Authentication schemes the authentication callback chooses.
constexpr u32 NX_HTTP_DONT_AUTHENTICATE = 0, NX_HTTP_BASIC_AUTHENTICATE = 1, NX_HTTP_DIGEST_AUTHENTICATE = 2;

constexpr u32 NX_HTTP_MAX_RESOURCE = 40;  // 39 characters and NUL
constexpr u32 NX_HTTP_REQUEST_MAX = 4096;

// The request as received: the header and the content that came with it.
struct NX_HTTP_REQUEST {
  char data[NX_HTTP_REQUEST_MAX + 1];
  u32 length;
};

struct NX_HTTP_SERVER;
using HttpAuthFn = u32 (*)(NX_HTTP_SERVER*, u32 type, const char* resource, const char** name, const char** password,
                           const char** realm);
using HttpNotifyFn = u32 (*)(NX_HTTP_SERVER*, u32 type, const char* resource, NX_HTTP_REQUEST* request);

struct NX_HTTP_SERVER {
  u32 id;
  const char* name;
  NX_IP* ip;
  FX_MEDIA* media;
  NX_PACKET_POOL* pool;
  HttpAuthFn authenticate;
  HttpNotifyFn notify;
  NX_TCP_SOCKET socket;
  u16 port;
  u8 listening, connectionPending, closing;
  u16 waitCount;
  u32 waitStamp;  // ms: start of the wait the counter counts
  ConnHold hold;  // the connection served: which gives way to a waiting client (Conn_SlotToReplace)
  // A GET in progress: its open file and the bytes still to send.
  FX_FILE file;
  u8 fileOpen;
  u32 fileLeft;
  // A PUT in progress: the file, the content still to receive, the time of the last packet.
  FX_FILE putFile;
  u8 putOpen;
  u32 putLeft, putWritten, putStamp;
  NX_HTTP_REQUEST request;
  u32 getRequests, postRequests, headRequests, putRequests, deleteRequests, unknownRequests, rejectedConnections,
      timeouts;
};

u32 _nx_http_server_create(NX_HTTP_SERVER* s, const char* name, NX_IP* ip, FX_MEDIA* media, void* stack,
                           u32 stackSize, NX_PACKET_POOL* pool, HttpAuthFn auth, HttpNotifyFn notify);
u32 _nx_http_server_start(NX_HTTP_SERVER* s);
u32 _nx_http_server_stop(NX_HTTP_SERVER* s);
u32 _nx_http_server_delete(NX_HTTP_SERVER* s);
u32 _nxe_http_server_create(NX_HTTP_SERVER* s, const char* name, NX_IP* ip, FX_MEDIA* media, void* stack,
                            u32 stackSize, NX_PACKET_POOL* pool, HttpAuthFn auth, HttpNotifyFn notify);
u32 _nxe_http_server_start(NX_HTTP_SERVER* s);
u32 _nxe_http_server_stop(NX_HTTP_SERVER* s);
u32 _nxe_http_server_delete(NX_HTTP_SERVER* s);
// One pass of the server.
void _nx_http_server_thread_entry(NX_HTTP_SERVER* s);
// The index-th URL parameter (query text between '?' and the end of the URL,
// parameters separated by '&'); NX_SUCCESS or NX_HTTP_ERROR.
u32 _nx_http_server_param_get(const NX_HTTP_REQUEST* r, u32 index, char* out, u32 size);
// The value of query parameter `name` ("name=value").
u32 _nx_http_server_query_get(const NX_HTTP_REQUEST* r, const char* name, char* out, u32 size);
// The content that came with the header (up to `size` bytes) and its declared length.
u32 _nx_http_server_content_get(const NX_HTTP_REQUEST* r, char* out, u32 size, u32* actual);
u32 _nx_http_server_content_length_get(const NX_HTTP_REQUEST* r);

// The register pages and the port glue.
u32 Http_Init(u32 instance, NX_PACKET_POOL* pool);
void Http_Scan(u32 instance);
void Http_DeInit(u32 instance);
u32 Http_ConnCnt(u32 instance);
// A port's settings turn the controller's own HTTP server on (the web HMI server then keeps off port 80).
bool Http_OwnServerOn();
u32 Http_AuthenticationCheck(NX_HTTP_SERVER* s, u32 type, const char* resource, const char** name,
                             const char** password, const char** realm);
u32 Http_RequestNotify(NX_HTTP_SERVER* s, u32 type, const char* resource, NX_HTTP_REQUEST* request);

struct RegBlock {
  u32 address, bits;  // {0, 0}: invalid
};
RegBlock MakeRegBlock(const char* reg, const char* fmt, const char* length);
// The index-th parameter split at '-' into a name and up to three fields (64
// characters each); false when there is none.
bool UrlParamGet(const NX_HTTP_REQUEST* r, u32 index, char name[65], char f1[65], char f2[65], char f3[65]);
// Percent-decoding (two hex digits) and '+' to a space, in place.
void UrlDecode(char* text);
// The body of a register page for the request line's query (tests and fuzzing):
// 200 with the page, 204 for a write, 500 for anything refused.
int Http_RegisterPage(u32 type, const char* resource, NX_HTTP_REQUEST* request, char* page, u32 size);
