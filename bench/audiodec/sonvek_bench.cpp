// Decoding speed of libsonvek against libmad and libavcodec's "mp3" decoder
// (both fixed point) and libmpg123 (its default decoder and its generic C
// one) on the same stream.  Each decoder runs inside its own run_<name>
// function so callgrind can count just that (run_bench.sh uses --toggle-collect).
//   sonvek_bench <sonvek|mad|avcodec|mpg123|mpg123generic> <stream> [repeat]
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audiodec/mp3d_api.h"
#ifdef HAVE_MAD
#include <mad.h>
#endif
#ifdef HAVE_MPG123
#include <mpg123.h>
#endif
#ifdef HAVE_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif

namespace {

// What one pass over the stream yields. The run functions decode the whole stream from memory and
// count samples per channel, so main can turn samples and rate into seconds of audio whatever the
// channel count. The checksum adds up a single value from each decoded frame, which shows that
// repeated runs agree at next to no cost. The decoders pick and read that value differently, so
// compare it only between runs of the same decoder.
struct Result {
    uint64_t samples = 0;  // per channel
    uint32_t rate = 0;
    uint64_t checksum = 0;
};

__attribute__((noinline)) Result run_sonvek(const std::vector<uint8_t> &s)
{
    Result r;
    mp3d_dec_config cfg{};
    // The query comes first because it fills in the block sizes that the two vectors are allocated
    // from. The vectors own that memory and have to live as long as cfg is used.
    mp3d_query_dec_mem(&cfg);
    std::vector<uint8_t> b0(cfg.block[0].size), b1(cfg.block[1].size);
    cfg.block[0].base = b0.data();
    cfg.block[1].base = b1.data();
    mp3d_decode_init(&cfg, nullptr, nullptr);
    size_t pos = 0;
    int16_t pcm[MP3D_MAX_PCM_BYTES / 2];
    for (;;) {
        // The window of at most 8192 bytes keeps n within the 16 bits of in_len. It shrinks near
        // the end of the stream and is 0 once everything is consumed.
        size_t n = std::min<size_t>(s.size() - pos, 8192);
        cfg.in_buf = s.data() + pos;
        cfg.in_len = uint16_t(n);
        mp3d_frame_info info;
        int32_t rc = mp3d_decode_frame(&cfg, &info, pcm);
        // Advance on errors too, so that bytes the decoder skipped are not offered again.
        pos += cfg.in_consumed;
        if (rc == 0) {
            uint32_t k = mp3d_pcm_samples(&info);
            r.samples += k;
            r.rate = info.sample_rate;
            r.checksum += uint16_t(pcm[k / 2]);
        } else if (cfg.in_consumed == 0 && (n == 0 || rc == MP3D_ERR_INPUT_SHORT)) {
            // A failed call that consumed something goes round again from the new position. The
            // loop ends when nothing was consumed and either no input is left or the decoder finds
            // the rest too short.
            break;
        }
    }
    return r;
}

#ifdef HAVE_MAD
// Rounds by adding half an output step, clips, then shifts down to 16 bits. With libmad's 28
// fraction bits, 0.5 is 2^27; adding 2^12 and shifting by 13 gives 16384. Clipping to MAD_F_ONE -
// 1 makes the largest result 32767.
inline int16_t mad_to16(mad_fixed_t v)
{
    v += 1L << (MAD_F_FRACBITS - 16);
    if (v >= MAD_F_ONE)
        v = MAD_F_ONE - 1;
    else if (v < -MAD_F_ONE)
        v = -MAD_F_ONE;
    return int16_t(v >> (MAD_F_FRACBITS + 1 - 16));
}

__attribute__((noinline)) Result run_mad(const std::vector<uint8_t> &s)
{
    Result r;
    mad_stream st;
    mad_frame fr;
    mad_synth sy;
    mad_stream_init(&st);
    mad_frame_init(&fr);
    mad_synth_init(&sy);
    // libmad gets the whole stream at once, so running out of buffer means the end rather than a
    // call for a refill.
    mad_stream_buffer(&st, s.data(), s.size());
    std::vector<int16_t> out(1152 * 2);
    for (;;) {
        if (mad_frame_decode(&fr, &st)) {
            // Recoverable errors, such as lost sync, cost a frame at most and decoding goes on.
            // Running out of input is not recoverable and so leaves the loop.
            if (MAD_RECOVERABLE(st.error))
                continue;
            break;
        }
        mad_synth_frame(&sy, &fr);
        unsigned n = sy.pcm.length, ch = sy.pcm.channels;
        // libmad delivers fixed-point samples in a separate array per channel. Rounding and
        // interleaving them here puts the step to 16-bit PCM into its measured time.
        for (unsigned i = 0; i < n; ++i)
            for (unsigned c = 0; c < ch; ++c)
                out[i * ch + c] = mad_to16(sy.pcm.samples[c][i]);
        r.samples += n;
        r.rate = sy.pcm.samplerate;
        r.checksum += uint16_t(out[n / 2]);
    }
    mad_synth_finish(&sy);
    mad_frame_finish(&fr);
    mad_stream_finish(&st);
    return r;
}
#endif

#ifdef HAVE_MPG123
Result decode_mpg123(const std::vector<uint8_t> &s, const char *decoder)
{
    Result r;
    int err = 0;
    mpg123_handle *mh = mpg123_new(decoder, &err);
    if (!mh) {
        std::fprintf(stderr, "mpg123 decoder %s: %s\n", decoder ? decoder : "default", mpg123_plain_strerror(err));
        std::exit(2);
    }
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Clear the accepted formats, then allow signed 16-bit alone at every supported rate. The
    // sample count below relies on two bytes per sample.
    mpg123_format_none(mh);
    const long *rates;
    size_t nrates;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    mpg123_open_feed(mh);
    mpg123_feed(mh, s.data(), s.size());
    for (;;) {
        off_t num;
        unsigned char *audio;
        size_t bytes;
        int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
        // This result announces the format and carries no audio; decoding continues with the next
        // call.
        if (rc == MPG123_NEW_FORMAT) {
            long rate;
            int ch, enc;
            mpg123_getformat(mh, &rate, &ch, &enc);
            r.rate = uint32_t(rate);
            continue;
        }
        // The whole stream was fed beforehand, so a request for more data also means the end.
        if (rc != MPG123_OK)
            break;
        long rate;
        int ch, enc;
        mpg123_getformat(mh, &rate, &ch, &enc);
        // For example, 4608 bytes of stereo are 2304 values, or 1152 samples per channel.
        r.samples += bytes / 2 / size_t(ch);
        if (bytes)
            r.checksum += audio[bytes / 2];
    }
    mpg123_delete(mh);
    return r;
}

__attribute__((noinline)) Result run_mpg123(const std::vector<uint8_t> &s) { return decode_mpg123(s, nullptr); }

// the portable C decoder, without the CPU-specific assembly
__attribute__((noinline)) Result run_mpg123generic(const std::vector<uint8_t> &s)
{
    return decode_mpg123(s, "generic");
}
#endif

#ifdef HAVE_AVCODEC
// libavcodec's fixed-point decoder ("mp3"; "mp3float" is the float one)
__attribute__((noinline)) Result run_avcodec(const std::vector<uint8_t> &s)
{
    Result r;
    const AVCodec *codec = avcodec_find_decoder_by_name("mp3");
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_MP3);
    // An unknown codec leaves ctx null, and the test stops there before avcodec_open2 could use
    // it.
    if (!ctx || !parser || avcodec_open2(ctx, codec, nullptr) < 0) {
        std::fprintf(stderr, "libavcodec mp3 decoder not available\n");
        std::exit(2);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    const uint8_t *p = s.data();
    size_t left = s.size();
    // Takes frames until the decoder has none ready, since a packet need not yield exactly one.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            r.samples += uint64_t(frame->nb_samples);
            r.rate = uint32_t(frame->sample_rate);
            r.checksum += uint16_t(reinterpret_cast<const int16_t *>(frame->data[0])[frame->nb_samples / 2]);
        }
    };
    // The parser holds back data until it sees where a frame ends. Once the input is used up,
    // further calls with size 0 make it release what it still holds, and the loop ends when such a
    // call returns nothing.
    for (bool flushing = false;;) {
        uint8_t *data = nullptr;
        int size = 0;
        int used = av_parser_parse2(parser, ctx, &data, &size, p, int(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        p += used;
        left -= size_t(used);
        if (size > 0) {
            pkt->data = data;
            pkt->size = size;
            if (avcodec_send_packet(ctx, pkt) == 0)
                drain();
        }
        if (flushing && size == 0)
            break;
        if (left == 0)
            flushing = true;
    }
    // A null packet tells the decoder that the input is over, so the last drain also gets any
    // delayed frames.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return r;
}
#endif

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: sonvek_bench <sonvek|mad|avcodec|mpg123|mpg123generic> <stream> [repeat]\n");
        return 2;
    }
    std::string which = argv[1];
    std::ifstream f(argv[2], std::ios::binary);
    // Read everything before the clocks start, so that file access is not timed.
    std::vector<uint8_t> s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
