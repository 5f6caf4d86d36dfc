// The library interface: memory query, init, and the per-call frame decoder.
#include <string.h>

#include "audiodec/decoder.h"
#include "audiodec/tables.h"

using namespace sonvek;

namespace {

// Smallest consumed count that is too large: a call reaching it reports MP3D_MAX_SEARCH bytes and
// MP3D_ERR_NO_SYNC.
constexpr uint32_t kMaxConsumed = MP3D_MAX_SEARCH + 1;

// The state keeps the address of the config it was initialised with, so a config struct copied
// elsewhere after mp3d_decode_init gets null here.
Decoder *state_of(mp3d_dec_config *cfg)
{
    Decoder *d = static_cast<Decoder *>(cfg->instance);
    if (!d || d->cfg != cfg)
        return nullptr;
    return d;
}

// Must round exactly as the size check in mp3d_decode_init does: a base of 0x1001 gives 0x1004 in
// both.
WorkArea *work_of(mp3d_dec_config *cfg)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(cfg->block[1].base);
    return reinterpret_cast<WorkArea *>((p + 3u) & ~uintptr_t(3));
}

// samples_per_frame counts one channel over the whole frame, so the 1152 of an MPEG-1 layer III
// frame cover two granules and two calls.
void fill_info(const Decoder *d, mp3d_frame_info *info)
{
    const Header *h = &d->hdr;
    info->sample_rate = (uint32_t)h->sample_rate;
    info->channels = (uint32_t)h->channels;
    info->samples_per_frame = h->layer == 1 ? 384u : h->layer == 2 ? 1152u : (h->version == 1 ? 1152u : 576u);
    info->bit_rate = (uint32_t)h->bitrate;
    info->layer = (uint32_t)h->layer;
    info->version = (uint32_t)h->version;
}

}  // namespace

