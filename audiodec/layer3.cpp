// Layer III granule pipeline: scale factors, Huffman decoding with
// requantisation, stereo processing, reorder, antialias, IMDCT with
// overlap-add, and the polyphase synthesis.
//
// Spectral values are Q25: the integer n^(4/3) * 2^(e/4) with e counted from
// global_gain - 110 in quarter steps is the value scaled by 2^25.
#include <string.h>

#include "audiodec/decoder.h"
#include "audiodec/tables.h"
#include "sonvek_consts.h"

namespace sonvek {

const int16_t g_sfb_long[9][23] = {
    {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
    {0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
    {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576},
};
const int16_t g_sfb_short[9][14] = {
    {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192},
    {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192},
    {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192},
    {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
    {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192},
};
const uint8_t g_pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

namespace {

const uint8_t kSlen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                              {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
const uint8_t kLsfPartitions[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},   {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}}, {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

inline int mixed_long_sfbs(const Header *h)
{
    if (h->version == 1)
        return 8;
    return h->sfreq_slot == 8 ? 3 : 6;
}

__attribute__((noinline)) void build_bands(const GranuleCtx &c, const uint8_t *sf, Bands *b, int ms)
{
    const GranuleChannel *g = c.g;
    int base = g->global_gain - 110 - (ms ? 2 : 0);
    int shift = 1 + g->scalefac_scale;
    int n = 0;
    if (!c.is_short) {
        const int16_t *L = g_sfb_long[c.slot];
        for (int sfb = 0; sfb < 22; ++sfb) {
            int s = sf[sfb] + (g->preflag ? g_pretab[sfb] : 0);
            b->start_idx[n] = L[sfb];
            b->end[n] = L[sfb + 1];
            b->exp[n] = (int16_t)(base - (s << shift));
            b->sfb[n] = (int8_t)sfb;
            b->win[n] = -1;
            ++n;
        }
    } else {
        int first_short = 0;
        int pos = 0;
        if (c.mixed) {
            const int16_t *L = g_sfb_long[c.slot];
            for (int sfb = 0; sfb < c.long_sfbs; ++sfb) {
                int s = sf[sfb] + (g->preflag ? g_pretab[sfb] : 0);
                b->start_idx[n] = L[sfb];
                b->end[n] = L[sfb + 1];
                b->exp[n] = (int16_t)(base - (s << shift));
                b->sfb[n] = (int8_t)sfb;
                b->win[n] = -1;
                ++n;
            }
            pos = L[c.long_sfbs];
            first_short = 3;
        }
        const int16_t *S = g_sfb_short[c.slot];
        for (int sfb = first_short; sfb < 13; ++sfb) {
            int wdt = S[sfb + 1] - S[sfb];
            for (int w = 0; w < 3; ++w) {
                int s = sf[3 * sfb + w];
                b->start_idx[n] = (int16_t)pos;
                pos += wdt;
                b->end[n] = (int16_t)pos;
                b->exp[n] = (int16_t)(base - 8 * g->subblock_gain[w] - (s << shift));
                b->sfb[n] = (int8_t)sfb;
                b->win[n] = (int8_t)w;
                ++n;
            }
        }
    }
    // The 8 kHz mixed-block layout ends short of the spectrum: its last band
    // reaches to the end, so every walk over the table stops inside it.
    if (b->end[n - 1] < 576)
        b->end[n - 1] = 576;
    b->n = n;
}

// n^(4/3) * 2^(e/4), Q25, saturated at 32.0, for n > 0.  A coded non-zero
// value never requantises to 0 (it stays at the least step): where the right
// channel's data end decides where intensity stereo begins, and a band whose
// values are too small to show must still count as holding data.
// The band's exponent comes taken apart: q = e >> 2, root = 2^((e & 3)/4) in Q30.
inline int32_t requant_q(int n, int q, uint32_t root)
{
    uint64_t t = (uint64_t)g_pow43_m[n] * root;
    int sh = 60 - g_pow43_e[n] - q;
    if (sh > 62)
        return 1;
    if (sh <= 32)
        return 1 << 30;
    uint64_t v = (t + (1ULL << (sh - 1))) >> sh;
    return v > (1u << 30) ? (1 << 30) : v ? (int32_t)v : 1;
}

inline int32_t requant(int n, int e) { return requant_q(n, e >> 2, (uint32_t)g_root4[e & 3]); }

// A decoded value n >= 0 requantised with its sign bit, the bit after `used`
// in v, which only a non-zero value has (then counted in used).  Without
// branches: whether a value is zero is what music makes least predictable.
inline int32_t signed_value(int n, int q, uint32_t root, uint64_t v, int &used)
{
    const int32_t nz = n != 0;
    const int32_t r = requant_q(n, q, root) & -nz;
    const int32_t neg = (int32_t)((v << used) >> 63) & nz;
    used += nz;
    return (r ^ -neg) + neg;
}

// 57 or more bits from bit position pos, most significant first.
inline uint64_t peek64(const uint8_t *res, int32_t pos)
{
    uint32_t byte = (uint32_t)pos >> 3;
    if (byte >= (uint32_t)kReservoirSize)
        return 0;
    uint64_t w;
    memcpy(&w, res + byte, sizeof w);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w << (pos & 7);
}

// Huffman code word at the top of v; returns the symbol and adds its length to used.
inline int huff_symbol64(const uint16_t *tab, int fb, uint64_t v, int &used)
{
    int u = 0;
    int n = fb;
    uint16_t e = tab[v >> (64 - n)];
    while (e & 0x8000) {
        u += n;
        n = ((e >> 12) & 7) + 1;
        e = tab[(e & 0x0fff) + ((v << u) >> (64 - n))];
    }
    used = u + ((e >> 8) & 31);
    return e & 0xff;
}

__attribute__((noinline)) int read_scalefactors_mpeg1(Decoder *d, const GranuleCtx &c, int ch, int gr, uint8_t *sf)
{
    const GranuleChannel *g = c.g;
    int slen1 = kSlen[0][g->scalefac_compress];
    int slen2 = kSlen[1][g->scalefac_compress];
    int bits = 0;
    if (c.is_short) {
        int first = 0;
        if (c.mixed) {
            for (int sfb = 0; sfb < 8; ++sfb)
                sf[sfb] = (uint8_t)(slen1 ? hgetbits(d, slen1) : 0);
            bits += 8 * slen1;
            first = 3;
        }
        for (int sfb = first; sfb < 12; ++sfb) {
            int sl = sfb < 6 ? slen1 : slen2;
            for (int w = 0; w < 3; ++w)
                sf[3 * sfb + w] = (uint8_t)(sl ? hgetbits(d, sl) : 0);
            bits += 3 * sl;
        }
        sf[36] = sf[37] = sf[38] = 0;
        return bits;
    }
    static const uint8_t group_start[5] = {0, 6, 11, 16, 21};
    for (int grp = 0; grp < 4; ++grp) {
        int sl = grp < 2 ? slen1 : slen2;
        if (gr == 1 && (d->si.scfsi[ch] & (8 >> grp)))
            continue;  // kept from granule 0
        for (int sfb = group_start[grp]; sfb < group_start[grp + 1]; ++sfb)
            sf[sfb] = (uint8_t)(sl ? hgetbits(d, sl) : 0);
        bits += sl * (group_start[grp + 1] - group_start[grp]);
    }
    sf[21] = 0;
    return bits;
}

__attribute__((noinline)) int read_scalefactors_lsf(Decoder *d, const GranuleCtx &c, int ch, uint8_t *sf, GranuleChannel *g)
{
    int sfc = g->scalefac_compress;
    int slen[4] = {0, 0, 0, 0};
    int table;
    int is_right = ch == 1 && c.h->mode == 1 && (c.h->mode_ext & 1);
    g->preflag = 0;
    if (!is_right) {
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc & 15) >> 2;
            slen[3] = sfc & 3;
            table = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc & 3;
            table = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            g->preflag = 1;
            table = 2;
        }
    } else {
        int isc = sfc >> 1;
        if (isc < 180) {
            slen[0] = isc / 36;
            slen[1] = (isc % 36) / 6;
            slen[2] = (isc % 36) % 6;
            table = 3;
        } else if (isc < 244) {
            isc -= 180;
            slen[0] = (isc & 63) >> 4;
            slen[1] = (isc & 15) >> 2;
            slen[2] = isc & 3;
            table = 4;
        } else {
            isc -= 244;
            slen[0] = isc / 3;
            slen[1] = isc % 3;
            table = 5;
        }
    }
    int blk = c.is_short ? (c.mixed ? 2 : 1) : 0;
    const uint8_t *nr = kLsfPartitions[table][blk];
    int bits = 0;
    int k = 0;
    int long_left = c.is_short ? (c.mixed ? c.long_sfbs : 0) : 22;
    for (int p = 0; p < 4; ++p) {
        for (int i = 0; i < nr[p]; ++i) {
            int idx;
            if (long_left > 0) {
                idx = k;
                --long_left;
                ++k;
                if (long_left == 0 && c.is_short)
                    k = 9;  // short bands continue at band 3
            } else {
                idx = k++;
            }
            if (idx >= 40)
                continue;
            sf[idx] = (uint8_t)(slen[p] ? hgetbits(d, slen[p]) : 0);
            d->is_illegal[idx] = (uint8_t)((1 << slen[p]) - 1);
        }
        bits += nr[p] * slen[p];
    }
    // bands without transmitted factors
    for (; k < 40; ++k) {
        sf[k] = 0;
        d->is_illegal[k] = 0;
    }
    return bits;
}

// Huffman decoding and requantisation of one channel; returns the index after the last value written.
__attribute__((noinline)) int decode_spectrum(Decoder *d, const GranuleCtx &c, const Bands &b, int32_t end_bit, int32_t *xr)
{
    const GranuleChannel *g = c.g;
    const uint8_t *res = d->res;
    int32_t pos = d->res_bit;
    int bv = g->big_values * 2;
    if (bv > 576)
        bv = 576;
    int r1, r2;
    if (g->window_switching) {
        if (g->block_type == 2 && !g->mixed_block)
            r1 = 3 * g_sfb_short[c.slot][(g->region0_count + 1) / 3];
        else
            r1 = g_sfb_long[c.slot][g->region0_count + 1];
        r2 = 576;
    } else {
        int a = g->region0_count + 1;
        int e = g->region0_count + g->region1_count + 2;
        r1 = g_sfb_long[c.slot][a > 22 ? 22 : a];
        r2 = g_sfb_long[c.slot][e > 22 ? 22 : e];
    }
    if (r1 > bv)
        r1 = bv;
    if (r2 > bv)
        r2 = bv;
    if (r2 < r1)
        r2 = r1;
    int limits[3] = {r1, r2, bv};
    int i = 0;
    int seg = 0;
    for (int region = 0; region < 3; ++region) {
        int lim = limits[region];
        int tsel = g->table_select[region];
        if (tsel == 0) {
            for (; i < lim; ++i)
                xr[i] = 0;
            continue;
        }
        const HuffTable &ht = g_huff_tables[tsel];
        const uint16_t *tab = g_huff_data + ht.offset;
        int fb = ht.bits;
        int lin = ht.linbits;
        while (i < lim) {
            while (i >= b.end[seg] && seg < b.n - 1)
                ++seg;
            int e = b.exp[seg];
            int q = e >> 2;
            uint32_t root = (uint32_t)g_root4[e & 3];
            int seg_end = seg < b.n - 1 && b.end[seg] < lim ? b.end[seg] : lim;
            while (i < seg_end) {
                // one window holds the longest pair: code word, two linbits fields and signs
                uint64_t v = peek64(res, pos);
                int used;
                int sym = huff_symbol64(tab, fb, v, used);
                int x = sym >> 4, y = sym & 15;
                if (lin && x == 15) {
                    x += (int)((v << used) >> (64 - lin));
                    used += lin;
                }
                xr[i] = signed_value(x, q, root, v, used);
                if (lin && y == 15) {
                    y += (int)((v << used) >> (64 - lin));
                    used += lin;
                }
                xr[i + 1] = signed_value(y, q, root, v, used);
                pos += used;
                i += 2;
            }
        }
    }
    // count1 quadruples; the value 1 of the band in hand is kept
    const HuffTable &ha = g_huff_tables[32];
    const uint16_t *taba = g_huff_data + ha.offset;
    int seg_end = seg < b.n - 1 ? b.end[seg] : 1 << 30;
    int32_t one = requant(1, b.exp[seg]);
    while (i + 4 <= 576 && pos < end_bit) {
        uint64_t v = peek64(res, pos);
        int used, sym;
        if (g->count1table_select) {
            sym = 15 - (int)(v >> 60);
            used = 4;
        } else {
            sym = huff_symbol64(taba, ha.bits, v, used);
        }
        for (int k = 0; k < 4; ++k) {
            int idx = i + k;
            const int32_t nz = (sym >> (3 - k)) & 1;
            if (idx >= seg_end && nz) {
                while (idx >= b.end[seg] && seg < b.n - 1)
                    ++seg;
                seg_end = seg < b.n - 1 ? b.end[seg] : 1 << 30;
                one = requant(1, b.exp[seg]);
            }
            // as for the pairs: no branch on whether the value is zero
            const int32_t neg = (int32_t)((v << used) >> 63) & nz;
            xr[idx] = ((one & -nz) ^ -neg) + neg;
            used += nz;
        }
        pos += used;
        i += 4;
    }
    if (pos > end_bit && i >= 4 && i > bv) {
        // the last quadruple ran past the channel's data: drop it
        i -= 4;
        xr[i] = xr[i + 1] = xr[i + 2] = xr[i + 3] = 0;
    }
    for (int k = i; k < 576; ++k)
        xr[k] = 0;
    return i;
}

inline int32_t mulq30(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b + (1 << 29)) >> 30); }
inline int32_t mulq31(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 31); }

void ms_range(int32_t *l, int32_t *r, int from, int to)
{
    for (int i = from; i < to; ++i) {
        int32_t m = l[i], s = r[i];
        l[i] = m + s;
        r[i] = m - s;
    }
}

// Stereo processing over both channels of the granule.
__attribute__((noinline)) void stereo(Decoder *d, const GranuleCtx &c, const Bands &b, const uint8_t *sf_r, int32_t *l,
            int32_t *r, int *nz)
{
    const Header *h = c.h;
    int ms = (h->mode_ext & 2) != 0;
    int is = (h->mode_ext & 1) != 0;
    int nzmax = nz[0] > nz[1] ? nz[0] : nz[1];
    if (!is) {
        if (ms)
            ms_range(l, r, 0, nzmax);
        nz[0] = nz[1] = nzmax;
        return;
    }
    // Find, per window (long part: window -1), the last band in which the
    // right channel holds a non-zero value: intensity applies above it.
    int last_nz = -1;
    for (int i = nz[1] - 1; i >= 0; --i)
        if (r[i]) {
            last_nz = i;
            break;
        }
    int top_seg_win[3] = {-1, -1, -1};  // last segment with data, per short window
    int top_long = -1;                  // last long segment with data
    for (int k = 0; k < b.n; ++k) {
        int s = b.start_idx[k];
        int e = b.end[k];
        if (s > last_nz)
            break;
        int any = 0;
        for (int i = s; i < e; ++i)
            if (r[i]) {
                any = 1;
                break;
            }
        if (!any)
            continue;
        if (b.win[k] < 0)
            top_long = k;
        else
            top_seg_win[b.win[k]] = k;
    }
    int any_short = top_seg_win[0] >= 0 || top_seg_win[1] >= 0 || top_seg_win[2] >= 0;
    int variant = ms ? 1 : 0;
    for (int k = 0; k < b.n; ++k) {
        int s = b.start_idx[k];
        int e = b.end[k];
        int use_is;
        if (b.win[k] < 0)
            use_is = k > top_long && !any_short;
        else
            use_is = any_short ? k > top_seg_win[b.win[k]] : 1;
        if (!use_is) {
            if (ms)
                ms_range(l, r, s, e);
            continue;
        }
        // Position of this band.  The top band has no scale factor: it takes
        // the position of the band below (of its window), in MPEG-2 only when
        // that band is in the intensity range too; when the right channel
        // holds values there, the top band's position is 0.
        int sfb = b.sfb[k];
        int top = b.win[k] < 0 ? sfb >= 21 : sfb >= 12;
        int idx;
        if (b.win[k] < 0)
            idx = sfb >= 21 ? 20 : sfb;
        else
            idx = 3 * (sfb >= 12 ? 11 : sfb) + b.win[k];
        int below_holds_data = 0;
        if (top && h->version != 1) {
            int j = k - 1;
            while (j >= 0 && b.win[j] != b.win[k])
                --j;
            below_holds_data = j >= 0 && j == (b.win[k] < 0 ? top_long : top_seg_win[b.win[k]]);
        }
        int pos = sf_r[idx];
        if (h->version == 1) {
            if (pos >= 7) {
                if (ms)
                    ms_range(l, r, s, e);
                continue;
            }
            int32_t kl = g_is_mpeg1[(variant * 7 + pos) * 2];
            int32_t kr = g_is_mpeg1[(variant * 7 + pos) * 2 + 1];
            for (int i = s; i < e; ++i) {
                int32_t x = l[i];
                l[i] = mulq30(x, kl);
                r[i] = mulq30(x, kr);
            }
        } else {
            // The top value of the band's field (0 for an empty field) marks
            // the band as coded without intensity.
            if (below_holds_data) {
                pos = 0;
            } else if (pos == d->is_illegal[idx]) {
                if (ms)
                    ms_range(l, r, s, e);
                continue;
            }
            const int32_t *t = g_is_mpeg2 + ((c.g->scalefac_compress & 1) * 2 + variant) * 32;
            int32_t kl, kr;
            if (pos & 1) {
                kl = t[(pos + 1) >> 1];
                kr = t[0];
            } else {
                kl = t[0];
                kr = t[pos >> 1];
            }
            for (int i = s; i < e; ++i) {
                int32_t x = l[i];
                l[i] = mulq30(x, kl);
                r[i] = mulq30(x, kr);
            }
        }
    }
    nz[0] = nz[1] = 576;
}

__attribute__((noinline)) void reorder(const GranuleCtx &c, int32_t *xr, int32_t *tmp)
{
    const int16_t *S = g_sfb_short[c.slot];
    int first = c.mixed ? 3 : 0;
    int start = 3 * S[first];
    int pos = start;
    for (int sfb = first; sfb < 13; ++sfb) {
        int wdt = S[sfb + 1] - S[sfb];
        for (int w = 0; w < 3; ++w)
            for (int f = 0; f < wdt; ++f)
                tmp[3 * f + w] = xr[pos + w * wdt + f];
        memcpy(xr + pos, tmp, sizeof(int32_t) * 3 * (size_t)wdt);
        pos += 3 * wdt;
    }
}

// Reordering spreads the first window of a short band over the whole band:
// the non-zero extent grows to the end of the band holding its last value.
int short_extent(const GranuleCtx &c, int nz)
{
    const int16_t *S = g_sfb_short[c.slot];
    int first = c.mixed ? 3 : 0;
    if (nz <= 3 * S[first])
        return nz;
    for (int sfb = first; sfb < 13; ++sfb)
        if (nz <= 3 * S[sfb + 1])
            return 3 * S[sfb + 1];
    return 576;
}

void antialias(int32_t *xr, int sblimit)
{
    for (int sb = 1; sb < sblimit; ++sb) {
        int32_t *a = xr + 18 * sb;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            int32_t bu = a[-1 - i], bd = a[i];
            a[-1 - i] = mulq31(bu, consts::kAaCs[i]) - mulq31(bd, consts::kAaCa[i]);
            a[i] = mulq31(bd, consts::kAaCs[i]) + mulq31(bu, consts::kAaCa[i]);
        }
    }
}

