// The image and sound codecs on their own, with no VM: records written and
// read back through engine files, checked against the reference tools, and
// messages that reach the log a caller hands them.
#include "media/media_codec.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm.h"
#include "media/media.h"
#include "tests/support/test_support.h"

namespace {

// Collects what a codec logs.
void collect(const char *text, void *user)
{
    // Appending joins the pieces of a message that comes in several calls, so the tests can search
    // the whole text.
    static_cast<std::string *>(user)->append(text);
}

// The log holds the address of the string beside it, so one test's messages pile up in that string
// until the test clears it.
class MediaCodecTest : public file_layer_test {
  protected:
    std::string logged;
    media_log log = {collect, &logged};

    std::string path(const char *name) const { return work.file(name); }

    int32_t open(const char *name, const char *mode)
    {
        const int32_t f = bfs_open(path(name).c_str(), mode);
        // An ASSERT would need a void function, so a failed open is only recorded here and 0 goes
        // back to the test.
        EXPECT_NE(f, 0) << name;
        return f;
    }

    // Gives the command's output with standard error mixed in. The exit status is dropped, so
    // callers judge by the text; for a missing tool that text is the shell's complaint.
    std::string run(const std::string &cmd)
    {
        std::string out;
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        char buf[256];
        // A line longer than the buffer arrives in pieces, which the appends join again. When
        // popen fails the loop is skipped and the result is empty.
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p) pclose(p);
        return out;
    }
};

TEST_F(MediaCodecTest, ImageWithOpacitiesRoundTripsAndPngcheckAcceptsIt)
{
    const uint32_t px[6] = {0x0000FF, 0x00FF00, 0xFF0000, 0x123456, 0xFFFFFF, 0};
    uint8_t alpha[6] = {255, 128, 0, 7, 200, 1};
    media_image im = {3, 2, const_cast<uint32_t *>(px), alpha, 0, 0};
    int32_t f = open("a.png", "wb");
    ASSERT_EQ(png_file_write(f, &im, &log), 0);
    bfs_close(f);
    EXPECT_NE(run("pngcheck " + path("a.png")).find("OK"), std::string::npos);

    media_image back = {};
    f = open("a.png", "rb");
    ASSERT_EQ(png_file_read(f, &back, &log), 0);
    bfs_close(f);
    // The size has to be right before the comparisons below, which read 24 bytes of pixels and 6
    // of opacities out of the returned blocks.
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    ASSERT_NE(back.alpha, nullptr);
    EXPECT_EQ(std::memcmp(back.pixels, px, sizeof px), 0);
    EXPECT_EQ(std::memcmp(back.alpha, alpha, sizeof alpha), 0);
    EXPECT_EQ(back.has_key, 0);
    media_image_free(&back);
    // Freeing must clear the pointer too, so the record does not keep an address that is gone.
    EXPECT_EQ(back.pixels, nullptr);
    EXPECT_EQ(logged, "");
}

TEST_F(MediaCodecTest, KeyColourTravelsAsTheTransparentColour)
{
    // Pixels 0 and 2 have the key colour. They must come back with that colour, and the
    // transparency as a key instead of an alpha block.
    const uint32_t px[4] = {0x010203, 0x040506, 0x010203, 0};
    media_image im = {2, 2, const_cast<uint32_t *>(px), nullptr, 1, 0x010203};
    int32_t f = open("k.png", "wb");
    ASSERT_EQ(png_file_write(f, &im, &log), 0);
    bfs_close(f);
    media_image back = {};
    f = open("k.png", "rb");
    ASSERT_EQ(png_file_read(f, &back, &log), 0);
    bfs_close(f);
    EXPECT_EQ(back.alpha, nullptr);
    EXPECT_EQ(back.has_key, 1);
    EXPECT_EQ(back.key, 0x010203u);
    EXPECT_EQ(std::memcmp(back.pixels, px, sizeof px), 0);
    media_image_free(&back);
}

TEST_F(MediaCodecTest, CutPngFailsIntoTheCallersLogAndLeavesNoBlock)
{
    // Only the first pixel gets the grey; the other 63 are zero.
    const uint32_t px[64] = {0x808080};
    media_image im = {8, 8, const_cast<uint32_t *>(px), nullptr, 0, 0};
    int32_t f = open("c.png", "wb");
    ASSERT_EQ(png_file_write(f, &im, &log), 0);
    bfs_close(f);
    const std::string bytes = test_read_file(path("c.png"));
    test_write_file(path("c.png"), bytes.substr(0, bytes.size() / 2));
    // Measured before the file is opened and compared after it is closed, so the handle's own
    // memory does not count and a difference would be a block the failed read left behind.
    const uint64_t before = bmem_get_usage();
    media_image back = {};
    f = open("c.png", "rb");
    EXPECT_EQ(png_file_read(f, &back, &log), -1);
    bfs_close(f);
    EXPECT_EQ(back.pixels, nullptr);
    EXPECT_EQ(bmem_get_usage(), before);
    // Only the start of the message is matched, because the stage named after it depends on where
    // the cut falls.
    EXPECT_NE(logged.find("PNG loading: error during"), std::string::npos) << logged;
}

