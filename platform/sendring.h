// Small answers of the main thread's TCP servers handed to the kernel's own
// thread of an io_uring (SQPOLL: it polls the queue while answers come, and
// sleeps 2 ms after the last), which sends them in the order queued: on loopback
// and on a guest a send runs the peer's receive and wakes the peer's thread,
// half of a busy pass; the pass now only queues it. Chosen at the first use and
// said on the console; where io_uring is missing or forbidden (or
// CONTROLLER_SEND_RING=0) every send is the plain send() it was.
#pragma once
#include "core/types.h"

struct NX_PACKET;

// Whether answers go through the ring (decided on the first call).
bool SendRing_On();
// Queues a copy of `packet`'s payload for `fd` and releases the packet.
// False: not taken (no ring, another thread, the ring full, or only one
// connection answered lately): the caller sends.
bool SendRing_Queue(int fd, NX_PACKET* packet);
// Hands what was queued to the kernel and takes the finished sends: a send that failed or went out short shuts its connection down, which
// the poller then reports as the connection's end.
void SendRing_Flush();
// Waits until nothing is queued or under way for `fd` (before its close, or a
// plain send on it).
void SendRing_Drain(int fd);
// Sends of `fd` queued or under way.
u32 SendRing_Pending(int fd);
// Their bytes (not yet in the kernel's queue of the connection).
u32 SendRing_PendingBytes(int fd);
