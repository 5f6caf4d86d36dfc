// The web HMI server SDK: pooled buffers, connections (HTTP and HTTPS), the
// request engine with its JSON methods, sessions with their data subscriptions,
// and the callbacks through which the application (web/webvars.cpp) serves data.
// The SDK knows no controller data; everything it answers comes back through the
// return and notify functions.
//
// Not served, for good: static files (GET and HEAD answer the 404 page),
// authentication (every request passes; "login" answers 507, "changepassword"
// 505), alarms, filters, history and user callbacks (their methods answer 501 or
// "callback not set"), and the remote-server proxy (a "servername" answers 601).
#pragma once
#include <pthread.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "core/types.h"
#include "platform/connhold.h"

// ---------------------------------------------------------------- buffers

constexpr u32 TOVIA_MAGIC_NEW = 0xCAFFEEEE, TOVIA_MAGIC_TAKEN = 0xFACEFACE, TOVIA_MAGIC_FREE = 0xDEADBEEF;
enum : u32 { TB_NONE = 0, TB_MEMORY = 1, TB_SPLIT = 2, TB_JSON = 4, TB_FILE = 5, TB_HEAD = 6, TB_CHAINED = 7 };

struct tovia_buffer {
  u32 magic;
  u32 type;
  void* owner;  // set: a sent buffer is only marked not queued, its owner returns it
  u32 queued;
  tovia_buffer* pool_next;
  tovia_buffer* next;  // output queue of a connection, or a response chain
  u8* data;
  u32 capacity;
  u32 maximum;
  tovia_buffer* chained;
  u32 read_pos;
  u32 length;  // write position
  u32 overflowed;
  u32 overflow_logged;
  u32 header_end;
  u32 chained_length;
  u32 chained_flag;
  u32 dict_offset;  // 0: no parameter index
};

