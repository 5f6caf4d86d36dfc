/*
 * Turns mode-coded requests for devices and memories into plain byte transfers on the I2C master.
 * A transfer first goes through I2C_init, which sets the bus up once and remembers the outcome.
 * The low byte of the mode then picks a row with the clock speed, the byte counts or address width
 * and the byte order. The last speed is shared state: device modes without a speed of their own
 * inherit it.
 */
#include "platform/i2c_io.h"

#include <unistd.h>

#include <algorithm>

#include "platform/i2c_imx28_drv.h"

const u8 i2cbytemap0[3] = {0, 1, 2};
const u8 i2cbytemap1[3] = {1, 0, 2};
const u8 i2cbytemap2[3] = {2, 1, 0};

namespace {

bool g_inited = false;
bool g_initOk = false;
int g_lastSpeed = 1;

void Speed(int code) {
  g_lastSpeed = code;
  i2c_timing(code);
}

struct IoShape {
  int speed;  // 0 = keep the last one
  u32 writeLen, readLen;
  const u8* map;
};

// Mode 5 carries its data length in bits 8..15 and ignores n: 5 | (2 << 8) writes a register byte
// plus two data bytes. Mode 7 writes one byte but reads n.
IoShape ShapeOf(u32 mode, u32 n) {
  switch (mode & 0xFF) {
    case 0: return {1, 1, 1, i2cbytemap0};
    case 1: return {2, 2, 2, i2cbytemap0};
    case 2: return {2, 1, 3, i2cbytemap0};
    case 3: return {2, 2, n, i2cbytemap1};
    case 5: return {2, ((mode >> 8) & 0xFF) + 1, (mode >> 8) & 0xFF, nullptr};
    case 6: return {2, 3, n, i2cbytemap2};
    case 7: return {2, 1, n, i2cbytemap0};
    case 8: return {2, 3, 2, i2cbytemap0};
    default: return {0, n, n, nullptr};
  }
}

struct MemShape {
  int speed;
  u32 readDev, writeDev;
  u32 addrBytes;
};

// Splits a location into device and memory address. In mode 0, 0x6200 is read on device 0xA4 and
// written on 0xC4; in mode 3, 0xA01234 means device 0xA0, memory address 0x1234.
bool MemShapeOf(u32 location, u32 mode, MemShape* s) {
  switch (mode & 0xFF) {
    case 0: *s = {1, 0xA0 + ((location >> 7) & 14), (location >> 7) & 0xFE, 1}; return true;
    case 1: *s = {2, 0xA0 + ((location >> 15) & 14), 0xA0 + ((location >> 15) & 14), 2}; return true;
    case 2: *s = {1, (location >> 7) & 0xFE, (location >> 7) & 0xFE, 1}; return true;
    case 3: *s = {2, (location >> 16) & 0xFF, (location >> 16) & 0xFF, 2}; return true;
    case 4: {
      const u32 n = (mode >> 8) & 15;
      *s = {n == 7 ? 2 : 1, (location >> 7) & 0xFE, (location >> 7) & 0xFE, 1};
      return true;
    }
    default: return false;
  }
}

// Puts the address high byte first and returns its size, which is where the data starts.
u32 PutAddress(u8* out, u32 memAddr, u32 bytes) {
  if (bytes == 2) {
    out[0] = static_cast<u8>(memAddr >> 8);
    out[1] = static_cast<u8>(memAddr);
    return 2;
  }
  out[0] = static_cast<u8>(memAddr);
  return 1;
}

}  // namespace

void I2C_ResetForTest() {
  g_inited = false;
  g_initOk = false;
  i2c0_close();
}

int I2C_init(u32 speed) {
  if (!g_inited) {
    // Set before the attempt, so a failed set-up is not retried on each call.
    g_inited = true;
    g_initOk = i2c0_init() != 0;
  }
  if (!g_initOk) return 0;
  Speed(speed == 400000 ? 2 : 1);
  return 1;
}

int I2C_query(u32 address) {
  if (!I2C_init(100000)) return 1;
  return i2c0_query(address, 1) ? 0 : 1;
}

int I2C_write_io(u32 address, u8* buf, u32 mode, u32 n) {
  // Passing the last speed back keeps I2C_init from dropping a 400 kHz bus to 100 kHz before a
  // mode with speed 0.
  if (!I2C_init(g_lastSpeed == 2 ? 400000 : 100000)) return 1;
  const IoShape s = ShapeOf(mode, n);
  if (s.speed) Speed(s.speed);
  u8 out[256];
  const u32 len = std::min<u32>(s.writeLen, sizeof out);
  // The map reorders the first three bytes at most. Mode 3 sends {0x34, 0x0A} as 0x0A, 0x34, so
  // callers can pass words low byte first.
  for (u32 i = 0; i < len; ++i) out[i] = (s.map && i < 3) ? buf[s.map[i]] : buf[i];
  return i2c_data_write(address, out, len) ? 0 : 1;
}

