// The server's global record (options and callbacks) and its lifecycle, in the
// order the server thread calls it: initialise, set options and callbacks,
// prepare, main loop (passes), shutdown, clear, free.
#include <stdarg.h>
#include <time.h>

#include <cstdio>

#include "web/sdk/tovia_sdk.h"

namespace {

tovia_options g_options;
tovia_server_callbacks g_cbs{};

u64 DefaultUtc() { return static_cast<u64>(::time(nullptr)); }
// Not reset by tovia_server_initialize, so a clock set earlier stays in force.
u64 (*g_utc)() = DefaultUtc;

// The connection's bytes go to the engine; its answers are queued in order.
void Received(tovia_connection_info* c) {
  tovia_buffer* resp = nullptr;
  tovia_engine_handle_data(c, &c->assembly, c->request, &resp);
  while (resp) {
    // The link is read and cut before the send, so each buffer goes out on its own and is not
    // touched afterwards.
    tovia_buffer* next = resp->next;
    resp->next = nullptr;
    tovia_comm_send(c, resp);
    resp = next;
  }
}

}  // namespace

// Handed out by reference, so a caller changes the live record in place.
tovia_options& tovia_server_options() { return g_options; }
tovia_server_callbacks& tovia_server_cbs() { return g_cbs; }

void tovia_log(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // A message longer than 511 characters is cut, not overrun.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Until a callback is set, and again after tovia_server_initialize resets the options, messages
  // go to stderr.
  if (g_options.error_log) g_options.error_log(text);
  else std::fprintf(stderr, "%s\n", text);
}

// Null restores the system clock, so `g_utc` can be called without a check.
void tovia_set_utc_clock(u64 (*utc)()) { g_utc = utc ? utc : DefaultUtc; }
u64 tovia_utc_now() { return g_utc(); }

// Wipes the options and callbacks, so setters called before it have no effect. The result is that
// of the session setup.
int tovia_server_initialize() {
  g_options = tovia_options();
  g_cbs = tovia_server_callbacks{};
  tovia_engine_info_forget();
  tovia_comm_initialize();
  return tovia_engine_session_initialize();
}

int tovia_server_prepare() {
  tovia_engine_info_forget();
  // Connects the layers: incoming bytes, dropped connections and the periodic tick all reach the
  // server through these three functions, so this has to precede the main loop.
  tovia_comm_set_cb(Received, tovia_server_connection_dropped, tovia_server_session_tick);
  return tovia_comm_prepare();
}

int tovia_server_mainloop() { return tovia_comm_mainloop(); }

void tovia_server_request_shutdown() { tovia_comm_signal_shutdown(); }

// The engine's sessions are handled before the application's idle callback, which therefore sees
// their state after the tick.
void tovia_server_session_tick(u64 now) {
  tovia_engine_session_tick(now);
  if (g_options.idle) g_options.idle(now);
}

void tovia_server_clear() { tovia_engine_session_clear(); }

// Sessions are released first, while the comm layer still exists.
void tovia_server_free() {
  tovia_engine_session_free();
  tovia_comm_free();
}

// Kept as an untyped pointer, so whoever calls it must cast it back to the matching signature.
void tovia_server_set_error_callback_simple(void* cb) { g_cbs.error_simple = cb; }
void tovia_server_set_error_callback_ex(void* cb) { g_cbs.error_ex = cb; }
// Read and write are replaced as a pair: passing null for one clears it. The simple and multi
// pairs have separate fields, so setting one leaves the other registered.
void tovia_server_set_basic_callbacks_simple(tovia_read_simple_cb r, tovia_write_simple_cb w) {
  g_cbs.read_simple = r;
  g_cbs.write_simple = w;
}
void tovia_server_set_basic_callbacks_multi(tovia_read_multi_cb r, tovia_write_multi_cb w) {
  g_cbs.read_multi = r;
  g_cbs.write_multi = w;
}
void tovia_server_set_processimage_callbacks(tovia_processimage_cb list, tovia_processimage_cb read) {
  g_cbs.list_processimage = list;
  g_cbs.read_processimage = read;
}
void tovia_server_set_deferred_address_callback(tovia_deferred_address_cb cb) { g_cbs.deferred_address = cb; }
void tovia_server_set_advanced_callbacks(tovia_subscribe_data_fn sub, tovia_unsubscribe_data_fn unsub) {
  g_cbs.subscribe_data = sub;
  g_cbs.unsubscribe_data = unsub;
}
void tovia_server_set_request_hook_callback(tovia_hook_cb cb) { g_cbs.request_hook = cb; }
void tovia_server_set_response_hook_callback(tovia_hook_cb cb) { g_cbs.response_hook = cb; }
// Stored in the options rather than with the callbacks, where tovia_log looks for it; null brings
// back stderr.
void tovia_server_set_error_logging_cb(tovia_error_log_cb cb) { g_options.error_log = cb; }
void tovia_server_set_idle_cb(tovia_idle_cb_t cb) { g_options.idle = cb; }
