// Audio player: the user program's trigger bits choose a file from the stored
// list, the control word carries volume and pause, the status word reports
// errors. ALSA and the decoder library are loaded by name at run time.
#include "graphics/audio.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audiodec/mp3d_api.h"
#include "core/cmdrun.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "graphics/media.h"
#include "platform/rootpath.h"
#ifdef CONTROLLER_HOST
void SimAudio_Prepare();
#endif

// Index in the file table of the file whose trigger was taken, 65535 for none. ScanTriggers sets
// it; Stop and a shut-off clear it, after ClearTrigger has used it to find the bit.
u16 now_playing = 65535;

namespace {

// ALSA's types are opaque here: the library is bound by name.
using PcmOpen = int (*)(void**, const char*, int, int);
using HwMalloc = int (*)(void**);
using HwAny = int (*)(void*, void*);
using HwSetU = int (*)(void*, void*, unsigned);
using HwSetI = int (*)(void*, void*, int);
using HwSetNear = int (*)(void*, void*, unsigned*, int*);
using HwSetFrames = int (*)(void*, void*, unsigned long*, int*);
using HwSetBuffer = int (*)(void*, void*, unsigned long*);
using PcmHw = int (*)(void*, void*);
using PcmOp = int (*)(void*);
using PcmWrite = long (*)(void*, const void*, unsigned long);
using PcmRecover = int (*)(void*, int, int);
using DecInit = i32 (*)(mp3d_dec_config*, const void*, const void*);
using DecQuery = i32 (*)(mp3d_dec_config*);
using DecFrame = i32 (*)(mp3d_dec_config*, mp3d_frame_info*, int16_t*);

// The WAV block of 1920 bytes is a multiple of each frame size ParseWavHeader lets through (1, 2,
// 3, 4, 6 and 8 bytes), so a full read ends on a frame boundary. kInSize has to stay below 65536,
// because ReadData hands the fill to the decoder as 16 bits. kPeriod counts frames, the others
// bytes.
constexpr u32 kInSize = 8192, kMp3Out = MP3D_MAX_PCM_BYTES, kWavOut = 1920, kPeriod = 96;

// Entry points that LoadLibraries looks up by name. AUD_NO_ALSA says that the library or a needed
// entry is missing; OpenAlsa and Close test it before calling through these pointers, and WriteOut
// runs only after OpenAlsa has succeeded.
struct Alsa {
  void* lib = nullptr;
  PcmOpen open = nullptr;
  HwMalloc hwMalloc = nullptr;
  HwAny any = nullptr;
  HwSetI access = nullptr;
  HwSetI format = nullptr;
  HwSetU channels = nullptr;
  HwSetNear rate = nullptr;
  HwSetFrames period = nullptr;
  HwSetBuffer buffer = nullptr;
  PcmHw hw = nullptr;
  PcmOp prepare = nullptr, start = nullptr;
  PcmWrite writei = nullptr;
  PcmRecover recover = nullptr;
  PcmOp drain = nullptr, drop = nullptr, close = nullptr;
};

// What the player keeps from one AudioPass to the next. Close releases the members that belong to
// a file; the libraries, configuration, volume and status outlive it.
struct Player {
  u16 state = AUD_LOAD;
  u16 mp3 = 0;
  u16 bits = 0;
  u16 channels = 0;
  // Zero while the format of the open file is unknown. ReadData sets it from the first frame or
  // the WAV header, and Close resets it so that the next file's format is read afresh.
  u32 rate = 0;
  u32 periodBytes = 0;
  std::string name;
  int fd = -1;
  void* pcm = nullptr;
  u8* in = nullptr;
  u8* out = nullptr;
  mp3d_dec_config* cfg = nullptr;
  u32 inFill = 0;  // bytes held in `in`
  u32 inPos = 0;   // decoder window start
  u32 outBytes = 0;
  u32 wavLeft = 0;  // data-chunk bytes still to read
  u32 idleDecodes = 0;
  Alsa alsa;
  void* decLib = nullptr;
  DecInit decInit = nullptr;
  DecQuery decQuery = nullptr;
  DecFrame decFrame = nullptr;
  u8 volume = 0, control = 0;
  // Far from any volume of 0 to 255, so the first ApplyVolume runs the mixer whatever the volume
  // is.
  i32 appliedVolume = -1000;
  // Error bits add up over files: AllocFast clears AUD_NO_MEMORY when an allocation succeeds, the
  // others stay until AudioReset.
  u16 status = 0;
  u16 triggers = 0;
  u8 request = 0;  // bit 0 play, bit 1 stop
  u32 ctrlRef = 0, trigBase = 0;
  const u8* data = nullptr;
  const u8* files = nullptr;
  u32 fileCount = 0;
  u8 header[8] = {};
} g;

// Holds one request, the latest. AudioPass takes it by an exchange and does the closing itself, so
// buffers are not freed under a decode or write in progress.
std::atomic<u8> g_shutRequest{0};  // 1 shut off, 2 allow again
u8 AudioOFF = 0;
char file_name_reg[513];

// Registers: 16-bit words at plain bit addresses.
bool Reg16(u32 ref, u16* v) {
  const u8* p = PlcReg_Ptr(ref, 16);
  // An unresolved reference leaves *v as it was, so the caller has to look at the result.
  if (!p) return false;
  *v = LE_Get16(p);
  return true;
}
void PutReg16(u32 ref, u16 v) {
  if (u8* p = PlcReg_Ptr(ref, 16)) LE_Put16(p, v);
}

void* Bind(void* lib, const char* name) { return lib ? ::dlsym(lib, name) : nullptr; }

void LoadLibraries() {
  if (!g.alsa.lib) g.alsa.lib = ::dlopen(Root_Path("/usr/lib/libasound.so").c_str(), RTLD_LAZY);
  if (!g.alsa.lib) {
    g.status |= AUD_NO_ALSA;
  } else {
    Alsa& a = g.alsa;
    a.open = reinterpret_cast<PcmOpen>(Bind(a.lib, "snd_pcm_open"));
    a.hwMalloc = reinterpret_cast<HwMalloc>(Bind(a.lib, "snd_pcm_hw_params_malloc"));
    a.any = reinterpret_cast<HwAny>(Bind(a.lib, "snd_pcm_hw_params_any"));
    a.access = reinterpret_cast<HwSetI>(Bind(a.lib, "snd_pcm_hw_params_set_access"));
    a.format = reinterpret_cast<HwSetI>(Bind(a.lib, "snd_pcm_hw_params_set_format"));
    a.channels = reinterpret_cast<HwSetU>(Bind(a.lib, "snd_pcm_hw_params_set_channels"));
    a.rate = reinterpret_cast<HwSetNear>(Bind(a.lib, "snd_pcm_hw_params_set_rate_near"));
    a.period = reinterpret_cast<HwSetFrames>(Bind(a.lib, "snd_pcm_hw_params_set_period_size_near"));
    a.buffer = reinterpret_cast<HwSetBuffer>(Bind(a.lib, "snd_pcm_hw_params_set_buffer_size_near"));
    a.hw = reinterpret_cast<PcmHw>(Bind(a.lib, "snd_pcm_hw_params"));
    a.prepare = reinterpret_cast<PcmOp>(Bind(a.lib, "snd_pcm_prepare"));
    a.start = reinterpret_cast<PcmOp>(Bind(a.lib, "snd_pcm_start"));
    a.writei = reinterpret_cast<PcmWrite>(Bind(a.lib, "snd_pcm_writei"));
    a.recover = reinterpret_cast<PcmRecover>(Bind(a.lib, "snd_pcm_recover"));
    a.drain = reinterpret_cast<PcmOp>(Bind(a.lib, "snd_pcm_drain"));
    a.drop = reinterpret_cast<PcmOp>(Bind(a.lib, "snd_pcm_drop"));
    a.close = reinterpret_cast<PcmOp>(Bind(a.lib, "snd_pcm_close"));
    // drain is not tested, because nothing here calls it.
    if (!a.open || !a.hwMalloc || !a.any || !a.access || !a.format || !a.channels || !a.rate || !a.period ||
        !a.buffer || !a.hw || !a.prepare || !a.start || !a.writei || !a.recover || !a.drop || !a.close)
      g.status |= AUD_NO_ALSA;
  }
  if (!g.decLib) g.decLib = ::dlopen(Root_Path("/usr/lib/libsonvek.so").c_str(), RTLD_LAZY);
  g.decInit = reinterpret_cast<DecInit>(Bind(g.decLib, "mp3d_decode_init"));
  g.decQuery = reinterpret_cast<DecQuery>(Bind(g.decLib, "mp3d_query_dec_mem"));
  g.decFrame = reinterpret_cast<DecFrame>(Bind(g.decLib, "mp3d_decode_frame"));
  // Without the decoder Open refuses MP3 files, but WAV files do not need it.
  if (!g.decInit || !g.decQuery || !g.decFrame) g.status |= AUD_NO_DECODER;
}

void* AllocFast(size_t n) {
  void* p = std::malloc(n + 4);
  if (!p) g.status |= AUD_NO_MEMORY;
  else g.status &= static_cast<u16>(~AUD_NO_MEMORY);
  return p;
}

// May be called in any state, also twice or after a half-finished Open: each handle and buffer is
// marked as gone once it is released.
void Close() {
  if (g.mp3 && g.cfg) {
    for (auto& b : g.cfg->block) std::free(b.base);
    std::free(g.cfg);
    g.cfg = nullptr;
  }
  std::free(g.in);
  g.in = nullptr;
  if (g.fd >= 0) ::close(g.fd);
  g.fd = -1;
  if (g.pcm && !(g.status & AUD_NO_ALSA)) {
    g.alsa.drop(g.pcm);
    g.alsa.close(g.pcm);
  }
  g.pcm = nullptr;
  std::free(g.out);
  g.out = nullptr;
  g.rate = 0;
  g.mp3 = 0;
  g.inFill = g.inPos = g.outBytes = g.wavLeft = g.idleDecodes = 0;
}

// Path on the removable volume of a stored name.
bool VolumePath(const char* name, std::string* path) {
  // "B:\SOUNDS\BELL.WAV" becomes "/mnt/USB1/SOUNDS/BELL.WAV". Any other drive letter, or none,
  // means USB0.
  std::string prefix = "/mnt/USB0/";
  const char* s = name;
  if (s[0] && s[1] == ':') {
    if (s[0] == 'B' || s[0] == 'b') prefix = "/mnt/USB1/";
    s += 2;
  }
  for (int i = 0; i < 49 && *s && static_cast<u8>(*s) < 33; ++i) ++s;
  if (*s == '/' || *s == '\\') ++s;
  std::string n;
  // Two spaces in a row end the name, which cuts off padding; single spaces stay part of it.
  for (int i = 0; i < 89 && s[i]; ++i) {
    if (s[i] == ' ' && s[i + 1] == ' ') break;
    n.push_back(s[i] == '\\' ? '/' : s[i]);
  }
  *path = prefix + n;
  // Four characters are no more than an extension such as ".mp3", so a name that short is refused.
  return n.size() > 4;
}

bool ReadMore() {
  // Keep the window's tail at the start and fill behind it.
  const u32 left = g.inFill - g.inPos;
  // The window slides through the buffer without copying until its rest is shorter than the
  // decoder's search range plus one byte. A refill with inFill 8192 and inPos 7900 moves 292 bytes
  // to the front and reads up to 7900 behind them.
  if (left < MP3D_MAX_SEARCH + 1) {
    std::memmove(g.in, g.in + g.inPos, left);
    g.inFill = left;
    g.inPos = 0;
    // read may return less than was asked for, so it is repeated until the buffer is full or the
    // file ends or fails.
    while (g.inFill < kInSize) {
      const ssize_t n = ::read(g.fd, g.in + g.inFill, kInSize - g.inFill);
      if (n <= 0) break;
      g.inFill += static_cast<u32>(n);
    }
  }
  return g.inFill > g.inPos;
}

// One frame or chunk into the output buffer; false at the end or on an error.
bool ReadData() {
  if (g.mp3) {
    // The decoder may still hold a granule of the last frame: it says when it is done.
    ReadMore();
    g.cfg->in_buf = g.in + g.inPos;
    g.cfg->in_len = static_cast<u16>(g.inFill - g.inPos);
    mp3d_frame_info info{};
    const i32 rc = g.decFrame(g.cfg, &info, reinterpret_cast<int16_t*>(g.out));
    g.inPos += g.cfg->in_consumed;
    // With no input left, a decode that consumes nothing counts as idle. Two of them are allowed,
    // so that the decoder can hand out what it still holds; the third ends the file.
    if (g.cfg->in_len == 0 && g.cfg->in_consumed == 0 && ++g.idleDecodes > 2) return false;
    if (rc != 0 || info.layer < 1 || info.layer > 3 || info.channels < 1 || info.channels > 2) return false;
    if (g.rate == 0) {
      g.bits = 16;
      g.channels = static_cast<u16>(info.channels);
      g.rate = info.sample_rate;
    }
    // Exactly what this frame decoded.
    g.outBytes = mp3d_pcm_samples(&info) * info.channels * 2;
    return true;
  }
  if (g.rate == 0) {
    u8 head[512];
    const ssize_t n = ::read(g.fd, head, sizeof head);
    WavInfo w{};
    if (n <= 0 || !ParseWavHeader(head, static_cast<u32>(n), &w)) return false;
    // The header read has run past the start of the samples, so the position goes back to it.
    if (::lseek(g.fd, w.dataOffset, SEEK_SET) < 0) return false;
    g.channels = w.channels;
    g.bits = w.bits;
    g.rate = w.rate;
    g.wavLeft = w.dataBytes;
  }
  // The data chunk's size limits the reads, so chunks stored behind the samples are not played as
  // sound. A file shorter than its header says ends at the failed or empty read below.
  const u32 want = g.wavLeft < kWavOut ? g.wavLeft : kWavOut;
  if (want == 0) return false;
  const ssize_t n = ::read(g.fd, g.out, want);
  if (n <= 0) return false;
  g.outBytes = static_cast<u32>(n);
  g.wavLeft -= static_cast<u32>(n);
  return true;
}

// Opens the default device for the format ReadData found. After a failure g.pcm may stay set:
// AudioPass then goes to AUD_CLOSE, where Close releases it.
bool OpenAlsa() {
  Alsa& a = g.alsa;
  if (g.status & AUD_NO_ALSA) return false;
  // The zeros select the playback stream and blocking mode: writei waits for room in the device's
  // buffer, and that wait paces the player.
  if (a.open(&g.pcm, "default", 0, 0) < 0) {
    g.pcm = nullptr;
    return false;
  }
  void* hw = nullptr;
  if (a.hwMalloc(&hw) < 0) return false;
  const int fmt = g.bits == 8 ? 0 : g.bits == 24 ? 8 : g.bits == 32 ? 10 : 2;
  unsigned rate = g.rate;
  int dir = 0;
  unsigned long period = kPeriod, buffer = 1920;
  // Each call narrows the same parameter set, the chain stops at the first refusal, and a.hw
  // installs the set last. Access 3 is interleaved writing, which is how g.out holds its channels.
  bool ok = a.any(g.pcm, hw) >= 0 && a.access(g.pcm, hw, 3) >= 0 && a.format(g.pcm, hw, fmt) >= 0 &&
            a.channels(g.pcm, hw, g.channels) >= 0 && a.rate(g.pcm, hw, &rate, &dir) >= 0 &&
            a.period(g.pcm, hw, &period, &dir) >= 0 && a.buffer(g.pcm, hw, &buffer) >= 0 && a.hw(g.pcm, hw) >= 0;
  std::free(hw);
  g.periodBytes = g.bits / 8u * g.channels * kPeriod;
  ok = ok && a.prepare(g.pcm) >= 0 && a.start(g.pcm) >= 0;
  return ok;
}

void ApplyVolume() {
  // Small steps are skipped, as each change starts a program: with 60 applied, 65 does nothing and
  // 66 runs amixer with 158.
  if (std::abs(static_cast<i32>(g.volume) - g.appliedVolume) <= 5) return;
  g.appliedVolume = g.volume;
  CmdRunner_Run({"amixer", "set", "Playback", std::to_string(g.volume + 92)});
}

// Writes the output in periods; false when the pass has to end.
bool WriteOut() {
  const u32 frameBytes = g.bits / 8u * g.channels;
  if (frameBytes == 0) return false;
  u32 at = 0;
  while (at < g.outBytes) {
    // A WAV block of 1920 bytes in 16-bit stereo is 480 frames, so five writes of 96. A rest
    // smaller than one frame ends the loop.
    const u32 frames = std::min<u32>(kPeriod, (g.outBytes - at) / frameBytes);
    if (frames == 0) break;
    const long n = g.alsa.writei(g.pcm, g.out + at, frames);
    if (n < 0) {
      if (g.alsa.recover(g.pcm, static_cast<int>(n), 1) < 0) g.status |= AUD_RECOVER_FAILED;
      // -32 is -EPIPE, an underrun: the device ran dry. The same frames are then tried again,
      // since `at` has not moved.
      if (n == -32) {
        g.status |= AUD_UNDERRUN;
      } else {
        g.status |= AUD_WRITE_ERROR;
        return false;
      }
      continue;
    }
    if (static_cast<u32>(n) < frames) g.status |= AUD_SHORT_WRITE;
    // The device may take fewer frames than offered; `at` moves by what it took, and the rest goes
    // out in the next round.
    at += static_cast<u32>(n) * frameBytes;
    if (n == 0) break;
  }
  return true;
}

// The stored block: its header, then the control and trigger references, the file
// count and the file table's offset; offsets count from the block's start.
constexpr u32 kTableMin = BLK_HDR + 16, kEntry = 12, kByRegister = 1;

// The stored block (header, then the data the offsets count from). A file table
// or a name outside the block is not used.
void TakeConfig() {
  // The first 8 bytes and the address stand for the whole block: while they match, the values read
  // before are kept. AudioPass calls this only in AUD_IDLE, so the table does not change under an
  // open file.
  if (std::memcmp(g.header, audio_tbl, 8) == 0 && g.data == audio_tbl) return;
  std::memcpy(g.header, audio_tbl, 8);
  g.data = audio_tbl;
  g.ctrlRef = LE_Get32(audio_tbl + 8);
  g.trigBase = LE_Get32(audio_tbl + 12);
  const u32 table = LE_Get32(audio_tbl + 20);
  u32 count = LE_Get32(audio_tbl + 16);
  // The offset is tested first, because the subtraction in the next test would wrap for a table
  // past the end of the block.
  if (table < kTableMin || table > AUDIO_BL_SIZE) count = 0;
  else if (count > (AUDIO_BL_SIZE - table) / kEntry) count = (AUDIO_BL_SIZE - table) / kEntry;
  g.fileCount = count;
  g.files = audio_tbl + (count ? table : 0);
}

// An entry holds the name's offset or register reference at byte 0 and its flags at byte 8. The
// result points into the block or into file_name_reg, which the next register name overwrites, so
// AudioPass copies it into g.name at once.
const char* FileName(u32 i) {
  const u8* e = g.files + kEntry * i;
  const u32 name = LE_Get32(e), flags = LE_Get32(e + 8);
  if (!(flags & kByRegister)) {
    if (name >= AUDIO_BL_SIZE) return "";
    const char* s = reinterpret_cast<const char*>(g.data + name);
    // Names end inside the block.
    if (!std::memchr(s, 0, AUDIO_BL_SIZE - name)) return "";
    return s;
  }
  // The name held in registers from that reference on.
  u32 k = 0;
  // Each register holds two characters, low byte first. References count bits, so character k
  // starts at name + 8 * k: characters 2 and 3 come from name + 16. A zero in either byte ends the
  // name.
  for (; k < 512; k += 2) {
    u16 w = 0;
    if (!Reg16(name + 8 * k, &w)) break;
    file_name_reg[k] = static_cast<char>(w & 0xFF);
    file_name_reg[k + 1] = static_cast<char>(w >> 8);
    if (!(w & 0xFF) || !(w >> 8)) break;
  }
  file_name_reg[k < 512 ? k + 2 : 512] = 0;
  return file_name_reg;
}

// File 18 has bit 2 of the second word, at trigBase + 16. The word is read and written back so
// that the other files' triggers stay set.
void ClearTrigger(u16 file) {
  if (!g.trigBase || file == 65535) return;
  const u32 ref = g.trigBase + 16u * (file / 16);
  u16 w = 0;
  if (Reg16(ref, &w)) PutReg16(ref, static_cast<u16>(w & ~(1u << (file % 16))));
}

// The common end of a file, whether it played out, failed or was stopped. The trigger has to be
// cleared, or ScanTriggers would start the same file again, and now_playing may be reset only
// after that.
void Stop() {
  Close();
  g.request = static_cast<u8>((g.request & ~1u) | 2u);
  g.state = AUD_IDLE;
  ClearTrigger(now_playing);
  if (g.ctrlRef) PutReg16(g.ctrlRef, static_cast<u16>(g.volume | g.control << 8));
  now_playing = 65535;
}

// The lowest set trigger wins when nothing plays, and a playing file is not interrupted by another
// trigger. With bits 3 and 5 set, file 3 plays, Stop clears its bit, and the next scan takes file
// 5.
void ScanTriggers() {
  if (!g.trigBase || g.fileCount == 0) return;
  i32 first = -1;
  bool playingSet = false;
  // 16 words of 16 bits: files from index 256 on cannot be triggered.
  const u32 groups = std::min<u32>(16, (g.fileCount + 15) / 16);
  for (u32 k = 0; k < groups; ++k) {
    u16 w = 0;
    if (!Reg16(g.trigBase + 16 * k, &w)) break;
    for (u32 b = 0; b < 16; ++b) {
      const u32 i = 16 * k + b;
      if (i >= g.fileCount || !(w & (1u << b))) continue;
      if (first < 0) first = static_cast<i32>(i);
      if (i == now_playing) playingSet = true;
    }
  }
  if (first >= 0 && (now_playing == 65535 || static_cast<u32>(first) == now_playing)) {
    g.request |= 1;
    now_playing = static_cast<u16>(first);
  }
  // Taking away the playing file's bit stops it.
  if (now_playing != 65535 && !playingSet && g.state >= AUD_FIRST) g.request |= 2;
}

// Failures go through Stop, which releases what was taken so far and clears the trigger, so a bad
// entry is not tried again on each pass.
void Open() {
  std::string path;
  const char* name = g.name.c_str();
  if (!*name) {
    g.status |= AUD_EMPTY_NAME;
    Stop();
    return;
  }
  if (!VolumePath(name, &path) || (g.fd = ::open(Root_Path(path).c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    g.status |= AUD_BAD_NAME;
    Stop();
    return;
  }
  // Only these two spellings count. A name ending in ".Mp3" is read as WAV, and ReadData refuses
  // it when the header does not fit.
  const bool isMp3 = path.find(".mp3") != std::string::npos || path.find(".MP3") != std::string::npos;
  if (isMp3) {
    if (g.status & (AUD_NO_ALSA | AUD_NO_DECODER)) {
      Stop();
      return;
    }
    g.mp3 = 1;
    g.cfg = static_cast<mp3d_dec_config*>(AllocFast(sizeof(mp3d_dec_config)));
    if (!g.cfg) return Stop();
    // Close frees the base of each block, so the pointers have to be null before a failure below
    // can lead to Stop.
    std::memset(g.cfg, 0, sizeof *g.cfg);
    // The query supplies the number and sizes of the blocks; the number is held against the array
    // before the loop indexes it.
    if (g.decQuery(g.cfg) != 0 || g.cfg->num_blocks > MP3D_NUM_BLOCKS) return Stop();
    for (u32 b = 0; b < g.cfg->num_blocks; ++b) {
      g.cfg->block[b].base = AllocFast(g.cfg->block[b].size);
      if (!g.cfg->block[b].base) return Stop();
      std::memset(g.cfg->block[b].base, 0xFE, g.cfg->block[b].size);
    }
    if (g.decInit(g.cfg, nullptr, nullptr) != 0) return Stop();
    g.in = static_cast<u8*>(AllocFast(kInSize));
    g.out = static_cast<u8*>(AllocFast(kMp3Out));
  } else {
    g.out = static_cast<u8*>(AllocFast(kWavOut));
  }
  if (!g.out || (isMp3 && !g.in)) return Stop();
  g.state = AUD_FIRST;
}

}  // namespace

// `d` points behind the block's header, while the table and name offsets count from the header's
// start, hence the BLK_HDR taken off at each access. `why` is written only when the result is
// false.
bool Audio_ConfigWhole(const u8* d, u32 len, char* why, u32 whySize) {
  // A block without data, or with up to 8 zero bytes, passes as one without files.
  if (len <= 8 && std::all_of(d, d + len, [](u8 b) { return b == 0; })) return true;
  if (len < kTableMin - BLK_HDR) {
    std::snprintf(why, whySize, "its %u bytes are fewer than the %u of its fields (cut short)", len, kTableMin - BLK_HDR);
    return false;
  }
  const u32 count = LE_Get32(d + 8), table = LE_Get32(d + 12);
  if (count == 0) return true;
  const u64 end = BLK_HDR + u64{len};
  // In 64 bits the product cannot wrap: a count of 400000000 needs 4800000000 bytes, which 32 bits
  // would turn into 505032704.
  if (table < kTableMin || table + u64{kEntry} * count > end) {
    std::snprintf(why, whySize, "its table of %u files lies outside its %u bytes (cut short or damaged)", count, len);
    return false;
  }
  for (u32 i = 0; i < count; ++i) {
    const u8* e = d + (table - BLK_HDR) + kEntry * i;
    const u32 name = LE_Get32(e);
    // A name held in registers is not known until the file is started, so there is nothing to
    // check here.
    if (LE_Get32(e + 8) & kByRegister) continue;
    if (name < BLK_HDR || name >= end || !std::memchr(d + (name - BLK_HDR), 0, end - name)) {
      std::snprintf(why, whySize, "the name of file %u ends past its %u bytes (cut short)", i + 1, len);
      return false;
    }
  }
  return true;
}

// Walks the chunks behind the 12-byte RIFF header. With a 16-byte "fmt " chunk at 12 the next
// chunk is at 36; if that is "data", the samples start at 44. ReadData passes the first 512 bytes,
// so the data chunk's header has to lie within them.
bool ParseWavHeader(const u8* d, u32 len, WavInfo* out) {
  if (len < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) return false;
  bool fmt = false;
  u32 at = 12;
  while (at + 8 <= len) {
    const u32 size = LE_Get32(d + at + 4);
    if (std::memcmp(d + at, "fmt ", 4) == 0) {
      // Format tag 1 is plain PCM. The chunk's 16 bytes must be in the buffer, because the sample
      // width is read from its last two.
      if (size < 16 || at + 8 + 16 > len || LE_Get16(d + at + 8) != 1) return false;
      out->channels = LE_Get16(d + at + 10);
      out->rate = LE_Get32(d + at + 12);
      out->bits = LE_Get16(d + at + 22);
      if (out->channels < 1 || out->channels > 2 || out->rate == 0 ||
          (out->bits != 8 && out->bits != 16 && out->bits != 24 && out->bits != 32))
        return false;
      fmt = true;
    } else if (std::memcmp(d + at, "data", 4) == 0) {
      // Samples without a format before them cannot be played.
      if (!fmt) return false;
      out->dataOffset = at + 8;
      out->dataBytes = size;
      return true;
    }
    // Chunks are padded to an even length, so one of 5 bytes takes 6. The sum is made in 64 bits
    // because a size near the 32-bit limit would wrap and lead the walk backwards.
    const u64 next = static_cast<u64>(at) + 8 + size + (size & 1);
    if (next > len) return false;
    at = static_cast<u32>(next);
  }
  return false;
}

// One step of the player; the result is the wait in microseconds before the next. A shut-off comes
// first, then triggers and control word, then one state. A file runs through AUD_OPEN, AUD_FIRST
// and AUD_ALSA, alternates between AUD_WRITE and AUD_NEXT until ReadData ends, and finishes in
// AUD_CLOSE.
u32 AudioPass() {
  const u8 shut = g_shutRequest.exchange(0);
  if (shut == 1 && !AudioOFF) {
    AudioOFF = 1;
    Close();
    g.request = static_cast<u8>((g.request & ~1u) | 2u);
    // AUD_LOAD is kept, or the libraries would never be loaded.
    g.state = g.state == AUD_LOAD ? AUD_LOAD : AUD_IDLE;
    ClearTrigger(now_playing);
    now_playing = 65535;
  } else if (shut == 2) {
    AudioOFF = 0;
  }
  if (SR_Get(5) != 2) {
    // The pass posts the shut-off to itself, and the next one, 5 ms later, closes the file.
    if (!AudioOFF) g_shutRequest = 1;
    return 5000;
  }
  ScanTriggers();
  if (g.ctrlRef) {
    u16 c = 0;
    if (Reg16(g.ctrlRef, &c)) {
      g.volume = static_cast<u8>(c);
      g.control = static_cast<u8>(c >> 8);
    }
  }
  switch (g.state) {
    case AUD_LOAD:
      LoadLibraries();
      g.state = AUD_IDLE;
      break;
    case AUD_IDLE:
      TakeConfig();
      if ((g.request & 1) && now_playing != 65535 && now_playing < g.fileCount) {
        g.name = FileName(now_playing);
        g.control &= static_cast<u8>(~1u);
        // The stop bit is left over from the last Stop or shut-off, and AudioOFF may still be set;
        // with either of them AUD_WRITE would close the new file at once.
        g.request &= static_cast<u8>(~2u);
        AudioOFF = 0;
        // The raised volume goes back to the register, because the next pass reads it from there
        // again. This applies to a start only: 30 becomes 50 here, but 30 set during play is used.
        if (g.volume < 50) {
          g.volume = 50;
          if (g.ctrlRef) PutReg16(g.ctrlRef, static_cast<u16>(g.volume | g.control << 8));
        }
        g.state = AUD_OPEN;
      }
      break;
    case AUD_OPEN: Open(); break;
    case AUD_FIRST:
      // The first block is read before the device is opened, since it supplies the rate, channels
      // and sample width. AUD_ALSA then goes to AUD_WRITE, not AUD_NEXT, so that this block is
      // heard.
      if (!ReadData()) g.state = AUD_CLOSE;
      else if (g.rate) g.state = AUD_ALSA;
      break;
    case AUD_ALSA:
      if (OpenAlsa()) {
        g.state = AUD_WRITE;
      } else {
        g.status |= AUD_ALSA_SETUP;
        g.state = AUD_CLOSE;
      }
      break;
    case AUD_NEXT: g.state = ReadData() ? AUD_WRITE : AUD_CLOSE; break;
    case AUD_WRITE:
      // Pausing leaves the block in g.out unwritten, so playback resumes with it. A stop that
      // arrives together with a pause is served from AUD_PAUSED on the next pass.
      if (!(g.request & 1) || (g.control & 1)) {
        g.state = AUD_PAUSED;
        break;
      }
      if ((g.request & 2) || AudioOFF) {
        g.state = AUD_CLOSE;
        break;
      }
      ApplyVolume();
      if (WriteOut()) g.state = AUD_NEXT;
      break;
    case AUD_PAUSED:
      if ((g.request & 2) || AudioOFF) g.state = AUD_CLOSE;
      else if ((g.request & 1) && !(g.control & 1)) g.state = AUD_WRITE;
      break;
    case AUD_CLOSE: Stop(); break;
    default: g.state = AUD_IDLE; break;
  }
  // The status word is the register behind the control word.
  if (g.ctrlRef) PutReg16(g.ctrlRef + 16, g.status);
  // While sound is going out the blocking write does the waiting, so the pass asks for almost
  // none.
  return (g.state == AUD_NEXT || g.state == AUD_WRITE) ? 1 : 5000;
}

void* AudioScan(void*) {
#ifdef CONTROLLER_HOST
  SimAudio_Prepare();
#endif
  for (;;) ::usleep(AudioPass());
}

// Only posts the request; the next AudioPass carries it out. A second call before that replaces
// the first.
void AudioShutOFF(i32 on) { g_shutRequest = on ? 1 : 2; }
u16 AudioState() { return g.state; }
u16 AudioStatus() { return g.status; }

// Must not run beside AudioPass, as it frees the buffers and replaces the state without a lock.
// Close comes before dlclose because it still calls into the ALSA library. The fresh state is
// AUD_LOAD, so the next pass that gets to the states loads the libraries again.
void AudioReset() {
  Close();
  if (g.alsa.lib) ::dlclose(g.alsa.lib);
  if (g.decLib) ::dlclose(g.decLib);
  g = Player{};
  g_shutRequest = 0;
  AudioOFF = 0;
  now_playing = 65535;
}
