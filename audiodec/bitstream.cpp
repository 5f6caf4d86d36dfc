// Stream reader, frame header, layer III side information and the main-data
// reservoir.
#include <string.h>

#include "audiodec/decoder.h"
#include "audiodec/tables.h"

namespace sonvek {

namespace {

const int16_t kBitrates[2][3][15] = {
    {// MPEG-1
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {// MPEG-2 and 2.5
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
const int32_t kSampleRates[3] = {44100, 48000, 32000};

inline void refill(StreamReader &s)
{
    while (s.bits <= 24) {
        uint32_t b = 0;
        if (s.pos < s.len)
            b = s.data[s.pos];
        else
            s.end = 1;
        s.pos++;  // counts phantom bytes too, so running past the end shows in the consumed count
        s.cache |= b << (24 - s.bits);
        s.bits += 8;
    }
}

// The last frame of a file is followed by a tag rather than a frame: an ID3v1
// tag, an APE tag or a Lyrics3 block.  A window that ends inside the tag's
// name shows only its first bytes.
bool tag_follows(const uint8_t *p, uint32_t n)
{
    static const char *const kTags[] = {"TAG", "APETAGEX", "LYRICS"};
    for (const char *t : kTags) {
        uint32_t len = (uint32_t)strlen(t);
        if (memcmp(p, t, n < len ? n : len) == 0)
            return true;
    }
    return false;
}

}  // namespace

uint32_t getbits1(Decoder *d, int n)
{
    StreamReader &s = d->sr;
    s.bitpos += n;
    if (n > 24) {
        uint32_t hi = getbits1(d, n - 16);
        s.bitpos -= n - 16;
        return (hi << 16) | getbits1(d, 16);
    }
    refill(s);
    uint32_t v = s.cache >> (32 - n);
    s.cache <<= n;
    s.bits -= n;
    return v;
}

static uint32_t consumed_bytes(const StreamReader &s) { return s.pos - (uint32_t)(s.bits >> 3); }

// Drop the cache and continue at byte offset `byte` of the caller's input.
static void reader_seek(Decoder *d, uint32_t byte)
{
    StreamReader &s = d->sr;
    s.pos = byte;
    s.cache = 0;
    s.bits = 0;
}

// Sync search for the 11-bit pattern 0x7FF on byte boundaries.
// 0 found, 1 input exhausted, 36 not found within the search window.
static int seek_sync(Decoder *d)
{
    StreamReader &s = d->sr;
    int misalign = s.bits & 7;
    if (misalign)
        getbits1(d, misalign);
    if (consumed_bytes(s) + 4 > s.len) {
        reader_seek(d, s.len);
        return 1;
    }
    uint32_t window = getbits1(d, 11);
    int shifted = 0;
    while (window != 0x7ff) {
        if (consumed_bytes(s) + 3 > s.len) {  // no room left for a header
            reader_seek(d, s.len);
            return 1;
        }
        if (++shifted > kSyncSearchBytes)
            return MP3D_ERR_NO_SYNC;
        window = ((window << 8) | getbits1(d, 8)) & 0x7ff;
    }
    s.bitpos -= shifted * 8;  // accounting starts at the sync word
    d->sync_byte = consumed_bytes(s) - 2;
    return 0;
}

void HandleError(Decoder *d)
{
    memset(d->overlap, 0, sizeof d->overlap);
    memset(d->res, 0, sizeof d->res);
    d->res_fill = 0;
    d->res_bit = 0;
    d->pending = 0;
    d->next_part = 0;
    d->first_frame = 1;
    d->frame_distance = 0;
    d->nz_prev[0] = d->nz_prev[1] = 32;
}

static int decode_header(Decoder *d, Header *h)
{
    int rc = seek_sync(d);
    if (rc)
        return rc;
    int id = (int)getbits1(d, 2);
    if (id == 1) {
        HandleError(d);
        return MP3D_ERR_VERSION;
    }
    h->version = id == 3 ? 1 : id == 2 ? 0 : 2;
    int lb = (int)getbits1(d, 2);
    if (lb == 0)
        return MP3D_ERR_LAYER;
    h->layer = 4 - lb;
    h->crc = getbits1(d, 1) == 0;
    h->bitrate_index = (int)getbits1(d, 4);
    if (h->bitrate_index == 0 || h->bitrate_index == 15)
        return MP3D_ERR_HEADER;
    h->sf_index = (int)getbits1(d, 2);
    if (h->sf_index == 3)
        return MP3D_ERR_HEADER;
    h->padding = (int)getbits1(d, 1);
    if (d->locked &&
        (h->version != d->lock_version || h->sf_index != d->lock_sf_index || h->layer != d->lock_layer))
        return MP3D_ERR_HEADER;
    h->priv = (int)getbits1(d, 1);
    h->mode = (int)getbits1(d, 2);
    h->mode_ext = (int)getbits1(d, 2);
    h->copyright = (int)getbits1(d, 1);
    h->original = (int)getbits1(d, 1);
    h->emphasis = (int)getbits1(d, 2);
    if (h->emphasis == 2)
        return MP3D_ERR_EMPHASIS;

    h->channels = h->mode == 3 ? 1 : 2;
    h->bitrate = kBitrates[h->version == 1 ? 0 : 1][h->layer - 1][h->bitrate_index];
    int shift = h->version == 1 ? 0 : h->version == 0 ? 1 : 2;
    h->sample_rate = kSampleRates[h->sf_index] >> shift;
    h->sfreq_slot = (h->version == 1 ? 0 : h->version == 0 ? 3 : 6) + h->sf_index;
    int32_t br = h->bitrate * 1000;
    if (h->layer == 1)
        h->frame_bytes = (12 * br / h->sample_rate + h->padding) * 4;
    else if (h->layer == 2 || h->version == 1)
        h->frame_bytes = 144 * br / h->sample_rate + h->padding;
    else
        h->frame_bytes = 72 * br / h->sample_rate + h->padding;
    return 0;
}

static int main_data_slots(const Header *h)
{
    int32_t l = h->bitrate * 144000 / h->sample_rate;
    int n;
    if (h->version == 1)
        n = l - 4 - (h->channels == 1 ? 17 : 32) + h->padding;
    else
        n = l / 2 - 4 - (h->channels == 1 ? 9 : 17) + h->padding;
    if (h->crc)
        n -= 2;
    return n < 0 ? 0 : n;
}

static int III_get_side_info(Decoder *d)
{
    SideInfo *si = &d->si;
    const Header *h = &d->hdr;
    int nch = h->channels;
    int err = 0;
    if (h->version == 1) {
        si->main_data_begin = (int)getbits1(d, 9);
        si->private_bits = (int)getbits1(d, nch == 1 ? 5 : 3);
        for (int ch = 0; ch < nch; ++ch)
            si->scfsi[ch] = (int)getbits1(d, 4);
    } else {
        si->main_data_begin = (int)getbits1(d, 8);
        si->private_bits = (int)getbits1(d, nch == 1 ? 1 : 2);
        si->scfsi[0] = si->scfsi[1] = 0;
    }
    int ngr = h->version == 1 ? 2 : 1;
    for (int gr = 0; gr < ngr; ++gr) {
        for (int ch = 0; ch < nch; ++ch) {
            GranuleChannel *g = &si->gr[gr][ch];
            g->part2_3_length = (int)getbits1(d, 12);
            g->big_values = (int)getbits1(d, 9);
            if (g->big_values > 288 && !err)
                err = MP3D_ERR_BIG_VALUES;
            g->global_gain = (int)getbits1(d, 8);
            g->scalefac_compress = (int)getbits1(d, h->version == 1 ? 4 : 9);
            g->window_switching = (int)getbits1(d, 1);
            if (g->window_switching) {
                g->block_type = (int)getbits1(d, 2);
                g->mixed_block = (int)getbits1(d, 1);
                g->table_select[0] = (int)getbits1(d, 5);
                g->table_select[1] = (int)getbits1(d, 5);
                g->table_select[2] = 0;
                for (int w = 0; w < 3; ++w)
                    g->subblock_gain[w] = (int)getbits1(d, 3);
                if (g->block_type == 0 && !err)
                    err = MP3D_ERR_BLOCK_TYPE;
                if (h->version == 1 && g->block_type == 2 && si->scfsi[ch] != 0 && !err)
                    err = MP3D_ERR_SCFSI_SHORT;
                g->region0_count = (g->block_type == 2 && !g->mixed_block) ? 8 : 7;
                g->region1_count = 20 - g->region0_count;
            } else {
                g->block_type = 0;
                g->mixed_block = 0;
                for (int r = 0; r < 3; ++r)
                    g->table_select[r] = (int)getbits1(d, 5);
                g->subblock_gain[0] = g->subblock_gain[1] = g->subblock_gain[2] = 0;
                g->region0_count = (int)getbits1(d, 4);
                g->region1_count = (int)getbits1(d, 3);
            }
            g->preflag = h->version == 1 ? (int)getbits1(d, 1) : 0;
            g->scalefac_scale = (int)getbits1(d, 1);
            g->count1table_select = (int)getbits1(d, 1);
        }
    }
    return err;
}

uint32_t hgetbits(Decoder *d, int n)
{
    // Bytes past the fill read as zero (the pad after the fill is kept zero,
    // and the index is clamped so a runaway reader stays inside the buffer).
    uint32_t v = 0;
    int32_t pos = d->res_bit;
    for (int got = 0; got < n;) {
        int32_t byte = pos >> 3;
        uint32_t b = byte < d->res_fill ? d->res[byte] : 0;
        int off = pos & 7;
        int take = 8 - off;
        if (take > n - got)
            take = n - got;
        v = (v << take) | ((b >> (8 - off - take)) & ((1u << take) - 1));
        got += take;
        pos += take;
    }
    d->res_bit = pos;
    return v;
}

// Keep at most the last 512 unread bytes, moved to the start of the buffer.
// Returns 1 when the reader ran more than 4 bytes past the data held.
static int hwrapbuf(Decoder *d)
{
    int32_t rd = (d->res_bit + 7) >> 3;
    if (rd > d->res_fill + 4)
        return 1;
    int unread = d->res_fill - rd;
    if (unread < 0)
        unread = 0;
    if (unread > kReservoirKeep)
        unread = kReservoirKeep;
    memmove(d->res, d->res + d->res_fill - unread, (size_t)unread);
    memset(d->res + unread, 0, sizeof d->res - (size_t)unread);
    d->res_fill = unread;
    d->res_bit = 0;
    return 0;
}

// Move n bytes of the stream into the reservoir.  1 when the input ran out.
static int hputbuf(Decoder *d, int n)
{
    StreamReader &s = d->sr;
    if (d->res_fill + n > kReservoirSize) {
        // cannot happen after a compaction, but never write past the buffer
        int drop = d->res_fill + n - kReservoirSize;
        if (drop > d->res_fill)
            drop = d->res_fill;
        memmove(d->res, d->res + drop, (size_t)(d->res_fill - drop));
        d->res_fill -= drop;
        d->res_bit = 0;
        if (n > kReservoirSize)
            n = kReservoirSize;
    }
    // the side information ends on a byte boundary: whole bytes still in the
    // cache are simply read again from the input
    uint32_t at = consumed_bytes(s);
    reader_seek(d, at);
    uint32_t avail = at < s.len ? s.len - at : 0;
    uint32_t take = (uint32_t)n < avail ? (uint32_t)n : avail;
    memcpy(d->res + d->res_fill, s.data + at, take);
    d->res_fill += (int)take;
    s.pos = at + take;
    s.bitpos += (int32_t)take * 8;
    if (take < (uint32_t)n) {
        d->sr.end = 1;
        return 1;
    }
    return 0;
}

int Mp3_Decode_Info(Decoder *d)
{
    StreamReader &s = d->sr;
    int32_t prev = d->frame_start_bit;
    int rc = decode_header(d, &d->hdr);
    if (rc) {
        if (rc != 1 && rc != MP3D_ERR_NO_SYNC) {
            // a broken header: the next search starts right after its first byte
            reader_seek(d, d->sync_byte + 1);
        }
        if (rc != 1)
            HandleError(d);
        return rc;
    }
    uint32_t start_byte = d->sync_byte;
    d->frame_start_byte = start_byte;
    d->frame_start_bit = s.bitpos - 32;
    d->frame_distance = d->frame_start_bit - prev;
    // The whole frame must be in the input before anything of it is used.
    if (start_byte + (uint32_t)d->hdr.frame_bytes > s.len) {
        reader_seek(d, s.len);
        return MP3D_ERR_INPUT_SHORT;
    }
    // A frame followed by something other than a sync word was a false sync
    // (or is damaged): search again from the byte after its start.
    uint32_t next = start_byte + (uint32_t)d->hdr.frame_bytes;
    if (next + 2 <= s.len && (s.data[next] != 0xff || (s.data[next + 1] & 0xe0) != 0xe0) &&
        !tag_follows(s.data + next, s.len - next)) {
        reader_seek(d, start_byte + 1);
        HandleError(d);
        return MP3D_ERR_LOST_SYNC;
    }
    if (d->hdr.crc)
        getbits1(d, 16);
    if (d->hdr.layer != 3)
        return 0;

    rc = III_get_side_info(d);
    if (rc) {
        HandleError(d);
        reader_seek(d, start_byte + (uint32_t)d->hdr.frame_bytes);
        return rc;
    }
    int held = d->res_fill - ((d->res_bit + 7) >> 3);
    if (held < 0)
        held = 0;
    if (hwrapbuf(d)) {
        HandleError(d);
        held = 0;
    }
    if (hputbuf(d, main_data_slots(&d->hdr)))
        return MP3D_ERR_INPUT_SHORT;
    reader_seek(d, start_byte + (uint32_t)d->hdr.frame_bytes);
    held = held < d->res_fill ? held : d->res_fill;
    int start = held - d->si.main_data_begin;
    if (start < 0) {
        d->res_bit = 0;
        hwrapbuf(d);
        return MP3D_ERR_RESERVOIR;
    }
    d->res_bit = start * 8;
    return 0;
}

int Mp3_Decode_End(Decoder *d)
{
    if (hwrapbuf(d)) {
        HandleError(d);
        return MP3D_ERR_FRAME_END;
    }
    return 0;
}

// Layers I and II: the frame's bits end where its length says, whatever the
// allocation read.
void skip_to_frame_end(Decoder *d)
{
    reader_seek(d, d->frame_start_byte + (uint32_t)d->hdr.frame_bytes);
}

uint32_t stream_consumed(const Decoder *d) { return consumed_bytes(d->sr); }

void stream_start(Decoder *d, const uint8_t *in, uint32_t len)
{
    StreamReader &s = d->sr;
    s.data = in;
    s.len = len;
    s.pos = 0;
    s.cache = 0;
    s.bits = 0;
    s.end = 0;
    s.bitpos &= ~7;
}

void stream_set_consumed(Decoder *d, uint32_t bytes) { reader_seek(d, bytes); }

}  // namespace sonvek