TEST_F(MediaCodecTest, SoundsFromSoxReadAsTheirTypesRatesAndChannels)
{
    struct {
        const char *name, *sox_args;
        int32_t type, rate, channels;
    } cases[] = {
        {"s16.wav", "-r 22050 -c 2 -b 16 -e signed-integer", VEL_INT16, 22050, 2},
        {"u8.wav", "-r 8000 -c 1 -b 8 -e unsigned-integer", VEL_INT8, 8000, 1},
        {"f32.wav", "-r 48000 -c 1 -b 32 -e floating-point", VEL_FLOAT32, 48000, 1},
        {"s24.aiff", "-r 44100 -c 2 -b 24 -e signed-integer", VEL_FLOAT32, 44100, 2},
    };
    for (const auto &c : cases) {
        const std::string file = path(c.name);
        // The output must be empty, so a mere warning from sox stops the test as well.
        ASSERT_EQ(run("sox -n " + std::string(c.sox_args) + " " + file + " synth 0.01 sine 440"),
                  "");
        media_sound snd = {};
        const int32_t f = open(c.name, "rb");
        // The codecs are called directly, without detection of the format, so the file name picks
        // the reader.
        const bool aiff = std::strstr(c.name, ".aiff") != nullptr;
        ASSERT_EQ(aiff ? aiff_file_read(f, &snd, &log) : wave_file_read(f, &snd, &log), 0)
            << c.name << logged;
        bfs_close(f);
        EXPECT_EQ(snd.type, c.type) << c.name;
        EXPECT_EQ(snd.rate, c.rate) << c.name;
        EXPECT_EQ(snd.channels, c.channels) << c.name;
        // The count covers the samples of both channels. A hundredth of a second at 22050 Hz is
        // 220 frames after the integer division, so two channels give 440.
        EXPECT_EQ(snd.samples, (int64_t)(c.rate / 100) * c.channels) << c.name;
        media_sound_free(&snd);
    }
}

