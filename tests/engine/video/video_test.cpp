// Camera capture: the frame conversion on fixed pixels and on ffmpeg's test
// pattern, the opening of real paths of this machine (none is a camera),
// and the whole streaming path over the simulated V4L2 device: formats,
// buffers, frames to the callback, stopping, timeouts and clean-up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engine/base/log.h"
#include "engine/video/video.h"
#include "tests/support/test_support.h"
#include "tests/support/video_double.h"

namespace {

// Waits for a condition that another thread brings about, with a deadline
// far beyond any load, so that a test never sleeps for a guessed time.
template <typename F> bool wait_for(F done)
{
    // The steady clock does not jump when the system time is set, so the deadline holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<uint32_t> color(const std::vector<uint8_t> &src, int w, int h, int format)
{
    // The filler marks pixels the converter did not write. Its top byte is 0xDE, while a converted
    // word has 0 there, so the two cannot be confused.
    std::vector<uint32_t> out((size_t)w * h, 0xDEADBEEF);
    EXPECT_EQ(bvideo_pixel_convert(src.data(), w, h, format, out.data(), BVIDEO_OUT_COLOR), 0);
    return out;
}

TEST(VideoConvert, YuyvPairsToColourWords)
{
    // Words are 0x00BBGGRR; U is the blue difference and V the red one.
    struct pair_case {
        uint8_t y0, u, y1, v;
        // The words for the two pixels of the pair. For Y 100, U 255, V 0 blue is 100 + 1.772 *
        // 127 = 325, clamped to 0xFF; red is 100 - 1.402 * 128 = -79, clamped to 0; green is 100 -
        // 0.344 * 127 + 0.714 * 128 = 148, or 0x94. That makes 0x00FF9400.
        uint32_t w0, w1;
    } cases[] = {
        {128, 128, 128, 128, 0x00808080, 0x00808080}, // no chroma: grey
        {80, 128, 80, 128, 0x00505050, 0x00505050},
        {100, 255, 100, 0, 0x00FF9400, 0x00FF9400}, // clamped at both ends
        {76, 85, 76, 255, 0x000001FD, 0x000001FD},  // pure red
        {29, 255, 29, 107, 0x00FD0100, 0x00FD0100}, // pure blue
        {0, 128, 255, 128, 0x00000000, 0x00FFFFFF}, // each pixel its own luma
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (int)c.y0 << " " << (int)c.u << " " << (int)c.y1 << " " << (int)c.v);
        const std::vector<uint32_t> out = color({c.y0, c.u, c.y1, c.v}, 2, 1, BVIDEO_PIXEL_YUYV);
        EXPECT_EQ(out[0], c.w0);
        EXPECT_EQ(out[1], c.w1);
    }
    // A long row takes the wide path for most of its pairs and the pair
    // loop for the rest: every case at every position gives the same words.
    const size_t ncases = sizeof cases / sizeof cases[0];
    for (size_t shift = 0; shift < ncases; shift++) {
        std::vector<uint8_t> row;
        // An odd number of pairs cannot be split into blocks of 2, 4, 8 or 16, so some are always
        // left for the pair loop.
        const int pairs = 37;
        for (int k = 0; k < pairs; k++) {
            // The shift moves the cases along the row, so over the six rounds each position meets
            // each case with different neighbours.
            const pair_case &c = cases[(k + shift) % ncases];
            row.insert(row.end(), {c.y0, c.u, c.y1, c.v});
        }
        const std::vector<uint32_t> out = color(row, 2 * pairs, 1, BVIDEO_PIXEL_YUYV);
        for (int k = 0; k < pairs; k++) {
            const pair_case &c = cases[(k + shift) % ncases];
            EXPECT_EQ(out[2 * k], c.w0) << "pair " << k << " shift " << shift;
            EXPECT_EQ(out[2 * k + 1], c.w1) << "pair " << k << " shift " << shift;
        }
    }
}

TEST(VideoConvert, PlanarChromaServesTwoByTwoBlocks)
{
    // 4 x 2 luma, then one row of two chroma pairs: block 0 red-shifted,
    // block 1 blue-shifted.
    const std::vector<uint8_t> luma = {100, 110, 120, 130, 140, 150, 160, 170};
    // p is U and q is V; 128 is neutral. Block 0 has only V raised, block 1 only U, so swapped
    // chroma or swapped blocks change the colours.
    const uint8_t p0 = 128, q0 = 255, p1 = 255, q1 = 128;
    // Takes the YUYV path, whose words the test above checks against fixed values, as the
    // reference. Both pixels of the pair get the same luma, so the first word is enough.
    auto word = [](int y, int p, int q) {
        // The same words a YUYV pair with this chroma gives.
        uint8_t src[4] = {(uint8_t)y, (uint8_t)p, (uint8_t)y, (uint8_t)q};
        uint32_t out[2];
        bvideo_pixel_convert(src, 2, 1, BVIDEO_PIXEL_YUYV, out, BVIDEO_OUT_COLOR);
        return out[0];
    };
    std::vector<uint8_t> nv12 = luma, nv21 = luma;
    // NV12 stores U before V and NV21 the other way round. The bytes are swapped to match, so both
    // buffers describe the same picture and must give the same words.
    nv12.insert(nv12.end(), {p0, q0, p1, q1});
    nv21.insert(nv21.end(), {q0, p0, q1, p1});
    for (const std::vector<uint8_t> *src : {&nv12, &nv21}) {
        const int format = src == &nv12 ? BVIDEO_PIXEL_NV12 : BVIDEO_PIXEL_NV21;
        SCOPED_TRACE(format);
        const std::vector<uint32_t> out = color(*src, 4, 2, format);
        for (int i = 0; i < 8; i++) {
            // Columns 0 and 1 belong to block 0, columns 2 and 3 to block 1. There is one chroma
            // row for the two luma rows, so the row plays no part.
            const bool left = i % 4 < 2;
            EXPECT_EQ(out[i], word(luma[i], left ? p0 : p1, left ? q0 : q1)) << "pixel " << i;
        }
    }
    // An odd width and height leave the last column and row unwritten.
    const std::vector<uint8_t> odd = {10, 20, 30, 40, 50, 60, 70, 80, 90, 128, 128};
    // Nine luma bytes and one chroma pair: only the 2 x 2 block at the top left is complete. Its
    // pixels are indices 0, 1, 3 and 4, and index 4 has luma 50, which is 0x32 in each colour as
    // the chroma is neutral.
    const std::vector<uint32_t> out = color(odd, 3, 3, BVIDEO_PIXEL_NV12);
    EXPECT_EQ(out[0], 0x000A0A0Au);
    EXPECT_EQ(out[4], 0x00323232u);
    for (int i : {2, 5, 6, 7, 8})
        EXPECT_EQ(out[i], 0xDEADBEEFu) << "pixel " << i;
}

TEST(VideoConvert, GreyTakesTheLuma)
{
    // Luma sits at the even bytes. The chroma values from 200 up would stand out if a wrong byte
    // were taken.
    const uint8_t yuyv[8] = {1, 200, 2, 201, 3, 202, 4, 203};
    uint8_t grey[4] = {0};
    ASSERT_EQ(bvideo_pixel_convert(yuyv, 4, 1, BVIDEO_PIXEL_YUYV, grey, BVIDEO_OUT_GREY), 0);
    EXPECT_EQ(std::vector<uint8_t>(grey, grey + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    for (int format : {BVIDEO_PIXEL_PLANAR, BVIDEO_PIXEL_NV12, BVIDEO_PIXEL_NV21}) {
        uint8_t plane[4] = {0};
        // The same bytes now serve as a 2 x 2 luma plane: in these formats the luma comes first
        // and without gaps, so the grey picture equals the first four bytes.
        ASSERT_EQ(bvideo_pixel_convert(yuyv, 2, 2, format, plane, BVIDEO_OUT_GREY), 0);
        EXPECT_EQ(std::memcmp(plane, yuyv, 4), 0) << format;
    }
}

TEST(VideoConvert, RefusesWhatItCannotConvert)
{
    uint8_t src[16] = {0};
    uint32_t dst[4] = {0};
    // Each row spoils one thing about the call, a pointer, the pixel format or the output type, so
    // that a refusal has a single cause.
    struct refusal {
        const void *src;
        int format, type;
        void *dst;
    } cases[] = {
        {nullptr, 0, BVIDEO_OUT_COLOR, dst},
        {src, 0, BVIDEO_OUT_COLOR, nullptr},
        {src, 1, BVIDEO_OUT_COLOR, dst},
        {src, 4, BVIDEO_OUT_GREY, dst},
        {src, -1, BVIDEO_OUT_COLOR, dst},
        {src, 0, 7, dst},
        {src, 0, 4, dst},
    };
    for (const refusal &c : cases)
        EXPECT_EQ(bvideo_pixel_convert(c.src, 2, 2, c.format, c.dst, c.type), -1)
            << c.format << " " << c.type;
}

// The conversion of a real frame against ffmpeg's own full-range BT.601
// conversion of the same YUYV bytes. Channel swaps or wrong coefficients
// move the coloured bars of the pattern far outside the tolerance; rounding
// and ffmpeg's chroma interpolation at bar edges stay within it for nearly
// every pixel.
TEST(VideoConvert, MatchesFfmpegOnTheTestPattern)
{
    test_dir dir;
    const std::vector<std::string> frames = video_double_test_frames(dir.path, 320, 240, 1);
    ASSERT_EQ(frames.size(), 1u) << "ffmpeg could not make the test pattern";
    const std::string yuv = dir.file("frame.yuv"), rgb = dir.file("frame.rgb");
    test_write_file(yuv, frames[0]);
    // Full range on both sides keeps ffmpeg from stretching luma 16..235 to 0..255, which the
    // converter does not do either, and the matrix is named so that the choice does not depend on
    // the picture size.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt yuyv422 "
                            "-s 320x240 -i '" +
                            yuv +
                            "' -vf scale=in_range=full:out_range=full:in_color_matrix=bt601"
                            ":flags=neighbor -pix_fmt rgb24 -f rawvideo '" +
                            rgb + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string ref = test_read_file(rgb);
    // rgb24 has three bytes per pixel, 230400 in all; a shorter file would be read past its end
    // below.
    ASSERT_EQ(ref.size(), 320u * 240 * 3);

    std::vector<uint32_t> ours(320 * 240);
    ASSERT_EQ(bvideo_pixel_convert(frames[0].data(), 320, 240, BVIDEO_PIXEL_YUYV, ours.data(),
                                   BVIDEO_OUT_COLOR),
              0);
    int close = 0, coloured = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        // The file is held as char, which may be signed: without the cast a value of 200 would
        // turn into -56.
        const int r = (uint8_t)ref[3 * i], g = (uint8_t)ref[3 * i + 1], b = (uint8_t)ref[3 * i + 2];
        // Red is the lowest byte of our word but the first byte of ffmpeg's triple.
        const int dr = std::abs((int)(ours[i] & 0xFF) - r);
        const int dg = std::abs((int)(ours[i] >> 8 & 0xFF) - g);
        const int db = std::abs((int)(ours[i] >> 16 & 0xFF) - b);
        if (dr <= 4 && dg <= 4 && db <= 4) close++;
        // Grey pixels look the same with red and blue swapped, so the comparison means something
        // only if enough pixels differ clearly in these two.
        if (std::abs(r - b) > 64) coloured++;
    }
    EXPECT_GT(coloured, 320 * 240 / 10) << "the pattern must hold strong colour";
    // 95 percent is 72960 of the 76800 pixels; the rest leaves room for the edges of the bars.
    EXPECT_GE(close, 320 * 240 * 95 / 100);
}

// ---------------------------------------------------------------------------
// Opening

class VideoTest : public ::testing::Test {
  protected:
    test_dir dir;
    std::string log_path;
    // Set only while a double is installed. A test that installs several in a loop removes each
    // one and sets this back to null, so that TearDown does not remove it a second time.
    video_double *dbl = nullptr;

    void SetUp() override
    {
        log_path = dir.file("log.txt");
        test_base_start(log_path.c_str());
    }
    void TearDown() override
    {
        // Still set when a test ends with its last double in place, also when a failed assertion
        // cut it short.
        if (dbl) video_double_remove();
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }
    std::string log_text() const { return test_read_file(log_path); }
    // Searches the whole log of the test, earlier rounds of a loop included. Where a line must
    // come from the current round, tests note the log size first and look only behind it.
    bool logged(const std::string &line) const
    {
        return log_text().find(line) != std::string::npos;
    }
    video_double *install(const video_double_config &cfg)
    {
        dbl = video_double_install(cfg);
        return dbl;
    }
};

TEST_F(VideoTest, RealPathsThatAreNoCamera)
{
    struct stat st;
    // The expected lines say that /dev/video0 does not exist, so they cannot hold on a machine
    // that has one.
    if (stat("/dev/video0", &st) == 0) GTEST_SKIP() << "this machine has a camera";
    const std::string file = dir.file("clip.yuv");
    test_write_file(file, "not a device");
    // The line holds what is logged before the two closing error lines. The camera names and the
    // null name all lead to /dev/video0, while a path is tried as given. /dev/null can be opened
    // but does not know the capability request; an ordinary file is announced as a video file and
    // then fails as well.
    struct path_case {
        const char *name;
        std::string line;
    } cases[] = {
        {"camera_front", "Cannot identify '/dev/video0': 2, No such file or directory\n"},
        {"camera", "Cannot identify '/dev/video0': 2, No such file or directory\n"},
        {nullptr, "Cannot identify '/dev/video0': 2, No such file or directory\n"},
        {"/dev/null", "Trying to open video device /dev/null ...\n"
                      "VIDIOC_QUERYCAP error: 25, Inappropriate ioctl for device\n"},
        {file.c_str(), "Trying to open video file " + file + " ...\n"},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // The log grows over the cases; comparing from here on checks the exact text of this case,
        // with no extra lines.
        const size_t before = log_text().size();
        bvideo v;
        EXPECT_EQ(bvideo_open(&v, c.name, 1, nullptr, nullptr), -1);
        EXPECT_EQ(log_text().substr(before),
                  c.line + "device_bvideo_open() error -1\nbvideo_open() error -1\n");
        EXPECT_EQ(v.name, nullptr);
        EXPECT_EQ(v.fd, -1);
        // A record whose opening failed has nothing left to close.
        EXPECT_EQ(bvideo_close(&v), -1);
        EXPECT_EQ(bvideo_start(&v), -1);
    }
    // Without a record there is nowhere to store a result, so the calls must fail before they use
    // it.
    EXPECT_EQ(bvideo_open(nullptr, "camera", 1, nullptr, nullptr), -1);
    EXPECT_EQ(bvideo_close(nullptr), -1);
    EXPECT_TRUE(logged("bvideo_open() error -1\n"));
}

TEST_F(VideoTest, FormatTheDeviceKeeps)
{
    struct format_case {
        // With keep_size the double answers a format request with its own 320x240; with fail_set
        // it refuses the request, and the opening goes on with the format read before.
        bool keep_size, fail_set;
        int32_t width, height;
    } cases[] = {
        {false, false, 640, 480}, // the wanted size is taken
        {true, false, 320, 240},  // the device keeps its own
        {false, true, 320, 240},  // a refused setting: the format as read
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.width);
        video_double_config cfg;
        cfg.keep_size = c.keep_size;
        cfg.fail_set_format = c.fail_set;
        install(cfg);
        bvideo v;
        ASSERT_EQ(bvideo_open(&v, "camera_back", 1, nullptr, nullptr), 0) << log_text();
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
        ASSERT_EQ(bvideo_start(&v), 0);
        char line[128];
        std::snprintf(line, sizeof line, "bvideo_start(): %dx%d; pixel format:0; focus mode:0\n",
                      c.width, c.height);
        EXPECT_TRUE(logged(line)) << log_text();
        // The list ends at the entry with property 0. The -5 is no possible answer, so a value
        // that was not filled in is noticed.
        bvideo_prop props[] = {{BVIDEO_PROP_HEIGHT, -5},
                               {BVIDEO_PROP_WIDTH, -5},
                               {BVIDEO_PROP_PIXEL_FORMAT, -5},
                               {BVIDEO_PROP_FOCUS_MODE, 2},
                               {0, 0}};
        EXPECT_EQ(bvideo_get_props(&v, props), 0);
        EXPECT_EQ(props[0].value, c.height);
        EXPECT_EQ(props[1].value, c.width);
        EXPECT_EQ(props[2].value, 0);
        EXPECT_EQ(props[3].value, 2) << "the focus mode is not answered";
        EXPECT_EQ(bvideo_close(&v), 0);
        video_double_remove();
        dbl = nullptr;
    }
    // This line comes from the third case, where the refusal is logged but the opening still
    // succeeds.
    EXPECT_TRUE(logged("VIDIOC_S_FMT error: 22, Invalid argument\n"));
}

TEST_F(VideoTest, PropertiesOnlyTheFocusMode)
{
    install(video_double_config());
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, nullptr, nullptr), 0);
    bvideo_prop focus[] = {{BVIDEO_PROP_FOCUS_MODE, 3}, {0, 0}};
    const size_t before = log_text().size();
    // Nothing in the list could be answered, hence -1, and the value stays 3. In a list with at
    // least one known property the same entry is passed over and the call returns 0.
    EXPECT_EQ(bvideo_get_props(&v, focus), -1);
    EXPECT_EQ(focus[0].value, 3);
    EXPECT_EQ(log_text().substr(before), "bvideo_get_props() error -1\n");
    bvideo_prop empty[] = {{0, 0}};
    EXPECT_EQ(bvideo_get_props(&v, empty), -1);
    EXPECT_EQ(bvideo_get_props(&v, nullptr), -1);
    // Setting is more lenient than reading: the focus mode is accepted here although it cannot be
    // read back.
    EXPECT_EQ(bvideo_set_props(&v, focus), 0);
    EXPECT_EQ(bvideo_set_props(&v, nullptr), -1);
    EXPECT_EQ(bvideo_set_props(nullptr, focus), -1);
    EXPECT_EQ(bvideo_close(&v), 0);
}

