// PNG files: every colour type and sample depth made with libpng, real
// images from Debian packages against libpng's own expansion, transparency
// as alpha container or key colour, writing checked by pngcheck, and
// damaged files.
#include <csetjmp>
#include <dirent.h>
#include <png.h>

#include "tests/media/media_fixture.h"

namespace {

// The tests create it with empty braces, so vectors start empty and flags false, which write_png
// takes as no palette and no transparency. trans counts only when trans_color is set; trans_alpha
// may be shorter than the palette.
struct png_spec {
    uint32_t width, height;
    int color_type, bit_depth;
    bool interlace;
    std::vector<uint8_t> bytes; // packed rows as the file holds them
    std::vector<png_color> palette;
    std::vector<uint8_t> trans_alpha;
    bool trans_color;
    png_color_16 trans;
};

// Writes through libpng directly, so the files do not depend on the project's own writer. False
// means that the file could not be opened or libpng reported an error.
bool write_png(const std::string &file, const png_spec &s)
{
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where the structures and the file are
    // released.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), (int)s.palette.size());
    if (!s.trans_alpha.empty())
        png_set_tRNS(png, info, s.trans_alpha.data(), (int)s.trans_alpha.size(), nullptr);
    // A transparent colour is given in the samples of the file's own depth, without a table of
    // alphas.
    if (s.trans_color) png_set_tRNS(png, info, nullptr, 0, &s.trans);
    png_write_info(png, info);
    // Each row starts on a byte of its own, so bytes must hold height rows of equal length.
    const size_t rowbytes = s.bytes.size() / s.height;
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; y++)
        rows[y] = const_cast<png_bytep>(s.bytes.data() + y * rowbytes);
    // Takes the whole image at once and makes the interlace passes itself, so callers pass plain
    // rows for both kinds.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

// libpng's own expansion of a file into 8-bit RGBA rows, the reference.
bool reference_rgba(const std::string &file, uint32_t *w, uint32_t *h, std::vector<uint8_t> *rgba)
{
    FILE *f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // An error in the calls below returns here, and the file then counts as having no reference.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    // The transforms turn palettes, short grey samples and transparent colours into 8-bit
    // channels, scale 16-bit samples down and spread grey over red, green and blue.
    png_read_png(png, info,
                 PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_SCALE_16 | PNG_TRANSFORM_GRAY_TO_RGB,
                 nullptr);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    // Three channels without transparency, four with it.
    const int channels = png_get_channels(png, info);
    png_bytepp rows = png_get_rows(png, info);
    // Filled with 255 first, so the fourth byte stays opaque for images that have only three
    // channels.
    rgba->assign((size_t)*w * *h * 4, 255);
    for (uint32_t y = 0; y < *h; y++)
        for (uint32_t x = 0; x < *w; x++)
            for (int c = 0; c < channels; c++)
                (*rgba)[((size_t)y * *w + x) * 4 + c] = rows[y][x * channels + c];
    // The rows belong to the info structure and go with it, so they are copied out before this
    // call.
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

using Png = MediaTest;

// Compares a loaded container with the reference: colours everywhere, and
// transparency through the alpha container or the key colour.
void expect_matches_reference(vel_vm *vm, int32_t n, const std::string &file)
{
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> ref;
    // A failed ASSERT leaves only this function; the calling test carries on with its next step.
    ASSERT_TRUE(reference_rgba(file, &w, &h, &ref)) << file;
    const vel_vm_container *c = vel_vm_get_container(n, vm);
    ASSERT_EQ(c->type, VEL_INT32) << file;
    ASSERT_EQ((uint32_t)c->xsize, w) << file;
    ASSERT_EQ((uint32_t)c->ysize, h) << file;
    const uint32_t *px = static_cast<const uint32_t *>(c->data);
    const uint8_t *alpha = static_cast<const uint8_t *>(vel_vm_get_container_alpha_data(n, vm));
    const bool key = (c->flags & CFLAG_KEY) != 0;
    // Counting stops at five, so a wholly wrong image costs one message instead of one for each
    // pixel.
    int bad = 0;
    for (size_t k = 0; k < (size_t)w * h && bad < 5; k++) {
        const uint8_t *r = &ref[k * 4];
        // Red lies in the lowest byte: 200, 100, 50 becomes 0x3264C8.
        const uint32_t want = r[0] | r[1] << 8 | r[2] << 16;
        if (alpha) {
            if (px[k] != want || alpha[k] != r[3]) bad++;
        } else if (key && px[k] == c->key) {
            // A pixel of the key colour need only be non-opaque in the reference. Its colour is
            // not compared, because the reader may have replaced it to keep the key unique.
            if (r[3] == 255) bad++;
        } else {
            // With a key colour or without transparency, the remaining pixels must be opaque and
            // have the exact colour.
            if (px[k] != want || r[3] != 255) bad++;
        }
    }
    EXPECT_EQ(bad, 0) << file;
}

TEST_F(Png, EveryColourTypeAndDepth)
{
    // 5 x 3 images whose sample k is derived from k, in each layout.
    struct layout {
        const char *what;
        int color_type, bit_depth, channels;
        bool interlace;
    } layouts[] = {
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, 1, false},
        {"grey 2", PNG_COLOR_TYPE_GRAY, 2, 1, false},
        {"grey 4", PNG_COLOR_TYPE_GRAY, 4, 1, true},
        {"grey 8", PNG_COLOR_TYPE_GRAY, 8, 1, false},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, 1, false},
        {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, false},
        {"grey alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, true},
        {"rgb 8", PNG_COLOR_TYPE_RGB, 8, 3, false},
        {"rgb 8 interlaced", PNG_COLOR_TYPE_RGB, 8, 3, true},
        {"rgb 16", PNG_COLOR_TYPE_RGB, 16, 3, false},
        {"rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, true},
        {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, false},
        {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, 1, false},
        {"palette 2", PNG_COLOR_TYPE_PALETTE, 2, 1, true},
        {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, 1, false},
        {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, 1, false},
    };
    int k = 0;
    for (const layout &l : layouts) {
        png_spec s{};
        s.width = 5;
        s.height = 3;
        s.color_type = l.color_type;
        s.bit_depth = l.bit_depth;
        s.interlace = l.interlace;
        // The largest sample value, cut to 8 bits: 1 for one bit, 15 for four, and 255 for both
        // eight and sixteen.
        const uint32_t max = (1u << std::min(l.bit_depth, 8)) - 1;
        // The palette gets an entry for every index the depth can express, so none of the samples
        // points past it.
        if (l.color_type == PNG_COLOR_TYPE_PALETTE)
            for (uint32_t i = 0; i <= max; i++)
                s.palette.push_back(
                    png_color{(png_byte)(i * 17), (png_byte)(255 - i * 3), (png_byte)(i * 101)});
        const int bits_per_pixel = l.bit_depth * l.channels;
        // Rounded up to whole bytes: five pixels of 2 bits are 10 bits and take 2 bytes; five of
        // 64 bits take 40.
        const size_t rowbytes = (size_t)(s.width * bits_per_pixel + 7) / 8;
        s.bytes.assign(rowbytes * s.height, 0);
        for (uint32_t y = 0; y < s.height; y++)
            for (uint32_t x = 0; x < s.width; x++)
                for (int c = 0; c < l.channels; c++) {
                    // The steps differ for column, row and channel, so swapped axes or channels
                    // show up. At depth 4, x = 1 in row 0 gives 8.
                    const uint32_t v = (x * 7 + y * 5 + c * 3 + 1) % (max + 1);
                    const size_t bit = (size_t)(x * l.channels + c) * l.bit_depth;
                    uint8_t *row = &s.bytes[y * rowbytes];
                    if (l.bit_depth == 16) {
                        // v x 257 scales back to exactly v.
                        row[bit / 8] = (uint8_t)v;
                        row[bit / 8 + 1] = (uint8_t)v;
                    } else {
                        // Samples are packed from the high bits down: at depth 2 the second sample
                        // starts at bit 2 and is shifted left by 8 - 2 - 2 = 4. The OR relies on
                        // the buffer starting as zeros.
                        row[bit / 8] |= (uint8_t)(v << (8 - l.bit_depth - bit % 8));
                    }
                }
        const std::string file = path("l" + std::to_string(k++) + ".png");
        ASSERT_TRUE(write_png(file, s)) << l.what;
        const int32_t n = load(file);
        ASSERT_GE(n, 0) << l.what;
        EXPECT_EQ(prop(n, "file_format"), FORMAT_PNG) << l.what;
        // These files have no separate transparency data, so an alpha container must appear
        // exactly for the types with an alpha channel.
        EXPECT_EQ(get(n)->alpha >= 0, (l.color_type & PNG_COLOR_MASK_ALPHA) != 0) << l.what;
        expect_matches_reference(vm, n, file);
    }
}

TEST_F(Png, TransparentColourBecomesTheKeyColour)
{
    png_spec s{};
    s.width = 2;
    s.height = 1;
    s.color_type = PNG_COLOR_TYPE_RGB;
    s.bit_depth = 8;
    // Two pixels, the first of which has the transparent colour set below.
    s.bytes = {200, 100, 50, 1, 2, 3};
    s.trans_color = true;
    s.trans.red = 200;
    s.trans.green = 100;
    s.trans.blue = 50;
    ASSERT_TRUE(write_png(path("k.png"), s));
    const int32_t n = load(path("k.png"));
    ASSERT_GE(n, 0);
    // 200, 100 and 50 are C8, 64 and 32 in hexadecimal, with red in the lowest byte.
    EXPECT_EQ(get(n)->key, 0x003264C8u);
    EXPECT_TRUE(get(n)->flags & CFLAG_KEY);
    EXPECT_EQ(get(n)->alpha, -1);

    // Grey of four bits: the key is the expanded grey.
    png_spec g{};
    g.width = 2;
    g.height = 1;
    g.color_type = PNG_COLOR_TYPE_GRAY;
    g.bit_depth = 4;
    // One byte holds both pixels, the samples 3 and 15.
    g.bytes = {0x3F};
    g.trans_color = true;
    // Given at the file's depth: 3, not the 51 it becomes.
    g.trans.gray = 3;
    ASSERT_TRUE(write_png(path("g.png"), g));
    const int32_t m = load(path("g.png"));
    ASSERT_GE(m, 0);
    EXPECT_EQ(get(m)->key, 51u * 0x010101u);
    // Expanding four bits to eight multiplies by 17, so 3 becomes 51 and 15 becomes 255, white.
    EXPECT_EQ(values<uint32_t>(m), (std::vector<uint32_t>{51u * 0x010101u, 0xFFFFFFu}));
}

// Scaled to eight bits, a sixteen-bit transparent colour would also hide
// its neighbours: it becomes exact alpha instead of a key colour.
TEST_F(Png, SixteenBitTransparentColourBecomesAlpha)
{
    png_spec s{};
    s.width = 2;
    s.height = 1;
    s.color_type = PNG_COLOR_TYPE_RGB;
    s.bit_depth = 16;
    // The pixels differ only in the low byte of red, 0x1234 against 0x1235. At eight bits both
    // have the red 0x12, and a key colour could not tell them apart.
    s.bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x12, 0x35, 0x56, 0x78, 0x9A, 0xBC};
    s.trans_color = true;
    s.trans.red = 0x1234;
    s.trans.green = 0x5678;
    s.trans.blue = 0x9ABC;
    ASSERT_TRUE(write_png(path("t16.png"), s));
    const int32_t n = load(path("t16.png"));
    ASSERT_GE(n, 0);
    EXPECT_FALSE(get(n)->flags & CFLAG_KEY);
    ASSERT_GE(get(n)->alpha, 0);
    // Only the exact match is transparent; its neighbour stays opaque.
    EXPECT_EQ(values<uint8_t>(get(n)->alpha), (std::vector<uint8_t>{0, 255}));
}

TEST_F(Png, PaletteTransparency)
{
    png_spec s{};
    s.width = 6;
    s.height = 1;
    s.color_type = PNG_COLOR_TYPE_PALETTE;
    s.bit_depth = 8;
    // Entries 0, 2 and 5 are all black, and entry 3 is 0x000001, the value next to black.
    s.palette = {{0, 0, 0}, {10, 20, 30}, {0, 0, 0}, {1, 0, 0}, {5, 5, 5}, {0, 0, 0}};
    // Index 9 lies past the palette.
    s.bytes = {0, 1, 5, 3, 4, 9};
    // The table covers entry 0 alone; PNG treats entries past its end as opaque.
    s.trans_alpha = {0};
    ASSERT_TRUE(write_png(path("p1.png"), s));
    const int32_t n = load(path("p1.png"));
    ASSERT_GE(n, 0);
    // Entry 0 shares its colour with entries 2 and 5: it becomes the key 1,
    // the real colour 1 becomes 2, and the others stay black.
    EXPECT_EQ(get(n)->key, 1u);
    EXPECT_TRUE(get(n)->flags & CFLAG_KEY);
    // By index: 0 gives the key 1, 1 gives its own colour, 5 stays black, 3 moves from 1 to 2, 4
    // gives 0x050505, and 9, past the palette, reads as black.
    EXPECT_EQ(values<uint32_t>(n), (std::vector<uint32_t>{1, 0x1E140A, 0, 2, 0x050505, 0}));

    // Alpha for several entries: an alpha container, no key colour.
    s.trans_alpha = {0, 128, 255};
    ASSERT_TRUE(write_png(path("p3.png"), s));
    const int32_t m = load(path("p3.png"));
    ASSERT_GE(m, 0);
    EXPECT_FALSE(get(m)->flags & CFLAG_KEY);
    ASSERT_GE(get(m)->alpha, 0);
    // The pixels use the indexes 0, 1, 5, 3, 4 and 9. The first two take 0 and 128 from the table;
    // the other four lie past its three entries and are opaque.
    EXPECT_EQ(values<uint8_t>(get(m)->alpha), (std::vector<uint8_t>{0, 128, 255, 255, 255, 255}));
    // With an alpha container no colour is given up for a key, so half-transparent pixels keep
    // theirs.
    EXPECT_EQ(values<uint32_t>(m)[1], 0x1E140Au);
    EXPECT_EQ(values<uint32_t>(m)[5], 0u);
}

TEST_F(Png, RealImagesMatchLibpngsExpansion)
{
    std::vector<std::string> files;
    const std::string flags = "/usr/share/flags/countries/16x11/";
    if (DIR *d = opendir(flags.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // The length test comes first because size() - 4 would wrap round for short names such
            // as "." and "..".
            if (name.size() > 4 && name.substr(name.size() - 4) == ".png")
                files.push_back(flags + name);
        }
        closedir(d);
    }
    const std::string py = "/usr/lib/python3.11/test/imghdrdata/python.png";
    if (test_file_exists(py)) files.push_back(py);
    // The images come from the system, so a machine without them skips the test instead of failing
    // it.
    if (files.empty()) GTEST_SKIP() << "no sample images installed";
    for (const std::string &file : files) {
        const int32_t n = load(file);
        ASSERT_GE(n, 0) << file;
        ASSERT_EQ(prop(n, "file_format"), FORMAT_PNG) << file;
        expect_matches_reference(vm, n, file);
        // The alpha container's number is read from the image, so it has to be removed while the
        // image still exists.
        if (get(n)->alpha >= 0) vel_vm_remove_container(get(n)->alpha, vm);
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(Png, SavedFilesReadBackAndPassPngcheck)
{
    const bool pngcheck = test_have("pngcheck");
    // The mask in the loop clears the top byte, for which a PNG has no place; otherwise the pixels
    // could not read back equal.
    std::vector<uint32_t> px(64 * 33);
    for (size_t k = 0; k < px.size(); k++)
        px[k] = (uint32_t)(k * 2654435761u) & 0xFFFFFF;
    // RGB, RGBA, and RGB with a key colour.
    for (int kind = 0; kind < 3; kind++) {
        // A new container for each kind, so that the alpha or key of one does not carry over to
        // the next.
        const int32_t n = make<uint32_t>(64, 33, VEL_INT32, px);
        std::vector<uint8_t> al(64 * 33);
        for (size_t k = 0; k < al.size(); k++)
            al[k] = (uint8_t)(k * 7);
        if (kind == 1) vel_vm_set_container_alpha(n, make<uint8_t>(64, 33, VEL_INT8, al), vm);
        if (kind == 2) vel_vm_set_container_key_color(n, 0x0000FF00, vm);
        const std::string file = path("s" + std::to_string(kind) + ".png");
        ASSERT_EQ(save(n, file, FORMAT_PNG), 0);
        // The check by pngcheck is left out where the tool is missing; reading the file back is
        // tested in either case.
        if (pngcheck) {
            EXPECT_TRUE(test_run("pngcheck -q " + file)) << file;
        }
        const int32_t m = load(file);
        ASSERT_GE(m, 0);
        EXPECT_EQ(values<uint32_t>(m), px);
        if (kind == 1) {
            ASSERT_GE(get(m)->alpha, 0);
            EXPECT_EQ(values<uint8_t>(get(m)->alpha), al);
        } else {
            // A key colour must come back as a key and not grow into an alpha container.
            EXPECT_EQ(get(m)->alpha, -1);
        }
        if (kind == 2) {
            EXPECT_EQ(get(m)->key, 0x0000FF00u);
            EXPECT_TRUE(get(m)->flags & CFLAG_KEY);
        }
    }
}

TEST_F(Png, AlphaContainerOfTheWrongShapeIsRefused)
{
    const int32_t n = make<uint32_t>(4, 2, VEL_INT32, std::vector<uint32_t>(8, 7));
    // The right type but one row instead of two.
    vel_vm_set_container_alpha(n, make<uint8_t>(4, 1, VEL_INT8, std::vector<uint8_t>(4, 1)), vm);
    EXPECT_EQ(save(n, path("a.png"), FORMAT_PNG), -1);
    EXPECT_FALSE(test_file_exists(path("a.png")));
    // Now the size fits but the elements have 16 bits, so the type alone must cause the refusal.
    vel_vm_set_container_alpha(n, make<uint16_t>(4, 2, VEL_INT16, std::vector<uint16_t>(8, 1)), vm);
    EXPECT_EQ(save(n, path("a.png"), FORMAT_PNG), -1);
    EXPECT_NE(log_text().find("PNG saving: the alpha container"), std::string::npos);
}

TEST_F(Png, DamagedFilesLoadAsRawBytes)
{
    // The loop replaces the flat colour with scattered values, which compress badly; the image
    // data is then long enough for half of the file to end inside it.
    std::vector<uint32_t> px(40 * 40, 0x123456);
    for (size_t k = 0; k < px.size(); k++)
        px[k] = (uint32_t)(k * 40503u);
    const int32_t n = make<uint32_t>(40, 40, VEL_INT32, px);
    ASSERT_EQ(save(n, path("ok.png"), FORMAT_PNG), 0);
    const std::string good = test_read_file(path("ok.png"));
    // Cut inside the image data.
    const int32_t a = load_bytes(good.substr(0, good.size() / 2));
    ASSERT_GE(a, 0);
    EXPECT_EQ(prop(a, "file_format"), FORMAT_RAW);
    EXPECT_EQ(get(a)->xsize, (int32_t)(good.size() / 2));
    // Naming read_image shows that the header was accepted and the failure came in the pixels.
    EXPECT_NE(log_text().find("PNG loading: error during read_image\n"), std::string::npos);
    // A header that asks for 100000 x 100000 pixels.
    std::string huge = good;
    // Width and height are at offset 16, after the 8-byte signature and the chunk's length and
    // type of 4 bytes each, high byte first. The checksum behind the header stays that of the old
    // size.
    huge.replace(16, 8, be32s(100000) + be32s(100000));
    const int32_t b = load_bytes(huge);
    ASSERT_GE(b, 0);
    EXPECT_EQ(prop(b, "file_format"), FORMAT_RAW);
    // The failure must come while the header is read, before any pixels are.
    EXPECT_NE(log_text().find("PNG loading: error during read_info\n"), std::string::npos);
}

} // namespace
