// TCP/IP services of the embedded RTOS's network stack over Linux sockets:
// packet pools, the four IP instances (eth0, eth1, mlan0, uap0), non-blocking
// TCP and UDP sockets bound to their interface, and `EnetThread`, the poller the
// Ethernet step calls once per pass that turns kernel events into socket states
// and callbacks. Names and status codes are the stack's own. Nothing blocks.
//
// On the development host the controller runs in the machine's own network
// namespace: there it reads interfaces but never changes them (address, route,
// ARP and MAC requests fail with NX_NOT_SUCCESSFUL); inside a namespace of its
// own (CONTROLLER_NETNS=1 in the environment) it drives them as on the board.
#pragma once
#include "core/types.h"

constexpr u32 NX_SUCCESS = 0x00;
constexpr u32 NX_NO_PACKET = 0x01;
constexpr u32 NX_NO_RESPONSE = 0x08;
constexpr u32 NX_INVALID_PACKET = 0x12;
constexpr u32 NX_ALREADY_BOUND = 0x22;
constexpr u32 NX_NOT_BOUND = 0x24;
constexpr u32 NX_NOT_CLOSED = 0x35;
constexpr u32 NX_NOT_LISTEN_STATE = 0x36;
constexpr u32 NX_IN_PROGRESS = 0x37;
constexpr u32 NX_NOT_CONNECTED = 0x38;
constexpr u32 NX_TX_QUEUE_DEPTH = 0x39;  // not writable now
constexpr u32 NX_NOT_SUCCESSFUL = 0x43;
constexpr u32 NX_IP_ADDRESS_ERROR = 0x4A;  // the interface refused the netmask

constexpr u32 NX_NO_WAIT = 0;
constexpr u32 NX_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr u32 NX_ANY_PORT = 0;

// TCP socket states.
constexpr u32 NX_TCP_CLOSED = 1;
constexpr u32 NX_TCP_LISTEN_STATE = 2;
constexpr u32 NX_TCP_SYN_SENT = 3;
constexpr u32 NX_TCP_ESTABLISHED = 5;
constexpr u32 NX_TCP_CLOSE_WAIT = 6;

// Link queries of `_nx_ip_driver_direct_command`.
constexpr u32 NX_LINK_GET_SPEED = 11;
constexpr u32 NX_LINK_GET_DUPLEX_TYPE = 12;
constexpr u32 NX_LINK_GET_RX_COUNT = 14;
constexpr u32 NX_LINK_GET_TX_COUNT = 15;

constexpr u32 NX_PACKET_ALLOCATED = 0xAAAAAAAAu;
constexpr u32 NX_PACKET_FREE = 0xFFFFFFFFu;
constexpr int NX_MAX_CONN = 660;
constexpr int NX_MAX_MULTICAST = 7;
constexpr u32 NX_RECEIVE_MAX = 1500;

struct NX_PACKET_POOL;

struct NX_PACKET {
  NX_PACKET_POOL* nx_packet_pool_owner;
  NX_PACKET* nx_packet_queue_next;  // chain field, cleared on release
  u32 nx_packet_state;              // NX_PACKET_ALLOCATED / NX_PACKET_FREE
  NX_PACKET* nx_packet_pool_next;   // the packet that follows in memory
  NX_PACKET* nx_packet_next;        // chain field, cleared on release
  u32 nx_packet_length;
  u8* nx_packet_data_start;
  u8* nx_packet_data_end;           // data start + payload size
  u8* nx_packet_prepend_ptr;        // first byte of the data
  u8* nx_packet_append_ptr;         // byte after the data
};

struct NX_PACKET_POOL {
  const char* nx_packet_pool_name;
  u32 nx_packet_pool_available;
  u32 nx_packet_pool_total;
  u8* nx_packet_pool_start;
  u32 nx_packet_pool_size;
  u32 nx_packet_pool_payload_size;
  NX_PACKET* nx_packet_pool_search;  // no free packet lies before this one
  // Statistics: allocations that found the pool empty (and of those, the ones
  // that asked to wait), releases of a packet that was not allocated.
  u32 nx_packet_pool_empty_requests;
  u32 nx_packet_pool_empty_suspensions;
  u32 nx_packet_pool_invalid_releases;
};