TEST_F(VideoTest, BuffersGrantedAndReleased)
{
    for (uint32_t grant : {1u, 2u, 4u}) {
        SCOPED_TRACE(grant);
        video_double_config cfg;
        cfg.grant = grant;
        video_double *d = install(cfg);
        bvideo v;
        const size_t before = log_text().size();
        const int32_t r = bvideo_open(&v, "camera", 1, nullptr, nullptr);
        // One buffer is refused before anything is mapped. Two are enough, and the record works
        // with the number granted rather than the number it wanted.
        if (grant < 2) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(log_text().find("Insufficient buffer memory on /dev/video0\n", before),
                      std::string::npos);
            EXPECT_EQ(d->counts.maps, 0);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(v.buffer_count, (int32_t)grant);
            EXPECT_EQ(d->counts.maps, (int)grant);
            // Each granted buffer is queued once at the opening, so the device has somewhere to
            // put its first frames.
            EXPECT_EQ(d->counts.qbufs, (int)grant);
            EXPECT_EQ(d->counts.streamons, 1);
            EXPECT_EQ(bvideo_close(&v), 0);
            EXPECT_EQ(d->counts.streamoffs, 1);
            EXPECT_TRUE(logged("device_bvideo_close() successful\n"));
        }
        EXPECT_EQ(d->counts.unmaps, d->counts.maps) << "every mapping undone";
        EXPECT_EQ(d->counts.closes, d->counts.opens);
        // A closed record, or one whose opening failed, is not closed again.
        const int requests = d->counts.requests;
        EXPECT_EQ(bvideo_close(&v), -1);
        EXPECT_EQ(d->counts.closes, 1);
        EXPECT_EQ(d->counts.requests, requests);
        video_double_remove();
        dbl = nullptr;
    }
}

