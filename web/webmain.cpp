// The controller's web server: configuration from the card, the SDK's options
// and callbacks, the server thread (a pass every few milliseconds under
// demoMutex), and the watch of the card's web project folder, which stops the
// server while a new project is uploaded and starts it again at the marker file.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <tommath.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "comm/enet/enet.h"
#include "core/cmdrun.h"
#include "core/plc_regs.h"
#include "core/storedfile.h"
#include "core/workersig.h"
#include "hmi/neighbours.h"
#include "platform/devwatch.h"
#include "platform/rootpath.h"
#include "platform/system.h"
#include "web/sdk/tovia_sdk.h"
#include "web/tovia.h"
#include "web/webvars.h"

u8 ToviaServerState = 0;
u8 ToviaHttp = 0;
u8 ToviaFtping = 0;
u8 ToviaThreadCreated = 0;
u8 ToviaUpdateNewIp = 0;
u8 ToviaServerStatus = 0;
u8 toviaFtpStates = 0;
pthread_mutex_t demoMutex;
u32 ConnectionTimeOut = 60;
u32 SessionTimeOut = 300;
u32 tovia_authentication_method = 2;

namespace {

u32 g_ftpCalls = 0;
// The card's folders may have changed since the upload watch last looked at them.
bool g_cardDirty = true;
u64 g_cardLookedMs = 0;
int g_inotify = -1, g_watch = -1;
u64 g_lastIdle = 0;

u8 State() { return __atomic_load_n(&ToviaServerState, __ATOMIC_ACQUIRE); }
void SetState(u8 s) { __atomic_store_n(&ToviaServerState, s, __ATOMIC_RELEASE); }

bool Exists(const char* target) {
  struct stat st;
  return ::stat(Root_Path(target).c_str(), &st) == 0;
}

bool Pelkor() { return tinyImage[3] == 128; }

void SetStatusBit(u8 on) {
  u32 bit = 0;
  if (!EtnRdsPlcReg_Adr(&bit, 17, 17, 3)) return;
  // The firmware's own status, not a user's write: the register's write limits do not apply.
  u8* p = PlcReg_Ptr(bit, 1);
  if (!p) return;
  const u32 b = bit & 7;
  *p = on ? static_cast<u8>(*p | on_mask[b]) : static_cast<u8>(*p & off_mask[b]);
}

// A throw-away RSA key (1024 bits, exponent 65537) whose public half the info
// method shows to pages.
void MakeRsaKey(tovia_options& o) {
  mp_int p, q, n;
  if (mp_init_multi(&p, &q, &n, nullptr) != MP_OKAY) return;
  bool ok = mp_prime_rand(&p, mp_prime_rabin_miller_trials(512), 512, MP_PRIME_2MSB_ON) == MP_OKAY &&
            mp_prime_rand(&q, mp_prime_rabin_miller_trials(512), 512, MP_PRIME_2MSB_ON) == MP_OKAY &&
            mp_mul(&p, &q, &n) == MP_OKAY;
  if (ok) {
    o.rsa_modulus.resize(mp_ubin_size(&n));
    size_t written = 0;
    ok = mp_to_ubin(&n, o.rsa_modulus.data(), o.rsa_modulus.size(), &written) == MP_OKAY;
    o.rsa_modulus.resize(written);
  }
  mp_clear_multi(&p, &q, &n, nullptr);
  if (!ok) return;
  o.rsa_exponent = {0x01, 0x00, 0x01};
  o.has_rsa = 1;
}

void LogToConsole(const char* text) { std::fprintf(stderr, "web: %s\n", text); }

u64 UtcClock() { return tovia_Conversion_to_UTC_Time_func(); }

void* Thread(void*) {
  tovia_Loop();
  return nullptr;
}

void Teardown() {
  tovia_thread_clear();
  ToviaThreadCreated = 0;
}

}  // namespace

void tovia_update_global_config_parameters(const char* text) {
  std::string t(text);
  std::vector<std::string> tok;
  size_t at = 0;
  while (at <= t.size()) {
    const size_t end = t.find_first_of(":\r\n", at);
    std::string s = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    if (!s.empty()) tok.push_back(s);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < tok.size(); ++i) {
    if (tok[i] == "KeepAlive") ConnectionTimeOut = static_cast<u32>(std::strtoul(tok[i + 1].c_str(), nullptr, 10));
    else if (tok[i] == "InactivityTimeOut") SessionTimeOut = static_cast<u32>(std::strtoul(tok[i + 1].c_str(), nullptr, 10)) * 60;
    else if (tok[i] == "Authentication") tovia_authentication_method = tok[i + 1].find("Basic") != std::string::npos ? 1 : 2;
  }
}

