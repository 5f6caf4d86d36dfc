// Thin non-blocking layers over the system's IPv4 sockets and over a serial port
// the controller lends the runtime. No call waits: readiness is polled with a
// zero time-out and serial reads take only what is waiting.
#pragma once
#include <netinet/in.h>

#include "core/types.h"

constexpr u32 T5_INVSOCKET = 0xFFFFFFFFu;

u32 T5Socket_Initialize(u32 option);
void T5Socket_Terminate();
u32 T5Socket_CreateListeningSocket(u16 port, u32 backlog, u32* handle, u32 option);
u32 T5Socket_CreateListeningSocketOn(u16 port, u32 backlog, const char* address, u32* handle);
u32 T5Socket_Accept(u32 listening, void* (*callback)(void*));
u32 T5Socket_CreateConnectedSocket(const char* address, u16 port, u32* handle, u32* pending, u32 option);
u32 T5Socket_CheckPendingConnect(u32 handle, u32* failed);
u32 T5Socket_Send(u32 handle, u32 length, const void* buffer, u32* closed);
u32 T5Socket_Receive(u32 handle, u32 maximum, void* buffer, u32* closed);
void T5Socket_CloseSocket(u32 handle);
u32 T5Socket_UdpCreate(u16 port, u32* handle);
u32 T5Socket_UdpCreateOn(u16 port, const char* address, u32* handle);
u32 T5Socket_AcceptBroadcast(u32 handle);
u32 T5Socket_UdpRecvFrom(u32 handle, void* buffer, u32 size, sockaddr_in* from);
u32 T5Socket_UdpSendTo(u32 handle, const sockaddr_in* to, const void* buffer, u32 length);
sockaddr_in* T5Socket_UdpAddrMake(sockaddr_in* out, const char* text, u16 defaultPort);

// The programming link shares its connection with the controller's own command
// traffic: a block that starts with 0x48 0x52 hands the link back. Only the
// link's sockets and port are checked (others carry user data that may start so).
// Socket form: returns the count to keep (0 when the block was the marker).
u32 T5Socket_CheckMarker(const u8* buffer, u32 count);

void T5Serial_Initialize(i32* handle);
bool T5Serial_IsValid(i32 handle);
u32 T5Serial_Open(i32* handle, const void* settings);
u32 T5Serial_Receive(i32* handle, u32 maximum, void* buffer);
u32 T5Serial_Send(i32 handle, u32 length, const void* buffer);
void T5Serial_Close(i32* handle);
// Serial form of the marker check: the port goes back to the controller.
u32 T5Serial_CheckMarker(i32* handle, const u8* buffer, u32 count);

// Set before a fresh 4-byte serial header: deliver it only whole.
extern u8 new_serial_packet;