TEST_F(VideoTest, FailedOpeningIsUndoneInReverse)
{
    struct failure {
        const char *what;
        // The request that the double fails; 0 fails none.
        unsigned long request;
        // Index, from 0, of the mapping that fails: 2 lets two succeed, which must then be undone.
        // -1 fails none.
        int mmap_at;
        uint32_t pixelformat;
        // 0 keeps the double's own capabilities; other values leave out one that the opening
        // needs.
        uint32_t caps;
        std::string line;
        // The mappings made before the failure, and so the number that must be unmapped. Streaming
        // is never switched off, because in no case had it been switched on, not even where the
        // start itself fails.
        int maps, streamoffs;
    } cases[] = {
        {"an MJPEG camera", 0, -1, V4L2_PIX_FMT_MJPEG, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
         "/dev/video0 delivers MJPG frames, not YUYV\n", 0, 0},
        {"no capture", 0, -1, V4L2_PIX_FMT_YUYV, V4L2_CAP_STREAMING,
         "/dev/video0 is no video capture device\n", 0, 0},
        {"no streaming", 0, -1, V4L2_PIX_FMT_YUYV, V4L2_CAP_VIDEO_CAPTURE,
         "/dev/video0 does not support streaming i/o\n", 0, 0},
        {"no V4L2", VIDIOC_QUERYCAP, -1, V4L2_PIX_FMT_YUYV, 0, "/dev/video0 is no V4L2 device\n", 0,
         0},
        {"no mapping", VIDIOC_REQBUFS, -1, V4L2_PIX_FMT_YUYV, 0,
         "/dev/video0 does not support memory mapping\n", 0, 0},
        {"format unread", VIDIOC_G_FMT, -1, V4L2_PIX_FMT_YUYV, 0,
         "VIDIOC_G_FMT error: 22, Invalid argument\n", 0, 0},
        {"third mapping", 0, 2, V4L2_PIX_FMT_YUYV, 0, "mmap error: 12, Cannot allocate memory\n", 2,
         0},
        {"buffer query", VIDIOC_QUERYBUF, -1, V4L2_PIX_FMT_YUYV, 0,
         "VIDIOC_QUERYBUF error: 22, Invalid argument\n", 0, 0},
        {"queueing", VIDIOC_QBUF, -1, V4L2_PIX_FMT_YUYV, 0,
         "VIDIOC_QBUF error: 22, Invalid argument\n", 4, 0},
        {"stream start", VIDIOC_STREAMON, -1, V4L2_PIX_FMT_YUYV, 0,
         "VIDIOC_STREAMON error: 22, Invalid argument\n", 4, 0},
    };
    for (const failure &c : cases) {
        SCOPED_TRACE(c.what);
        video_double_config cfg;
        cfg.fail_request = c.request;
        // EINVAL is the 22 in the expected lines. For the capability and buffer requests it has a
        // meaning of its own, so those cases expect a sentence about the device instead of the
        // number.
        cfg.fail_errno = EINVAL;
        cfg.fail_mmap_at = c.mmap_at;
        cfg.set_pixelformat = c.pixelformat;
        if (c.caps) cfg.caps = c.caps;
        video_double *d = install(cfg);
        bvideo v;
        const size_t before = log_text().size();
        EXPECT_EQ(bvideo_open(&v, "camera", 1, nullptr, nullptr), -1);
        const std::string added = log_text().substr(before);
        EXPECT_NE(added.find(c.line), std::string::npos) << added;
        EXPECT_NE(added.find("device_bvideo_open() error -1\nbvideo_open() error -1\n"),
                  std::string::npos);
        EXPECT_EQ(d->counts.maps, c.maps);
        EXPECT_EQ(d->counts.unmaps, c.maps);
        EXPECT_EQ(d->counts.streamoffs, c.streamoffs);
        // The descriptor is closed by the failed opening itself. The close on the record further
        // down must return -1 and leave this count at 1.
        EXPECT_EQ(d->counts.closes, 1);
        EXPECT_EQ(v.buffers, nullptr);
        EXPECT_EQ(v.fd, -1);
        EXPECT_EQ(bvideo_close(&v), -1);
        EXPECT_EQ(d->counts.closes, 1);
        video_double_remove();
        dbl = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Streaming

struct capture_log {
    // Raised as the last step of the callback: once a test sees a count of 3, three frames have
    // been stored.
    std::atomic<int> calls{0};
    // Callbacks running at this moment, over all records that share this log.
    std::atomic<int> inside{0};
    // Callbacks that began while another was still inside.
    std::atomic<int> overlaps{0};
    // Stretches the callback, so that a missing wait or lock has time to show.
    int pause_ms = 0;
    std::mutex m;
    // Copies of the first eight frames only, so that a long run does not fill the memory; the
    // sizes are kept for every call.
    std::vector<std::string> frames;
    std::vector<int64_t> sizes;
};

void record_frame(bvideo *v)
{
    capture_log *log = static_cast<capture_log *>(v->user_data);
    // fetch_add returns the value before the addition, so anything but 0 means that another
    // callback is still running.
    if (log->inside.fetch_add(1) != 0) log->overlaps++;
    {
        std::lock_guard<std::mutex> lock(log->m);
        // The bytes have to be copied, since the frame pointer is valid only during the callback.
        if (log->frames.size() < 8)
            log->frames.emplace_back(static_cast<const char *>(v->frame), (size_t)v->frame_size);
        log->sizes.push_back(v->frame_size);
    }
    if (log->pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(log->pause_ms));
    log->inside--;
    log->calls++;
}

TEST_F(VideoTest, FramesReachTheCallbackOnlyWhileCapturing)
{
    video_double_config cfg;
    // Keeps the device at 320x240, the size of the test frames made below.
    cfg.keep_size = true;
    video_double *d = install(cfg);
    // Handed to the double before the opening, as the capture thread starts taking frames from
    // then on.
    d->frames = video_double_test_frames(dir.path, 320, 240, 3);
    ASSERT_EQ(d->frames.size(), 3u);
    capture_log cap;
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, record_frame, &cap), 0);

    // Before start the thread dequeues and requeues without a callback.
    video_double_push(d, 2);
    // Four buffers are queued at the opening, and each of the two frames puts one back: six in
    // total.
    ASSERT_TRUE(wait_for([&] { return d->counts.qbufs >= 4 + 2; }));
    EXPECT_EQ(cap.calls, 0);

    ASSERT_EQ(bvideo_start(&v), 0);
    video_double_push(d, 3);
    ASSERT_TRUE(wait_for([&] { return cap.calls >= 3; }));
    {
        std::lock_guard<std::mutex> lock(cap.m);
        // The material cycles from where the device stands: frames 2, 0, 1.
        for (int i = 0; i < 3; i++) {
            // The two frames pushed before the start used up indices 0 and 1, so the first one to
            // reach the callback is (2 + 0) % 3 = 2, then 0 and 1.
            EXPECT_TRUE(cap.frames[i] == d->frames[(2 + i) % 3]) << "frame " << i;
            EXPECT_EQ(cap.sizes[i], 320 * 240 * 2);
        }
    }
    EXPECT_EQ(v.frame, nullptr) << "the frame is valid during the callback only";

    ASSERT_EQ(bvideo_stop(&v), 0);
    const int dequeued = d->counts.dqbufs;
    video_double_push(d, 3);
    // The thread goes on taking frames from the device while capturing is stopped, it only calls
    // nobody; the count of calls therefore stays at 3.
    ASSERT_TRUE(wait_for([&] { return d->counts.dqbufs >= dequeued + 3; }));
    EXPECT_EQ(cap.calls, 3);
    EXPECT_EQ(bvideo_close(&v), 0);
    EXPECT_EQ(d->counts.unmaps, 4);
}

