// BOOTP server: a request from a known hardware address gets its fixed address,
// the server's own as siaddr, "Vex" as the server name and the subnet mask.
// Requests shorter than a whole BOOTP message are dropped rather than read past.
#include "comm/enet/bootp.h"

#include <cstring>

namespace {

// Answers BOOTP requests on each IP instance from a table of hardware addresses and their fixed IP
// addresses. BootPInit opens the socket and BootPConfig fills the table; BootPScan then takes at
// most one request a call, has BootP_Reply build the answer and sends it. Until the socket exists
// and the table has an entry, scanning does nothing.
struct BootPEntry {
  u8 mac[6];
  u32 ip;
};
struct BootPConn {
  BootPEntry entry[BOOTP_ENTRIES];
  u8 count;
  NX_UDP_SOCKET socket;
  u8 created;
  NX_PACKET_POOL* pool;
};
BootPConn g_bootp[ENET_INSTANCES];

void PutBE32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

}  // namespace

u32 BootPInit(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return NX_NOT_SUCCESSFUL;
  BootPConn& b = g_bootp[inst];
  b.pool = pool;
  // A repeated call only renews the pool; the bound socket is kept.
  if (b.created) return NX_SUCCESS;
  u32 st = _nx_udp_socket_create(&Enet_IpInstance[inst], &b.socket, "BOOTP Socket", 0, 0x4000, 128, 5);
  if (st == NX_SUCCESS) st = _nx_udp_socket_bind(&b.socket, Enet_HostPort(BOOTP_SERVER_PORT), NX_NO_WAIT);
  if (st == NX_SUCCESS) b.created = 1;
  return st;
}

u32 BootPConfig(const u8* mac, u32 ip, u32 index, u32 inst) {
  if (inst >= ENET_INSTANCES || index < 1 || index > BOOTP_ENTRIES) return 0;
  BootPConn& b = g_bootp[inst];
  if (index > b.count + 1u) return 0;
  std::memcpy(b.entry[index - 1].mac, mac, 6);
  b.entry[index - 1].ip = ip;
  // Entries must be stored in ascending order, as rewriting an earlier one drops those after it:
  // with 5 stored, writing index 2 leaves 2.
  b.count = static_cast<u8>(index);
  return 1;
}

u32 BootP_Count(u32 inst) { return inst < ENET_INSTANCES ? g_bootp[inst].count : 0; }

bool BootP_Reply(u32 inst, const u8* req, u32 n, u8* out, u32* to) {
  if (inst >= ENET_INSTANCES || n < BOOTP_SIZE || req[0] != 1) return false;
  const BootPConn& b = g_bootp[inst];
  for (u32 i = 0; i < b.count; ++i) {
    const BootPEntry& e = b.entry[i];
    if (std::memcmp(req + 28, e.mac, 6) != 0) continue;
    const NX_IP& ip = Enet_IpInstance[inst];
    // Starting from a copy returns the client's transaction number and hardware address unchanged.
    std::memcpy(out, req, BOOTP_SIZE);
    out[0] = 2;
    PutBE32(out + 16, e.ip);
    PutBE32(out + 20, ip.address);
    std::memcpy(out + 44, "Vex", 3);
    // Option 1 is the subnet mask with 4 bytes of data, and 255 ends the options. Bytes 236 to 239
    // before it stay as the request had them.
    out[240] = 1;
    out[241] = 4;
    PutBE32(out + 242, ip.netmask);
    out[246] = 255;
    *to = e.ip;
    return true;
  }
  return false;
}

void BootPScan(u32 inst) {
  if (inst >= ENET_INSTANCES) return;
  BootPConn& b = g_bootp[inst];
  if (!b.created || b.count == 0) return;
  NX_PACKET* p = nullptr;
  if (_nx_udp_socket_receive(&b.socket, &p, NX_NO_WAIT) != NX_SUCCESS || !p) return;
  u8 reply[BOOTP_SIZE];
  u32 to = 0;
  const bool answer = BootP_Reply(inst, p->nx_packet_prepend_ptr, p->nx_packet_length, reply, &to);
  // The reply is a separate copy, so the request can be released before sending.
  _nx_packet_release(p);
  if (!answer) return;
  const u8* mac = reply + 28;
  // The client cannot answer ARP for an address it does not have yet, so the entry is set by hand.
  // 00:11:22:33:44:55 is passed as 0x0011 and 0x22334455.
  _nx_arp_dynamic_entry_set(&Enet_IpInstance[inst], to, static_cast<u32>(mac[0] << 8 | mac[1]),
                            static_cast<u32>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5]);
  NX_PACKET* r = nullptr;
  if (_nx_packet_allocate(b.pool, &r, 56, NX_NO_WAIT) != NX_SUCCESS) return;
  if (_nx_packet_data_append(r, reply, BOOTP_SIZE, b.pool, NX_NO_WAIT) != NX_SUCCESS) {
    _nx_packet_release(r);
    return;
  }
  _nx_udp_socket_send(&b.socket, r, to, Enet_HostPort(BOOTP_CLIENT_PORT));
}