// y[n] = sum x[k] cos(pi k (2n+1)/18), n = 0..8: outputs n and 8 - n share
// the products, the odd-k half changing sign.  The factors of the even half
// are cos(pi/9), cos(2pi/9), cos(4pi/9) and 1/2 in turn, of the odd half
// cos(pi/18), cos(5pi/18), cos(7pi/18) and cos(pi/6): 20 products in all.
inline void dct3_9(const int32_t *x, int32_t *y)
{
    constexpr const int32_t *c = consts::kImdctC9;  // row n = 0: cos(pi k / 18)
    constexpr int64_t C1 = c[2], C2 = c[4], C4 = c[8], S1 = c[1], R3 = c[3], S5 = c[5], S7 = c[7];
    int64_t x0 = ((int64_t)x[0] << 30) + (1 << 29), x2 = x[2], x4 = x[4], x6h = (int64_t)x[6] << 29, x8 = x[8];
    int64_t x1 = x[1], x5 = x[5], x7 = x[7], r3 = R3 * x[3];
    int64_t ev0 = x0 + C1 * x2 + C2 * x4 + x6h + C4 * x8;
    int64_t ev1 = x0 + ((x2 - x4 - x8) << 29) - (x6h << 1);
    int64_t ev2 = x0 - C4 * x2 - C1 * x4 + x6h + C2 * x8;
    int64_t ev3 = x0 - C2 * x2 + C4 * x4 + x6h - C1 * x8;
    int64_t od0 = S1 * x1 + r3 + S5 * x5 + S7 * x7;
    int64_t od1 = R3 * (x1 - x5 - x7);
    int64_t od2 = S5 * x1 - r3 - S7 * x5 + S1 * x7;
    int64_t od3 = S7 * x1 - r3 + S1 * x5 - S5 * x7;
    y[0] = (int32_t)((ev0 + od0) >> 30);
    y[8] = (int32_t)((ev0 - od0) >> 30);
    y[1] = (int32_t)((ev1 + od1) >> 30);
    y[7] = (int32_t)((ev1 - od1) >> 30);
    y[2] = (int32_t)((ev2 + od2) >> 30);
    y[6] = (int32_t)((ev2 - od2) >> 30);
    y[3] = (int32_t)((ev3 + od3) >> 30);
    y[5] = (int32_t)((ev3 - od3) >> 30);
    y[4] = x[0] - x[2] + x[4] - x[6] + x[8];
}

