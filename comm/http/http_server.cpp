// The HTTP/1.0 engine: listen, accept, read one request, answer it (files of
// the drive, PUT, DELETE, the callbacks' pages), close; Digest authentication.
#include "comm/http/http_server.h"

#include <poll.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/enet/enet.h"
#include "comm/http/nx_md5.h"

namespace {

constexpr u32 kHeaderPasses = 1000;  // a request header not complete by then: disconnected
// ... and not before this long: a pass may take far less than a client on a loaded
// machine needs to send its request or read an answer.
constexpr u32 kWaitFloorMs = 5000;
constexpr u32 kPutWaitMs = 5000;
constexpr u32 kChunk = 1400;
// The server's nonce is fixed: clients may replay a digest (kept as the server
// has always done; a client's cnonce and nc still enter every response).
constexpr const char* kNonce = "c7e1d3b9f2a6e8d4c1b5f7a3e9d2c6b8f4a";

void Send(NX_HTTP_SERVER* s, const void* data, u32 n) {
  const u8* p = static_cast<const u8*>(data);
  while (n) {
    const u32 k = n < kChunk ? n : kChunk;
    NX_PACKET* pk = nullptr;
    if (_nx_packet_allocate(s->pool, &pk, 0, NX_NO_WAIT) != NX_SUCCESS) return;
    if (_nx_packet_data_append(pk, p, k, s->pool, NX_NO_WAIT) != NX_SUCCESS) {
      _nx_packet_release(pk);
      return;
    }
    // A refused send has released the packet itself.
    if (_nx_tcp_socket_send(&s->socket, pk, NX_NO_WAIT) != NX_SUCCESS) return;
    p += k;
    n -= k;
  }
}
void Send(NX_HTTP_SERVER* s, const std::string& t) { Send(s, t.data(), static_cast<u32>(t.size())); }

// The server's own answers: status line, and with a message its length and the message.
void Answer(NX_HTTP_SERVER* s, const char* status, const std::string& message = "") {
  std::string a = std::string("HTTP/1.0 ") + status + "\r\n";
  if (!message.empty()) a += "Content-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
  else a += "\r\n";
  Send(s, a);
}

void CloseFiles(NX_HTTP_SERVER* s) {
  if (s->fileOpen) _fxe_file_close(&s->file);
  if (s->putOpen) _fxe_file_close(&s->putFile);
  s->fileOpen = s->putOpen = 0;
  s->fileLeft = s->putLeft = 0;
}

// Ends the connection once its answer has left and listens on: the listening
// descriptor stays, so a client already waiting in its queue is not reset.
void StartWait(NX_HTTP_SERVER* s) {
  s->waitCount = 0;
  s->waitStamp = Enet_Now();
}

// One more pass of a wait: true once it lasted both its passes and its time.
bool WaitOver(NX_HTTP_SERVER* s) {
  if (s->waitCount < kHeaderPasses) ++s->waitCount;
  return s->waitCount >= kHeaderPasses && Enet_Now() - s->waitStamp >= kWaitFloorMs;
}

// Another client waits to be accepted.
bool OthersWait(const NX_HTTP_SERVER* s) {
  if (s->socket.fd < 0) return false;
  pollfd p{s->socket.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The request has had its time: its wait is over, or it gives way to a waiting
// client. The server serves one connection at a time, and the waiting client
// counts as one over: the choice is every server's (Conn_SlotToReplace), so a
// queue of clients sending half a request, or nothing, passes in about a look
// (CONN_LOOK_MS), not in a look each.
bool RequestOverdue(NX_HTTP_SERVER* s) {
  if (WaitOver(s)) return true;
  if (!OthersWait(s)) return false;
  const ConnSlot slot = ConnSlot::Held(s->hold, s->request.length ? ConnHolds::HalfARequest : ConnHolds::Nothing);
  return Conn_SlotToReplace(&slot, 1, 0, Enet_Now()) == 0;
}

void EndConnection(NX_HTTP_SERVER* s) {
  CloseFiles(s);
  s->request.length = 0;
  ConnHold_Reset(s->hold);
  StartWait(s);
  if (s->socket.unsent && s->socket.state == NX_TCP_ESTABLISHED) {
    s->closing = 1;
    return;
  }
  s->closing = 0;
  _nx_tcp_server_socket_unaccept(&s->socket);
  if (s->socket.state == NX_TCP_CLOSED) _nx_tcp_server_socket_relisten(s->ip, s->port, &s->socket);
  // A client that came while this one was served may wait in the queue unannounced.
  s->connectionPending = 1;
}

NX_HTTP_SERVER* g_listenOwner[8];

void OnListen(NX_TCP_SOCKET* sock, u32) {
  for (NX_HTTP_SERVER* s : g_listenOwner)
    if (s && &s->socket == sock) s->connectionPending = 1;
}

const char* FindHeaderEnd(const NX_HTTP_REQUEST& r) {
  for (u32 i = 0; i + 3 < r.length; ++i)
    if (std::memcmp(r.data + i, "\r\n\r\n", 4) == 0) return r.data + i + 4;
  return nullptr;
}

// The value of a header field (case-insensitive name), without leading blanks.
bool HeaderField(const NX_HTTP_REQUEST& r, const char* name, std::string* out) {
  const char* end = FindHeaderEnd(r);
  if (!end) return false;
  const std::string head(r.data, static_cast<size_t>(end - r.data));
  const size_t n = std::strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t line = at + 2;
    if (line + n + 1 > head.size()) break;
    if (strncasecmp(head.c_str() + line, name, n) == 0 && head[line + n] == ':') {
      size_t v = line + n + 1;
      while (v < head.size() && (head[v] == ' ' || head[v] == '\t')) ++v;
      out->assign(head, v, head.find("\r\n", v) - v);
      return true;
    }
  }
  return false;
}

// The resource of the request line: from its first '/' to a space, '?' or ';',
// at most 39 characters; empty when there is none. A ".." step is refused: the
// drive's files are all the server may reach.
std::string Resource(const NX_HTTP_REQUEST& r) {
  const char* line = r.data;
  const char* eol = static_cast<const char*>(std::memchr(line, '\r', r.length));
  const char* slash = static_cast<const char*>(std::memchr(line, '/', static_cast<size_t>((eol ? eol : line + r.length) - line)));
  if (!slash) return "";
  std::string res;
  for (const char* p = slash; p < line + r.length; ++p) {
    if (*p == ' ' || *p == '?' || *p == ';') {
      if (res.empty()) return "";
      if (res.find("..") != std::string::npos) return "";
      return res;
    }
    if (res.size() == NX_HTTP_MAX_RESOURCE - 1) return "";
    res += *p;
  }
  return "";
}

std::string Hex(const std::string& text) {
  char h[33];
  Md5_Hex(text.data(), static_cast<u32>(text.size()), h);
  return h;
}

// A field of a Digest header ("name=value" or name="value").
std::string DigestField(const std::string& auth, const char* name) {
  const size_t n = std::strlen(name);
  for (size_t at = 0; at < auth.size();) {
    while (at < auth.size() && (auth[at] == ' ' || auth[at] == ',')) ++at;
    const size_t eq = auth.find('=', at);
    if (eq == std::string::npos) break;
    const std::string key = auth.substr(at, eq - at);
    size_t v = eq + 1;
    std::string value;
    if (v < auth.size() && auth[v] == '"') {
      const size_t close = auth.find('"', v + 1);
      value = auth.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
      at = close == std::string::npos ? auth.size() : close + 1;
    } else {
      const size_t comma = auth.find(',', v);
      value = auth.substr(v, comma == std::string::npos ? std::string::npos : comma - v);
      at = comma == std::string::npos ? auth.size() : comma;
    }
    if (key.size() == n && strncasecmp(key.c_str(), name, n) == 0) return value;
  }
  return "";
}

bool DigestValid(const NX_HTTP_REQUEST& r, const char* name, const char* password, const char* realm) {
  std::string auth;
  if (!HeaderField(r, "Authorization", &auth) || strncasecmp(auth.c_str(), "Digest ", 7) != 0) return false;
  auth.erase(0, 7);
  // The whole method word: cutting it at five letters would make every DELETE fail.
  const char* sp = static_cast<const char*>(std::memchr(r.data, ' ', r.length));
  const std::string method(r.data, sp ? static_cast<size_t>(sp - r.data) : 0);
  const std::string ha1 = Hex(std::string(name) + ":" + realm + ":" + password);
  const std::string ha2 = Hex(method + ":" + DigestField(auth, "uri"));
  const std::string want = Hex(ha1 + ":" + kNonce + ":" + DigestField(auth, "nc") + ":" +
                               DigestField(auth, "cnonce") + ":auth:" + ha2);
  return want == DigestField(auth, "response");
}

bool BasicValid(const NX_HTTP_REQUEST& r, const char* name, const char* password) {
  std::string auth;
  if (!HeaderField(r, "Authorization", &auth) || strncasecmp(auth.c_str(), "Basic ", 6) != 0) return false;
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  u32 acc = 0;
  int bits = 0;
  for (size_t i = 6; i < auth.size() && auth[i] != '='; ++i) {
    const size_t v = k.find(auth[i]);
    if (v == std::string::npos) return false;
    acc = (acc << 6) | static_cast<u32>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      plain += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return plain == std::string(name) + ":" + password;
}

// True when the request may go on; otherwise the challenge has been sent.
bool Authenticated(NX_HTTP_SERVER* s, u32 type, const std::string& resource) {
  const char *name = "", *password = "", *realm = "";
  const u32 scheme = s->authenticate ? s->authenticate(s, type, resource.c_str(), &name, &password, &realm)
                                     : NX_HTTP_DONT_AUTHENTICATE;
  if (scheme == NX_HTTP_DIGEST_AUTHENTICATE) {
    if (DigestValid(s->request, name, password, realm)) return true;
    Send(s, std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"") + realm +
                "\", algorithm=\"md5\", nonce=\"" + kNonce + "\", qop=\"auth\"\r\n\r\n");
    return false;
  }
  if (scheme == NX_HTTP_BASIC_AUTHENTICATE) {
    if (BasicValid(s->request, name, password)) return true;
    Send(s, std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"") + realm + "\"\r\n\r\n");
    return false;
  }
  return true;
}

// The request-notify callback: false when it answered (or refused) the request.
bool Notified(NX_HTTP_SERVER* s, u32 type, const std::string& resource, bool answerCompleted) {
  if (!s->notify) return true;
  const u32 r = s->notify(s, type, resource.c_str(), &s->request);
  if (r == 0) return true;
  if (r == NX_HTTP_CALLBACK_COMPLETED) {
    if (answerCompleted) Answer(s, "200 ");
  } else {
    Answer(s, "500 ", "HTTP Request Aborted");
  }
  return false;
}

const char* ContentType(const std::string& resource) {
  const size_t dot = resource.rfind('.');
  if (dot == std::string::npos) return "text/plain";
  std::string ext = resource.substr(dot + 1, 3);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "txt") return "text/plain";
  if (ext == "htm") return "text/html";
  if (ext == "gif") return "image/gif";
  if (ext == "xbm") return "image/x-xbitmap";
  return "text/plain";
}

