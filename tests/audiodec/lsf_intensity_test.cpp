// MPEG-2 layer III joint stereo with intensity stereo, against libmpg123's
// float decoding rounded to 16 bits.  The streams are written here (lame
// writes no intensity stereo): every frame draws its M/S bit, intensity scale,
// the right channel's scale-factor compression (all three intensity length
// tables), intensity positions (the illegal top value included) and where
// the right channel's spectrum ends (per window for short blocks, in the long
// or the short part for mixed blocks).
#include <gtest/gtest.h>
#include <mpg123.h>
#ifdef SONVEK_HAVE_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif

#include <cmath>

#include "decode_loop.h"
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

const int kSfbLong[3][23] = {
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
};
const int kSfbShort[3][14] = {
    {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
};

enum Block { Long, Short, Mixed };

// The right channel's scale factors: int_scalefac_compress isc gives the
// lengths; each value is drawn in range, a tenth of them the illegal top value.
// What a stream may hold, to stay clear of where a reference decoder strays:
// libmpg123 applies intensity to a short window's top band even when that
// band holds data (and reads mixed blocks' positions from the wrong scale
// factors, and leaves the top band alone when the right channel has no bits
// at all); libavcodec turns intensity off at positions 16 and up rather than
// at 7 (as libmpg123 and the ISO reference software do).
struct Draw {
    bool short_top_data;  // a short window's data may reach its top band
    bool pos7;            // positions 7 and 16..31 may be drawn
    bool empty_right;     // the right channel may have no bits at all
};

void right_scalefactors(Rng &rng, Block blk, int isc, int scale, const Draw &dr, LsfChannel &ch)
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
            if (!dr.pos7)
                v = (v & 15) == 7 ? 6 : v & 15;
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

LsfFrame make_frame(Rng &rng, int sf_index, Block blk, const Draw &dr)
{
    LsfFrame f;
    f.sf_index = sf_index;
    f.bitrate_index = 14;  // 160 kbit/s
    f.mode_ext = 1 | (rng.below(2) << 1);
    const int *L = kSfbLong[sf_index];
    const int *S = kSfbShort[sf_index];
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
    right_scalefactors(rng, blk, isc, rng.below(2), dr, right);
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
            short_window(first, w, first + rng.below((dr.short_top_data ? 14 : 13) - first));
    } else {
        // mixed, the right channel's data end in the long part
        int top = rng.below(7);
        for (int sfb = 0; sfb < top; ++sfb)
            fill(rng, right.lines, L[sfb], L[sfb + 1], false);
    }
    while (!right.lines.empty() && right.lines.back() == 0)
        right.lines.pop_back();
    if (right.lines.empty() && !dr.empty_right)
        right.lines.assign(4, 0);  // one quadruple of zeros: Huffman bits, no value
    return f;
}

std::vector<uint8_t> make_stream(uint32_t seed, int sf_index, Block blk, const Draw &dr, int frames)
{
    Rng rng{seed};
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        bool fits = false;
        std::vector<uint8_t> fr = lsf_frame(make_frame(rng, sf_index, blk, dr), &fits);
        EXPECT_TRUE(fits) << "frame " << i;
        out.insert(out.end(), fr.begin(), fr.end());
    }
    return out;
}

int16_t to_pcm(float v) { return int16_t(std::lrint(std::fmin(32767.0, std::fmax(-32768.0, double(v) * 32768.0)))); }

