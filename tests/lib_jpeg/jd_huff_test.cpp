// Huffman tables of the decoder: the look-up and tree layout, decoding with
// and without extra bits, and tables that are not prefix codes.
#include <cstring>
#include <gtest/gtest.h>

#include "lib_jpeg/decoder/jd_internal.h"

namespace {

struct huff_fixture {
    jpeg_decoder *d;
    uint8_t counts[17];
    uint8_t symbols[256];
    huff_tables h;
    huff_fixture()
    {
        d = new jpeg_decoder;
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        std::memset(counts, 0, sizeof counts);
        std::memset(symbols, 0, sizeof symbols);
        d->m_huff_counts[0] = counts;
        d->m_huff_symbols[0] = symbols;
    }
    ~huff_fixture() { delete d; }
    void build() { jd_make_huff_table(0, &h, d); }
    // Puts bytes in front of the bit reader, primed as at a scan start.
    void feed(std::initializer_list<int> bytes)
    {
        uint8_t *p = d->m_in_data + JD_IN_PUSHBACK;
        int n = 0;
        for (int b : bytes)
            p[n++] = (uint8_t)b;
        d->m_in_next = p;
        d->m_in_avail = n;
        d->m_in_eof = true;
        d->m_file = 1;
        jd_prime_bits_no_markers(d);
    }
};

TEST(jd_huff, standard_dc_luminance_table)
{
    huff_fixture f;
    const uint8_t bits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(f.counts, bits, 17);
    for (int i = 0; i < 12; i++)
        f.symbols[i] = (uint8_t)i;
    f.build();
    ASSERT_EQ(f.d->m_status, 0);
    EXPECT_EQ(f.h.code_size[0], 2);
    EXPECT_EQ(f.h.code_size[1], 3);
    EXPECT_EQ(f.h.code_size[11], 9);
    // 010 then 0: symbol 1 with its extra bit, 4 bits in all, extra 0.
    EXPECT_EQ(f.h.fast_entry[0x40], 1 | 0x8000 | 4 << 8 | 0 << 16);
    EXPECT_EQ(f.h.fast_entry[0x50], 1 | 0x8000 | 4 << 8 | 1 << 16);
    EXPECT_EQ(f.h.fast_symbol[0x40], 1);
    // Symbol 11 (code 111111110) goes through the tree.
    EXPECT_LT(f.h.fast_symbol[0xFF], 0);
    // Codes 00 (0), 011 + 2 extra bits 10 (symbol 2, value 2), 111111110 +
    // 11 extra bits of 0x5A5 (symbol 11).
    f.feed({0x1D, 0xFE, 0xB4, 0xBF, 0xFF});
    int32_t extra = -1;
    EXPECT_EQ(jd_huff_decode(&f.h, &extra, f.d), 0);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(jd_huff_decode(&f.h, &extra, f.d), 2);
    EXPECT_EQ(extra, 2);
    EXPECT_EQ(jd_huff_decode(&f.h, &extra, f.d), 11);
    EXPECT_EQ(extra, 0x5A5);
    EXPECT_EQ(jd_extend(extra, 11), 0x5A5);
    EXPECT_EQ(jd_extend(0, 1), -1);
    EXPECT_EQ(jd_extend(1, 1), 1);
    EXPECT_EQ(jd_extend(0, 15), -32767);
}

TEST(jd_huff, one_code_of_length_16_uses_eight_nodes)
{
    huff_fixture f;
    f.counts[16] = 1;
    f.symbols[0] = 0x37;
    f.build();
    ASSERT_EQ(f.d->m_status, 0);
    EXPECT_EQ(f.h.fast_symbol[0], -1);
    int nodes = 0;
    for (int i = 0; i < 512; i++)
        nodes += f.h.nodes[i] < 0;
    EXPECT_EQ(nodes, 7); // seven links below the look-up entry's node
    EXPECT_EQ(f.h.nodes[15 - 1 + 1], 0x37);
    f.feed({0x00, 0x00, 0xFF, 0xD9});
    EXPECT_EQ(jd_huff_decode_symbol(&f.h, f.d), 0x37);
    EXPECT_EQ(f.d->m_bits_left, 16); // exactly 16 bits consumed
}

// A symbol listed twice (a corrupt table) is taken with the length of its
// last listing from its short code too; the table says so, and progressive
// scans then stay on the 32-bit window, which does exactly that.
TEST(jd_huff, a_symbol_listed_twice_marks_the_table)
{
    for (const int third : {0x12, 0x13}) {
        huff_fixture f;
        f.counts[1] = 1;
        f.counts[3] = 2;
        f.symbols[0] = 0x12;
        f.symbols[1] = 0x05;
        f.symbols[2] = (uint8_t)third;
        f.build();
        ASSERT_EQ(f.d->m_status, 0);
        EXPECT_EQ(f.h.repeats, third == 0x12);
        // Code 0 stands for 0x12 and takes the length of its last listing.
        f.feed({0x1F, 0xFF, 0x00, 0x00});
        EXPECT_EQ(jd_huff_decode_symbol(&f.h, f.d), 0x12);
        EXPECT_EQ(f.d->m_bits_left, third == 0x12 ? 13 : 15);
    }
}

TEST(jd_huff, counts_that_are_not_a_prefix_code_are_refused)
{
    for (int case_ = 0; case_ < 3; case_++) {
        huff_fixture f;
        if (case_ == 0) f.counts[1] = 3;
        if (case_ == 1) {
            f.counts[2] = 4;
            f.counts[3] = 1;
        }
        if (case_ == 2) f.counts[16] = 255; // fits: codes of 16 bits
        std::memset(&f.h, 0x5C, sizeof f.h);
        f.build();
        if (case_ < 2) {
            EXPECT_EQ(f.d->m_status, JD_ERR_HUFF_CODE);
            // Nothing was written before the refusal.
            EXPECT_EQ(f.h.fast_entry[0], 0x5C5C5C5C);
        } else {
            EXPECT_EQ(f.d->m_status, 0);
        }
    }
}

} // namespace
