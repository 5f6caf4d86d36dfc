// The front panel's bus view: per CAN port of the simulated board, the nodes on its
// bus folder (the controller's interface and the emulators beside it), the CANopen
// heartbeats heard and the last frames.
//
// Listening is a node on the simulated bus, and a node acknowledges frames and must
// run the bus's bit rate: the view listens only while another node than the
// controller's is on the bus (its acknowledgements are there already) and at the
// controller's bit rate, and leaves when either changes. A reader thread takes every
// frame at once, so that the listener never holds the bus up.
//
// What was heard belongs to the program and the bus of its time: a new stored
// program (a download) clears it, and what the bus has not repeated for a while is
// dropped, so that a view of a bus that fell silent ends empty instead of showing
// old states and frames as if they held.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "sim/canbus.h"

struct BusHeartbeat {
  unsigned state = 0;
  int64_t atMs = 0;
  int64_t periodMs = 0;  // between the last two heard (0 until two were)
};
// What the view heard on one port, stamped with a steady clock in milliseconds.
struct BusHistory {
  std::map<unsigned, BusHeartbeat> heartbeats;  // CANopen node id -> last state
  std::deque<std::pair<int64_t, std::string>> frames;
};
// A frame or heartbeat not heard again for this long is dropped (a heartbeat with a
// longer period keeps four of its periods).
constexpr int64_t kBusForgetMs = 60000;
void BusHistory_Heard(BusHistory& h, const SimCanFrame& f, int64_t nowMs);
void BusHistory_Age(BusHistory& h, int64_t nowMs);
// Its "heartbeats" and "frames" members as JSON, ages taken at nowMs.
std::string BusHistory_Json(const BusHistory& h, int64_t nowMs);

// Starts the reader for the board under `root` (its board.conf may name other bus
// folders).
void BusView_Start(const std::string& root);
void BusView_Stop();
// The view as a JSON array, a record per port.
std::string BusView_Json();