#ifdef HAVE_MPG123
    mpg123_init();
#endif
    Result r;
    // processor time of this thread too: on a busy machine the wall clock
    // also counts the time the thread waited for a processor
    timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    auto t0 = std::chrono::steady_clock::now();
    // Each pass creates and destroys its decoder, so set-up is part of the time. Only the last
    // pass's Result is kept, while the times are averaged over all passes.
    for (int i = 0; i < repeat; ++i) {
        if (which == "sonvek")
            r = run_sonvek(s);
#ifdef HAVE_MAD
        else if (which == "mad")
            r = run_mad(s);
#endif
#ifdef HAVE_MPG123
        else if (which == "mpg123")
            r = run_mpg123(s);
        else if (which == "mpg123generic")
            r = run_mpg123generic(s);
#endif
#ifdef HAVE_AVCODEC
        else if (which == "avcodec")
            r = run_avcodec(s);
#endif
        else {
            std::fprintf(stderr, "decoder %s not built in\n", which.c_str());
            return 2;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / repeat;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    // The nanosecond difference may be negative, and the sum still holds: from 1.9 s to 2.1 s it
    // is 1 - 0.8 = 0.2 s.
    double cpu = (double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9) / repeat;
    // For example, 441000 samples at 44100 Hz are 10 s; decoded in 50 ms of wall time, that prints
    // as x200. The rate stays 0 if nothing was decoded, hence the guard.
    double audio = r.rate ? double(r.samples) / r.rate : 0.0;
    std::printf("%-13s %-28s audio %8.3f s  decode %9.3f ms  cpu %9.3f ms  x%.0f realtime  (checksum %llu)\n",
                which.c_str(), argv[2], audio, secs * 1e3, cpu * 1e3, secs > 0 ? audio / secs : 0.0,
                (unsigned long long)r.checksum);
    return 0;
}
