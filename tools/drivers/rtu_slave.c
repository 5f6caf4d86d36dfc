/* A Modbus RTU slave protocol driver in slave mode (port flag bit 15): the driver
 * serves its line itself, once per PLC scan. The first scan record names the
 * station (offset 14), the first register (offset 4) and the register count
 * (offset 17, or 20 when 0); holding registers 0..count-1 are those registers.
 * Functions 3 (read), 6 (write one) and 16 (write several); anything else gets
 * exception 1, addresses past the count exception 2. */
#include <string.h>

#include "comm/serial/drv_kit.h"
#include "tools/drivers/rtu_frame.h"

static struct DrvHost* host;
static int port;
static uint8_t frame[260];
static unsigned got;
static uint16_t served, refused;

static const char name[] = "Modbus RTU slave";
static const uint16_t build = 7;
static const int16_t kind = 4;

static int Init(struct DrvHost* h) {
  host = h;
  port = h->portConfig[1];
  const uint8_t mode[6] = {(uint8_t)Get16(h->portConfig + 2), 0, 3, 0, 0, 3};
  return h->Open(port, mode) ? 0 : 1;
}

static void Reply(uint8_t* f, unsigned n) {
  const uint16_t c = Crc(f, n);
  for (unsigned i = 0; i < n; ++i) host->PutTx(port, f[i]);
  host->PutTx(port, (uint8_t)c);
  host->PutTx(port, (uint8_t)(c >> 8));
  host->SendTx(port);
}

/* The length of the request in `frame` once it is whole, 0 before. */
static unsigned Whole(void) {
  if (got < 8) return 0;
  if (frame[1] == 16) return got >= 7 && got >= 9u + frame[6] ? 9u + frame[6] : 0;
  return 8;
}

static void Serve(unsigned len) {
  const uint8_t* rec = host->scan;
  if (!rec || Crc(frame, len) != 0 || frame[0] != rec[14]) return;
  const unsigned count = rec[17] ? rec[17] : Get16(rec + 20);
  uint8_t* regs = host->PlcRegPtr(Get32(rec + 4), 16 * count);
  const unsigned a = frame[2] << 8 | frame[3], n = frame[4] << 8 | frame[5];
  uint8_t out[260];
  out[0] = frame[0];
  out[1] = frame[1];
  if (!regs || (frame[1] != 3 && frame[1] != 6 && frame[1] != 16)) {
    out[1] |= 0x80;
    out[2] = 1;
    ++refused;
    Reply(out, 3);
    return;
  }
  const unsigned span = frame[1] == 6 ? 1 : n;
  if (span == 0 || span > 125 || a + span > count) {
    out[1] |= 0x80;
    out[2] = 2;
    ++refused;
    Reply(out, 3);
    return;
  }
  ++served;
  if (frame[1] == 3) {
    out[2] = (uint8_t)(2 * n);
    for (unsigned i = 0; i < n; ++i) {
      out[3 + 2 * i] = regs[2 * (a + i) + 1];
      out[4 + 2 * i] = regs[2 * (a + i)];
    }
    Reply(out, 3 + 2 * n);
    return;
  }
  const uint8_t* v = frame[1] == 6 ? frame + 4 : frame + 7;
  for (unsigned i = 0; i < span; ++i) {
    regs[2 * (a + i)] = v[2 * i + 1];
    regs[2 * (a + i) + 1] = v[2 * i];
  }
  memcpy(out + 2, frame + 2, 4);
  Reply(out, 6);
}

static void SlaveService(void) {
  for (;;) {
    const int b = host->GetRx(port);
    if (b < 0) break;
    if (got < sizeof frame) frame[got++] = (uint8_t)b;
    const unsigned len = Whole();
    if (len) {
      Serve(len);
      got = 0;
    }
  }
}

static int TypeOf(uint8_t code, uint16_t arg) {
  (void)code;
  (void)arg;
  return DRV_T_WORD;
}
static void GetStats(uint16_t* b) {
  b[0] = served;
  b[1] = refused;
}
static void ResetStats(void) { served = refused = 0; }
static int Command(uint32_t code, uintptr_t arg) {
  (void)code;
  (void)arg;
  return 0;
}
static void Stop(void) { got = 0; }
static int Read(uint8_t* st, uint8_t* rx) {
  (void)st;
  (void)rx;
  return 0;
}
static int Write(uint8_t* st, uintptr_t d) {
  (void)st;
  (void)d;
  return 0;
}

static const drv_word header[DRV_H_WORDS] = {
    DRV_MAGIC, (drv_word)name, 0, (drv_word)&build, (drv_word)&kind, (drv_word)Init, (drv_word)Stop, (drv_word)Read,
    (drv_word)Write, (drv_word)TypeOf, (drv_word)GetStats, (drv_word)ResetStats, 0, (drv_word)Command,
    (drv_word)SlaveService};

__attribute__((visibility("default"))) const drv_word* DRV_Header(void) { return header; }