// GET, HEAD and POST; true when a file is being sent.
bool GetProcess(NX_HTTP_SERVER* s, u32 type, const std::string& resource) {
  if (type == NX_HTTP_SERVER_POST_REQUEST) {
    std::string len;
    if (!HeaderField(s->request, "Content-Length", &len)) {
      Answer(s, "411 ", "HTTP No Content Length");
      return false;
    }
    if (!FindHeaderEnd(s->request)) {
      Answer(s, "411 ", "HTTP Invalid Content Offset");
      return false;
    }
  }
  if (!Authenticated(s, type, resource)) return false;
  if (!Notified(s, type, resource, false)) return false;
  if (_fxe_file_open(s->media, &s->file, resource.c_str(), FX_OPEN_FOR_READ) != FX_SUCCESS) {
    Answer(s, "404 ", "HTTP Server unable to find file: " + resource);
    return false;
  }
  s->fileOpen = 1;
  s->fileLeft = static_cast<u32>(s->file.size);
  Send(s, "HTTP/1.0 200 \r\nContent-Length: " + std::to_string(s->fileLeft) + "\r\nContent-Type: " +
              ContentType(resource) + "\r\n\r\n");
  if (type == NX_HTTP_SERVER_HEAD_REQUEST) s->fileLeft = 0;
  return s->fileLeft > 0;
}

