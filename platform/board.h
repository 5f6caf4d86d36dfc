// The board below the platform layer. On the target the devices exist; on the
// host the simulated board creates them under the run-time root.
#pragma once

void Board_Init();
