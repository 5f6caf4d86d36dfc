// Layers I and II: bit allocation, scale factors, sample dequantisation.
#include <string.h>

#include "audiodec/decoder.h"
#include "audiodec/tables.h"

namespace sonvek {

namespace {

// Quantisation classes: 1..17 -> 3, 5, 7, 9, 15, 31, ..., 65535 levels.
struct QClass {
    uint8_t bits;     // bits per sample, or per group of three
    // Set when one code word holds three samples as digits in base levels: 3 * 3 * 3 = 27
    // combinations fit in 5 bits, where three separate 2-bit codes would take 6.
    uint8_t grouped;
    uint16_t levels;
};
// Class 0 means that the subband has no samples; the decoders test for it before they read scale
// factors or codes.
const QClass kClass[18] = {
    {0, 0, 0},      {5, 1, 3},      {7, 1, 5},      {3, 0, 7},      {10, 1, 9},     {4, 0, 15},
    {5, 0, 31},     {6, 0, 63},     {7, 0, 127},    {8, 0, 255},    {9, 0, 511},    {10, 0, 1023},
    {11, 0, 2047},  {12, 0, 4095},  {13, 0, 8191},  {14, 0, 16383}, {15, 0, 32767}, {16, 0, 65535},
};

// Allocation rows: allocation value -> class.
const uint8_t kRowA[16] = {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
// The last value jumps to class 17, so value 14 gives 8191 levels and value 15 gives 65535.
const uint8_t kRowB[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17};
const uint8_t kRowC[8] = {0, 1, 2, 3, 4, 5, 6, 17};
const uint8_t kRowD[4] = {0, 1, 2, 17};
const uint8_t kRowE[16] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kRowF[8] = {0, 1, 2, 4, 5, 6, 7, 8};
const uint8_t kRowG[4] = {0, 1, 2, 4};
// low sampling rates, first four subbands: 3, 5, 7, 9, 15, 31, ..., 16383 levels
const uint8_t kRowH[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Entries from sblimit on are unset and must not be read. The value read with nbal[sb] bits
// indexes row[sb] directly, so that row needs 1 << nbal[sb] entries: 16, 8 or 4.
struct AllocTable {
    int sblimit;
    uint8_t nbal[32];
    const uint8_t *row[32];
};

#define R4(x) x, x, x, x
#define R8(x) R4(x), R4(x)
// Eleven subbands of 4 bits, twelve of 3 and four of 2 make 27 subbands and 88 allocation bits per
// channel.
const AllocTable kTableA = {27,
                            {4, 4, 4, R8(4), 3, 3, 3, 3, R8(3), 2, 2, 2, 2},
                            {kRowA, kRowA, kRowA, R8(kRowB), kRowC, kRowC, kRowC, kRowC, R8(kRowC), kRowD, kRowD, kRowD, kRowD}};
// Same as kTableA up to subband 26, then three more 2-bit subbands.
const AllocTable kTableB = {30,
                            {4, 4, 4, R8(4), 3, 3, 3, 3, R8(3), 2, 2, 2, 2, 2, 2, 2},
                            {kRowA, kRowA, kRowA, R8(kRowB), kRowC, kRowC, kRowC, kRowC, R8(kRowC), kRowD, kRowD,
                             kRowD, kRowD, kRowD, kRowD, kRowD}};
const AllocTable kTableC = {8, {4, 4, 3, 3, 3, 3, 3, 3}, {kRowE, kRowE, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF}};
const AllocTable kTableD = {12,
                            {4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
                            {kRowE, kRowE, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF}};
const AllocTable kTableLsf = {30,
                              {4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, R8(2), R8(2), 2, 2, 2},
                              {kRowH, kRowH, kRowH, kRowH, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF, kRowF, R8(kRowG),
                               R8(kRowG), kRowG, kRowG, kRowG}};
#undef R4
#undef R8

// (2k - (N-1)) / N times the scale factor, Q25.
inline int32_t dequant(int32_t code, int cls, int sfi)
{
    // Centres the code on zero: with 3 levels, codes 0, 1 and 2 become -2, 0 and 2, which divided
    // by 3 give -2/3, 0 and 2/3.
    int32_t a = 2 * code - (kClass[cls].levels - 1);
    int64_t f = ((int64_t)a * g_l12_inv[cls]) >> 14;  // Q31
    // The shift by 35 takes the product down to Q25, and adding 1 << 34, half of the divisor,
    // rounds to nearest.
    return (int32_t)((f * g_l12_scale[sfi] + (1LL << 34)) >> 35);
}

// Maps a sample width in bits to its class, stepping over the 5- and 9-level classes, which exist
// only as groups: 2 bits give class 1, 3 give class 3, 4 give class 5 and 15 give class 16.
inline int layer1_class(int nb) { return nb == 2 ? 1 : nb == 3 ? 3 : nb + 1; }

// MPEG-1 tables are chosen by bit rate per channel: 192 kbit/s stereo counts as 96 and gets
// kTableB at 44.1 kHz but kTableA at 48 kHz. Below 56, 32 kHz gets kTableD and the other rates
// kTableC.
const AllocTable *choose_table(const Header *h)
{
    if (h->version != 1)
        return &kTableLsf;
    int kbps = h->channels == 2 ? h->bitrate / 2 : h->bitrate;
    if (kbps < 56)
        return h->sf_index == 2 ? &kTableD : &kTableC;
    if (kbps >= 96 && h->sf_index != 1)
        return &kTableB;
    return &kTableA;
}

}  // namespace

// Reads all allocations, then all scale factors, then 12 slots of samples, which is the order of
// the bit stream. Each slot goes through synth_slot at once, giving 12 * 32 = 384 samples per
// channel.
int decode_layer1(Decoder *d, int16_t *pcm)
{
    const Header *h = &d->hdr;
    int nch = h->channels;
    // In joint stereo, subbands from bound up carry one code for both channels; mode_ext 0 to 3
    // puts bound at 4, 8, 12 or 16.
    int bound = h->mode == 1 ? (h->mode_ext + 1) * 4 : 32;
    if (nch == 1)
        bound = 32;
    uint8_t(*cls)[32] = d->scratch.l12.cls;
    uint8_t(*sf)[32][3] = d->scratch.l12.sf;
    int32_t(*s)[3][32] = d->scratch.l12.s;
    memset(cls, 0, sizeof d->scratch.l12.cls);
    memset(sf, 0, sizeof d->scratch.l12.sf);
    for (int sb = 0; sb < 32; ++sb) {
        for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch) {
            int a = (int)getbits1(d, 4);
            // Value 15 is treated like 0, as no allocation. Other values mean a + 1 bits per
            // sample, so 14 gives 15 bits and class 16.
            cls[ch][sb] = (uint8_t)(a == 0 || a == 15 ? 0 : layer1_class(a + 1));
        }
        // Channel 1 needs the shared class too, because it still reads its own scale factor below.
        if (sb >= bound)
            cls[1][sb] = cls[0][sb];
    }
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < nch; ++ch)
            if (cls[ch][sb])
                sf[ch][sb][0] = (uint8_t)getbits1(d, 6);
    // Starts from the bits already read since the frame start, header and CRC included, and adds
    // 12 samples per coded subband. The total is checked before any PCM is written.
    int32_t need = d->sr.bitpos - d->frame_start_bit;
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch)
            if (cls[ch][sb])
                need += 12 * (cls[ch][sb] == 1 ? 2 : kClass[cls[ch][sb]].bits);
    if (need > h->frame_bytes * 8)
        return MP3D_ERR_ALLOCATION;
    for (int slot = 0; slot < 12; ++slot) {
        for (int sb = 0; sb < 32; ++sb) {
            for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch) {
                int c = cls[ch][sb];
                // layer I samples are never grouped: 3 levels take 2 bits
                int32_t code = c ? (int32_t)getbits1(d, c == 1 ? 2 : kClass[c].bits) : 0;
                if (sb < bound) {
                    s[ch][0][sb] = c ? dequant(code, c, sf[ch][sb][0]) : 0;
                } else {
                    // One code, but each channel applies its own scale factor, which keeps the
                    // stereo balance.
                    for (int k = 0; k < nch; ++k)
                        s[k][0][sb] = c ? dequant(code, c, sf[k][sb][0]) : 0;
                }
            }
        }
        // PCM is interleaved: in stereo, slot 1 of channel 1 starts at index 1 * 32 * 2 + 1 = 65
        // and advances by 2.
        for (int ch = 0; ch < nch; ++ch)
            synth_slot(d, ch, s[ch][0], 1, pcm + slot * 32 * nch + ch, nch);
    }
    return 0;
}

