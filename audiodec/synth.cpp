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
// the table generator), four history rows to a vector (SSE2; eight with
// AVX2 where the processor has it) and so four outputs to a sum; every path
// gives the same integers.  The window is the standard's in units of 2^-16.
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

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

// The DCT's first two splits of the 32 subband samples s[0], s[stride],
// ...: the halves of the sums (q[0], q[1]) and of the scaled differences
// (q[2], q[3]), eight values each, each then through the DCT of 8.
#if defined(__SSE2__)
// (int32_t)((int64_t)d * c >> 27) in each lane, for 0 <= c < 2^31: the
// unsigned products less c * 2^32 where d is negative.
__attribute__((always_inline)) inline __m128i mul27(__m128i d, __m128i c)
{
    const __m128i low = _mm_set_epi32(0, -1, 0, -1);
    __m128i ev = _mm_srli_epi64(_mm_mul_epu32(d, c), 27);
    __m128i od = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(d, 32), _mm_srli_epi64(c, 32)), 5);
    __m128i r = _mm_or_si128(_mm_and_si128(ev, low), _mm_andnot_si128(low, od));
    return _mm_sub_epi32(r, _mm_and_si128(_mm_srai_epi32(d, 31), _mm_slli_epi32(c, 5)));
}

__attribute__((always_inline)) inline __m128i rev(__m128i v) { return _mm_shuffle_epi32(v, 0x1b); }

// The DCT of 8 of fdct<8, 24> on four blocks at once, block i in lane i.
template <int N, int C>
__attribute__((always_inline)) inline void fdct_lanes(__m128i *x)
{
    if constexpr (N > 1) {
        constexpr int h = N / 2;
        __m128i a[h], b[h];
        for (int k = 0; k < h; ++k) {
            a[k] = _mm_add_epi32(x[k], x[N - 1 - k]);
            b[k] = mul27(_mm_sub_epi32(x[k], x[N - 1 - k]), _mm_set1_epi32(kDctOdd[C + k]));
        }
        fdct_lanes<h, C + h>(a);
        fdct_lanes<h, C + h>(b);
        for (int m = 0; m < h - 1; ++m) {
            x[2 * m] = a[m];
            x[2 * m + 1] = _mm_add_epi32(b[m], b[m + 1]);
        }
        x[N - 2] = a[h - 1];
        x[N - 1] = b[h - 1];
    }
}

__attribute__((always_inline)) inline void transpose4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

// The first two splits and the four DCTs of 8 (the rest of the DCT is the
// joins, in the caller).
__attribute__((always_inline)) inline void split2_body(const int32_t *s, int stride, int32_t (*ab)[16], int32_t (*q)[8])
{
    // first split into ab (memory rather than the stack: the decoder's stack is small)
    for (int v = 0; v < 4; ++v) {
        const int32_t *lo = s + 4 * v * stride, *hi = s + (28 - 4 * v) * stride;
        __m128i p = _mm_set_epi32(lo[3 * stride], lo[2 * stride], lo[stride], lo[0]);
        __m128i r = _mm_set_epi32(hi[0], hi[stride], hi[2 * stride], hi[3 * stride]);
        _mm_storeu_si128((__m128i *)(ab[0] + 4 * v), _mm_add_epi32(p, r));
        _mm_storeu_si128((__m128i *)(ab[1] + 4 * v),
                         mul27(_mm_sub_epi32(p, r), _mm_loadu_si128((const __m128i *)(kDctOdd + 4 * v))));
    }
    // second split: x[4 * half + i] holds block i's values 4 * half ..
    __m128i x[8];
    for (int i = 0; i < 2; ++i)
        for (int v = 0; v < 2; ++v) {
            __m128i p = _mm_loadu_si128((const __m128i *)(ab[i] + 4 * v));
            __m128i r = rev(_mm_loadu_si128((const __m128i *)(ab[i] + 12 - 4 * v)));
            x[4 * v + 2 * i] = _mm_add_epi32(p, r);
            x[4 * v + 2 * i + 1] =
                mul27(_mm_sub_epi32(p, r), _mm_loadu_si128((const __m128i *)(kDctOdd + 16 + 4 * v)));
        }
    for (int v = 0; v < 2; ++v)
        transpose4(x[4 * v], x[4 * v + 1], x[4 * v + 2], x[4 * v + 3]);
    fdct_lanes<8, 24>(x);
    for (int v = 0; v < 2; ++v) {
        transpose4(x[4 * v], x[4 * v + 1], x[4 * v + 2], x[4 * v + 3]);
        for (int i = 0; i < 4; ++i)
            _mm_storeu_si128((__m128i *)(q[i] + 4 * v), x[4 * v + i]);
    }
}
#else
inline void split2(const int32_t *s, int stride, int32_t (*ab)[16], int32_t (*q)[8])
{
    int32_t *a = ab[0], *b = ab[1];
    for (int k = 0; k < 16; ++k) {
        int32_t p = s[k * stride], r = s[(31 - k) * stride];
        a[k] = p + r;
        b[k] = (int32_t)(((int64_t)(p - r) * kDctOdd[k]) >> 27);
    }
    const int32_t *h[2] = {a, b};
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 8; ++k) {
            int32_t p = h[i][k], r = h[i][15 - k];
            q[2 * i][k] = p + r;
            q[2 * i + 1][k] = (int32_t)(((int64_t)(p - r) * kDctOdd[16 + k]) >> 27);
        }
    for (int i = 0; i < 4; ++i)
        fdct<8, 24>(q[i]);
}
#endif

