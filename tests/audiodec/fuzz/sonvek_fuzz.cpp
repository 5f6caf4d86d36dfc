// libFuzzer target: the input is a stream fed to the decoder through a
// small sliding window, the way the audio player feeds it.
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSONVEK_FUZZ=ON
//   ninja -C build-fuzz sonvek_fuzz
//   build-fuzz/tests/audiodec/sonvek_fuzz -max_total_time=300 tests/audiodec/fuzz/corpus
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audiodec/mp3d_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> b0(MP3D_BLOCK0_SIZE), b1(MP3D_BLOCK1_SIZE);
    mp3d_dec_config cfg{};
    mp3d_query_dec_mem(&cfg);
    cfg.block[0].base = b0.data();
    cfg.block[1].base = b1.data();
    if (mp3d_decode_init(&cfg, nullptr, nullptr))
        abort();
    // exact-size copy so ASan sees any read past the window
    size_t pos = 0;
    int16_t pcm[MP3D_MAX_PCM_BYTES / 2];
    for (int calls = 0; calls < 20000; ++calls) {
        size_t n = size - pos < 4000 ? size - pos : 4000;
        std::vector<uint8_t> win(data + pos, data + pos + n);
        cfg.in_buf = win.data();
        cfg.in_len = uint16_t(n);
        mp3d_frame_info info;
        int32_t rc = mp3d_decode_frame(&cfg, &info, pcm);
        if (cfg.in_consumed > n)
            abort();
        pos += cfg.in_consumed;
        if (rc != 0 && cfg.in_consumed == 0 && (n == 0 || rc == MP3D_ERR_INPUT_SHORT))
            break;
    }
    return 0;
}
