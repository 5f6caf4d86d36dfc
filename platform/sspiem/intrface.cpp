// The engine's two sources: the programming algorithm and the image data (with
// the run-length decompression of image frames).
#include "platform/fpga.h"
#include "platform/sspiem/sspiem.h"

u16 compression = 0;
u8 currentChannel = 0;

namespace {
const u8* g_algo = g_pucAlgoArray.data();
u32 g_algoSize = SSPIEM_ALGO_SIZE;
u32 algoIndex = 0;
u32 dataIndex = 0;

// The byte value whose runs are shortened in the current frame, 0xFF or 0x00.
u8 c_compByte = 0;
u16 c_currentCounter = 0xFFFF;  // all ones: the frame is not compressed
u32 c_frameSize = 0;
}  // namespace

// Null goes back to the built-in algorithm. Only the pointer is kept, so the caller's array must
// outlive the run.
void SSPIEm_UseAlgorithm(const u8* algo, u32 size) {
  g_algo = algo ? algo : g_pucAlgoArray.data();
  g_algoSize = algo ? size : SSPIEM_ALGO_SIZE;
}

void algoReset() { algoIndex = 0; }

void algoUnget() {
  if (algoIndex > 0) --algoIndex;
}

int algoGetByte(u8* out) {
  if (algoIndex >= g_algoSize) return 0;
  *out = g_algo[algoIndex++];
  return 1;
}

int dataGetByte(u8* out) {
  u32 size = 0;
  fpgaImage_size(&size);
  if (dataIndex >= size) {
    *out = 0xFF;
    return 0;
  }
  fpgaImage_read(out, dataIndex++);
  return 1;
}

// Byte 0 of the image is its compression flag, so frame data starts at 1.
void dataReset() { dataIndex = 1; }

int dataInit(u16 headerCompression) {
  dataIndex = 0;
  u8 flag = 0;
  if (!dataGetByte(&flag) || flag != headerCompression) return 0;
  dataReset();
  return 1;
}

// Call before each frame: it drops any run left from the last one. A compressed image has a kind
// byte before each frame, and kind 0 marks a frame stored plain.
int decomp_initFrame(u32 frameBytes) {
  c_frameSize = frameBytes;
  if (!compression) {
    c_currentCounter = 0xFFFF;
    return 1;
  }
  u8 kind = 0;
  if (!dataGetByte(&kind)) return 0;
  switch (kind) {
    case 0: c_currentCounter = 0xFFFF; return 1;
    case 1: c_compByte = 0xFF; c_currentCounter = 0; return 1;
    case 2: c_compByte = 0x00; c_currentCounter = 0; return 1;
    default: return 0;
  }
}

// With c_compByte 0xFF, the bytes 0x12 0xFF 0x03 0x34 give 0x12, three times 0xFF, then 0x34. A
// count of 0 gives no byte and reading goes on.
int decomp_getByte(u8* out) {
  if (c_currentCounter == 0xFFFF) return dataGetByte(out);
  for (;;) {
    if (c_currentCounter > 0) {
      --c_currentCounter;
      *out = c_compByte;
      return 1;
    }
    u8 b = 0;
    if (!dataGetByte(&b)) {
      *out = 0xFF;
      return 0;
    }
    if (b != c_compByte) {
      *out = b;
      return 1;
    }
    // The run byte is followed by the number of copies it stands for.
    u32 count = 0;
    // At most three count bytes, low group first: 0xAC 0x02 is 44 + 256 = 300.
    for (u32 shift = 0;; shift += 7) {
      u8 c = 0;
      if (shift > 14 || !dataGetByte(&c)) return 0;
      count |= static_cast<u32>(c & 0x7F) << shift;
      if (!(c & 0x80)) break;
    }
    // 0xFFFF is the mark for an uncompressed frame, so it cannot be a run length.
    if (count > 0xFFFE) return 0;
    c_currentCounter = static_cast<u16>(count);
  }
}