// PUT: true while content is still to come.
bool PutProcess(NX_HTTP_SERVER* s, const std::string& resource) {
  std::string lenText;
  if (!HeaderField(s->request, "Content-Length", &lenText)) {
    Answer(s, "411 ", "HTTP No Content Length");
    return false;
  }
  const char* content = FindHeaderEnd(s->request);
  if (!content) {
    Answer(s, "411 ", "HTTP Invalid Content Offset");
    return false;
  }
  if (!Authenticated(s, NX_HTTP_SERVER_PUT_REQUEST, resource)) return false;
  if (!Notified(s, NX_HTTP_SERVER_PUT_REQUEST, resource, true)) return false;
  _fxe_file_create(s->media, resource.c_str());
  // Opened to be rewritten: a shorter new content leaves nothing of the old tail.
  if (_fxe_file_open(s->media, &s->putFile, resource.c_str(), FX_OPEN_FOR_WRITE_TRUNC) != FX_SUCCESS) {
    Answer(s, "500 ", "HTTP File Create/Open Failed");
    return false;
  }
  s->putOpen = 1;
  s->putLeft = static_cast<u32>(std::strtoul(lenText.c_str(), nullptr, 10));
  s->putWritten = 0;
  u32 have = static_cast<u32>(s->request.data + s->request.length - content);
  if (have > s->putLeft) have = s->putLeft;
  if (have && _fxe_file_write(&s->putFile, content, have) != FX_SUCCESS) {
    Answer(s, "500 ", "HTTP File Write Failed");
    return false;
  }
  s->putLeft -= have;
  s->putStamp = Enet_Now();
  if (s->putLeft == 0) {
    _fxe_file_close(&s->putFile);
    s->putOpen = 0;
    Answer(s, "200 ");
    return false;
  }
  return true;
}