// 36-point IMDCT of one subband with its window.  The IMDCT is the 18-point
// DCT-IV y; y[n] * 2cos(pi(2n+1)/72) is the 18-point DCT-III of the pairwise
// sums X[k] + X[k-1], which splits into a 9-point DCT-III (even k) and a
// 9-point DCT-IV (odd k), the latter again a DCT-III by the same identity.
// The final 1/(2cos) is folded into the window.
// Writes the first half plus the overlap into s (in place of the input, odd
// outputs negated when inv is -1: the frequency inversion of odd subbands)
// and keeps the second half in the overlap.
template <int Type>
__attribute__((noinline)) void imdct_long(int32_t *s, int32_t *ov, int32_t inv)
{
    const int32_t *in = s;  // read whole before s is written
    int32_t ze[9], zo[9], e[9], f[9], t[18];
    ze[0] = in[0];
    int32_t prev_odd = 0;
#pragma GCC unroll 9
    for (int k = 0; k < 9; ++k) {
        if (k)
            ze[k] = in[2 * k] + in[2 * k - 1];
        int32_t odd = in[2 * k + 1] + in[2 * k];
        zo[k] = odd + prev_odd;
        prev_odd = odd;
    }
    dct3_9(ze, e);
    dct3_9(zo, f);
#pragma GCC unroll 9
    for (int n = 0; n < 9; ++n) {
        int32_t o = (int32_t)(((int64_t)f[n] * consts::kImdctS9[n] + (1 << 27)) >> 28);
        t[n] = e[n] + o;
        t[17 - n] = e[n] - o;
    }
    const int32_t *w = consts::kImdctLw + Type * 36;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
        int64_t a = t[i + 9], b = t[8 - i];
        int32_t lo = (int32_t)((a * w[i]) >> 27) + ov[i];
        int32_t hi = (int32_t)((a * w[17 - i]) >> 27) + ov[17 - i];
        ov[i] = (int32_t)((b * w[18 + i]) >> 27);
        ov[17 - i] = (int32_t)((b * w[35 - i]) >> 27);
        // i and 17 - i: one even, one odd
        if (i & 1) {
            s[i] = (lo ^ inv) - inv;
            s[17 - i] = hi;
        } else {
            s[i] = lo;
            s[17 - i] = (hi ^ inv) - inv;
        }
    }
}

