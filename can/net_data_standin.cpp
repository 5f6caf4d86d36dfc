#include "can/net_data.h"

u8 Net_Data[NET_DATA_NODES][NET_DATA_REC];

// STAND-IN: Net_PutQG(u8 node, u16 word, u16 count) / Net_PutAQG(...) send global
// words on the own CAN network.
void Net_PutQG(u8, u16, u16) {}
void Net_PutAQG(u8, u16, u16) {}
