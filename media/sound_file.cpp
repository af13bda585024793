// Sound files: RIFF WAVE read and written, AIFF and AIFC read, as plain
// sound records of interleaved samples with their rate and channel count.
#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm.h"
#include "media/media_codec.h"
#include "media/media_io.h"

namespace {

// Bits per sample that the WAVE writer gives each element type, 0 for the
// types it cannot describe (INT64, FLOAT64). INT32 is written as 32-bit
// integer PCM, so that the header describes the data that follow it.
constexpr int32_t wave_bits_by_type[6] = {8, 16, 32, 0, 32, 0};

constexpr float SCALE_24 = 1.0f / 8388608.0f;    // 2^-23
constexpr float SCALE_32 = 1.0f / 2147483648.0f; // 2^-31

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[3] | (uint32_t)p[2] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[0] << 24;
}

uint16_t be16(const uint8_t *p)
{
    return (uint16_t)(p[1] | p[0] << 8);
}

int32_t type_for_bits(int32_t bits)
{
    if (bits == 8) return VEL_INT8;
    if (bits == 16) return VEL_INT16;
    return VEL_FLOAT32;
}

// Widens n packed 24-bit samples at the start of data to floats, from the
// last to the first so that nothing is overwritten before it is read.
void widen_24(uint8_t *data, int64_t n, bool big_endian)
{
    float *out = reinterpret_cast<float *>(data);
    for (int64_t k = n - 1; k >= 0; k--) {
        const uint8_t *p = data + k * 3;
        const uint32_t u = big_endian ? (uint32_t)p[2] | (uint32_t)p[1] << 8 | (uint32_t)p[0] << 16
                                      : (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
        const int32_t s = (int32_t)(u << 8) >> 8;
        const float f = (float)s * SCALE_24;
        std::memcpy(out + k, &f, 4);
    }
}

// 32-bit integer samples become floats from -1.0 up to just below 1.0, the
// same range as the 24-bit ones.
void int32_to_float(void *data, int64_t n)
{
    int32_t *in = static_cast<int32_t *>(data);
    float *out = static_cast<float *>(data);
    for (int64_t k = 0; k < n; k++) {
        const float f = (float)in[k] * SCALE_32;
        out[k] = f;
    }
}

// Skips a chunk's payload and its pad byte; false when the file does not
// hold them (a pad byte missing at the very end is forgiven).
bool skip_chunk(int32_t f, uint64_t size)
{
    if (!media_skip(f, size)) return false;
    if (size & 1) media_skip(f, 1);
    return true;
}

// Bytes per element of the type that samples of bits each are read into.
uint64_t element_bytes_for_bits(int32_t bits)
{
    return bits == 8 ? 1 : bits == 16 ? 2 : 4;
}

// Reads the samples of the "data" or "SSND" chunk into a new block: n
// samples of bits each, as many as the file holds. False, with fail_msg
// logged, when there are none or no memory for them.
bool read_samples(int32_t f, int64_t n, int32_t bits, int32_t rate, int32_t channels,
                  bool big_endian, bool int32_samples, const char *fail_msg, media_sound *out,
                  const media_log *log)
{
    const int32_t type = type_for_bits(bits);
    const int64_t count = n > INT32_MAX ? -1 : n;
    const uint64_t block = count > 0 ? (uint64_t)count * element_bytes_for_bits(bits) : 0;
    if (count > 0 && !media_load_fits(f, block, log)) return false;
    uint8_t *data = count > 0 ? static_cast<uint8_t *>(bmem_new(block, "vel_vm_load")) : nullptr;
    if (!data) {
        media_logf(log, "%s", fail_msg);
        return false;
    }
    const uint64_t bytes = (uint64_t)count * (uint64_t)(bits / 8);
    // The caller has limited the chunk to the bytes that are there; a read
    // that still comes short leaves the rest silent.
    const uint64_t got = bfs_read(data, 1, bytes, f);
    if (got < block) std::memset(data + got, 0, (size_t)(block - got));
    if (bits == 24) {
        widen_24(data, count, big_endian);
    } else if (bits == 8) {
        if (!big_endian)
            for (uint64_t k = 0; k < bytes; k++)
                data[k] = (uint8_t)(data[k] - 128);
    } else if (big_endian) {
        for (uint64_t k = 0; k < bytes; k += (uint64_t)(bits / 8))
            vel_vm_swap_bytes(data + k, bits / 8);
    }
    if (bits == 32 && int32_samples) int32_to_float(data, count);
    out->type = type;
    out->rate = rate;
    out->channels = channels;
    out->samples = count;
    out->bytes = block;
    out->data = data;
    return true;
}

// The integer part of an 80-bit IEEE extended number, through a float32
// made of its sign, its re-biased exponent and the 23 mantissa bits after
// the explicit integer bit.
int32_t extended_to_int(const uint8_t *e)
{
    const uint32_t sign = e[0] >> 7;
    const uint32_t exponent = ((uint32_t)(e[0] & 0x7F) << 8 | e[1]);
    const uint32_t biased = (exponent - 16383 + 127) & 0xFF;
    const uint32_t mantissa = ((uint32_t)(e[2] & 0x7F) << 16 | (uint32_t)e[3] << 8 | e[4]);
    const uint32_t bits = sign << 31 | biased << 23 | mantissa;
    float f;
    std::memcpy(&f, &bits, 4);
    if (!(f > -2147483648.0f && f < 2147483648.0f)) return 0;
    return (int32_t)f;
}

} // namespace