// The window over one bank of history (hh: 8 pairs of ring slots of 17
// rows of two values; hl the same, 8 * 17 * 2 values on) with the weights w
// of pair 0 (those of pair p lie 2 * 8 * 16 entries lower per pair); writes
// the 32 outputs to v.  Eight groups of four rows: rows 0, 4, 8 and 12 on
// give outputs j, rows 1, 5, 9 and 13 on outputs 32 - j (row 16 there
// output 16).
constexpr int kHistPairs = 8 * 17 * 2;  // values of one part of a bank
#if defined(__SSE2__)
typedef int32_t v4si __attribute__((vector_size(16)));

// One pass: four groups of rows from row r, weights vectors from k on.
__attribute__((always_inline)) inline void window4(const int16_t *hist, const int16_t *w, int r, int k, __m128i *out)
{
    v4si a0 = {}, a1 = {}, a2 = {}, a3 = {}, m0 = {}, m1 = {}, m2 = {}, m3 = {};
    for (int p = 0; p < 8; ++p) {
        const int16_t *h = hist + (p * 17 + r) * 2, *l = h + kHistPairs;
        const __m128i *wp = (const __m128i *)(w - p * 2 * 8 * 16) + k;
#define SONVEK_GROUP(g, a, m)                                                          \
    {                                                                                  \
        __m128i hh = _mm_loadu_si128((const __m128i *)(h + 8 * g));                    \
        __m128i hl = _mm_loadu_si128((const __m128i *)(l + 8 * g));                    \
        a += (v4si)_mm_madd_epi16(hh, wp[g]);                                          \
        m += (v4si)_mm_madd_epi16(hh, wp[4 + g]);                                      \
        m += (v4si)_mm_madd_epi16(hl, wp[g]);                                          \
    }
        SONVEK_GROUP(0, a0, m0)
        SONVEK_GROUP(1, a1, m1)
        SONVEK_GROUP(2, a2, m2)
        SONVEK_GROUP(3, a3, m3)
#undef SONVEK_GROUP
    }
    // (A + M / 4096 + 512) / 1024: outputs in units of 2^-15
    out[0] = (__m128i)((a0 + (m0 >> 12) + (1 << 9)) >> 10);
    out[1] = (__m128i)((a1 + (m1 >> 12) + (1 << 9)) >> 10);
    out[2] = (__m128i)((a2 + (m2 >> 12) + (1 << 9)) >> 10);
    out[3] = (__m128i)((a3 + (m3 >> 12) + (1 << 9)) >> 10);
}