extern "C" {

// The bases are left null, and mp3d_decode_init refuses the config until the caller has supplied
// both blocks.
MP3D_EXPORT int32_t mp3d_query_dec_mem(mp3d_dec_config *cfg)
{
    if (!cfg)
        return MP3D_ERR_MEMORY;
    cfg->num_blocks = MP3D_NUM_BLOCKS;
    cfg->block[0].size = MP3D_BLOCK0_SIZE;
    cfg->block[0].mem_type = 1;
    cfg->block[0].priority = 0;
    cfg->block[0].reserved = 0;
    cfg->block[0].base = nullptr;
    cfg->block[1].size = MP3D_BLOCK1_SIZE;
    cfg->block[1].mem_type = 1;
    cfg->block[1].priority = 1;
    cfg->block[1].reserved = 0;
    cfg->block[1].base = nullptr;
    return MP3D_OK;
}

MP3D_EXPORT int32_t mp3d_decode_init(mp3d_dec_config *cfg, const void *, const void *)
{
    if (!cfg || !cfg->block[0].base || !cfg->block[1].base)
        return MP3D_ERR_MEMORY;
    uintptr_t p0 = reinterpret_cast<uintptr_t>(cfg->block[0].base);
    // pointer alignment of the state: 4 bytes on the 32-bit target, 8 on a 64-bit host
    constexpr uintptr_t kAlign = alignof(Decoder);
    // The bytes skipped by aligning count against the block: with kAlign 8, a base ending in hex 4
    // loses 4 bytes.
    uintptr_t a0 = (p0 + kAlign - 1) & ~(kAlign - 1);
    if (cfg->block[0].size < MP3D_BLOCK0_SIZE || a0 - p0 + sizeof(Decoder) > cfg->block[0].size)
        return MP3D_ERR_MEMORY;
    uintptr_t p1 = reinterpret_cast<uintptr_t>(cfg->block[1].base);
    uintptr_t a1 = (p1 + 3u) & ~uintptr_t(3);
    if (cfg->block[1].size < MP3D_BLOCK1_SIZE || a1 - p1 + sizeof(WorkArea) > cfg->block[1].size)
        return MP3D_ERR_MEMORY;
    memset(cfg->block[0].base, 0, cfg->block[0].size);
    Decoder *d = reinterpret_cast<Decoder *>(a0);
    d->cfg = cfg;
    cfg->instance = d;
    // Has to follow the memset, because some start values are not zero: first_frame becomes 1 and
    // nz_prev 32.
    HandleError(d);
    d->locked = 0;
    memset(d->synth, 0, sizeof d->synth);
    d->synth_pos[0] = d->synth_pos[1] = 0;
    memset(work_of(cfg), 0, sizeof(WorkArea));
    return MP3D_OK;
}

MP3D_EXPORT int32_t mp3d_decode_frame(mp3d_dec_config *cfg, mp3d_frame_info *info, int16_t *pcm)
{
    if (!cfg || !info || !pcm)
        return MP3D_ERR_ARGUMENT;
    Decoder *d = state_of(cfg);
    if (!d || !cfg->block[1].base)
        return MP3D_ERR_ARGUMENT;
    WorkArea *w = work_of(cfg);
    uint32_t avail = cfg->in_buf ? cfg->in_len : 0;
    stream_start(d, cfg->in_buf, avail);
    cfg->in_consumed = 0;

    int rc = 0;
    if (!d->pending) {
        rc = Mp3_Decode_Info(d);
        // After a reservoir error the header is still valid, so info is filled although no samples
        // are decoded.
        if (rc == 0 || rc == MP3D_ERR_RESERVOIR)
            fill_info(d, info);
        if (rc == 0) {
            d->pending = 1;
            d->next_part = 0;
        }
    } else {
        fill_info(d, info);
    }
    if (rc == 0) {
        const Header *h = &d->hdr;
        if (h->layer == 1) {
            rc = decode_layer1(d, pcm);
            skip_to_frame_end(d);
            d->pending = 0;
        } else if (h->layer == 2) {
            rc = decode_layer2(d, pcm);
            skip_to_frame_end(d);
            d->pending = 0;
        } else {
            int ngr = h->version == 1 ? 2 : 1;
            rc = Mp3_Decode_Frame(d, w, d->next_part, pcm);
            if (rc) {
                // the rest of the frame is dropped; its main data stay accounted for
                for (int gr = d->next_part + 1; gr < ngr; ++gr)
                    for (int ch = 0; ch < h->channels; ++ch)
                        d->res_bit += d->si.gr[gr][ch].part2_3_length;
                d->next_part = ngr;
            } else {
                ++d->next_part;
            }
            if (d->next_part >= ngr) {
                d->pending = 0;
                int rc2 = Mp3_Decode_End(d);
                if (!rc)
                    rc = rc2;
            }
        }
        // The first part decoded without error fixes version, sample rate index and layer;
        // decode_header then rejects headers that differ. HandleError leaves the lock in place.
        if (rc == 0 && !d->locked) {
            d->locked = 1;
            d->lock_version = h->version;
            d->lock_sf_index = h->sf_index;
            d->lock_layer = h->layer;
        }
        if (rc == 0)
            d->first_frame = 0;
    }

    uint32_t used = stream_consumed(d);
    // The reader counts the zero bytes it supplies past the end of the input, so an overrun shows
    // up here as a count above avail.
    if (used > avail) {
        used = avail;
        if (!rc)
            rc = MP3D_ERR_INPUT_SHORT;
    }
    if (used >= kMaxConsumed) {
        used = MP3D_MAX_SEARCH;
        rc = MP3D_ERR_NO_SYNC;
    }
    cfg->in_consumed = (uint16_t)used;
    info->bytes_left = avail - used;
    // Clears the filter history after a failed call, including one that merely ran out of input,
    // so old samples do not mix into the next good frame.
    if (rc) {
        memset(d->synth, 0, sizeof d->synth);
        memset(d->overlap, 0, sizeof d->overlap);
        d->nz_prev[0] = d->nz_prev[1] = 32;
    }
    return rc;
}

MP3D_EXPORT const char *mp3d_decode_versionInfo(void)
{
    // no build date: two builds of the same tree are the same bytes
    return "libsonvek MPEG-1/2 audio layer I/II/III fixed-point decoder, version 1.1.0, build 2";
}

}  // extern "C"