TEST_F(VideoTest, NoCallbackRunsAfterStopReturns)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 1;
    video_double *d = install(cfg);
    capture_log cap;
    // Longer than the 1 ms between frames, so stop is likely to be called while a callback is
    // running and has to wait for it.
    cap.pause_ms = 3;
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, record_frame, &cap), 0);
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(bvideo_start(&v), 0);
        const int calls = cap.calls;
        ASSERT_TRUE(wait_for([&] { return cap.calls >= calls + 2; }));
        ASSERT_EQ(bvideo_stop(&v), 0);
        EXPECT_EQ(cap.inside, 0) << "a callback still ran after stop";
        const int stopped = cap.calls;
        const int dequeued = d->counts.dqbufs;
        // Four more frames taken from the device show that the thread is alive, so the unchanged
        // count of calls is due to stop and not to a lack of frames.
        ASSERT_TRUE(wait_for([&] { return d->counts.dqbufs >= dequeued + 4; }));
        EXPECT_EQ(cap.calls, stopped);
    }
    EXPECT_EQ(bvideo_close(&v), 0);
    EXPECT_EQ(d->counts.unmaps, d->counts.maps);
}

TEST_F(VideoTest, ShortFramesAreNotHandedOn)
{
    // An MJPEG-sized frame in a YUYV stream: the callback would read past it.
    video_double_config cfg;
    // One byte less than the 614400 that a 640x480 YUYV frame takes, the smallest shortage there
    // is.
    cfg.bytesused = 640 * 480 * 2 - 1;
    video_double *d = install(cfg);
    capture_log cap;
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, record_frame, &cap), 0);
    ASSERT_EQ(bvideo_start(&v), 0);
    video_double_push(d, 3);
    // A dropped frame must still give its buffer back: 4 from the opening and 3 requeued.
    // Otherwise the device would run out of buffers.
    ASSERT_TRUE(wait_for([&] { return d->counts.qbufs >= 4 + 3; }));
    EXPECT_EQ(cap.calls, 0);
    EXPECT_EQ(bvideo_close(&v), 0);
}

