// The port a server binds for a configured port: on the development host the
// environment's CONTROLLER_PORT_OFFSET is added, so that a user without the right
// to bind ports below 1024 reaches the servers (502 + offset, ...). Below every
// server, so the IEC runtime's and the web server's listeners ask it too.
#pragma once
#include "core/types.h"

// The offset in force (0 on the board, or when unset or not a positive number).
long HostPort_Offset();
// `port` moved by `offset`, or `port` itself where the sum leaves the port range.
u16 HostPort_Apply(u16 port, long offset);
inline u16 Host_Port(u16 port) { return HostPort_Apply(port, HostPort_Offset()); }
