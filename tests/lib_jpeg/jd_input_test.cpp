// The decoder's two bit readers: steps of progressive scans taken on the
// wide reader hand back exactly the state the 32-bit window reaches with
// the same steps, including windows emptied by a take of all their bits,
// codes of 16 bits and stuffed bytes.
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "lib_jpeg/decoder/jd_internal.h"

namespace {

// A code table with codes of 2 to 16 bits; the 16-bit ones make the long
// takes, those of up to 10 bits the one-step look-ups.
struct code_def {
    int32_t length;
    int32_t symbol;
};

const code_def g_codes[] = {{2, 0x01},  {2, 0x22},  {5, 0x00},  {5, 0x15}, {5, 0xF0},  {5, 0x03},
                            {9, 0x0A},  {9, 0x31},  {9, 0x44},  {9, 0x0F}, {10, 0x27}, {10, 0x58},
                            {16, 0x0E}, {16, 0x1F}, {16, 0x2D}, {16, 0x3C}};

enum op_kind { OP_TAKE, OP_SYMBOL, OP_VALUE, OP_TAKE_ALL };

struct op {
    op_kind kind;
    int32_t n; // bits of a take
};

// Writes bits most significant first, stuffing a zero after every 0xFF.
struct bit_writer {
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int32_t held = 0;
    void put(uint32_t v, int32_t n)
    {
        for (int32_t i = n - 1; i >= 0; i--) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++held == 8) {
                bytes.push_back((uint8_t)acc);
                if (acc == 0xFF) bytes.push_back(0);
                acc = 0;
                held = 0;
            }
        }
    }
};

struct reader_fixture {
    uint8_t counts[17] = {};
    uint8_t symbols[256] = {};
    huff_tables h;
    uint32_t codes[256] = {};
    jpeg_decoder *window_d;
    jpeg_decoder *wide_d;
    reader_fixture()
    {
        window_d = new jpeg_decoder;
        wide_d = new jpeg_decoder;
        std::memset(static_cast<void *>(window_d), 0, sizeof *window_d);
        std::memset(static_cast<void *>(wide_d), 0, sizeof *wide_d);
        int32_t n = 0;
        for (const code_def &c : g_codes) {
            counts[c.length]++;
            symbols[n++] = (uint8_t)c.symbol;
        }
        window_d->m_huff_counts[0] = counts;
        window_d->m_huff_symbols[0] = symbols;
        jd_make_huff_table(0, &h, window_d);
        // The canonical codes, as the table builder assigns them.
        uint32_t code = 0;
        int32_t len = g_codes[0].length;
        for (const code_def &c : g_codes) {
            while (c.length != len) {
                code <<= 1;
                len++;
            }
            codes[c.symbol] = code++;
        }
    }
    ~reader_fixture()
    {
        delete window_d;
        delete wide_d;
    }
    void feed(const std::vector<uint8_t> &bytes, jpeg_decoder *d)
    {
        uint8_t *p = d->m_in_data + JD_IN_PUSHBACK;
        std::memcpy(p, bytes.data(), bytes.size());
        d->m_in_next = p;
        d->m_in_avail = (int32_t)bytes.size();
        d->m_in_eof = true;
        d->m_file = 1;
        jd_prime_bits_no_markers(d);
    }
};

template <typename reader>
int32_t run_op(const op &o, const huff_tables *h, reader &r, jpeg_decoder *d)
{
    int32_t v = 0;
    switch (o.kind) {
    case OP_SYMBOL:
        return jd_prog_decode_symbol(h, r, d);
    case OP_VALUE: {
        const int32_t s = jd_prog_decode_value(h, &v, r, d);
        return s << 16 ^ (v & 0xFFFF);
    }
    default:
        return (int32_t)jd_prog_take(o.n, r, d);
    }
}

