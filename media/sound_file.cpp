// Sound files: RIFF WAVE read and written, AIFF and AIFC read. A sound is a
// one-dimensional container of interleaved samples with the integer
// properties "sample_rate" and "channels".
#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "media/media_io.h"

namespace {

// Bits per sample that the WAVE writer gives each element type; types past
// the table get 8. INT32 is written as 32-bit integer PCM, so that the
// header describes the data that follow it.
constexpr int32_t wave_bits_by_type[5] = {8, 16, 32, 8, 32};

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

// Makes the sample container of the "data" or "SSND" chunk and reads its
// samples: n samples of bits each, as many as the file holds.
int32_t read_samples(int32_t f, int64_t n, int32_t bits, int32_t rate, int32_t channels,
                     bool big_endian, bool int32_samples, const char *fail_msg, vel_vm *vm)
{
    const int32_t type = type_for_bits(bits);
    const int64_t count = n > INT32_MAX ? -1 : n;
    if (count > 0 &&
        !media_load_fits(f, (uint64_t)count * (uint64_t)vel_vm_element_size(type), vm))
        return -1;
    const int32_t c =
        count > 0 ? vel_vm_new_container(-1, (int32_t)count, 1, type, nullptr, vm) : -1;
    if (c < 0) {
        vel_vm_logf(vm, "%s", fail_msg);
        return -1;
    }
    vel_vm_set_container_int_property(c, "sample_rate", -1, rate, vm);
    vel_vm_set_container_int_property(c, "channels", -1, channels, vm);
    vel_vm_container *ct = vel_vm_get_container(c, vm);
    uint8_t *data = static_cast<uint8_t *>(ct->data);
    const uint64_t bytes = (uint64_t)count * (uint64_t)(bits / 8);
    // The caller has limited the chunk to the bytes that are there; a read
    // that still comes short leaves the rest silent.
    const uint64_t got = bfs_read(data, 1, bytes, f);
    if (got < bytes) std::memset(data + got, 0, (size_t)(bytes - got));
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
    return c;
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

int32_t vel_vm_load_wave(int32_t f, vel_vm *vm)
{
    const int64_t file_size = media_file_size(f);
    if (file_size < 12 || bfs_seek(f, 12, SEEK_SET) != 0) return -1;
    int32_t tag = 1, channels = 1, rate = 44100, bits = 16;
    int32_t result = -1;
    for (;;) {
        uint8_t h[8];
        if (!media_read(f, h, 8)) break;
        const uint32_t size = le32(h + 4);
        const uint64_t left = media_bytes_left(f);
        if (!vel_vm_chunk_id_compare(h, "fmt ")) {
            uint8_t fmt[16];
            if (size < 16 || size > left) {
                vel_vm_logf(vm, "WAVE loading: incorrect 'fmt ' chunk (%u bytes)\n", size);
                break;
            }
            if (!media_read(f, fmt, 16)) break;
            tag = le16(fmt);
            channels = le16(fmt + 2);
            rate = (int32_t)le32(fmt + 4);
            bits = le16(fmt + 14);
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
                vel_vm_logf(vm, "WAVE loading: %d bits not supported\n", bits);
                break;
            }
            if (tag != 1 && tag != 3) {
                vel_vm_logf(vm, "WAVE loading: only uncompressed PCM files supported\n");
                break;
            }
            if (!skip_chunk(f, size - 16)) break;
        } else if (!vel_vm_chunk_id_compare(h, "data") && result < 0) {
            if ((int64_t)size >= file_size) {
                vel_vm_logf(vm, "WAVE loading: incorrect 'data' chunk (%d bytes)\n", (int)size);
                break;
            }
            // A file cut short keeps the samples that are there.
            const uint64_t present = size < left ? size : left;
            const int64_t n = (int64_t)(present / (uint64_t)(bits / 8));
            result = read_samples(f, n, bits, rate, channels, false, tag == 1,
                                  "WAVE loading: can't create the sample\n", vm);
            if (result < 0) return -1;
            if (!skip_chunk(f, size - (uint64_t)n * (uint64_t)(bits / 8))) break;
        } else {
            if (!skip_chunk(f, size)) break;
        }
    }
    return result;
}

int32_t vel_vm_load_aiff(int32_t f, vel_vm *vm)
{
    uint8_t h[8];
    if (bfs_seek(f, 4, SEEK_SET) != 0 || !media_read(f, h, 8)) return -1;
    const bool aifc = !vel_vm_chunk_id_compare(h + 4, "AIFC");
    if (!aifc && vel_vm_chunk_id_compare(h + 4, "AIFF")) {
        char type[5] = {(char)h[4], (char)h[5], (char)h[6], (char)h[7], 0};
        vel_vm_logf(vm, "AIFF loading: unknown type: %s\n", type);
        return -1;
    }
    uint64_t form = be32(h);
    if (form < 4) return -1;
    form -= 4;
    if (form == 0) return -1;

    int32_t channels = 1, rate = 44100, bits = 8;
    bool int32_samples = true;
    int32_t result = -1;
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
                    vel_vm_logf(vm, "AIFF Compression %s not supported\n", (const char *)ctype);
                    break;
                }
            }
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
                vel_vm_logf(vm, "AIFF %d bits not supported\n", bits);
                break;
            }
            if (!skip_chunk(f, size - used)) break;
        } else if (!vel_vm_chunk_id_compare(h, "SSND")) {
            if (result >= 0 || size < 8) {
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
            result = read_samples(f, n, bits, rate, channels, true, int32_samples,
                                  "AIFF loading: can't create the new container\n", vm);
            if (result < 0) return -1;
            if (!skip_chunk(f, declared - (uint64_t)n * (uint64_t)(bits / 8))) break;
        } else {
            if (!skip_chunk(f, size)) break;
        }
    }
    return result;
}

int32_t vel_vm_save_wave(int32_t cnum, int32_t f, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    const int32_t bits = c->type >= 0 && c->type < 5 ? wave_bits_by_type[c->type] : 8;
    const uint32_t bps = (uint32_t)bits / 8;
    const vel_sym *rs = vel_vm_get_container_property(cnum, "sample_rate", -1, vm);
    const vel_sym *cs = vel_vm_get_container_property(cnum, "channels", -1, vm);
    const uint32_t rate =
        rs ? (uint32_t)vel_vm_get_container_int_property(cnum, "sample_rate", -1, vm) : 44100;
    const uint32_t channels =
        cs ? (uint32_t)vel_vm_get_container_int_property(cnum, "channels", -1, vm) : 1;
    const uint64_t data_bytes64 = (uint64_t)c->size * (uint64_t)vel_vm_element_size(c->type);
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
    p16(20, c->type == VEL_FLOAT32 ? 3 : 1);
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
        const uint8_t *src = static_cast<const uint8_t *>(c->data);
        uint8_t buf[4096];
        for (uint64_t at = 0; ok && at < data_bytes64; at += sizeof buf) {
            const uint64_t n = data_bytes64 - at < sizeof buf ? data_bytes64 - at : sizeof buf;
            for (uint64_t k = 0; k < n; k++)
                buf[k] = (uint8_t)(src[at + k] + 128);
            ok = media_write(f, buf, n);
        }
    } else if (ok) {
        ok = media_write(f, c->data, data_bytes64);
    }
    if (!ok) {
        vel_vm_logf(vm, "WAVE saving: write error\n");
        return -1;
    }
    return 0;
}