// Works like decode_layer1, but with table-driven allocation, up to three scale factors per
// subband, and samples in threes: 12 groups of 3 slots give 1152 samples per channel.
int decode_layer2(Decoder *d, int16_t *pcm)
{
    const Header *h = &d->hdr;
    int nch = h->channels;
    const AllocTable *t = choose_table(h);
    int sblimit = t->sblimit;
    int bound = h->mode == 1 ? (h->mode_ext + 1) * 4 : sblimit;
    // bound can exceed the table's subbands: mode_ext 3 asks for 16, while kTableC has 8.
    if (nch == 1 || bound > sblimit)
        bound = sblimit;
    uint8_t(*cls)[32] = d->scratch.l12.cls;
    uint8_t(*scfsi)[32] = d->scratch.l12.scfsi;
    uint8_t(*sf)[32][3] = d->scratch.l12.sf;
    memset(cls, 0, sizeof d->scratch.l12.cls);
    memset(sf, 63, sizeof d->scratch.l12.sf);
    for (int sb = 0; sb < sblimit; ++sb) {
        for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch)
            cls[ch][sb] = t->row[sb][getbits1(d, t->nbal[sb])];
        if (sb >= bound)
            cls[1][sb] = cls[0][sb];
    }
    // The selectors of all coded subbands come before the first scale factor, so this needs a loop
    // of its own.
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < nch; ++ch)
            scfsi[ch][sb] = cls[ch][sb] ? (uint8_t)getbits1(d, 2) : 0;
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < nch; ++ch) {
            if (!cls[ch][sb])
                continue;
            uint8_t *f = sf[ch][sb];
            // The selector says which thirds of the frame share a scale factor; the cases read 18,
            // 12, 6 and 12 bits.
            switch (scfsi[ch][sb]) {
            case 0:
                f[0] = (uint8_t)getbits1(d, 6);
                f[1] = (uint8_t)getbits1(d, 6);
                f[2] = (uint8_t)getbits1(d, 6);
                break;
            case 1:
                f[0] = f[1] = (uint8_t)getbits1(d, 6);
                f[2] = (uint8_t)getbits1(d, 6);
                break;
            case 2:
                f[0] = f[1] = f[2] = (uint8_t)getbits1(d, 6);
                break;
            default:
                f[0] = (uint8_t)getbits1(d, 6);
                f[1] = f[2] = (uint8_t)getbits1(d, 6);
                break;
            }
        }
    // An allocation that needs more bits than the frame holds is not decoded.
    int32_t need = d->sr.bitpos - d->frame_start_bit;
    // Twelve groups per subband: 3 levels cost 12 * 5 = 60 bits, 7 levels 12 * 3 * 3 = 108.
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch) {
            int c = cls[ch][sb];
            if (c)
                need += 12 * (kClass[c].grouped ? kClass[c].bits : 3 * kClass[c].bits);
        }
    if (need > h->frame_bytes * 8)
        return MP3D_ERR_ALLOCATION;
    int32_t(*s)[3][32] = d->scratch.l12.s;
    for (int gr = 0; gr < 12; ++gr) {
        // Subbands without allocation are skipped below and those from sblimit on are not visited,
        // so without this they would replay the previous group.
        memset(s, 0, sizeof d->scratch.l12.s);
        // Groups 0 to 3 use the first scale factor, 4 to 7 the second and 8 to 11 the third.
        int part = gr >> 2;
        for (int sb = 0; sb < sblimit; ++sb) {
            for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch) {
                int c = cls[ch][sb];
                if (!c)
                    continue;
                int32_t code[3];
                if (kClass[c].grouped) {
                    // The first sample is the lowest digit: with 3 levels, v = 23 splits into 2,
                    // 1, 2, since 2 + 1 * 3 + 2 * 9 = 23. The last modulo keeps the third digit in
                    // range for words above 26.
                    uint32_t v = getbits1(d, kClass[c].bits);
                    uint32_t n = kClass[c].levels;
                    code[0] = (int32_t)(v % n);
                    v /= n;
                    code[1] = (int32_t)(v % n);
                    code[2] = (int32_t)(v / n % n);
                } else {
                    for (int k = 0; k < 3; ++k)
                        code[k] = (int32_t)getbits1(d, kClass[c].bits);
                }
                // Below bound the code belongs to ch alone; from bound up ch is 0 and the loop
                // covers both channels.
                int last = sb < bound ? ch : nch - 1;
                for (int k = ch; k <= last; ++k)
                    for (int i = 0; i < 3; ++i)
                        s[k][i][sb] = dequant(code[i], c, sf[k][sb][part]);
            }
        }
        for (int i = 0; i < 3; ++i) {
            int slot = gr * 3 + i;
            for (int ch = 0; ch < nch; ++ch)
                synth_slot(d, ch, s[ch][i], 1, pcm + slot * 32 * nch + ch, nch);
        }
    }
    return 0;
}

}  // namespace sonvek
