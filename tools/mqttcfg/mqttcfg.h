// The MQTT configuration (download item 33) from its text form and back.
//
//   status %R900                  the status area (bit 0 read, 1 done, 3+k connected, counters from bit 16)
//   enable %S7                    the bit that turns MQTT on (%S7 is always on)
//   broker NAME                   a broker connection (up to 8); the lines below belong to it
//     number N                    connection number (certificate file names; default its index)
//     host 127.0.0.1 | host NAME | host-register %R10 | host-text %R20
//     port 1883
//     client-id TEXT | client-id-text %R30
//     version 3.1 | 3.1.1
//     keepalive 30
//     clean yes|no
//     role pubsub|pub|sub
//     user NAME PASSWORD
//     will TOPIC PAYLOAD [qos N] [retain]
//     ndeath NAMESPACE GROUP NODE [qos N] [retain]     the edge node's death certificate as will
//     tls ca FILE [cert FILE key FILE [keypass TEXT]] [version tlsv1|tlsv1.1|tlsv1.2]
//     addon FILE                  the add-on library (libtrelk.so) this connection loads
//     publish %R1 TOPIC [qos N] [retain] [every SECONDS]   (on change, at most once a period)
//     subscribe TOPIC %R5 [qos N]    (a payload that is not a whole decimal in %R5's range is refused)
//     refused %R41                counts the refused payloads of this broker's subscriptions
// Files are relative to the text's folder. Comments start with '#'.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mqttcfg_tool {

using Bytes = std::vector<uint8_t>;

// Builds the item from the text; false with a message naming the line. Files the
// text names are read relative to `folder`; an add-on not found there is looked
// for in `addonFolder` (the build's add-on folder, when not empty).
bool Build(const std::string& text, const std::string& folder, const std::string& addonOverride, Bytes* item,
           std::string* error, const std::string& addonFolder = "");
// The text form of an item and the files it names (name -> bytes); false when
// the item is not an MQTT configuration.
bool Show(const Bytes& item, std::string* text, std::map<std::string, Bytes>* files, std::string* error);

}  // namespace mqttcfg_tool
