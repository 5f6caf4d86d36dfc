// One decode call must stay under 1 KB of stack: the player thread's stack is
// small and the caller owns all the decoder's memory.  The decoder runs on a
// thread whose stack is painted first; the deepest byte changed below the
// caller's frame is what the calls used.
#include <gtest/gtest.h>

#include <pthread.h>

#include "decode_loop.h"

using namespace sonvek_test;

namespace {

constexpr size_t kStackBytes = 256 * 1024;
constexpr uint8_t kPaint = 0xa5;

struct Job {
    std::vector<std::vector<uint8_t>> streams;
    int frames = 0;
};

// Stack pointer at the decoder's entry: the highest seen, so that the
// measure covers every call.
uintptr_t g_call_sp;

__attribute__((noinline)) int32_t measured_call(mp3d_dec_config *cfg, mp3d_frame_info *info, int16_t *pcm)
{
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp > g_call_sp)
        g_call_sp = sp;
    return mp3d_decode_frame(cfg, info, pcm);
}

void decode_all(Job *job)
{
    for (const auto &s : job->streams) {
        Decoded d = decode_stream(s, 8192, measured_call);
        job->frames += d.codes[0];
    }
}

void *thread_main(void *arg)
{
    decode_all(static_cast<Job *>(arg));
    return nullptr;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

TEST(Stack, DecodeCallUsesUnderOneKilobyte)
{
#ifndef __OPTIMIZE__
    GTEST_SKIP() << "stack use is a property of the optimised build";
#endif
    if (sanitized())
        GTEST_SKIP() << "sanitizer frames are larger";
    Job job;
    // every layer, MPEG-1 and MPEG-2, mono and stereo, long, short and mixed blocks
    for (const char *n : {"l1-fl4", "l2-fl10", "l3-compl", "l3-si_block", "M2L3_compl24", "M2L3_bitrate_16_all"}) {
        std::vector<uint8_t> s = read_file(testdata_dir() + "/" + n + ".bit");
        if (!s.empty())
            job.streams.push_back(s);
    }
    if (job.streams.empty())
        GTEST_SKIP() << "conformance streams not found in " << testdata_dir();
    job.streams.push_back(read_file(std::string(SONVEK_LOCAL_DATA_DIR) + "/lsf-layer2/l2-24000-joint.mp2"));
    // bind every function the decoder and the measured call reach (lazy binding
    // takes stack of its own), through the same call as the measured thread's
    for (const auto &s : job.streams)
        decode_stream(s, 8192, measured_call);
    g_call_sp = 0;

    std::vector<uint8_t> mem(kStackBytes + 4096);
    uint8_t *stack = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(mem.data()) + 4095) & ~uintptr_t(4095));
    std::fill(stack, stack + kStackBytes, kPaint);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kStackBytes), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, thread_main, &job), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);

    size_t lowest = 0;
    while (lowest < kStackBytes && stack[lowest] == kPaint)
        ++lowest;
    uintptr_t deepest = reinterpret_cast<uintptr_t>(stack) + lowest;
    ASSERT_GT(job.frames, 100);
    ASSERT_LT(deepest, g_call_sp);
    size_t used = g_call_sp - deepest;
    std::printf("[ stack    ] deepest use below the decoder's entry: %zu bytes\n", used);
    EXPECT_LT(used, 1024u);
}

}  // namespace
