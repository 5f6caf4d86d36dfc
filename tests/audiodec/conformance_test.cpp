// Conformance streams (ISO/IEC 11172-4 and 13818-4) against their reference
// PCM, with the accuracy classes of 11172-4 on output scaled to [-1, 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "decode_loop.h"

using namespace sonvek_test;

namespace {

enum class Accuracy { Full, Limited };

struct Case {
    const char *name;
    size_t samples;     // interleaved samples we must produce
    Accuracy accuracy;
    const char *count_note;  // why the count differs from the reference file, if it does
};

// The layer I/II reference files are longer than their streams (padded to a
// power of two past the data); the reference decodings of l3-si*, l3-he_32khz
// leave out the stream's final frame although it is complete.  The counts
// below are those of the frames actually in the files.
const Case kCases[] = {
    {"l1-fl1", 37632, Accuracy::Full, "reference padded"},
    {"l1-fl2", 37632, Accuracy::Full, "reference padded"},
    {"l1-fl4", 18816, Accuracy::Full, "reference padded"},
    {"l2-fl10", 112896, Accuracy::Full, "reference padded"},
    {"l2-fl11", 112896, Accuracy::Full, "reference padded"},
    {"l2-fl13", 56448, Accuracy::Full, "reference padded"},
    {"l3-compl", 248832, Accuracy::Full, nullptr},
    {"l3-he_32khz", 172800, Accuracy::Full, "last frame"},
    {"l3-si", 135936, Accuracy::Full, "last frame"},
    {"l3-si_block", 73728, Accuracy::Full, "last frame"},
    {"l3-si_huff", 86400, Accuracy::Full, "last frame"},
    {"l3-sin1k0db", 725760, Accuracy::Full, nullptr},
    {"M2L3_compl24", 122112, Accuracy::Full, nullptr},
    {"M2L3_bitrate_16_all", 274176, Accuracy::Full, nullptr},
    {"ILL2_wrongcrc", 2304, Accuracy::Full, nullptr},
    {"ILL4_sync", 2304, Accuracy::Full, nullptr},
    {"ILL2_overalloc2", 0, Accuracy::Full, nullptr},
    {"l3-nonstandard-sideinfo-size", 0, Accuracy::Full, nullptr},
    {"l3-nonstandard-small", 0, Accuracy::Full, nullptr},
};

class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, DecodesToReference)
{
    const Case &c = GetParam();
    std::string base = testdata_dir() + "/" + c.name;
    if (!file_exists(base + ".bit"))
        GTEST_SKIP() << "conformance streams not found in " << testdata_dir();
    std::vector<uint8_t> ref_bytes = read_file(base + ".pcm");
    std::vector<int16_t> ref(ref_bytes.size() / 2);
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] = int16_t(ref_bytes[2 * i] | (ref_bytes[2 * i + 1] << 8));

    Decoded d = decode_stream(read_file(base + ".bit"));
    EXPECT_EQ(d.pcm.size(), c.samples);
    if (!c.count_note) {
        EXPECT_EQ(d.pcm.size(), ref.size());
    }

    size_t n = std::min(d.pcm.size(), ref.size());
    double se = 0;
    int maxerr = 0;
    for (size_t i = 0; i < n; ++i) {
        int e = std::abs(int(d.pcm[i]) - int(ref[i]));
        se += double(e) * e;
        maxerr = std::max(maxerr, e);
    }
    double rms = n ? std::sqrt(se / double(n)) / 32768.0 : 0.0;
    double maxf = maxerr / 32768.0;
    std::printf("[ stream   ] %-30s samples %8zu (ref %8zu) rms %.3e max %.3e\n", c.name, d.pcm.size(), ref.size(), rms,
                maxf);
    const double full_rms = std::ldexp(1.0, -15) / std::sqrt(12.0);
    const double limited_rms = std::ldexp(1.0, -11) / std::sqrt(12.0);
    if (c.accuracy == Accuracy::Full) {
        EXPECT_LT(rms, full_rms);
        EXPECT_LE(maxf, std::ldexp(1.0, -14));
    } else {
        EXPECT_LT(rms, limited_rms);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Conformance, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string s = i.param.name;
                             for (char &ch : s)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return s;
                         });

}  // namespace