TEST(VideoFrameRate, CountsFramesPerPeriod)
{
    // (now, rate and counter after the frame) from last update 1000.
    struct step {
        uint32_t now;
        int32_t rate, counter;
    } steps[] = {
        {1000, 0, 1}, {1500, 0, 2},
        {2000, 0, 3}, // 1000 ms have not yet passed
        {2001, 3, 1}, // just over: the rate is taken
        {2500, 3, 2}, {3100, 2, 1},
        {1200, 1, 1}, // a clock that went back counts as a long pause (unsigned)
    };
    bvideo v;
    std::memset(&v, 0, sizeof v);
    v.last_rate_time = 1000;
    for (const step &s : steps) {
        // At 2001 the pause is 1001 ms, so the rate becomes the 3 frames counted and this frame
        // starts the next count at 1. At 3100 it is 1099 ms since 2001, with 2 frames counted. At
        // 1200 the unsigned difference 1200 - 3100 wraps round to a huge value, so the period ends
        // with its 1 frame.
        bvideo_count_frame(&v, s.now);
        EXPECT_EQ(v.frame_rate, s.rate) << s.now;
        EXPECT_EQ(v.frame_counter, s.counter) << s.now;
    }
}

TEST_F(VideoTest, FrameRateOfALiveStream)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 5;
    video_double *d = install(cfg);
    capture_log cap;
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, record_frame, &cap), 0);
    ASSERT_EQ(bvideo_start(&v), 0);
    bvideo_prop fps[] = {{BVIDEO_PROP_FPS, -1}, {0, 0}};
    // The rate stays 0 until the first period of more than a second is over, so the property is
    // asked for again and again.
    ASSERT_TRUE(wait_for([&] {
        bvideo_get_props(&v, fps);
        return fps[0].value > 0;
    }));
    EXPECT_LE(fps[0].value, (int64_t)cap.calls);
    EXPECT_EQ(bvideo_close(&v), 0);
    EXPECT_GT(d->counts.dqbufs, 0);
}

