// CIP objects of the EtherNet/IP adapter and the EPATH parser. Each class keeps
// a fixed table of instances, taken first-free; a service answers one request
// into a reply buffer. Outside input reaches this file only through
// `Epath_Parse` and the services' request data, both bounded by their lengths.
#include "comm/enet/cip.h"

#include <cstring>

namespace {

// Static storage starts at zero, and zero is the free state, since h.used decides whether a record
// is taken. Pointers from Allocate and Find lead straight into these arrays, so a holder sees its
// record wiped as soon as someone frees it or initialises the class again.
IdentityInst g_identity[CIP_PORTS];
MessageRouterInst g_router[CIP_PORTS];
AssemblyInst g_assembly[CIP_ASSEMBLIES];
ConnManagerInst g_manager[CIP_PORTS];
ConnectionInst g_connection[CIP_CONNECTIONS];
ConnCfg g_cfg[CIP_CONNECTIONS];
TcpIpInst g_tcpip[CIP_PORTS];
EnetLinkInst g_link[CIP_PORTS];

// The record is wiped before it is marked used, so nothing of its last owner shows through. It
// comes back with id 0 and ready 0: the caller sets the id and the fields, then calls the class's
// Ready, and until then Check refuses requests to it. Null means the table is full.
template <typename T, u32 N>
T* Allocate(T (&table)[N]) {
  for (T& t : table) {
    if (!t.h.used) {
      t = T{};
      t.h.used = 1;
      return &t;
    }
  }
  return nullptr;
}
// Matches used records whether or not they are ready; Check tells the two apart. Ids are not kept
// unique here, and with duplicates the lowest table slot wins.
template <typename T, u32 N>
T* Find(T (&table)[N], u16 id) {
  for (T& t : table)
    if (t.h.used && t.h.id == id) return &t;
  return nullptr;
}

// CIP sends numbers low byte first, so 0x1234 goes out as 34 12 whatever the host's byte order.
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
// The top byte is widened to u32 before the shift; as a plain int, a value of 0x80 or more would
// be shifted into the sign bit.
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

u32 Status(const CipRequest* req, u8* reply, u8 general) { return Cip_ReplyHeader(reply, req->service, general); }

// The common instance check: 0 when the record may serve, else the reply length.
template <typename T>
u32 Check(const CipRequest* req, u8* reply, T* inst, u8 notReady = CIP_NO_OBJECT) {
  // Instance 0 addresses the class itself, and no class-level service is offered, so it is
  // answered before the lookup result is considered. The order decides the status: a null `inst`
  // with instance 0 gives 0x08, not 0x16.
  if (req->instance == 0) return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
  if (!inst) return Status(req, reply, CIP_NO_OBJECT);
  if (!inst->h.ready) return Status(req, reply, notReady);
  return 0;
}

// A Set_Attribute_Single value of exactly `want` bytes: 0 when it fits, else the reply length.
u32 Exact(const CipRequest* req, u8* reply, u32 want) {
  // Callers run this before they read req->data, so it is also what keeps their copies inside the
  // request.
  if (req->length < want) return Status(req, reply, CIP_NOT_ENOUGH_DATA);
  if (req->length > want) return Status(req, reply, CIP_TOO_MUCH_DATA);
  return 0;
}

// Success reply with `n` bytes of payload. The header takes 4 of the 512 reply bytes, so anything
// beyond 508 is cut off and the reply still says CIP_OK.
u32 Data(const CipRequest* req, u8* reply, const void* data, u32 n) {
  const u32 k = Cip_ReplyHeader(reply, req->service, CIP_OK);
  if (n > CIP_REPLY_MAX - k) n = CIP_REPLY_MAX - k;
  std::memcpy(reply + k, data, n);
  return k + n;
}
u32 Data16(const CipRequest* req, u8* reply, u16 v) {
  u8 b[2];
  Put16(b, v);
  return Data(req, reply, b, 2);
}
u32 Data32(const CipRequest* req, u8* reply, u32 v) {
  u8 b[4];
  Put32(b, v);
  return Data(req, reply, b, 4);
}

// The assembly's size in whole bytes, from the sum of its members' bits: {16, 8, 0, 0} gives 24
// bits and 3 bytes, while a sum of 12 bits rounds down to 1. The buffer behind a.data must hold at
// least this many bytes, because Get and Set copy that much.
u32 AssemblySize(const AssemblyInst& a) {
  u32 bits = 0;
  for (u16 m : a.memberBits) bits += m;
  return bits / 8;
}

}  // namespace

