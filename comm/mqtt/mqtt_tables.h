// What the MQTT client shares with a connection's add-on library: the publish
// and receive tables it hands to every scan call, the will block and the link
// record given to dlInit. Plain records, so an add-on built apart includes this
// header alone.
#pragma once
#include <cstdint>

namespace mqtt {

constexpr int kPublishEntries = 128;
constexpr int kSubscriptions = 64;
constexpr int kSlots = 4;
constexpr int kTextLen = 256;
constexpr int kPayloadLen = 8192;

// Entry states of the publish table: the add-on sets 1 to have an entry sent.
enum : uint8_t { kPubPending = 1, kPubPublished = 2, kPubIdle = 3 };
// Slot states of the receive table: the client writes the state after the rest
// of the slot; the add-on sets it back to 0 once it took the message.
enum : uint8_t { kSlotStored = 1, kSlotTooLong = 3 };

struct PublishEntry {
  char topic[kTextLen];
  uint8_t payload[kPayloadLen];
  uint32_t payloadLen;
  uint32_t qos;
  uint8_t retain;
  uint8_t state;
  int32_t messageId;
  uint32_t errorCount;
};

struct ReceiveSlot {
  char topic[kTextLen];
  uint8_t payload[kPayloadLen];
  uint32_t payloadLen;
  uint32_t qos;
  uint8_t retain;
  volatile uint8_t state;
};

struct Subscription {
  ReceiveSlot slots[kSlots];
  char topic[kTextLen];
  uint32_t qos;
  int32_t messageId;
  uint32_t unused;
  uint32_t timer;
  uint32_t slotIndex;
};

struct WillBlock {
  char topic[kTextLen];
  uint8_t payload[kPayloadLen];
  uint32_t payloadLen;
  uint32_t qos;
  uint8_t retain;
  uint8_t state;  // 0 none, 1 to be applied again before the next connect, 2 applied
};

static_assert(sizeof(PublishEntry) == 8468);
static_assert(sizeof(Subscription) == 34116);

using RegGetFn = int (*)(void* dest, uint32_t address, uint32_t bits);
using RegSetFn = int (*)(uint32_t address, const void* src, uint32_t bits);
using TimeoutFn = int (*)(uint32_t* stamp, uint32_t seconds);
using IecGetFn = int (*)(uint32_t ref, uint32_t bitOffset, void* dest, uint32_t width);
using IecSetFn = int (*)(uint32_t ref, uint32_t bitOffset, const void* value, uint32_t width);

// The 12-word link record of a connection (one word a pointer here).
struct LinkRecord {
  const uint8_t* config;         // 0 the configuration data
  const uint8_t* broker;         // 1 the connection's broker record
  RegGetFn regGet;               // 2 PlcReg_Get
  RegSetFn regSet;               // 3 PlcReg_Set
  TimeoutFn checkTimeout;        // 4
  uintptr_t two;                 // 5 the constant 2
  const uint8_t* iecRunning;     // 6 GravlinRuntime
  const uint8_t* iecEnumerated;  // 7 gravlin_variables_enumerateded
  IecSetFn iecSet;               // 8 eiecPlcRegSet
  IecGetFn iecGet;               // 9 eiecPlcRegGet
  WillBlock* will;               // 10
  const volatile uint8_t* connected;  // 11
};

using DlInitFn = int (*)(LinkRecord* link);
using DlScanFn = int (*)(uint8_t connection, PublishEntry* publish, Subscription* receive);

}  // namespace mqtt
