// Polyphase synthesis filterbank shared by all layers.
//
// Each time slot's 32 subband samples go through a DCT (X[i] = sum cos(i(2k+1)pi/64) S[k]);
// the 64-value vector V of the standard is a signed permutation of X, so only
// X is kept in the 16-slot history.  Samples are Q25, the window is the
// standard's in units of 2^-16, so one product sum shifted by 26 is 16-bit PCM.
#include "audiodec/decoder.h"
#include "audiodec/tables.h"

namespace sonvek {

namespace {

inline int16_t clip16(int64_t v)
{
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return (int16_t)v;
}

void dct32(const int32_t *s, int stride, int32_t *x)
{
    int32_t in[32];
    for (int k = 0; k < 32; ++k)
        in[k] = s[k * stride];
    for (int i = 0; i < 32; ++i) {
        const int32_t *c = g_dct32 + i * 32;
        int64_t acc = 0;
        for (int k = 0; k < 32; ++k)
            acc += (int64_t)in[k] * c[k];
        x[i] = (int32_t)((acc + (1 << 29)) >> 30);
    }
    x[32] = 0;
}

}  // namespace

void synth_slot(Decoder *d, int ch, const int32_t *s, int s_stride, int16_t *pcm, int step)
{
    int pos = (d->synth_pos[ch] + 15) & 15;
    d->synth_pos[ch] = pos;
    dct32(s, s_stride, d->synth[ch][pos]);
    for (int j = 0; j < 32; ++j) {
        int64_t acc = 0;
        for (int m = 0; m < 8; ++m) {
            const int32_t *xa = d->synth[ch][(pos + 2 * m) & 15];
            const int32_t *xb = d->synth[ch][(pos + 2 * m + 1) & 15];
            int32_t va = j <= 16 ? xa[j + 16] : -xa[48 - j];
            int32_t vb = j <= 16 ? -xb[16 - j] : -xb[j - 16];
            acc += (int64_t)va * g_synth_win[64 * m + j];
            acc += (int64_t)vb * g_synth_win[64 * m + 32 + j];
        }
        pcm[j * step] = clip16((acc + (1LL << 25)) >> 26);
    }
}

}  // namespace sonvek
