// Descriptors that join the Ethernet step's single zero-wait poll() beside the
// sockets: serial ports, the USB device port, the touch device, the CAN nodes,
// the change watch of the board's device files, the bound UDP sockets and the
// DHCP clients' packet sockets. They sit in one epoll set whose
// descriptor is what the poll watches, so an idle pass costs one poll() over the
// sockets and that one descriptor. A reader asks what has been seen before it
// makes a system call of its own.
//
// A descriptor reported with input stays Ready until its reader finds nothing
// (PollSet_Drained); new input reports it again. The answers hold only while
// passes keep polling: when no poll ran in the last 50 ms (no Ethernet step, a
// test driving one function), every answer is Unknown and the reader probes by
// itself as it would without the set.
#pragma once
#include <poll.h>

#include "core/types.h"

enum class PollSeen : u8 { Unknown, Idle, Ready };

// Joins the set (again: a reused descriptor number starts afresh), or leaves it
// before it is closed. Only the main thread uses the set.
void PollSet_Add(int fd);
void PollSet_Remove(int fd);
// Whether input (or an error, or a hang-up) was seen on the descriptor.
PollSeen PollSet_Input(int fd);
// The reader found nothing to read: idle until new input is seen.
void PollSet_Drained(int fd);

// Whether passes are polling (a poll ran in the last 50 ms).
bool PollSet_Polling();
// Forgets the last poll: every answer is Unknown until the next one. For a test that
// runs no main loop after another that polled (its answers would look fresh but be stale).
void PollSet_Forget();

// For the poller: appends the set's descriptor to `fds` (0 or 1 entries, at most
// `room`); after the poll, takes what the slots reported.
int PollSet_Fill(pollfd* fds, int room);
void PollSet_Take(const pollfd* fds, int count);
