// The JPEG decoder against files made by cjpeg and decoded by djpeg.
#include <algorithm>
#include <cstring>

#include "lib_jpeg/decoder/jd_internal.h"
#include "tests/lib_jpeg/jpeg_test_util.h"
#include "tests/support/test_support.h"

namespace {

struct ref_case {
    const char *name;
    int32_t width, height, comps;
    const char *cjpeg_args;
    // Our transform runs the rows first and djpeg's the columns first, so
    // samples may differ by one step of rounding, which colour conversion
    // can make up to three. The H2V2 chroma of our decoder is upsampled in
    // the frequency domain, which no djpeg option does; there only the
    // PSNR is compared, and small pictures are mostly border, where the
    // upsampling filters differ most.
    bool exact;
    double min_psnr = 45.0;
};

const ref_case g_ref_cases[] = {
    {"grey", 33, 17, 1, "-quality 90", true},
    {"grey_1x1", 1, 1, 1, "", true},
    {"h1v1", 35, 21, 3, "-sample 1x1 -quality 92", true},
    {"h1v1_1x1", 1, 1, 3, "-sample 1x1", true},
    {"h2v1", 37, 19, 3, "-sample 2x1", true},
    {"h1v2", 21, 37, 3, "-sample 1x2", true},
    {"h1v2_height17", 16, 17, 3, "-sample 1x2", true},
    {"h2v2", 64, 48, 3, "-sample 2x2 -quality 95", false},
    {"h2v2_17x17", 17, 17, 3, "-sample 2x2 -quality 95", false, 35.0},
    {"h2v2_odd", 45, 29, 3, "-sample 2x2 -quality 95", false, 40.0},
    {"h2v2_large_odd", 161, 97, 3, "-sample 2x2 -quality 95", false},
    {"restart_h1v1", 40, 24, 3, "-sample 1x1 -restart 3B", true},
    {"restart_h2v2", 128, 80, 3, "-sample 2x2 -restart 1B -quality 95", false},
    {"restart_grey_rows", 50, 50, 1, "-restart 1", true},
    // Scans of many input buffers, with stuffed bytes and markers met by the
    // readers at every position within them.
    {"large_grey_restart", 400, 300, 1, "-quality 100 -restart 2", true},
    {"large_h1v1", 300, 200, 3, "-sample 1x1 -quality 98", true},
    {"large_h2v2_restart", 320, 240, 3, "-sample 2x2 -quality 98 -restart 3B", false},
    {"optimized_h2v1", 50, 30, 3, "-sample 2x1 -optimize", true},
    {"optimized_grey", 50, 30, 1, "-optimize -quality 30", true},
    {"extended_16bit_quant", 24, 24, 3, "-sample 1x1 -quality 3", true},
    {"progressive_grey", 41, 27, 1, "-progressive", true},
    {"progressive_h1v1", 41, 27, 3, "-progressive -sample 1x1", true},
    {"progressive_h2v1", 41, 27, 3, "-progressive -sample 2x1", true},
    {"progressive_h1v2", 41, 27, 3, "-progressive -sample 1x2", true},
    {"progressive_h2v2", 131, 75, 3, "-progressive -sample 2x2 -quality 95", false},
    {"progressive_restart", 128, 80, 3, "-progressive -sample 2x2 -restart 2B -quality 95", false},
};

class jpeg_reference : public file_layer_test, public ::testing::WithParamInterface<ref_case> {};

TEST_P(jpeg_reference, matches_djpeg)
{
    const ref_case &c = GetParam();
    const test_image src = test_picture(c.width, c.height, c.comps);
    const std::string pnm = work.path + "/src.pnm", jpg = work.path + "/a.jpg",
                      ref = work.path + "/ref.pnm";
    ASSERT_TRUE(test_write_pnm(pnm, src));
    ASSERT_TRUE(test_run("cjpeg " + std::string(c.cjpeg_args) + " -outfile " + jpg + " " + pnm));
    // Replicating upsampling is djpeg's -nosmooth; its islow transform is the
    // same integer transform as ours.
    ASSERT_TRUE(test_run("djpeg -nosmooth -dct int -pnm -outfile " + ref + " " + jpg));
    test_image ours, theirs;
    ASSERT_EQ(test_decode(jpg, &ours), 0);
    ASSERT_TRUE(test_read_pnm(ref, &theirs));
    ASSERT_EQ(ours.width, c.width);
    ASSERT_EQ(ours.height, c.height);
    ASSERT_EQ(ours.comps, c.comps);
    const double psnr = test_psnr(ours, theirs);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_GE(psnr, c.min_psnr);
    if (c.exact) {
        EXPECT_LE(test_max_diff(ours, theirs), c.comps == 1 ? 1 : 3) << "PSNR " << psnr;
    }
    // Against djpeg's default smooth upsampling as well, where it differs.
    if (!c.exact) {
        ASSERT_TRUE(test_run("djpeg -dct int -pnm -outfile " + ref + " " + jpg));
        ASSERT_TRUE(test_read_pnm(ref, &theirs));
        EXPECT_GE(test_psnr(ours, theirs), c.min_psnr);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, jpeg_reference, ::testing::ValuesIn(g_ref_cases),
                         [](const ::testing::TestParamInfo<ref_case> &i) {
                             return std::string(i.param.name);
                         });

// A picture whose brightness is flat in 8 x 8 tiles and whose colour is
// flat in 16 x 16 tiles has only DC coefficients in every luminance and
// chrominance block. There both transforms and all upsampling methods
// compute the same thing, so the output must equal djpeg's byte for byte in
// every layout, and a block put in the wrong place would show.
class jpeg_flat_tiles : public file_layer_test,
                        public ::testing::WithParamInterface<const char *> {};

TEST_P(jpeg_flat_tiles, exactly_like_djpeg)
{
    const std::string args = GetParam();
    const int32_t comps = args.find("-grayscale") != std::string::npos ? 1 : 3;
    test_image src;
    src.width = 77;
    src.height = 45;
    src.comps = comps;
    src.pixels.resize((size_t)77 * 45 * comps);
    for (int32_t y = 0; y < 45; y++)
        for (int32_t x = 0; x < 77; x++) {
            const int32_t l = 60 + ((x / 8) * 29 + (y / 8) * 47) % 120;
            // The colour offsets move Cb and Cr but, as their weights in
            // them add up to zero, the brightness leaves them unchanged.
            const int32_t t = (x / 16) * 5 + (y / 16) * 3;
            const int32_t off[3] = {(t * 17) % 101 - 50, (t * 31) % 101 - 50, (t * 43) % 101 - 50};
            for (int32_t c = 0; c < comps; c++)
                src.pixels[((size_t)y * 77 + x) * comps + c] =
                    (uint8_t)(l + (comps == 3 ? off[c] : 0));
        }
    const std::string pnm = work.file("tiles.pnm"), jpg = work.file("tiles.jpg"),
                      ref = work.file("ref.pnm");
    ASSERT_TRUE(test_write_pnm(pnm, src));
    ASSERT_TRUE(test_run("cjpeg -quality 100 " + args + " -outfile " + jpg + " " + pnm));
    ASSERT_TRUE(test_run("djpeg -nosmooth -dct int -pnm -outfile " + ref + " " + jpg));
    test_image ours, theirs;
    ASSERT_EQ(test_decode(jpg, &ours), 0);
    ASSERT_TRUE(test_read_pnm(ref, &theirs));
    EXPECT_TRUE(ours.pixels == theirs.pixels) << "max difference " << test_max_diff(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(layouts, jpeg_flat_tiles,
                         ::testing::Values("-grayscale", "-sample 1x1", "-sample 2x1",
                                           "-sample 1x2", "-sample 2x2",
                                           "-sample 2x2 -progressive"));

// A file and its progressive transcode hold the same coefficients, so they
// decode to the same bytes.
class jpeg_transcode : public file_layer_test,
                       public ::testing::WithParamInterface<const char *> {};

TEST_P(jpeg_transcode, progressive_decodes_like_baseline)
{
    const std::string args = GetParam();
    const int32_t comps = args.find("-grayscale") != std::string::npos ? 1 : 3;
    const std::string base = test_cjpeg(work.path, 75, 53, comps, args);
    ASSERT_FALSE(base.empty());
    const std::string a = work.file("base.jpg"), b = work.file("prog.jpg");
    test_write_file(a, base);
    ASSERT_TRUE(test_run("jpegtran -progressive -outfile " + b + " " + a));
    test_image x, y;
    ASSERT_EQ(test_decode(a, &x), 0);
    ASSERT_EQ(test_decode(b, &y), 0);
    EXPECT_TRUE(x.pixels == y.pixels);
}

INSTANTIATE_TEST_SUITE_P(layouts, jpeg_transcode,
                         ::testing::Values("-grayscale", "-sample 1x1", "-sample 2x1",
                                           "-sample 1x2", "-sample 2x2 -restart 2B"));

// A change to one segment of a real file, and the status it must give.
struct crafted_case {
    const char *name;
    const char *cjpeg_args;
    // Changes the parts; returns false when the file has no such segment.
    bool (*change)(test_jpeg_parts *p);
    int32_t init_status;  // m_status after jd_init
    int32_t begin_status; // m_status after jd_begin_decoding (when init passed)
};

bool sof_index(test_jpeg_parts *p, int *i)
{
    *i = test_find_segment(*p, 0xC0);
    if (*i < 0) *i = test_find_segment(*p, 0xC2);
    return *i >= 0;
}

std::string &sof(test_jpeg_parts *p)
{
    int i = 0;
    sof_index(p, &i);
    return p->segments[(size_t)i].second;
}

std::string &first_sos(test_jpeg_parts *p)
{
    return p->segments[(size_t)test_find_segment(*p, 0xDA)].second;
}

void insert_before_sos(test_jpeg_parts *p, uint8_t marker, const std::string &payload)
{
    const int i = test_find_segment(*p, 0xDA);
    p->segments.insert(p->segments.begin() + i, {marker, payload});
}

std::string bytes(std::initializer_list<int> v);

// The first scan of a progressive file uses no AC tables; a changed scan
// that needs them finds these.
void define_ac_tables(test_jpeg_parts *p)
{
    for (int id : {0x10, 0x11})
        insert_before_sos(p, 0xC4,
                          bytes({id, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += (char)b;
    return s;
}

const crafted_case g_crafted[] = {
    {"precision_12", "",
     [](test_jpeg_parts *p) {
         sof(p)[0] = 12;
         return true;
     },
     JD_ERR_SOF_PRECISION, 0},
    {"height_0", "",
     [](test_jpeg_parts *p) {
         sof(p)[1] = 0;
         sof(p)[2] = 0;
         return true;
     },
     JD_ERR_SOF_HEIGHT, 0},
    {"height_16385", "",
     [](test_jpeg_parts *p) {
         sof(p)[1] = 0x40;
         sof(p)[2] = 0x01;
         return true;
     },
     JD_ERR_SOF_HEIGHT, 0},
    {"width_16385", "",
     [](test_jpeg_parts *p) {
         sof(p)[3] = 0x40;
         sof(p)[4] = 0x01;
         return true;
     },
     JD_ERR_SOF_WIDTH, 0},
    {"five_components", "",
     [](test_jpeg_parts *p) {
         sof(p)[5] = 5;
         return true;
     },
     JD_ERR_SOF_COMPS, 0},
    {"sof_length", "",
     [](test_jpeg_parts *p) {
         sof(p) += '\0';
         return true;
     },
     JD_ERR_SOF_LENGTH, 0},
    // A frame header claiming 16384 x 16384 pixels (268 M) over a small
    // file: refused before its buffers and coefficient storage are made.
    {"frame_beyond_the_pixel_limit", "",
     [](test_jpeg_parts *p) {
         sof(p).replace(1, 4, std::string("\x40\x00\x40\x00", 4));
         return true;
     },
     0, JD_ERR_TOO_LARGE},
    {"progressive_frame_beyond_the_pixel_limit", "-progressive",
     [](test_jpeg_parts *p) {
         sof(p).replace(1, 4, std::string("\x40\x00\x40\x00", 4));
         return true;
     },
     0, JD_ERR_TOO_LARGE},
    {"two_components", "-sample 1x1",
     [](test_jpeg_parts *p) {
         sof(p)[5] = 2;
         sof(p).resize(12);
         return true;
     },
     0, JD_ERR_FRAME_COMPS},
    {"chroma_2x1", "-sample 1x1",
     [](test_jpeg_parts *p) {
         sof(p)[10] = 0x21;
         return true;
     },
     0, JD_ERR_SAMPLING},
    {"luma_3x1", "-sample 1x1",
     [](test_jpeg_parts *p) {
         sof(p)[7] = 0x31;
         return true;
     },
     0, JD_ERR_SAMPLING},
    {"lossless_frame", "",
     [](test_jpeg_parts *p) {
         int i = 0;
         sof_index(p, &i);
         p->segments[(size_t)i].first = 0xC3;
         return true;
     },
     JD_ERR_FRAME_TYPE, 0},
    {"arithmetic", "-arithmetic", [](test_jpeg_parts *) { return true; }, JD_ERR_ARITHMETIC, 0},
    {"dri_length_5", "",
     [](test_jpeg_parts *p) {
         p->segments.insert(p->segments.begin(), {0xDD, bytes({0, 4, 0})});
         return true;
     },
     JD_ERR_DRI_LENGTH, 0},
    {"dht_counts_256", "",
     [](test_jpeg_parts *p) {
         std::string d = bytes({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255});
         d += std::string(256, '\0');
         p->segments.insert(p->segments.begin(), {0xC4, d});
         return true;
     },
     JD_ERR_DHT_COUNTS, 0},
    {"dht_counts_255", "",
     [](test_jpeg_parts *p) {
         std::string d = bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255});
         d += std::string(255, '\0');
         p->segments.insert(p->segments.begin(), {0xC4, d});
         return true;
     },
     0, 0},
    {"dht_slot_ac_4", "",
     [](test_jpeg_parts *p) {
         p->segments.insert(p->segments.begin(), {0xC4, bytes({0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 5})});
         return true;
     },
     JD_ERR_DHT_SLOT, 0},
    {"dht_short", "",
     [](test_jpeg_parts *p) {
         p->segments.insert(p->segments.begin(), {0xC4, bytes({0x00, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 5})});
         return true;
     },
     JD_ERR_DHT_LENGTH, 0},
    {"dht_not_a_prefix_code", "",
     [](test_jpeg_parts *p) {
         insert_before_sos(p, 0xC4,
                           bytes({0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
         return true;
     },
     0, JD_ERR_HUFF_CODE},
    {"dqt_table_4", "",
     [](test_jpeg_parts *p) {
         p->segments.insert(p->segments.begin(), {0xDB, bytes({0x04}) + std::string(64, 1)});
         return true;
     },
     JD_ERR_DQT_TABLE, 0},
    {"dqt_16bit_in_short_segment", "",
     [](test_jpeg_parts *p) {
         p->segments.insert(p->segments.begin(), {0xDB, bytes({0x10}) + std::string(64, 1)});
         return true;
     },
     JD_ERR_DQT_TABLE_LENGTH, 0},
    {"sos_component_twice", "-sample 1x1",
     [](test_jpeg_parts *p) {
         first_sos(p)[3] = first_sos(p)[1];
         return true;
     },
     0, JD_ERR_SCAN_COMP_TWICE},
    {"sos_unknown_component", "",
     [](test_jpeg_parts *p) {
         first_sos(p)[1] = 9;
         return true;
     },
     0, JD_ERR_SOS_COMP},
    {"sos_length", "",
     [](test_jpeg_parts *p) {
         first_sos(p)[0] = 2;
         return true;
     },
     0, JD_ERR_SOS_LENGTH},
    {"sequential_scan_of_one_colour_component", "-sample 2x2",
     [](test_jpeg_parts *p) {
         std::string &s = first_sos(p);
         s = bytes({1, s[1], s[2], 0, 63, 0});
         return true;
     },
     0, JD_ERR_SCAN_LAYOUT},
    {"huffman_slot_undefined", "",
     [](test_jpeg_parts *p) {
         first_sos(p)[2] = 0x22;
         return true;
     },
     0, JD_ERR_HUFF_UNDEFINED},
    {"quant_table_undefined", "",
     [](test_jpeg_parts *p) {
         sof(p)[8] = 3;
         return true;
     },
     0, JD_ERR_QUANT_UNDEFINED},
    {"no_scan", "",
     [](test_jpeg_parts *p) {
         p->segments.erase(p->segments.begin() + test_find_segment(*p, 0xDA));
         p->rest = bytes({0xFF, 0xD9});
         return true;
     },
     0, JD_ERR_MARKER},
    {"progressive_dc_se_1", "-progressive",
     [](test_jpeg_parts *p) {
         define_ac_tables(p);
         std::string &s = first_sos(p);
         s[s.size() - 2] = 1;
         return true;
     },
     0, JD_ERR_PROG_SPECTRAL},
    {"progressive_ac_two_components", "-progressive",
     [](test_jpeg_parts *p) {
         define_ac_tables(p);
         std::string &s = first_sos(p);
         s[s.size() - 3] = 1;
         s[s.size() - 2] = 5;
         return true;
     },
     0, JD_ERR_PROG_SPECTRAL},
    {"progressive_ah_2_al_0", "-progressive",
     [](test_jpeg_parts *p) {
         std::string &s = first_sos(p);
         s[s.size() - 1] = 0x20;
         return true;
     },
     0, JD_ERR_PROG_APPROX},
    {"progressive_dc_size_17", "-progressive",
     [](test_jpeg_parts *p) {
         // Both 1-bit codes stand for size 17, so the first block has it.
         insert_before_sos(p, 0xC4,
                           bytes({0x00, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 17}));
         return true;
     },
     0, JD_ERR_CORRUPT},
};

class jpeg_crafted : public file_layer_test, public ::testing::WithParamInterface<crafted_case> {};

TEST_P(jpeg_crafted, gives_its_error_code)
{
    const crafted_case &c = GetParam();
    const std::string base = test_cjpeg(work.path, 40, 24, 3, c.cjpeg_args);
    test_jpeg_parts parts;
    ASSERT_TRUE(test_split_jpeg(base, &parts));
    ASSERT_TRUE(c.change(&parts));
    const std::string path = work.file("crafted.jpg");
    test_write_file(path, test_join_jpeg(parts));
    const bfs_handle f = bfs_open(path.c_str(), "rb");
    ASSERT_NE(f, 0);
    jpeg_decoder *d = new jpeg_decoder;
    jd_init(f, d);
    EXPECT_EQ(d->m_status, c.init_status);
    if (d->m_status == 0) {
        EXPECT_EQ(jd_begin_decoding(d), c.begin_status ? -1 : 0);
        EXPECT_EQ(d->m_status, c.begin_status);
    }
    if (d->m_status != 0) {
        // A failed decoder holds no memory and answers -1 from then on.
        EXPECT_EQ(d->m_blocks, nullptr);
        EXPECT_EQ(d->m_file, 0);
        EXPECT_EQ(jd_begin_decoding(d), -1);
        const void *line;
        uint32_t n;
        EXPECT_EQ(jd_decode(&line, &n, d), -1);
    }
    jd_deinit(d);
    jd_deinit(d);
    delete d;
    bfs_close(f);
}

INSTANTIATE_TEST_SUITE_P(cases, jpeg_crafted, ::testing::ValuesIn(g_crafted),
                         [](const ::testing::TestParamInfo<crafted_case> &i) {
                             return std::string(i.param.name);
                         });

class jpeg_decoder_test : public file_layer_test {
  protected:
    // Decodes bytes written to a scratch file; the status and the lines.
    int32_t decode_bytes(const std::string &b, test_image *img)
    {
        const std::string path = work.file("t.jpg");
        test_write_file(path, b);
        return test_decode(path, img);
    }
};

TEST_F(jpeg_decoder_test, not_a_jpeg_and_no_handle)
{
    test_image img;
    EXPECT_EQ(decode_bytes(std::string(300, 'x'), &img), JD_ERR_NO_SOI);
    jpeg_decoder *d = new jpeg_decoder;
    jd_init(0, d);
    EXPECT_EQ(d->m_status, JD_ERR_INPUT);
    EXPECT_EQ(d->m_blocks, nullptr);
    jd_deinit(d);
    delete d;
}

TEST_F(jpeg_decoder_test, soi_search)
{
    const std::string base = test_cjpeg(work.path, 16, 16, 1, "");
    test_image img;
    EXPECT_EQ(decode_bytes(std::string(100, 'g') + base, &img), 0);
    EXPECT_EQ(img.width, 16);
    // FF D8 must be followed by the FF of the next marker.
    EXPECT_EQ(decode_bytes(std::string(100, 'g') + base.substr(0, 2) + "x" + base.substr(2), &img),
              JD_ERR_NO_SOI);
    // The D8 is byte 4097 of the file: still found; one byte later it is not.
    EXPECT_EQ(decode_bytes(std::string(4095, 'g') + base, &img), 0);
    EXPECT_EQ(decode_bytes(std::string(4096, 'g') + base, &img), JD_ERR_NO_SOI);
}

TEST_F(jpeg_decoder_test, segment_of_length_1)
{
    const std::string base = test_cjpeg(work.path, 16, 16, 1, "");
    test_image img;
    EXPECT_EQ(decode_bytes(base.substr(0, 2) + bytes({0xFF, 0xE3, 0, 1}) + base.substr(2), &img),
              JD_ERR_SEGMENT_LENGTH);
    // Fill bytes before a marker are skipped.
    EXPECT_EQ(decode_bytes(base.substr(0, 2) + bytes({0xFF, 0xFF, 0xFF}) + base.substr(3), &img),
              0);
}

TEST_F(jpeg_decoder_test, restart_marker_out_of_sequence)
{
    const std::string base = test_cjpeg(work.path, 64, 16, 1, "-restart 1B");
    test_image good, img;
    ASSERT_EQ(decode_bytes(base, &good), 0);
    std::string b = base;
    const size_t at = b.find(bytes({0xFF, 0xD2}));
    ASSERT_NE(at, std::string::npos);
    b[at + 1] = (char)0xD3;
    EXPECT_EQ(decode_bytes(b, &img), JD_ERR_RESTART);
}

TEST_F(jpeg_decoder_test, cut_files)
{
    const struct {
        const char *args;
        int32_t size;
    } cases[] = {{"-sample 2x2", 64},
                 {"-progressive -sample 2x2", 64},
                 {"-restart 1B", 64},
                 {"-sample 2x2 -quality 98", 256},
                 {"-sample 1x1 -quality 98 -restart 2", 256}};
    for (const auto &c : cases) {
        const char *args = c.args;
        const std::string base = test_cjpeg(work.path, c.size, c.size, 3, args);
        test_jpeg_parts parts;
        ASSERT_TRUE(test_split_jpeg(base, &parts));
        // Cut in the middle of the first scan's data: the data end before
        // the frame is complete (or the runs are found corrupt first, or,
        // with restart intervals, the next marker is missed first).
        test_image img;
        const size_t head = base.size() - parts.rest.size();
        size_t end = 0;
        while (end + 1 < parts.rest.size() &&
               !((uint8_t)parts.rest[end] == 0xFF && (uint8_t)parts.rest[end + 1] != 0 &&
                 ((uint8_t)parts.rest[end + 1] & 0xF8) != 0xD0))
            end++;
        const int32_t s = decode_bytes(base.substr(0, head + end / 2), &img);
        const bool restarts = std::strstr(args, "-restart") != nullptr;
        EXPECT_TRUE(s == JD_ERR_TRUNCATED || s == JD_ERR_CORRUPT || (restarts && s == JD_ERR_RESTART))
            << args << " " << s;
        // The lines delivered before the failure are those of the whole
        // file, but for the last MCU row, which may hold fill bits.
        test_image whole;
        ASSERT_EQ(decode_bytes(base, &whole), 0);
        const size_t row = (size_t)c.size * 3;
        const size_t rows = img.pixels.size() / row;
        const size_t same = rows > 16 ? rows - 16 : 0;
        if (c.size > 64) {
            EXPECT_GT(same, 0u) << args;
        }
        EXPECT_TRUE(std::equal(img.pixels.begin(), img.pixels.begin() + same * row,
                               whole.pixels.begin()))
            << args;
    }
}

// Where the scans of a file begin and end: for each scan after the first,
// the offset of the marker that ends the scan before it, of its SOS marker
// and of its first data byte; and the offset of the EOI marker.
struct scan_bounds {
    size_t data_end, sos, data;
};

bool find_scans(const std::string &b, std::vector<scan_bounds> *scans, size_t *eoi)
{
    scans->clear();
    auto len_at = [&](size_t at) { return (size_t)(uint8_t)b[at + 2] << 8 | (uint8_t)b[at + 3]; };
    size_t at = 2;
    bool in_data = false;
    size_t data_end = 0;
    while (at + 1 < b.size()) {
        const uint8_t c = (uint8_t)b[at], m = (uint8_t)b[at + 1];
        if (in_data && (c != 0xFF || m == 0 || (m & 0xF8) == 0xD0)) {
            at += c == 0xFF ? 2 : 1;
            continue;
        }
        if (c != 0xFF) return false;
        if (in_data) data_end = at;
        in_data = false;
        if (m == 0xD9) {
            *eoi = at;
            return true;
        }
        if (at + 4 > b.size()) return false;
        if (m == 0xDA) {
            if (data_end) scans->push_back({data_end, at, at + 2 + len_at(at)});
            in_data = true;
        }
        at += 2 + len_at(at);
    }
    return false;
}

// A progressive file holds its picture in several scans: data that end
// between two of them, after a complete scan and before the last (at the
// segments that follow a scan, at the next scan header or right after it),
// leave the frame incomplete and fail like data that end inside a scan, as
// do data that end before the EOI marker. The whole file, and one with
// bytes after its EOI marker, decode.
TEST_F(jpeg_decoder_test, progressive_files_cut_between_scans)
{
    for (const char *args :
         {"-progressive -sample 2x2", "-progressive -grayscale", "-progressive -restart 1B"}) {
        const std::string base = test_cjpeg(work.path, 48, 40, 3, args);
        std::vector<scan_bounds> scans;
        size_t eoi = 0;
        ASSERT_TRUE(find_scans(base, &scans, &eoi)) << args;
        ASSERT_GE(scans.size(), 4u) << args;
        test_image img;
        EXPECT_EQ(decode_bytes(base, &img), 0) << args;
        EXPECT_EQ(decode_bytes(base + std::string(40, 'x'), &img), 0) << args;
        EXPECT_EQ(decode_bytes(base.substr(0, eoi), &img), JD_ERR_TRUNCATED) << args;
        const bool restarts = std::strstr(args, "-restart") != nullptr;
        for (size_t k = 0; k < scans.size(); k++) {
            const scan_bounds &s = scans[k];
            const struct {
                const char *where;
                size_t cut;
            } cuts[] = {{"after the data", s.data_end},
                        {"at the scan header", s.sos},
                        {"after the scan header", s.data}};
            for (const auto &c : cuts) {
                const int32_t status = decode_bytes(base.substr(0, c.cut), &img);
                // A scan without data misses its first restart marker first,
                // as a scan cut inside its data does.
                if (restarts && c.cut == s.data && status == JD_ERR_RESTART) continue;
                EXPECT_EQ(status, JD_ERR_TRUNCATED) << args << ": " << c.where << " of scan "
                                                    << k + 1 << " of " << scans.size() + 1;
            }
        }
    }
}

// A DC difference of more than 16 bits is refused in sequential frames as
// in progressive ones: both 1-bit codes of the replaced DC table stand for
// size 17.
TEST_F(jpeg_decoder_test, dc_sizes_above_16_are_refused)
{
    for (const char *args : {"-sample 1x1", "-progressive -sample 1x1"}) {
        test_jpeg_parts parts;
        ASSERT_TRUE(test_split_jpeg(test_cjpeg(work.path, 40, 24, 3, args), &parts));
        insert_before_sos(&parts, 0xC4,
                          bytes({0x00, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 17}));
        test_image img;
        EXPECT_EQ(decode_bytes(test_join_jpeg(parts), &img), JD_ERR_CORRUPT) << args;
    }
}

// The pixel limit is the decoder's setting: a caller may lower (or raise) it
// between jd_init and jd_begin_decoding.
TEST_F(jpeg_decoder_test, the_pixel_limit_is_a_setting)
{
    const std::string path = work.file("a.jpg");
    test_write_file(path, test_cjpeg(work.path, 40, 24, 3, ""));
    for (const int64_t limit : {(int64_t)40 * 24 - 1, (int64_t)40 * 24}) {
        const bfs_handle f = bfs_open(path.c_str(), "rb");
        jpeg_decoder *d = new jpeg_decoder;
        jd_init(f, d);
        EXPECT_EQ(d->m_max_pixels, JD_DEFAULT_MAX_PIXELS);
        d->m_max_pixels = limit;
        EXPECT_EQ(jd_begin_decoding(d), limit < 40 * 24 ? -1 : 0) << limit;
        EXPECT_EQ(d->m_status, limit < 40 * 24 ? JD_ERR_TOO_LARGE : 0);
        jd_deinit(d);
        delete d;
        bfs_close(f);
    }
}

// RGB files, as cjpeg -rgb writes them (components named R, G and B and an
// Adobe segment with transform 0), decode without a colour transform, like
// djpeg; either sign alone is enough, in every layout. Where green and blue
// are subsampled they are upsampled like chroma: by repetition, as djpeg
// -nosmooth does, or in the frequency domain for 2 x 2, where only the PSNR
// can be compared (decoded with a colour transform, these files give about 11 dB).
TEST_F(jpeg_decoder_test, rgb_files_decode_without_a_colour_transform)
{
    const struct {
        const char *sample;
        int32_t max_diff; // -1: compared by PSNR only
    } layouts[] = {{"1x1", 1}, {"2x1,1x1,1x1", 1}, {"1x2,1x1,1x1", 1}, {"2x2,1x1,1x1", -1}};
    const test_image src = test_picture(67, 45, 3);
    const std::string pnm = work.file("src.pnm"), jpg = work.file("rgb.jpg"),
                      ref = work.file("ref.pnm");
    ASSERT_TRUE(test_write_pnm(pnm, src));
    for (const auto &l : layouts) {
        const std::string sample = l.sample;
        ASSERT_TRUE(test_run("cjpeg -rgb -quality 95 -sample " + sample + " -outfile " + jpg + " " +
                             pnm));
        ASSERT_TRUE(test_run("djpeg -nosmooth -dct int -pnm -outfile " + ref + " " + jpg));
        test_image theirs;
        ASSERT_TRUE(test_read_pnm(ref, &theirs));
        test_jpeg_parts parts;
        ASSERT_TRUE(test_split_jpeg(test_read_file(jpg), &parts));
        const int adobe = test_find_segment(parts, 0xEE);
        ASSERT_GE(adobe, 0) << "cjpeg -rgb wrote no Adobe segment";
        ASSERT_EQ(sof(&parts)[6], 'R');
        // The first component's sampling is the layout's.
        ASSERT_EQ((sof(&parts)[7] >> 4) * 10 + (sof(&parts)[7] & 15),
                  (sample[0] - '0') * 10 + (sample[2] - '0'));

        test_jpeg_parts ids_only = parts, adobe_only = parts;
        ids_only.segments.erase(ids_only.segments.begin() + adobe);
        // The scan names its components by the same identifiers.
        for (int k = 0; k < 3; k++) {
            sof(&adobe_only)[6 + 3 * k] = (char)(1 + k);
            first_sos(&adobe_only)[1 + 2 * k] = (char)(1 + k);
        }
        const struct {
            const char *what;
            std::string file;
        } cases[] = {{"as cjpeg -rgb writes it", test_join_jpeg(parts)},
                     {"component names only", test_join_jpeg(ids_only)},
                     {"Adobe transform 0 only", test_join_jpeg(adobe_only)}};
        for (const auto &c : cases) {
            test_image ours;
            ASSERT_EQ(decode_bytes(c.file, &ours), 0) << sample << " " << c.what;
            const double psnr = test_psnr(ours, theirs);
            if (l.max_diff >= 0)
                EXPECT_LE(test_max_diff(ours, theirs), l.max_diff)
                    << sample << " " << c.what << " PSNR " << psnr;
            else
                EXPECT_GE(psnr, 42.0) << sample << " " << c.what;
        }
    }
}

TEST_F(jpeg_decoder_test, life_cycle)
{
    const std::string path = work.file("a.jpg");
    test_write_file(path, test_cjpeg(work.path, 9, 3, 3, "-sample 2x2"));
    const bfs_handle f = bfs_open(path.c_str(), "rb");
    jpeg_decoder *d = new jpeg_decoder;
    jd_init(f, d);
    ASSERT_EQ(d->m_status, 0);
    const void *line = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(jd_decode(&line, &n, d), -1);
    EXPECT_EQ(d->m_status, 0);
    ASSERT_EQ(jd_begin_decoding(d), 0);
    EXPECT_EQ(jd_begin_decoding(d), 0);
    for (int y = 0; y < 3; y++) {
        ASSERT_EQ(jd_decode(&line, &n, d), 0);
        EXPECT_EQ(n, 9u * 4);
        EXPECT_EQ(static_cast<const uint8_t *>(line)[3], 255);
    }
    EXPECT_EQ(jd_decode(&line, &n, d), 1);
    EXPECT_EQ(jd_decode(&line, &n, d), 1);
    jd_deinit(d);
    EXPECT_EQ(d->m_blocks, nullptr);
    delete d;
    bfs_close(f);
}

// Several tables in one DQT or DHT segment, and spectral fields of a
// sequential scan, which are ignored: the file decodes as before.
TEST_F(jpeg_decoder_test, equivalent_segment_layouts)
{
    const std::string base = test_cjpeg(work.path, 40, 24, 3, "-sample 2x2 -optimize");
    test_image want, got;
    ASSERT_EQ(decode_bytes(base, &want), 0);
    test_jpeg_parts parts, merged;
    ASSERT_TRUE(test_split_jpeg(base, &parts));
    merged.rest = parts.rest;
    std::string dqt, dht;
    int dqt_count = 0, dht_count = 0;
    for (const auto &seg : parts.segments) {
        if (seg.first == 0xDB) {
            dqt += seg.second;
            dqt_count++;
        } else if (seg.first == 0xC4) {
            dht += seg.second;
            dht_count++;
        } else {
            if (seg.first == 0xDA) {
                merged.segments.push_back({0xDB, dqt});
                merged.segments.push_back({0xC4, dht});
            }
            merged.segments.push_back(seg);
        }
    }
    ASSERT_GE(dqt_count, 2);
    ASSERT_GE(dht_count, 4);
    ASSERT_EQ(decode_bytes(test_join_jpeg(merged), &got), 0);
    EXPECT_TRUE(got.pixels == want.pixels);
    std::string &sos = first_sos(&parts);
    sos[sos.size() - 3] = 5;
    sos[sos.size() - 2] = 20;
    ASSERT_EQ(decode_bytes(test_join_jpeg(parts), &got), 0);
    EXPECT_TRUE(got.pixels == want.pixels);
}

TEST_F(jpeg_decoder_test, pool_blocks)
{
    jpeg_decoder *d = new jpeg_decoder;
    jd_init(0, d);
    d->m_status = 0;
    uint8_t *big = static_cast<uint8_t *>(jd_alloc(40000, false, d));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(d->m_blocks->capacity, 40960u);
    uint8_t *small = static_cast<uint8_t *>(jd_alloc(10, true, d));
    EXPECT_EQ(small, big + 40000);
    EXPECT_EQ(d->m_blocks->used, 40016u);
    EXPECT_EQ(small[9], 0);
    jd_deinit(d);
    delete d;
}

} // namespace
