// JPEG load and save: pixel formats, colour callbacks, names and handles,
// failures, and loads on several threads at once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "lib_jpeg/jpeg_encoder.h"
#include "media/jpeg_file.h"
#include "tests/lib_jpeg/jpeg_test_util.h"

namespace {

class jpeg_file_test : public file_layer_test {
  protected:
    std::vector<uint32_t> pixels(int32_t w, int32_t h)
    {
        const test_image img = test_picture(w, h, 3, 5);
        std::vector<uint32_t> p((size_t)w * h);
        for (size_t i = 0; i < p.size(); i++)
            p[i] = img.pixels[3 * i] | img.pixels[3 * i + 1] << 8 | img.pixels[3 * i + 2] << 16;
        return p;
    }
    std::string save(int32_t w, int32_t h, int32_t subsampling, bool two_pass = false,
                     int32_t quality = 90)
    {
        const std::vector<uint32_t> p = pixels(w, h);
        jpeg_save_params params;
        save_jpeg_init_params(&params);
        params.subsampling = subsampling;
        params.two_pass = two_pass ? 1 : 0;
        params.quality = quality;
        const std::string path = work.file("s.jpg");
        EXPECT_EQ(save_jpeg(path.c_str(), 0, w, h, p.data(), &params), 0);
        return path;
    }
};

TEST_F(jpeg_file_test, default_save_params)
{
    jpeg_save_params p;
    save_jpeg_init_params(&p);
    EXPECT_EQ(p.quality, 85);
    EXPECT_EQ(p.subsampling, 3);
    EXPECT_EQ(p.two_pass, 0);
    EXPECT_EQ(p.pixel_format, JPEG_PIXELS_32);
}

TEST_F(jpeg_file_test, colour_callbacks)
{
    struct c {
        uint32_t pixel;
        uint8_t y, cb, cr;
    };
    const c cases[] = {
        {0xFFFFFF, 255, 128, 128}, {0x000000, 0, 128, 128}, {0xFF0000, 29, 255, 107},
        {0x0000FF, 76, 85, 255},   {0x00FF00, 150, 44, 21},
    };
    for (const c &k : cases) {
        uint8_t ycc[3], y;
        save_jpeg_rgb_to_ycc(ycc, &k.pixel, 1);
        save_jpeg_rgb_to_y(&y, &k.pixel, 1);
        EXPECT_EQ(ycc[0], k.y) << std::hex << k.pixel;
        EXPECT_EQ(ycc[1], k.cb) << std::hex << k.pixel;
        EXPECT_EQ(ycc[2], k.cr) << std::hex << k.pixel;
        EXPECT_EQ(y, k.y);
    }
    // Every colour, whatever its top byte, in rows whose lengths end inside
    // a piece, gives the fixed-point sums rounded, in both forms.
    std::vector<uint32_t> row(4099);
    std::vector<uint8_t> t(3 * row.size()), py(row.size()), pcb(row.size()), pcr(row.size());
    for (uint32_t first = 0; first < (1u << 24); first += (uint32_t)row.size()) {
        const int32_t n = (int32_t)std::min<uint32_t>((uint32_t)row.size(), (1u << 24) - first);
        for (int32_t i = 0; i < n; i++)
            row[i] = (first + (uint32_t)i) | ((first + (uint32_t)i) * 2654435761u & 0xFF000000u);
        save_jpeg_rgb_to_ycc(t.data(), row.data(), n);
        save_jpeg_rgb_to_ycc_planes(py.data(), pcb.data(), pcr.data(), row.data(), n);
        for (int32_t i = 0; i < n; i++) {
            const int32_t r = (int32_t)(row[i] & 255), g = (int32_t)(row[i] >> 8 & 255),
                          b = (int32_t)(row[i] >> 16 & 255);
            const int32_t yv = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
            const int32_t cbv = std::min(255, ((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128);
            const int32_t crv = std::min(255, ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128);
            const bool same = t[3 * i] == yv && t[3 * i + 1] == cbv && t[3 * i + 2] == crv &&
                              py[i] == yv && pcb[i] == cbv && pcr[i] == crv;
            ASSERT_TRUE(same) << std::hex << row[i];
        }
    }
    // The row form gives the same values as the triples, over a whole piece
    // of 64 pixels and a short one.
    const std::vector<uint32_t> px = pixels(150, 1);
    std::vector<uint8_t> triples(3 * px.size()), y(px.size()), cb(px.size()), cr(px.size());
    save_jpeg_rgb_to_ycc(triples.data(), px.data(), (int32_t)px.size());
    save_jpeg_rgb_to_ycc_planes(y.data(), cb.data(), cr.data(), px.data(), (int32_t)px.size());
    for (size_t i = 0; i < px.size(); i++) {
        ASSERT_EQ(y[i], triples[3 * i]) << i;
        ASSERT_EQ(cb[i], triples[3 * i + 1]) << i;
        ASSERT_EQ(cr[i], triples[3 * i + 2]) << i;
    }
}

// The save path hands the encoder rows of Y, Cb and Cr; an encoder given
// triples instead parts them itself and pads the rows the same way, so the
// files are the same bytes at every subsampling and at widths that end
// inside an MCU.
TEST_F(jpeg_file_test, rows_and_triples_give_the_same_file)
{
    struct c {
        int32_t w, h, subsampling;
    };
    const c cases[] = {{37, 21, 1}, {37, 21, 2}, {37, 21, 3}, {64, 16, 3}, {1, 1, 3}};
    for (const c &k : cases) {
        const std::vector<uint32_t> px = pixels(k.w, k.h);
        // In-memory files live in engine blocks.
        const uint64_t capacity = 1 << 16;
        uint8_t *rows = static_cast<uint8_t *>(bmem_new(capacity, "test"));
        uint8_t *triples = static_cast<uint8_t *>(bmem_new(capacity, "test"));
        jpeg_save_params params;
        save_jpeg_init_params(&params);
        params.subsampling = k.subsampling;
        const bfs_handle g = bfs_open_in_memory(rows, capacity);
        ASSERT_EQ(save_jpeg(nullptr, g, k.w, k.h, px.data(), &params), 0);
        const int64_t rows_size = bfs_tell(g);
        bfs_close(g);

        je_params p;
        je_params_init(&p);
        p.quality = params.quality;
        p.subsampling = k.subsampling;
        p.to_ycc = [](uint8_t *out, const void *src, int32_t count) {
            save_jpeg_rgb_to_ycc(out, static_cast<const uint32_t *>(src), count);
        };
        const bfs_handle f = bfs_open_in_memory(triples, capacity);
        jpeg_encoder e;
        je_clear(&e);
        bool ok = je_init(f, k.w, k.h, 3, &p, &e);
        for (int32_t y = 0; ok && y < k.h; y++)
            ok = je_encode_line(px.data() + (size_t)y * k.w, &e);
        if (ok) ok = je_encode_line(nullptr, &e);
        const int64_t triples_size = bfs_tell(f);
        je_deinit(&e);
        bfs_close(f);
        const bool same = rows_size == triples_size &&
                          std::memcmp(rows, triples, (size_t)rows_size) == 0;
        bmem_free(rows);
        bmem_free(triples);
        EXPECT_TRUE(ok) << k.w << "x" << k.h << " " << k.subsampling;
        EXPECT_GT(rows_size, 0);
        EXPECT_TRUE(same) << k.w << "x" << k.h << " " << k.subsampling;
    }
}

// Saved files keep their exact bytes: the encoder's faster paths must code
// every block as before. Each group of subsampling and mode encodes three
// kinds of picture (photograph-like, full-range noise, and saturated 8x8
// tiles whose coefficients reach the largest magnitudes and whose codes
// often make 0xFF bytes) at sizes that end inside an MCU and at qualities
// from 1 to 100, and compares one digest of all the files with the one the
// encoder has always given.
TEST_F(jpeg_file_test, saved_files_keep_their_bytes)
{
    struct group {
        int32_t subsampling;
        bool two_pass;
        uint64_t digest;
    };
    const group groups[] = {
        {0, false, 0x7afd7144eced3fabull}, {0, true, 0x1b46f40f7622764dull},
        {1, false, 0x967bd25c4e521a32ull}, {1, true, 0x7fa328c869408280ull},
        {2, false, 0xa2e5a8da434a5ebdull}, {2, true, 0x74a9554184a08c1eull},
        {3, false, 0xfb0ff82ad0d1ede6ull}, {3, true, 0xbc92b893cb9afaa8ull},
    };
    const int32_t sizes[][2] = {{1, 1}, {7, 9}, {16, 16}, {17, 33}, {64, 48}, {101, 37}};
    const int32_t qualities[] = {1, 10, 50, 75, 90, 95, 100};
    const uint64_t capacity = 1 << 17;
    uint8_t *block = static_cast<uint8_t *>(bmem_new(capacity, "test"));
    for (const group &g : groups) {
        uint64_t digest = 0xcbf29ce484222325ull;
        for (int32_t kind = 0; kind < 3; kind++)
            for (const auto &size : sizes) {
                const int32_t w = size[0], h = size[1];
                std::vector<uint32_t> px = pixels(w, h);
                uint32_t seed = 11u + (uint32_t)kind;
                for (int32_t y = 0; y < h && kind > 0; y++)
                    for (int32_t x = 0; x < w; x++) {
                        seed = seed * 1103515245u + 12345u;
                        // Each channel of a tile is 0 or 255.
                        const uint32_t t = (uint32_t)((x / 8) * 7 + (y / 8) * 13) * 2654435761u;
                        const uint32_t tile = ((t >> 29) & 1) * 0xFF | ((t >> 30) & 1) * 0xFF00 |
                                              (t >> 31) * 0xFF0000;
                        px[(size_t)y * w + x] = kind == 1 ? (seed >> 8) & 0xFFFFFF : tile;
                    }
                for (int32_t quality : qualities) {
                    jpeg_save_params params;
                    save_jpeg_init_params(&params);
                    params.subsampling = g.subsampling;
                    params.two_pass = g.two_pass ? 1 : 0;
                    params.quality = quality;
                    const bfs_handle f = bfs_open_in_memory(block, capacity);
                    ASSERT_EQ(save_jpeg(nullptr, f, w, h, px.data(), &params), 0);
                    const int64_t n = bfs_tell(f);
                    bfs_close(f);
                    for (int64_t i = 0; i < n; i++)
                        digest = (digest ^ block[i]) * 0x100000001b3ull;
                }
            }
        std::printf("subsampling %d two_pass %d digest 0x%016llx\n", g.subsampling, g.two_pass,
                    (unsigned long long)digest);
        EXPECT_EQ(digest, g.digest) << g.subsampling << " " << g.two_pass;
    }
    bmem_free(block);
}

// The three pixel formats of one colour file agree with each other and with
// the decoder's own lines.
TEST_F(jpeg_file_test, pixel_formats_of_a_colour_file)
{
    const std::string path = save(37, 21, 3);
    test_image lines;
    ASSERT_EQ(test_decode(path, &lines), 0);
    int32_t w = 0, h = 0, comps = 0;
    uint8_t *grey = static_cast<uint8_t *>(load_jpeg(path.c_str(), 0, &w, &h, &comps, 0));
    uint8_t *rgb = static_cast<uint8_t *>(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 1));
    uint32_t *px =
        static_cast<uint32_t *>(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 2));
    ASSERT_TRUE(grey && rgb && px);
    EXPECT_EQ(w, 37);
    EXPECT_EQ(h, 21);
    EXPECT_EQ(comps, 3);
    EXPECT_EQ(bmem_get_size(px), 37u * 21 * 4);
    EXPECT_EQ(std::string(bmem_get_name(px)), "load_jpeg");
    for (size_t i = 0; i < (size_t)w * h; i++) {
        const uint8_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        ASSERT_EQ(r, lines.pixels[3 * i]);
        ASSERT_EQ(g, lines.pixels[3 * i + 1]);
        ASSERT_EQ(b, lines.pixels[3 * i + 2]);
        ASSERT_EQ(px[i], r | g << 8 | b << 16);
        ASSERT_EQ(grey[i], (19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    }
    bmem_free(grey);
    bmem_free(rgb);
    bmem_free(px);
}

TEST_F(jpeg_file_test, grey_file_in_every_format)
{
    // Subsampling 0 (or any value but 1..3) saves a grey image.
    const std::string path = save(20, 10, 0);
    test_image lines;
    ASSERT_EQ(test_decode(path, &lines), 0);
    EXPECT_EQ(lines.comps, 1);
    int32_t comps = 0;
    uint8_t *grey = static_cast<uint8_t *>(load_jpeg(path.c_str(), 0, nullptr, nullptr, &comps, 0));
    uint8_t *rgb = static_cast<uint8_t *>(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 1));
    uint32_t *px =
        static_cast<uint32_t *>(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 2));
    ASSERT_TRUE(grey && rgb && px);
    EXPECT_EQ(comps, 1);
    for (size_t i = 0; i < 200; i++) {
        ASSERT_EQ(grey[i], lines.pixels[i]);
        ASSERT_EQ(rgb[3 * i], grey[i]);
        ASSERT_EQ(rgb[3 * i + 2], grey[i]);
        ASSERT_EQ(px[i], grey[i] * 0x010101u);
    }
    bmem_free(grey);
    bmem_free(rgb);
    bmem_free(px);
    const std::string p7 = save(20, 10, 7);
    test_image other;
    ASSERT_EQ(test_decode(p7, &other), 0);
    EXPECT_EQ(other.comps, 1);
}

TEST_F(jpeg_file_test, saved_files_pass_the_references)
{
    for (int32_t sub : {0, 1, 2, 3}) {
        for (bool two : {false, true}) {
            const std::string path = save(53, 41, sub, two, 75);
            EXPECT_TRUE(test_run("jpeginfo -c " + path + " >/dev/null")) << sub << two;
            const std::string err = work.file("err.txt");
            EXPECT_TRUE(test_run("djpeg -outfile /dev/null " + path + " 2>" + err));
            EXPECT_EQ(test_read_file(err), "");
        }
    }
}

TEST_F(jpeg_file_test, handle_left_open_name_closed)
{
    const std::string path = save(16, 16, 1);
    const bfs_handle f = bfs_open(path.c_str(), "rb");
    void *p = load_jpeg(nullptr, f, nullptr, nullptr, nullptr, 2);
    ASSERT_NE(p, nullptr);
    bmem_free(p);
    // The caller's handle is still open: it can be read again from the start.
    bfs_rewind(f);
    EXPECT_EQ(bfs_getc(f), 0xFF);
    bfs_close(f);
    // Saving to an open handle leaves it open as well.
    const std::string out = work.file("h.jpg");
    const bfs_handle g = bfs_open(out.c_str(), "wb");
    const std::vector<uint32_t> px = pixels(16, 16);
    jpeg_save_params params;
    save_jpeg_init_params(&params);
    EXPECT_EQ(save_jpeg(nullptr, g, 16, 16, px.data(), &params), 0);
    EXPECT_EQ(bfs_putc(0, g), 0);
    bfs_close(g);
    EXPECT_EQ(load_jpeg(nullptr, 0, nullptr, nullptr, nullptr, 2), nullptr);
    EXPECT_EQ(save_jpeg(nullptr, 0, 16, 16, px.data(), &params), -1);
}

TEST_F(jpeg_file_test, failures)
{
    const std::string junk = work.file("junk.jpg");
    test_write_file(junk, std::string(500, 'j'));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_jpeg(junk.c_str(), 0, nullptr, nullptr, nullptr, 2), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("JPEG loading: jd_init() error -239"),
              std::string::npos);
    // The header is read before the failure, and the outputs are written.
    test_jpeg_parts parts;
    ASSERT_TRUE(test_split_jpeg(test_cjpeg(work.path, 30, 20, 3, ""), &parts));
    parts.segments.erase(parts.segments.begin() + test_find_segment(parts, 0xDA));
    parts.rest = "\xFF\xD9";
    test_write_file(junk, test_join_jpeg(parts));
    int32_t w = 0, h = 0, c = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_jpeg(junk.c_str(), 0, &w, &h, &c, 2), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "JPEG loading: jd_begin_decoding() error -240"),
              std::string::npos);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 20);
    EXPECT_EQ(c, 3);
    // A progressive file whose data end before its last scan header.
    const std::string prog = test_cjpeg(work.path, 30, 20, 3, "-progressive");
    test_write_file(junk, prog.substr(0, prog.rfind("\xFF\xDA")));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_jpeg(junk.c_str(), 0, nullptr, nullptr, nullptr, 2), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "JPEG loading: jd_begin_decoding() error -223"),
              std::string::npos);
    const std::vector<uint32_t> px = pixels(4, 4);
    jpeg_save_params params;
    save_jpeg_init_params(&params);
    EXPECT_EQ(save_jpeg(work.file("no/such/dir.jpg").c_str(), 0, 4, 4, px.data(), &params), -1);
    params.quality = 0;
    EXPECT_EQ(save_jpeg(work.file("q0.jpg").c_str(), 0, 4, 4, px.data(), &params), -1);
    params.quality = 85;
    params.pixel_format = JPEG_PIXELS_GREY;
    EXPECT_EQ(save_jpeg(work.file("grey.jpg").c_str(), 0, 4, 4, px.data(), &params), -1);
}