__attribute__((noinline)) void window(const int16_t *hist, const int16_t *w, int32_t *v)
{
    __m128i o[4];
    window4(hist, w, 0, 0, o);
    for (int g = 0; g < 4; ++g)
        _mm_storeu_si128((__m128i *)(v + 4 * g), o[g]);
    // lanes of rows r..r+3 are outputs 32 - r .. 29 - r: reversed into place
    window4(hist, w, 1, 8, o);
    for (int g = 0; g < 4; ++g)
        _mm_storeu_si128((__m128i *)(v + 28 - 4 * g), _mm_shuffle_epi32(o[g], 0x1b));
}
#if defined(__x86_64__) || defined(__i386__)
// The same with AVX2 where the processor has it: eight rows to a vector.
// Pass b's rows 1..8 and 9..16 are outputs 31..24 and 23..16.
__attribute__((target("avx2"), noinline)) void window_avx2(const int16_t *hist, const int16_t *w, int32_t *v)
{
    const __m256i rev = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int pass = 0; pass < 2; ++pass) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, m0 = a0, m1 = a0;
        // two steps at a time: unrolled whole (-O3) the eight steps'
        // products are all computed first and spilled, a kilobyte of stack
#pragma GCC unroll 2
        for (int p = 0; p < 8; ++p) {
            const int16_t *h = hist + (p * 17 + pass) * 2, *l = h + kHistPairs;
            const int16_t *wb = w - p * 2 * 8 * 16 + pass * 64;
            __m256i h0 = _mm256_load_si256((const __m256i *)wb), h1 = _mm256_load_si256((const __m256i *)(wb + 16));
            __m256i l0 = _mm256_load_si256((const __m256i *)(wb + 32)), l1 = _mm256_load_si256((const __m256i *)(wb + 48));
            __m256i x0 = _mm256_loadu_si256((const __m256i *)h), x1 = _mm256_loadu_si256((const __m256i *)(h + 16));
            __m256i y0 = _mm256_loadu_si256((const __m256i *)l), y1 = _mm256_loadu_si256((const __m256i *)(l + 16));
            a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x0, h0));
            a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(x1, h1));
            m0 = _mm256_add_epi32(m0, _mm256_add_epi32(_mm256_madd_epi16(x0, l0), _mm256_madd_epi16(y0, h0)));
            m1 = _mm256_add_epi32(m1, _mm256_add_epi32(_mm256_madd_epi16(x1, l1), _mm256_madd_epi16(y1, h1)));
        }
        const __m256i round = _mm256_set1_epi32(1 << 9);
        __m256i o0 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, _mm256_srai_epi32(m0, 12)), round), 10);
        __m256i o1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a1, _mm256_srai_epi32(m1, 12)), round), 10);
        if (!pass) {
            _mm256_storeu_si256((__m256i *)v, o0);
            _mm256_storeu_si256((__m256i *)(v + 8), o1);
        } else {
            _mm256_storeu_si256((__m256i *)(v + 24), _mm256_permutevar8x32_epi32(o0, rev));
            _mm256_storeu_si256((__m256i *)(v + 16), _mm256_permutevar8x32_epi32(o1, rev));
        }
    }
}
#endif
#else
// The same sums in plain code (32-bit sums wrap alike in any order).
__attribute__((noinline)) void window(const int16_t *hist, const int16_t *w, int32_t *v)
{
    int32_t a[8][4] = {}, m[8][4] = {};
    for (int p = 0; p < 8; ++p) {
        const int16_t *wp = w - p * 2 * 8 * 16;
        for (int g = 0; g < 8; ++g)
            for (int l = 0; l < 4; ++l) {
                int row = (g < 4 ? 4 * g : 4 * g - 15) + l;
                const int16_t *hh = hist + (p * 17 + row) * 2, *hl = hh + kHistPairs;
                const int16_t *e = wp + (g / 4) * 64 + (g % 4) * 8;
                a[g][l] += hh[0] * e[2 * l] + hh[1] * e[2 * l + 1];
                m[g][l] += hh[0] * e[32 + 2 * l] + hh[1] * e[32 + 2 * l + 1];
                m[g][l] += hl[0] * e[2 * l] + hl[1] * e[2 * l + 1];
            }
    }
    for (int g = 0; g < 8; ++g)
        for (int l = 0; l < 4; ++l) {
            int32_t o = (a[g][l] + (m[g][l] >> 12) + (1 << 9)) >> 10;
            v[g < 4 ? 4 * g + l : 32 - (4 * g - 15 + l)] = o;
        }
}
#endif