TEST_F(VideoTest, ThreadEndsWhenFramesStop)
{
    video_double_config cfg;
    // The double is given no frames and no interval, so the thread's wait can only run into this
    // timeout.
    cfg.frame_timeout_ms = 50;
    video_double *d = install(cfg);
    capture_log cap;
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, record_frame, &cap), 0);
    ASSERT_EQ(bvideo_start(&v), 0);
    ASSERT_TRUE(wait_for([&] { return v.thread.finished != 0; }));
    EXPECT_EQ(cap.calls, 0);
    EXPECT_TRUE(logged("v4l2_dev_thread: select timeout\n"));
    // The thread ended by itself: nobody had asked it to.
    EXPECT_EQ(v.thread_exit, 0);
    // The record stays open and is closed as usual.
    EXPECT_EQ(bvideo_close(&v), 0);
    EXPECT_EQ(d->counts.unmaps, 4);
    // The end of the thread does not switch the stream off; that is left to close, which does it
    // once.
    EXPECT_EQ(d->counts.streamoffs, 1);
}

TEST_F(VideoTest, CloseGivesUpAThreadThatDoesNotEnd)
{
    // The thread waits a minute for a frame; close waits 50 ms for it,
    // cancels it and still releases everything.
    video_double_config cfg;
    cfg.frame_timeout_ms = 60000;
    cfg.thread_wait_ms = 50;
    video_double *d = install(cfg);
    bvideo v;
    ASSERT_EQ(bvideo_open(&v, "camera", 1, nullptr, nullptr), 0);
    EXPECT_EQ(bvideo_close(&v), 0);
    // The counts are those of a normal close, so giving up the thread skips no step of the
    // clean-up.
    EXPECT_EQ(d->counts.streamoffs, 1);
    EXPECT_EQ(d->counts.unmaps, 4);
    EXPECT_EQ(d->counts.closes, 1);
    // This line would mean that the thread's own wait had run out, not that close had ended it.
    EXPECT_FALSE(logged("select timeout"));
}