std::string tovia_read_global_config(const std::string& hostPath) {
  char text[250] = {};
  FILE* f = std::fopen(hostPath.c_str(), "rb");
  if (!f) return "";
  // The first 249 bytes: the text keeps its terminating zero.
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  return std::string(text, n);
}

void tovia_server_main() {
  ToviaServerStatus = 0;
  SetStatusBit(0);
  ConnectionTimeOut = 60;
  SessionTimeOut = 300;
  const std::string folder = Pelkor() ? "/mnt/USB0/Pelkor/config/" : "/mnt/USB0/Tovia/config/";
  const std::string text = tovia_read_global_config(Root_Path(folder + "ToviaGlobal.cfg"));
  if (!text.empty()) tovia_update_global_config_parameters(text.c_str());
  // "security.cfg" holds access rights of web users: without logins there are none.
  tovia_server_initialize();
  tovia_options& o = tovia_server_options();
  o.web_root = Root_Path(Pelkor() ? "/mnt/USB0/Pelkor/wwwroot" : "/mnt/USB0/Tovia/wwwroot");
  o.default_docs = "index.htm;index.html";
  o.server_name = Pelkor() ? "Qov_server" : "Tovia_server";
  o.realm = Pelkor() ? "Pelkor" : "Tovia";
  // No logins: the configured method is kept (tovia_authentication_method) but
  // every request passes, and info says so.
  o.auth_method = 0;
  o.http_port = Enet_HostPort(80);
  o.https_port = Enet_HostPort(443);
  o.cert_file = Root_Path("/mnt/USB0/server.pem");
  if (!Exists("/mnt/USB0/server.pem")) o.cert_file.clear();
  MakeRsaKey(o);
  o.feature_level = 2;
  o.error_log = LogToConsole;
  tovia_set_utc_clock(UtcClock);
  tovia_server_set_basic_callbacks_simple(tovia_read_data_simple_cb, tovia_write_data_simple_cb);
  tovia_server_set_basic_callbacks_multi(tovia_read_data_multi_cb, tovia_write_data_multi_cb);
  tovia_server_set_advanced_callbacks(tovia_subscribe_data_cb, tovia_unsubscribe_data_cb);
  tovia_server_set_idle_cb(tovia_idle_cb);
  tovia_server_prepare();
  if (tovia_server_mainloop() != 0) tovia_log("the web server's ports could not be opened");
  if (ConnectionTimeOut == 0) ConnectionTimeOut = 60;
  if (SessionTimeOut == 0) SessionTimeOut = 300;
  o.timeout = SessionTimeOut;
  // "KeepAlive": how long a connection may stay silent between requests.
  o.idle_timeout = ConnectionTimeOut;
  ToviaServerStatus = 1;
  SetStatusBit(1);
}

void tovia_thread_clear() {
  tovia_comm_mainloop_exit();
  tovia_server_clear();
  tovia_server_free();
  if (ToviaServerStatus == 1) {
    ToviaServerStatus = 0;
    SetStatusBit(0);
  }
}

void tovia_idle_cb(u64 now) {
  if (now != g_lastIdle) tovia_automatic_update_variables();
  g_lastIdle = now;
}

void tovia_Loop() {
  tovia_server_main();
  // From "created" to "running" only when no stop was asked for meanwhile: a stop
  // the main thread or the upload watch wrote during the start is not overwritten.
  u8 created = 3;
  if (!__atomic_compare_exchange_n(&ToviaServerState, &created, 4, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    if (created == 0) {
      Teardown();
      SetState(1);
      return;
    }
    SetState(4);
  }
  for (;;) {
    if (pthread_mutex_trylock(&demoMutex) != 0) {
      ::usleep(1000);
      continue;
    }
    const bool busy = tovia_comm_mainloop_accept_conn() > 0;
    tovia_automatic_update_variables();
    if (State() == 0) {
      Teardown();
      pthread_mutex_unlock(&demoMutex);
      SetState(1);
      return;
    }
    pthread_mutex_unlock(&demoMutex);
    // The pause between passes ends early when a connection has something to do;
    // after a busy pass the next one follows at once (its own poll finds what is
    // ready: waiting first would only poll every socket twice).
    if (!busy) tovia_comm_wait(5);
  }
}

void tovia_thread_create() {
  WorkerSignals mask;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, Thread, nullptr) != 0) std::fprintf(stderr, "web: the server thread could not start\n");
  pthread_attr_destroy(&attr);
}

