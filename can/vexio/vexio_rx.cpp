// Replies of VEXIO bases: the rings the network's receive handler fills, the
// reply parsers the main loop runs, the UUID table and the discovery channels.
#include <cstring>

#include "can/vexio.h"
#include "can/zelan.h"
#include "platform/fpga.h"

// Sorts the bytes that remote I/O bases send over the CAN network into rings and turns them into
// replies and UUID lists. Vexio_RouteFrame picks a ring from the discovery flags below, or
// collects UUID pieces while random IDs are in use; Vexio_Rsp_Check later drains the rings through
// VexioParse and acts on the complete replies. The two scan steps send queries and time their
// windows with flags that routing and draining also read, so query, window and handling of the
// answers must follow in that order.
u8 Auto_Populate_NetId = 0, VexioAutoPopInProgress = 0, VexioAutoPopRandomIdEnab = 0;
u8 VexioAutoPopAckFlag = 0, VexioAutoPopDoneFlag = 0, VexioIoTypeFlag = 0;
u8 VexioSingleScanFlag = 0, VexioSingleScanInProgress = 0, VexioStartCollectingUuid = 0,
   VexioCollectUuidInProgress = 0;
u32 vexio_autopop_wait_timer = 0;
u8 Vexio_Slot_Info[8];
u8 Vexio_Single_Node_Uuid[13];
VexioRing vexio_rx_que[VEXIO_BASES];

namespace {

constexpr u32 kUuidEntries = 20, kCollected = 16;
constexpr u32 kStale = 10000;  // ticks between a reply's first byte and the next

VexioRing g_autoPop, g_single, g_collect;
VexioCmdBuf g_baseBuf[VEXIO_BASES], g_autoPopBuf, g_singleBuf, g_collectBuf;

u8 Vexio_Uuid_Info[kUuidEntries][13];
u8 g_append = 0;
u8 uuid_buf[kCollected][12];
u8 uuid_buf_index = 0;
u8 available_uuid[kCollected][12];
u8 available_uuid_index = 0;
// g_collectWait keeps the collect ring unread while the answer window is open; g_collectStart
// makes the first reply after it replace the previous list instead of adding to it.
u8 g_collectWait = 0, g_collectStart = 0;
u32 vexio_collectuuid_timer = 0, vexio_singlescan_timer = 0;
u16 g_collectStamp = 0, g_singleStamp = 0;
u8 g_singleQueried = 0, g_useDefaultId = 1;

// Answers of bases under random IDs, assembled from their pieces.
struct UuidResp {
  u16 key;
  u8 state;  // 1 first part stored, 2 second part stored, 0 complete
  u8 uuid[12];
  u8 index;
};
UuidResp UUID_resp_buf[16];
u32 g_respCount = 0;

bool Empty(const VexioRing& r) { return r.write == r.read; }
u8 Take(VexioRing& r) {
  const u8 b = r.data[r.read];
  r.read = static_cast<u16>((r.read + 1) % 512);
  return b;
}
// Empties the ring by moving read, the index that belongs to the reading side; VexioRing_Put moves
// write alone. Clearing the buffer as well keeps half a reply from being joined to later bytes.
void Flush(VexioRing& r, VexioCmdBuf& b) {
  r.read = r.write;
  std::memset(&b, 0, sizeof b);
}

void Append(u8 (*list)[12], u8* count, const u8* uuid) {
  // The lists hold 16 UUIDs; a further one is not stored.
  if (*count >= kCollected) return;
  std::memcpy(list[*count], uuid, 12);
  ++*count;
}

}  // namespace

// ---- rings ----

void VexioRing_Put(VexioRing& r, const u8* bytes, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    const u16 next = static_cast<u16>((r.write + 1) % 512);
    // One of the 512 slots stays free because equal indices mean empty, so the ring holds 511
    // bytes. Bytes before the full point stay stored and the rest of the call's bytes are lost,
    // which can leave a cut reply for the parser.
    if (next == r.read) return;  // full
    r.data[r.write] = bytes[i];
    r.write = next;
  }
}

int VexioCheckRx(u8 base) { return base < VEXIO_BASES && !Empty(vexio_rx_que[base]); }
// Call it after VexioCheckRx has returned true for the same base: on an empty ring read would step
// past write and old bytes would count as new.
u8 VexioGetRx(u8 base) { return Take(vexio_rx_que[base]); }