int I2C_read_io(u32 address, u8* buf, u32 mode, u32 n) {
  if (!I2C_init(g_lastSpeed == 2 ? 400000 : 100000)) return 1;
  const IoShape s = ShapeOf(mode, n);
  if (s.speed) Speed(s.speed);
  if (!i2c_data_read(address, buf, s.readLen)) return 1;
  // The device sends the high byte first; callers get the low byte first, with the third byte left
  // in place.
  if ((mode & 0xFF) == 2) std::swap(buf[0], buf[1]);
  return 0;
}

int I2C_write_mem(const u8* data, u32 location, u32 length, u32 mode) {
  MemShape s{};
  if (!MemShapeOf(location, mode, &s)) return 2;
  if (!I2C_init(s.speed == 2 ? 400000 : 100000)) return 2;
  Speed(s.speed);
  if ((mode & 0xFF) == 3) {
    if (length == 0 || length > 1023) return 0;
    u32 memAddr = location & 0xFFFF;
    for (u32 done = 0; done < length;) {
      // The buffer holds two address bytes and up to 100 data bytes: 250 bytes go out as 100, 100
      // and 50.
      const u32 page = std::min<u32>(100, length - done);
      u8 out[102];
      PutAddress(out, memAddr, 2);
      std::copy(data + done, data + done + page, out + 2);
      if (!i2c_data_write(s.writeDev, out, page + 2)) return 1;
      done += page;
      memAddr += page;
    }
    return 0;
  }
  const u32 base = s.addrBytes == 2 ? (location & 0xFFFF) : (location & 0xFF);
  // Each byte travels with its own address. The device is fixed before the loop, so with one-byte
  // addresses a range must end within its 256 bytes or it wraps to 0.
  for (u32 i = 0; i < length; ++i) {
    u8 out[3];
    const u32 k = PutAddress(out, base + i, s.addrBytes);
    out[k] = data[i];
    bool sent = false;
    for (u32 attempt = 0; attempt <= 1000 && !sent; ++attempt) {
      ::usleep(500);
      sent = i2c_data_write(s.writeDev, out, k + 1) != 0;
    }
    if (!sent) return 2;
    ::usleep(500);
    // The memory answers again once its internal write cycle has ended.
    bool ready = false;
    for (u32 poll = 0; poll < 1001 && !ready; ++poll) {
      u8 probe;
      ready = i2c_data_read(s.readDev, &probe, 1) != 0;
    }
    if (!ready) return 2;
  }
  return 0;
}

int I2C_read_mem(u8* dest, u32 location, u32 length, u32 mode) {
  if (length == 0) return 0;
  MemShape s{};
  if (!MemShapeOf(location, mode, &s)) return 1;
  if (!I2C_init(s.speed == 2 ? 400000 : 100000)) return 1;
  Speed(s.speed);
  const u32 base = s.addrBytes == 2 ? (location & 0xFFFF) : (location & 0xFF);
  for (u32 done = 0; done < length;) {
    // The address is sent again for each group of up to four bytes, so no group relies on where
    // the previous one ended.
    const u32 step = std::min<u32>(4, length - done);
    u8 out[2];
    const u32 k = PutAddress(out, base + done, s.addrBytes);
    // The memory takes its address on the device that it is read from.
    if (!i2c_data_write(s.readDev, out, k)) return 1;
    if (!i2c_data_read(s.readDev, dest + done, step)) return 1;
    done += step;
  }
  return 0;
}

// Pointer 0 selects the temperature register before the read. The cast to i16 keeps the sign
// through the shift: 0x0C80 gives 400, which is 25 degC, and 0xFF80 gives -16, which is -1 degC.
int I2C_read_LM92(u32 address, i32* out) {
  if (!I2C_init(100000)) return 1;
  u8 ptr = 0;
  u8 raw[2];
  if (!i2c_data_write(address, &ptr, 1) || !i2c_data_read(address, raw, 2)) return 1;
  // 13-bit two's complement in bits 15..3, 1/16 degC per step.
  *out = static_cast<i16>(static_cast<u16>(raw[0] << 8 | raw[1])) >> 3;
  return 0;
}
