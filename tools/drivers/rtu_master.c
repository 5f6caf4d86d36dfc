/* A Modbus RTU master protocol driver: each scan entry is one request to one
 * slave. Register-type code of the scan record: 1 coils, 2 discrete inputs
 * (bits), 3 holding registers, 4 input registers (16-bit words); the record's
 * element address (offset 24) is the Modbus address. Reads use functions 1..4,
 * writes 15 (bits) and 16 (words). The exchange does not block: the request goes
 * out, the pause flag keeps the manager on this entry, and each later call takes
 * what arrived until the answer is whole or the time-out (config offset 24 u16,
 * in ms; 0 means 500) has passed.
 * Status: 0 done, 1..50 the slave's exception code (a condition the device's
 * status word shows, no retry), 100 no answer, 101 a damaged answer. */
#include <string.h>

#include "comm/serial/drv_kit.h"
#include "tools/drivers/rtu_frame.h"

#define TIMEOUT_STATUS 100
#define DAMAGED_STATUS 101

static struct DrvHost* host;
static int port;
static uint32_t timer;
static uint8_t answer[260];
static unsigned got, want;
static uint16_t requests, failures;

static const char name[] = "Modbus RTU master";
static const uint16_t build = 42;
static const int16_t kind = 3;

static int Init(struct DrvHost* h) {
  host = h;
  const uint8_t b = h->portConfig[1];
  if (b & 0xE0) {
    /* A virtual serial port (0x20 + k: connection k of eth0, 0x2000 + k): RTU frames
     * over TCP to the first device's peer (record offsets 4 and 24). */
    uint8_t rec[24] = {0};
    port = (b & 0xE0) << 8 | (b & 0x0F);
    if (!h->device) return 1;
    memcpy(rec, h->device + 4, 4);
    memcpy(rec + 4, h->device + 24, 2);
    if (!h->Open(port, rec)) return 1;
  } else {
    const uint8_t mode[6] = {(uint8_t)Get16(h->portConfig + 2), 0, 3, 0, 0, 3};  /* 8N1, RTU framing */
    port = b;
    if (!h->Open(port, mode)) return 1;
  }
  timer = h->CreateTimer();
  return 0;
}

static void Send(const uint8_t* frame, unsigned n, unsigned expect) {
  const uint16_t c = Crc(frame, n);
  host->FlushRx(port);
  for (unsigned i = 0; i < n; ++i) host->PutTx(port, frame[i]);
  host->PutTx(port, (uint8_t)c);
  host->PutTx(port, (uint8_t)(c >> 8));
  host->SendTx(port);
  const uint16_t ms = Get16(host->portConfig + 24);
  host->WriteTimer(timer, ms ? ms : 500);
  got = 0;
  want = expect;
  ++requests;
  host->pause = 1;
}

/* Takes what arrived: -1 while the answer is not whole, else its status. */
static int Collect(void) {
  for (;;) {
    const int b = host->GetRx(port);
    if (b < 0) break;
    if (got < sizeof answer) answer[got++] = (uint8_t)b;
  }
  if (got >= 5 && (answer[1] & 0x80)) {
    host->pause = 0;
    if (Crc(answer, 3) != Get16(answer + 3)) return ++failures, DAMAGED_STATUS;
    return answer[2] >= 1 && answer[2] <= 50 ? answer[2] : (++failures, DAMAGED_STATUS);
  }
  if (got >= want) {
    host->pause = 0;
    if (Crc(answer, want - 2) != Get16(answer + want - 2)) return ++failures, DAMAGED_STATUS;
    return 0;
  }
  if (host->ReadTimer(timer) == 0) {
    host->pause = 0;
    return ++failures, TIMEOUT_STATUS;
  }
  return -1;
}

/* 32-bit blocks (scan flag bit 8, or a 32-bit IEC variable: location kind 2) take
 * two registers per element; a sub-write's copy already carries its word count. */
static int Dword(const uint8_t* st) {
  const uint8_t* rec = host->scan;
  if (!rec || st != rec + 14) return 0;
  const uint32_t a = Get32(rec + 4);
  return (Get16(rec) & 0x100) || ((a >> 30) == 3 && !(a & 0x20000000u) && ((a >> 26) & 7) == 2);
}
static unsigned Count(const uint8_t* st) { return (st[3] ? st[3] : Get16(st + 6)) * (Dword(st) ? 2u : 1u); }

static int Read(uint8_t* st, uint8_t* rx) {
  const unsigned fn = st[1], n = Count(st);
  const int bits = fn == 1 || fn == 2;
  if (!host->pause) {
    const uint32_t a = Get32(st + 10);
    const uint8_t req[6] = {st[0], (uint8_t)fn, (uint8_t)(a >> 8), (uint8_t)a, (uint8_t)(n >> 8), (uint8_t)n};
    Send(req, 6, 5 + (bits ? (n + 7) / 8 : 2 * n));
    return 0;
  }
  const int s = Collect();
  if (s < 0) return 0;
  if (s == 0) {
    if (bits) {
      memcpy(rx, answer + 3, (n + 7) / 8);
    } else {
      for (unsigned i = 0; i < n; ++i) {  /* big-endian on the wire, the controller's order in the buffer */
        rx[2 * i] = answer[4 + 2 * i];
        rx[2 * i + 1] = answer[3 + 2 * i];
      }
    }
  }
  return s;
}

static int Write(uint8_t* st, uintptr_t data) {
  const unsigned code = st[1], n = Count(st);
  const int bits = code == 1 || code == 2;
  if (!host->pause) {
    const uint8_t* d = (const uint8_t*)data;
    const uint32_t a = Get32(st + 10);
    uint8_t req[7 + 250];
    const unsigned bytes = bits ? (n + 7) / 8 : 2 * n;
    if (bytes > 246) return DAMAGED_STATUS;
    req[0] = st[0];
    req[1] = (uint8_t)(bits ? 15 : 16);
    req[2] = (uint8_t)(a >> 8);
    req[3] = (uint8_t)a;
    req[4] = (uint8_t)(n >> 8);
    req[5] = (uint8_t)n;
    req[6] = (uint8_t)bytes;
    for (unsigned i = 0; i < bytes; ++i) req[7 + i] = bits ? d[i] : d[i ^ 1];
    Send(req, 7 + bytes, 8);
    return 0;
  }
  const int s = Collect();
  return s < 0 ? 0 : s;
}

static int TypeOf(uint8_t code, uint16_t arg) {
  (void)arg;
  return code == 1 || code == 2 ? DRV_T_BIT : DRV_T_WORD;
}
static void GetStats(uint16_t* b) {
  b[0] = requests;
  b[1] = failures;
}
static void ResetStats(void) { requests = failures = 0; }
static int Command(uint32_t code, uintptr_t arg) {
  (void)code;
  (void)arg;
  return 0;
}
static void Stop(void) {}

static const drv_word header[DRV_H_WORDS] = {
    DRV_MAGIC, (drv_word)name, 0, (drv_word)&build, (drv_word)&kind, (drv_word)Init, (drv_word)Stop, (drv_word)Read,
    (drv_word)Write, (drv_word)TypeOf, (drv_word)GetStats, (drv_word)ResetStats, 0, (drv_word)Command, 0};

__attribute__((visibility("default"))) const drv_word* DRV_Header(void) { return header; }
