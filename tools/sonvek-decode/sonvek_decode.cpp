// sonvek-decode: decode an MPEG audio stream with libsonvek to raw PCM or WAV.
// It drives the library the way the controller's audio player does: one
// 8192-byte input buffer, refilled behind the bytes kept, the decoder's
// consumed count honoured, one call per granule.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audiodec/mp3d_api.h"

namespace {

constexpr size_t kInputSize = 8192;
// Once fewer unread bytes than this remain, the buffer is compacted and refilled.
constexpr uint32_t kKeepLimit = 2890;

// Appends the low n bytes of x, least significant first: x = 0x1234 with n = 2 appends 34 12.
void put_le(std::vector<uint8_t> &v, uint32_t x, int n)
{
    for (int i = 0; i < n; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// Builds the 44-byte header of a 16-bit PCM WAV. Its length does not depend on the arguments,
// which lets main write it twice at the same place.
std::vector<uint8_t> wav_header(uint32_t rate, uint32_t channels, uint32_t data_bytes)
{
    std::vector<uint8_t> h;
    auto tag = [&](const char *t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the samples.
    put_le(h, 36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    put_le(h, 16, 4);
    put_le(h, 1, 2);
    put_le(h, channels, 2);
    put_le(h, rate, 4);
    // Bytes per second, at two bytes a sample: 44100 Hz in stereo gives 176400.
    put_le(h, rate * channels * 2, 4);
    put_le(h, channels * 2, 2);
    put_le(h, 16, 2);
    tag("data");
    put_le(h, data_bytes, 4);
    return h;
}

const char kUsage[] = "usage: sonvek-decode [-w] [-v] INPUT OUTPUT\n"
                      "  -w  write a WAV file (default: raw signed 16-bit little-endian PCM)\n"
                      "  -v  report every call that returns an error code\n"
                      "exit codes: 0 decoded, 1 a file cannot be read or written or the decoder fails, 2 usage\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    bool wav = false, verbose = false;
    int argi = 1;
    // A lone "-" is no option; it ends the loop and counts as a file name.
    for (; argi < argc && argv[argi][0] == '-' && argv[argi][1]; ++argi) {
        if (!std::strcmp(argv[argi], "--help") || !std::strcmp(argv[argi], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[argi], "-w"))
            wav = true;
        else if (!std::strcmp(argv[argi], "-v"))
            verbose = true;
        else
            return usage();
    }
    if (argc - argi != 2)
        return usage();
    FILE *in = std::fopen(argv[argi], "rb");
    if (!in) {
        std::fprintf(stderr, "sonvek-decode: cannot open %s: %s\n", argv[argi], std::strerror(errno));
        return 1;
    }
    FILE *out = std::fopen(argv[argi + 1], "wb");
    if (!out) {
        std::fprintf(stderr, "sonvek-decode: cannot create %s: %s\n", argv[argi + 1], std::strerror(errno));
        std::fclose(in);
        return 1;
    }

    mp3d_dec_config cfg{};
    if (mp3d_query_dec_mem(&cfg) != 0)
        return 1;
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < cfg.num_blocks; ++i) {
        // The decoder works in these blocks, so they must outlive the decode loop. Growing the
        // outer vector moves the inner ones without moving their bytes, so the base pointers stay
        // valid.
        blocks.emplace_back(cfg.block[i].size, 0xFE);
        cfg.block[i].base = blocks.back().data();
    }
    if (mp3d_decode_init(&cfg, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "sonvek-decode: decoder init failed\n");
        return 1;
    }

    std::vector<uint8_t> buf(kInputSize);
    size_t off = 0, have = 0;
    bool eof = false;
    int16_t pcm[MP3D_MAX_PCM_BYTES / 2];
    uint64_t data_bytes = 0, calls = 0, errors = 0;
    uint32_t rate = 0, channels = 0;
    if (wav) {
        auto h = wav_header(0, 0, 0);
        // Holds the place of the header; rate, channels and length are known only after decoding.
        std::fwrite(h.data(), 1, h.size(), out);
    }
    for (;;) {
        if (have < kKeepLimit && !eof) {
            // The unread bytes go to the front, which frees the rest of the buffer for the read.
            // The ranges can overlap, hence memmove.
            std::memmove(buf.data(), buf.data() + off, have);
            off = 0;
            size_t n = std::fread(buf.data() + have, 1, kInputSize - have, in);
            have += n;
            if (have < kInputSize)
                eof = true;
        }
        cfg.in_buf = buf.data() + off;
        // have is at most 8192, so it fits 16 bits.
        cfg.in_len = uint16_t(have);
        mp3d_frame_info info{};
        int32_t rc = mp3d_decode_frame(&cfg, &info, pcm);
        ++calls;
        size_t used = cfg.in_consumed;
        // Keeps the unsigned have from wrapping below zero.
        if (used > have)
            used = have;
        off += used;
        have -= used;
        if (rc == 0) {
            // The first decoded frame sets the rate and channel count that go into the header.
            if (!rate) {
                rate = info.sample_rate;
                channels = info.channels;
            }
            // n counts the samples of the channels together: 576 per channel in stereo gives 1152
            // samples, or 2304 bytes.
            size_t n = size_t(mp3d_pcm_samples(&info)) * info.channels;
            // little-endian output regardless of the host
            uint8_t bytes[MP3D_MAX_PCM_BYTES];
            for (size_t i = 0; i < n; ++i) {
                bytes[2 * i] = uint8_t(pcm[i]);
                bytes[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
            }
            std::fwrite(bytes, 1, 2 * n, out);
            data_bytes += 2 * n;
        } else {
            ++errors;
            if (verbose)
                std::fprintf(stderr, "call %llu: code %d\n", (unsigned long long)calls, rc);
            // nothing more will come: the input is used up and the call made no progress
            if (eof && used == 0 && (have == 0 || rc == MP3D_ERR_INPUT_SHORT))
                break;
        }
    }
    // An output that cannot seek, such as a pipe, keeps the header with zero sizes.
    if (wav && std::fseek(out, 0, SEEK_SET) == 0) {
        auto h = wav_header(rate, channels, uint32_t(data_bytes));
        std::fwrite(h.data(), 1, h.size(), out);
    }
    std::fclose(in);
    // fclose writes out what is still buffered, so its result tells whether those last bytes
    // reached the file.
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "sonvek-decode: write failed\n");
        return 1;
    }
    if (verbose)
        std::fprintf(stderr, "%llu calls, %llu errors, %llu bytes of PCM, %u Hz, %u channels\n",
                     (unsigned long long)calls, (unsigned long long)errors, (unsigned long long)data_bytes, rate,
                     channels);
    return 0;
}