// One bank of history: high parts, then low parts, [pair][row][slot].
typedef int16_t (*History)[8][17][2];

// The joins of the DCT's two split levels (from sw.q) give the slot X (Q25),
// stored as Q23 h = hh * 4096 + hl (hl its low 12 bits) in the banks now and
// next at ring position pos.  Beyond 16 times full scale (never in a sane
// stream) values are held there so that hh fits 16 bits.
#if defined(__SSE2__)
__attribute__((always_inline)) inline __m128i rev8(__m128i v)
{
    return _mm_shufflelo_epi16(_mm_shufflehi_epi16(_mm_shuffle_epi32(v, 0x4e), 0x1b), 0x1b);
}

// x[k] + x[k + 1] by lanes, x[k + 1] of the last lane from next's first
__attribute__((always_inline)) inline __m128i add_next(__m128i v, __m128i next)
{
    return _mm_add_epi32(v, _mm_or_si128(_mm_srli_si128(v, 4), _mm_slli_si128(next, 12)));
}

// Rows 0..7 (v0), 8..15 (v1) and 16 of one slot into rows[j][half].
__attribute__((always_inline)) inline void put_rows(int16_t *rows, __m128i v0, __m128i v1, int16_t row16, int half)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i keep = _mm_set1_epi32(half ? 0xffff : (int)0xffff0000u);
    __m128i v[4];
    if (half) {
        v[0] = _mm_unpacklo_epi16(zero, v0), v[1] = _mm_unpackhi_epi16(zero, v0);
        v[2] = _mm_unpacklo_epi16(zero, v1), v[3] = _mm_unpackhi_epi16(zero, v1);
    } else {
        v[0] = _mm_unpacklo_epi16(v0, zero), v[1] = _mm_unpackhi_epi16(v0, zero);
        v[2] = _mm_unpacklo_epi16(v1, zero), v[3] = _mm_unpackhi_epi16(v1, zero);
    }
    for (int q = 0; q < 4; ++q) {
        __m128i *dst = (__m128i *)(rows + 8 * q);
        _mm_storeu_si128(dst, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(dst), keep), v[q]));
    }
    rows[32 + half] = row16;
}

