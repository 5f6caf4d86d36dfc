// Small answers of the controller's TCP servers handed to the kernel's own
// thread of an io_uring (SQPOLL: it polls the queue while answers come, and
// sleeps 2 ms after the last), which sends them in the order queued: on loopback
// and on a guest a send runs the peer's receive and wakes the peer's thread,
// half of a busy pass; the pass now only queues it. Each thread that sends
// (the main thread's servers, the web server's thread) has a ring of its own,
// chosen at its first use; the rings after the first share the first one's
// kernel thread, so one processor polls for all. Where io_uring is missing or
// forbidden (or CONTROLLER_SEND_RING=0) every send is the plain send() it was.
// A ring is only ever used by its own thread: calls from a thread without one
// do nothing (Queue: false).
#pragma once
#include "core/types.h"

struct NX_PACKET;

// Whether the calling thread's answers go through a ring (decided on its first call).
bool SendRing_On();
// Queues a copy of `n` bytes at `data` for `fd` (the caller may reuse them at
// once). False: not taken (no ring, the ring full, or only one connection
// answered lately): the caller sends.
bool SendRing_QueueBytes(int fd, const void* data, u32 n);
// The same for `packet`'s payload, releasing the packet when taken (beside the
// packets, in nx_api.cpp: the web server's own build has no packets).
bool SendRing_Queue(int fd, NX_PACKET* packet);
// Hands what was queued to the kernel and takes the finished sends: a send that failed or went out short shuts its connection down, which
// the poller then reports as the connection's end.
void SendRing_Flush();
// Waits until nothing the calling thread queued is under way for `fd` (before
// its close, a shutdown, or a plain send on it).
void SendRing_Drain(int fd);
// Sends of `fd` queued or under way.
u32 SendRing_Pending(int fd);
// Their bytes (not yet in the kernel's queue of the connection).
u32 SendRing_PendingBytes(int fd);
// Sends the calling thread's ring has taken since it was made.
u64 SendRing_Taken();