// One more packet of a PUT's content; true while more is to come.
bool PutContinue(NX_HTTP_SERVER* s) {
  NX_PACKET* p = nullptr;
  if (_nx_tcp_socket_receive(&s->socket, &p, NX_NO_WAIT) != NX_SUCCESS || !p) {
    if (Enet_Now() - s->putStamp < kPutWaitMs) return true;
    ++s->timeouts;
    Answer(s, "500 ", "HTTP Receive Timeout");
    return false;
  }
  u32 n = p->nx_packet_length < s->putLeft ? p->nx_packet_length : s->putLeft;
  const bool ok = _fxe_file_write(&s->putFile, p->nx_packet_prepend_ptr, n) == FX_SUCCESS;
  _nx_packet_release(p);
  if (!ok) {
    Answer(s, "500 ", "HTTP File Write Failed");
    return false;
  }
  s->putLeft -= n;
  s->putStamp = Enet_Now();
  if (s->putLeft) return true;
  _fxe_file_close(&s->putFile);
  s->putOpen = 0;
  Answer(s, "200 ");
  return false;
}

void DeleteProcess(NX_HTTP_SERVER* s, const std::string& resource) {
  if (!Authenticated(s, NX_HTTP_SERVER_DELETE_REQUEST, resource)) return;
  if (!Notified(s, NX_HTTP_SERVER_DELETE_REQUEST, resource, true)) return;
  if (_fxe_file_delete(s->media, resource.c_str()) == FX_SUCCESS)
    Send(s, "HTTP/1.0 200 \r\n\r\n");
  else
    Answer(s, "500 ", "HTTP File Delete Failed");
}