void VexioFlushRx(u8 base, int which) {
  switch (which) {
    case 0:
      if (base < VEXIO_BASES) Flush(vexio_rx_que[base], g_baseBuf[base]);
      break;
    case 1: Flush(g_autoPop, g_autoPopBuf); break;
    case 2: Flush(g_single, g_singleBuf); break;
    case 3: Flush(g_collect, g_collectBuf); break;
    default: break;
  }
}

// Takes bytes until one reply is complete and returns 1, or returns 0 when the ring runs dry. The
// state stays in b, so a reply may be spread over several calls. A complete reply is overwritten
// by the next call on the same buffer and must be used before that.
int VexioParse(VexioRing& ring, VexioCmdBuf& b, bool statusCodes, bool code101Only) {
  while (!Empty(ring)) {
    const u32 now = Vexio_Now();
    // The age counts from the first byte taken, not from the latest one, and is looked at when
    // further bytes are there. The unsigned difference stays right when the tick counter wraps.
    if (b.state != 0 && now - b.stamp > kStale) {
      // A reply that stalled is dropped with what the ring holds.
      Flush(ring, b);
      return 0;
    }
    const u8 c = Take(ring);
    switch (b.state) {
      case 0:
        b.code = c;
        b.length = 0;
        b.index = 0;
        b.stamp = now;
        // Status codes carry one byte and no length, so they skip to state 3. With code101Only
        // set, 103 is read as an ordinary code followed by its length.
        b.state = (statusCodes && (c == 101 || (c == 103 && !code101Only))) ? 3 : 1;
        break;
      case 1:
        b.length = c;
        b.index = 0;
        // A length of 0 completes the reply at once; payload still holds bytes of an earlier one,
        // so callers must test length before reading it.
        if (c == 0) {
          b.state = 0;
          return 1;
        }
        b.state = 2;
        break;
      case 2:
        b.payload[b.index] = c;
        if (++b.index >= b.length) {
          b.state = 0;
          return 1;
        }
        break;
      case 3:
        b.length = 1;
        b.payload[0] = c;
        b.state = 0;
        return 1;
      default:
        b.state = 0;
        break;
    }
  }
  return 0;
}

// ---- routing of the network's type-2 frames ----

void Vexio_RouteFrame(u32 identifier, u8 source, const u8* data, u8 length) {
  if (length == 0) return;
  const u32 n = length > 8 ? 8 : length;
  // Normal traffic goes to the ring of its base when no discovery runs. The byte at data[0] is the
  // frame's destination, so the reply bytes start at data + 1.
  if (!VexioAutoPopInProgress && (source == VEXIO_DEFAULT_ID || Vexio_CheckNetId(source)) &&
      !VexioSingleScanInProgress && !VexioCollectUuidInProgress) {
    const u8 base = Vexio_GetNode(source);
    if (base >= VEXIO_BASES) return;
    Vexio_Update_HB_Timer(base);
    VexioRing_Put(vexio_rx_que[base], data + 1, n - 1);
    return;
  }
  if (!VexioAutoPopRandomIdEnab) {
    if (VexioAutoPopInProgress && source == Auto_Populate_NetId)
      VexioRing_Put(g_autoPop, data + 1, n - 1);
    else if (VexioSingleScanInProgress)
      VexioRing_Put(g_single, data + 1, n - 1);
    else if (VexioCollectUuidInProgress)
      VexioRing_Put(g_collect, data + 1, n - 1);
    return;
  }
  if (n >= 2 && data[0] == 253 && data[1] == 108) {
    VexioRing_Put(g_autoPop, data, n);
    return;
  }
  // Under random IDs the low 16 bits of the identifier tell the senders apart, so pieces from
  // several bases may arrive interleaved and still be assembled separately.
  const u16 key = static_cast<u16>(identifier);
  for (u32 i = 0; i < g_respCount; ++i) {
    UuidResp& r = UUID_resp_buf[i];
    if (r.key != key) continue;
    // The pieces are stored by the bytes the frame carries, never past the UUID.
    if (r.state == 1) {
      // A UUID reply is 15 bytes: 109, 13, 2 and the 12 UUID bytes. At 7 bytes a frame the first
      // brings 4 UUID bytes, the second 7 (index 11, state 2) and the third the last one (index
      // 12, state 0).
      for (u32 k = 1; k < n && r.index < 12; ++k) r.uuid[r.index++] = data[k];
      r.state = r.index >= 12 ? 0 : (r.index >= 11 ? 2 : 1);
    } else if (r.state == 2) {
      if (n >= 2 && r.index < 12) r.uuid[r.index++] = data[1];
      if (r.index >= 12) r.state = 0;
    }
    return;
  }
  // A new sender is accepted with a full 8-byte frame, whose last four bytes start the UUID. When
  // 16 senders are held, further ones are ignored until Net_ResetUuidRespBuf.
  if (g_respCount >= 16 || n < 8) return;
  UuidResp& r = UUID_resp_buf[g_respCount++];
  std::memset(&r, 0, sizeof r);
  r.key = key;
  std::memcpy(r.uuid, data + 4, 4);
  r.index = 4;
  r.state = 1;
}