// Bit 7 marks a reply, so service 0x0E is answered as 0x8E. `additionalWords` only fills in the
// count; a caller that passes one must append the status words itself after the 4 bytes.
u32 Cip_ReplyHeader(u8* reply, u8 service, u8 general, u8 additionalWords) {
  reply[0] = static_cast<u8>(service | 0x80);
  reply[1] = 0;
  reply[2] = general;
  reply[3] = additionalWords;
  return 4;
}

// Generates the five table functions of one class, which differ only in record type and table.
// Init and Free both rely on an all-zero record being a free one. Ready and Free accept null, so
// the result of a failed Allocate can be passed on unchecked.
#define CIP_CLASS_DEF(Name, Inst, table)                     \
  void Name##Class_Init() { std::memset(table, 0, sizeof table); } \
  Inst* Name##Inst_Allocate() { return Allocate(table); }    \
  void Name##Inst_Ready(Inst* i) {                           \
    if (i) i->h.ready = 1;                                   \
  }                                                          \
  void Name##Inst_Free(Inst* i) {                            \
    if (i) *i = Inst{};                                      \
  }                                                          \
  Inst* Name##Inst_Find(u16 id) { return Find(table, id); }
CIP_CLASS_DEF(Identity_, IdentityInst, g_identity)
CIP_CLASS_DEF(Message_Router_, MessageRouterInst, g_router)
CIP_CLASS_DEF(Assembly_, AssemblyInst, g_assembly)
CIP_CLASS_DEF(Conn_Manager_, ConnManagerInst, g_manager)
CIP_CLASS_DEF(Connection_, ConnectionInst, g_connection)
CIP_CLASS_DEF(Conn_Cfg_, ConnCfg, g_cfg)
CIP_CLASS_DEF(TcpIp_, TcpIpInst, g_tcpip)
CIP_CLASS_DEF(Enet_Lnk_, EnetLinkInst, g_link)
#undef CIP_CLASS_DEF

// ---------------------------------------------------------------- EPATH

