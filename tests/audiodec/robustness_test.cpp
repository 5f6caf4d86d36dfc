// Illegal, truncated, mutated and random input never crashes, hangs or makes
// the decoder claim bytes it was not given (decode_stream aborts on that).
// Run it under -DCONTROLLER_SANITIZE=ON to also catch reads outside the input.
#include <gtest/gtest.h>

#include <dirent.h>

#include <random>

#include "decode_loop.h"

using namespace sonvek_test;

namespace {

TEST(Robustness, RandomBytes)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> v(size_t(rng() % 20000));
        for (auto &b : v)
            b = uint8_t(rng());
        // plant sync-looking words so headers get parsed, not just skipped
        for (size_t i = 0; i + 1 < v.size(); i += 1 + rng() % 700) {
            v[i] = 0xFF;
            v[i + 1] |= 0xE0;
        }
        Decoded d = decode_stream(v);
        EXPECT_LT(d.calls, 1000000);
    }
}

TEST(Robustness, MutatedAndTruncatedStreams)
{
    const char *names[] = {"l3-compl", "M2L3_compl24", "l2-fl13", "l1-fl4", "l3-si_block"};
    std::mt19937 rng(99);
    int tested = 0;
    for (const char *n : names) {
        std::vector<uint8_t> s = read_file(testdata_dir() + "/" + n + ".bit");
        if (s.empty())
            continue;
        ++tested;
        for (int round = 0; round < 6; ++round) {
            std::vector<uint8_t> m = s;
            int flips = 1 + int(rng() % 200);
            for (int k = 0; k < flips; ++k)
                m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
            m.resize(m.size() - rng() % std::min<size_t>(m.size(), 3000));
            Decoded d = decode_stream(m);
            EXPECT_GT(d.calls, 0);
        }
        // every prefix length near frame boundaries
        for (size_t cut = 1; cut < std::min<size_t>(s.size(), 1200); cut += 37) {
            std::vector<uint8_t> m(s.begin(), s.begin() + long(cut));
            decode_stream(m);
        }
    }
    if (!tested)
        GTEST_SKIP() << "conformance streams not found";
}

TEST(Robustness, SmallInputWindows)
{
    // a player with a tiny buffer: frames never fit, the decoder must say so and move on
    std::vector<uint8_t> s = read_file(testdata_dir() + "/l3-compl.bit");
    if (s.empty())
        GTEST_SKIP() << "conformance streams not found";
    Decoded d = decode_stream(s, 100);
    EXPECT_EQ(d.codes[0], 0);
    EXPECT_GT(d.codes[MP3D_ERR_INPUT_SHORT], 0);
}

std::vector<uint8_t> from_hex(const char *h)
{
    std::vector<uint8_t> v;
    for (; h[0] && h[1]; h += 2)
        v.push_back(uint8_t(std::stoi(std::string(h, 2), nullptr, 16)));
    return v;
}

// Small streams that once made the decoder read outside a table; run under
// -DCONTROLLER_SANITIZE=ON they show any relapse.  Each is damaged: it must be
// refused with its code and give no audio.
struct Fault {
    const char *what;
    const char *hex;
    int code;
};
const Fault kFaults[] = {
    {"MPEG-2.5 8 kHz mixed block: count1 values past the band table",
     "ffe318c400c20831f8b5bfffff76c4d61dc1089cbeef89c1f0ff94040e789e5cffe318c4000b023eef89c1f0ff94040e789e5cffff94040e"
     "789e5cfff2ed31ffc1000e5a990f9806",
     MP3D_ERR_FRAME_END},
};

TEST(Robustness, SmallFaultStreams)
{
    for (const Fault &f : kFaults) {
        std::vector<uint8_t> s = from_hex(f.hex);
        Decoded d = decode_stream(s, s.size());
        EXPECT_EQ(d.codes[f.code], 1) << f.what;
        EXPECT_TRUE(d.pcm.empty()) << f.what;
    }
}

TEST(Robustness, FuzzCorpusReplays)
{
    DIR *dir = opendir(SONVEK_CORPUS_DIR);
    if (!dir)
        GTEST_SKIP() << "no fuzz corpus";
    int files = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        decode_stream(read_file(std::string(SONVEK_CORPUS_DIR) + "/" + e->d_name));
        ++files;
    }
    closedir(dir);
    EXPECT_GT(files, 0);
}

}  // namespace
