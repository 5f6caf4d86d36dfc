// The decoder interface: memory query, init, per-call semantics, error codes
// of header, side information and granule decoding, reservoir underflow and
// sync search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "decode_loop.h"

using namespace sonvek_test;

namespace {

// Packs a four-byte MPEG audio header, most significant byte first, with the CRC-absent bit set.
// `layer_bits` is the raw field, so 1 means layer III, and mode 3 is mono. For example header(3,
// 1, 9, 0, 0) gives 0xFFFB90C0, the bytes FF FB 90 C0.
std::vector<uint8_t> header(int id, int layer_bits, int br, int sf, int emphasis, int mode = 3)
{
    // sync, id, layer, no CRC, bit rate, sampling index, no padding, mode, emphasis
    uint32_t h = 0xFFE00000u | (uint32_t(id) << 19) | (uint32_t(layer_bits) << 17) | (1u << 16) |
                 (uint32_t(br) << 12) | (uint32_t(sf) << 10) | (uint32_t(mode) << 6) | uint32_t(emphasis);
    return {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
}

// Overwrites `n` bits in place, counting `bitpos` from the top bit of byte 0 as an MPEG bit stream
// does. Bit 50, for instance, is byte 6, mask 0x20. Zero bits of `value` are cleared rather than
// skipped, so the old contents never show through. The vector must already reach the last bit.
void set_bits(std::vector<uint8_t> &v, size_t bitpos, int n, uint32_t value)
{
    for (int i = 0; i < n; ++i) {
        size_t b = bitpos + size_t(i);
        uint8_t mask = uint8_t(0x80 >> (b & 7));
        if (value & (1u << (n - 1 - i)))
            v[b >> 3] |= mask;
        else
            v[b >> 3] &= uint8_t(~mask);
    }
}

struct Call {
    int32_t rc;
    uint16_t consumed;
    mp3d_frame_info info;
};

// Runs one decode on a window and copies out what the tests compare. Decoder state lives in `d`
// and carries over, so successive calls on one `d` continue a stream. `n` has to fit 16 bits, as
// `in_len` holds no more.
Call call(Decoder &d, const uint8_t *p, size_t n, int16_t *pcm)
{
    Call c{};
    d.cfg.in_buf = p;
    d.cfg.in_len = uint16_t(n);
    c.rc = mp3d_decode_frame(&d.cfg, &c.info, pcm);
    c.consumed = d.cfg.in_consumed;
    return c;
}

std::vector<uint8_t> stream(const char *name)
{
    return read_file(testdata_dir() + "/" + name + ".bit");
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. It
// works because read_file gives an empty vector for a file it cannot open.
#define NEED_STREAM(v)                                        \
    if ((v).empty())                                          \
    GTEST_SKIP() << "conformance streams not found in " << testdata_dir()

TEST(Api, QueryReportsTwoBlocks)
{
    mp3d_dec_config cfg;
    // The non-zero fill shows that the query itself writes the fields checked below, null bases
    // included; a zeroed record would pass those checks by chance.
    std::memset(&cfg, 0x55, sizeof cfg);
    ASSERT_EQ(mp3d_query_dec_mem(&cfg), 0);
    EXPECT_EQ(cfg.num_blocks, 2u);
    EXPECT_EQ(cfg.block[0].size, 14624u);
    EXPECT_EQ(cfg.block[1].size, 4696u);
    EXPECT_EQ(cfg.block[0].mem_type, 1u);
    EXPECT_EQ(cfg.block[1].mem_type, 1u);
    EXPECT_EQ(cfg.block[0].priority, 0u);
    EXPECT_EQ(cfg.block[1].priority, 1u);
    EXPECT_EQ(cfg.block[0].base, nullptr);
    EXPECT_EQ(cfg.block[1].base, nullptr);
    EXPECT_EQ(mp3d_query_dec_mem(nullptr), 250);
}

TEST(Api, InitNeedsRecordAndBlocks)
{
    EXPECT_EQ(mp3d_decode_init(nullptr, nullptr, nullptr), 250);
    mp3d_dec_config cfg{};
    mp3d_query_dec_mem(&cfg);
    EXPECT_EQ(mp3d_decode_init(&cfg, nullptr, nullptr), 250);  // no memory given
    std::vector<uint8_t> b0(cfg.block[0].size), b1(cfg.block[1].size);
    cfg.block[0].base = b0.data();
    cfg.block[1].base = b1.data();
    // 1000 bytes is less than the 14624 the query asked for, so init has to refuse the block even
    // though its base is valid.
    cfg.block[0].size = 1000;  // too small
    EXPECT_EQ(mp3d_decode_init(&cfg, nullptr, nullptr), 250);
    cfg.block[0].size = uint32_t(b0.size());
    // an unaligned block is accepted: the working area is aligned inside it
    std::vector<uint8_t> b0u(b0.size() + 3);
    // The vector has three spare bytes: starting one byte in and offering size + 2 ends exactly at
    // its last byte, so the size told to init stays true.
    cfg.block[0].base = b0u.data() + 1;
    cfg.block[0].size = uint32_t(b0.size() + 2);
    ASSERT_EQ(mp3d_decode_init(&cfg, nullptr, nullptr), 0);
    EXPECT_NE(cfg.instance, nullptr);
    EXPECT_GE(static_cast<uint8_t *>(cfg.instance), b0u.data() + 1);
}

TEST(Api, FrameNeedsEveryArgument)
{
    Decoder d;
    mp3d_frame_info info{};
    int16_t pcm[1152];
    EXPECT_EQ(mp3d_decode_frame(nullptr, &info, pcm), 251);
    EXPECT_EQ(mp3d_decode_frame(&d.cfg, nullptr, pcm), 251);
    EXPECT_EQ(mp3d_decode_frame(&d.cfg, &info, nullptr), 251);
    mp3d_dec_config fresh{};
    EXPECT_EQ(mp3d_decode_frame(&fresh, &info, pcm), 251);  // never initialised
}

TEST(Api, VersionTextIsConstant)
{
    const char *v = mp3d_decode_versionInfo();
    ASSERT_NE(v, nullptr);
    EXPECT_NE(std::strstr(v, "sonvek"), nullptr);
    // Compares the pointers, not the text: repeated calls must return the same string.
    EXPECT_EQ(v, mp3d_decode_versionInfo());
}

struct HeaderCase {
    const char *what;
    std::vector<uint8_t> hdr;
    int32_t rc;
};

TEST(Header, InvalidFieldsGiveTheirCodes)
{
    // Each case changes one field of the valid header (3, 1, 9, 0, 0), so the code returned can
    // only come from that field.
    const HeaderCase cases[] = {
        {"layer bits 0", header(3, 0, 9, 0, 0), 31},
        {"free format", header(3, 1, 0, 0, 0), 32},
        {"bit-rate index 15", header(3, 1, 15, 0, 0), 32},
        {"sampling index 3", header(3, 1, 9, 3, 0), 32},
        {"emphasis 2", header(3, 1, 9, 0, 2), 39},
        {"reserved version", header(1, 1, 9, 0, 0), 41},
    };
    for (const HeaderCase &c : cases) {
        // A fresh decoder for each case keeps one failure from influencing the next.
        Decoder d;
        std::vector<uint8_t> buf = c.hdr;
        // Zero padding makes the window longer than a frame, so the header is what gets judged and
        // not a short input, and it holds no second sync word.
        buf.resize(3000, 0);
        int16_t pcm[1152];
        Call r = call(d, buf.data(), buf.size(), pcm);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_GT(r.consumed, 0) << c.what;  // the next call searches on
        EXPECT_LE(r.consumed, 4) << c.what;
    }
}

TEST(Sync, NoSyncInTheWindowGives36)
{
    Decoder d;
    std::vector<uint8_t> zeros(4000, 0);
    int16_t pcm[1152];
    Call r = call(d, zeros.data(), zeros.size(), pcm);
    EXPECT_EQ(r.rc, 36);
    // A failed search must still use up input, or a caller looping on the consumed count would
    // stand still. At most 2889 of the 4000 bytes may go in one call.
    EXPECT_GT(r.consumed, 300);
    EXPECT_LE(r.consumed, 2889);
    EXPECT_EQ(r.info.bytes_left, zeros.size() - r.consumed);
}

TEST(Sync, JunkBeforeTheFirstFrameIsSkipped)
{
    std::vector<uint8_t> s = stream("l1-fl4");
    NEED_STREAM(s);
    // 0x12 never looks like the 0xFF that starts a sync word, so the first possible sync is at
    // byte 250.
    std::vector<uint8_t> junk(250 + s.size(), 0x12);
    std::copy(s.begin(), s.end(), junk.begin() + 250);
    Decoder d;
    int16_t pcm[1152];
    Call r = call(d, junk.data(), junk.size(), pcm);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.info.layer, 1u);
    EXPECT_EQ(r.consumed, 250 + 4 * (12 * r.info.bit_rate * 1000 / r.info.sample_rate));
    EXPECT_EQ(r.info.samples_per_frame, 384u);
    EXPECT_EQ(r.info.version, 1u);
}

TEST(LayerIII, TwoGranuleCallsPerMpeg1Frame)
{
    std::vector<uint8_t> s = stream("l3-compl");
    NEED_STREAM(s);
    Decoder d;
    int16_t pcm[1152];
    Call a = call(d, s.data(), s.size(), pcm);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.info.layer, 3u);
    EXPECT_EQ(a.info.samples_per_frame, 1152u);
    EXPECT_EQ(a.consumed, 144 * a.info.bit_rate * 1000 / a.info.sample_rate);
    EXPECT_EQ(a.info.bytes_left, s.size() - a.consumed);
    Call b = call(d, s.data() + a.consumed, s.size() - a.consumed, pcm);
    EXPECT_EQ(b.rc, 0);
    // Success with nothing consumed is therefore a normal result, and a player must not take it
    // for the end of the stream; decode_stream ends only on a non-zero code.
    EXPECT_EQ(b.consumed, 0);  // the second granule needs no new input
}

// A layer I or II frame comes whole from one call: the samples the frame
// information announces, decoded as the reference has them, nothing written
// beyond them, and the next call takes the next frame.
struct WholeFrameCase {
    const char *name;
    // `samples` is per channel; the test multiplies it by the channel count.
    uint32_t layer, samples;
};

class WholeFrame : public ::testing::TestWithParam<WholeFrameCase> {};

TEST_P(WholeFrame, OneCallPerFrame)
{
    const WholeFrameCase &c = GetParam();
    std::vector<uint8_t> s = stream(c.name);
    NEED_STREAM(s);
    std::vector<uint8_t> ref_bytes = read_file(testdata_dir() + "/" + c.name + ".pcm");
    Decoder d;
    constexpr int16_t kUntouched = 0x5a5a;
    std::vector<int16_t> pcm(MP3D_MAX_PCM_BYTES / 2 + 64, kUntouched);
    size_t at = 0, out = 0;
    for (int frame = 0; frame < 3; ++frame) {
        // Refilled before each frame, so samples left by the previous one cannot hide a missing or
        // excess write.
        std::fill(pcm.begin(), pcm.end(), kUntouched);
        Call r = call(d, s.data() + at, std::min<size_t>(s.size() - at, 8192), pcm.data());
        ASSERT_EQ(r.rc, 0) << "frame " << frame;
        EXPECT_EQ(r.info.layer, c.layer);
        EXPECT_EQ(r.info.samples_per_frame, c.samples);
        EXPECT_EQ(mp3d_pcm_samples(&r.info), c.samples);
        uint32_t bytes = c.layer == 1 ? 12 * r.info.bit_rate * 1000 / r.info.sample_rate * 4
                                      : 144 * r.info.bit_rate * 1000 / r.info.sample_rate;
        EXPECT_NEAR(double(r.consumed), double(bytes), c.layer == 1 ? 4 : 1) << "the whole frame, padding aside";
        size_t n = size_t(c.samples) * r.info.channels;
        ASSERT_LE(n * 2, MP3D_MAX_PCM_BYTES);
        // Both this and the check before it must stop the test, because the loops below index the
        // two buffers without further checks.
        ASSERT_LE(2 * (out + n), ref_bytes.size());
        int worst = 0;
        for (size_t i = 0; i < n; ++i) {
            // The reference holds 16-bit samples, low byte first.
            int16_t ref = int16_t(ref_bytes[2 * (out + i)] | ref_bytes[2 * (out + i) + 1] << 8);
            worst = std::max(worst, std::abs(int(pcm[i]) - int(ref)));
        }
        EXPECT_LE(worst, 1) << "frame " << frame;
        for (size_t i = n; i < pcm.size(); ++i)
            ASSERT_EQ(pcm[i], kUntouched) << "written beyond the frame at " << i;
        // Advances by what the decoder consumed, not by the computed size, so padded frames stay
        // in step.
        at += r.consumed;
        out += n;
    }
}

const WholeFrameCase kWholeFrameCases[] = {
    {"l1-fl1", 1, 384},
    {"l2-fl10", 2, 1152},
    {"l2-fl13", 2, 1152},
};

INSTANTIATE_TEST_SUITE_P(LayersIAndII, WholeFrame, ::testing::ValuesIn(kWholeFrameCases),
                         [](const ::testing::TestParamInfo<WholeFrameCase> &i) {
                             // Test names may not contain a hyphen, so "l1-fl1" becomes "l1_fl1".
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

TEST(LayerIII, MainDataBeforeTheReservoirGives37ThenRecovers)
{
    std::vector<uint8_t> s = stream("l3-compl");
    NEED_STREAM(s);
    // start at the second frame, whose main data begin in the first
    size_t frame = 144 * 64000 / 48000;
    // Confirms that 192 bytes (144 * 64000 / 48000) really is the frame length here, so the cut
    // falls on a frame start.
    ASSERT_EQ(s[frame], 0xFF);
    std::vector<uint8_t> tail(s.begin() + long(frame), s.end());
    Decoder d;
    int16_t pcm[1152];
    Call r = call(d, tail.data(), tail.size(), pcm);
    EXPECT_EQ(r.rc, 37);
    // The frame is consumed whole despite the error, which puts the next call at the next header.
    EXPECT_EQ(r.consumed, frame);
    Decoded all = decode_stream(tail);
    EXPECT_GE(all.codes[37], 1);
    EXPECT_GT(all.codes[0], 300);
}

struct SidePatch {
    const char *what;
    size_t bit;  // from the start of the side information
    int width;
    uint32_t value;
    int32_t rc;
};

TEST(LayerIII, SideInformationChecks)
{
    std::vector<uint8_t> s = stream("l3-compl");
    NEED_STREAM(s);
    // The patches below use fixed bit offsets, so this and the next check stop the test if the
    // stream has another layout.
    ASSERT_EQ(s[1] & 1, 1);    // no CRC: side information starts at byte 4
    ASSERT_EQ(s[3] >> 6, 3);   // mono: 18 bits before granule 0
    // Offsets count from the first header bit, as set_bits works on the whole stream: 32 header
    // bits, then main_data_begin (9), private bits (5) and scfsi (4), so granule 0 starts at bit
    // 50. Within it, part2_3_length is at 0, big_values at 12, scalefac_compress at 29, the window
    // switching flag at 33 and the block type or first table number at 34.
    const size_t g0 = 4 * 8 + 18;
    const SidePatch cases[] = {
        {"big_values 511", g0 + 12, 9, 511, 44},
        {"window switching, block type 0", g0 + 33, 3, 4, 34},
        {"short blocks with scfsi", g0 - 4, 4, 0xF, 45},  // paired with block type 2 below
        {"part2_3_length below the scale factors", g0, 12, 1, 46},
        {"Huffman table 4", g0 + 34, 5, 4, 40},
    };
    // Codes 45, 46 and 40 need a second patch to create the condition. For 46, scalefac_compress
    // 15 makes long-block scale factors take 11 * 4 + 10 * 3 = 74 bits, while part2_3_length
    // allows 1. For 40, clearing the window switching flag makes the five bits after it a table
    // number.
    for (const SidePatch &c : cases) {
        std::vector<uint8_t> f = s;
        set_bits(f, c.bit, c.width, c.value);
        if (c.rc == 45)
            set_bits(f, g0 + 33, 3, 6);  // window switching, block type 2
        if (c.rc == 46)
            set_bits(f, g0 + 29, 4, 15);  // scale factors of 4 and 3 bits
        if (c.rc == 40)
            set_bits(f, g0 + 33, 1, 0);
        Decoder d;
        int16_t pcm[1152];
        Call r = call(d, f.data(), f.size(), pcm);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        // the next frame decodes again
        Call n = call(d, f.data() + r.consumed, f.size() - r.consumed, pcm);
        // 37 is accepted as well, because the following frame's main data may begin in bytes the
        // rejected frame did not leave in the reservoir.
        EXPECT_TRUE(n.rc == 0 || n.rc == 37) << c.what << ": " << n.rc;
    }
}

TEST(Input, TruncatedFrameGives1WithNothingLeft)
{
    std::vector<uint8_t> s = stream("l3-compl");
    NEED_STREAM(s);
    Decoder d;
    int16_t pcm[1152];
    // The frame is 192 bytes long, so 100 bytes hold its header but not its end.
    Call r = call(d, s.data(), 100, pcm);  // less than one frame
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.consumed, 100);
    EXPECT_EQ(r.info.bytes_left, 0u);
}

TEST(Input, WrongCrcDecodesNormally)
{
    std::vector<uint8_t> s = stream("ILL2_wrongcrc");
    NEED_STREAM(s);
    Decoded d = decode_stream(s);
    EXPECT_EQ(d.codes[0], 1);  // one layer II frame, one call
    // 1152 samples for each of two channels: the frame is decoded, not dropped or muted to
    // nothing.
    EXPECT_EQ(d.pcm.size(), 2304u);
}

}  // namespace
