// CIP objects of the EtherNet/IP adapter: the instance tables of Identity,
// Message Router, Assembly, Connection Manager, Connection, connection
// configuration, TCP/IP Interface and Ethernet Link, their services, and the
// EPATH parser every explicit request and connection path goes through.
// Bytes in, bytes out: nothing here touches a socket or a clock.
#pragma once
#include "core/types.h"

// General status codes of a CIP reply.
constexpr u8 CIP_OK = 0x00, CIP_CONN_FAILURE = 0x01, CIP_RESOURCE = 0x02, CIP_PATH_SEGMENT = 0x04,
             CIP_SERVICE_NOT_SUPPORTED = 0x08, CIP_INVALID_VALUE = 0x09, CIP_STATE_CONFLICT = 0x0C,
             CIP_NOT_ENOUGH_DATA = 0x13, CIP_ATTR_NOT_SUPPORTED = 0x14, CIP_TOO_MUCH_DATA = 0x15,
             CIP_NO_OBJECT = 0x16;
// Services.
constexpr u8 CIP_GET_ATTRIBUTE_SINGLE = 0x0E, CIP_SET_ATTRIBUTE_SINGLE = 0x10, CIP_RESET = 0x05,
             CIP_FORWARD_CLOSE = 0x4E, CIP_FORWARD_OPEN = 0x54;
// Classes.
constexpr u16 CIP_IDENTITY = 0x01, CIP_MESSAGE_ROUTER = 0x02, CIP_ASSEMBLY = 0x04, CIP_CONNECTION = 0x05,
              CIP_CONN_MANAGER = 0x06, CIP_TCPIP = 0xF5, CIP_ENET_LINK = 0xF6;

constexpr u32 CIP_PORTS = 4;         // Identity, Router, Manager, TCP/IP, Link instances
constexpr u32 CIP_ASSEMBLIES = 4;    // two per port: the records serve two ports
constexpr u32 CIP_CONNECTIONS = 8;   // Connection instances and configurations, shared
constexpr u32 CIP_PATH_MAX = 32;     // bytes of a connection path (16 words)
// The vendor id the Identity object reports. No vendor number is assigned to this
// maker; 0xFFFF is kept free of every assigned one, so a scanner never takes the
// controller for another maker's device.
constexpr u16 CIP_VENDOR_ID = 0xFFFF;
constexpr u16 CIP_PRODUCT_CODE = 20;

// One application path of an EPATH: class, instance, connection point, attribute.
struct CipAppPath {
  u16 cls, instance, point, attribute;
  u8 hasClass, hasInstance, hasPoint, hasAttribute;
};
struct EpathResult {
  u8 hasPort;
  u16 portNumber;
  u8 linkLength;
  u8 link[16];
  u8 hasKey;
  u8 key[8];
  u8 appCount;
  CipAppPath app[3];
};
// Parses `size` bytes of path; 0 success, 1 error.
u32 Epath_Parse(const u8* path, EpathResult* out, u32 size);

struct CipRequest {
  u8 service;
  u16 cls, instance, attribute;
  u32 length;      // request data
  const u8* data;
  u32 port;        // the adapter port the request came in on
};
// A service writes its reply (4-byte header first) into `reply`, which has room
// for CIP_REPLY_MAX bytes, and returns its length.
constexpr u32 CIP_REPLY_MAX = 512;
using CipServiceFn = u32 (*)(const CipRequest* req, u8* reply);

// Writes the 4-byte reply header; returns 4.
u32 Cip_ReplyHeader(u8* reply, u8 service, u8 general, u8 additionalWords = 0);

struct CipInstanceHead {
  u8 used, ready;
  u16 id;
};

struct IdentityInst {
  CipInstanceHead h;
  u16 vendorId, deviceType, productCode;
  u8 major, minor;
  u16 status;
  u32 serial;
  const char* name;
  void (*reset)(u8 type);
};
struct MessageRouterInst {
  CipInstanceHead h;
  struct Entry {
    u16 cls;
    CipServiceFn fn;
  } table[8];
};
struct AssemblyInst {
  CipInstanceHead h;
  u16 memberBits[4];
  u8* data;
};
struct ConnectionInst {
  CipInstanceHead h;
  u8 state;          // 1 configuring, 3 established, 4 timed out, 5 deferred delete
  u8 instanceType;   // 0 explicit, 1 I/O
  u8 transport;      // transport class and trigger
  u16 producedCid, consumedCid;
  u8 initialComm;
  u16 producedSize, consumedSize;
  u16 expectedRate;  // ms
  u32 cipProducedId, cipConsumedId;
  u8 watchdogAction;
  u16 producedPathLength;
  u8 producedPath[16];
  u16 consumedPathLength;
  u8 consumedPath[16];
  u16 inhibitTime;
  u16 expectedSeq;   // class 3: the sequence count the next message carries
};
// The parsed Forward Open.
struct ConnCfg {
  CipInstanceHead h;
  u8 priorityTick, timeoutTicks;
  u32 otConnId, toConnId;
  u16 serial, vendor;
  u32 originatorSerial;
  u8 multiplier;
  u32 otRpi, toRpi;
  u16 otParams, toParams;
  u8 transport;
  u8 pathWords;
  u8 path[CIP_PATH_MAX];
  u8 port;
  u8 general;
  u16 extended;
};
struct ConnManagerInst {
  CipInstanceHead h;
  ConnCfg* cfg[CIP_CONNECTIONS];
};
struct TcpIpInst {
  CipInstanceHead h;
  u32 status, capability, control;
  u16 pathWords;
  u8 path[4];
};
struct EnetLinkInst {
  CipInstanceHead h;
  u32 speed, flags;
  u8 mac[6];
};

#define CIP_CLASS_DECL(Name, Inst)  \
  void Name##Class_Init();          \
  Inst* Name##Inst_Allocate();      \
  void Name##Inst_Ready(Inst* i);   \
  void Name##Inst_Free(Inst* i);    \
  Inst* Name##Inst_Find(u16 id);    \
  u32 Name##Service(const CipRequest* req, u8* reply);
CIP_CLASS_DECL(Identity_, IdentityInst)
CIP_CLASS_DECL(Message_Router_, MessageRouterInst)
CIP_CLASS_DECL(Assembly_, AssemblyInst)
CIP_CLASS_DECL(Conn_Manager_, ConnManagerInst)
CIP_CLASS_DECL(Connection_, ConnectionInst)
CIP_CLASS_DECL(Conn_Cfg_, ConnCfg)
CIP_CLASS_DECL(TcpIp_, TcpIpInst)
CIP_CLASS_DECL(Enet_Lnk_, EnetLinkInst)
#undef CIP_CLASS_DECL

// Puts a class in the router's first free entry; 1 when all 8 are taken.
u32 Message_Router_Class_Install(MessageRouterInst* router, u16 cls, CipServiceFn fn);
// Hands a parsed request to the class's service; a class without one gives 0x16.
u32 Message_Router_Route(const MessageRouterInst* router, const CipRequest* req, u8* reply);
// A connected explicit message {service, path words, path, data} on connection `c`.
u32 Conn_Put_Data(ConnectionInst* c, const MessageRouterInst* router, u32 port, const u8* msg, u32 n, u8* reply);

// The Connection Manager's Forward Open and Close live with the encapsulation.
u32 Eip_ForwardOpen(const CipRequest* req, u8* reply);
u32 Eip_ForwardClose(const CipRequest* req, u8* reply);