bool Vexio_UuidResp(u32 i, u8* uuid12) {
  if (i >= g_respCount || UUID_resp_buf[i].state != 0 || UUID_resp_buf[i].index != 12) return false;
  std::memcpy(uuid12, UUID_resp_buf[i].uuid, 12);
  return true;
}

void Net_ResetUuidRespBuf() {
  std::memset(UUID_resp_buf, 0, sizeof UUID_resp_buf);
  g_respCount = 0;
}

// ---- UUID table ----

int Vexio_GetUuidInfo(u8* e, int byId) {
  if (byId) {
    for (auto& u : Vexio_Uuid_Info) {
      if (u[12] == e[12]) {
        std::memcpy(e, u, 12);
        return 1;
      }
    }
    return 0;
  }
  for (auto& u : Vexio_Uuid_Info) {
    if (std::memcmp(u, e, 12) == 0) {
      e[12] = u[12];
      return 1;
    }
  }
  e[12] = VEXIO_DEFAULT_ID;
  return 1;
}

void Vexio_UpdateUuidInfo(const u8* e) {
  for (auto& u : Vexio_Uuid_Info) {
    if (std::memcmp(u, e, 12) == 0) {
      u[12] = e[12];
      return;
    }
  }
  // An unknown UUID goes to the next slot in turn; after 20 additions the slot counter is back at
  // 0 and older entries are overwritten.
  std::memcpy(Vexio_Uuid_Info[g_append], e, 13);
  g_append = static_cast<u8>((g_append + 1) % kUuidEntries);
}

u8 Vexio_GetNetIdInfo(u32 i) { return i < kUuidEntries ? Vexio_Uuid_Info[i][12] : 0; }
void Vexio_ClearUuidInfo(u32 i) {
  if (i < kUuidEntries) std::memset(Vexio_Uuid_Info[i], 0, 13);
}

u32 Vexio_UuidBufOp(u32 op) {
  if (op == 0) return uuid_buf_index;
  if (op == 1) {
    uuid_buf_index = 0;
    return 1;
  }
  return 0;
}

const u8* Vexio_GetUuidBuf(u32 i) { return uuid_buf[i < kCollected ? i : 0]; }

// Hands out the list itself, 12 bytes an entry, so the next collection changes what the caller's
// pointer shows.
u32 Vexio_AvailableUuids(const u8** list) {
  *list = available_uuid[0];
  return available_uuid_index;
}

void Vexio_ResetDiscovery() {
  available_uuid_index = 0;
  uuid_buf_index = 0;
}

// ---- draining the rings ----

void Vexio_Rsp_Check() {
  while (VexioParse(g_autoPop, g_autoPopBuf, true, true)) {
    const VexioCmdBuf& b = g_autoPopBuf;
    if (b.code == 106 && b.length >= 8) {
      std::memcpy(Vexio_Slot_Info, b.payload, 8);
      VexioIoTypeFlag = 1;
    } else if (b.code == 109 && VexioAutoPopInProgress && b.length >= 1) {
      if ((b.payload[0] == 1 || b.payload[0] == 3) && b.length >= 2 && b.payload[1] == VEXIO_ACK)
        VexioAutoPopAckFlag = 1;
      else if (b.payload[0] == 2 && b.length >= 13)
        Append(uuid_buf, &uuid_buf_index, b.payload + 1);
    } else if (b.code == 101 && b.length >= 1 && b.payload[0] == VEXIO_ACK) {
      VexioAutoPopAckFlag = 1;
    }
  }
  while (VexioParse(g_single, g_singleBuf, false, false)) {
    const VexioCmdBuf& b = g_singleBuf;
    if (b.code == 109 && b.length >= 13 && b.payload[0] == 2 && VexioSingleScanInProgress) {
      // Ending the scan at the first UUID makes later answers in the ring fail the test above, so
      // one base is chosen even if several reply.
      VexioSingleScanInProgress = 0;
      VexioSingleScanFlag = 0;
      std::memcpy(Vexio_Single_Node_Uuid, b.payload + 1, 12);
      Vexio_SetState(0, 0);  // base 0 gets its ID under the UUID found
    }
  }
  if (!g_collectWait) {
    while (VexioParse(g_collect, g_collectBuf, false, false)) {
      const VexioCmdBuf& b = g_collectBuf;
      if (g_collectStart) {
        // The old list is dropped when a first reply is parsed, not when the query goes out, so a
        // collection that nobody answers leaves it standing.
        g_collectStart = 0;
        available_uuid_index = 0;
      }
      if (b.code == 109 && b.length >= 13 && b.payload[0] == 2) Append(available_uuid, &available_uuid_index, b.payload + 1);
    }
  }
  for (u8 base = 0; base < VEXIO_BASES; ++base) {
    while (VexioParse(vexio_rx_que[base], g_baseBuf[base], true, false)) VexioProcessRsp(base, g_baseBuf[base]);
  }
}

