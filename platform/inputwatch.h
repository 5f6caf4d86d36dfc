// Whether anything may have arrived on the poller's epoll set since its last empty
// look, told by the kernel in memory: an io_uring (deferred task runs, owned by the
// main thread) holds a multishot poll on the set, and a wake-up of the set marks
// the ring's shared flags. A pass whose last look found nothing then makes no
// zero-wait epoll_wait() at all until the mark says something came: under one
// client most passes between two requests look at an empty set. Chosen at the
// first use and said on the console; without io_uring (or with it forbidden, or
// CONTROLLER_SEND_RING=0) every pass asks the kernel as before.
#pragma once

// Arms the watch on the epoll set `ep` (again when `ep` changed). False: no watch,
// the caller looks for itself.
bool InputWatch_Arm(int ep);
// True when the set may hold something new since the last call that returned
// false: the caller must look. Call it only right before a look (it clears the mark),
// and only after InputWatch_Arm returned true for this set.
bool InputWatch_MayHaveInput();
// In a forked child: the parent's ring is not used.
void InputWatch_Forget();
