// Floating-point model of an MPEG-2 layer III decoder for the frames of
// lsf_writer.h, worked straight from the standard's equations: requantisation,
// M/S and intensity stereo (with the illegal position of each band being the
// top value of its scale-factor field), short-block reorder, antialias,
// IMDCT with overlap-add and the polyphase synthesis.  It works from the
// frame records rather than the bits, so a fault in the decoder's stream
// parsing shows as a difference too.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "lsf_writer.h"

namespace sonvek_test {

namespace lsf_model_detail {

struct HuffCode {
    unsigned code;
    int len;
};
// the standard's synthesis window (and its Huffman tables, unused here)
#include "audiodec/tablegen/iso_tables.inc"

}  // namespace lsf_model_detail

// Scale-factor band edges of the MPEG-2 rates (22.05, 24, 16 kHz).
constexpr int kLsfSfbLong[3][23] = {
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
};
constexpr int kLsfSfbShort[3][14] = {
    {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
};

class LsfModel {
public:
    // Appends the frame's 576 stereo sample pairs (interleaved, full scale 1.0).
    void decode(const LsfFrame &f, std::vector<double> &out)
    {
        double xr[2][576];
        Spectrum sp[2];
        for (int c = 0; c < 2; ++c)
            sp[c] = spectrum(f, c, xr[c]);
        stereo(f, sp, xr);
        double pcm[2][576];
        for (int c = 0; c < 2; ++c)
            hybrid_synth(f, c, xr[c], pcm[c]);
        for (int i = 0; i < 576; ++i) {
            out.push_back(pcm[0][i]);
            out.push_back(pcm[1][i]);
        }
    }

private:
    // A scale-factor band of one granule and channel: lines [from, to) in
    // stream order; win -1 for a long band.
    struct Band {
        int from, to, sfb, win;
        int value;  // its scale factor (0 for the top band, which has none)
        int slen;   // the length of its field
    };
    struct Spectrum {
        std::vector<Band> bands;
    };

    static bool is_short(const LsfChannel &ch) { return ch.block_type == 2; }

    // Bands in stream order, with the factors of the frame record.
    static Spectrum layout(const LsfFrame &f, const LsfChannel &ch)
    {
        const int *L = kLsfSfbLong[f.sf_index];
        const int *S = kLsfSfbShort[f.sf_index];
        Spectrum s;
        size_t k = 0;
        auto factor = [&](Band &b, bool coded) {
            b.value = 0;
            b.slen = 0;
            if (coded && k < ch.scalefactors.size()) {
                b.slen = ch.scalefactors[k].first;
                b.value = ch.scalefactors[k].second;
                ++k;
            }
        };
        if (!is_short(ch)) {
            for (int sfb = 0; sfb < 22; ++sfb) {
                Band b{L[sfb], L[sfb + 1], sfb, -1, 0, 0};
                factor(b, sfb < 21);
                s.bands.push_back(b);
            }
            return s;
        }
        int first = 0;
        if (ch.mixed) {
            for (int sfb = 0; sfb < 6; ++sfb) {  // the long part ends at line 36
                Band b{L[sfb], L[sfb + 1], sfb, -1, 0, 0};
                factor(b, true);
                s.bands.push_back(b);
            }
            first = 3;
        }
        for (int sfb = first; sfb < 13; ++sfb) {
            int w = S[sfb + 1] - S[sfb];
            for (int win = 0; win < 3; ++win) {
                Band b{3 * S[sfb] + win * w, 3 * S[sfb] + (win + 1) * w, sfb, win, 0, 0};
                factor(b, sfb < 12);
                s.bands.push_back(b);
            }
        }
        return s;
    }

    static bool intensity_right(const LsfFrame &f, int c) { return c == 1 && (f.mode_ext & 1); }

    // Requantised values of one channel (stream order).
    Spectrum spectrum(const LsfFrame &f, int c, double *xr)
    {
        static const int kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
        const LsfChannel &ch = f.ch[c];
        Spectrum s = layout(f, ch);
        bool preflag = !intensity_right(f, c) && ch.scalefac_compress >= 500;
        double mult = ch.scalefac_scale ? 1.0 : 0.5;
        for (int i = 0; i < 576; ++i)
            xr[i] = 0;
        for (const Band &b : s.bands) {
            double e = 0.25 * (ch.global_gain - 210);
            if (b.win >= 0)
                e -= 2.0 * ch.subblock_gain[b.win];
            double sf = b.value + (preflag && b.win < 0 ? kPretab[b.sfb] : 0);
            double g = std::pow(2.0, e - mult * sf);
            for (int i = b.from; i < b.to && i < int(ch.lines.size()); ++i) {
                int v = ch.lines[size_t(i)];
                xr[i] = (v < 0 ? -1 : 1) * std::pow(std::abs(double(v)), 4.0 / 3.0) * g;
            }
        }
        return s;
    }

    static bool band_has_data(const LsfChannel &ch, const Band &b)
    {
        for (int i = b.from; i < b.to && i < int(ch.lines.size()); ++i)
            if (ch.lines[size_t(i)])
                return true;
        return false;
    }

    // M/S and intensity stereo.  Intensity covers the bands above the last
    // one in which the right channel holds a value: per window for short
    // blocks; in a mixed block the long part only when the short part holds
    // nothing.  A band without a factor of its own (the top one) takes the
    // position, and the field length, of the band below when that band is in
    // the intensity range too; when the right channel holds values in the band
    // below, the top band's position is 0 (both factors 1).
    void stereo(const LsfFrame &f, Spectrum *sp, double (*xr)[576])
    {
        const bool ms = f.mode_ext & 2, is = f.mode_ext & 1;
        const LsfChannel &right = f.ch[1];
        const std::vector<Band> &bands = sp[1].bands;
        int top_long = -1, top_win[3] = {-1, -1, -1};
        for (size_t k = 0; k < bands.size(); ++k)
            if (band_has_data(right, bands[k]))
                (bands[k].win < 0 ? top_long : top_win[bands[k].win]) = int(k);
        bool any_short = top_win[0] >= 0 || top_win[1] >= 0 || top_win[2] >= 0;
        const double io = right.scalefac_compress & 1 ? std::sqrt(0.5) : std::pow(2.0, -0.25);
        auto in_range = [&](size_t k) {
            const Band &b = bands[k];
            if (!is)
                return false;
            return b.win < 0 ? int(k) > top_long && !any_short : !any_short || int(k) > top_win[b.win];
        };
        for (size_t k = 0; k < bands.size(); ++k) {
            const Band &b = bands[k];
            const bool in_is = in_range(k);
            const bool top = b.sfb == (b.win < 0 ? 21 : 12);
            const size_t below = top ? k - (b.win < 0 ? 1 : 3) : k;
            const Band &pb = bands[below];
            const bool zero = top && !in_range(below);  // the right channel holds values in the band below
            if (in_is && (zero || pb.value != (1 << pb.slen) - 1)) {
                double kl = 1, kr = 1;
                if (zero) {
                } else if (pb.value & 1) {
                    kl = std::pow(io, (pb.value + 1) / 2);
                } else {
                    kr = std::pow(io, pb.value / 2);
                }
                for (int i = b.from; i < b.to; ++i) {
                    double x = xr[0][i];
                    xr[0][i] = x * kl;
                    xr[1][i] = x * kr;
                }
            } else if (ms) {
                for (int i = b.from; i < b.to; ++i) {
                    double m = xr[0][i], s = xr[1][i];
                    xr[0][i] = (m + s) / std::sqrt(2.0);
                    xr[1][i] = (m - s) / std::sqrt(2.0);
                }
            }
        }
    }

    static double long_window(int type, int i)
    {
        const double pi = std::acos(-1.0);
        switch (type) {
        case 1:
            return i < 18 ? std::sin(pi / 36 * (i + 0.5)) : i < 24 ? 1.0 : i < 30 ? std::sin(pi / 12 * (i - 18 + 0.5)) : 0.0;
        case 3:
            return i < 6 ? 0.0 : i < 12 ? std::sin(pi / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : std::sin(pi / 36 * (i + 0.5));
        default:
            return std::sin(pi / 36 * (i + 0.5));
        }
    }

    void hybrid_synth(const LsfFrame &f, int c, const double *xr, double *pcm)
    {
        const double pi = std::acos(-1.0);
        const LsfChannel &ch = f.ch[c];
        const int *S = kLsfSfbShort[f.sf_index];
        const bool shrt = is_short(ch);
        // subband-major input of the filterbank: long lines as they are,
        // short windows apart (win[w][j], j the line within the window)
        double x[576];
        double win[3][192] = {};
        for (int i = 0; i < 576; ++i)
            x[i] = shrt && !(ch.mixed && i < 36) ? 0.0 : xr[i];
        if (shrt)
            for (int sfb = ch.mixed ? 3 : 0; sfb < 13; ++sfb) {
                int w = S[sfb + 1] - S[sfb];
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < w; ++j)
                        win[k][S[sfb] + j] = xr[3 * S[sfb] + k * w + j];
            }
        // antialias between long subbands
        static const double kC[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
        int aa_limit = !shrt ? 32 : ch.mixed ? 2 : 0;
        for (int sb = 1; sb < aa_limit; ++sb)
            for (int i = 0; i < 8; ++i) {
                double cs = 1 / std::sqrt(1 + kC[i] * kC[i]), ca = kC[i] * cs;
                double bu = x[18 * sb - 1 - i], bd = x[18 * sb + i];
                x[18 * sb - 1 - i] = bu * cs - bd * ca;
                x[18 * sb + i] = bd * cs + bu * ca;
            }
        double sub[32][18];
        for (int sb = 0; sb < 32; ++sb) {
            double z[36] = {};
            if (!shrt || (ch.mixed && sb < 2)) {
                int type = shrt ? 0 : ch.block_type;
                for (int i = 0; i < 36; ++i) {
                    double acc = 0;
                    for (int k = 0; k < 18; ++k)
                        acc += x[18 * sb + k] * std::cos(pi / 72 * (2 * i + 1 + 18) * (2 * k + 1));
                    z[i] = acc * long_window(type, i);
                }
            } else {
                for (int w = 0; w < 3; ++w)
                    for (int i = 0; i < 12; ++i) {
                        double acc = 0;
                        for (int k = 0; k < 6; ++k)
                            acc += win[w][6 * sb + k] * std::cos(pi / 24 * (2 * i + 1 + 6) * (2 * k + 1));
                        z[6 + 6 * w + i] += acc * std::sin(pi / 12 * (i + 0.5));
                    }
            }
            for (int i = 0; i < 18; ++i) {
                sub[sb][i] = z[i] + overlap_[c][sb][i];
                overlap_[c][sb][i] = z[18 + i];
                if ((sb & 1) && (i & 1))
                    sub[sb][i] = -sub[sb][i];
            }
        }
        for (int t = 0; t < 18; ++t) {
            double *v = v_[c];
            for (int i = 1023; i >= 64; --i)
                v[i] = v[i - 64];
            for (int i = 0; i < 64; ++i) {
                double acc = 0;
                for (int k = 0; k < 32; ++k)
                    acc += std::cos((16 + i) * (2 * k + 1) * pi / 64) * sub[k][t];
                v[i] = acc;
            }
            double u[512];
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 32; ++j) {
                    u[64 * i + j] = v[128 * i + j];
                    u[64 * i + 32 + j] = v[128 * i + 96 + j];
                }
            for (int j = 0; j < 32; ++j) {
                double acc = 0;
                for (int i = 0; i < 16; ++i)
                    acc += u[j + 32 * i] * lsf_model_detail::kWindowD[j + 32 * i] / 65536.0;
                pcm[32 * t + j] = acc;
            }
        }
    }

    double overlap_[2][32][18] = {};
    double v_[2][1024] = {};
};

}  // namespace sonvek_test