void tovia_stop_and_wait() {
  if (!ToviaThreadCreated || State() == 1) return;
  SetState(0);
  for (int k = 0; k < 2000 && __atomic_load_n(&ToviaThreadCreated, __ATOMIC_ACQUIRE) && State() != 1; ++k) ::usleep(1000);
}

namespace {

bool CreateInotify(const std::string& dir) {
  g_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_inotify < 0) {
    std::fprintf(stderr, "inotify_init: %s\n", std::strerror(errno));
    return false;
  }
  g_watch = ::inotify_add_watch(g_inotify, Root_Path(dir).c_str(), IN_DELETE | IN_DELETE_SELF);
  if (g_watch < 0) {
    std::fprintf(stderr, "inotify_add_watch: %s\n", std::strerror(errno));
    ::close(g_inotify);
    g_inotify = -1;
    return false;
  }
  return true;
}

// True when the web root (or the watched folder itself) was deleted.
bool CheckInotify() {
  alignas(inotify_event) char buf[32768];
  const ssize_t n = ::read(g_inotify, buf, sizeof buf);
  if (n <= 0) return false;
  bool hit = false;
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    if ((e->len == 0) || ((e->mask & IN_ISDIR) && std::strcmp(e->name, "wwwroot") == 0)) hit = true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  if (hit) {
    ::close(g_inotify);
    g_inotify = g_watch = -1;
  }
  return hit;
}

}  // namespace

namespace {

u64 MonoMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<u64>(t.tv_sec) * 1000u + static_cast<u64>(t.tv_nsec) / 1000000u;
}

// Whether the upload watch should look at the card's folders again: the change
// watch of the mount folder or of the card's root saw something, or a second
// passed (a card put in or taken out replaces the mount's link, and the watch of
// the card's root stays on the folder it was made on). Every main-loop pass asks:
// looking by stat each pass cost the loop a system call per pass for nothing.
bool CardDirty() {
  static int mnt = -1, card = -1;
  if (mnt < 0) {
    mnt = DevWatch_Handle(Root_Path("/mnt"));
    card = DevWatch_Handle(Root_Path("/mnt/USB0"));
  }
  const bool a = DevWatch_ChangedAt(mnt), b = DevWatch_ChangedAt(card);
  const u64 now = MonoMs();
  if (a || b || now - g_cardLookedMs >= 1000) g_cardDirty = true;
  return g_cardDirty;
}

// Looks at a path of the card (once CardDirty said so).
bool CardHas(const char* target) {
  g_cardDirty = false;
  g_cardLookedMs = MonoMs();
  return Exists(target);
}

void NextFtpState(u8 s) {
  toviaFtpStates = s;
  g_cardDirty = true;  // the new state looks at once
}

}  // namespace

// No web user logs in (the server has no logins): no login time to write.
void tovia_update_user_login_time() {}

void tovia_check_ftp_state() {
  const char* folder = Pelkor() ? "/mnt/USB0/Pelkor" : "/mnt/USB0/Tovia";
  switch (toviaFtpStates) {
    case 0:
      if (CardDirty() && CardHas(folder)) {
        NextFtpState(1);
      } else if (++g_ftpCalls > 100) {
        g_ftpCalls = 0;
        NextFtpState(3);
      }
      break;
    case 1:
      // Tried again on the next call when the watch cannot be made.
      if (CreateInotify(folder)) NextFtpState(2);
      break;
    case 2:
      if (CheckInotify()) {
        ToviaFtping = 1;
        SetState(0);
        NextFtpState(4);
      }
      break;
    case 3:
      if (CardDirty() && CardHas(folder)) {
        ToviaFtping = 1;
        SetState(0);
        NextFtpState(4);
      }
      break;
    case 4:
      if (State() == 1 && CardDirty() && CardHas("/mnt/USB0/EndOfFTP.txt")) {
        CmdRunner_Run({"rm", "/mnt/USB0/EndOfFTP.txt"});
        Stored_SyncFolder(Root_Path("/mnt/USB0"));  // the card's folder only: the links go on
        ToviaFtping = 0;
        SetState(2);
        NextFtpState(0);
      }
      break;
    default: NextFtpState(0); break;
  }
}
