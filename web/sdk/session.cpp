// Sessions and their data subscriptions: a browser page creates a session, checks
// every later request with the "X-Tovia" header (an MD5 digest over the session
// id, the session's secret and a rising counter), subscribes addresses in
// subscription frames, and collects their changes with "publish", which waits
// (long poll) while the session's queue is empty. A subscribed item's change is
// queued once per session: a later change before the publish takes the queued
// entry's place.
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "web/sdk/tovia_sdk.h"

// Ties an item to one subscriber: the same session can hold several rows for an item, one per
// frame that lists it. Rows are changed under the write side of g_lock and read under its read
// side.
struct tovia_sub_row {
  tovia_session* session;
  u32 frame;
};

// Shared by all subscribers of one address. g_items owns it, and it lives as long as it has rows:
// DropRows frees it with the last one. Frames hold plain pointers to it, so a pointer must leave
// its frame when the row goes.
struct tovia_sub_item {
  std::string address;
  void* app_id = nullptr;
  std::vector<tovia_sub_row> rows;  // rows of one session adjacent
  // A pair stays after its entry is published, with a null entry, so the next change can reuse it.
  // It goes when the session's last row does.
  std::vector<std::pair<tovia_session*, tovia_notification*>> queued;  // per session, the entry waiting
};

struct tovia_frame {
  u32 id;
  std::vector<tovia_sub_item*> items;
};

// Value-initialized on creation, so counters, flags and queue pointers start at zero. The queue is
// a doubly linked list that owns its entries.
struct tovia_session {
  // Eight lower-case hex digits and the terminator. The fixed width lets text order serve as the
  // sort order of g_sessions.
  char id[9];
  char secret[33];
  std::string user;
  // Seconds without activity before the session expires; half of it is also the longest a publish
  // waits.
  u32 timeout;
  u64 created;
  u64 last_activity;  // monotonic seconds
  u64 login_utc, last_write_utc, last_poll_utc;
  u8 overflow_reported;
  u8 teardown;
  u8 used;  // a request has come with the session since its creation
  tovia_notification* qhead;
  tovia_notification* qtail;
  u32 qcount;
  // Guards the queue, its count and the request counter state below. It is taken after g_lock and
  // before g_itemMutex.
  pthread_mutex_t queue_mutex;
  pthread_mutex_t publish_mutex;
  std::vector<tovia_frame> frames;
  u32 next_frame;
  u32 have_cnonce;
  // The highest counter accepted so far; later counters are judged by their distance from it.
  u32 cnonce_high;
  // A ring of the last eight accepted counters, written at history_at modulo 8.
  u32 history[8];
  u32 history_at;
  u32 parked_conn;  // the connection whose publish waits, 0 none
  u64 park_start;
  // The maxitems of the waiting publish, kept because its request is no longer at hand when the
  // answer is built.
  u32 park_max;
  int park_keepalive;
};