// Everything in registers: the joins' scalar stores would stall the vector
// loads that read them back.
__attribute__((always_inline)) inline void to_history_body(SynthWork &sw, History now, History next, int pos)
{
    const int32_t(*q)[8] = sw.q;
    __m128i zero = _mm_setzero_si128(), ab[2][4];
    for (int i = 0; i < 2; ++i) {
        // a[2m] = q0[m], a[2m + 1] = q1[m] + q1[m + 1] (q1[8] = 0); b alike from q2, q3
        __m128i e0 = _mm_loadu_si128((const __m128i *)q[2 * i]), e1 = _mm_loadu_si128((const __m128i *)(q[2 * i] + 4));
        __m128i o0 = _mm_loadu_si128((const __m128i *)q[2 * i + 1]),
                o1 = _mm_loadu_si128((const __m128i *)(q[2 * i + 1] + 4));
        __m128i s0 = add_next(o0, o1), s1 = add_next(o1, zero);
        ab[i][0] = _mm_unpacklo_epi32(e0, s0), ab[i][1] = _mm_unpackhi_epi32(e0, s0);
        ab[i][2] = _mm_unpacklo_epi32(e1, s1), ab[i][3] = _mm_unpackhi_epi32(e1, s1);
    }
    // x[2m] = a[m], x[2m + 1] = b[m] + b[m + 1] (b[16] = 0), then Q23
    __m128i x[8];
    uint32_t big = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i sb = add_next(ab[1][k], k < 3 ? ab[1][k + 1] : zero);
        x[2 * k] = _mm_srai_epi32(_mm_unpacklo_epi32(ab[0][k], sb), 2);
        x[2 * k + 1] = _mm_srai_epi32(_mm_unpackhi_epi32(ab[0][k], sb), 2);
    }
    __m128i out = zero;
    for (int k = 0; k < 8; ++k)
        out = _mm_or_si128(out, _mm_srli_epi32(_mm_add_epi32(x[k], _mm_set1_epi32(kHistMax + 1)), 28));
    big = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi32(out, zero)) != 0xffff;
    if (big) {
        int32_t *t = sw.x;
        for (int k = 0; k < 8; ++k)
            _mm_storeu_si128((__m128i *)(t + 4 * k), x[k]);
        for (int k = 0; k < 32; ++k) {
            t[k] = t[k] > kHistMax ? kHistMax : t[k];
            t[k] = t[k] < -kHistMax ? -kHistMax : t[k];
        }
        for (int k = 0; k < 8; ++k)
            x[k] = _mm_loadu_si128((const __m128i *)(t + 4 * k));
    }
    // hh[8k..8k+7] and hl alike; X[32] = 0
    __m128i hh[4], hl[4];
    const __m128i low = _mm_set1_epi32(0xfff);
    for (int k = 0; k < 4; ++k) {
        hh[k] = _mm_packs_epi32(_mm_srai_epi32(x[2 * k], 12), _mm_srai_epi32(x[2 * k + 1], 12));
        hl[k] = _mm_packs_epi32(_mm_and_si128(x[2 * k], low), _mm_and_si128(x[2 * k + 1], low));
    }
    int p = pos >> 1, half = pos & 1;
    put_rows(now[0][p][0], hh[2], hh[3], 0, half);
    put_rows(now[1][p][0], hl[2], hl[3], 0, half);
    // next: X[16 - j], rows 0..7 from X[16..9], 8..15 from X[8..1], 16 from X[0]
    put_rows(next[0][p][0], rev8(_mm_or_si128(_mm_srli_si128(hh[1], 2), _mm_slli_si128(hh[2], 14))),
             rev8(_mm_or_si128(_mm_srli_si128(hh[0], 2), _mm_slli_si128(hh[1], 14))),
             (int16_t)_mm_cvtsi128_si32(hh[0]), half);
    put_rows(next[1][p][0], rev8(_mm_or_si128(_mm_srli_si128(hl[1], 2), _mm_slli_si128(hl[2], 14))),
             rev8(_mm_or_si128(_mm_srli_si128(hl[0], 2), _mm_slli_si128(hl[1], 14))),
             (int16_t)_mm_cvtsi128_si32(hl[0]), half);
}

// Out of line, and again for processors with AVX2: the same instructions in
// their three-operand forms, which spare the register copies.
__attribute__((noinline)) void split2(const int32_t *s, int stride, int32_t (*ab)[16], int32_t (*q)[8])
{
    split2_body(s, stride, ab, q);
}

__attribute__((noinline)) void to_history(SynthWork &sw, History now, History next, int pos)
{
    to_history_body(sw, now, next, pos);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"), noinline)) void split2_avx2(const int32_t *s, int stride, int32_t (*ab)[16],
                                                             int32_t (*q)[8])
{
    split2_body(s, stride, ab, q);
}

__attribute__((target("avx2"), noinline)) void to_history_avx2(SynthWork &sw, History now, History next, int pos)
{
    to_history_body(sw, now, next, pos);
}
#define SONVEK_AVX2_PATHS 1
#endif
#else
inline void to_history(SynthWork &sw, History now, History next, int pos)
{
    const int32_t(*q)[8] = sw.q;
    int32_t *x = sw.x;
    int32_t *a = sw.ab[0], *b = sw.ab[1];
    for (int m = 0; m < 7; ++m) {
        a[2 * m] = q[0][m];
        a[2 * m + 1] = q[1][m] + q[1][m + 1];
        b[2 * m] = q[2][m];
        b[2 * m + 1] = q[3][m] + q[3][m + 1];
    }
    a[14] = q[0][7];
    a[15] = q[1][7];
    b[14] = q[2][7];
    b[15] = q[3][7];
    for (int m = 0; m < 15; ++m) {
        x[2 * m] = a[m];
        x[2 * m + 1] = b[m] + b[m + 1];
    }
    x[30] = a[15];
    x[31] = b[15];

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
    int p = pos >> 1, half = pos & 1;
    for (int j = 0; j <= 16; ++j) {
        now[0][p][j][half] = hh[16 + j];
        now[1][p][j][half] = hl[16 + j];
        next[0][p][j][half] = hh[16 - j];
        next[1][p][j][half] = hl[16 - j];
    }
}
#endif

