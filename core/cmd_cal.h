// Module calibration over the programming command protocol (command 23).
#pragma once

// Relays the command frame to the I/O calibration service and answers with its reply.
void cal_module();
