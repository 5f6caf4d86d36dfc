// Descriptors that join the Ethernet step's single zero-wait poll() beside the
// sockets: serial ports, the USB device port, the touch device, the CAN nodes,
// the change watch of the board's device files. A reader asks what the last poll
// saw before it makes a system call of its own, so an idle pass costs one poll.
//
// The answers hold only while passes keep polling: when no poll ran in the last
// 50 ms (no Ethernet step, a test driving one function), every answer is
// Unknown and the reader probes by itself as it would without the set.
#pragma once
#include <poll.h>

#include "core/types.h"

enum class PollSeen : u8 { Unknown, Idle, Ready };

// Joins (or leaves) the set; idempotent. Only the main thread uses the set.
void PollSet_Add(int fd);
void PollSet_Remove(int fd);
// Whether the last poll saw input (or an error) on the descriptor.
PollSeen PollSet_Input(int fd);
// The reader found nothing to read: idle until the next poll.
void PollSet_Drained(int fd);

// For the poller: appends the set's descriptors to `fds` (at most `room`) and
// returns how many; after the poll, takes the results of those slots.
int PollSet_Fill(pollfd* fds, int room);
void PollSet_Take(const pollfd* fds, int count);
// Polls the set alone, for a pass with no sockets to watch.
void PollSet_PollAlone();
