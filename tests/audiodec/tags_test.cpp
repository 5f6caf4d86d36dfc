// The last frame of a file is followed by a tag or by nothing: it is a good
// frame.  Anything else after a frame still marks it as a false sync.
#include <gtest/gtest.h>

#include "decode_loop.h"

using namespace sonvek_test;

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace tags_test {

namespace {

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> id3v1()
{
    std::vector<uint8_t> t = bytes("TAG");
    t.resize(128, 0);
    t[3] = 'x';
    t[127] = 0xff;  // genre byte; not a sync word on its own
    return t;
}

std::vector<uint8_t> ape_footer()
{
    std::vector<uint8_t> t = bytes("APETAGEX");
    t.resize(32, 0);
    t[8] = 0xd0;  // version 2000
    t[9] = 0x07;
    return t;
}

std::vector<uint8_t> lyrics3() { return bytes("LYRICSBEGIN[IND]0000LYRICS200"); }

struct Case {
    const char *name;
    std::vector<uint8_t> (*suffix)();
    bool last_frame_kept;
};

const Case kCases[] = {
    {"EndOfInput", [] { return std::vector<uint8_t>(); }, true},
    {"Id3v1", id3v1, true},
    {"ApeTag", ape_footer, true},
    {"Lyrics3", lyrics3, true},
    // a short window shows only the start of the tag's name
    {"Id3v1NameOnly", [] { return bytes("TA"); }, true},
    {"Junk", [] { return bytes("\x12\x34\x56\x78junk after the frame"); }, false},
};

class TagAfterLastFrame : public ::testing::TestWithParam<Case> {};

// MPEG-1 layer II, 32 kbit/s, 32 kHz, mono: one 144-byte frame of 1152 samples.
constexpr size_t kL2FrameBytes = 144;

TEST_P(TagAfterLastFrame, OneFrameFile)
{
    const Case &c = GetParam();
    std::vector<uint8_t> s = read_file(testdata_dir() + "/l2-fl13.bit");
    if (s.size() < kL2FrameBytes)
        GTEST_SKIP() << "conformance streams not found in " << testdata_dir();
    s.resize(kL2FrameBytes);
    std::vector<uint8_t> t = c.suffix();
    s.insert(s.end(), t.begin(), t.end());
    Decoded d = decode_stream(s);
    EXPECT_EQ(d.pcm.size(), c.last_frame_kept ? 1152u : 0u);
}

TEST_P(TagAfterLastFrame, WholeLayer3File)
{
    const Case &c = GetParam();
    std::vector<uint8_t> s = read_file(testdata_dir() + "/l3-compl.bit");
    if (s.empty())
        GTEST_SKIP() << "conformance streams not found in " << testdata_dir();
    // the file ends in the first bytes of a frame that never comes: cut them
    // so that its last whole frame ends the file
    size_t cut = s.size() - 1;
    while (cut > 0 && !(s[cut] == 0xff && s[cut + 1] == 0xfb))
        --cut;
    ASSERT_GT(cut, s.size() - 417);
    s.resize(cut);
    size_t plain = decode_stream(s).pcm.size();
    ASSERT_EQ(plain, 248832u);
    std::vector<uint8_t> t = c.suffix();
    s.insert(s.end(), t.begin(), t.end());
    Decoded d = decode_stream(s);
    if (c.last_frame_kept)
        EXPECT_EQ(d.pcm.size(), plain);
    else  // the frame is dropped; a false sync found inside it may still give a granule
        EXPECT_LT(d.pcm.size(), plain);
}

INSTANTIATE_TEST_SUITE_P(Suffix, TagAfterLastFrame, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace

}  // namespace tags_test