tovia_buffer* tovia_buffer_get(u32 type, u32 initial, u32 maximum, int unpooled);
void tovia_buffer_return(tovia_buffer* b);
// 0 when the buffer holds `needed` bytes now; 1 on overflow or out of memory.
int tovia_buffer_grow(tovia_buffer* b, u32 needed);
tovia_buffer* tovia_buffer_create_grow(u32 type, u32 initial, u32 maximum);
int tovia_buffer_put_data(tovia_buffer* b, const void* data, u32 n);
int tovia_buffer_put_text(tovia_buffer* b, const char* text);
int tovia_buffer_printf(tovia_buffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Inserts a header line (with its CRLF) before the closing blank line.
int tovia_buffer_add_header(tovia_buffer* b, const char* line);
int tovia_buffer_put_urlencoded(tovia_buffer* b, const char* text, u32 n, int spaceAsPlus);
// The next contiguous unread bytes of the buffer.
const u8* tovia_buffer_get_data(tovia_buffer* b, u32* n);
void tovia_buffer_get_advance(tovia_buffer* b, u32 n);
void tovia_buffer_rewind(tovia_buffer* b);
u32 tovia_buffer_available_data(const tovia_buffer* b);
void tovia_buffer_put_chained_content(tovia_buffer* head, tovia_buffer* body);
// Parameter index entry k: 0 past the end.
int tovia_buffer_get_dict_entry(const tovia_buffer* b, u32 k, const char** name, const char** value, u32* valueLen);
int tovia_buffer_is_overflowed(const tovia_buffer* b);
// Buffers in the pool and taken (tests).
u32 tovia_buffer_pool_count();
u32 tovia_buffer_taken_count();

// The error table: 0 for a known code; unknown codes give the fallback text.
int tovia_get_error_strings(i32 code, const char** text, const char** detail);

// MD5 of `n` bytes as 32 lower-case hexadecimal digits and NUL.
void tovia_md5_hex(const void* data, size_t n, char out[33]);

// ---------------------------------------------------------------- JSON writer

enum { TJ_OBJ_OPEN = 0, TJ_COLON = 1, TJ_COMMA = 2, TJ_OBJ_CLOSE = 3, TJ_ARR_OPEN = 4, TJ_ARR_CLOSE = 5 };
enum : u32 { TV_BOOL = 1, TV_INT32 = 2, TV_INT64 = 3, TV_UINT32 = 4, TV_UINT64 = 5, TV_FLOAT = 6, TV_DOUBLE = 7, TV_STRING = 8 };

struct tovia_data_value {
  u32 reserved;
  u32 type;
  union {
    u8 b;
    i32 i32v;
    i64 i64v;
    u32 u32v;
    u64 u64v;
    float f;
    double d;
    const char* s;
  } v;
};

struct tovia_timestamp {
  u32 seconds;
  u32 microseconds;
};

// Localized strings: pairs {language, text} ended by a pair with a null text.
struct tovia_localized {
  const char* lang;
  const char* text;
};

u32 tovia_json_put_delimiter(u8* buf, u32 size, int code);
u32 tovia_json_put_string(u8* buf, u32 size, const char* text, i32 length);
u32 tovia_json_put_hex_data(u8* buf, u32 size, const u8* data, i32 length, int upper);
u32 tovia_json_put_integer(u8* buf, u32 size, i64 value, int isUnsigned);
u32 tovia_json_put_real(u8* buf, u32 size, double value);
u32 tovia_json_put_boolean(u8* buf, u32 size, int flag);
u32 tovia_json_put_null(u8* buf, u32 size);
u32 tovia_json_put_timestamp(u8* buf, u32 size, u32 seconds, u32 microseconds);
u32 tovia_json_put_data_value(u8* buf, u32 size, const tovia_data_value* v);
u32 tovia_json_put_value(u8* buf, u32 size, const tovia_data_value* v);
u32 tovia_json_put_localized_strings(u8* buf, u32 size, const tovia_localized* list);
// A key and its colon.
u32 tovia_json_put_key(u8* buf, u32 size, const char* key);

// Appends a token written by `write` (two passes) to a buffer: 0, or 304 when it
// would pass the buffer's maximum, 900 when it cannot grow.
template <typename F>
int tovia_json_append(tovia_buffer* b, F write) {
  const u32 n = write(nullptr, 0u);
  if (tovia_buffer_grow(b, b->length + n)) return b->overflowed ? 304 : 900;
  write(b->data + b->length, b->capacity - b->length);
  b->length += n;
  return 0;
}

// ---------------------------------------------------------------- sessions, callbacks

struct tovia_session;
struct tovia_connection_info;
struct tovia_sub_item;

enum : u32 { TRC_READ = 0, TRC_WRITE = 1, TRC_NOTIFY = 2, TRC_LISTPI = 3, TRC_READPI = 4, TRC_USERINFO = 5 };

struct tovia_request_context {
  u32 mode;
  tovia_buffer* response;
  u32 item_index;
  tovia_session* session;
  tovia_sub_item* item;
  u32 result;
};

using tovia_read_simple_cb = void (*)(tovia_request_context*, void* user, const char* address);
using tovia_read_multi_cb = void (*)(tovia_request_context*, void* user, const char** addresses);
using tovia_write_simple_cb = void (*)(tovia_request_context*, void* user, const char* address, const char* value,
                                       u32 valueLen);
using tovia_write_multi_cb = void (*)(tovia_request_context*, void* user, const char** addresses,
                                      const char** values, const u32* valueLens);
using tovia_processimage_cb = void (*)(tovia_request_context*, void* user, u32 reserved);
using tovia_deferred_address_cb = int (*)(const char* address);
// Subscribe data: the item handle, user word, address; out: the application's
// record of the item, a flag (1: the first value was sent), an error code.
using tovia_subscribe_data_fn = void (*)(tovia_sub_item* item, void* user, const char* address, void** id,
                                         u32* flag, u32* error);
using tovia_unsubscribe_data_fn = void (*)(void* id, u32* out);
using tovia_error_log_cb = void (*)(const char* text);
using tovia_idle_cb_t = void (*)(u64 now);
using tovia_hook_cb = int (*)(const char* method, const char* url, tovia_connection_info* conn,
                              tovia_buffer* request, tovia_buffer** response);

struct tovia_server_callbacks {
  tovia_hook_cb request_hook;
  tovia_hook_cb response_hook;
  void* error_simple;
  void* error_ex;
  tovia_read_simple_cb read_simple;
  tovia_write_simple_cb write_simple;
  tovia_processimage_cb list_processimage;
  tovia_processimage_cb read_processimage;
  void* read_alarm;
  tovia_read_multi_cb read_multi;
  tovia_write_multi_cb write_multi;
  tovia_deferred_address_cb deferred_address;
  tovia_subscribe_data_fn subscribe_data;
  tovia_unsubscribe_data_fn unsubscribe_data;
  void* subscribe_alarm;
  void* unsubscribe_alarm;
  void* subscribe_filter;
  void* unsubscribe_filter;
  void* query_filter;
  void* accept_alarm;
  void* read_history;
  void* change_password;
  void* access;
  void* digest;
  void* user_info;
};

struct tovia_options {
  std::string server_name;  // "servername" of info
  std::string prefix = "/Tovia/";
  std::string web_root;
  std::string default_docs;
  std::string cert_file;
  std::string pem_password;
  std::string realm;
  std::string vendor_info;
  std::string software = "Tovia SDK/0.9.0";
  i32 http_port = 80;
  i32 https_port = 443;
  u32 tcp_nodelay = 1;
  u32 feature_level = 3;
  u32 auth_method = 0;
  std::vector<u8> rsa_modulus, rsa_exponent;
  u32 has_rsa = 0;
  u32 request_max = 131072;
  u32 buffer_max = 8388608;
  u32 timeout = 60;  // seconds: sessions' longest time-out, the connection time-out
  u32 longpoll = 1;
  u32 max_sessions = 4;
  u32 queue_limit = 4608;
  u32 max_items = 4096;  // subscription items in the server
  u32 max_frames = 8;    // subscription frames of a session
  u32 word_extra = 0;
  // Open connections at most (0: half the process's descriptor limit, the rest left
  // to the controller's other servers and files).
  u32 max_connections = 0;
  // Seconds a connection may stay silent with no long poll waiting on it (0: no limit).
  u32 idle_timeout = 60;
  tovia_error_log_cb error_log = nullptr;
  tovia_idle_cb_t idle = nullptr;
};

// ---------------------------------------------------------------- connections

struct tovia_connection_info {
  u32 id;
  i32 fd;
  u32 keep_open;
  u32 dropping_at_exit;
  u32 read_again;
  i32 remote_index;
  u32 parked;
  tovia_connection_info* pool_next;
  tovia_connection_info* prev;
  tovia_connection_info* next;
  u32 tls;
  void* ssl;
  u32 closing;
  u32 write_shut;
  u32 read_shut;  // the client ended its requests: its answers still leave, then the end
  u32 connecting;
  u32 read_wants_read, write_wants_write, read_wants_write, write_wants_read;
  tovia_buffer* request;
  tovia_buffer* assembly;  // the splitter's pending bytes
  tovia_buffer* out_head;
  tovia_buffer* out_tail;
  tovia_session* session;
  u32 keepalive;  // the last request asked for it
  u32 events;     // what the server's epoll set watches on the socket
  u32 stamp;      // accept, the last bytes received or sent (milliseconds of the SDK clock)
  ConnHold hold;  // accept or the last whole request: which connection gives way (Conn_SlotToReplace)
  u32 queued_at_most;  // bytes the kernel's send queue of the connection holds at most (comm.cpp)
};

using tovia_data_cb = void (*)(tovia_connection_info*);
using tovia_tick_cb = void (*)(u64 now);

void tovia_comm_set_cb(tovia_data_cb received, tovia_data_cb dropped, tovia_tick_cb tick);
int tovia_comm_prepare();
int tovia_comm_send(tovia_connection_info* c, tovia_buffer* b);
int tovia_comm_send_id(u32 id, tovia_buffer* b);
void tovia_comm_disconnect(tovia_connection_info* c);
void tovia_comm_drop_connection(tovia_connection_info* c);
tovia_connection_info* tovia_comm_find(u32 id);
// One pass: accept, read, write; the tick when due. Never blocks. The number of
// descriptors that were ready (0: an idle pass).
int tovia_comm_mainloop_accept_conn();
// Waits up to `ms` for any of the server's sockets to be ready (the pause between
// passes); what it found is served by the next pass.
void tovia_comm_wait(int ms);
void tovia_comm_mainloop_exit();
void tovia_comm_initialize();
int tovia_comm_mainloop();
void tovia_comm_signal_shutdown();
void tovia_comm_free();
// Test seam: the SDK's monotonic clock in seconds (null: the system's).
void tovia_set_monotonic_clock(u64 (*mono)());
// The listening socket (-1 closed).
i32 tovia_comm_listener(int tls);
u32 tovia_comm_active_count();
// The cap on open connections in force (from the option or the descriptor limit).
u32 tovia_comm_connection_cap();
u64 tovia_monotonic();

// ---------------------------------------------------------------- server lifecycle

int tovia_server_initialize();
tovia_options& tovia_server_options();
tovia_server_callbacks& tovia_server_cbs();
int tovia_server_prepare();
int tovia_server_mainloop();
void tovia_server_request_shutdown();
void tovia_server_clear();
void tovia_server_free();
void tovia_server_connection_dropped(tovia_connection_info* c);
void tovia_server_session_tick(u64 now);
// The text goes to the error-logging callback (default: standard error).
void tovia_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The controller's clock as UTC seconds (the application sets it; default time()).
void tovia_set_utc_clock(u64 (*utc)());
u64 tovia_utc_now();

void tovia_server_set_error_callback_simple(void* cb);
void tovia_server_set_error_callback_ex(void* cb);
void tovia_server_set_basic_callbacks_simple(tovia_read_simple_cb r, tovia_write_simple_cb w);
void tovia_server_set_basic_callbacks_multi(tovia_read_multi_cb r, tovia_write_multi_cb w);
void tovia_server_set_processimage_callbacks(tovia_processimage_cb list, tovia_processimage_cb read);
void tovia_server_set_deferred_address_callback(tovia_deferred_address_cb cb);
void tovia_server_set_advanced_callbacks(tovia_subscribe_data_fn sub, tovia_unsubscribe_data_fn unsub);
void tovia_server_set_request_hook_callback(tovia_hook_cb cb);
void tovia_server_set_response_hook_callback(tovia_hook_cb cb);
void tovia_server_set_error_logging_cb(tovia_error_log_cb cb);
void tovia_server_set_idle_cb(tovia_idle_cb_t cb);

// ---------------------------------------------------------------- request engine

// Splits the bytes in `input` into requests and answers each; the responses are
// chained through `next` into *response. 0, or -1 after marking the connection closing.
int tovia_engine_handle_data(tovia_connection_info* c, tovia_buffer** pending, tovia_buffer* input,
                             tovia_buffer** response);
tovia_buffer* tovia_engine_handle_request(tovia_connection_info* c, tovia_buffer* request);
int tovia_engine_handle_post_request(const char* url, u32 urlLen, tovia_connection_info* c, tovia_buffer* request,
                                     tovia_buffer** response, u32 keepalive, const char* xtovia);
tovia_buffer* tovia_engine_initialize_response(u32 status, const char* reason, int keepalive);
tovia_buffer* tovia_engine_not_available_err(const char* url, u32 urlLen, u32 status, const char* reason,
                                             int keepalive, int headOnly);
tovia_buffer* tovia_auth_generate_401_response(int keepalive, const char* extra);
// The JSON response: head 200 and the content chained (the content is taken over).
tovia_buffer* tovia_engine_construct_json_response(tovia_buffer* content, int keepalive);
tovia_buffer* tovia_engine_construct_error_response(i32 code, int keepalive);
int tovia_engine_construct_json_result_error(tovia_buffer* b, i32 code);
// Indexes a form-encoded body (decoded in place); 0, or 1 out of buffer.
int tovia_engine_index_parameters(tovia_buffer* b, u32 bodyStart);
// The id of a method name (0 unknown or above the feature level).
u32 tovia_engine_method_id(const char* name, u32 len);

tovia_buffer* tovia_engine_handle_info_request(tovia_connection_info* c, int keepalive);
tovia_buffer* tovia_engine_handle_read_request(tovia_buffer* request, tovia_session* s, int keepalive);
tovia_buffer* tovia_engine_handle_write_request(tovia_buffer* request, tovia_session* s, int keepalive);
tovia_buffer* tovia_engine_handle_listprocessimage_request(tovia_session* s, int keepalive);
tovia_buffer* tovia_engine_handle_readprocessimage_request(tovia_session* s, int keepalive);
u32 tovia_engine_write_handle_info_request(u8* buf, u32 size);
// Forgets the info answer written for the last options (the server's start and prepare).
void tovia_engine_info_forget();

// ---------------------------------------------------------------- return and notify

// 0 success, 1 no context, 2 other mode, 3 overflow (304), 4 out of memory (900).
int tovia_data_read_return(tovia_request_context* ctx, const tovia_data_value* value, const tovia_timestamp* ts,
                           u32 status, const tovia_localized* description, const char* user, i32 error);
int tovia_data_write_return(tovia_request_context* ctx, i32 error);
int tovia_read_processimage_return(tovia_request_context* ctx, const tovia_data_value* value,
                                   const tovia_timestamp* ts, u32 status, const tovia_localized* description,
                                   const char* user, i32 error);
int tovia_list_processimage_return(tovia_request_context* ctx, const char* address);
// Queues the change in every session that subscribed the item.
void tovia_data_notify(tovia_sub_item* item, const tovia_data_value* value, const tovia_timestamp* ts, u32 status,
                       const tovia_localized* description, const char* user);

// ---------------------------------------------------------------- sessions

struct tovia_notification {
  tovia_notification* next;
  tovia_notification* prev;
  tovia_sub_item* item;
  u32 pending;
  tovia_data_value value;
  std::string text;  // a string value's copy
  tovia_timestamp ts;
  u32 has_ts;
  u32 status;
  i32 error;
  std::string address;
  std::string user;
  std::vector<u32> subids;
};

int tovia_engine_session_initialize();
// Creates a session: 0 and *out, or -1 with *error.
int tovia_engine_session_create(const char* credentials, const char* timeoutText, tovia_session** out,
                                i32* error);
void tovia_engine_session_delete_idx(u32 index);
void tovia_engine_session_clear();
void tovia_engine_session_free();
void* tovia_engine_session_get_user_data(tovia_session* s);
int tovia_engine_session_insert_notification(tovia_session* s, tovia_notification* e, tovia_sub_item* item,
                                             i32* error);
tovia_notification* tovia_engine_session_get_next_notification(tovia_session* s);
void tovia_engine_session_unlink_notification(tovia_session* s, tovia_notification* e);
void tovia_engine_session_clear_notification_queue(tovia_session* s, int pendingOnly);
u32 tovia_engine_session_do_publish(tovia_session* s, u32 maximum, tovia_buffer* content);
i32 tovia_engine_session_verify_header(const char* header, tovia_session** out);
void tovia_engine_session_teardown_cb(tovia_connection_info* c);
void tovia_engine_idle_tick(u64 now);
void tovia_engine_session_delete_expired(u64 now);
// Session methods answered by the engine (the content is the JSON answer).
tovia_buffer* tovia_engine_handle_session_method(u32 id, tovia_buffer* request, tovia_connection_info* c,
                                                 tovia_session* s, int keepalive, int* parked);
// Answers parked long polls that are due.
void tovia_engine_session_tick(u64 now);
u32 tovia_engine_session_count();
const char* tovia_engine_session_id(const tovia_session* s);
const char* tovia_engine_session_secret(const tovia_session* s);
u32 tovia_engine_session_queue_count(tovia_session* s);
u32 tovia_subscription_item_count();

// ---------------------------------------------------------------- JSON into a string

// Writes JSON tokens through the two-pass writers into a growing text.
struct tovia_json_out {
  std::string s;
  template <typename F>
  void Put(F write) {
    const u32 n = write(nullptr, 0u);
    const size_t at = s.size();
    s.resize(at + n);
    write(reinterpret_cast<u8*>(s.data() + at), n);
  }
  void Raw(const char* t) { s += t; }
  void Str(const char* t, i32 len = -1) {
    Put([&](u8* b, u32 n) { return tovia_json_put_string(b, n, t, len); });
  }
  void Key(const char* k) {
    Put([&](u8* b, u32 n) { return tovia_json_put_key(b, n, k); });
  }
  void Int(i64 v, int isUnsigned = 0) {
    Put([&](u8* b, u32 n) { return tovia_json_put_integer(b, n, v, isUnsigned); });
  }
  void Value(const tovia_data_value* v) {
    Put([&](u8* b, u32 n) { return tovia_json_put_data_value(b, n, v); });
  }
  void Stamp(u32 sec, u32 us) {
    Put([&](u8* b, u32 n) { return tovia_json_put_timestamp(b, n, sec, us); });
  }
  void Error(i32 code);  // "error":N[,"errorstring":S]
};
// Appends the text to the buffer: 0, 304 past its maximum, 900 out of memory.
int tovia_buffer_put_json(tovia_buffer* b, const tovia_json_out& j);
