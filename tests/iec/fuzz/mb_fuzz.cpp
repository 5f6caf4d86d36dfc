// Fuzzing of the runtime's Modbus input: answers as received over TCP, RTU and
// ASCII (checked into a request of the function byte 1 gives), and requests to
// the server's tables. Byte 0 selects: 0 TCP answer, 1 RTU answer, 2 ASCII
// answer, 3 server request, 4 ASCII characters through the line decoder,
// 5 and 6 answers to the client blocks (TCP, RTU), 7 bytes on the line of an RTU
// slave block, 8 requests to the server definition of a built Modbus area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "iec/library/t5builtin.h"
#include "iec/library/t5mbslave.h"
#include "iec/runtime/t5mb.h"

namespace {

std::vector<uint8_t> Record(uint16_t fn, uint16_t addr, uint16_t count, uint16_t size) {
  std::vector<uint8_t> r(28, 0);
  auto put = [&](size_t o, uint16_t v) {
    r[o] = static_cast<uint8_t>(v);
    r[o + 1] = static_cast<uint8_t>(v >> 8);
  };
  put(0, 28);
  put(2, 2);
  put(8, 1);
  put(14, fn);
  put(16, addr);
  put(18, count);
  put(24, size);
  return r;
}

// A Modbus area with one server definition (unit 3): holding registers 0..19,
// coils 0..31, input registers 100..103.
std::vector<uint8_t>& ServerArea() {
  static std::vector<uint8_t> area;
  if (!area.empty()) return area;
  std::vector<uint8_t> sec(8, 0);
  auto add = [&](std::vector<uint8_t> r) { sec.insert(sec.end(), r.begin(), r.end()); };
  std::vector<uint8_t> dev(20, 0);
  dev[0] = 20, dev[2] = 1, dev[4] = 1, dev[6] = 3, dev[11] = 1;  // server flag 0x0100
  std::memcpy(&dev[14], "Srv", 4);
  add(dev);
  for (const auto& [fn, addr, count, bytes] : {std::tuple<int, int, int, int>{3, 0, 20, 40}, {1, 0, 32, 4}, {4, 100, 4, 8}}) {
    std::vector<uint8_t> r = Record(static_cast<uint16_t>(fn), static_cast<uint16_t>(addr), static_cast<uint16_t>(count),
                                    static_cast<uint16_t>(bytes));
    r[6] = 1;  // device 1
    add(r);
  }
  sec.insert(sec.end(), {0, 0});
  const T5MbSection s{sec.data(), static_cast<uint32_t>(sec.size())};
  static std::vector<uint8_t> keep;
  keep = sec;
  const T5MbSection k{keep.data(), static_cast<uint32_t>(keep.size())};
  area.assign(T5MB_SectionSizing(s), 0);
  T5MB_Build(k, area.data(), static_cast<uint32_t>(area.size()));
  return area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t sel = data[0] % 9;
  static const uint16_t kFns[] = {1, 2, 3, 4, 5, 6, 15, 16, 101, 7};
  if (sel <= 2) {
    const std::vector<uint8_t> cfg = Record(kFns[data[1] % 10], 0, 16, static_cast<uint16_t>(data[1] >> 1));
    std::vector<uint8_t> buf(128 + 1, 0xEE);
    T5MbRequest q;
    q.cfg = cfg.data();
    q.data = buf.data();
    T5MbDevice d;
    const size_t n = size - 2 < T5MB_FRAME_SIZE ? size - 2 : T5MB_FRAME_SIZE;
    std::memcpy(d.frame, data + 2, n);
    d.done = static_cast<uint16_t>(n);
    d.ascii = sel == 2;
    T5MBFram_Extract(&d, sel == 0 ? 0 : 1, 1, &q);
    if (buf[128] != 0xEE) __builtin_trap();  // nothing past the buffer
  } else if (sel == 3) {
    std::vector<uint8_t> c = Record(1, 0, 64, 8), h = Record(3, 10, 40, 80), i = Record(4, 0, 8, 16);
    std::vector<uint8_t> cd(16), hd(160), id(16);
    T5MbRequest t[3];
    t[0].cfg = c.data(), t[0].data = cd.data(), t[0].server = 1;
    t[1].cfg = h.data(), t[1].data = hd.data(), t[1].server = 1;
    t[2].cfg = i.data(), t[2].data = id.data(), t[2].server = 1;
    T5MbDevice srv;
    srv.requests = t;
    srv.nbReq = 3;
    uint8_t an[260];
    const std::vector<uint8_t> rq(data + 1, data + size);
    const uint32_t m = T5MBSrv_Serve(&srv, rq.data(), static_cast<uint32_t>(rq.size()), an);
    if (m > sizeof an) __builtin_trap();
  } else if (sel == 7) {
    std::vector<uint8_t> inst(T5MBSLAVERTU_INSTANCE, 0);
    T5stfb_MBSLAVERTUEXD(6, nullptr, nullptr, inst.data(), nullptr);  // cleared, no port
    const uint8_t* p = data + 2;
    size_t left = size - 2;
    // Arrives in pieces of a size byte 1 chooses.
    const size_t piece = 1 + data[1] % 64;
    while (left) {
      const size_t n = left < piece ? left : piece;
      T5MBSlaveRtu_Take(inst.data(), ServerArea().data(), p, static_cast<uint32_t>(n), 3, nullptr);
      p += n;
      left -= n;
    }
  } else if (sel == 8) {
    uint8_t an[300 + 8];
    const std::vector<uint8_t> rq(data + 2, data + size);
    const uint32_t m = T5MB_ServeExID(ServerArea().data(), rq.data(), static_cast<uint32_t>(rq.size()), an,
                                      data[1] & 1, data[1] >> 1, (data[1] & 0x80) ? "Srv" : nullptr);
    if (m > 256 + 6) __builtin_trap();
  } else if (sel >= 5) {
    // Element type and count from byte 1: BOOL, INT or USINT arrays of 1..32 elements.
    static const uint16_t kTypes[] = {1, 11, 14};
    const uint16_t type = kTypes[data[1] % 3];
    const uint32_t count = 1 + (data[1] >> 3) % 32;
    const uint32_t width = type == 11 ? 2 : 1;
    std::vector<uint8_t> arr(width * count + 1, 0xEE);
    T5MBBlk_CheckAnswer(data + 2, static_cast<uint32_t>(size - 2), sel == 5, type, count, arr.data(), count);
    if (arr[width * count] != 0xEE) __builtin_trap();  // nothing past the array
  } else {
    // The decoder reads characters from a pipe as a serial port.
    int fd[2];
    if (pipe(fd) != 0) return 0;
    const size_t n = size - 1 < 4096 ? size - 1 : 4096;
    if (write(fd[1], data + 1, n) < 0) {
    }
    i32 port = fd[0];
    u32 state = 0x80000000u;
    uint8_t out[T5MB_FRAME_SIZE];
    for (int k = 0; k < 64 && T5SerialAsc_Receive(&port, 1 + data[1] % 40, out, &state) > 0; ++k) {
    }
    close(fd[0]);
    close(fd[1]);
  }
  return 0;
}
