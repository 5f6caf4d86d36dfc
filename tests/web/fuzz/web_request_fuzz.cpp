// libFuzzer target: a connection's byte stream through the web server's request
// splitter, the request line and header parsing, the X-Tovia check, the
// parameter index and the methods (sessions, subscriptions, publish, read,
// write), with application callbacks that answer every address. After it a
// good client on a connection of its own must still have its request answered.
// Input: the first byte's low six bits set the segment size, bit 6 the feature
// level (0 or 2); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "web/sdk/tovia_sdk.h"

namespace {

void ReadCb(tovia_request_context* ctx, void*, const char* address) {
  tovia_data_value v{};
  v.type = TV_STRING;
  v.v.s = address;
  tovia_data_read_return(ctx, &v, nullptr, 0, nullptr, nullptr, address[0] ? 0 : 301);
}
void WriteCb(tovia_request_context* ctx, void*, const char*, const char* value, u32 len) {
  tovia_data_write_return(ctx, len && value[0] == 'x' ? 304 : 0);
}
void SubCb(tovia_sub_item* item, void*, const char* address, void** id, u32* flag, u32* error) {
  if (address[0] == 'b') {
    *error = 301;
    return;
  }
  *id = item;
  *flag = 1;
  tovia_data_value v{};
  v.type = TV_INT32;
  v.v.i32v = 1;
  tovia_data_notify(item, &v, nullptr, 0, nullptr, nullptr);
}
void UnsubCb(void*, u32*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tovia_server_initialize();
  tovia_server_set_error_logging_cb([](const char*) {});
  tovia_options& o = tovia_server_options();
  o.feature_level = (data[0] & 0x40) ? 2 : 0;
  o.queue_limit = 16;
  tovia_server_set_basic_callbacks_simple(ReadCb, WriteCb);
  tovia_server_set_advanced_callbacks(SubCb, UnsubCb);
  const size_t segment = 1 + (data[0] & 0x3F) * 37;
  tovia_buffer* pending = nullptr;
  for (size_t at = 1; at < size;) {
    const size_t n = size - at < segment ? size - at : segment;
    tovia_buffer* in = tovia_buffer_get(TB_MEMORY, static_cast<u32>(n), static_cast<u32>(n), 0);
    tovia_buffer_put_data(in, data + at, static_cast<u32>(n));
    tovia_buffer* resp = nullptr;
    const int rc = tovia_engine_handle_data(nullptr, &pending, in, &resp);
    tovia_buffer_return(in);
    for (tovia_buffer* r = resp; r;) {
      tovia_buffer* next = r->next;
      // Every answer is an HTTP/1.0 head.
      if (r->length < 9 || std::memcmp(r->data, "HTTP/1.0 ", 9) != 0) __builtin_trap();
      tovia_buffer_return(r);
      r = next;
    }
    if (rc < 0) break;  // the connection closes
    at += n;
  }
  tovia_buffer_return(pending);
  // A good client on a connection of its own is still answered.
  static const char kInfo[] = "POST /Tovia/?info HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
  tovia_buffer* in = tovia_buffer_get(TB_MEMORY, sizeof kInfo, sizeof kInfo, 0);
  tovia_buffer_put_data(in, kInfo, sizeof kInfo - 1);
  tovia_buffer *fresh = nullptr, *resp = nullptr;
  tovia_engine_handle_data(nullptr, &fresh, in, &resp);
  tovia_buffer_return(in);
  const bool answered = resp && resp->length >= 12 && std::memcmp(resp->data, "HTTP/1.0 200", 12) == 0;
  for (tovia_buffer* r = resp; r;) {
    tovia_buffer* next = r->next;
    tovia_buffer_return(r);
    r = next;
  }
  tovia_buffer_return(fresh);
  if (!answered) __builtin_trap();
  tovia_server_clear();
  tovia_server_free();
  return 0;
}
