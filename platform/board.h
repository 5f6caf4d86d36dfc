// The board below the platform layer. On the target the devices exist; on the
// host the simulated board creates them under the run-time root.
#pragma once

void Board_Init();

// The end of a main-loop pass. On the target the next pass starts at once. The
// simulated board's devices answer at once, so its passes would follow each other
// with nothing new and hold a whole core: it waits up to "pass_wait_us" of
// board.conf (default 500, 0 for none) for a socket or a watched device to have
// input before the next pass.
void Board_PassEnd();
