// MPEG-2 layer III intensity stereo at the top scale-factor band, on streams
// written bit by bit here (lsf_writer.h).  Each intensity
// stream is paired with a left/right stream that codes the same spectrum
// plainly, so the two must decode alike.
#include <gtest/gtest.h>

#include <cmath>

#include "decode_loop.h"
#include "lsf_writer.h"

using namespace sonvek_test;

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace intensity_test {

namespace {

using Channel = LsfChannel;

struct FrameSpec {
    int mode_ext = 0;  // joint stereo; bit 0 intensity, bit 1 M/S
    bool short_blocks = false;
    Channel ch[2];
};

std::vector<uint8_t> frame(const FrameSpec &f)
{
    LsfFrame l;  // 22.05 kHz, 96 kbit/s
    l.mode_ext = f.mode_ext;
    for (int c = 0; c < 2; ++c) {
        l.ch[c] = f.ch[c];
        l.ch[c].block_type = f.short_blocks ? 2 : 0;
        l.ch[c].lines.resize((l.ch[c].lines.size() + 3) / 4 * 4, 0);
    }
    bool fits = false;
    std::vector<uint8_t> out = lsf_frame(l, &fits);
    EXPECT_TRUE(fits);
    return out;
}

// Deterministic signs for the spectral lines.
struct Lcg {
    uint32_t s;
    int sign() { return (s = s * 1664525u + 1013904223u) >> 31 ? -1 : 1; }
};

std::vector<uint8_t> stream(FrameSpec (*make)(Lcg &), int frames = 6)
{
    std::vector<uint8_t> out;
    Lcg rng{7};
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> f = frame(make(rng));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Scale-factor lengths: an intensity right channel with slen 3, 3, 3 codes
// 21 long bands (or 12 short bands of 3 windows) in 3 bits each, and so does
// a plain channel with slen 3, 3, 3, 3.
constexpr int kIntensitySfc = (3 * 36 + 3 * 6 + 3) << 1;  // intensity_scale 0
constexpr int kPlainSfc = ((3 * 5 + 3) << 4) | (3 << 2) | 3;

// Band 21 (long, 22.05 kHz) starts at line 522, band 20 at 464; short band 12
// starts at line 522 in stream order too, band 11 fills 396..522.
constexpr int kTopBand = 522;
constexpr int kBand20 = 464;

// The top band has no scale factor of its own: in the intensity range above a
// band that holds data (whose factor scales them and is no position) it has
// position 0, both factors 1.  Right channel: data up to the top band, factors
// of 1 (2 in the band below), intensity_scale 1; the plain stream codes the
// same with the same factors and the left's top band as it is in the right
// channel.
FrameSpec top_band_only(Lcg &rng, bool intensity, bool short_blocks)
{
    FrameSpec f;
    f.mode_ext = intensity ? 1 : 0;
    f.short_blocks = short_blocks;
    for (int i = 0; i < 576; ++i)
        f.ch[0].lines.push_back(rng.sign());
    for (int i = 0; i < kTopBand; ++i)
        f.ch[1].lines.push_back(i % 4 == 0 ? rng.sign() : 0);
    int n = short_blocks ? 36 : 21;
    int below = n - (short_blocks ? 3 : 1);  // the band below the top one (each window)
    if (intensity) {
        f.ch[1].scalefac_compress = kIntensitySfc | 1;
        for (int k = 0; k < n; ++k)
            f.ch[1].scalefactors.push_back({3, k >= below ? 2 : 1});
    } else {
        f.ch[1].scalefac_compress = kPlainSfc;
        for (int k = 0; k < n; ++k)
            f.ch[1].scalefactors.push_back({3, k >= below ? 2 : 1});
        for (int i = kTopBand; i < 576; ++i)
            f.ch[1].lines.push_back(f.ch[0].lines[size_t(i)]);
    }
    return f;
}

FrameSpec long_is(Lcg &r) { return top_band_only(r, true, false); }
FrameSpec long_lr(Lcg &r) { return top_band_only(r, false, false); }
FrameSpec short_is(Lcg &r) { return top_band_only(r, true, true); }
FrameSpec short_lr(Lcg &r) { return top_band_only(r, false, true); }

// Intensity from band 20 up at position 2 with intensity_scale 1: the right
// channel there is the left one times 2^-1/2, which the plain stream codes as
// the left's values two quarter steps lower.
FrameSpec two_bands(Lcg &rng, bool intensity)
{
    FrameSpec f;
    f.mode_ext = intensity ? 1 : 0;
    for (int i = 0; i < 576; ++i)
        f.ch[0].lines.push_back(rng.sign());
    for (int i = 0; i < kBand20; ++i)
        f.ch[1].lines.push_back(i % 4 == 0 ? rng.sign() : 0);
    if (intensity) {
        f.ch[1].scalefac_compress = kIntensitySfc | 1;
        for (int k = 0; k < 21; ++k)
            f.ch[1].scalefactors.push_back({3, k == 20 ? 2 : 1});
    } else {
        f.ch[1].global_gain -= 2;
        f.ch[1].scalefac_compress = kPlainSfc;
        for (int k = 0; k < 21; ++k)
            f.ch[1].scalefactors.push_back({3, 0});
        for (int i = kBand20; i < 576; ++i)
            f.ch[1].lines.push_back(f.ch[0].lines[size_t(i)]);
    }
    return f;
}

FrameSpec two_is(Lcg &r) { return two_bands(r, true); }
FrameSpec two_lr(Lcg &r) { return two_bands(r, false); }

struct Case {
    const char *name;
    FrameSpec (*intensity)(Lcg &);
    FrameSpec (*plain)(Lcg &);
    int max_diff;  // LSB: the intensity products round differently from requantisation
};

const Case kCases[] = {
    {"LongTopBandAboveDataBandHasPositionZero", long_is, long_lr, 1},
    {"ShortTopBandAboveDataBandHasPositionZero", short_is, short_lr, 1},
    {"LongTopBandTakesPositionBelow", two_is, two_lr, 1},
};

class IntensityTopBand : public ::testing::TestWithParam<Case> {};

TEST_P(IntensityTopBand, DecodesLikeThePlainStream)
{
    const Case &c = GetParam();
    Decoded is = decode_stream(stream(c.intensity));
    Decoded lr = decode_stream(stream(c.plain));
    ASSERT_EQ(is.codes[0], 6) << "every frame decodes";
    ASSERT_EQ(lr.codes[0], 6);
    ASSERT_EQ(is.pcm.size(), 6u * 576 * 2);
    ASSERT_EQ(is.pcm.size(), lr.pcm.size());
    int maxdiff = 0;
    double right_energy = 0;
    for (size_t i = 0; i < is.pcm.size(); ++i) {
        maxdiff = std::max(maxdiff, std::abs(int(is.pcm[i]) - int(lr.pcm[i])));
        if (i & 1)
            right_energy += double(lr.pcm[i]) * lr.pcm[i];
    }
    EXPECT_GT(std::sqrt(right_energy / double(is.pcm.size() / 2)), 50.0) << "the right channel carries signal";
    EXPECT_LE(maxdiff, c.max_diff);
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, IntensityTopBand, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Output beyond full scale is clipped, never wrapped: the same stream four
// times louder (global gain + 8) saturates wherever the quiet one passes a
// quarter of full scale, with the same sign.
FrameSpec loud_base(Lcg &r, int gain)
{
    FrameSpec f = long_lr(r);
    f.ch[0].global_gain = f.ch[1].global_gain = gain;
    return f;
}
FrameSpec quiet(Lcg &r) { return loud_base(r, 196); }
FrameSpec loud(Lcg &r) { return loud_base(r, 204); }

TEST(Synthesis, LoudOutputClips)
{
    Decoded q = decode_stream(stream(quiet));
    Decoded l = decode_stream(stream(loud));
    ASSERT_EQ(q.pcm.size(), l.pcm.size());
    int clipped = 0;
    for (size_t i = 0; i < q.pcm.size(); ++i) {
        if (std::abs(int(q.pcm[i])) < 8300)
            continue;
        ++clipped;
        EXPECT_EQ(l.pcm[i], q.pcm[i] > 0 ? 32767 : -32768) << "sample " << i;
    }
    EXPECT_GT(clipped, 50) << "the stream reaches a quarter of full scale";
}

}  // namespace

}  // namespace intensity_test