void vel_vm_swap_bytes(void *bytes, int32_t n)
{
    uint8_t *p = static_cast<uint8_t *>(bytes);
    for (int32_t k = 0; k < n / 2; k++) {
        const uint8_t t = p[k];
        p[k] = p[n - 1 - k];
        p[n - 1 - k] = t;
    }
}

int32_t vel_vm_chunk_id_compare(const void *a, const void *b)
{
    if (!a || !b) return 0;
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (int k = 0; k < 4; k++)
        if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    return 0;
}

int32_t wave_file_read(int32_t f, media_sound *out, const media_log *log)
{
    const int64_t file_size = media_file_size(f);
    if (file_size < 12 || bfs_seek(f, 12, SEEK_SET) != 0) return -1;
    int32_t tag = 1, channels = 1, rate = 44100, bits = 16;
    bool have_data = false;
    for (;;) {
        uint8_t h[8];
        if (!media_read(f, h, 8)) break;
        const uint32_t size = le32(h + 4);
        const uint64_t left = media_bytes_left(f);
        if (!vel_vm_chunk_id_compare(h, "fmt ")) {
            uint8_t fmt[16];
            if (size < 16 || size > left) {
                media_logf(log, "WAVE loading: incorrect 'fmt ' chunk (%u bytes)\n", size);
                break;
            }
            if (!media_read(f, fmt, 16)) break;
            tag = le16(fmt);
            channels = le16(fmt + 2);
            rate = (int32_t)le32(fmt + 4);
            bits = le16(fmt + 14);
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
                media_logf(log, "WAVE loading: %d bits not supported\n", bits);
                break;
            }
            if (tag != 1 && tag != 3) {
                media_logf(log, "WAVE loading: only uncompressed PCM files supported\n");
                break;
            }
            if (!skip_chunk(f, size - 16)) break;
        } else if (!vel_vm_chunk_id_compare(h, "data") && !have_data) {
            if ((int64_t)size >= file_size) {
                media_logf(log, "WAVE loading: incorrect 'data' chunk (%d bytes)\n", (int)size);
                break;
            }
            // A file cut short keeps the samples that are there.
            const uint64_t present = size < left ? size : left;
            const int64_t n = (int64_t)(present / (uint64_t)(bits / 8));
            if (!read_samples(f, n, bits, rate, channels, false, tag == 1,
                              "WAVE loading: can't create the sample\n", out, log))
                return -1;
            have_data = true;
            if (!skip_chunk(f, size - (uint64_t)n * (uint64_t)(bits / 8))) break;
        } else {
            if (!skip_chunk(f, size)) break;
        }
    }
    return have_data ? 0 : -1;
}

