// The JPEG encoder: files checked by djpeg and jpeginfo, the table
// builders, the block transform and the pass and write-failure rules.
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lib_jpeg/jpeg_encoder.h"
#include "lib_jpeg/jpeg_zigzag.h"
#include "tests/lib_jpeg/jpeg_test_util.h"

namespace {

// Source lines of the tests are test_image rows: grey bytes or R, G, B.
void grey_to_y(uint8_t *out, const void *src, int32_t count)
{
    std::memcpy(out, src, (size_t)count);
}

// Fixed-point conversion with 16 fractional bits; adding 32768 before the shift rounds to nearest.
// The weights of Cb and of Cr each sum to zero, so a grey pixel gives 128 in both.
void rgb_to_ycc(uint8_t *out, const void *src, int32_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    for (int32_t i = 0; i < count; i++, p += 3, out += 3) {
        const int32_t r = p[0], g = p[1], b = p[2];
        const int32_t cb = ((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128;
        const int32_t cr = ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128;
        // The three weights sum to 65536, so white gives exactly 255 and Y needs no clamp.
        out[0] = (uint8_t)((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
        // Pure blue reaches (32768 * 255 + 32768) >> 16 = 128, plus 128 = 256, which would wrap to
        // 0 in a byte. The lowest value is 1, so only the upper end is clamped; Cr behaves the
        // same for pure red.
        out[1] = (uint8_t)(cb > 255 ? 255 : cb);
        out[2] = (uint8_t)(cr > 255 ? 255 : cr);
    }
}

// Both colour callbacks are set, so the same parameters serve one-channel and three-channel
// pictures.
je_params params_for(int32_t quality, int32_t subsampling, bool two_pass)
{
    je_params p;
    je_params_init(&p);
    p.quality = quality;
    p.subsampling = subsampling;
    p.two_pass = two_pass ? 1 : 0;
    p.to_ycc = rgb_to_ycc;
    p.to_y = grey_to_y;
    return p;
}

// Encodes the picture to a file through the caller's protocol.
bool encode_file(const std::string &path, const test_image &img, const je_params &p)
{
    const bfs_handle f = bfs_open(path.c_str(), "wb");
    if (!f) return false;
    jpeg_encoder *e = new jpeg_encoder;
    // je_clear comes before je_init because je_deinit runs below on every path, also when je_init
    // has refused the arguments.
    je_clear(e);
    bool ok = je_init(f, img.width, img.height, img.comps, &p, e);
    const size_t row = (size_t)img.width * img.comps;
    // In two-pass mode the whole picture is handed over twice, in the same row order, and each
    // pass is ended by its own null line. A failure leaves ok false, which stops both loops and
    // skips the ending call.
    for (int pass = 0; ok && pass < (p.two_pass ? 2 : 1); pass++) {
        for (int32_t y = 0; ok && y < img.height; y++)
            ok = je_encode_line(img.pixels.data() + row * (size_t)y, e);
        if (ok) ok = je_encode_line(nullptr, e);
    }
    je_deinit(e);
    delete e;
    // Callers read the file back by its path, so the handle has to be closed before they look at
    // it.
    bfs_close(f);
    return ok;
}

struct enc_case {
    const char *name;
    int32_t width, height;
    int32_t subsampling;
    double min_psnr_q90; // against the source at quality 90
};

// Most sizes are no multiple of 8 or 16, so the last blocks of rows and columns are partly
// padding. With h2v2 an MCU covers 16 x 16 pixels: 1 x 1 is nearly all padding, and 17 x 17 needs
// four MCUs for one extra row and column.
const enc_case g_enc_cases[] = {
    {"grey", 45, 27, 0, 38.0}, {"h1v1", 45, 27, 1, 36.0},   {"h2v1", 47, 29, 2, 34.0},
    {"h2v2", 49, 31, 3, 33.0}, {"h2v2_1x1", 1, 1, 3, 30.0}, {"h2v2_17x17", 17, 17, 3, 30.0},
};

class jpeg_encoder_ref : public file_layer_test, public ::testing::WithParamInterface<enc_case> {};

// Every file the encoder writes, at every quality and in both modes, is
// accepted by djpeg without a warning and by jpeginfo -c; our decoder reads
// it like djpeg; two passes never make a larger file.
TEST_P(jpeg_encoder_ref, accepted_by_references)
{
    const enc_case &c = GetParam();
    const int32_t comps = c.subsampling == 0 ? 1 : 3;
    const test_image src = test_picture(c.width, c.height, comps, 7);
    for (int32_t quality : {1, 25, 50, 75, 90, 100}) {
        long sizes[2] = {0, 0};
        // Here pass selects the mode of a complete encode, 0 for one-pass and 1 for two-pass;
        // encode_file runs the encoder's own passes.
        for (int pass = 0; pass < 2; pass++) {
            const std::string jpg = work.file("e.jpg"), ref = work.file("ref.pnm"),
                              err = work.file("err.txt");
            ASSERT_TRUE(encode_file(jpg, src, params_for(quality, c.subsampling, pass == 1)));
            sizes[pass] = (long)test_read_file(jpg).size();
            ASSERT_TRUE(test_run("djpeg -nosmooth -pnm -outfile " + ref + " " + jpg + " 2>" + err));
            // djpeg prints its warnings to stderr, which was redirected to this file, so a single
            // warning makes it non-empty.
            EXPECT_EQ(test_read_file(err), "") << "quality " << quality;
            ASSERT_TRUE(test_run("jpeginfo -c " + jpg + " >" + err));
            EXPECT_NE(test_read_file(err).find(" OK"), std::string::npos) << test_read_file(err);
            test_image theirs, ours;
            ASSERT_TRUE(test_read_pnm(ref, &theirs));
            ASSERT_EQ(test_decode(jpg, &ours), 0);
            // Equal sizes are needed before the samples can be compared, and they also show that a
            // grey file came back with one byte per pixel and a colour file with three.
            ASSERT_EQ(theirs.pixels.size(), src.pixels.size());
            const double psnr = test_psnr(theirs, src);
            RecordProperty(std::string("psnr_q") + std::to_string(quality) +
                               (pass ? "_two_pass" : "_one_pass"),
                           std::to_string(psnr));
            std::printf("%s quality %d %s: %ld bytes, PSNR %.2f dB\n", c.name, quality,
                        pass ? "two-pass" : "one-pass", sizes[pass], psnr);
            // Only quality 90 has a floor; the figures of the other qualities are just recorded
            // and printed.
            if (quality == 90) {
                EXPECT_GE(psnr, c.min_psnr_q90);
            }
            // In terms of mean squared error, 45 dB is about 2 and 30 dB about 65, so the h2v2
            // files leave much more room for the two decoders to differ.
            EXPECT_GE(test_psnr(ours, theirs), c.subsampling == 3 ? 30.0 : 45.0);
        }
        EXPECT_LE(sizes[1], sizes[0]) << "quality " << quality;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, jpeg_encoder_ref, ::testing::ValuesIn(g_enc_cases),
                         [](const ::testing::TestParamInfo<enc_case> &i) {
                             // The name becomes part of the test's name, where googletest accepts
                             // only letters, digits and underscores; new cases must keep to that.
                             return std::string(i.param.name);
                         });

class jpeg_encoder_test : public file_layer_test {};

TEST_F(jpeg_encoder_test, init_refuses_bad_arguments)
{
    const std::string path = work.file("x.jpg");
    const bfs_handle f = bfs_open(path.c_str(), "wb");
    struct bad {
        int32_t file, w, h, channels, quality, subsampling;
    };
    // Each row breaks one rule and is otherwise valid: quality 1 to 100, subsampling 0 to 3, a
    // supported channel count, a non-zero handle, and sides that are positive and fit the 16-bit
    // fields of the frame header.
    const bad cases[] = {
        {f, 8, 8, 3, 0, 3},      {f, 8, 8, 3, 101, 3}, {f, 8, 8, 3, 85, 4},
        {f, 8, 8, 3, 85, -1},    {f, 8, 8, 2, 85, 3},  {f, 0, 8, 3, 85, 3},
        {f, 8, -1, 3, 85, 3},    {0, 8, 8, 3, 85, 3},  {f, 65536, 8, 3, 85, 3},
        {f, 8, 65536, 3, 85, 3},
    };
    jpeg_encoder *e = new jpeg_encoder;
    je_clear(e);
    for (const bad &b : cases) {
        je_params p = params_for(b.quality, b.subsampling, false);
        EXPECT_FALSE(je_init(b.file, b.w, b.h, b.channels, &p, e)) << b.w << " " << b.quality;
        // A refused init leaves pass at 0, the state in which je_encode_line turns down every call
        // made here. The same encoder goes on to the next case without another je_clear.
        EXPECT_EQ(e->pass, 0);
        EXPECT_FALSE(je_encode_line(nullptr, e));
    }
    je_deinit(e);
    delete e;
    bfs_close(f);
    EXPECT_EQ(test_read_file(path), "");
}

TEST_F(jpeg_encoder_test, quantisation_tables_in_the_file)
{
    const test_image src = test_picture(8, 8, 3);
    struct q_case {
        int32_t quality;
        bool luma_for_chroma;
        uint8_t first_luma[3], first_chroma[3];
    };
    // The numbers follow the usual libjpeg scaling. Quality 50 keeps the base tables; quality 85
    // scales by 30 percent, so 16 becomes (16 * 30 + 50) / 100 = 5 and 11 becomes 3. Results are
    // held within 1 to 255, which gives the flat tables at qualities 100 and 1.
    const q_case cases[] = {
        {50, false, {16, 11, 12}, {17, 18, 18}},      {100, false, {1, 1, 1}, {1, 1, 1}},
        {1, false, {255, 255, 255}, {255, 255, 255}}, {85, false, {5, 3, 4}, {5, 5, 5}},
        {50, true, {16, 11, 12}, {16, 11, 12}},
    };
    for (const q_case &c : cases) {
        je_params p = params_for(c.quality, 1, false);
        p.chroma_uses_luma_quant = c.luma_for_chroma ? 1 : 0;
        const std::string path = work.file("q.jpg");
        ASSERT_TRUE(encode_file(path, src, p));
        test_jpeg_parts parts;
        ASSERT_TRUE(test_split_jpeg(test_read_file(path), &parts));
        // APP0, then one DQT segment per table.
        ASSERT_EQ(parts.segments[0].first, 0xE0);
        ASSERT_EQ(parts.segments[1].first, 0xDB);
        ASSERT_EQ(parts.segments[2].first, 0xDB);
        const std::string &l = parts.segments[1].second, &ch = parts.segments[2].second;
        // The first byte of a DQT segment holds the precision and the table number; the 64 values
        // follow in zigzag order. That is why the third luma value is 12, from the second row, and
        // not 10.
        EXPECT_EQ(l[0], 0);
        EXPECT_EQ(ch[0], 1);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ((uint8_t)l[1 + i], c.first_luma[i]) << c.quality;
            EXPECT_EQ((uint8_t)ch[1 + i], c.first_chroma[i]) << c.quality;
        }
        if (c.luma_for_chroma) {
            // The leading byte is left out because the table numbers differ even when the values
            // are the same.
            EXPECT_EQ(l.substr(1), ch.substr(1));
        }
        if (c.quality == 100) {
            EXPECT_EQ(l.substr(1), std::string(64, 1));
        }
    }
}

TEST_F(jpeg_encoder_test, grey_file_structure)
{
    const std::string path = work.file("g.jpg");
    ASSERT_TRUE(encode_file(path, test_picture(8, 8, 1), params_for(85, 0, false)));
    test_jpeg_parts parts;
    ASSERT_TRUE(test_split_jpeg(test_read_file(path), &parts));
    std::string markers;
    for (const auto &s : parts.segments)
        markers += (char)s.first;
    // APP0, one DQT, SOF0, two DHT (DC and AC) and SOS: a grey file carries no chroma tables.
    EXPECT_EQ(markers, std::string("\xE0\xDB\xC0\xC4\xC4\xDA"));
    // The length is given explicitly since the text contains zero bytes, at the first of which a
    // plain C string would end.
    EXPECT_EQ(parts.segments[0].second, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    // Eight bits per sample, height 8, width 8, then one component with number 1, sampling 1 x 1
    // and quantisation table 0.
    EXPECT_EQ(parts.segments[2].second, std::string("\x08\0\x08\0\x08\x01\x01\x11\x00", 9));
    EXPECT_EQ(parts.segments[5].second, std::string("\x01\x01\x00\x00\x3F\x00", 6));
    EXPECT_EQ(parts.rest.substr(parts.rest.size() - 2), "\xFF\xD9");
}

TEST_F(jpeg_encoder_test, headers_written_by_mode)
{
    const std::string path = work.file("m.jpg");
    for (bool two_pass : {false, true}) {
        const bfs_handle f = bfs_open(path.c_str(), "wb");
        jpeg_encoder *e = new jpeg_encoder;
        je_clear(e);
        je_params p = params_for(85, 3, two_pass);
        const test_image src = test_picture(20, 3, 3);
        ASSERT_TRUE(je_init(f, 20, 3, 3, &p, e));
        // The file is read by name while the handle is still open, so whatever je_init wrote must
        // leave the stream's buffer first.
        bfs_flush(f);
        // One pass writes the headers at once; two passes not before the
        // end of the counting pass.
        EXPECT_EQ(test_read_file(path).empty(), two_pass);
        for (int pass = 0; pass < (two_pass ? 2 : 1); pass++) {
            for (int y = 0; y < 3; y++)
                ASSERT_TRUE(je_encode_line(&src.pixels[(size_t)y * 60], e));
            ASSERT_TRUE(je_encode_line(nullptr, e));
        }
        // Pass 3 is the finished state: neither another row nor a second ending call is accepted.
        EXPECT_EQ(e->pass, 3);
        EXPECT_FALSE(je_encode_line(nullptr, e));
        EXPECT_FALSE(je_encode_line(src.pixels.data(), e));
        je_deinit(e);
        delete e;
        bfs_close(f);
    }
}

TEST_F(jpeg_encoder_test, failed_writes_are_reported)
{
    // Every write to this device fails once the stream's buffer is written
    // out, in the middle of the image data.
    const bfs_handle f = bfs_open("/dev/full", "wb");
    ASSERT_NE(f, 0);
    jpeg_encoder *e = new jpeg_encoder;
    je_clear(e);
    je_params p = params_for(100, 1, false);
    const test_image src = test_picture(512, 256, 3, 3);
    ASSERT_TRUE(je_init(f, 512, 256, 3, &p, e));
    bool ok = true;
    int32_t y = 0;
    for (; ok && y < 256; y++)
        ok = je_encode_line(&src.pixels[(size_t)y * 1536], e);
    if (ok) ok = je_encode_line(nullptr, e);
    EXPECT_FALSE(ok);
    // A call that fails on row k leaves y at k + 1, so a value below 256 means the failure was
    // reported before the last row and not just by the ending call.
    EXPECT_LT(y, 256);
    // The failure is remembered in the encoder, so the calls after it fail as well.
    EXPECT_FALSE(e->writes_ok);
    EXPECT_FALSE(je_encode_line(src.pixels.data(), e));
    EXPECT_FALSE(je_encode_line(nullptr, e));
    je_deinit(e);
    delete e;
    bfs_close(f);
}

TEST_F(jpeg_encoder_test, forward_dct_of_flat_blocks)
{
    for (int v : {255, 0, 128}) {
        int32_t s[64];
        for (int i = 0; i < 64; i++)
            s[i] = v - 128;
        je_fdct(s);
        // The DC term is the sum of the 64 samples divided by 8: for 255 that is 64 * 127 / 8 =
        // 1016. Input is already shifted by 128, and je_fdct replaces it with the coefficients.
        EXPECT_EQ(s[0], 8 * (v - 128));
        for (int i = 1; i < 64; i++)
            EXPECT_EQ(s[i], 0);
    }
}

// Quantising multiplies by a reciprocal; for every table value and every
// numerator an 8-bit block can give (a coefficient below 1100 in magnitude,
// plus half the value) the quotient is that of a division.
TEST_F(jpeg_encoder_test, quantisation_divides_exactly)
{
    jpeg_encoder *e = new jpeg_encoder;
    for (int32_t q = 1; q <= 255; q++) {
        int32_t values[64];
        for (int32_t &v : values)
            v = q;
        je_set_quant(0, values, e);
        // The reciprocal is stored as two 16-bit halves. All 64 table values are equal, so any
        // index would do.
        const uint64_t recip = (uint64_t)e->quant_recip_hi[0][5] << 16 | e->quant_recip_lo[0][5];
        // The reciprocal must not be rounded down: for q = 3, 349525 * 3 >> 20 is 0, while 349526
        // * 3 >> 20 gives the right 1.
        for (uint64_t n = 0; n < 4096; n++)
            ASSERT_EQ((n * recip) >> 20, n / (uint64_t)q) << n << " / " << q;
        // A flat block's only coefficient is eight times its sample, so the
        // whole block path divides it, halves rounding away from zero.
        for (int32_t sample = -128; sample < 128; sample++) {
            alignas(16) int16_t block[64];
            int16_t out[64];
            for (int16_t &b : block)
                b = (int16_t)sample;
            je_fdct_quantize(block, 0, e, out);
            const int32_t dc = 8 * sample, a = dc < 0 ? -dc : dc;
            // The magnitude is rounded first and the sign put back afterwards. Sample -1 with q =
            // 16 gives dc = -8 and (8 + 8) / 16 = 1, so -1; adding half to the signed value would
            // give 0.
            ASSERT_EQ(out[0], (dc < 0 ? -1 : 1) * ((a + q / 2) / q)) << sample << " / " << q;
            for (int i = 1; i < 64; i++)
                ASSERT_EQ(out[i], 0);
        }
    }
    delete e;
}

// The block path gives the numbers of the plain transform followed by
// division, for noise, for blocks of the extreme samples (the largest
// coefficients), for smooth ramps and for sharp edges, with fine and coarse
// tables.
TEST_F(jpeg_encoder_test, block_path_matches_transform_and_division)
{
    jpeg_encoder *e = new jpeg_encoder;
    uint32_t seed = 5;
    // A fixed seed makes every run the same. The low 8 bits are dropped because they repeat with
    // short periods in a generator of this kind.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    alignas(16) int16_t previous[64] = {};
    for (int32_t round = 0; round < 4000; round++) {
        int32_t values[64];
        // Tables cycle with period 4 and block kinds with period 5, so every 20 rounds each kind
        // of block meets each kind of table.
        for (int32_t &v : values)
            v = round % 4 == 0 ? 1 : round % 4 == 1 ? (int32_t)(next() % 255) + 1
                                                    : (int32_t)(next() % 40) + 1;
        je_set_quant(1, values, e);
        alignas(16) int16_t block[64];
        int32_t plain[64];
        const int32_t kind = round % 5;
        for (int i = 0; i < 64; i++) {
            const int32_t r = i / 8, c = i % 8;
            int32_t v = 0;
            if (kind == 0) v = (int32_t)(next() % 256) - 128;
            if (kind == 1) v = next() & 1 ? 127 : -128;
            // A checkerboard of extreme samples puts its energy into the highest frequencies.
            if (kind == 2) v = ((r + c) & 1) ? 127 : -128;
            if (kind == 3) v = (r * 37 + c * 11 + round) % 256 - 128;
            // The vertical edge moves through columns 1 to 7 with the round while the horizontal
            // one stays above row 3, giving four quadrants of opposite extremes.
            if (kind == 4) v = (c < 1 + round % 7) == (r < 3) ? 127 : -128;
            block[i] = (int16_t)v;
            plain[i] = v;
        }
        int16_t out[64];
        je_fdct_quantize(block, 1, e, out);
        // Two at a time, each block gives the same numbers as alone.
        int16_t pair[2][64], previous_out[64];
        je_fdct_quantize(previous, 1, e, previous_out);
        // The partner is the block of the round before, so its content normally differs and
        // swapped or mixed results would show.
        je_fdct_quantize_pair(block, previous, 1, e, pair[0], pair[1]);
        ASSERT_EQ(std::memcmp(pair[0], out, sizeof out), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(pair[1], previous_out, sizeof out), 0) << "round " << round;
        std::memcpy(previous, block, sizeof block);
        je_fdct(plain);
        for (int i = 0; i < 64; i++) {
            // Table values are given in zigzag order but coefficients come out row by row, so the
            // divisor of position i is the entry k with g_ZAG[k] == i; entry 2, for example,
            // belongs to position 8.
            int32_t q = 0;
            for (int k = 0; k < 64; k++)
                if (g_ZAG[k] == i) q = values[k];
            const int32_t a = plain[i] < 0 ? -plain[i] : plain[i];
            // This bound keeps the numerator at 1099 + 127 = 1226 at most, well inside the 0 to
            // 4095 range that quantisation_divides_exactly covers.
            ASSERT_LT(a, 1100);
            ASSERT_EQ(out[i], (plain[i] < 0 ? -1 : 1) * ((a + q / 2) / q))
                << "round " << round << " position " << i;
        }
    }
    delete e;
}

TEST_F(jpeg_encoder_test, make_codes_of_the_dc_luminance_table)
{
    // bits[n] is the number of codes of length n; entry 0 is not a length. The symbols take codes
    // in the order of vals.
    const uint8_t bits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    uint8_t vals[256] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint32_t codes[256];
    uint8_t sizes[256];
    je_make_codes(codes, sizes, bits, vals);
    EXPECT_EQ(sizes[0], 2);
    EXPECT_EQ(codes[0], 0u);
    EXPECT_EQ(sizes[1], 3);
    // Each longer length starts at (last code + 1) << 1. Symbol 0 has the 2-bit code 0, so the
    // 3-bit codes run from 2 to 6 and the 4-bit one is 14; doubling on in this way reaches 0x1FE
    // at 9 bits.
    EXPECT_EQ(codes[1], 2u);
    EXPECT_EQ(sizes[6], 4);
    EXPECT_EQ(codes[6], 14u);
    EXPECT_EQ(sizes[11], 9);
    EXPECT_EQ(codes[11], 0x1FEu);
    // Size 0 marks a symbol that has no code.
    EXPECT_EQ(sizes[12], 0);
}

TEST_F(jpeg_encoder_test, optimised_tables)
{
    jpeg_encoder *e = new jpeg_encoder;
    std::memset(e->huff_counts, 0, sizeof e->huff_counts);
    // No symbol used: an empty table.
    je_optimize_table(0, 12, e);
    for (int i = 1; i <= 16; i++)
        EXPECT_EQ(e->huff_bits[0][i], 0);
    // One symbol: one 1-bit code.
    e->huff_counts[0][5] = 9;
    je_optimize_table(0, 12, e);
    // The code is a single 0 bit; its counterpart 1 stays unused, being the reserved all-ones
    // code.
    EXPECT_EQ(e->huff_bits[0][1], 1);
    EXPECT_EQ(e->huff_vals[0][0], 5);
    // Equal counts list the higher symbol first.
    e->huff_counts[0][2] = 9;
    // Symbol 5 still has its count of 9 here, so je_optimize_table has to leave huff_counts as it
    // found them.
    je_optimize_table(0, 12, e);
    EXPECT_EQ(e->huff_vals[0][0], 5);
    EXPECT_EQ(e->huff_vals[0][1], 2);
    // Counts growing like Fibonacci numbers would need codes far longer than
    // 16 bits; the lengths are limited and still form a complete code but
    // for the reserved all-ones code.
    uint32_t a = 1, b = 1;
    for (int x = 0; x < 40; x++) {
        e->huff_counts[2][x] = a;
        const uint32_t t = a + b;
        a = b;
        b = t;
    }
    je_optimize_table(2, 256, e);
    uint32_t total = 0, n = 0;
    for (int i = 1; i <= 16; i++) {
        // A code of length i takes up 2^(16 - i) of the 65536 possible 16-bit patterns. A sum of
        // 65535 therefore leaves exactly one 16-bit pattern free.
        total += (uint32_t)e->huff_bits[2][i] << (16 - i);
        n += e->huff_bits[2][i];
    }
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(total, 65535u);
    // Symbol 39 has the largest count, so it comes first, among the shortest codes.
    EXPECT_EQ(e->huff_vals[2][0], 39);
    delete e;
}

TEST_F(jpeg_encoder_test, byte_stuffing_and_padding)
{
    jpeg_encoder *e = new jpeg_encoder;
    // The output state is set by hand in place of je_init, so no headers precede the bits and
    // buffer offsets start at 0.
    e->out_next = e->out_buf;
    e->out_left = JE_OUT_BUF_SIZE;
    e->bit_buffer = 0;
    e->bit_count = 0;
    e->writes_ok = true;
    je_write_bits(0xFF, 8, e);
    je_write_bits(0x5, 3, e);
    // out_left counts free bytes, so the difference is what was written: 0xFF and the zero stuffed
    // after it, without which a decoder would take 0xFF for the start of a marker. The three bits
    // 101 are still pending.
    EXPECT_EQ(JE_OUT_BUF_SIZE - e->out_left, 2u);
    EXPECT_EQ(e->out_buf[0], 0xFF);
    EXPECT_EQ(e->out_buf[1], 0x00);
    // The last partial byte is completed with 1-bits.
    je_write_bits(0x7F, 7, e);
    EXPECT_EQ(JE_OUT_BUF_SIZE - e->out_left, 3u);
    // The pending 101 and five of the ones make 10111111. Seven ones are enough to finish any
    // partial byte; the two left over stay in the bit buffer and are not output.
    EXPECT_EQ(e->out_buf[2], 0xBF);
    EXPECT_EQ(e->bit_count, 2u);
    delete e;
}

} // namespace
