// Polyphase synthesis filterbank shared by all layers.
//
// Each time slot's 32 subband samples go through a DCT (X[i] = sum cos(i(2k+1)pi/64) S[k]);
// the 64-value vector V of the standard is a signed permutation of X.  Output
// j and 32 - j weigh the same 16 history values: X[16 + j] of the slots of
// even age and X[16 - j] of those of odd age.  The history keeps exactly
// those values, row j a ring of 16 slots, in two banks: a new slot writes its
// X[16 + j] into the bank read now and its X[16 - j] into the bank read next
// time, so the bank read at each ring position holds the right mix.
// Samples are Q25, the window is the standard's in units of 2^-16, so one
// product sum shifted by 26 is 16-bit PCM.
#include "audiodec/decoder.h"
#include "audiodec/tables.h"

namespace sonvek {

namespace {

inline int16_t clip16(int64_t v)
{
    v = (v + (1LL << 25)) >> 26;
    v = v > 32767 ? 32767 : v;
    v = v < -32768 ? -32768 : v;
    return (int16_t)v;
}

// Recursive even/odd split of the DCT-II: the even outputs are the half-size
// DCT of the folded sums, the odd ones come from the half-size DCT of the
// folded differences scaled by 1/(2cos).  The size is a compile-time constant
// so that the whole transform unrolls into straight code.
template <int N>
__attribute__((always_inline)) inline void fdct(int32_t *x, const int32_t *coef)
{
    if constexpr (N > 1) {
        constexpr int h = N / 2;
        int32_t a[h], b[h];
#pragma GCC unroll 16
        for (int k = 0; k < h; ++k) {
            int32_t p = x[k], q = x[N - 1 - k];
            a[k] = p + q;
            b[k] = (int32_t)(((int64_t)(p - q) * coef[k] + (1 << 26)) >> 27);
        }
        fdct<h>(a, coef + h);
        fdct<h>(b, coef + h);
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
    int32_t x[32];
#pragma GCC unroll 32
    for (int k = 0; k < 32; ++k)
        x[k] = s[k * s_stride];
    fdct<32>(x, g_dct_odd);

    int pos = (d->synth_pos[ch] + 1) & 15;
    d->synth_pos[ch] = pos;
    int32_t(*now)[16] = d->synth[ch][pos & 1];
    int32_t(*next)[16] = d->synth[ch][(pos + 1) & 1];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j)
        now[j][pos] = x[16 + j];
    now[16][pos] = 0;  // X[32]
#pragma GCC unroll 17
    for (int j = 0; j <= 16; ++j)
        next[j][pos] = x[16 - j];

    int off = (15 - pos) & 15;
    for (int j = 0; j <= 16; ++j) {
        const int32_t *r = now[j];
        const int64_t *w0 = g_synth_pair + j * 64 + off;
        const int64_t *w1 = w0 + 32;
        // two passes over the row: one accumulator each keeps the products in registers
        int64_t a0 = 0;
#pragma GCC unroll 16
        for (int p = 0; p < 16; ++p)
            a0 += (int64_t)r[p] * w0[p];
        pcm[j * step] = clip16(a0);
        if (j > 0 && j < 16) {
            int64_t a1 = 0;
#pragma GCC unroll 16
            for (int p = 0; p < 16; ++p)
                a1 += (int64_t)r[p] * w1[p];
            pcm[(32 - j) * step] = clip16(a1);
        }
    }
}

}  // namespace sonvek
