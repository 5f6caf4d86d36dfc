// Constant tables of the decoder: the generated ones (sonvek_tables.cpp, made
// at build time by tablegen/gen_tables.cpp) and the small hand-written ones.
#ifndef SONVEK_TABLES_H
#define SONVEK_TABLES_H

#include <stdint.h>

namespace sonvek {

struct HuffTable {
    uint16_t offset;   // into g_huff_data
    uint8_t bits;      // first-level index width
    uint8_t linbits;
};

extern const uint32_t g_pow43_m[8207];
extern const int8_t g_pow43_e[8207];
extern const int32_t g_root4[4];
extern const HuffTable g_huff_tables[33];  // [32] is count1 table A
extern const uint16_t g_huff_data[];
extern const int16_t g_synth_wp[32 * 8 * 16];  // see tablegen: synthesis window by age and row group
extern const int32_t g_imdct12[6 * 6];
extern const int32_t g_imdct_win[4 * 36];
extern const int32_t g_is_mpeg1[2 * 7 * 2];
extern const int32_t g_is_mpeg2[2 * 2 * 32];
extern const int32_t g_l12_scale[64];
extern const int64_t g_l12_inv[18];

// Scale-factor band boundaries, by sampling-frequency slot
// (0..2 MPEG-1 44.1/48/32 kHz, 3..5 MPEG-2 22.05/24/16 kHz, 6..8 MPEG-2.5 11.025/12/8 kHz).
extern const int16_t g_sfb_long[9][23];
extern const int16_t g_sfb_short[9][14];
extern const uint8_t g_pretab[22];

}  // namespace sonvek

#endif
