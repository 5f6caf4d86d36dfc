// Cellular modem sequencer.
#pragma once

void ModemCycle();
