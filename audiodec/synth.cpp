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

// Recursive even/odd split of the DCT-II: the even outputs are the half-size
// DCT of the folded sums, the odd ones come from the half-size DCT of the
// folded differences scaled by 1/(2cos).
void fdct(int32_t *x, int n, const int32_t *coef, int32_t *tmp)
{
    if (n == 1)
        return;
    int h = n / 2;
    int32_t *a = tmp, *b = tmp + h;
    for (int k = 0; k < h; ++k) {
        int32_t p = x[k], q = x[n - 1 - k];
        a[k] = p + q;
        b[k] = (int32_t)(((int64_t)(p - q) * coef[k] + (1 << 26)) >> 27);
    }
    fdct(a, h, coef + h, tmp + n);
    fdct(b, h, coef + h, tmp + n);
    for (int m = 0; m < h - 1; ++m) {
        x[2 * m] = a[m];
        x[2 * m + 1] = b[m] + b[m + 1];
    }
    x[n - 2] = a[h - 1];
    x[n - 1] = b[h - 1];
}

void dct32(const int32_t *s, int stride, int32_t *x)
{
    int32_t tmp[128];
    for (int k = 0; k < 32; ++k)
        x[k] = s[k * stride];
    fdct(x, 32, g_dct_odd, tmp);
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
