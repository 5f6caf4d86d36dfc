/* libsonvek: fixed-point MPEG-1/2 audio decoder (layers I, II, III).
 *
 * The caller owns every byte of memory: it asks mp3d_query_dec_mem() for the
 * two blocks, provides them, calls mp3d_decode_init() once per stream and then
 * mp3d_decode_frame() in a loop over its input buffer.
 *
 * Layout of mp3d_dec_config (native, lives only in memory; on the 32-bit ARM
 * target it is 60 bytes, on a 64-bit host the address fields are pointer-sized):
 *   u32   num_blocks              set by mp3d_query_dec_mem (2)
 *   2 x { u32 size                bytes (block 0: 14624, block 1: 4696)
 *         u32 mem_type            1
 *         u32 priority            alignment code: block 0 -> 0, block 1 -> 1
 *         u32 reserved
 *         ptr base }              set by the caller before mp3d_decode_init
 *   ptr   instance                decoder state (inside block 0), set by init
 *   u32   reserved
 *   ptr   in_buf                  input bytes, set by the caller
 *   u16   in_len                  bytes available at in_buf
 *   u16   in_consumed             bytes used by the last mp3d_decode_frame call
 *
 * Every call of mp3d_decode_frame decodes one layer I frame (384 samples per
 * channel), one layer II frame (1152) or one layer III granule (576), so the
 * PCM buffer never needs more than 4608 bytes.  The count produced by a
 * successful call is mp3d_pcm_samples(info) per channel.
 */
#ifndef SONVEK_MP3D_API_H
#define SONVEK_MP3D_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MP3D_EXPORT __attribute__((visibility("default")))
#else
#define MP3D_EXPORT
#endif

enum {
    MP3D_OK = 0,
    MP3D_ERR_INPUT_SHORT = 1,      /* input ran short; bytes left reported as 0 */
    MP3D_ERR_LAYER = 31,           /* layer bits 0 */
    MP3D_ERR_HEADER = 32,          /* bit-rate/sampling index invalid or header differs from the stream */
    MP3D_ERR_BLOCK_TYPE = 34,      /* window switching with block type 0 */
    MP3D_ERR_NO_SYNC = 36,         /* no frame found in the bytes searched */
    MP3D_ERR_RESERVOIR = 37,       /* main data begin before the data held */
    MP3D_ERR_FRAME_END = 38,       /* main data read past the frame's data */
    MP3D_ERR_EMPHASIS = 39,        /* reserved emphasis value */
    MP3D_ERR_HUFF_TABLE = 40,      /* Huffman table 4 or 14 */
    MP3D_ERR_VERSION = 41,         /* reserved version id */
    MP3D_ERR_ALLOCATION = 42,      /* layer I/II allocation needs more bits than the frame holds */
    MP3D_ERR_LOST_SYNC = 43,       /* the frame is not followed by a sync word */
    MP3D_ERR_BIG_VALUES = 44,      /* big_values above 288 */
    MP3D_ERR_SCFSI_SHORT = 45,     /* MPEG-1 short blocks with scfsi set */
    MP3D_ERR_PART2_3 = 46,         /* part2_3_length shorter than the scale factors */
    MP3D_ERR_STEREO_BLOCKS = 47,   /* joint stereo with different block types */
    MP3D_ERR_MEMORY = 250,         /* query/init: missing record or memory */
    MP3D_ERR_ARGUMENT = 251        /* decode: missing argument */
};

#define MP3D_NUM_BLOCKS 2
#define MP3D_BLOCK0_SIZE 14624u
#define MP3D_BLOCK1_SIZE 4696u
#define MP3D_MAX_SEARCH 2889u
#define MP3D_MAX_PCM_BYTES 4608u

typedef struct mp3d_mem_block {
    uint32_t size;
    uint32_t mem_type;
    uint32_t priority;
    uint32_t reserved;
    void *base;
} mp3d_mem_block;

typedef struct mp3d_dec_config {
    uint32_t num_blocks;
    mp3d_mem_block block[MP3D_NUM_BLOCKS];
    void *instance;
    uint32_t reserved;
    const uint8_t *in_buf;
    uint16_t in_len;
    uint16_t in_consumed;
} mp3d_dec_config;

/* Seven u32 fields, in this order. */
typedef struct mp3d_frame_info {
    uint32_t sample_rate;      /* Hz */
    uint32_t channels;         /* 1 or 2 */
    uint32_t samples_per_frame;/* per channel: 384, 1152 or 576 */
    uint32_t bit_rate;         /* kbit/s */
    uint32_t layer;            /* 1..3 */
    uint32_t bytes_left;       /* input bytes not consumed */
    uint32_t version;          /* 1 = MPEG-1, 0 = MPEG-2, 2 = MPEG-2.5 */
} mp3d_frame_info;

#ifdef __cplusplus
#define MP3D_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define MP3D_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
MP3D_STATIC_ASSERT(sizeof(mp3d_dec_config) == 60, "configuration record is 60 bytes on 32-bit targets");
#endif
MP3D_STATIC_ASSERT(sizeof(mp3d_frame_info) == 28, "frame information is seven u32");

/* PCM samples per channel written by one successful mp3d_decode_frame call. */
static inline uint32_t mp3d_pcm_samples(const mp3d_frame_info *info)
{
    return info->layer == 1 ? 384u : info->layer == 2 ? 1152u : 576u;
}

MP3D_EXPORT int32_t mp3d_query_dec_mem(mp3d_dec_config *cfg);
/* The two trailing arguments are reserved (the player passes 0, 0). */
MP3D_EXPORT int32_t mp3d_decode_init(mp3d_dec_config *cfg, const void *reserved1, const void *reserved2);
MP3D_EXPORT int32_t mp3d_decode_frame(mp3d_dec_config *cfg, mp3d_frame_info *info, int16_t *pcm);
MP3D_EXPORT const char *mp3d_decode_versionInfo(void);

#ifdef __cplusplus
}
#endif

#endif
