// MPEG-2 layer III joint-stereo frames written bit by bit, for streams no
// encoder at hand writes (lame writes no intensity stereo).  Spectral lines
// of -1, 0 or +1 only, coded as count1 quadruples with table B; no
// reservoir (main_data_begin 0).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace sonvek_test {

struct BitWriter {
    std::vector<uint8_t> bytes;
    int bit = 0;  // bits used in the last byte
    void put(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (bit == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= uint8_t(0x80 >> bit);
            bit = (bit + 1) & 7;
        }
    }
    size_t bits() const { return bytes.size() * 8 - (bit ? 8 - bit : 0); }
};

struct LsfChannel {
    int global_gain = 170;
    int scalefac_compress = 0;
    int block_type = 0;  // 0 long, 2 short (1 and 3 for start and stop windows)
    bool mixed = false;
    int subblock_gain[3] = {0, 0, 0};
    int scalefac_scale = 0;
    std::vector<std::pair<int, int>> scalefactors;  // (bits, value) in stream order
    std::vector<int> lines;                         // up to 576 values
};

struct LsfFrame {
    int sf_index = 0;        // 0 22.05 kHz, 1 24 kHz, 2 16 kHz
    int bitrate_index = 10;  // 96 kbit/s
    int mode_ext = 0;        // joint stereo; bit 0 intensity, bit 1 M/S
    LsfChannel ch[2];
};

inline int lsf_frame_bytes(const LsfFrame &f)
{
    static const int kKbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int kRate[3] = {22050, 24000, 16000};
    return kKbps[f.bitrate_index] * 72000 / kRate[f.sf_index];
}

// One frame; false in *fits when the main data did not fit.
inline std::vector<uint8_t> lsf_frame(const LsfFrame &f, bool *fits = nullptr)
{
    const int frame_bytes = lsf_frame_bytes(f);
    const size_t main_bytes = size_t(frame_bytes - 4 - 17);
    BitWriter main;
    int part23[2];
    for (int c = 0; c < 2; ++c) {
        size_t start = main.bits();
        for (auto [len, v] : f.ch[c].scalefactors)
            main.put(len, uint32_t(v));
        const std::vector<int> &l = f.ch[c].lines;
        for (size_t q = 0; q < l.size(); q += 4) {
            int v[4];
            for (size_t k = 0; k < 4; ++k)
                v[k] = q + k < l.size() ? l[q + k] : 0;
            uint32_t code = 0;
            for (int k = 0; k < 4; ++k)
                code |= uint32_t(v[k] != 0) << (3 - k);
            main.put(4, 15 - code);
            for (int k = 0; k < 4; ++k)
                if (v[k])
                    main.put(1, v[k] < 0);
        }
        part23[c] = int(main.bits() - start);
    }
    if (fits)
        *fits = main.bytes.size() <= main_bytes;
    main.bytes.resize(main_bytes, 0);

    BitWriter w;
    w.put(12, 0xfff);
    w.put(1, 0);  // MPEG-2
    w.put(2, 1);  // layer III
    w.put(1, 1);  // no CRC
    w.put(4, uint32_t(f.bitrate_index));
    w.put(2, uint32_t(f.sf_index));
    w.put(2, 0);  // padding, private
    w.put(2, 1);  // joint stereo
    w.put(2, uint32_t(f.mode_ext));
    w.put(4, 0);
    w.put(8, 0);  // main_data_begin
    w.put(2, 0);  // private bits
    for (int c = 0; c < 2; ++c) {
        const LsfChannel &ch = f.ch[c];
        w.put(12, uint32_t(part23[c]));
        w.put(9, 0);  // big_values: all in count1
        w.put(8, uint32_t(ch.global_gain));
        w.put(9, uint32_t(ch.scalefac_compress));
        if (ch.block_type) {
            w.put(1, 1);
            w.put(2, uint32_t(ch.block_type));
            w.put(1, ch.mixed);
            w.put(10, 0);  // table_select
            for (int g : ch.subblock_gain)
                w.put(3, uint32_t(g));
        } else {
            w.put(1, 0);
            w.put(15, 0);  // table_select
            w.put(7, 0);   // region counts
        }
        w.put(1, uint32_t(ch.scalefac_scale));
        w.put(1, 1);  // count1 table B
    }
    w.bytes.insert(w.bytes.end(), main.bytes.begin(), main.bytes.end());
    return w.bytes;
}

}  // namespace sonvek_test
