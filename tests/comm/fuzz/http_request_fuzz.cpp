// libFuzzer target: a request as the HTTP server reads it, through the URL
// parameter reader, the URL decoder, the content reader and the register pages
// (reads and writes against the register file).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/http/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Dpr_Init();
    return true;
  }();
  (void)init;
  static NX_HTTP_REQUEST r;
  if (size > NX_HTTP_REQUEST_MAX) size = NX_HTTP_REQUEST_MAX;
  std::memcpy(r.data, data, size);
  r.data[size] = 0;
  r.length = static_cast<u32>(size);
  char page[1024];
  const bool post = size && (data[0] & 1);
  Http_RegisterPage(post ? NX_HTTP_SERVER_POST_REQUEST : NX_HTTP_SERVER_GET_REQUEST, post ? "/writereg.htm" : "/readreg.htm",
                    &r, page, sizeof page);
  char name[65], f1[65], f2[65], f3[65];
  for (u32 i = 0; i < 4; ++i) UrlParamGet(&r, i, name, f1, f2, f3);
  char content[300];
  u32 got = 0;
  _nx_http_server_content_get(&r, content, sizeof content, &got);
  if (got > sizeof content) __builtin_trap();
  return 0;
}
