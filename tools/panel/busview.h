// The front panel's bus view: per CAN port of the simulated board, the nodes on its
// bus folder (the controller's interface and the emulators beside it), the CANopen
// heartbeats heard and the last frames.
//
// Listening is a node on the simulated bus, and a node acknowledges frames and must
// run the bus's bit rate: the view listens only while another node than the
// controller's is on the bus (its acknowledgements are there already) and at the
// controller's bit rate, and leaves when either changes. A reader thread takes every
// frame at once, so that the listener never holds the bus up.
#pragma once
#include <string>

// Starts the reader for the board under `root` (its board.conf may name other bus folders).
void BusView_Start(const std::string& root);
void BusView_Stop();
// The view as a JSON array, a record per port.
std::string BusView_Json();