struct NX_IP {
  u32 instance;           // 0 eth0, 1 eth1, 2 mlan0, 3 uap0
  char ifname[16];
  u32 address;            // host order
  u32 netmask;
  u32 network;
  u32 gateway;
  u8 clearFlag1, clearFlag2;  // control clearing of the address
  u32 packetsSent;
  u32 packetsReceived;
  // ping
  u32 pingTarget;
  int pingFd;             // raw ICMP descriptor, -1 none
  u8 pingPending;
  u32 pingSent;           // tick of the request
  u32 pingElapsed;
  u16 pingId;
  u32 pingRequests, pingReplies;
  // multicast
  u32 multicastCount;
  u32 multicastGroups[NX_MAX_MULTICAST];
  NX_PACKET_POOL* defaultPool;
  u8 linkUp;
  u32 linkStatus;         // speed code (0 10, 1 100, 2 1000 Mbit/s) + 0x100 full duplex
  u32 linkStamp;          // tick when the link came up (0: speed not read yet)
  u8 linkRereadDone;
  u8 netmaskError;
  // The interface flags as last read: while passes run they are read again at
  // most once a second, not on every query.
  u8 flagsRead, flagsRunning;
  u32 flagsStamp;         // tick of that read
  // The address and netmask as last read, the same way: every Ethernet step asks
  // for them; a set through here forgets them.
  u8 addressRead;
  u32 addressStamp;       // tick of that read
  // An address set while the interface did not exist yet (a cable or adapter that
  // comes later): applied once the interface appears, looked for once a second.
  u8 wantPending;
  u32 wantAddress, wantNetmask;
  u32 wantStamp;          // tick of the last look
};

struct NX_TCP_SOCKET;
using NxTcpCallback = void (*)(NX_TCP_SOCKET*);
using NxListenCallback = void (*)(NX_TCP_SOCKET*, u32 port);

struct NX_TCP_SOCKET {
  int fd;                 // -1 closed
  const char* name;
  u32 role;               // 1 client or connected, 0 server
  u32 port;
  u32 writable;
  u32 peerAddress;        // host order; on a listening socket: a connection waits
  u32 peerPort;
  u32 mss;
  u32 state;
  u32 window;
  NX_IP* ip;
  u32 tos, ttl, fragment;
  u32 dataWaiting;        // the poller saw data to receive; a receive clears it
  u32 transmitStatus;     // 0 writable, 2 blocked
  u32 bound;
  u32 listenMarker;       // 16 while registered as listening
  NxTcpCallback urgentCallback;
  NxTcpCallback disconnectCallback;
  NxTcpCallback receiveNotify;
  NxListenCallback listenCallback;
  int acceptedFd;         // -1 none
  NX_PACKET* unsent;      // the part of a packet one send did not take
  NX_PACKET* held;        // received by the poller's batched receives, not yet taken
  // At least what the kernel holds unsent or unacknowledged: what it held when last
  // asked plus what was sent since (comm/enet's send bound asks only near the bound).
  u32 queuedAtMost;
  // A listening record that takes no connection now (its server's rule holds it
  // back): the waiting client stays in the listen queue and the descriptor is not
  // watched for it, so a full server does not wake every pass.
  u8 listenHeld;
};

struct NX_UDP_SOCKET {
  int fd;
  const char* name;
  u32 port;
  NX_IP* ip;
  u32 tos, ttl, fragment;
  u32 queueMax;
  u32 bound;
  u8 deviceBound;         // tied to its interface, or its groups sent out of it (it may appear later)
  u8 portPending;         // its port waits for the interface to exist (tried again once a second)
  u32 tieStamp;           // when that was last tried (ticks)
};

extern NX_TCP_SOCKET* ConnSock[NX_MAX_CONN];

// Packets.
u32 _nx_packet_pool_create(NX_PACKET_POOL* pool, const char* name, u32 payloadSize, void* memory, u32 memorySize);
u32 _nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** packet, u32 type, u32 wait);
u32 _nx_packet_release(NX_PACKET* packet);
u32 _nx_packet_data_append(NX_PACKET* packet, const void* data, u32 size, NX_PACKET_POOL* pool, u32 wait);
u32 _nx_packet_copy(NX_PACKET* packet, NX_PACKET** out, NX_PACKET_POOL* pool, u32 wait);

// IP instances.
u32 _nx_system_initialize();
u32 _nx_ip_create(NX_IP* ip, const char* ifname, u32 address, u32 netmask, NX_PACKET_POOL* pool, void* driver = nullptr,
                  void* stack = nullptr, u32 stackSize = 0, u32 priority = 0);
u32 _nx_ip_address_set(NX_IP* ip, u32 address, u32 netmask);
u32 _nx_ip_address_get(NX_IP* ip, u32* address = nullptr, u32* netmask = nullptr);
u32 _nx_ip_gateway_address_set(NX_IP* ip, u32 gateway);
u32 _nx_ip_driver_direct_command(NX_IP* ip, u32 command, u32* out);
u32 _nx_arp_dynamic_entry_set(NX_IP* ip, u32 address, u32 macHigh, u32 macLow);
u32 _nx_icmp_enable(NX_IP* ip);
u32 _nx_icmp_ping(NX_IP* ip, u32 address, const void* data, u32 size, NX_PACKET** reply, u32 waitMs);
u32 _nx_igmp_multicast_join(NX_IP* ip, u32 group, int descriptor);
u32 _nx_igmp_multicast_leave(NX_IP* ip, u32 group, int descriptor);
u32 _nx_arp_enable(NX_IP* ip, void* cache = nullptr, u32 size = 0);
u32 _nx_igmp_enable(NX_IP* ip);
u32 _nx_udp_enable(NX_IP* ip);
u32 _nx_tcp_enable(NX_IP* ip);
u32 _nx_tcp_socket_transmit_configure(NX_TCP_SOCKET* socket, u32 depth, u32 timeout, u32 retries, u32 shift);
void Etn_IrqInit();
void* Etn_Driver(void* arg);
void Etn_GetMacId();
void Etn_SetMacId(const u8* mac, int port);
// Removes the address and brings the interface down.
void PortDisable(const char* ifname);