TEST(jd_input, wide_reader_hands_back_the_window_state)
{
    reader_fixture f;
    ASSERT_EQ(f.window_d->m_status, 0);
    std::mt19937 rng(2024);
    for (int32_t trial = 0; trial < 60; trial++) {
        // A stream of steps and the bits they read; the window's bits are
        // followed so that a take of all it holds can be written.
        std::vector<op> ops;
        bit_writer w;
        size_t after_take_all = 40;
        int32_t bits_left = 16;
        auto account = [&](int32_t n) {
            if (n == 0) return;
            bits_left -= n;
            if (bits_left <= 0) bits_left += 16;
        };
        for (int32_t i = 0; i < 400; i++) {
            // After a take of all bits, steps of 16 bits, which empty the
            // window again, come more often.
            const bool emptied = bits_left == 0;
            const uint32_t pick = emptied ? 7 + rng() % 3 * 5 : rng() % 16;
            op o{OP_TAKE, 0};
            if (pick < 5 || pick == 17) {
                const size_t count = sizeof g_codes / sizeof g_codes[0];
                const code_def &c = g_codes[pick == 17 ? count - 1 - rng() % 4 : rng() % count];
                o.kind = pick < 2 || (pick == 17 && rng() % 2) ? OP_SYMBOL : OP_VALUE;
                w.put(f.codes[c.symbol], c.length);
                account(c.length);
                if (o.kind == OP_VALUE && (c.symbol & 15)) {
                    w.put(rng(), c.symbol & 15);
                    account(c.symbol & 15);
                }
            } else if (pick < 7 && i < 40 && !emptied) {
                // Only the window's own steps take all its bits; they come
                // before any step on the wide reader.
                o.kind = OP_TAKE_ALL;
                o.n = 16 + bits_left;
                w.put(rng(), o.n > 16 ? o.n - 16 : 0);
                w.put(rng(), o.n > 16 ? 16 : o.n);
                account(o.n);
                after_take_all = i + 1;
            } else {
                o.n = pick < 10 ? 16 : (int32_t)(rng() % 17);
                w.put(rng(), o.n);
                account(o.n);
            }
            ops.push_back(o);
        }
        // Clean bytes after the stream, more than a block can read.
        for (int32_t i = 0; i < JD_WIDE_BLOCK_BYTES + 64; i++)
            w.bytes.push_back((uint8_t)(rng() % 255));
        ASSERT_LT(w.bytes.size(), (size_t)JD_IN_BUF_SIZE);
        f.feed(w.bytes, f.window_d);
        f.feed(w.bytes, f.wide_d);
        // The wide reader runs from a point after the takes of all bits, in
        // half the trials right after the last (from an emptied window), to
        // a point further on; then the window goes on.
        const size_t enter = rng() % 2 ? after_take_all : 40 + rng() % 20;
        const size_t leave = enter + rng() % (rng() % 2 ? 4 : ops.size() - enter);
        jd_bit_state a = jd_load_bits(f.window_d), b = jd_load_bits(f.wide_d);
        jd_wide_bits wide{};
        const uint8_t *start = nullptr;
        for (size_t i = 0; i < ops.size(); i++) {
            const op &o = ops[i];
            if (i == enter) {
                wide = jd_wide_enter(b, f.wide_d);
                start = f.wide_d->m_in_next;
            }
            if (i == leave) {
                jd_wide_leave(wide, start, b, f.wide_d);
                ASSERT_EQ(b.window, a.window) << trial << " step " << i;
                ASSERT_EQ(b.bits_left, a.bits_left) << trial << " step " << i;
                ASSERT_EQ(f.wide_d->m_in_next - f.wide_d->m_in_data,
                          f.window_d->m_in_next - f.window_d->m_in_data)
                    << trial << " step " << i;
                ASSERT_EQ(f.wide_d->m_in_avail, f.window_d->m_in_avail);
            }
            const bool on_wide = i >= enter && i < leave;
            const int32_t want = o.kind == OP_TAKE_ALL ? (int32_t)jd_take_bits(o.n, a, f.window_d)
                                                       : run_op(o, &f.h, a, f.window_d);
            if (o.kind == OP_TAKE_ALL) {
                EXPECT_EQ(a.bits_left, 0);
                EXPECT_EQ((int32_t)jd_take_bits(o.n, b, f.wide_d), want);
                continue;
            }
            const int32_t got =
                on_wide ? run_op(o, &f.h, wide, f.wide_d) : run_op(o, &f.h, b, f.wide_d);
            ASSERT_EQ(got, want) << trial << " step " << i << (on_wide ? " wide" : " window");
        }
        EXPECT_EQ(b.window, a.window);
        EXPECT_EQ(b.bits_left, a.bits_left);
        EXPECT_EQ(f.wide_d->m_in_next,
                  f.wide_d->m_in_data + (f.window_d->m_in_next - f.window_d->m_in_data));
    }
}

} // namespace
