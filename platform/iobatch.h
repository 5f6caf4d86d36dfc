// The socket calls of a pass made together: the answers a thread's servers queue
// during a pass and the receives its poller asks for go to the kernel in one
// io_uring_enter. A system call costs more than the small send or receive it
// carries (1 to 4 us on a guest), so sixteen answers and sixteen requests cost
// one call instead of thirty-two. No kernel thread polls: the calls run inside
// that enter, on the calling thread, each to its own end (MSG_DONTWAIT), so when
// the submit returns every call has its result and nothing is left under way.
//
// Each thread that calls (the main thread's servers, the web server's thread)
// has a ring of its own, made at its first call and closed when the thread ends.
// Where io_uring is missing or forbidden (or CONTROLLER_IO_URING=0) nothing is
// queued: every call is the plain one, as the callers make it themselves.
#pragma once
#include "core/types.h"

// Whether the calling thread's calls are batched (decided on its first call).
bool IoBatch_On();
// Queues a copy of `n` bytes at `data` to be sent on `fd`, behind what is queued
// for it (the caller may reuse them at once): several answers to one connection
// in a pass leave as one send. False: not taken (no ring, too big, the thread's
// sends full): the caller sends plainly, after IoBatch_Flush(fd).
bool IoBatch_Send(int fd, const void* data, u32 n);
// Queues a receive of at most `room` bytes from `fd`; the number of its result
// after the next submit, or -1 (no ring, too big, the receives full): the caller
// receives plainly.
int IoBatch_Receive(int fd, u32 room);
// Hands everything queued to the kernel in one call and takes every result. A
// send that failed or went out short shuts its connection down (the stream lost
// part of an answer), which the poller then reports as its end. No system call
// when nothing is queued.
void IoBatch_Submit();
// Receive `k` of the last submit: copies what it read into `out` (at most `room`
// bytes) and gives its result: bytes read, 0 the end of the stream, -errno.
// Each result is taken once; one not taken is gone at the next queued receive.
int IoBatch_Take(int k, void* out, u32 room);
// What is queued for `fd` goes now: before a plain call on it (a send, a
// shutdown, a close, asking the kernel how much it holds).
void IoBatch_Flush(int fd);
// Bytes queued to be sent on `fd` and not yet handed over.
u32 IoBatch_Queued(int fd);
// Sends the calling thread's ring has taken since it was made, and the submits
// it made (the enters that carried them).
u64 IoBatch_Sent();
u64 IoBatch_Submits();
