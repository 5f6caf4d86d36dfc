// MPEG-2 layer III joint stereo with intensity stereo, against the float
// model of lsf_model.h rounded to 16 bits.  The streams are written here
// (lame writes no intensity stereo): every frame draws its M/S bit, intensity
// scale, the right channel's scale-factor compression (all three intensity
// length tables), intensity positions (the illegal top value of each field,
// empty fields and position 7 in wider fields included) and where the right
// channel's spectrum ends (per window for short blocks, in the long or the
// short part for mixed blocks, none at all).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "decode_loop.h"
#include "lsf_model.h"
#include "lsf_writer.h"

using namespace sonvek_test;

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace lsf_intensity_test {

namespace {

struct Rng {
    uint32_t s;
    uint32_t next() { return (s = s * 1664525u + 1013904223u) >> 8; }
    int below(int n) { return int(next() % uint32_t(n)); }
    int sign() { return below(2) ? -1 : 1; }
};

// Scale-factor bands per scale-factor partition, by table (0..2 plain,
// 3..5 the intensity right channel) and block kind (long, short, mixed).
const int kPartitions[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},   {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}}, {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

enum Block { Long, Short, Mixed };

// The right channel's scale factors: int_scalefac_compress isc gives the
// lengths; each value is drawn in range, a tenth of them the illegal top
// value and, in fields of 3 bits or more, about a tenth position 7.
void right_scalefactors(Rng &rng, Block blk, int isc, int scale, LsfChannel &ch)
{
    int slen[4] = {0, 0, 0, 0}, table;
    if (isc < 180) {
        slen[0] = isc / 36, slen[1] = isc % 36 / 6, slen[2] = isc % 6, table = 3;
    } else if (isc < 244) {
        int i = isc - 180;
        slen[0] = i >> 4, slen[1] = (i >> 2) & 3, slen[2] = i & 3, table = 4;
    } else {
        int i = isc - 244;
        slen[0] = i / 3, slen[1] = i % 3, table = 5;
    }
    ch.scalefac_compress = isc << 1 | scale;
    ch.scalefactors.clear();
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < kPartitions[table][blk][p]; ++i) {
            int top = (1 << slen[p]) - 1;
            int v = rng.below(10) == 0 ? top : rng.below(10) == 0 && top >= 7 ? 7 : rng.below(top + 1);
            ch.scalefactors.push_back({slen[p], v});
        }
}

// Lines of one band (long: window -1), in stream order.
void fill(Rng &rng, std::vector<int> &lines, int from, int to, bool dense)
{
    for (int i = from; i < to; ++i)
        lines[size_t(i)] = dense || rng.below(3) == 0 ? rng.sign() : 0;
    lines[size_t(to - 1)] = rng.sign();  // the band holds data up to its end
}

LsfFrame make_frame(Rng &rng, int sf_index, Block blk)
{
    LsfFrame f;
    f.sf_index = sf_index;
    f.bitrate_index = 14;  // 160 kbit/s
    f.mode_ext = 1 | (rng.below(2) << 1);
    const int *L = kLsfSfbLong[sf_index];
    const int *S = kLsfSfbShort[sf_index];
    for (int c = 0; c < 2; ++c) {
        LsfChannel &ch = f.ch[c];
        ch.block_type = blk == Long ? 0 : 2;
        ch.mixed = blk == Mixed;
        ch.global_gain = 160 + rng.below(20);
        ch.scalefac_scale = rng.below(2);
        for (int &g : ch.subblock_gain)
            g = blk == Long ? 0 : rng.below(3);
        ch.lines.assign(576, 0);
    }
    // left: every band, scale factors of 1 bit (table 0, lengths 1, 1, 1, 1)
    LsfChannel &left = f.ch[0];
    left.scalefac_compress = ((1 * 5 + 1) << 4) | (1 << 2) | 1;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < kPartitions[0][blk][p]; ++i)
            left.scalefactors.push_back({1, rng.below(2)});
    fill(rng, left.lines, 0, 576, true);

    // right: data below a band drawn per window, intensity above it
    LsfChannel &right = f.ch[1];
    int isc = rng.below(3) == 0 ? 180 + rng.below(64) : rng.below(4) == 0 ? 244 + rng.below(12) : rng.below(180);
    right_scalefactors(rng, blk, isc, rng.below(2), right);
    auto short_window = [&](int first_band, int w, int end_band) {
        for (int sfb = first_band; sfb < end_band; ++sfb) {
            int wdt = S[sfb + 1] - S[sfb];
            int from = 3 * S[sfb] + w * wdt;
            fill(rng, right.lines, from, from + wdt, false);
        }
    };
    if (blk == Long) {
        int top = rng.below(23);  // 22: no intensity band at all
        if (top)
            for (int sfb = 0; sfb < top; ++sfb)
                fill(rng, right.lines, L[sfb], L[sfb + 1], false);
    } else if (blk == Short || rng.below(2)) {
        // short windows each end in a band of their own (mixed: the long part full)
        int first = blk == Mixed ? 3 : 0;
        if (blk == Mixed)
            fill(rng, right.lines, 0, L[6], false);
        for (int w = 0; w < 3; ++w)
            short_window(first, w, first + rng.below(14 - first));
    } else {
        // mixed, the right channel's data end in the long part
        int top = rng.below(7);
        for (int sfb = 0; sfb < top; ++sfb)
            fill(rng, right.lines, L[sfb], L[sfb + 1], false);
    }
    while (!right.lines.empty() && right.lines.back() == 0)
        right.lines.pop_back();
    if (right.lines.empty() && rng.below(2))
        right.lines.assign(4, 0);  // one quadruple of zeros: Huffman bits, no value
    return f;
}

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> model;  // the float model's decoding, rounded to 16 bits
};