// libmpg123's float decoding, rounded to 16 bits.
std::vector<int16_t> mpg123_reference(const std::vector<uint8_t> &s)
{
    std::vector<int16_t> pcm;
    mpg123_init();
    int err = 0;
    mpg123_handle *mh = mpg123_new(nullptr, &err);
    if (!mh)
        return pcm;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    mpg123_format_none(mh);
    for (long rate : {16000L, 22050L, 24000L})
        mpg123_format(mh, rate, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    mpg123_open_feed(mh);
    mpg123_feed(mh, s.data(), s.size());
    for (;;) {
        off_t num;
        unsigned char *audio;
        size_t bytes;
        int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
        if (rc == MPG123_NEW_FORMAT)
            continue;
        if (rc != MPG123_OK)
            break;
        const float *f = reinterpret_cast<const float *>(audio);
        for (size_t i = 0; i < bytes / sizeof(float); ++i)
            pcm.push_back(to_pcm(f[i]));
    }
    mpg123_delete(mh);
    return pcm;
}

#ifdef SONVEK_HAVE_AVCODEC
// libavcodec's float decoder ("mp3float"), one frame per packet (the
// frames written here are all of one length), rounded to 16 bits.
std::vector<int16_t> avcodec_reference(const std::vector<uint8_t> &s, size_t frame_bytes)
{
    std::vector<int16_t> pcm;
    const AVCodec *codec = avcodec_find_decoder_by_name("mp3float");
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return pcm;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *fr = av_frame_alloc();
    std::vector<uint8_t> buf(frame_bytes + AV_INPUT_BUFFER_PADDING_SIZE);
    for (size_t off = 0; off + frame_bytes <= s.size(); off += frame_bytes) {
        std::copy(s.begin() + long(off), s.begin() + long(off + frame_bytes), buf.begin());
        pkt->data = buf.data();
        pkt->size = int(frame_bytes);
        if (avcodec_send_packet(ctx, pkt) < 0)
            break;
        while (avcodec_receive_frame(ctx, fr) == 0) {
            // planar float: one plane per channel
            for (int i = 0; i < fr->nb_samples; ++i)
                for (int c = 0; c < 2; ++c)
                    pcm.push_back(to_pcm(reinterpret_cast<const float *>(fr->extended_data[c])[i]));
        }
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return pcm;
}
#endif

struct Case {
    const char *name;
    int sf_index;
    Block block;
};

// libmpg123 strays on mixed blocks; libavcodec ends the 24 kHz long band 17
// at line 330 (libmpg123 and the others at 332).
const Case kMpg123Cases[] = {
    {"Long22050", 0, Long},   {"Long24000", 1, Long},   {"Long16000", 2, Long},
    {"Short22050", 0, Short}, {"Short24000", 1, Short}, {"Short16000", 2, Short},
};
const Case kAvcodecCases[] = {
    {"Long22050", 0, Long},   {"Long16000", 2, Long},   {"Short22050", 0, Short}, {"Short24000", 1, Short},
    {"Short16000", 2, Short}, {"Mixed22050", 0, Mixed}, {"Mixed24000", 1, Mixed}, {"Mixed16000", 2, Mixed},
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
    EXPECT_LT(rms, std::ldexp(1.0, -15) / std::sqrt(12.0));
    EXPECT_LE(maxerr, 2) << "2^-14 of full scale; worst at frame " << worst / 1152 << " channel " << worst % 2;
}

uint32_t seed(const Case &c) { return uint32_t(0x5eed + c.sf_index * 16 + c.block); }

std::string case_name(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }

class LsfIntensityMpg123 : public ::testing::TestWithParam<Case> {};

TEST_P(LsfIntensityMpg123, FullAccuracy)
{
    const Case &c = GetParam();
    std::vector<uint8_t> s = make_stream(seed(c), c.sf_index, c.block, Draw{false, true, false}, kFrames);
    expect_full_accuracy(s, mpg123_reference(s));
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, LsfIntensityMpg123, ::testing::ValuesIn(kMpg123Cases), case_name);

#ifdef SONVEK_HAVE_AVCODEC
class LsfIntensityLibavcodec : public ::testing::TestWithParam<Case> {};

TEST_P(LsfIntensityLibavcodec, FullAccuracy)
{
    const Case &c = GetParam();
    std::vector<uint8_t> s = make_stream(seed(c) + 1, c.sf_index, c.block, Draw{true, false, true}, kFrames);
    LsfFrame f;
    f.sf_index = c.sf_index;
    f.bitrate_index = 14;
    expect_full_accuracy(s, avcodec_reference(s, size_t(lsf_frame_bytes(f))));
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, LsfIntensityLibavcodec, ::testing::ValuesIn(kAvcodecCases), case_name);
#endif

}  // namespace

}  // namespace lsf_intensity_test