// TCP.
// The kernel's queue of connections a listening socket holds before they are
// accepted. While it is full a new client's SYN is dropped and retried after 1 s,
// 3 s, 7 s: a queue of clients that say nothing would keep a fresh one out for
// seconds however fast the servers pass them through, so it is long.
constexpr int NX_LISTEN_QUEUE = 256;
u32 _nx_tcp_socket_create(NX_IP* ip, NX_TCP_SOCKET* socket, const char* name, u32 tos, u32 fragment, u32 ttl,
                          u32 window, NxTcpCallback urgent, NxTcpCallback disconnect);
u32 _nx_tcp_client_socket_bind(NX_TCP_SOCKET* socket, u32 port, u32 wait);
u32 _nx_tcp_client_socket_unbind(NX_TCP_SOCKET* socket);
u32 _nx_tcp_client_socket_connect(NX_TCP_SOCKET* socket, u32 address, u32 port, u32 wait);
u32 _nx_tcp_server_socket_listen(NX_IP* ip, u32 port, NX_TCP_SOCKET* socket, u32 queue, NxListenCallback listen);
u32 _nx_tcp_server_socket_relisten(NX_IP* ip, u32 port, NX_TCP_SOCKET* socket);
u32 _nx_tcp_server_socket_accept(NX_TCP_SOCKET* socket, u32 wait);
u32 _nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* socket);
u32 _nx_tcp_server_socket_unlisten(NX_IP* ip, u32 port);
u32 _nx_tcp_socket_delete(NX_TCP_SOCKET* socket);
u32 _nx_tcp_socket_disconnect(NX_TCP_SOCKET* socket, u32 wait);
u32 _nx_tcp_socket_send(NX_TCP_SOCKET* socket, NX_PACKET* packet, u32 wait);
// As _nx_tcp_socket_send, for a small answer on a connection whose queue its
// server bounds: it may be queued to leave with the pass's other socket calls
// (platform/iobatch.h) at the poller's submit or the pass end, after the answers
// queued before it; a send that fails or goes out short there ends the connection.
u32 Nx_TcpSendQueued(NX_TCP_SOCKET* socket, NX_PACKET* packet);
u32 _nx_tcp_socket_receive(NX_TCP_SOCKET* socket, NX_PACKET** packet, u32 wait);
u32 _nx_tcp_socket_receive_notify(NX_TCP_SOCKET* socket, NxTcpCallback callback);

// UDP.
u32 _nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* socket, const char* name, u32 tos, u32 fragment, u32 ttl,
                          u32 queueMax);
u32 _nx_udp_socket_bind(NX_UDP_SOCKET* socket, u32 port, u32 wait);
u32 _nx_udp_socket_unbind(NX_UDP_SOCKET* socket);
u32 _nx_udp_socket_delete(NX_UDP_SOCKET* socket);
u32 _nx_udp_socket_send(NX_UDP_SOCKET* socket, NX_PACKET* packet, u32 address, u32 port);
u32 _nx_udp_socket_receive(NX_UDP_SOCKET* socket, NX_PACKET** packet, u32 wait);
u32 _nx_udp_socket_receive_port_detail(NX_UDP_SOCKET* socket, NX_PACKET** packet, u32* address, u32* port);

// One pass of the socket poller.
void EnetThread();
// Waits until a descriptor of the poller's last look has something to report, at
// most `ns` nanoseconds; not at all when a server said it holds an answer for the
// next pass (Enet_AnswerDue) since the last wait, or a due time falls sooner.
void Enet_WaitInput(i64 ns);
// A server holds an answer (or work) that the next pass sends: the wait at the end
// of this pass is skipped.
void Enet_AnswerDue();
// A server sent an answer to a client: the pass-end waits of the next few hundred
// microseconds are not made (its next request comes soon).
void Enet_Answered();
// Something falls due in `ms` milliseconds (a cyclic production): the wait at the
// end of this pass ends by then.
void Enet_DueIn(u32 ms);
// The pass-end wait in nanoseconds that `ns` becomes after the above (test use;
// Enet_WaitInput takes and clears them).
i64 Enet_WaitBound(i64 ns);

// An echo reply for `id` from `from` in a raw IPv4 datagram (outside input).
bool Nx_IsEchoReply(const u8* datagram, size_t size, u32 from, u16 id);
// Whether an echo request may go to `address` from the instance (not to its
// subnet's network or broadcast address, a broadcast or a multicast group).
bool Nx_PingAllowed(const NX_IP* ip, u32 address);
// Whether interfaces may be driven (on the host: only inside a network namespace of our own).
bool Nx_MayConfigure();
// Test hook: the tick the ping wait and the link re-read use (FPGA_GetFrt by default).
void Nx_SetTickSource(u32 (*tick)());