int16_t to_pcm(double v) { return int16_t(std::lrint(std::fmin(32767.0, std::fmax(-32768.0, v * 32768.0)))); }

// `frames` frames from `next`, encoded, and the float model's decoding of them.
template <typename Next>
Stream encode_frames(int frames, Next next)
{
    Stream out;
    LsfModel model;
    std::vector<double> pcm;
    for (int i = 0; i < frames; ++i) {
        LsfFrame f = next();
        bool fits = false;
        std::vector<uint8_t> fr = lsf_frame(f, &fits);
        EXPECT_TRUE(fits) << "frame " << i;
        out.bytes.insert(out.bytes.end(), fr.begin(), fr.end());
        model.decode(f, pcm);
    }
    for (double v : pcm)
        out.model.push_back(to_pcm(v));
    return out;
}

Stream make_stream(uint32_t seed, int sf_index, Block blk, int frames)
{
    Rng rng{seed};
    return encode_frames(frames, [&] { return make_frame(rng, sf_index, blk); });
}

struct Case {
    const char *name;
    int sf_index;
    Block block;
};

const Case kCases[] = {
    {"Long22050", 0, Long},   {"Long24000", 1, Long},   {"Long16000", 2, Long},
    {"Short22050", 0, Short}, {"Short24000", 1, Short}, {"Short16000", 2, Short},
    {"Mixed22050", 0, Mixed}, {"Mixed24000", 1, Mixed}, {"Mixed16000", 2, Mixed},
};

constexpr int kFrames = 60;

// Our decoding of s against ref: full accuracy of 11172-4 (rms below
// 2^-15 / sqrt(12), no sample off by more than 2^-14 of full scale).
void expect_full_accuracy(const std::vector<uint8_t> &s, const std::vector<int16_t> &ref)
{
    Decoded d = decode_stream(s);
    EXPECT_EQ(d.codes[0], kFrames) << "every frame decodes";
    ASSERT_EQ(d.pcm.size(), size_t(kFrames) * 576 * 2);
    ASSERT_EQ(ref.size(), d.pcm.size());
    double se = 0, right_energy = 0;
    int maxerr = 0;
    size_t worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        int e = std::abs(int(d.pcm[i]) - int(ref[i]));
        se += double(e) * e;
        if (e > maxerr)
            maxerr = e, worst = i;
        if (i & 1)
            right_energy += double(ref[i]) * ref[i];
    }
    EXPECT_GT(std::sqrt(right_energy / double(ref.size() / 2)), 100.0) << "the right channel carries signal";
    double rms = std::sqrt(se / double(ref.size())) / 32768.0;
    std::printf("[ model    ] rms %.3e max %d LSB\n", rms, maxerr);
    EXPECT_LT(rms, std::ldexp(1.0, -15) / std::sqrt(12.0));
    EXPECT_LE(maxerr, 2) << "2^-14 of full scale; worst at frame " << worst / 1152 << " channel " << worst % 2;
}

uint32_t seed(const Case &c) { return uint32_t(0x5eed + c.sf_index * 16 + c.block); }

std::string case_name(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }

class LsfIntensity : public ::testing::TestWithParam<Case> {};

TEST_P(LsfIntensity, FullAccuracyAgainstModel)
{
    const Case &c = GetParam();
    Stream s = make_stream(seed(c), c.sf_index, c.block, kFrames);
    expect_full_accuracy(s.bytes, s.model);
}

// Frames whose right channel holds values up to the end of the band below the
// top one (of every window for short blocks), with a legal position other than
// 0 in that band: the top band, in the intensity range, has position 0 (both
// factors 1) instead of the band below's.
Stream make_top_band_stream(const Case &c)
{
    Rng rng{seed(c) ^ 0x70bu};
    const int *L = kLsfSfbLong[c.sf_index];
    const int *S = kLsfSfbShort[c.sf_index];
    return encode_frames(kFrames, [&] {
        LsfFrame f = make_frame(rng, c.sf_index, c.block);
        LsfChannel &right = f.ch[1];
        right_scalefactors(rng, c.block, 3, rng.below(2), right);  // the upper bands' fields hold 3 bits
        right.lines.assign(576, 0);
        if (c.block == Long) {
            fill(rng, right.lines, 0, L[21], false);
            right.scalefactors[20].second = 1 + rng.below(6);
        } else {
            int first = c.block == Mixed ? 3 : 0;
            if (c.block == Mixed)
                fill(rng, right.lines, 0, L[6], false);
            for (int sfb = first; sfb < 12; ++sfb) {
                int wdt = S[sfb + 1] - S[sfb];
                for (int w = 0; w < 3; ++w)
                    fill(rng, right.lines, 3 * S[sfb] + w * wdt, 3 * S[sfb] + (w + 1) * wdt, false);
            }
            for (int w = 0; w < 3; ++w)
                right.scalefactors[size_t((c.block == Mixed ? 6 : 0) + 3 * (11 - first) + w)].second = 1 + rng.below(6);
        }
        while (right.lines.back() == 0)
            right.lines.pop_back();
        return f;
    });
}

TEST_P(LsfIntensity, TopBandAboveRightChannelValuesHasPositionZero)
{
    const Case &c = GetParam();
    Stream s = make_top_band_stream(c);
    expect_full_accuracy(s.bytes, s.model);
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, LsfIntensity, ::testing::ValuesIn(kCases), case_name);

}  // namespace

}  // namespace lsf_intensity_test