// Dispatches a whole request; true when the connection stays for a file or content.
bool Dispatch(NX_HTTP_SERVER* s) {
  const NX_HTTP_REQUEST& r = s->request;
  struct Method {
    const char* word;
    u32 type;
  };
  static const Method kMethods[] = {{"GET ", NX_HTTP_SERVER_GET_REQUEST},
                                    {"POST ", NX_HTTP_SERVER_POST_REQUEST},
                                    {"HEAD ", NX_HTTP_SERVER_HEAD_REQUEST},
                                    {"PUT ", NX_HTTP_SERVER_PUT_REQUEST},
                                    {"DELETE ", NX_HTTP_SERVER_DELETE_REQUEST}};
  u32 type = 0;
  for (const Method& m : kMethods)
    if (r.length >= std::strlen(m.word) && std::memcmp(r.data, m.word, std::strlen(m.word)) == 0) type = m.type;
  if (type == 0) {
    ++s->unknownRequests;
    Answer(s, "501 ", "HTTP Request Not Implemented");
    return false;
  }
  const std::string resource = Resource(r);
  if (resource.empty()) {
    Answer(s, "400 ", "HTTP URL Bad");
    return false;
  }
  switch (type) {
    case NX_HTTP_SERVER_GET_REQUEST: ++s->getRequests; return GetProcess(s, type, resource);
    case NX_HTTP_SERVER_POST_REQUEST: ++s->postRequests; return GetProcess(s, type, resource);
    case NX_HTTP_SERVER_HEAD_REQUEST: ++s->headRequests; return GetProcess(s, type, resource);
    case NX_HTTP_SERVER_PUT_REQUEST: ++s->putRequests; return PutProcess(s, resource);
    default: ++s->deleteRequests; DeleteProcess(s, resource); return false;
  }
}

// Whether the request has all it needs: the header, and a POST's content.
bool RequestComplete(const NX_HTTP_REQUEST& r) {
  const char* end = FindHeaderEnd(r);
  if (!end) return false;
  if (r.length < 5 || std::memcmp(r.data, "POST ", 5) != 0) return true;
  std::string len;
  if (!HeaderField(r, "Content-Length", &len)) return true;
  const u32 want = static_cast<u32>(std::strtoul(len.c_str(), nullptr, 10));
  return static_cast<u32>(r.data + r.length - end) >= want || r.length >= NX_HTTP_REQUEST_MAX;
}

bool Check(NX_HTTP_SERVER* s) { return s && s->id == NX_HTTP_SERVER_ID; }

}  // namespace

u32 _nx_http_server_create(NX_HTTP_SERVER* s, const char* name, NX_IP* ip, FX_MEDIA* media, void*, u32,
                           NX_PACKET_POOL* pool, HttpAuthFn auth, HttpNotifyFn notify) {
  std::memset(s, 0, sizeof *s);
  s->name = name;
  s->ip = ip;
  s->media = media;
  s->pool = pool;
  s->authenticate = auth;
  s->notify = notify;
  s->file.fd = s->putFile.fd = -1;
  const u32 st = _nx_tcp_socket_create(ip, &s->socket, name, 0, 0, 0x80, 8192, nullptr, nullptr);
  if (st != NX_SUCCESS) return st;
  s->id = NX_HTTP_SERVER_ID;
  return NX_SUCCESS;
}

u32 _nx_http_server_start(NX_HTTP_SERVER* s) {
  s->port = Enet_HostPort(80);
  for (NX_HTTP_SERVER*& o : g_listenOwner)
    if (!o || o == s) {
      o = s;
      break;
    }
  const u32 st = _nx_tcp_server_socket_listen(s->ip, s->port, &s->socket, 5, OnListen);
  s->listening = st == NX_SUCCESS;
  return st;
}