// ---- discovery steps of the scanner ----

bool Vexio_CollectStep(u32 now) {
  if (!VexioAutoPopDoneFlag && now - vexio_autopop_wait_timer > 30000) VexioAutoPopDoneFlag = 1;
  const bool wanted = (VexioStartCollectingUuid && VexioAutoPopDoneFlag) || VexioCollectUuidInProgress;
  if (!wanted || now - vexio_collectuuid_timer <= 50000) return false;
  if (!VexioCollectUuidInProgress) {
    static const u8 query[4] = {109, 2, 2, 1};
    // When the query cannot be queued nothing has changed yet, and the next call tries again.
    if (!Net_PutVexio(VEXIO_DEFAULT_ID, query, 4)) return true;
    VexioFlushRx(0, 3);
    VexioCollectUuidInProgress = 1;
    g_collectWait = 1;
    g_collectStart = 1;
    g_collectStamp = static_cast<u16>(now);
    return true;
  }
  // The 16-bit difference survives a wrap: started at 65000, tick 68000 is kept as 2464, and 2464
  // - 65000 modulo 65536 gives 3000, which ends the window. Clearing g_collectWait then lets
  // Vexio_Rsp_Check read the answers.
  if (static_cast<u16>(static_cast<u16>(now) - g_collectStamp) > 2999) {
    g_collectWait = 0;
    VexioCollectUuidInProgress = 0;
    VexioStartCollectingUuid = 0;
    vexio_collectuuid_timer = now;
  }
  return true;
}

// Sends a query at most once in 30000 ticks and then leaves a window of 3000 ticks for the answer.
// The destination alternates between the default ID and the ID recorded for base 0, so a base is
// reached whether or not it has already taken its ID.
void Vexio_SingleScanStep(u32 now) {
  if (!g_singleQueried && now - vexio_singlescan_timer < 30000) return;
  if (!g_singleQueried) {
    static const u8 query[4] = {109, 2, 2, 1};
    const u8* rec = Vexio_BaseRecord(0);
    const u8 dest = g_useDefaultId || !rec ? VEXIO_DEFAULT_ID : rec[12];
    if (!Net_PutVexio(dest, query, 4)) return;
    VexioFlushRx(0, 2);
    VexioSingleScanInProgress = 1;
    g_singleQueried = 1;
    g_singleStamp = static_cast<u16>(now);
    return;
  }
  if (static_cast<u16>(static_cast<u16>(now) - g_singleStamp) > 2999) {
    VexioSingleScanInProgress = 0;
    g_useDefaultId ^= 1;
    vexio_singlescan_timer = now;
    g_singleQueried = 0;
  }
}

void Vexio_ResetRxForTest() {
  std::memset(vexio_rx_que, 0, sizeof vexio_rx_que);
  for (int w = 1; w <= 3; ++w) VexioFlushRx(0, w);
  for (u8 b = 0; b < VEXIO_BASES; ++b) VexioFlushRx(b, 0);
  std::memset(Vexio_Uuid_Info, 0, sizeof Vexio_Uuid_Info);
  g_append = 0;
  uuid_buf_index = available_uuid_index = 0;
  g_collectWait = g_collectStart = 0;
  vexio_collectuuid_timer = vexio_singlescan_timer = 0;
  g_singleQueried = 0;
  g_useDefaultId = 1;
  Net_ResetUuidRespBuf();
  Auto_Populate_NetId = VexioAutoPopInProgress = VexioAutoPopRandomIdEnab = 0;
  VexioAutoPopAckFlag = VexioAutoPopDoneFlag = VexioIoTypeFlag = 0;
  VexioSingleScanFlag = VexioSingleScanInProgress = VexioStartCollectingUuid = VexioCollectUuidInProgress = 0;
  vexio_autopop_wait_timer = 0;
}