int32_t aiff_file_read(int32_t f, media_sound *out, const media_log *log)
{
    uint8_t h[8];
    if (bfs_seek(f, 4, SEEK_SET) != 0 || !media_read(f, h, 8)) return -1;
    const bool aifc = !vel_vm_chunk_id_compare(h + 4, "AIFC");
    if (!aifc && vel_vm_chunk_id_compare(h + 4, "AIFF")) {
        char type[5] = {(char)h[4], (char)h[5], (char)h[6], (char)h[7], 0};
        media_logf(log, "AIFF loading: unknown type: %s\n", type);
        return -1;
    }
    uint64_t form = be32(h);
    if (form < 4) return -1;
    form -= 4;
    if (form == 0) return -1;

    int32_t channels = 1, rate = 44100, bits = 8;
    bool int32_samples = true;
    bool have_data = false;
    uint64_t seen = 0;
    while (seen < form) {
        if (!media_read(f, h, 8)) break;
        const uint32_t size = be32(h + 4);
        seen += size;
        if (size > media_bytes_left(f) && vel_vm_chunk_id_compare(h, "SSND")) break;
        if (!vel_vm_chunk_id_compare(h, "COMM")) {
            uint8_t comm[18];
            if (size < 18 || !media_read(f, comm, 18)) break;
            channels = be16(comm);
            bits = be16(comm + 6);
            rate = extended_to_int(comm + 8);
            uint64_t used = 18;
            if (aifc) {
                uint8_t ctype[5] = {0};
                uint8_t count = 0;
                if (size < 23 || !media_read(f, ctype, 4) || !media_read(f, &count, 1)) break;
                used += 5;
                // The name with its count byte takes an even number of bytes.
                const uint64_t name_bytes = (uint64_t)count + ((count & 1) ? 0 : 1);
                if (used + name_bytes > size || !media_skip(f, name_bytes)) break;
                used += name_bytes;
                if (!vel_vm_chunk_id_compare(ctype, "NONE")) {
                    int32_samples = true;
                } else if (!vel_vm_chunk_id_compare(ctype, "fl32") ||
                           !vel_vm_chunk_id_compare(ctype, "FL32")) {
                    int32_samples = false;
                } else {
                    media_logf(log, "AIFF Compression %s not supported\n", (const char *)ctype);
                    break;
                }
            }
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
                media_logf(log, "AIFF %d bits not supported\n", bits);
                break;
            }
            if (!skip_chunk(f, size - used)) break;
        } else if (!vel_vm_chunk_id_compare(h, "SSND")) {
            if (have_data || size < 8) {
                if (!skip_chunk(f, size)) break;
                continue;
            }
            uint8_t offsets[8];
            if (!media_read(f, offsets, 8)) break;
            // A file cut short keeps the samples that are there.
            const uint64_t left = media_bytes_left(f);
            const uint64_t declared = size - 8;
            const uint64_t present = declared < left ? declared : left;
            const int64_t n = (int64_t)(present / (uint64_t)(bits / 8));
            if (!read_samples(f, n, bits, rate, channels, true, int32_samples,
                              "AIFF loading: can't create the new container\n", out, log))
                return -1;
            have_data = true;
            if (!skip_chunk(f, declared - (uint64_t)n * (uint64_t)(bits / 8))) break;
        } else {
            if (!skip_chunk(f, size)) break;
        }
    }
    return have_data ? 0 : -1;
}

int32_t wave_file_write(int32_t f, const media_sound *snd, const media_log *log)
{
    if (!snd->data) return -1;
    const int32_t bits = snd->type >= 0 && snd->type < 6 ? wave_bits_by_type[snd->type] : 0;
    // A header for fewer bits than the data have would make the file noise.
    if (bits == 0) {
        media_logf(log, "WAVE saving: 64-bit samples can't be written; convert to INT32 or "
                        "FLOAT32 first\n");
        return -1;
    }
    const uint32_t bps = (uint32_t)bits / 8;
    const uint32_t rate = (uint32_t)snd->rate;
    const uint32_t channels = (uint32_t)snd->channels;
    const uint64_t data_bytes64 = snd->bytes;
    const uint32_t data_bytes = (uint32_t)data_bytes64;

    uint8_t hdr[44];
    auto p32 = [&](int at, uint32_t v) {
        for (int k = 0; k < 4; k++)
            hdr[at + k] = (uint8_t)(v >> (8 * k));
    };
    auto p16 = [&](int at, uint32_t v) {
        hdr[at] = (uint8_t)v;
        hdr[at + 1] = (uint8_t)(v >> 8);
    };
    std::memcpy(hdr, "RIFF", 4);
    p32(4, data_bytes + 36);
    std::memcpy(hdr + 8, "WAVEfmt ", 8);
    p32(16, 16);
    // IEEE float only for FLOAT32; every other type is integer PCM.
    p16(20, snd->type == VEL_FLOAT32 ? 3 : 1);
    p16(22, channels);
    p32(24, rate);
    p32(28, rate * bps * channels);
    p16(32, bps * channels);
    p16(34, (uint32_t)bits);
    std::memcpy(hdr + 36, "data", 4);
    p32(40, data_bytes);

    bool ok = media_write(f, hdr, sizeof hdr);
    if (ok && bits == 8) {
        // Unsigned bytes: every byte of the data moved by 128, a block at a
        // time.
        const uint8_t *src = static_cast<const uint8_t *>(snd->data);
        uint8_t buf[4096];
        for (uint64_t at = 0; ok && at < data_bytes64; at += sizeof buf) {
            const uint64_t n = data_bytes64 - at < sizeof buf ? data_bytes64 - at : sizeof buf;
            for (uint64_t k = 0; k < n; k++)
                buf[k] = (uint8_t)(src[at + k] + 128);
            ok = media_write(f, buf, n);
        }
    } else if (ok) {
        ok = media_write(f, snd->data, data_bytes64);
    }
    if (!ok) {
        media_logf(log, "WAVE saving: write error\n");
        return -1;
    }
    return 0;
}