u32 _nx_http_server_stop(NX_HTTP_SERVER* s) {
  CloseFiles(s);
  _nx_tcp_socket_disconnect(&s->socket, NX_NO_WAIT);
  _nx_tcp_server_socket_unaccept(&s->socket);
  if (s->listening) _nx_tcp_server_socket_unlisten(s->ip, s->port);
  s->listening = 0;
  for (NX_HTTP_SERVER*& o : g_listenOwner)
    if (o == s) o = nullptr;
  return NX_SUCCESS;
}

u32 _nx_http_server_delete(NX_HTTP_SERVER* s) {
  _nx_http_server_stop(s);
  _nx_tcp_socket_delete(&s->socket);
  s->id = 0;
  return NX_SUCCESS;
}

u32 _nxe_http_server_create(NX_HTTP_SERVER* s, const char* name, NX_IP* ip, FX_MEDIA* media, void* stack,
                            u32 stackSize, NX_PACKET_POOL* pool, HttpAuthFn auth, HttpNotifyFn notify) {
  if (!s || !ip || !pool || s->id == NX_HTTP_SERVER_ID) return NX_HTTP_PTR_ERROR;
  return _nx_http_server_create(s, name, ip, media, stack, stackSize, pool, auth, notify);
}
u32 _nxe_http_server_start(NX_HTTP_SERVER* s) { return Check(s) ? _nx_http_server_start(s) : NX_HTTP_PTR_ERROR; }
u32 _nxe_http_server_stop(NX_HTTP_SERVER* s) { return Check(s) ? _nx_http_server_stop(s) : NX_HTTP_PTR_ERROR; }
u32 _nxe_http_server_delete(NX_HTTP_SERVER* s) { return Check(s) ? _nx_http_server_delete(s) : NX_HTTP_PTR_ERROR; }

