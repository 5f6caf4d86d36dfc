// Simulated CAN bus: controllers and tools on one host share a bus without a
// daemon. A bus is a folder; every node on it (a controller's interface whose
// link is up, or a tool) owns one Unix datagram socket in that folder, named
// "<bitrate>.<pid>.<tag>". A frame is sent to every other node's socket.
//
// What the bus models, because the CAN driver and the protocols rely on it:
// - acknowledgement: a frame counts as sent once at least one other node at the
//   same bit rate took it; a lone node's frame stays pending (retransmitted on
//   every later call) and its transmit error counter climbs by 8 per attempt to
//   error warning (96) and error passive (128), each reported by an error frame;
// - bit errors: a node whose bit rate differs from another node's on the bus
//   cannot send; its counter climbs by 8 per attempt to bus-off (above 255),
//   reported by an error frame, after which the socket is dead until the link
//   is taken down and up again;
// - flow: a receiver whose socket queue is full holds the frame back (the bus is
//   busy), so nothing is lost between fast senders and slow readers; at most 10
//   frames wait in a node (the interface's transmit queue), then a write fails
//   with ENOBUFS;
// - link state: a controller interface is down until "ip link set ... up" with
//   a bit rate set; writes on a down link fail with ENETDOWN.
//
// Frames on the bus and through Read/Write are the 16-byte SocketCAN frame:
// identifier word (flags 0x80000000 extended, 0x40000000 remote, 0x20000000
// error) little-endian, length byte, 3 pad bytes, 8 data bytes.
#pragma once
#include <sys/types.h>

#include <array>
#include <string>

#include "core/types.h"
#include "platform/rootpath.h"

constexpr u32 SIMCAN_EFF_FLAG = 0x80000000u;
constexpr u32 SIMCAN_RTR_FLAG = 0x40000000u;
constexpr u32 SIMCAN_ERR_FLAG = 0x20000000u;
// Error classes in the identifier of an error frame, and data byte 1 details.
constexpr u32 SIMCAN_ERR_CRTL = 0x00000004u;
constexpr u32 SIMCAN_ERR_ACK = 0x00000020u;
constexpr u32 SIMCAN_ERR_BUSOFF = 0x00000040u;
constexpr u8 SIMCAN_ERR_CRTL_RX_OVERFLOW = 0x01;
constexpr u8 SIMCAN_ERR_CRTL_TX_WARNING = 0x08;
constexpr u8 SIMCAN_ERR_CRTL_TX_PASSIVE = 0x20;

constexpr size_t SIMCAN_FRAME_SIZE = 16;

// A decoded 16-byte frame.
struct SimCanFrame {
  u32 id = 0;   // identifier word with its flags
  u8 len = 0;   // length byte as sent (9..15 pass through)
  std::array<u8, 8> data{};
};

// Decodes a 16-byte wire frame; false when the size is not 16.
bool SimCan_Decode(const u8* wire, size_t size, SimCanFrame* out);
void SimCan_Encode(const SimCanFrame& f, u8* wire);

// Opens a node on the bus folder `busDir` (created when missing) at `bitrate`.
// Returns a handle (a descriptor, usable with poll for input) or -1.
int SimCan_Open(const char* busDir, u32 bitrate, const char* tag);
void SimCan_Close(int h);
// Takes every node of this process off its bus (their sockets' files), as an exit
// does; for an end that skips the exit handlers (the board's power-off).
void SimCan_LeaveAll();
// Error frames the node receives: the classes in `mask` (0 = none, the default).
void SimCan_SetErrorMask(int h, u32 mask);
// Whether the node sees its own frames (off by default, as a raw CAN socket).
void SimCan_SetOwnFrames(int h, bool on);
// Non-blocking. Read returns 16, or -1 with errno EAGAIN; Write returns 16, or
// -1 with errno ENOBUFS (queue full), ENETDOWN (link down or bus-off), EINVAL.
ssize_t SimCan_Read(int h, void* buf, size_t n);
ssize_t SimCan_Write(int h, const void* buf, size_t n);
// Transmit error counter and whether the node is bus-off (tests, the tool).
u32 SimCan_TxErrors(int h);
bool SimCan_BusOff(int h);
// Frames written but not yet taken by the bus.
u32 SimCan_Pending(int h);

// ---- A controller's interfaces ("can0", "can1") ----
// The bus of an interface: board.conf key "<ifname>_bus" (for instance
// can0_bus=/tmp/plant), else "/sim/canbus/<ifname>" under the root (the process's,
// or the one given).
std::string SimCanIf_BusDir(const char* ifname, const std::string& root = Root_Dir());
// An attribute file of an interface's CAN controller ("bitrate", "abort") under the root.
std::string SimCanIf_AttrPath(const char* ifname, const char* attr, const std::string& root = Root_Dir());
// Creates the CAN controllers' attribute files ("bitrate", "abort") under the root.
void SimCanIf_Init();
// "ip link set <ifname> up|down": up needs a bit rate in the controller's
// "bitrate" attribute; returns false (link stays down) without one.
bool SimCanIf_IpLink(const char* ifname, bool up);
bool SimCanIf_IsUp(const char* ifname);
// A raw socket on the interface: a node on its bus at its bit rate while the
// link is up; on a down link the socket exists but cannot send or receive.
int SimCanIf_Open(const char* ifname);
