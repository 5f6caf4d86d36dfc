// Internal state of the decoder.  Block 0 holds Decoder (everything that lives
// from call to call, and the smaller work arrays of one call, so that a call
// needs little stack); block 1 is the per-call work area (spectral values of a
// layer III granule).
#ifndef SONVEK_DECODER_H
#define SONVEK_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include "audiodec/mp3d_api.h"

namespace sonvek {

constexpr int kReservoirSize = 2048;
constexpr int kReservoirKeep = 512;
constexpr int kReservoirPad = 8;     // zero bytes after the fill, read ahead by the Huffman decoder
constexpr int kSyncSearchBytes = 300;

struct Header {
    int version;      // 1 MPEG-1, 0 MPEG-2, 2 MPEG-2.5
    int layer;        // 1..3
    int crc;          // CRC word present
    int bitrate_index;
    int sf_index;
    int padding;
    int priv;
    int mode;
    int mode_ext;
    int copyright;
    int original;
    int emphasis;
    int channels;
    int bitrate;      // kbit/s
    int sample_rate;  // Hz
    int sfreq_slot;   // 0..8, see tables.h
    int frame_bytes;  // whole frame length in bytes
};

struct GranuleChannel {
    int part2_3_length;
    int big_values;
    int global_gain;
    int scalefac_compress;
    int window_switching;
    int block_type;
    int mixed_block;
    int table_select[3];
    int subblock_gain[3];
    int region0_count;
    int region1_count;
    int preflag;
    int scalefac_scale;
    int count1table_select;
};

struct SideInfo {
    int main_data_begin;
    int private_bits;
    int scfsi[2];
    GranuleChannel gr[2][2];
};

// Stream reader over the caller's input.
struct StreamReader {
    const uint8_t *data;
    uint32_t len;       // bytes available
    uint32_t pos;       // next byte to load into the cache
    uint32_t cache;
    int bits;           // valid bits in cache
    int32_t bitpos;     // running bit position (every bit read)
    int end;
};

// Band layout of one granule and channel in bit-stream order: segment k
// covers [end[k-1], end[k]) with exponent exp[k]; sfb/win locate its scale factor.
struct Bands {
    int n;
    int16_t end[40];
    int16_t exp[40];
    int8_t sfb[40];
    int8_t win[40];    // -1 for a long band
    int16_t start_idx[40];
};

struct GranuleCtx {
    const Header *h;
    const GranuleChannel *g;
    int slot;
    int is_short;      // block type 2
    int mixed;
    int long_sfbs;     // long bands of a mixed block
};

// Work arrays of one call: in the caller's memory rather than on the stack
// (the player thread's stack is small).
union Scratch {
    struct {
        GranuleCtx ctx[2];
        Bands bands[2];
        int32_t reorder[3 * 56];  // the widest short band, three windows
        int32_t z[36];
    } l3;
    struct {
        uint8_t cls[2][32];
        uint8_t scfsi[2][32];
        uint8_t sf[2][32][3];
        int32_t s[2][3][32];
    } l12;
};

// Work arrays of the synthesis of one time slot (synth.cpp).
struct SynthWork {
    int32_t x[32];
    int16_t hh[33];     // the slot's high parts, X[32] = 0 last
    int16_t hl[33];     // and low parts
    int32_t v[32];      // outputs
    int32_t q[4][8];    // the DCT's four blocks of 8
    int32_t ab[2][16];  // the DCT's two halves
};

struct Decoder {
    mp3d_dec_config *cfg;
    StreamReader sr;

    // stream lock
    int locked;
    int lock_version;
    int lock_sf_index;
    int lock_layer;

    Header hdr;
    SideInfo si;
    int pending;        // frame header decoded, parts of the frame still to output
    int next_part;      // next granule of a layer III frame
    int32_t frame_start_bit;
    uint32_t frame_start_byte;  // in the current call's input
    uint32_t sync_byte;
    int32_t frame_distance;
    int first_frame;

    // main-data reservoir
    uint8_t res[kReservoirSize + kReservoirPad];
    int res_fill;       // bytes held
    int32_t res_bit;    // read position in bits

    // layer III
    uint8_t scalefac[2][40];
    uint8_t is_illegal[40];  // MPEG-2 intensity: the right channel's top value per band (2^slen - 1)
    int nz_prev[2];     // subbands with non-zero overlap from the previous granule
    int32_t overlap[2][576];

    // polyphase synthesis history per channel: two banks (read on even and
    // odd ring positions), each the high parts, then the low 12 bits, of a
    // ring of 16 time slots by pairs of slots: [pair][row][slot of the
    // pair], 17 rows; see synth.cpp
    int16_t synth[2][2][2][8][17][2];
    int synth_pos[2];


    Scratch scratch;
    SynthWork synth_work;
};

static_assert(sizeof(Decoder) + alignof(Decoder) <= MP3D_BLOCK0_SIZE, "decoder state fits block 0");

struct WorkArea {
    int32_t xr[2][576];
};
static_assert(sizeof(WorkArea) <= MP3D_BLOCK1_SIZE, "work area fits block 1");

// bitstream.cpp
uint32_t getbits1(Decoder *d, int n);
int Mp3_Decode_Info(Decoder *d);
int Mp3_Decode_End(Decoder *d);
void HandleError(Decoder *d);
void skip_to_frame_end(Decoder *d);
uint32_t stream_consumed(const Decoder *d);
void stream_start(Decoder *d, const uint8_t *in, uint32_t len);
void stream_set_consumed(Decoder *d, uint32_t bytes);
uint32_t hgetbits(Decoder *d, int n);

// layer3.cpp
int Mp3_Decode_Frame(Decoder *d, WorkArea *w, int gr, int16_t *pcm);

// layer12.cpp
int decode_layer1(Decoder *d, int16_t *pcm);
int decode_layer2(Decoder *d, int16_t *pcm);

// synth.cpp: one time slot of 32 subband samples (Q25) -> 32 PCM samples at pcm[0], pcm[step], ...
void synth_slot(Decoder *d, int ch, const int32_t *s, int s_stride, int16_t *pcm, int step);

}  // namespace sonvek

#endif