__attribute__((noinline)) void imdct_short(const int32_t *in, int32_t *z)
{
    for (int i = 0; i < 36; ++i)
        z[i] = 0;
    const int32_t *win = g_imdct_win + 2 * 36;
    for (int w = 0; w < 3; ++w) {
        int32_t u[6];
        for (int j = 0; j < 6; ++j) {
            int64_t acc = 0;
            for (int k = 0; k < 6; ++k)
                acc += (int64_t)in[3 * k + w] * g_imdct12[j * 6 + k];
            u[j] = (int32_t)((acc + (1 << 29)) >> 30);
        }
        int32_t y[12];
        y[0] = u[0];
        y[1] = u[1];
        y[2] = u[2];
        y[3] = -u[2];
        y[4] = -u[1];
        y[5] = -u[0];
        y[6] = u[3];
        y[7] = u[4];
        y[8] = u[5];
        y[9] = u[5];
        y[10] = u[4];
        y[11] = u[3];
        for (int i = 0; i < 12; ++i)
            z[6 + 6 * w + i] += mulq30(y[i], win[i]);
    }
}

__attribute__((noinline)) void hybrid(Decoder *d, const GranuleCtx &c, int ch, int32_t *xr, int nz)
{
    int sblimit = (nz + 17) / 18;
    if (!c.is_short || c.mixed)
        sblimit = sblimit + 1;
    if (sblimit > 32)
        sblimit = 32;
    if (c.is_short) {
        if (c.mixed)
            antialias(xr, 2 < sblimit ? 2 : sblimit);
    } else {
        antialias(xr, sblimit);
    }
    int32_t *ov = d->overlap[ch];
    int32_t *z = d->scratch.l3.z;
    for (int sb = 0; sb < sblimit; ++sb) {
        int32_t *s = xr + 18 * sb;
        int32_t *o = ov + 18 * sb;
        int32_t inv = -(sb & 1);
        int short_sb = c.is_short && !(c.mixed && sb < 2);
        if (short_sb) {
            imdct_short(s, z);
            for (int i = 0; i < 18; ++i) {
                int32_t v = z[i] + o[i];
                s[i] = (i & 1) ? (v ^ inv) - inv : v;
                o[i] = z[18 + i];
            }
            continue;
        }
        // the two lowest subbands of a mixed block use the normal window, whatever the block type
        switch ((c.is_short || (c.g->mixed_block && c.g->window_switching && sb < 2)) ? 0 : c.g->block_type) {
        case 0:
            imdct_long<0>(s, o, inv);
            break;
        case 1:
            imdct_long<1>(s, o, inv);
            break;
        default:
            imdct_long<3>(s, o, inv);
            break;
        }
    }
    int prev = d->nz_prev[ch];
    for (int sb = sblimit; sb < 32; ++sb) {
        int32_t *s = xr + 18 * sb;
        int32_t *o = ov + 18 * sb;
        if (sb < prev) {
            memcpy(s, o, 18 * sizeof(int32_t));
            memset(o, 0, 18 * sizeof(int32_t));
        } else {
            memset(s, 0, 18 * sizeof(int32_t));
        }
    }
    d->nz_prev[ch] = sblimit;
    // frequency inversion of the odd subbands above those done with the IMDCT
    for (int sb = sblimit | 1; sb < 32 && sb < prev; sb += 2)
        for (int i = 1; i < 18; i += 2)
            xr[18 * sb + i] = -xr[18 * sb + i];
}

}  // namespace

