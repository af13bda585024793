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
#include "tests/support/test_support.h"

namespace {

// Collects what a codec logs.
void collect(const char *text, void *user)
{
    static_cast<std::string *>(user)->append(text);
}

class MediaCodecTest : public file_layer_test {
  protected:
    std::string logged;
    media_log log = {collect, &logged};

    std::string path(const char *name) const { return work.file(name); }

    int32_t open(const char *name, const char *mode)
    {
        const int32_t f = bfs_open(path(name).c_str(), mode);
        EXPECT_NE(f, 0) << name;
        return f;
    }

    std::string run(const std::string &cmd)
    {
        std::string out;
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        char buf[256];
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
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    ASSERT_NE(back.alpha, nullptr);
    EXPECT_EQ(std::memcmp(back.pixels, px, sizeof px), 0);
    EXPECT_EQ(std::memcmp(back.alpha, alpha, sizeof alpha), 0);
    EXPECT_EQ(back.has_key, 0);
    media_image_free(&back);
    EXPECT_EQ(back.pixels, nullptr);
    EXPECT_EQ(logged, "");
}

TEST_F(MediaCodecTest, KeyColourTravelsAsTheTransparentColour)
{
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
    const uint32_t px[64] = {0x808080};
    media_image im = {8, 8, const_cast<uint32_t *>(px), nullptr, 0, 0};
    int32_t f = open("c.png", "wb");
    ASSERT_EQ(png_file_write(f, &im, &log), 0);
    bfs_close(f);
    const std::string bytes = test_read_file(path("c.png"));
    test_write_file(path("c.png"), bytes.substr(0, bytes.size() / 2));
    const uint64_t before = bmem_get_usage();
    media_image back = {};
    f = open("c.png", "rb");
    EXPECT_EQ(png_file_read(f, &back, &log), -1);
    bfs_close(f);
    EXPECT_EQ(back.pixels, nullptr);
    EXPECT_EQ(bmem_get_usage(), before);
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
        ASSERT_EQ(run("sox -n " + std::string(c.sox_args) + " " + file + " synth 0.01 sine 440"),
                  "");
        media_sound snd = {};
        const int32_t f = open(c.name, "rb");
        const bool aiff = std::strstr(c.name, ".aiff") != nullptr;
        ASSERT_EQ(aiff ? aiff_file_read(f, &snd, &log) : wave_file_read(f, &snd, &log), 0)
            << c.name << logged;
        bfs_close(f);
        EXPECT_EQ(snd.type, c.type) << c.name;
        EXPECT_EQ(snd.rate, c.rate) << c.name;
        EXPECT_EQ(snd.channels, c.channels) << c.name;
        EXPECT_EQ(snd.samples, (int64_t)(c.rate / 100) * c.channels) << c.name;
        media_sound_free(&snd);
    }
}

TEST_F(MediaCodecTest, IntegerSamplesWrittenAsWaveAreWhatSoxReads)
{
    const int32_t samples[4] = {0x7FFFFFFF, -0x7FFFFFFF, 0x40000000, 0};
    media_sound snd = {VEL_INT32, 16000, 2, 4, sizeof samples, const_cast<int32_t *>(samples)};
    const int32_t f = open("i32.wav", "wb");
    ASSERT_EQ(wave_file_write(f, &snd, &log), 0);
    bfs_close(f);
    const std::string info = run("soxi " + path("i32.wav"));
    EXPECT_NE(info.find("32-bit Signed Integer PCM"), std::string::npos) << info;
    EXPECT_NE(info.find("16000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
}

} // namespace
