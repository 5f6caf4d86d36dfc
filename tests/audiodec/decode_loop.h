// Drives libsonvek the way the controller's audio player does: an 8192-byte
// input window refilled behind the bytes kept, consumed counts honoured.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audiodec/mp3d_api.h"

namespace sonvek_test {

// The result of a whole run. `pcm` is interleaved; rate, channels and layer come from the first
// frame that decoded and stay 0 if none did.
struct Decoded {
    std::vector<int16_t> pcm;
    std::map<int, int> codes;  // return code -> count
    uint32_t rate = 0, channels = 0, layer = 0;
    int calls = 0;
};

// Owns the decoder's memory. `cfg` points into the two vectors, so a copy would still refer to the
// original's blocks; use it in place.
struct Decoder {
    mp3d_dec_config cfg{};
    std::vector<uint8_t> block0, block1;
    Decoder()
    {
        mp3d_query_dec_mem(&cfg);
        // The sizes come from the query, so it has to run first. The 0xFE fill keeps the decoder
        // from relying on zeroed memory.
        block0.assign(cfg.block[0].size, 0xFE);
        block1.assign(cfg.block[1].size, 0xFE);
        cfg.block[0].base = block0.data();
        cfg.block[1].base = block1.data();
        mp3d_decode_init(&cfg, nullptr, nullptr);
    }
};

using FrameCall = int32_t (*)(mp3d_dec_config *, mp3d_frame_info *, int16_t *);

// Feeds the stream through a sliding window: `off` and `have` mark the unread bytes in `buf`,
// `src` the next byte to load. `window` must fit the 16-bit `in_len`.
inline Decoded decode_stream(const std::vector<uint8_t> &stream, size_t window = 8192,
                             FrameCall decode_frame = mp3d_decode_frame)
{
    Decoder dec;
    Decoded out;
    std::vector<uint8_t> buf(window);
    size_t src = 0, off = 0, have = 0;
    int16_t pcm[MP3D_MAX_PCM_BYTES / 2 + 16];
    for (int guard = 0; guard < 1000000; ++guard) {
        // After 5400 of 8192 bytes are used, 2792 remain: they move to the front and up to 5400
        // new ones follow. The ranges can overlap, hence memmove.
        if (have < 2890 && src < stream.size()) {
            std::memmove(buf.data(), buf.data() + off, have);
            off = 0;
            size_t n = std::min(window - have, stream.size() - src);
            std::memcpy(buf.data() + have, stream.data() + src, n);
            src += n;
            have += n;
        }
        // Means the source is fully loaded; the window may still hold frames.
        bool eof = src == stream.size();
        dec.cfg.in_buf = buf.data() + off;
        dec.cfg.in_len = uint16_t(have);
        mp3d_frame_info info{};
        int32_t rc = decode_frame(&dec.cfg, &info, pcm);
        ++out.calls;
        out.codes[rc]++;
        size_t used = dec.cfg.in_consumed;
        if (used > have)
            std::abort();  // the decoder claimed bytes it was never given
        off += used;
        have -= used;
        if (rc == 0) {
            if (!out.rate) {
                out.rate = info.sample_rate;
                out.channels = info.channels;
                out.layer = info.layer;
            }
            size_t n = size_t(mp3d_pcm_samples(&info)) * info.channels;
            out.pcm.insert(out.pcm.end(), pcm, pcm + n);
        } else if (eof && used == 0 && (have == 0 || rc == MP3D_ERR_INPUT_SHORT)) {
            // Reached only on an error that consumed nothing once the source is exhausted. Other
            // errors go round again, since the decoder may find a later frame.
            break;
        }
    }
    return out;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string testdata_dir()
{
    if (const char *e = std::getenv("SONVEK_TESTDATA"))
        return e;
    return SONVEK_TESTDATA_DEFAULT;
}

inline bool file_exists(const std::string &p)
{
    std::ifstream f(p);
    return f.good();
}

}  // namespace sonvek_test
