// The dual-port mailbox: a shared record through which other parts of the
// controller exchange requests with the core once per pass. The core owns the
// register mailbox (a latched image of register bits, used for the alarm bits)
// and the local command client's link-request slot.
#pragma once
#include "core/types.h"

struct DpramRegMailbox {
  u8 request;      // toggles: request != acknowledge while an image waits
  u8 acknowledge;
  u32 address;     // register bit address, 0 = mailbox off
  u32 bits;
  u8 data[256];
};

struct DpramLinkRequest {
  u8 request;
  u8 answer;
  u8 node;
  u8 result;  // 0 granted, 2 refused
};

struct Dpram {
  DpramRegMailbox reg;
  DpramLinkRequest link;
  u8 cfmRequest[8];  // request words of the card-manager client regions
};
extern Dpram dpram;

void Dpram_Init();
void Dpram_Service();
