// The SMS configuration item (item 21) as readable text and back: a minimal SMS
// part followed by the e-mail settings block (datalog/email_layout.h, docs/email.md).
//
//   server 127.0.0.1            the SMTP server's IPv4 address, or
//   server name=mail.example dns=10.0.0.1    a name looked up through that DNS server
//   port 2525                   the server's port
//   security starttls|always|never   STARTTLS when offered and the port is not 25
//                               (starttls, the default), whenever offered, or never
//   modem                       send through the cellular modem, not Ethernet
//   registers                   host, user, password, sender, server (and DNS) name
//                               registers instead of texts (register names below)
//   status %R900                the status word (32 bits)
//   host controller             the name said in EHLO
//   user NAME, password WORD    AUTH LOGIN (no user: no login)
//   from plc@example.com        the sender
//   message N subject="..." text="..." [attach=A:\FILE.CSV;B:\LOG.TXT]
//       the text may hold register values: {%R5} decimal, {%R5:int32}, {%R5:hex},
//       {%M3:bit} (" ON"/"OFF"); "\n" is a line break
//   to N ADDRESS | to N %R300   a recipient of message N (a text register with a register)
//   trigger %M10 message=N      the bit that sends message N (cleared once sent)
// The GSM/GPRS modem's configuration (its SMS part, docs/modem.md), on "gsm" lines:
//   gsm enable modem=telit|enfora port=1 [external] [csd] [timed-answer]
//       [mode=command|dial|answer] [dial=atdt|atdp] [active=0..3]
//   gsm apn=internet user=U password=P pin=1234 puk=12345678 sms-centre=+15550000
//   gsm phone=... destination=host/port operator=NAME | operator-reg=%R60
//   gsm pad-block=256 pad-timeout=5 pad-command=0 pad-forward=0 pad-source=7000
//   gsm status=%R950 hold=%M5 hold-time=%R960 sms-release=%M6
// Lines starting with '#' are comments.
#pragma once
#include <string>

#include "tools/blocks/audio_block.h"

namespace blocks {

bool EmailFromText(const std::string& text, Bytes* item, std::string* error);
bool EmailToText(const Bytes& item, std::string* text, std::string* error);

}  // namespace blocks
