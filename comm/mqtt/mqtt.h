// The MQTT client: up to 8 broker connections from the stored MQTT block (item
// 33), each a client of the Mosquitto library (bound at run time), with a
// publish and a receive table that the connection's add-on library fills and
// reads, and counts and link states in a status area of registers.
#pragma once
#include "comm/mqtt/mqtt_tables.h"
#include "core/types.h"

// Layout of the MQTT block's data (little-endian; offsets from the data start).
namespace mqttcfg {
constexpr u32 kFirstBroker = 2;  // u16
constexpr u32 kStatusRef = 12;   // u32
constexpr u32 kEnableRef = 16;   // u32
constexpr u32 kCount = 20;       // u8
constexpr u32 kPool = 32;        // u32
constexpr u32 kImages = 36;      // u32
constexpr u32 kHeaderSize = 40;
constexpr u32 kBrokerSize = 184;
// Broker record fields.
constexpr u32 kNumber = 4, kFlags = 5, kFormat = 6, kAddrKind = 7, kWillQos = 8, kCertMode = 9, kPort = 12,
              kVersion = 14, kTlsSelect = 20, kTlsVersion = 22, kKeepAlive = 24, kEdgeNode = 28, kName = 36,
              kClientId = 52, kAddress = 60, kHostLen = 64, kUser = 68, kPassword = 76, kWillTopic = 84,
              kWillPayload = 92, kCa1 = 100, kCa2 = 108, kCert = 116, kKey = 124, kKeyPass = 132,
              kAddonTable = 140,  // the add-on's own table (pool offset, length): not read by the client
              kPubCount = 172, kSubCount = 174, kAddon = 176;
// Flag bits of byte 5.
constexpr u8 kWill = 1, kTls = 2, kClean = 4, kWillRetain = 8, kWillDeath = 16;
}  // namespace mqttcfg

void mqttStateLoop();
// A clean end of the controller (power-down, warm reset): the QoS 1 and 2 messages
// kept for a broker are RAM only, so each connection that holds some says how many
// it loses.
void Mqtt_PowerDown();
// Parses the MQTT block: 1, or 0 when it is not valid. Load kind 3 (a first load
// after start or a download) also writes certificates and add-on libraries.
int readConfigNvram(u32 loadKind);
// An MQTT block (item 33) readConfigNvram takes whole: none (shorter than its header
// and all zero), or at most 8 broker records inside it and every text of their pool
// inside it too.
bool Mqtt_ConfigWhole(const u8* data, u32 len, char* why, u32 whySize);
int dynamicLibInit();
int dlInitialize();
int updateGravlinRegInfo(u32* ref, u32 bitOffset, u32 width);
int checkTimeout(u32* stamp, u32 seconds);
int createFile(const char* path, const void* data, u32 length);

// What tests and tools read of a connection.
struct MqttConnView {
  u32 state, waitReason;
  u8 connected, configured, addressChanged;
  // The library's network thread runs for the client: a drop the state machine
  // has not taken up yet leaves it running; a client taken down has none.
  u8 running;
  u16 offlineCount;
  u32 published, received, protocol;
  u32 connectAttempts;  // connect requests made since the reset
  u32 confirmed;        // publishes the library reported done (written; acknowledged for QoS 1 and 2)
  u32 kept;             // QoS 1 and 2 messages kept until acknowledged
  u32 lost;             // values a later one of their row replaced before they were sent
  u32 rxLost;           // received messages a later one overwrote before the add-on took them
  const char* host;
  const char* clientId;
  const char* willTopic;
  const char* tlsVersion;
  mqtt::PublishEntry* publish;
  mqtt::Subscription* receive;
};
MqttConnView Mqtt_Conn(int k);
u8 Mqtt_Enabled();
u32 Mqtt_ManagerState();
// Test hooks: the clock in seconds (time() by default), the library name
// ("libmosquitto.so"), and a reset that destroys every client and closes the
// libraries (as at start-up).
void Mqtt_SetClock(u32 (*seconds)());
void Mqtt_SetLibraryName(const char* name);
void Mqtt_Reset();
// The callbacks' entry for a message, as the library's network thread calls it.
void Mqtt_DeliverForTest(int k, const char* topic, const void* payload, int len, int qos, bool retain);
// The callbacks' entry for a publish the library reports done.
void Mqtt_AckForTest(int k, int mid);