namespace {

// Guards the session table, the item map, and the items' rows. It is the outermost lock:
// queue_mutex and g_itemMutex are taken inside it, and a thread that holds the write side must not
// call anything that takes it again, tovia_data_notify included.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
std::vector<tovia_session*> g_sessions;  // sorted by id
// The number of the next session id; it skips 0 when it wraps.
u32 g_counter = 1;
std::map<std::string, tovia_sub_item*> g_items;
// Guards every item's per-session entry pointers: sessions queue and publish under
// their own mutexes, and two sessions may touch one item at once. Taken after a
// session's queue mutex.
pthread_mutex_t g_itemMutex = PTHREAD_MUTEX_INITIALIZER;
u64 g_lastExpiry = 0;
// With every session taken, a new page takes the place of a session never used
// since its creation once that one has been silent this long (seconds): pages
// that create sessions and forget them cannot shut every other page out until
// their time-outs.
constexpr u64 kReplaceSilent = 10;
// A used session keeps its place through the silences of a page that polls, as
// every server's working clients do (CONN_KEEP_MS); past it the page is taken
// for closed and its session gives way.
constexpr u64 kKeepUsed = CONN_KEEP_MS / 1000;

// Binary search, valid only while g_sessions is sorted by the same nine-character comparison. The
// caller holds g_lock, and the index is good only until the table changes. An unknown id gives -1.
int FindIndex(const char* id) {
  size_t lo = 0, hi = g_sessions.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = std::strncmp(id, g_sessions[mid]->id, 9);
    if (c == 0) return static_cast<int>(mid);
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return -1;
}

// Null means the session has no pair for this item; a pointer to null means it has one with
// nothing waiting. The result points into the vector, so use it only while g_itemMutex is held:
// another session's push_back can move the pairs.
tovia_notification** QueuedSlot(tovia_sub_item* item, tovia_session* s) {
  for (auto& q : item->queued)
    if (q.first == s) return &q.second;
  return nullptr;
}

// Makes the item forget an entry that leaves the queue; otherwise the next change would try to
// replace an entry already freed. The caller holds the session's queue mutex but not g_itemMutex,
// which is taken here.
void ClearQueued(tovia_notification* e, tovia_session* s) {
  if (!e->item) return;
  pthread_mutex_lock(&g_itemMutex);
  tovia_notification** slot = QueuedSlot(e->item, s);
  // The pair may already name a newer entry, which must stay.
  if (slot && *slot == e) *slot = nullptr;
  pthread_mutex_unlock(&g_itemMutex);
}

// Takes the entry out of the list without freeing it. The caller holds the queue mutex. With a
// single entry both neighbours are null, so head and tail both become null and the count goes from
// 1 to 0.
void Unlink(tovia_session* s, tovia_notification* e) {
  if (e->prev) e->prev->next = e->next;
  else s->qhead = e->next;
  if (e->next) e->next->prev = e->prev;
  else s->qtail = e->prev;
  e->next = e->prev = nullptr;
  --s->qcount;
}

// Collects the frames through which this session subscribes the item, so one queued entry can name
// them all. Reads rows, so g_lock must be held.
std::vector<u32> SubIds(tovia_sub_item* item, tovia_session* s) {
  std::vector<u32> ids;
  for (const tovia_sub_row& r : item->rows)
    if (r.session == s) ids.push_back(r.frame);
  return ids;
}

// The pointer leads into the frames vector: adding or erasing a frame invalidates it, and so may
// any time spent without g_lock.
tovia_frame* FindFrame(tovia_session* s, u32 id) {
  for (tovia_frame& f : s->frames)
    if (f.id == id) return &f;
  return nullptr;
}

// Removes the session's rows of the item in frame `frame` (all frames: ~0u); the
// application lets go of an item nobody subscribes any more.
void DropRows(tovia_sub_item* item, tovia_session* s, u32 frame) {
  item->rows.erase(std::remove_if(item->rows.begin(), item->rows.end(),
                                  [&](const tovia_sub_row& r) { return r.session == s && (frame == ~0u || r.frame == frame); }),
                   item->rows.end());
  // While another frame of the session still lists the item, its waiting entry stays queued.
  const bool stillHere = std::any_of(item->rows.begin(), item->rows.end(), [&](const tovia_sub_row& r) { return r.session == s; });
  if (!stillHere) {
    // The same order as elsewhere, queue mutex first; the reverse could deadlock with a thread
    // that is queueing.
    pthread_mutex_lock(&s->queue_mutex);
    pthread_mutex_lock(&g_itemMutex);
    if (tovia_notification** slot = QueuedSlot(item, s)) {
      if (*slot) {
        // The entry is removed by hand rather than through ClearQueued, which would lock
        // g_itemMutex a second time.
        Unlink(s, *slot);
        delete *slot;
      }
      item->queued.erase(std::remove_if(item->queued.begin(), item->queued.end(), [&](auto& q) { return q.first == s; }),
                         item->queued.end());
    }
    pthread_mutex_unlock(&g_itemMutex);
    pthread_mutex_unlock(&s->queue_mutex);
  }
  // Nobody is left, in this session or another. The application is told while the write lock is
  // held, so its callback must not notify from here. After this the item pointer is dead for the
  // caller too.
  if (item->rows.empty()) {
    tovia_server_callbacks& cb = tovia_server_cbs();
    u32 out = 0;
    if (cb.unsubscribe_data) cb.unsubscribe_data(item->app_id, &out);
    g_items.erase(item->address);
    delete item;
  }
}

// The caller holds the write lock. The steps run in order of dependence: the rows go first, as
// DropRows still uses the queue mutex, then whatever is left in the queue, then the mutexes, and
// the memory last.
void DeleteSession(size_t index) {
  tovia_session* s = g_sessions[index];
  // An item listed in two frames survives the first pass, because the second frame's row keeps it
  // alive until its own turn.
  for (tovia_frame& f : s->frames)
    for (tovia_sub_item* item : f.items) DropRows(item, s, f.id);
  s->frames.clear();
  tovia_engine_session_clear_notification_queue(s, 0);
  pthread_mutex_destroy(&s->queue_mutex);
  pthread_mutex_destroy(&s->publish_mutex);
  // A publish may still be waiting for this session; its connection gets error 466 now, since no
  // later tick would find the session to answer it.
  if (s->parked_conn) {
    tovia_connection_info* c = tovia_comm_find(s->parked_conn);
    if (c) {
      c->parked = 0;
      if (tovia_buffer* r = tovia_engine_construct_error_response(466, s->park_keepalive)) tovia_comm_send(c, r);
    }
  }
  g_sessions.erase(g_sessions.begin() + static_cast<long>(index));
  delete s;
}

u64 Mono() { return tovia_monotonic(); }

// Writes one entry as a JSON object. Optional parts bring their own leading comma, so leaving out
// the timestamp or status keeps the object well formed; the error is always written.
void WriteEntry(tovia_json_out& j, const tovia_notification* e) {
  j.Raw("{");
  j.Key("subscriptionids");
  j.Raw("[");
  for (size_t i = 0; i < e->subids.size(); ++i) {
    if (i) j.Raw(",");
    j.Int(e->subids[i], 1);
  }
  j.Raw("],");
  j.Key("address");
  j.Str(e->address.c_str());
  j.Raw(",");
  tovia_data_value v = e->value;
  // The pointer stored in the value belonged to whoever reported the change and may be gone, so
  // the string is taken from the entry's own copy.
  if (v.type == TV_STRING) v.v.s = e->text.c_str();
  j.Key("value");
  j.Value(&v);
  if (e->has_ts) {
    j.Raw(",");
    j.Key("timestamp");
    j.Stamp(e->ts.seconds, e->ts.microseconds);
  }
  if (e->status) {
    j.Raw(",");
    j.Key("status");
    j.Int(e->status, 1);
  }
  j.Raw(",");
  j.Error(e->error);
  j.Raw("}");
}

// Builds an unlinked entry that the caller owns, or returns null when memory is out. Without a
// value the type becomes 0.
tovia_notification* MakeEntry(tovia_sub_item* item, const tovia_data_value* value, const tovia_timestamp* ts, u32 status,
                              const char* user, i32 error) {
  tovia_notification* e = new (std::nothrow) tovia_notification();
  if (!e) {
    tovia_log("Out of memory allocating a publish item");
    return nullptr;
  }
  e->item = item;
  e->address = item ? item->address : "";
  if (value) {
    e->value = *value;
    // Copies the characters, as the entry outlives the call that delivered them. A null string
    // becomes an empty one.
    if (value->type == TV_STRING) e->text = value->v.s ? value->v.s : "";
  } else {
    e->value.type = 0;
  }
  if (ts) {
    e->ts = *ts;
    e->has_ts = 1;
  }
  e->status = status;
  e->error = error;
  if (user) e->user = user;
  return e;
}

// Queues a copy of the template in the session; false when refused.
bool QueueIn(tovia_session* s, const tovia_notification& t, tovia_sub_item* item) {
  tovia_notification* e = new (std::nothrow) tovia_notification(t);
  if (!e) {
    tovia_log("Out of memory allocating a publish item");
    return false;
  }
  // The copy must not inherit list links from the template.
  e->next = e->prev = nullptr;
  // The ids differ from session to session, so they are filled in per copy.
  e->subids = SubIds(item, s);
  i32 err = 0;
  // The queue owns the entry only when this returns 0; on refusal it is still ours to free.
  if (tovia_engine_session_insert_notification(s, e, item, &err) != 0) {
    delete e;
    return false;
  }
  return true;
}

// Writes two digits per byte and a terminator, so out needs 2 * bytes + 1 characters, and bytes
// may be at most 32. A session secret uses 16 bytes, which gives 32 digits and fills its 33
// characters.
void RandomHex(char* out, u32 bytes) {
  u8 r[32] = {};
  if (::getrandom(r, bytes, 0) != static_cast<ssize_t>(bytes)) {
    for (u32 i = 0; i < bytes; ++i) r[i] = static_cast<u8>(std::rand());
  }
  // Each write ends with a terminator that the next pair overwrites; the last one closes the text.
  // A byte of 10 gives "0a".
  for (u32 i = 0; i < bytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", r[i]);
}

// Reads field `key="value"` of the header; false when missing.
bool Field(const char* h, const char* key, std::string* out) {
  // The key is passed with its equals sign and opening quote, so the value starts right behind the
  // match and runs to the next quote: cnonce="12" yields 12. Escaped quotes are not recognised.
  const char* p = h;
  const size_t k = std::strlen(key);
  while ((p = std::strstr(p, key))) {
    // Accepts the match only where a name can start, so a longer name that merely ends in the key
    // is passed over.
    if (p == h || p[-1] == ' ' || p[-1] == ',' || p[-1] == '\t') {
      const char* v = p + k;
      const char* end = std::strchr(v, '"');
      if (!end) return false;
      out->assign(v, end);
      return true;
    }
    p += k;
  }
  return false;
}

// The first entry of that name counts. The default applies only when the name is missing: a value
// without digits reads as 0.
u32 ParamU32(tovia_buffer* req, const char* key, u32 def, bool* present = nullptr) {
  const char *name, *value;
  u32 len;
  for (u32 k = 0; tovia_buffer_get_dict_entry(req, k, &name, &value, &len); ++k)
    if (std::strcmp(name, key) == 0) {
      if (present) *present = true;
      return static_cast<u32>(std::strtoul(value, nullptr, 10));
    }
  if (present) *present = false;
  return def;
}

const char* Param(tovia_buffer* req, const char* key) {
  const char *name, *value;
  u32 len;
  for (u32 k = 0; tovia_buffer_get_dict_entry(req, k, &name, &value, &len); ++k)
    if (std::strcmp(name, key) == 0) return value;
  return nullptr;
}

// Wraps the finished text in a response. Returns null if no buffer is to be had, and turns a text
// that cannot be stored into error 304 after giving the buffer back.
tovia_buffer* Answer(const tovia_json_out& j, int keepalive) {
  tovia_buffer* content = tovia_buffer_get(TB_MEMORY, static_cast<u32>(j.s.size()) + 1, tovia_server_options().buffer_max, 0);
  if (!content) return nullptr;
  if (tovia_buffer_put_json(content, j)) {
    tovia_buffer_return(content);
    return tovia_engine_construct_error_response(304, keepalive);
  }
  return tovia_engine_construct_json_response(content, keepalive);
}

tovia_buffer* PublishAnswer(tovia_session* s, u32 maximum, int keepalive) {
  tovia_buffer* content = tovia_buffer_get(TB_MEMORY, 512, tovia_server_options().buffer_max, 0);
  // Checked before the queue is touched: publishing removes entries, so without a buffer they must
  // stay queued for a later request.
  if (!content) return nullptr;
  tovia_engine_session_do_publish(s, maximum, content);
  return tovia_engine_construct_json_response(content, keepalive);
}

// Every session is taken: the one silent longest gives its place, a session
// never used since its creation once silent kReplaceSilent, before any used one,
// which goes only once silent kKeepUsed (one whose publish is waiting is not
// silent). Under the write lock.
void MakeRoom() {
  const u64 now = Mono();
  // The table size stands for "none found yet".
  size_t pick = g_sessions.size();
  for (size_t i = 0; i < g_sessions.size(); ++i) {
    const tovia_session* s = g_sessions[i];
    // The test against last_activity comes before the subtraction, which is unsigned and would
    // wrap to a huge silence if the activity were later than now.
    if (s->parked_conn || now < s->last_activity || now - s->last_activity < (s->used ? kKeepUsed : kReplaceSilent))
      continue;
    if (pick == g_sessions.size()) {
      pick = i;
      continue;
    }
    const tovia_session* p = g_sessions[pick];
    // An unused session beats a used one however long either has been silent; between two of the
    // same kind the earlier last activity wins. So an unused one silent 12 s goes before a used
    // one silent for an hour.
    if (s->used != p->used ? !s->used : s->last_activity < p->last_activity) pick = i;
  }
  // No session qualifies; the table stays full and the caller has to refuse the new page.
  if (pick == g_sessions.size()) return;
  tovia_log("Session %s gives its place to a new one (silent %u s)", g_sessions[pick]->id,
            static_cast<unsigned>(now - g_sessions[pick]->last_activity));
  DeleteSession(pick);
}

}  // namespace

// ---------------------------------------------------------------- table

int tovia_engine_session_initialize() {
  g_counter = 1;
  return 0;
}

u32 tovia_engine_session_count() { return static_cast<u32>(g_sessions.size()); }
const char* tovia_engine_session_id(const tovia_session* s) { return s->id; }
const char* tovia_engine_session_secret(const tovia_session* s) { return s->secret; }
u32 tovia_engine_session_queue_count(tovia_session* s) {
  pthread_mutex_lock(&s->queue_mutex);
  const u32 n = s->qcount;
  pthread_mutex_unlock(&s->queue_mutex);
  return n;
}
u32 tovia_subscription_item_count() { return static_cast<u32>(g_items.size()); }

// Returns 0 with the new session in out, or -1 with a code in error: 450 when the table is full,
// 457 without a user name, 900 when memory is out. The table keeps ownership of the session.
int tovia_engine_session_create(const char* credentials, const char* timeoutText, tovia_session** out, i32* error) {
  const tovia_options& o = tovia_server_options();
  pthread_rwlock_wrlock(&g_lock);
  int rc = -1;
  if (g_sessions.size() >= o.max_sessions) MakeRoom();
  // Asked again because MakeRoom may have found nobody to remove.
  if (g_sessions.size() >= o.max_sessions) {
    *error = 450;
  } else if (!credentials) {
    *error = 457;
  } else {
    u32 timeout = o.timeout;
    if (timeoutText) {
      long t = std::strtol(timeoutText, nullptr, 10);
      // A page can shorten the server's timeout but not extend it. With a server timeout of 60,
      // "600" becomes 60, "20" stays 20, and "0", "-5" or "abc" become 1.
      if (t <= 0) t = 1;
      timeout = static_cast<u32>(std::min<long>(t, o.timeout));
    }
    tovia_session* s = new (std::nothrow) tovia_session();
    if (!s) {
      *error = 900;
    } else {
      std::snprintf(s->id, sizeof s->id, "%08x", g_counter);
      if (++g_counter == 0) g_counter = 1;
      RandomHex(s->secret, 16);
      s->user = credentials;
      s->timeout = timeout;
      s->created = s->last_activity = Mono();
      pthread_mutex_init(&s->queue_mutex, nullptr);
      pthread_mutex_init(&s->publish_mutex, nullptr);
      s->next_frame = 1;
      // Inserts at the sorted position instead of appending: after the counter wraps, a new id can
      // sort before existing ones, and FindIndex depends on the order.
      auto at = std::lower_bound(g_sessions.begin(), g_sessions.end(), s,
                                 [](const tovia_session* a, const tovia_session* b) { return std::strncmp(a->id, b->id, 9) < 0; });
      g_sessions.insert(at, s);
      *out = s;
      rc = 0;
    }
  }
  pthread_rwlock_unlock(&g_lock);
  return rc;
}

void tovia_engine_session_delete_idx(u32 index) {
  pthread_rwlock_wrlock(&g_lock);
  // An index past the end is ignored.
  if (index < g_sessions.size()) DeleteSession(index);
  pthread_rwlock_unlock(&g_lock);
}

// Deletes from the back, so erasing never has to shift the sessions behind.
void tovia_engine_session_clear() {
  pthread_rwlock_wrlock(&g_lock);
  while (!g_sessions.empty()) DeleteSession(g_sessions.size() - 1);
  pthread_rwlock_unlock(&g_lock);
}

void tovia_engine_session_free() { tovia_engine_session_clear(); }

void* tovia_engine_session_get_user_data(tovia_session* s) {
  // No authentication entries: a session carries no user data.
  (void)s;
  return nullptr;
}

// ---------------------------------------------------------------- queue

int tovia_engine_session_insert_notification(tovia_session* s, tovia_notification* e, tovia_sub_item* item, i32* error) {
  const tovia_options& o = tovia_server_options();
  pthread_mutex_lock(&s->queue_mutex);
  pthread_mutex_lock(&g_itemMutex);
  tovia_notification** slot = item ? QueuedSlot(item, s) : nullptr;
  // The new entry takes over the old one's neighbours, and so its place in line. The count does
  // not change, which is why a replacement succeeds even in a full queue.
  if (slot && *slot) {
    tovia_notification* old = *slot;
    e->prev = old->prev;
    e->next = old->next;
    if (e->prev) e->prev->next = e;
    else s->qhead = e;
    if (e->next) e->next->prev = e;
    else s->qtail = e;
    *slot = e;
    delete old;
    pthread_mutex_unlock(&g_itemMutex);
    pthread_mutex_unlock(&s->queue_mutex);
    return 0;
  }
  if (s->qcount >= o.queue_limit) {
    // The overflow is logged once per session; later refusals are silent.
    const bool report = !s->overflow_reported;
    s->overflow_reported = 1;
    const u32 count = s->qcount;
    pthread_mutex_unlock(&g_itemMutex);
    pthread_mutex_unlock(&s->queue_mutex);
    if (report) tovia_log("Publish queue overflow on session %s (%d items)", s->id, static_cast<int>(count));
    *error = 461;
    return -1;
  }
  e->next = nullptr;
  e->prev = s->qtail;
  if (s->qtail) s->qtail->next = e;
  else s->qhead = e;
  s->qtail = e;
  ++s->qcount;
  if (item) {
    // A pair left from an earlier publish is filled again, so a session has at most one pair per
    // item.
    if (slot) *slot = e;
    else item->queued.push_back({s, e});
  }
  pthread_mutex_unlock(&g_itemMutex);
  pthread_mutex_unlock(&s->queue_mutex);
  return 0;
}

// Hands the oldest entry to the caller, who must delete it; null when the queue is empty. Once the
// item has forgotten it, the next change queues a fresh entry.
tovia_notification* tovia_engine_session_get_next_notification(tovia_session* s) {
  pthread_mutex_lock(&s->queue_mutex);
  tovia_notification* e = s->qhead;
  if (e) {
    Unlink(s, e);
    ClearQueued(e, s);
  }
  pthread_mutex_unlock(&s->queue_mutex);
  return e;
}

// The entry must be in this session's queue; afterwards the caller owns it.
void tovia_engine_session_unlink_notification(tovia_session* s, tovia_notification* e) {
  pthread_mutex_lock(&s->queue_mutex);
  Unlink(s, e);
  ClearQueued(e, s);
  pthread_mutex_unlock(&s->queue_mutex);
}

void tovia_engine_session_clear_notification_queue(tovia_session* s, int pendingOnly) {
  pthread_mutex_lock(&s->queue_mutex);
  for (tovia_notification* e = s->qhead; e;) {
    // Read before the entry is unlinked and freed, both of which lose the link.
    tovia_notification* n = e->next;
    if (!pendingOnly || e->pending) {
      Unlink(s, e);
      ClearQueued(e, s);
      delete e;
    }
    e = n;
  }
  pthread_mutex_unlock(&s->queue_mutex);
}

// Moves up to maximum entries from the head of the queue into one JSON answer and returns how
// many. With three queued and a maximum of 2 it writes two and reports 1 remaining.
u32 tovia_engine_session_do_publish(tovia_session* s, u32 maximum, tovia_buffer* content) {
  pthread_mutex_lock(&s->queue_mutex);
  pthread_mutex_lock(&s->publish_mutex);
  tovia_json_out j;
  j.Raw("{\"result\":[");
  u32 written = 0;
  const u32 limit = tovia_server_options().buffer_max;
  while (s->qhead && written < maximum) {
    tovia_json_out one;
    WriteEntry(one, s->qhead);
    // The entry is rendered first and removed only if it fits. The 64 bytes leave room for the
    // comma and the closing text, which takes 25 characters even with a ten-digit count.
    if (j.s.size() + one.s.size() + 64 > limit) break;  // the rest waits for the next publish
    if (written) j.Raw(",");
    j.s += one.s;
    tovia_notification* e = s->qhead;
    Unlink(s, e);
    ClearQueued(e, s);
    delete e;
    ++written;
  }
  // What is still queued: the page polls again at once when it is not 0.
  char tail[48];
  // Counted while the queue mutex is still held, so the number matches the entries just taken.
  std::snprintf(tail, sizeof tail, "],\"remaining\":%u}", s->qcount);
  j.Raw(tail);
  pthread_mutex_unlock(&s->publish_mutex);
  pthread_mutex_unlock(&s->queue_mutex);
  tovia_buffer_put_json(content, j);
  return written;
}

// ---------------------------------------------------------------- header check

i32 tovia_engine_session_verify_header(const char* header, tovia_session** out) {
  std::string id, cnonce, digest, server;
  if (!Field(header, "sessionid=\"", &id) || !Field(header, "cnonce=\"", &cnonce) || !Field(header, "digest=\"", &digest) ||
      id.size() != 8 || cnonce.empty() || cnonce.size() > 10 ||
      cnonce.find_first_not_of("0123456789") != std::string::npos)
    return 453;
  if (Field(header, "servername=\"", &server) && !server.empty()) return 601;  // no remote servers
  pthread_rwlock_rdlock(&g_lock);
  const int at = FindIndex(id.c_str());
  if (at < 0) {
    pthread_rwlock_unlock(&g_lock);
    return 451;
  }
  tovia_session* s = g_sessions[static_cast<size_t>(at)];
  // The counter is hashed as the text that was sent, so "7" and "07" need different digests
  // although they are the same number.
  const std::string text = id + ":" + s->secret + ":" + cnonce;
  char want[33];
  tovia_md5_hex(text.data(), text.size(), want);
  if (digest != want) {
    pthread_rwlock_unlock(&g_lock);
    return 403;
  }
  const u32 n = static_cast<u32>(std::strtoul(cnonce.c_str(), nullptr, 10));
  // The table is held only for reading, so two requests of one session can get here together; the
  // queue mutex makes checking and recording the counter one step.
  pthread_mutex_lock(&s->queue_mutex);
  i32 result = 0;
  // The first request may start at any counter.
  if (s->have_cnonce) {
    // Signed 64-bit, so a lower counter gives a negative distance instead of wrapping.
    const i64 d = static_cast<i64>(n) - s->cnonce_high;
    bool used = false;
    for (u32 h : s->history) used = used || h == n;
    // Requests may overtake one another slightly. With a highest counter of 100, 101 passes, 100
    // is refused, 95 passes unless it is in the history, 92 is too old, and 65636 is too far
    // ahead.
    if (d == 0 || d >= 65536 || d < -7 || (d < 0 && used)) result = 462;
  }
  if (!result) {
    // Every accepted counter is recorded, so that an older one cannot be sent twice either.
    s->history[s->history_at++ % 8] = n;
    // A late counter is recorded but does not pull the highest one down.
    if (!s->have_cnonce || n > s->cnonce_high) s->cnonce_high = n;
    s->have_cnonce = 1;
    s->used = 1;
    s->last_activity = Mono();
  }
  pthread_mutex_unlock(&s->queue_mutex);
  pthread_rwlock_unlock(&g_lock);
  if (!result) *out = s;
  return result;
}

// Cuts only the link from the connection; the session itself lives on and can be used over another
// one.
void tovia_engine_session_teardown_cb(tovia_connection_info* c) { c->session = nullptr; }

// ---------------------------------------------------------------- expiry and long polls

void tovia_engine_session_delete_expired(u64 now) {
  const tovia_options& o = tovia_server_options();
  pthread_rwlock_wrlock(&g_lock);
  // Runs backwards because DeleteSession erases the current index; the ones still to visit do not
  // move.
  for (size_t i = g_sessions.size(); i-- > 0;) {
    tovia_session* s = g_sessions[i];
    const char* why = nullptr;
    // Twice the server timeout ends even a session whose publish is waiting. With a server timeout
    // of 60 and a session timeout of 30, an idle session goes at 31 s of silence, a waiting one at
    // 121 s. The factor is 64-bit so the product cannot overflow.
    if (s->last_activity + 2ull * o.timeout < now) why = "Expiring session %s due to connection timeout";
    else if (s->last_activity + s->timeout < now && !s->parked_conn)
      why = "Expiring session %s due to session (inactivity) timeout from webpage's";
    else if (s->teardown) why = "Tearing session %s down";
    if (!why) continue;
    tovia_log(why, s->id);
    DeleteSession(i);
  }
  pthread_rwlock_unlock(&g_lock);
}

void tovia_engine_idle_tick(u64 now) {
  // Ticks may come many times a second; the sweep, which needs the write lock, runs once for each
  // new value of now.
  if (now != g_lastExpiry) {
    g_lastExpiry = now;
    tovia_engine_session_delete_expired(now);
  }
}

void tovia_engine_session_tick(u64 now) {
  // Has to come before the read lock, as the sweep takes the write lock.
  tovia_engine_idle_tick(now);
  pthread_rwlock_rdlock(&g_lock);
  for (tovia_session* s : g_sessions) {
    if (!s->parked_conn) continue;
    // A waiting publish is answered as soon as something is queued, or with an empty list after
    // half the session timeout: 15 s for a timeout of 30. That lets the page poll again well
    // before it would expire.
    if (tovia_engine_session_queue_count(s) == 0 && now < s->park_start + s->timeout / 2) continue;
    tovia_connection_info* c = tovia_comm_find(s->parked_conn);
    // Cleared before the connection is looked up, so a connection that is gone does not keep the
    // session marked as waiting.
    s->parked_conn = 0;
    if (!c) continue;
    c->parked = 0;
    s->last_activity = now;  // the page was waiting all along
    tovia_buffer* r = PublishAnswer(s, s->park_max, s->park_keepalive);
    if (!r) {
      tovia_log("Got no buffer for session %s longpoll answer", s->id);
      continue;
    }
    tovia_comm_send(c, r);
  }
  pthread_rwlock_unlock(&g_lock);
}

// Ends the wait of a session whose connection closes, so that it counts as silent again and can
// expire.
void tovia_server_connection_dropped(tovia_connection_info* c) {
  pthread_rwlock_rdlock(&g_lock);
  for (tovia_session* s : g_sessions)
    if (s->parked_conn == c->id) s->parked_conn = 0;
  pthread_rwlock_unlock(&g_lock);
  tovia_engine_session_teardown_cb(c);
}

// ---------------------------------------------------------------- return and notify

namespace {

// Guards the return functions: 1 for no context, 2 for a context of another request type, 0 to go
// on. Functions that serve a single mode pass it twice.
int Check(tovia_request_context* ctx, u32 modeA, u32 modeB) {
  if (!ctx) return 1;
  if (ctx->mode != modeA && ctx->mode != modeB) return 2;
  return 0;
}

int AppendItem(tovia_request_context* ctx, const tovia_json_out& item) {
  // The comma and the item go in together or not at all: grown once, then copied.
  tovia_buffer* b = ctx->response;
  // The first item goes in without a comma; item_index counts those already written.
  const u32 comma = ctx->item_index ? 1 : 0;
  const u32 n = static_cast<u32>(item.s.size());
  // On failure the response is left without this item, so the list stays well formed. The context
  // gets 304 if the buffer hit its limit, returned as 3, or 900 for other failures, returned as 4.
  if (tovia_buffer_grow(b, b->length + comma + n)) {
    const int r = b->overflowed ? 304 : 900;
    ctx->result = static_cast<u32>(r);
    return r == 304 ? 3 : 4;
  }
  if (comma) b->data[b->length++] = ',';
  std::memcpy(b->data + b->length, item.s.data(), n);
  b->length += n;
  ctx->result = 0;
  ++ctx->item_index;
  return 0;
}

void ReadItem(tovia_json_out& j, const tovia_data_value* value, const tovia_timestamp* ts, u32 status,
              const tovia_localized* description, const char* user, i32 error) {
  j.Raw("{");
  j.Key("value");
  if (value) j.Value(value);
  else j.Raw("null");
  // A missing value, or one of type 0, is written with its error alone; timestamp, status,
  // description and user name are left out.
  if (value && value->type) {
    if (ts) {
      j.Raw(",");
      j.Key("timestamp");
      j.Stamp(ts->seconds, ts->microseconds);
    }
    if (status) {
      j.Raw(",");
      j.Key("status");
      j.Int(status, 1);
    }
    if (description) {
      j.Raw(",");
      j.Key("description");
      j.Put([&](u8* b, u32 n) { return tovia_json_put_localized_strings(b, n, description); });
    }
    if (user) {
      j.Raw(",");
      j.Key("username");
      j.Str(user);
    }
  }
  j.Raw(",");
  j.Error(error);
  j.Raw("}");
}

}  // namespace

// Serves two kinds of request: a read appends the item to the response, while in notify mode the
// value becomes an entry in the session's queue.
int tovia_data_read_return(tovia_request_context* ctx, const tovia_data_value* value, const tovia_timestamp* ts,
                           u32 status, const tovia_localized* description, const char* user, i32 error) {
  if (const int c = Check(ctx, TRC_READ, TRC_NOTIFY)) return c;
  if (ctx->mode == TRC_NOTIFY) {
    // Nothing is queued for a failed value; the error is only left in the context.
    if (error) {
      ctx->result = static_cast<u32>(error);
      return 0;
    }
    tovia_notification* e = MakeEntry(ctx->item, value, ts, status, user, 0);
    if (!e) {
      ctx->result = 900;
      return 4;
    }
    pthread_rwlock_rdlock(&g_lock);
    // The rows may change under other threads, so the ids are collected under the read lock.
    if (ctx->session && ctx->item) e->subids = SubIds(ctx->item, ctx->session);
    i32 err = 0;
    const bool ok = ctx->session && tovia_engine_session_insert_notification(ctx->session, e, ctx->item, &err) == 0;
    pthread_rwlock_unlock(&g_lock);
    // Without a session, or with a full queue, the entry was not taken over and is freed here; the
    // call still returns 0.
    if (!ok) delete e;
    ctx->result = 0;
    ++ctx->item_index;
    return 0;
  }
  // One text per thread, kept: an item costs no allocation.
  thread_local tovia_json_out j;
  j.s.clear();
  ReadItem(j, value, ts, status, description, user, error);
  return AppendItem(ctx, j);
}

int tovia_read_processimage_return(tovia_request_context* ctx, const tovia_data_value* value, const tovia_timestamp* ts,
                                   u32 status, const tovia_localized* description, const char* user, i32 error) {
  if (const int c = Check(ctx, TRC_READPI, TRC_READPI)) return c;
  tovia_json_out j;
  ReadItem(j, value, ts, status, description, user, error);
  return AppendItem(ctx, j);
}

int tovia_data_write_return(tovia_request_context* ctx, i32 error) {
  if (const int c = Check(ctx, TRC_WRITE, TRC_WRITE)) return c;
  tovia_json_out j;
  j.Raw("{");
  j.Error(error);
  j.Raw("}");
  return AppendItem(ctx, j);
}

int tovia_list_processimage_return(tovia_request_context* ctx, const char* address) {
  if (const int c = Check(ctx, TRC_LISTPI, TRC_LISTPI)) return c;
  tovia_json_out j;
  j.Raw("{");
  j.Key("address");
  j.Str(address ? address : "");
  j.Raw("}");
  return AppendItem(ctx, j);
}

// Builds one template and queues a copy in every subscribed session. It takes the read lock
// itself, so the caller must not hold the write lock.
void tovia_data_notify(tovia_sub_item* item, const tovia_data_value* value, const tovia_timestamp* ts, u32 status,
                       const tovia_localized*, const char* user) {
  if (!item) return;
  tovia_notification* t = MakeEntry(item, value, ts, status, user, 0);
  if (!t) return;
  pthread_rwlock_rdlock(&g_lock);
  tovia_session* last = nullptr;
  for (const tovia_sub_row& r : item->rows) {
    // Comparing with the previous row is enough because a session's rows are adjacent: rows A1,
    // A2, B1 queue one entry for A, with both ids, and one for B.
    if (r.session == last) continue;  // one entry per session, with all its frames' ids
    last = r.session;
    QueueIn(r.session, *t, item);
  }
  pthread_rwlock_unlock(&g_lock);
  delete t;
}

// ---------------------------------------------------------------- session methods

tovia_buffer* tovia_engine_handle_session_method(u32 id, tovia_buffer* req, tovia_connection_info* c, tovia_session* s,
                                                 int keepalive, int* parked) {
  const tovia_options& o = tovia_server_options();
  tovia_server_callbacks& cb = tovia_server_cbs();
  tovia_json_out j;
  switch (id) {
    case 5: {  // createsession: user (any name: there are no logins), timeout in seconds
      tovia_session* made = nullptr;
      i32 err = 0;
      if (tovia_engine_session_create(Param(req, "user"), Param(req, "timeout"), &made, &err))
        return tovia_engine_construct_error_response(err, keepalive);
      j.Raw("{\"result\":{");
      j.Key("sessionid");
      j.Str(made->id);
      j.Raw(",");
      j.Key("secret");
      j.Str(made->secret);
      j.Raw(",");
      j.Key("timeout");
      j.Int(made->timeout);
      j.Raw("}}");
      return Answer(j, keepalive);
    }
    case 7: {  // deletesession
      pthread_rwlock_wrlock(&g_lock);
      const int at = FindIndex(s->id);
      if (at >= 0) DeleteSession(static_cast<size_t>(at));
      pthread_rwlock_unlock(&g_lock);
      // The session is freed by now, so the connection must not keep pointing to it.
      if (c) c->session = nullptr;
      j.Raw("{\"result\":0}");
      return Answer(j, keepalive);
    }
    case 6: {  // createsubscription
      pthread_rwlock_wrlock(&g_lock);
      if (s->frames.size() >= o.max_frames) {
        pthread_rwlock_unlock(&g_lock);
        return tovia_engine_construct_error_response(463, keepalive);
      }
      // Ids start at 1, which leaves 0 free to stand for a missing subscriptionid.
      const u32 fid = s->next_frame++;
      s->frames.push_back({fid, {}});
      pthread_rwlock_unlock(&g_lock);
      s->login_utc = tovia_utc_now();
      j.Raw("{\"result\":{");
      j.Key("subscriptionid");
      j.Int(fid, 1);
      j.Raw("}}");
      return Answer(j, keepalive);
    }
    case 8: {  // deletesubscription
      // A missing id reads as 0, which matches no frame here and ends in error 459.
      const u32 fid = ParamU32(req, "subscriptionid", 0);
      pthread_rwlock_wrlock(&g_lock);
      tovia_frame* f = FindFrame(s, fid);
      if (!f) {
        pthread_rwlock_unlock(&g_lock);
        return tovia_engine_construct_error_response(459, keepalive);
      }
      // DropRows changes the item's rows and not the frame's list, so the loop can run over it;
      // the frame itself is erased afterwards.
      for (tovia_sub_item* item : f->items) DropRows(item, s, fid);
      s->frames.erase(s->frames.begin() + (f - s->frames.data()));
      pthread_rwlock_unlock(&g_lock);
      j.Raw("{\"result\":0}");
      return Answer(j, keepalive);
    }
    case 19:    // subscribedata
    case 22: {  // unsubscribedata
      if (id == 19 && !cb.subscribe_data) return tovia_engine_construct_error_response(501, keepalive);
      const u32 fid = ParamU32(req, "subscriptionid", 0);
      pthread_rwlock_wrlock(&g_lock);
      tovia_frame* f = FindFrame(s, fid);
      if (!f) {
        pthread_rwlock_unlock(&g_lock);
        return tovia_engine_construct_error_response(459, keepalive);
      }
      // The answer holds one object per address, in request order, each with its own error, so one
      // refused address does not stop the others.
      j.Raw("{\"result\":[");
      const char *name, *value;
      u32 len, n = 0;
      for (u32 k = 0; tovia_buffer_get_dict_entry(req, k, &name, &value, &len); ++k) {
        // Other parameters are skipped and get no object in the answer.
        if (std::strncmp(name, "address[]", 9) != 0) continue;
        i32 err = 0;
        const std::string addr(value, len);
        auto it = g_items.find(addr);
        tovia_sub_item* item = it == g_items.end() ? nullptr : it->second;
        // The item may exist through another frame or session without being in this one.
        const bool inFrame = item && std::find(f->items.begin(), f->items.end(), item) != f->items.end();
        if (id == 22) {
          if (!inFrame) {
            err = 460;
          } else {
            // Taken out of the frame first, since DropRows may free the item.
            f->items.erase(std::find(f->items.begin(), f->items.end(), item));
            DropRows(item, s, fid);
          }
        } else if (inFrame) {
          err = 465;
        } else if (!item && g_items.size() >= o.max_items) {
          err = 464;
        } else {
          const bool fresh = !item;
          if (fresh) {
            item = new tovia_sub_item();
            item->address = addr;
            g_items[addr] = item;
          }
          // The row goes beside the session's other rows, before the application
          // sends the first value, which must reach this subscriber too.
          auto pos = item->rows.end();
          for (auto r = item->rows.begin(); r != item->rows.end(); ++r)
            if (r->session == s) pos = r + 1;
          item->rows.insert(pos, {s, fid});
          void* appId = nullptr;
          u32 flag = 0;
          u32 appErr = 0;
          // Notify takes the table's read lock: the callback runs without the write lock.
          pthread_rwlock_unlock(&g_lock);
          cb.subscribe_data(item, nullptr, item->address.c_str(), &appId, &flag, &appErr);
          pthread_rwlock_wrlock(&g_lock);
          // The application refused the item, so the row added above is taken back. It was never
          // put in the frame's list.
          if (appErr) {
            err = static_cast<i32>(appErr);
            item->rows.erase(std::find_if(item->rows.begin(), item->rows.end(),
                                          [&](const tovia_sub_row& r) { return r.session == s && r.frame == fid; }));
            // No other subscriber is left, so the item goes. The callback may have queued a value
            // for it already, and that entry must go first, as it points to the item.
            if (item->rows.empty()) {
              pthread_mutex_lock(&s->queue_mutex);
              pthread_mutex_lock(&g_itemMutex);
              tovia_notification** slot = QueuedSlot(item, s);
              tovia_notification* e = slot ? *slot : nullptr;
              // The entry cannot vanish between the two steps, because the queue mutex is still
              // held.
              pthread_mutex_unlock(&g_itemMutex);
              if (e) {
                Unlink(s, e);
                delete e;
              }
              pthread_mutex_unlock(&s->queue_mutex);
              g_items.erase(addr);
              delete item;
            }
          } else {
            // Kept for the unsubscribe callback, which identifies the item by it.
            item->app_id = appId;
            // Looked up again, because the frames may have changed or moved while the callback ran
            // without the lock.
            f = FindFrame(s, fid);
            if (f) f->items.push_back(item);
          }
        }
        if (n++) j.Raw(",");
        j.Raw("{");
        j.Error(err);
        j.Raw("}");
        // The frame was deleted during the callback, so the remaining addresses have nowhere to
        // go.
        if (!f) break;
      }
      j.Raw("]}");
      pthread_rwlock_unlock(&g_lock);
      if (id == 19) s->last_write_utc = tovia_utc_now();
      return Answer(j, keepalive);
    }
    case 13: {  // publish: maxitems (default 100); waits while nothing is queued
      // At least one entry: maxitems=0 counts as 1.
      const u32 maximum = std::max<u32>(1, ParamU32(req, "maxitems", 100));
      s->last_poll_utc = tovia_utc_now();
      const char* lp = Param(req, "longpoll");
      // Waiting needs the server option and a connection, and the page can decline it with a
      // longpoll value that starts with 0.
      const bool wait = o.longpoll && c && !(lp && lp[0] == '0');
      if (wait && tovia_engine_session_queue_count(s) == 0) {
        pthread_rwlock_rdlock(&g_lock);
        if (s->parked_conn && s->parked_conn != c->id) {
          // One waiting publish per session: the earlier one is answered now.
          if (tovia_connection_info* old = tovia_comm_find(s->parked_conn)) {
            old->parked = 0;
            if (tovia_buffer* r = PublishAnswer(s, s->park_max, s->park_keepalive)) tovia_comm_send(old, r);
          }
        }
        // Everything the later answer needs is stored in the session; tovia_engine_session_tick
        // picks it up from there.
        s->parked_conn = c->id;
        s->park_start = Mono();
        s->park_max = maximum;
        s->park_keepalive = keepalive;
        pthread_rwlock_unlock(&g_lock);
        c->parked = 1;
        *parked = 1;
        return nullptr;
      }
      return PublishAnswer(s, maximum, keepalive);
    }
    default: return tovia_engine_construct_error_response(501, keepalive);
  }
}