// A few hundred bytes of file may claim a frame of 16384 x 16384 pixels:
// the load is refused before anything of that size is allocated, with a
// line naming the limit. Both limits are profile keys: the decoder's pixel
// count ("jpeg_max_mpixels") and the bytes of one load ("max_load_mb").
TEST_F(jpeg_file_test, frames_beyond_the_limits_are_refused_before_allocating)
{
    const std::string path = work.file("big.jpg");
    for (const char *args : {"", "-progressive"}) {
        test_jpeg_parts parts;
        ASSERT_TRUE(test_split_jpeg(test_cjpeg(work.path, 40, 24, 3, args), &parts));
        int i = test_find_segment(parts, 0xC0);
        if (i < 0) i = test_find_segment(parts, 0xC2);
        ASSERT_GE(i, 0);
        parts.segments[(size_t)i].second.replace(1, 4, std::string("\x40\x00\x40\x00", 4));
        test_write_file(path, test_join_jpeg(parts));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 2), nullptr);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                      "JPEG loading: 16384 x 16384 pixels is more than the decoder's limit of "
                      "67108864 pixels"),
                  std::string::npos)
            << args;
    }

    // 1000 x 300 pixels of four bytes are more than a load limit of 1 MiB.
    test_write_file(path, test_cjpeg(work.path, 1000, 300, 3, ""));
    profile_new(nullptr);
    profile_set_int_value("max_load_mb", 1, nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 2), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("big.jpg: 1200000 bytes is more than the load limit of 1048576 bytes"),
              std::string::npos)
        << out;
    profile_set_int_value("max_load_mb", 2, nullptr);
    void *p = load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 2);
    EXPECT_NE(p, nullptr);
    bmem_free(p);
    profile_close(nullptr);
}

// Each call keeps its decoder on its own stack, so loads on several threads
// at once give what one load gives.
TEST_F(jpeg_file_test, loads_on_several_threads)
{
    const std::string path = save(96, 64, 3);
    const std::string prog = work.file("p.jpg");
    ASSERT_TRUE(test_run("jpegtran -progressive -outfile " + prog + " " + path));
    uint32_t *ref =
        static_cast<uint32_t *>(load_jpeg(path.c_str(), 0, nullptr, nullptr, nullptr, 2));
    ASSERT_NE(ref, nullptr);
    const std::string ref_bytes(reinterpret_cast<const char *>(ref), 96 * 64 * 4);
    bmem_free(ref);
    bool same[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                void *p = load_jpeg((t & 1 ? prog : path).c_str(), 0, nullptr, nullptr, nullptr, 2);
                if (!p || std::string(static_cast<const char *>(p), 96 * 64 * 4) != ref_bytes)
                    same[t] = false;
                bmem_free(p);
            }
        });
    for (auto &th : threads)
        th.join();
    for (bool s : same)
        EXPECT_TRUE(s);
}

} // namespace
