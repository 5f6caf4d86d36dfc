// MPEG-2 low-sampling-rate layer II (16, 22.05, 24 kHz) against a float
// reference rounded to 16 bits; the streams and references are made by
// tests/audiodec/data/make_lsf_layer2.sh.
#include <gtest/gtest.h>

#include <cmath>

#include "decode_loop.h"

using namespace sonvek_test;

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace lsf_layer2_test {

namespace {

// One stream and its reference share the stem name; rate and channels are what the decoder must
// report for it.
struct Case {
    const char *name;
    uint32_t rate;
    uint32_t channels;
};

const Case kCases[] = {
    {"l2-16000-mono", 16000, 1}, {"l2-16000-stereo", 16000, 2}, {"l2-16000-joint", 16000, 2},
    {"l2-22050-mono", 22050, 1}, {"l2-22050-stereo", 22050, 2}, {"l2-22050-joint", 22050, 2},
    {"l2-24000-mono", 24000, 1}, {"l2-24000-stereo", 24000, 2}, {"l2-24000-joint", 24000, 2},
};

class LsfLayer2 : public ::testing::TestWithParam<Case> {};

TEST_P(LsfLayer2, FullAccuracy)
{
    const Case &c = GetParam();
    std::string base = std::string(SONVEK_LOCAL_DATA_DIR) + "/lsf-layer2/" + c.name;
    std::vector<uint8_t> stream = read_file(base + ".mp2");
    std::vector<uint8_t> ref_bytes = read_file(base + ".pcm");
    // Stops here on an empty stream, and prints the path stem that was tried.
    ASSERT_FALSE(stream.empty()) << base;
    std::vector<int16_t> ref(ref_bytes.size() / 2);
    // The reference is raw 16-bit PCM, low byte first: bytes 0x34 0x12 give 0x1234, and 0xff 0xff
    // give 65535, which the cast turns into -1.
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] = int16_t(ref_bytes[2 * i] | (ref_bytes[2 * i + 1] << 8));

    Decoded d = decode_stream(stream);
    EXPECT_EQ(d.rate, c.rate);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.layer, 2u);
    // codes maps each return code to how often it came; apart from 0, only a report of short input
    // is accepted.
    for (auto [code, n] : d.codes)
        EXPECT_TRUE(code == 0 || code == MP3D_ERR_INPUT_SHORT) << "code " << code << " x" << n;
    // Must be fatal, since the loop below indexes d.pcm by the reference's length.
    ASSERT_EQ(d.pcm.size(), ref.size());
    double se = 0;
    int maxerr = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        int e = std::abs(int(d.pcm[i]) - int(ref[i]));
        se += double(e) * e;
        maxerr = std::max(maxerr, e);
    }
    double rms = std::sqrt(se / double(ref.size())) / 32768.0;
    // In 16-bit steps the limit is 1/sqrt(12), about 0.289, so fewer than one sample in 12 may be
    // off by one if the rest match.
    EXPECT_LT(rms, std::ldexp(1.0, -15) / std::sqrt(12.0));
    EXPECT_LE(maxerr, 2) << "2^-14 of full scale";
}

INSTANTIATE_TEST_SUITE_P(Streams, LsfLayer2, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             // gtest parameter names may not contain dashes: l2-16000-mono becomes
                             // l2_16000_mono.
                             std::string s = i.param.name;
                             for (char &ch : s)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return s;
                         });

}  // namespace

}  // namespace lsf_layer2_test
