// Byte layout of the e-mail settings block, shared by the controller and the
// authoring tool (blockgen email). All words little-endian; docs/email.md.
#pragma once
#include <cstdint>

namespace email_layout {

// Header words (byte offsets in the block).
constexpr uint32_t kLength = 0, kMarker = 4, kBase = 8, kRcptBytes = 12, kAddrTable = 16, kMsgCount = 20,
                   kTrigTable = 24, kTrigBytes = 28, kMsgArea = 32, kMsgBytes = 36, kStrArea = 40;
// The table offsets count from byte 100 minus the base word.
constexpr uint32_t kTableOrigin = 100;
// Settings record.
constexpr uint32_t kStatusReg = 48, kServer = 52, kDnsServer = 56, kPort = 60, kHostLen = 62, kUserLen = 63,
                   kPassLen = 64, kSenderLen = 65, kHost = 68, kUser = 72, kPass = 76, kSender = 80, kFlags = 84,
                   kSecurity = 85;
constexpr uint32_t kRecipients = 100, kRecipientSize = 20, kRecipientMsg = 16;
constexpr uint32_t kTriggerSize = 16, kTriggerMsg = 8, kTriggerReg = 12;
// Message record (message area, by message number): subject, text and its
// length, attachment list (names split by ';', 0xFFFFFFFF none).
constexpr uint32_t kMessageSize = 16, kMsgSubject = 0, kMsgText = 4, kMsgTextLen = 8, kMsgAttach = 12;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// A register value inside a message text: this byte, the register's u32 bit
// address and a format byte.
constexpr uint8_t kFieldMark = 0x01;
enum Format : uint8_t { kDecimal = 0, kHex = 1, kBit = 2, kDecimal32 = 3 };
// The SMS part in front of the e-mail block: its u32 length (including the word)
// and its content; the smallest usable part is 100 bytes.
constexpr uint32_t kSmsPartMin = 100;

}  // namespace email_layout