// The 32 outputs to PCM, clipped to 16 bits, at pcm[0], pcm[step], ...;
// with step 2 the other channel's samples in between stay as they are.
#if defined(__SSE2__)
__attribute__((always_inline)) inline void put_pcm(const int32_t *v, int16_t *pcm, int step, int ch)
{
    __m128i s[4];  // saturation is the clipping
    for (int q = 0; q < 4; ++q)
        s[q] = _mm_packs_epi32(_mm_loadu_si128((const __m128i *)(v + 8 * q)),
                               _mm_loadu_si128((const __m128i *)(v + 8 * q + 4)));
    if (step == 1) {
        for (int q = 0; q < 4; ++q)
            _mm_storeu_si128((__m128i *)(pcm + 8 * q), s[q]);
        return;
    }
    if (step == 2) {
        int16_t *base = pcm - (ch & 1);
        const __m128i zero = _mm_setzero_si128();
        const __m128i keep = _mm_set1_epi32(ch & 1 ? 0xffff : (int)0xffff0000u);
        for (int q = 0; q < 4; ++q) {
            __m128i lo = ch & 1 ? _mm_unpacklo_epi16(zero, s[q]) : _mm_unpacklo_epi16(s[q], zero);
            __m128i hi = ch & 1 ? _mm_unpackhi_epi16(zero, s[q]) : _mm_unpackhi_epi16(s[q], zero);
            __m128i *p0 = (__m128i *)(base + 16 * q), *p1 = (__m128i *)(base + 16 * q + 8);
            _mm_storeu_si128(p0, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(p0), keep), lo));
            _mm_storeu_si128(p1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(p1), keep), hi));
        }
        return;
    }
    for (int k = 0; k < 32; ++k)
        pcm[k * step] = (int16_t)(v[k] > 32767 ? 32767 : v[k] < -32768 ? -32768 : v[k]);
}
#else
inline void put_pcm(const int32_t *v, int16_t *pcm, int step, int)
{
    for (int k = 0; k < 32; ++k)
        pcm[k * step] = (int16_t)(v[k] > 32767 ? 32767 : v[k] < -32768 ? -32768 : v[k]);
}
#endif

}  // namespace

void synth_slot(Decoder *d, int ch, const int32_t *s, int s_stride, int16_t *pcm, int step)
{
    SynthWork &sw = d->synth_work;
    // the first two splits and the four DCTs of 8
#ifdef SONVEK_AVX2_PATHS
    bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        split2_avx2(s, s_stride, sw.ab, sw.q);
    else
#endif
        split2(s, s_stride, sw.ab, sw.q);

    // The joins give the slot X, which goes to ring position pos: X[16 + j]
    // to row j of the bank read now, X[16 - j] to the bank read next time.
    int pos = (d->synth_pos[ch] + 1) & 15;
    d->synth_pos[ch] = pos;
    History now = d->synth[ch][pos & 1];
#ifdef SONVEK_AVX2_PATHS
    if (avx2)
        to_history_avx2(sw, now, d->synth[ch][(pos + 1) & 1], pos);
    else
#endif
        to_history(sw, now, d->synth[ch][(pos + 1) & 1], pos);

    // Window sums A = sum hh * wh and M = sum hh * wl * 1024 + hl * wh, four
    // rows at a time; the output is A * 2^14 + M * 4 in units of 2^-39.
    // The pair p holds ages (pos - 2p) & 15 and one more: entry 16 + pos - 2p.
#ifdef SONVEK_AVX2_PATHS
    if (avx2)
        window_avx2(&now[0][0][0][0], g_synth_wp + (16 + pos) * 8 * 16, sw.v);
    else
#endif
        window(&now[0][0][0][0], g_synth_wp + (16 + pos) * 8 * 16, sw.v);

    put_pcm(sw.v, pcm, step, ch);
}

}  // namespace sonvek
