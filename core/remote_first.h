// The remote I/O's first reading after a start (modules on CAN and on Ethernet).
// Until the logic's first pass the scanners and clients set their modules up and
// read their inputs into the registers, but send no outputs: those are the
// program's to set.
#pragma once

void RemoteIo_SetInputsOnly(bool on);
bool RemoteIo_InputsOnly();