u32 Epath_Parse(const u8* path, EpathResult* out, u32 size) {
  // Clearing first makes the has flags and counts reliable when a segment is absent. On error the
  // segments read so far stay in `out`, so a caller must look at the return value before using it.
  std::memset(out, 0, sizeof *out);
  u32 i = 0;
  CipAppPath* cur = nullptr;
  u16 lastClass = 0;
  bool anyClass = false;
  // Each turn takes one segment, checks its full length against `left` before reading past the
  // first byte, and advances by that length. For example 20 04 24 01 30 03 gives one path with
  // class 4, instance 1 and attribute 3.
  while (i < size) {
    const u8 seg = path[i];
    const u32 left = size - i;
    if (seg < 0x20) {  // port segment
      u32 n;
      const bool extendedLink = (seg & 0x10) != 0, widePort = (seg & 0x0F) == 0x0F;
      if (!extendedLink) {
        n = widePort ? 4 : 2;
        if (n > left) return 1;
        out->linkLength = 1;
        out->link[0] = path[i + n - 1];
        out->portNumber = widePort ? static_cast<u16>(path[i + 1] | path[i + 2] << 8) : static_cast<u16>(seg & 0x0F);
        if (widePort) n = 6;  // port word, link byte, pad
        if (n > left) return 1;
      } else {
        if (left < 2) return 1;
        const u32 linkLen = path[i + 1];
        const u32 head = widePort ? 4 : 2;
        // An odd link length gets a pad byte: with a one-byte port form and a 3-byte link, 2 + 3 =
        // 5 becomes 6. The link is checked against the 16 bytes of out->link as well as the path,
        // since its length byte can say up to 255.
        n = head + linkLen;
        n += n & 1;  // padded to a word
        if (n > left || linkLen > sizeof out->link) return 1;
        out->linkLength = static_cast<u8>(linkLen);
        std::memcpy(out->link, path + i + head, linkLen);
        out->portNumber = widePort ? static_cast<u16>(path[i + 2] | path[i + 3] << 8) : static_cast<u16>(seg & 0x0F);
      }
      out->hasPort = 1;
      i += n;
      continue;
    }
    // Tested ahead of the logical segments because 0x34 lies inside their range and would be
    // refused there as an unsupported type.
    if (seg == 0x34) {  // electronic key: format, 8 key bytes
      if (left < 10) return 1;
      out->hasKey = 1;
      std::memcpy(out->key, path + i + 2, 8);
      i += 10;
      continue;
    }
    if (seg >= 0x20 && seg <= 0x3F) {
      // Logical segments with 8-bit values only.
      if (seg & 0x03) return 1;
      if (left < 2) return 1;
      const u8 type = seg & 0x1C;
      const u8 v = path[i + 1];
      if (type == 0x00) {  // class: a new application path
        // out->app has three entries, so a fourth path is an error rather than an overrun.
        if (out->appCount >= 3) return 1;
        cur = &out->app[out->appCount++];
        cur->cls = v;
        cur->hasClass = 1;
        lastClass = v;
        anyClass = true;
      } else if (type == 0x04 || type == 0x0C) {  // instance or connection point
        // After a value of the same path (or none yet), one without a class before
        // it opens a new path under the previous path's class.
        if (!cur || cur->hasInstance || cur->hasPoint) {
          if (!anyClass || out->appCount >= 3) return 1;
          cur = &out->app[out->appCount++];
          cur->cls = lastClass;
          cur->hasClass = 1;
        }
        if (type == 0x04) {
          cur->instance = v;
          cur->hasInstance = 1;
        } else {
          cur->point = v;
          cur->hasPoint = 1;
        }
      } else if (type == 0x10) {  // attribute, after an instance
        // Refused after a connection point as well, since a point does not set hasInstance.
        if (!cur || !cur->hasInstance || cur->hasAttribute) return 1;
        cur->attribute = v;
        cur->hasAttribute = 1;
      } else {
        return 1;  // member, service and the rest
      }
      i += 2;
      continue;
    }
    // Segment bytes from 0x40 up end the parse with an error, because their length is not known
    // here and the next segment could not be found.
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- services

u32 Identity_Service(const CipRequest* req, u8* reply) {
  IdentityInst* id = Identity_Inst_Find(req->instance);
  if (const u32 n = Check(req, reply, id)) return n;
  if (req->service == CIP_RESET) {
    // A request without data counts as reset type 0. The hook is optional, and the answer is
    // success without one. It runs before the reply is built, so it has to return for the
    // requester to get an answer.
    if (id->reset) id->reset(req->length ? req->data[0] : 0);
    return Status(req, reply, CIP_OK);
  }
  if (req->service != CIP_GET_ATTRIBUTE_SINGLE) return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
  switch (req->attribute) {
    case 1: return Data16(req, reply, id->vendorId);
    case 2: return Data16(req, reply, id->deviceType);
    case 3: return Data16(req, reply, id->productCode);
    case 4: {
      const u8 r[2] = {id->major, id->minor};
      return Data(req, reply, r, 2);
    }
    case 5: return Data16(req, reply, id->status);
    case 6: return Data32(req, reply, id->serial);
    // The name's characters alone: scanners that read it as a short string see
    // the first character as its length, as the adapter has always answered.
    case 7: return Data(req, reply, id->name, id->name ? static_cast<u32>(std::strlen(id->name)) : 0);
    default: return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
  }
}

// Reached when a request names the router object itself. It offers no services, so the check only
// decides which refusal is sent; forwarding to other classes is done by Message_Router_Route.
u32 Message_Router_Service(const CipRequest* req, u8* reply) {
  if (const u32 n = Check(req, reply, Message_Router_Inst_Find(req->instance))) return n;
  return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
}

// A null `fn` marks a free entry, so `fn` must not be null or the slot stays free. The same class
// may be installed twice without complaint, but Route then keeps using the earlier entry.
u32 Message_Router_Class_Install(MessageRouterInst* router, u16 cls, CipServiceFn fn) {
  for (auto& e : router->table) {
    if (!e.fn) {
      e.cls = cls;
      e.fn = fn;
      return 0;
    }
  }
  return 1;
}

// A null router is treated like one with an empty table, so callers need not test for it.
u32 Message_Router_Route(const MessageRouterInst* router, const CipRequest* req, u8* reply) {
  if (router) {
    for (const auto& e : router->table)
      if (e.fn && e.cls == req->cls) return e.fn(req, reply);
  }
  return Status(req, reply, CIP_NO_OBJECT);
}

u32 Assembly_Service(const CipRequest* req, u8* reply) {
  AssemblyInst* a = Assembly_Inst_Find(req->instance);
  if (const u32 n = Check(req, reply, a)) return n;
  const u32 size = AssemblySize(*a);
  if (req->service == CIP_GET_ATTRIBUTE_SINGLE) {
    if (req->attribute != 3) return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
    return Data(req, reply, a->data, size);
  }
  if (req->service == CIP_SET_ATTRIBUTE_SINGLE) {
    if (req->attribute != 3) return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
    // The request must match the assembly's size exactly, so a write replaces the whole image or
    // changes nothing. The bytes go straight into the buffer the assembly's owner supplied.
    if (const u32 n = Exact(req, reply, size)) return n;
    std::memcpy(a->data, req->data, size);
    return Status(req, reply, CIP_OK);
  }
  return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
}

// Open and Close go straight to the encapsulation's handlers, and their reply length is returned
// unchanged.
u32 Conn_Manager_Service(const CipRequest* req, u8* reply) {
  if (req->service != CIP_FORWARD_OPEN && req->service != CIP_FORWARD_CLOSE)
    return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
  return req->service == CIP_FORWARD_OPEN ? Eip_ForwardOpen(req, reply) : Eip_ForwardClose(req, reply);
}

namespace {

// Numbers go out low byte first through Data16 and Data32, and single bytes are copied as they
// are. The path attributes 14 and 16 are capped at the 16 bytes the record stores, while 13 and 15
// report the length field uncapped.
u32 ConnectionGet(const CipRequest* req, u8* reply, const ConnectionInst& c) {
  switch (req->attribute) {
    case 1: return Data(req, reply, &c.state, 1);
    case 2: return Data(req, reply, &c.instanceType, 1);
    case 3: return Data(req, reply, &c.transport, 1);
    case 4: return Data16(req, reply, c.producedCid);
    case 5: return Data16(req, reply, c.consumedCid);
    case 6: return Data(req, reply, &c.initialComm, 1);
    case 7: return Data16(req, reply, c.producedSize);
    case 8: return Data16(req, reply, c.consumedSize);
    case 9: return Data16(req, reply, c.expectedRate);
    case 10: return Data32(req, reply, c.cipProducedId);
    case 11: return Data32(req, reply, c.cipConsumedId);
    case 12: return Data(req, reply, &c.watchdogAction, 1);
    case 13: return Data16(req, reply, c.producedPathLength);
    case 14: return Data(req, reply, c.producedPath, c.producedPathLength > 16 ? 16 : c.producedPathLength);
    case 15: return Data16(req, reply, c.consumedPathLength);
    case 16: return Data(req, reply, c.consumedPath, c.consumedPathLength > 16 ? 16 : c.consumedPathLength);
    case 17: return Data16(req, reply, c.inhibitTime);
    default: return Status(req, reply, CIP_INVALID_VALUE);
  }
}

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// Works in three stages: may this attribute be written in the present state, is the data exactly
// the right size, then store. A refusal at either of the first two leaves the record untouched,
// and a state conflict is reported ahead of a wrong length.
u32 ConnectionSet(const CipRequest* req, u8* reply, ConnectionInst& c) {
  const u8 a = static_cast<u8>(req->attribute);
  // The range test uses the full 16-bit attribute and not the narrowed `a`; otherwise 0x0109 would
  // pass as attribute 9.
  if (req->attribute == 0 || req->attribute > 17) return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
  if (c.instanceType == 0) {  // explicit
    // An explicit connection lets only its expected rate and watchdog action be changed, and only
    // while established or in deferred delete.
    if ((a != 9 && a != 12) || (c.state != 3 && c.state != 5)) return Status(req, reply, CIP_STATE_CONFLICT);
  } else {
    const bool configuring = c.state == 1;
    const bool running = c.state == 1 || c.state == 3 || c.state == 4;
    // For I/O connections, attributes that fall to the default (4, 5, 10, 11 and 17) may be
    // written in any state. 9 and 12 also stay open after a timeout, while the ones in the middle
    // group are fixed once configuring ends.
    switch (a) {
      case 1: case 2: case 13: case 15: return Status(req, reply, CIP_STATE_CONFLICT);
      case 3: case 6: case 7: case 8: case 14: case 16:
        if (!configuring) return Status(req, reply, CIP_STATE_CONFLICT);
        break;
      case 9: case 12:
        if (!running) return Status(req, reply, CIP_STATE_CONFLICT);
        break;
      default: break;
    }
  }
  u32 want = 2;
  if (a == 3 || a == 6 || a == 12) want = 1;
  if (a == 10 || a == 11) want = 4;
  // The path must have the length the record already states, capped at the array: with
  // producedPathLength 6, exactly 6 bytes are taken. The same `want` bounds the memcpy below.
  if (a == 14) want = c.producedPathLength > 16 ? 16 : c.producedPathLength;
  if (a == 16) want = c.consumedPathLength > 16 ? 16 : c.consumedPathLength;
  if (const u32 n = Exact(req, reply, want)) return n;
  const u8* d = req->data;
  switch (a) {
    case 3: c.transport = d[0]; break;
    case 4: c.producedCid = Le16(d); break;
    case 5: c.consumedCid = Le16(d); break;
    case 6: c.initialComm = d[0]; break;
    case 7: c.producedSize = Le16(d); break;
    case 8: c.consumedSize = Le16(d); break;
    case 9: c.expectedRate = Le16(d); break;
    case 10: c.cipProducedId = Get32(d); break;
    case 11: c.cipConsumedId = Get32(d); break;
    case 12: c.watchdogAction = d[0]; break;
    case 14: std::memcpy(c.producedPath, d, want); break;
    case 16: std::memcpy(c.consumedPath, d, want); break;
    case 17: c.inhibitTime = Le16(d); break;
    default: break;
  }
  return Status(req, reply, CIP_OK);
}

}  // namespace

u32 Connection_Service(const CipRequest* req, u8* reply) {
  ConnectionInst* c = Connection_Inst_Find(req->instance);
  if (const u32 n = Check(req, reply, c)) return n;
  if (req->service == CIP_GET_ATTRIBUTE_SINGLE) return ConnectionGet(req, reply, *c);
  if (req->service == CIP_SET_ATTRIBUTE_SINGLE) return ConnectionSet(req, reply, *c);
  return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
}

// Configuration records are used internally and offer nothing to the network, so the refusal does
// not even look up the instance.
u32 Conn_Cfg_Service(const CipRequest* req, u8* reply) { return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED); }

u32 TcpIp_Service(const CipRequest* req, u8* reply) {
  TcpIpInst* t = TcpIp_Inst_Find(req->instance);
  if (const u32 n = Check(req, reply, t)) return n;
  if (req->service == CIP_GET_ATTRIBUTE_SINGLE) {
    switch (req->attribute) {
      case 1: return Data32(req, reply, t->status);
      case 2: return Data32(req, reply, t->capability);
      case 4: {
        // The reply is a 2-byte count of path words followed by the 4 stored path bytes.
        u8 b[6];
        Put16(b, t->pathWords);
        std::memcpy(b + 2, t->path, 4);
        return Data(req, reply, b, 6);
      }
      default: return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
    }
  }
  if (req->service == CIP_SET_ATTRIBUTE_SINGLE) {
    if (req->attribute != 3) return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
    if (const u32 n = Exact(req, reply, 4)) return n;
    t->control = Get32(req->data);
    return Status(req, reply, CIP_OK);
  }
  return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
}

u32 Enet_Lnk_Service(const CipRequest* req, u8* reply) {
  EnetLinkInst* l = Enet_Lnk_Inst_Find(req->instance);
  if (const u32 n = Check(req, reply, l)) return n;
  if (req->service != CIP_GET_ATTRIBUTE_SINGLE) return Status(req, reply, CIP_SERVICE_NOT_SUPPORTED);
  switch (req->attribute) {
    case 1: return Data32(req, reply, l->speed);
    case 2: return Data32(req, reply, l->flags);
    case 3: return Data(req, reply, l->mac, 6);
    default: return Status(req, reply, CIP_ATTR_NOT_SUPPORTED);
  }
}

u32 Conn_Put_Data(ConnectionInst* c, const MessageRouterInst* router, u32 port, const u8* msg, u32 n, u8* reply) {
  // Taken before any check so that even a refusal echoes the service; an empty message is answered
  // as service 0.
  const u8 service = n ? msg[0] : 0;
  if (!c || (c->state != 3 && c->state != 5)) return Cip_ReplyHeader(reply, service, CIP_STATE_CONFLICT);
  // The length test comes first, so msg[1] is read only when it exists. For 0E 03 20 04 24 01 30
  // 03 the path is 3 words: 2 + 6 = 8 bytes equals n, which leaves no request data.
  if (n < 2 || 2u + 2u * msg[1] > n) return Cip_ReplyHeader(reply, service, CIP_NOT_ENOUGH_DATA);
  const u32 pathBytes = 2u * msg[1];
  EpathResult p;
  // A path that parses but holds only a port or key names no object, so it is refused with the
  // same status.
  if (Epath_Parse(msg + 2, &p, pathBytes) != 0 || p.appCount == 0) return Cip_ReplyHeader(reply, service, CIP_PATH_SEGMENT);
  CipRequest req{};
  req.service = service;
  // Only the first application path is used. An instance missing from the path stays 0, which the
  // services using Check answer as an unsupported service. req.data points into `msg`, so a
  // service must copy whatever it wants to keep.
  req.cls = p.app[0].cls;
  req.instance = p.app[0].instance;
  req.attribute = p.app[0].attribute;
  req.data = msg + 2 + pathBytes;
  req.length = n - 2 - pathBytes;
  req.port = port;
  return Message_Router_Route(router, &req, reply);
}
