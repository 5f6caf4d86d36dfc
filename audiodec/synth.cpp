// Polyphase synthesis filterbank shared by all layers.
//
// Each time slot's 32 subband samples go through a DCT (X[i] = sum cos(i(2k+1)pi/64) S[k]);
// the 64-value vector V of the standard is a signed permutation of X.  Output
// j and 32 - j weigh the same 16 history values: X[16 + j] of the slots of
// even age and X[16 - j] of those of odd age.  The history keeps exactly
// those values, row j a ring of 16 slots, in two banks: a new slot writes its
// X[16 + j] into the bank read now and its X[16 - j] into the bank read next
// time, so the bank read at each ring position holds the right mix.
// Samples are Q25; the history keeps them as Q23 split into 16-bit pairs so
// that the window sums are 16-bit multiply-adds (see the weight tables in
// the table generator), which compilers turn into vector code; the window is
// the standard's in units of 2^-16.
#include <string.h>

#include "audiodec/decoder.h"
#include "audiodec/tables.h"
#include "sonvek_consts.h"

namespace sonvek {

namespace {

// Limits of the Q23 history: beyond 16 times full scale (never in a sane
// stream) values are held there so that hh fits 16 bits.
constexpr int32_t kHistMax = (1 << 27) - 1;

// 1 / (2 cos(pi (2k + 1) / (2n))) in Q27 for n = 32, 16, 8, 4, 2 in turn,
// generated constants so that the multiplies take them as immediates
using consts::kDctOdd;

// Recursive even/odd split of the DCT-II: the even outputs are the half-size
// DCT of the folded sums, the odd ones come from the half-size DCT of the
// folded differences scaled by 1/(2cos).  The size is a compile-time constant
// so that the whole transform unrolls into straight code.
template <int N, int C>
__attribute__((always_inline)) inline void fdct(int32_t *x)
{
    if constexpr (N > 1) {
        constexpr int h = N / 2;
        int32_t a[h], b[h];
#pragma GCC unroll 16
        for (int k = 0; k < h; ++k) {
            int32_t p = x[k], q = x[N - 1 - k];
            a[k] = p + q;
            b[k] = (int32_t)(((int64_t)(p - q) * kDctOdd[C + k]) >> 27);
        }
        fdct<h, C + h>(a);
        fdct<h, C + h>(b);
#pragma GCC unroll 16
        for (int m = 0; m < h - 1; ++m) {
            x[2 * m] = a[m];
            x[2 * m + 1] = b[m] + b[m + 1];
        }
        x[N - 2] = a[h - 1];
        x[N - 1] = b[h - 1];
    }
}

}  // namespace

void synth_slot(Decoder *d, int ch, const int32_t *s, int s_stride, int16_t *pcm, int step)
{
    SynthWork &sw = d->synth_work;
    int32_t *x = sw.x;
    {
        // the first split of the DCT reads the subband samples in place
        int32_t a[16], b[16];
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            int32_t p = s[k * s_stride], q = s[(31 - k) * s_stride];
            a[k] = p + q;
            b[k] = (int32_t)(((int64_t)(p - q) * kDctOdd[k]) >> 27);
        }
        fdct<16, 16>(a);
        fdct<16, 16>(b);
#pragma GCC unroll 16
        for (int m = 0; m < 15; ++m) {
            x[2 * m] = a[m];
            x[2 * m + 1] = b[m] + b[m + 1];
        }
        x[30] = a[15];
        x[31] = b[15];
    }

    // Q25 to the stored Q23 value: hl its low 12 bits, hh the rest; one
    // pass over the slot so that it vectorises.
    int16_t *hh = sw.hh, *hl = sw.hl;
    uint32_t big = 0;
    for (int k = 0; k < 32; ++k) {
        x[k] >>= 2;
        big |= (uint32_t)(x[k] + kHistMax + 1) >> 28;
    }
    if (big) {
        for (int k = 0; k < 32; ++k) {
            x[k] = x[k] > kHistMax ? kHistMax : x[k];
            x[k] = x[k] < -kHistMax ? -kHistMax : x[k];
        }
    }
    for (int k = 0; k < 32; ++k) {
        hl[k] = (int16_t)(x[k] & 0xfff);
        hh[k] = (int16_t)(x[k] >> 12);
    }
    hh[32] = hl[32] = 0;  // X[32]

    int pos = (d->synth_pos[ch] + 1) & 15;
    d->synth_pos[ch] = pos;
    int16_t(*now)[32] = d->synth[ch][pos & 1];
    int16_t(*next)[32] = d->synth[ch][(pos + 1) & 1];
#pragma GCC unroll 17
    for (int j = 0; j <= 16; ++j) {
        now[j][pos] = hh[16 + j];
        now[j][16 + pos] = hl[16 + j];
        next[j][pos] = hh[16 - j];
        next[j][16 + pos] = hl[16 - j];
    }

    // Per output: A = sum hh * wh and M = sum hh * wl * 1024 + hl * wh, so
    // that the window sum is A * 2^14 + M * 4 in units of 2^-39.
    int32_t *acc_a = sw.acc_a, *acc_m = sw.acc_m;
    const int16_t *wrow = g_synth_w16 + ((15 - pos) & 15) * 17 * 96;
    for (int j = 1; j < 16; ++j) {
        const int16_t *__restrict r = now[j];
        const int16_t *__restrict w = wrow + j * 96;
        // outputs j and 32 - j from the same row
        int32_t a0 = 0, m0 = 0, a1 = 0, m1 = 0;
        // (kept a loop so that it becomes multiply-adds rather than scalar code)
#pragma GCC unroll 1
        for (int i = 0; i < 16; ++i) {
            int32_t h = r[i];
            a0 += h * w[i];
            a1 += h * w[16 + i];
        }
        for (int i = 0; i < 32; ++i) {
            int32_t h = r[i];
            m0 += h * w[32 + i];
            m1 += h * w[64 + i];
        }
        acc_a[j] = a0;
        acc_m[j] = m0;
        acc_a[32 - j] = a1;
        acc_m[32 - j] = m1;
    }
    // rows 0 and 16 give one output each
    for (int j = 0; j <= 16; j += 16) {
        const int16_t *__restrict r = now[j];
        const int16_t *__restrict w = wrow + j * 96;
        int32_t a0 = 0, m0 = 0;
#pragma GCC unroll 1
        for (int i = 0; i < 16; ++i)
            a0 += r[i] * w[i];
        for (int i = 0; i < 32; ++i)
            m0 += r[i] * w[32 + i];
        acc_a[j] = a0;
        acc_m[j] = m0;
    }
    // PCM: one pass that vectorises and notes whether anything needs
    // clipping, the clipping itself only when it does
    int32_t *v = sw.x;
    uint32_t over = 0;
    for (int k = 0; k < 32; ++k) {
        v[k] = (acc_a[k] + (acc_m[k] >> 12) + (1 << 9)) >> 10;
        over |= (uint32_t)(v[k] + 32768) >> 16;
    }
    if (over) {
        for (int k = 0; k < 32; ++k) {
            v[k] = v[k] > 32767 ? 32767 : v[k];
            v[k] = v[k] < -32768 ? -32768 : v[k];
        }
    }
#pragma GCC unroll 32
    for (int k = 0; k < 32; ++k)
        pcm[k * step] = (int16_t)v[k];
}

}  // namespace sonvek
