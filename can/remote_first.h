// The remote I/O's first reading after a start. Until the logic's first pass the
// scanners run their handshakes and read their modules' inputs into the
// registers, but send no outputs: those are the program's to set.
#pragma once

void RemoteIo_SetInputsOnly(bool on);
bool RemoteIo_InputsOnly();
