// Time-stamped lines in the simulated board's console copy ("/sim/console.log"):
// each start, every mode change and every refused mode change with its reason.
// Nothing on the target build.
#pragma once
#include <string>

void Console_Note(const char* text);

// "%SR4 bits 0x0004 user program, 0x0100 ladder fault at 12" for the faults that keep
// the controller stopped; "" when none is set.
std::string Console_FaultText(unsigned short sr4, unsigned long fault);