TEST_F(MediaCodecTest, IntegerSamplesWrittenAsWaveAreWhatSoxReads)
{
    // Four samples over two channels make two frames. The values lie near both ends of the 32-bit
    // range, at half of it and at zero.
    const int32_t samples[4] = {0x7FFFFFFF, -0x7FFFFFFF, 0x40000000, 0};
    media_sound snd = {VEL_INT32, 16000, 2, 4, sizeof samples, const_cast<int32_t *>(samples)};
    const int32_t f = open("i32.wav", "wb");
    ASSERT_EQ(wave_file_write(f, &snd, &log), 0);
    bfs_close(f);
    // soxi describes the file from its header, so encoding, rate and channels are confirmed by a
    // reader other than the project's own.
    const std::string info = run("soxi " + path("i32.wav"));
    EXPECT_NE(info.find("32-bit Signed Integer PCM"), std::string::npos) << info;
    EXPECT_NE(info.find("16000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
}

TEST_F(MediaCodecTest, SixtyFourBitSamplesAreRefusedRatherThanWrittenUnderANarrowHeader)
{
    const int64_t samples[2] = {1, -1};
    for (int32_t type : {VEL_INT64, VEL_FLOAT64}) {
        // Without the clear, the message from the first type would satisfy the search for the
        // second.
        logged.clear();
        // Both types use the same 16 bytes; the refusal concerns the sample type, not the values.
        media_sound snd = {type, 8000, 1, 2, sizeof samples, const_cast<int64_t *>(samples)};
        const int32_t f = open("wide.wav", "wb");
        EXPECT_EQ(wave_file_write(f, &snd, &log), -1) << type;
        bfs_close(f);
        EXPECT_NE(logged.find("64-bit samples"), std::string::npos) << logged;
    }
}

// A frame sink and source over plain vectors, as a codec's caller without a
// VM would write them.
struct frames_in_memory {
    int32_t width = 0, height = 0;
    std::vector<std::vector<uint32_t>> frames; // frame 0 is the first picture
    int32_t dropped_from = -1;
};

// Starts a new picture list and hands out frame 0's pixels for the reader to fill. The address
// outlives later growth of the list, since moving a vector keeps its buffer.
uint32_t *memory_begin(int32_t w, int32_t h, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    m->width = w;
    m->height = h;
    m->frames.assign(1, std::vector<uint32_t>((size_t)w * h));
    return m->frames[0].data();
}

// Makes frames up to and including n exist. New ones are copies of the last frame: with one frame
// present, n = 2 adds two copies. The list must not be empty, so memory_begin has to run first.
int32_t memory_make(int32_t n, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    while ((int32_t)m->frames.size() <= n)
        m->frames.push_back(m->frames.back());
    return 0;
}

// Frame n must exist already, and px must hold width x height pixels in the size given to
// memory_begin.
int32_t memory_store(int32_t n, const uint32_t *px, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    m->frames[(size_t)n].assign(px, px + (size_t)m->width * m->height);
    return 0;
}

// Keeps frames 0 to n - 1 and discards the rest.
void memory_drop(int32_t n, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    m->frames.resize((size_t)n);
    m->dropped_from = n;
}

// Frame 0 is the first picture, which the reader counts itself.
uint64_t memory_frame_bytes(int32_t n, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    // Frame 0 and numbers past the end count as 0 bytes. Another frame of 4 x 2 pixels counts as 8
    // x 4 = 32.
    return n > 0 && (size_t)n < m->frames.size() ? m->frames[(size_t)n].size() * 4 : 0;
}

// Frames are kept unpacked, so the upper bound is the full size of one picture: 4 x 2 x 4 = 32
// bytes in the test below.
uint64_t memory_frame_bytes_max(void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    return (uint64_t)m->width * m->height * 4;
}

// The frame number is ignored because the frames of one animation share a size.
void memory_info(int32_t, int32_t *type, int32_t *w, int32_t *h, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    *type = VEL_INT32;
    *w = m->width;
    *h = m->height;
}

// Must agree with what memory_unpack copies: width x height pixels of four bytes.
int64_t memory_bytes(int32_t, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    return (int64_t)m->width * m->height * 4;
}

// dest needs room for the number of bytes that memory_bytes reports.
int32_t memory_unpack(int32_t k, void *dest, void *user)
{
    auto *m = static_cast<frames_in_memory *>(user);
    std::memcpy(dest, m->frames[(size_t)k].data(), m->frames[(size_t)k].size() * 4);
    return 0;
}

TEST_F(MediaCodecTest, AnimationWrittenFromASourceReadsBackIntoASink)
{
    // Colours that the 3-3-2 palette holds exactly.
    frames_in_memory out;
    // The size is set by hand, as memory_begin runs only when a file is read.
    out.width = 4;
    out.height = 2;
    out.frames = {std::vector<uint32_t>(8, 0x0000FF), std::vector<uint32_t>(8, 0xFFFFFF),
                  std::vector<uint32_t>(8, 0x00FF00)};
    media_image im = {4, 2, out.frames[0].data(), nullptr, 0, 0};
    const media_frame_source src = {3, memory_info, memory_bytes, memory_unpack, &out};
    int32_t f = open("anim.gif", "wb");
    // Writes with a loop count of 2 and 10 frames a second. GIF counts delays in hundredths of a
    // second, so 10 is stored exactly and can be read back unchanged.
    ASSERT_EQ(gif_file_write(f, &im, &src, 2, 10, 0, &log), 0);
    bfs_close(f);
    const std::string info = run("gifsicle --info " + path("anim.gif"));
    EXPECT_NE(info.find("3 images"), std::string::npos) << info;
    EXPECT_NE(info.find("loop count 2"), std::string::npos) << info;

    frames_in_memory in;
    const media_frame_sink sink = {memory_begin, memory_make,        memory_store,
                                   memory_drop,  memory_frame_bytes, memory_frame_bytes_max,
                                   &in};
    media_gif_info gi = {};
    f = open("anim.gif", "rb");
    ASSERT_EQ(gif_file_read(f, 0, &sink, &gi, &log), 0) << logged;
    bfs_close(f);
    // Three frames and no more: the sink must not be left with a frame made ahead. The loop below
    // also relies on this count.
    ASSERT_EQ(in.frames.size(), 3u);
    EXPECT_EQ(gi.fps, 10);
    EXPECT_EQ(gi.has_key, 0);
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(in.frames[k], out.frames[k]) << k;

    // The first image only, when asked.
    frames_in_memory first;
    const media_frame_sink one = {memory_begin, memory_make,        memory_store,
                                  memory_drop,  memory_frame_bytes, memory_frame_bytes_max,
                                  &first};
    // Opened anew, so this read starts at the beginning of the file.
    f = open("anim.gif", "rb");
    ASSERT_EQ(gif_file_read(f, LOAD_FIRST_FRAME, &one, &gi, &log), 0);
    bfs_close(f);
    EXPECT_EQ(first.frames.size(), 1u);
    EXPECT_EQ(first.frames[0], out.frames[0]);
}

} // namespace
