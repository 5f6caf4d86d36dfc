// The on-line change's handshake word (%SR193) between a programming tool and the
// scan: the tool sets the ask and install bits, the scan steps through the change and
// reports how it ended.
#pragma once
#include <cstdint>

constexpr uint16_t kOlpAsk = 0x01;        // a change is asked
constexpr uint16_t kOlpInstall = 0x02;    // install the program sent as item 0
constexpr uint16_t kOlpInstalled = 0x04;  // installed, not yet stored
// The new program stopped its first scan at a word it could not run: the stored one
// was loaded back.
constexpr uint16_t kOlpFaulted = 0x0100;
// Set with the handshake's end when the changed program runs but its file could not
// be written: a restart would run the program stored before.
constexpr uint16_t kOlpNotStored = 0x0200;