TEST_F(VideoTest, SharedLockSerialisesCallbacksOfTwoRecords)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 1;
    video_double *d = install(cfg);
    // Both records write into one log, so its count of running callbacks spans their two threads.
    capture_log cap;
    cap.pause_ms = 1;
    bmutex shared;
    bmutex_init(&shared, 0);
    bvideo a, b;
    ASSERT_EQ(bvideo_open(&a, "camera", 1, record_frame, &cap), 0);
    ASSERT_EQ(bvideo_open(&b, "camera", 1, record_frame, &cap), 0);
    // Set before either record starts, so no callback can run without the lock.
    bvideo_set_callback_lock(&a, &shared);
    bvideo_set_callback_lock(&b, &shared);
    ASSERT_EQ(bvideo_start(&a), 0);
    ASSERT_EQ(bvideo_start(&b), 0);
    // With two devices at 1 ms and a callback of 1 ms, 60 calls give the threads many chances to
    // collide.
    ASSERT_TRUE(wait_for([&] { return cap.calls >= 60; }));
    EXPECT_EQ(cap.overlaps, 0);
    EXPECT_EQ(bvideo_close(&a), 0);
    EXPECT_EQ(bvideo_close(&b), 0);
    // The capture threads take this lock around the callback, so it may go only after both records
    // are closed.
    bmutex_destroy(&shared);
    // Two records with four buffers each.
    EXPECT_EQ(d->counts.unmaps, 8);
}

} // namespace
