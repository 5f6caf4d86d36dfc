#include "platform/ioapi.h"

// STAND-IN: io_slots, IoIdentity, IoDest*, IoGetIs, IoGetAIs, IoPutQs, IoPutAQs,
// IoService(u32), IoStop(), IoCommand(u32, u32) come with the built-in I/O interface;
// here no module is fitted.
IoSlot io_slots[3] = {};
u16 IoIdentity[2] = {255, 255};  // the ID code of an empty slot
u8* IoDestIs(u32) { return nullptr; }
u8* IoDestAIs(u32) { return nullptr; }
u8* IoDestQs(u32) { return nullptr; }
u8* IoDestAQs(u32) { return nullptr; }
void IoGetIs(u8*, u32, u16, u32) {}
void IoGetAIs(u8*, u32, u16, u32) {}
void IoPutQs(const u8*, u32, u16, u32) {}
void IoPutAQs(const u8*, u32, u16, u32) {}
void IoService(u32) {}
void IoStop() {}
void IoCommand(u32, u32) {}