int Mp3_Decode_Frame(Decoder *d, WorkArea *w, int gr, int16_t *pcm)
{
    const Header *h = &d->hdr;
    int nch = h->channels;
    int ms = h->mode == 1 && (h->mode_ext & 2);
    GranuleCtx *ctx = d->scratch.l3.ctx;
    Bands *bands = d->scratch.l3.bands;
    int nz[2] = {0, 0};
    for (int ch = 0; ch < nch; ++ch) {
        GranuleChannel *g = &d->si.gr[gr][ch];
        GranuleCtx &c = ctx[ch];
        c.h = h;
        c.g = g;
        c.slot = h->sfreq_slot;
        c.is_short = g->window_switching && g->block_type == 2;
        c.mixed = c.is_short && g->mixed_block;
        c.long_sfbs = mixed_long_sfbs(h);
        int32_t start = d->res_bit;
        uint8_t *sf = d->scalefac[ch];
        int part2;
        if (h->version == 1)
            part2 = read_scalefactors_mpeg1(d, c, ch, gr, sf);
        else
            part2 = read_scalefactors_lsf(d, c, ch, sf, g);
        int huff_bits = g->part2_3_length - part2;
        if (huff_bits < 0) {
            d->res_bit = start + g->part2_3_length;
            return MP3D_ERR_PART2_3;
        }
        for (int r = 0; r < 3; ++r)
            if (g->table_select[r] == 4 || g->table_select[r] == 14) {
                d->res_bit = start + g->part2_3_length;
                return MP3D_ERR_HUFF_TABLE;
            }
        build_bands(c, sf, &bands[ch], ms);
        nz[ch] = decode_spectrum(d, c, bands[ch], start + g->part2_3_length, w->xr[ch]);
        d->res_bit = start + g->part2_3_length;
    }
    if (nch == 2 && h->mode == 1 && h->mode_ext) {
        if (d->si.gr[gr][0].block_type != d->si.gr[gr][1].block_type)
            return MP3D_ERR_STEREO_BLOCKS;
        stereo(d, ctx[1], bands[1], d->scalefac[1], w->xr[0], w->xr[1], nz);
    }
    for (int ch = 0; ch < nch; ++ch) {
        int32_t *xr = w->xr[ch];
        if (ctx[ch].is_short) {
            reorder(ctx[ch], xr, d->scratch.l3.reorder);
            nz[ch] = short_extent(ctx[ch], nz[ch]);
        }
        hybrid(d, ctx[ch], ch, xr, nz[ch]);
        for (int t = 0; t < 18; ++t)
            synth_slot(d, ch, xr + t, 18, pcm + t * 32 * nch + ch, nch);
    }
    return 0;
}

}  // namespace sonvek
