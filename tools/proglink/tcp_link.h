// TCP transport of the programming link (port 18501): each request goes out as
// one message behind the 28-byte header, download data as long blocks, and the
// controller's answers come back as the plain byte stream. The client's Link
// talks to a pseudo-terminal whose other end a relay thread serves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace proglink {

struct TcpOptions {
  uint32_t password = 0;  // key of data messages (security on)
  bool login = false;     // challenge login before the first request
  int timeoutMs = 3000;   // the connect's and the login's deadline
};

// Connects to "HOST[:PORT]" (default port 18501), logs in when asked and starts
// the relay; *terminal gets the path for Link::Open. False with *error set, also
// when the connect or each login answer did not come within options.timeoutMs.
bool TcpLink_Start(const std::string& hostPort, const TcpOptions& options, std::string* terminal, std::string* error);

// The HOST[:PORT] that the relay behind `terminal`, started by this process, connects
// to; "" for any other terminal (a serial port, a relay that ended).
std::string TcpLink_HostOf(const std::string& terminal);

// The largest request frame one message carries whole: the controller hands a data
// message's first 67 bytes to its command processor (download data goes as long
// blocks, which it hands on in pieces). A longer frame would arrive cut and never be
// answered: the Link sends none (Link::SetMaxFrame).
constexpr size_t kTcpFrameMax = 67;

// The controller's challenge and the login key that answers it.
uint32_t TcpLink_LoginKey(uint32_t challengeReply);

}  // namespace proglink