void _nx_http_server_thread_entry(NX_HTTP_SERVER* s) {
  if (!Check(s)) return;
  if (!s->listening) {
    _nx_http_server_start(s);
    if (!s->listening) return;
  }
  // An answer still leaving: the connection ends once it is out (or the client left).
  if (s->closing) {
    if (s->socket.unsent && s->socket.state == NX_TCP_ESTABLISHED && !WaitOver(s)) return;
    s->closing = 0;
    _nx_tcp_server_socket_unaccept(&s->socket);
    if (s->socket.state == NX_TCP_CLOSED) _nx_tcp_server_socket_relisten(s->ip, s->port, &s->socket);
    s->waitCount = 0;
    s->connectionPending = 1;
    return;
  }
  // 1. The client went away.
  if (s->socket.state == NX_TCP_CLOSE_WAIT) {
    EndConnection(s);
    return;
  }
  // 2. A file being sent: one packet a pass.
  if (s->fileOpen) {
    u8 buf[kChunk];
    const u32 want = s->fileLeft < kChunk ? s->fileLeft : kChunk;
    u32 got = 0;
    if (want && _fxe_file_read(&s->file, buf, want, &got) == FX_SUCCESS && got) {
      Send(s, buf, got);
      s->fileLeft -= got;
    } else {
      s->fileLeft = 0;
    }
    if (s->fileLeft == 0) EndConnection(s);
    return;
  }
  if (s->putOpen) {
    if (!PutContinue(s)) EndConnection(s);
    return;
  }
  // 3. A connection, and its request.
  if (s->connectionPending && s->socket.acceptedFd < 0 && s->socket.state == NX_TCP_LISTEN_STATE) {
    s->connectionPending = 0;
    if (_nx_tcp_server_socket_accept(&s->socket, NX_NO_WAIT) != NX_IN_PROGRESS) return;
    s->request.length = 0;
    StartWait(s);
    ConnHold_Accept(s->hold, s->waitStamp, Conn_PeerQuietMs(s->socket.acceptedFd), Conn_PeerAgeMs(s->socket.acceptedFd));
  }
  if (s->socket.state != NX_TCP_ESTABLISHED) return;
  NX_PACKET* p = nullptr;
  while (s->request.length < NX_HTTP_REQUEST_MAX && _nx_tcp_socket_receive(&s->socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
    const u32 room = NX_HTTP_REQUEST_MAX - s->request.length;
    const u32 n = p->nx_packet_length < room ? p->nx_packet_length : room;
    std::memcpy(s->request.data + s->request.length, p->nx_packet_prepend_ptr, n);
    s->request.length += n;
    _nx_packet_release(p);
    p = nullptr;
  }
  s->request.data[s->request.length] = 0;
  if (s->request.length == 0) {
    if (RequestOverdue(s)) {
      ++s->timeouts;
      EndConnection(s);
    }
    return;
  }
  // Only requests that start like one of the methods are answered at all.
  if (!std::strchr("GPDHTgpdht", s->request.data[0])) {
    ++s->rejectedConnections;
    EndConnection(s);
    return;
  }
  const bool whole = RequestComplete(s->request);
  // Half a request held past every server's bound ends the connection too.
  const bool halfTooLong = ConnHold_PassCloses(s->hold, !whole, whole, Enet_Now());
  if (!whole) {
    if (s->request.length >= NX_HTTP_REQUEST_MAX || halfTooLong || RequestOverdue(s)) {
      ++s->timeouts;
      EndConnection(s);
    }
    return;
  }
  if (!Dispatch(s)) EndConnection(s);
}

u32 _nx_http_server_param_get(const NX_HTTP_REQUEST* r, u32 index, char* out, u32 size) {
  const char* eol = static_cast<const char*>(std::memchr(r->data, '\r', r->length));
  const char* end = eol ? eol : r->data + r->length;
  const char* q = static_cast<const char*>(std::memchr(r->data, '?', static_cast<size_t>(end - r->data)));
  if (!q || size == 0) return NX_HTTP_ERROR;
  const char* sp = static_cast<const char*>(std::memchr(q, ' ', static_cast<size_t>(end - q)));
  if (sp) end = sp;
  const char* p = q + 1;
  for (u32 i = 0; i < index; ++i) {
    p = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (!p) return NX_HTTP_ERROR;
    ++p;
  }
  const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
  const char* stop = amp ? amp : end;
  const size_t n = static_cast<size_t>(stop - p);
  if (n == 0 || n >= size) return NX_HTTP_ERROR;
  std::memcpy(out, p, n);
  out[n] = 0;
  return NX_SUCCESS;
}

u32 _nx_http_server_query_get(const NX_HTTP_REQUEST* r, const char* name, char* out, u32 size) {
  char param[256];
  for (u32 i = 0; _nx_http_server_param_get(r, i, param, sizeof param) == NX_SUCCESS; ++i) {
    const size_t n = std::strlen(name);
    if (std::strncmp(param, name, n) == 0 && param[n] == '=') {
      std::snprintf(out, size, "%s", param + n + 1);
      return NX_SUCCESS;
    }
  }
  return NX_HTTP_ERROR;
}

u32 _nx_http_server_content_length_get(const NX_HTTP_REQUEST* r) {
  std::string v;
  return HeaderField(*r, "Content-Length", &v) ? static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10)) : 0;
}

u32 _nx_http_server_content_get(const NX_HTTP_REQUEST* r, char* out, u32 size, u32* actual) {
  const char* c = FindHeaderEnd(*r);
  if (!c) return NX_HTTP_ERROR;
  u32 have = static_cast<u32>(r->data + r->length - c);
  const u32 declared = _nx_http_server_content_length_get(r);
  if (have > declared) have = declared;
  if (have > size) have = size;
  std::memcpy(out, c, have);
  *actual = have;
  return NX_SUCCESS;
}
