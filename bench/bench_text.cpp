// Benchmarks of the text converters: UTF-8 decoding against the plain
// decoding loop a programmer writes, compiled at -O3 (the C library's
// decoders run beside it for reference), decimal output against
// std::to_chars.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <cwchar>
#include <iconv.h>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/numeric.h"
#include "engine/base/text.h"

namespace {

// About 64 KB of text mixing ASCII, Cyrillic (2 bytes), punctuation from
// the 3-byte range and emoji (4 bytes), as a label-heavy screen would hold.
const std::string &mixed_text()
{
    static const std::string text = [] {
        const char *line = "The quick brown fox \xE2\x80\x94 \xD0\xB1\xD1\x8B\xD1\x81\xD1\x82\xD1"
                            "\x80\xD0\xB0\xD1\x8F \xD0\xB1\xD1\x83\xD1\x80\xD0\xB0\xD1\x8F \xD0"
                            "\xBB\xD0\xB8\xD1\x81\xD0\xB0 \xF0\x9F\x98\x80 jumps over \xF0\x9F\xA6"
                            "\x8A \xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB2\xD1\x83\xD1\x8E "
                            "\xD1\x81\xD0\xBE\xD0\xB1\xD0\xB0\xD0\xBA\xD1\x83. 12345\n";
        std::string t;
        while (t.size() < 64 * 1024) t += line;
        return t;
    }();
    return text;
}

// Code points in the text, and so the destination size every decoder gets.
size_t code_point_count()
{
    size_t n = 0;
    for (unsigned char c : mixed_text()) n += (c & 0xC0) != 0x80;
    return n;
}

struct decode_buffers {
    std::vector<uint32_t> ours;
    std::vector<uint32_t> plain;
    std::vector<wchar_t> wide;
    std::vector<char> raw;  // for iconv, whose output is bytes
};

decode_buffers &buffers()
{
    static decode_buffers b = [] {
        decode_buffers d;
        const size_t n = code_point_count() + 1;
        d.ours.resize(n);
        d.plain.resize(n);
        d.wide.resize(n);
        d.raw.resize(n * 4);
        return d;
    }();
    return b;
}

void decode_ours()
{
    decode_buffers &b = buffers();
    utf8_to_utf32(b.ours.data(), b.ours.size(), mixed_text().c_str());
}

// The loop a programmer writes without tables: the lead byte says the length,
// each continuation byte adds six bits, a malformed sequence gives U+FFFD.
BENCH_PEER_O3_BEGIN
__attribute__((noinline)) size_t plain_utf8_to_utf32(uint32_t *out, size_t room, const char *text)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    while (*s && n + 1 < room) {
        uint32_t c = *s++;
        int more = 0;
        if (c >= 0xF0 && c < 0xF8) { c &= 0x07; more = 3; }
        else if (c >= 0xE0) { c &= 0x0F; more = 2; }
        else if (c >= 0xC0) { c &= 0x1F; more = 1; }
        else if (c >= 0x80) { c = 0xFFFD; }
        for (; more > 0; more--) {
            if ((*s & 0xC0) != 0x80) { c = 0xFFFD; break; }
            c = (c << 6) | (*s++ & 0x3F);
        }
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}
BENCH_PEER_O3_END

void decode_plain()
{
    decode_buffers &b = buffers();
    plain_utf8_to_utf32(b.plain.data(), b.plain.size(), mixed_text().c_str());
}

void decode_mbstowcs()
{
    decode_buffers &b = buffers();
    std::mbstowcs(b.wide.data(), mixed_text().c_str(), b.wide.size());
}

// iconv to the C library's wide characters is its one-step path from UTF-8;
// UTF-32LE goes through an extra step. Both are tried and the faster kept.
struct iconv_peer {
    const char *to;
    iconv_t cd;
};
iconv_peer g_iconv[] = {{"WCHAR_T", (iconv_t)-1}, {"UTF-32LE", (iconv_t)-1}};

void decode_iconv(iconv_peer *p)
{
    decode_buffers &b = buffers();
    const std::string &t = mixed_text();
    char *in = const_cast<char *>(t.c_str());
    size_t in_left = t.size();
    char *out = b.raw.data();
    size_t out_left = b.raw.size() - 4;
    iconv(p->cd, nullptr, nullptr, nullptr, nullptr);
    iconv(p->cd, &in, &in_left, &out, &out_left);
    std::memset(out, 0, 4);
}

void decode_iconv_wchar()
{
    decode_iconv(&g_iconv[0]);
}
void decode_iconv_utf32()
{
    decode_iconv(&g_iconv[1]);
}

struct decoder {
    const char *name;
    void (*run)();
    bool usable;
};

decoder g_plain = {"plain_loop", decode_plain, true};
decoder g_library[] = {
    {"mbstowcs", decode_mbstowcs, false},
    {"iconv_wchar_t", decode_iconv_wchar, false},
    {"iconv_utf32le", decode_iconv_utf32, false},
};

// Every peer must give the same code points as ours, or the comparison
// would measure different work.
bool same_as_ours(const decoder &d)
{
    decode_buffers &b = buffers();
    decode_ours();
    d.run();
    const size_t n = b.ours.size();
    for (size_t i = 0; i < n; i++) {
        uint32_t theirs;
        if (d.run == decode_plain) {
            theirs = b.plain[i];
        } else if (d.run == decode_mbstowcs) {
            theirs = (uint32_t)b.wide[i];
        } else {
            std::memcpy(&theirs, b.raw.data() + 4 * i, 4);
        }
        if (theirs != b.ours[i]) return false;
    }
    return true;
}

void bm_decode_ours(benchmark::State &state)
{
    for (auto _ : state) {
        decode_ours();
        benchmark::DoNotOptimize(buffers().ours.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)mixed_text().size());
}

void bm_decode_peer(benchmark::State &state, decoder *d)
{
    state.SetLabel(d->name);
    for (auto _ : state) {
        d->run();
        benchmark::DoNotOptimize(buffers().plain.data());
        benchmark::DoNotOptimize(buffers().raw.data());
        benchmark::DoNotOptimize(buffers().wide.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)mixed_text().size());
}

// Values of every length, both signs, spread as a program's numbers are.
const std::vector<int32_t> &sample_values()
{
    static const std::vector<int32_t> values = [] {
        std::vector<int32_t> v;
        uint32_t seed = 2024;
        for (int i = 0; i < 1024; i++) {
            uint32_t x = ((uint32_t)pseudo_random_r(&seed) << 17) ^
                         ((uint32_t)pseudo_random_r(&seed) << 2) ^ (uint32_t)pseudo_random_r(&seed);
            x >>= pseudo_random_r(&seed) % 32;
            v.push_back((i & 1) ? -(int32_t)(x >> 1) : (int32_t)x);
        }
        v[0] = INT32_MIN;
        v[1] = 0;
        return v;
    }();
    return values;
}

void bm_int_ours(benchmark::State &state)
{
    const std::vector<int32_t> &v = sample_values();
    char buf[16];
    for (auto _ : state) {
        for (int32_t x : v) {
            int_to_string(x, buf);
            benchmark::DoNotOptimize(buf);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)v.size());
}

void bm_int_peer(benchmark::State &state)
{
    const std::vector<int32_t> &v = sample_values();
    char buf[16];
    for (auto _ : state) {
        for (int32_t x : v) {
            *std::to_chars(buf, buf + sizeof buf - 1, x).ptr = 0;
            benchmark::DoNotOptimize(buf);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)v.size());
}

// Registers the pairs once every decoder is known to give our code points;
// the C library's decoders run under their own names for reference.
struct registrar {
    registrar()
    {
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
        for (iconv_peer &p : g_iconv) p.cd = iconv_open(p.to, "UTF-8");
        g_library[0].usable = std::strstr(std::setlocale(LC_CTYPE, nullptr), "UTF-8") ||
                              std::strstr(std::setlocale(LC_CTYPE, nullptr), "utf8");
        g_library[1].usable = g_iconv[0].cd != (iconv_t)-1;
        g_library[2].usable = g_iconv[1].cd != (iconv_t)-1;
        for (decoder *d : {&g_plain, &g_library[0], &g_library[1], &g_library[2]}) {
            if (d->usable && !same_as_ours(*d)) {
                std::fprintf(stderr, "bench_text: %s decodes differently, left out\n", d->name);
                d->usable = false;
            }
        }
        benchmark::RegisterBenchmark("utf8_to_utf32/ours", bm_decode_ours);
        if (g_plain.usable) benchmark::RegisterBenchmark("utf8_to_utf32/peer", bm_decode_peer, &g_plain);
        for (decoder &d : g_library) {
            if (!d.usable) continue;
            const std::string name = std::string("utf8_to_utf32_") + d.name + "/candidate";
            benchmark::RegisterBenchmark(name.c_str(), bm_decode_peer, &d);
        }
        benchmark::RegisterBenchmark("int_to_string/ours", bm_int_ours);
        benchmark::RegisterBenchmark("int_to_string/peer", bm_int_peer);
    }
};
registrar g_registrar;

}  // namespace
