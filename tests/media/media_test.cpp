// Loading and saving in general: the format from the first bytes, the raw
// fallback, names and handles, the checks of a save, and the JPEG options.
#include "media/jpeg_file.h"
#include "media/media_io.h"
#include "tests/media/media_fixture.h"

namespace {

using LoadSave = MediaTest;

TEST_F(LoadSave, OneUnknownByteLoadsAsOneRawElement)
{
    // A single byte is too short for a signature, yet it is enough to load: it becomes a 1 x 1
    // container of bytes.
    const int32_t n = load_bytes("x");
    ASSERT_GE(n, 0);
    EXPECT_EQ(get(n)->type, VEL_INT8);
    EXPECT_EQ(get(n)->xsize, 1);
    EXPECT_EQ(get(n)->ysize, 1);
    EXPECT_EQ(values<char>(n)[0], 'x');
    EXPECT_TRUE(has_prop(n, "file_format"));
    EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
}

// Covers an empty file, a missing file, and a call with neither a name nor a handle. The raw
// fallback does not apply, as there is not one byte to keep.
TEST_F(LoadSave, NothingToLoadGivesMinusOne)
{
    test_write_file(path("empty"), "");
    EXPECT_EQ(load(path("empty")), -1);
    EXPECT_EQ(load(path("missing")), -1);
    EXPECT_EQ(vel_vm_load(nullptr, 0, 0, vm), -1);
}

// Formats that have no reader of their own keep all their bytes.
TEST_F(LoadSave, KnownFormatsWithoutReaderLoadAsRawBytes)
{
    // Heads with zero bytes are built with explicit lengths, since a C string would end at the
    // first zero. The last one is a RIFF file whose form is not WAVE, so the RIFF tag alone must
    // not lead to the WAVE reader.
    const std::string heads[] = {
        std::string("PK\x03\x04", 4) + "zipdata",
        "OggS" + std::string(10, 'o'),
        std::string("\xFF\xFB\x90\x00", 4) + "mp3",
        "ID3\x03" + std::string(8, 0),
        "fLaC" + std::string(8, 1),
        "MThd" + std::string(10, 0),
        "RIFF" + le32s(4) + "AVI " + "LIST",
    };
    for (const std::string &h : heads) {
        const int32_t n = load_bytes(h);
        ASSERT_GE(n, 0) << h;
        EXPECT_EQ(get(n)->xsize, (int32_t)h.size());
        EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
        // Built with the length, because several of the heads contain zero bytes.
        EXPECT_EQ(std::string(static_cast<char *>(get(n)->data), h.size()), h);
        vel_vm_remove_container(n, vm);
    }
}

// A damaged image is loaded as the file's bytes, after the reader's message.
TEST_F(LoadSave, DamagedPngLoadsAsRawAfterItsMessage)
{
    // The signature is right, so the PNG reader is chosen, and it fails at the first chunk. The
    // fallback must then keep all 48 bytes, signature included.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'z');
    const int32_t n = load_bytes(png);
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
    EXPECT_EQ(get(n)->xsize, (int32_t)png.size());
    EXPECT_NE(log_text().find("PNG loading: error during read_info"), std::string::npos);
}

TEST_F(LoadSave, LoadingThroughAHandleLeavesItOpen)
{
    test_write_file(path("h.bin"), "abc");
    const int32_t h = bfs_open(path("h.bin").c_str(), "rb");
    ASSERT_NE(h, 0);
    const int32_t n = vel_vm_load(nullptr, h, 0, vm);
    ASSERT_GE(n, 0);
    // The raw container holds one element for each byte of the file.
    EXPECT_EQ(get(n)->xsize, 3);
    // Still open: it can be read again from its start.
    bfs_rewind(h);
    // Reading from the handle and closing it with success show that the load left it to its owner.
    EXPECT_EQ(bfs_getc(h), 'a');
    EXPECT_EQ(bfs_close(h), 0);
}

TEST_F(LoadSave, RawSaveWritesTheDataAsItLies)
{
    // The samples run from -7 to 28993, so none overflows 16 bits.
    std::vector<int16_t> v(30);
    for (int k = 0; k < 30; k++)
        v[k] = (int16_t)(k * 1000 - 7);
    const int32_t n = make<int16_t>(10, 3, VEL_INT16, v);
    ASSERT_EQ(save(n, path("r.raw"), FORMAT_RAW), 0);
    const std::string bytes = test_read_file(path("r.raw"));
    // 30 samples of two bytes and nothing else: the raw format adds no header.
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(std::memcmp(bytes.data(), v.data(), 60), 0);
}

TEST_F(LoadSave, RefusedSavesLeaveNoFile)
{
    const int32_t n = make<uint32_t>(2, 1, VEL_INT32, {1, 2});
    const int32_t fl = make<float>(2, 1, VEL_FLOAT32, {1, 2});
    // Refused for the format, for a container number that does not exist, or for the pixel type. A
    // null message means that only the refusal is checked.
    struct {
        int32_t cnum;
        int32_t format;
        const char *message;
    } cases[] = {
        {n, FORMAT_AIFF, nullptr},
        {n, 7, nullptr},
        {n, -1, nullptr},
        {12345, FORMAT_RAW, nullptr},
        {fl, FORMAT_PNG, "PNG saving: type of the container != PIXEL; can't write.\n"},
        {fl, FORMAT_GIF, "GIF saving: type of the container != PIXEL; can't write.\n"},
        {fl, FORMAT_JPEG, "JPEG saving: type of the container != PIXEL; can't write.\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(save(c.cnum, path("out"), c.format), -1) << c.format;
        // The cases share one name, so a file left by one of them would also spoil the checks
        // after it.
        EXPECT_FALSE(test_file_exists(path("out"))) << c.format;
        if (c.message) {
            EXPECT_NE(log_text().find(c.message), std::string::npos);
        }
    }
    // With neither a name nor a handle there is nowhere to write.
    EXPECT_EQ(vel_vm_save(n, nullptr, 0, FORMAT_RAW, 0, vm), -1);
}

TEST_F(LoadSave, SavingToAHandleKeepsItOpenAtTheEndOfTheData)
{
    const int32_t n = make<uint8_t>(3, 1, VEL_INT8, {'a', 'b', 'c'});
    const int32_t h = bfs_open(path("f.bin").c_str(), "wb");
    ASSERT_NE(h, 0);
    // Puts the handle at position 1, so the save has to continue from there instead of going back
    // to the start. The byte written afterwards must land right behind the data.
    ASSERT_EQ(bfs_write("<", 1, 1, h), 1u);
    EXPECT_EQ(vel_vm_save(n, nullptr, h, FORMAT_RAW, 0, vm), 0);
    ASSERT_EQ(bfs_write(">", 1, 1, h), 1u);
    EXPECT_EQ(bfs_close(h), 0);
    EXPECT_EQ(test_read_file(path("f.bin")), "<abc>");
}

// A device that takes no bytes makes the raw and WAVE writers fail.
TEST_F(LoadSave, ShortWritesAreFailures)
{
    // Linux's /dev/full can be opened for writing, but writes to it fail as if the disk were full.
    if (!test_file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // 128 KiB of samples, more than a usual stdio buffer holds, so the failure shows during the
    // save and not first at the close.
    std::vector<int16_t> v(65536, 5);
    const int32_t n = make<int16_t>(65536, 1, VEL_INT16, v);
    for (int32_t format : {FORMAT_RAW, FORMAT_WAVE, FORMAT_PNG, FORMAT_VELMCONTAINER}) {
        const int32_t h = bfs_open("/dev/full", "wb");
        ASSERT_NE(h, 0);
        if (format == FORMAT_PNG) {
            // PNG takes 32-bit pixels only. The 16-bit container would be refused for its type
            // before a byte was written, and the test would pass for the wrong reason.
            const int32_t p = vel_vm_new_container(-1, 512, 512, VEL_INT32, nullptr, vm);
            // The multiplier scatters the values so that they compress badly and the writer has
            // much to put out.
            for (int64_t k = 0; k < get(p)->size; k++)
                static_cast<uint32_t *>(get(p)->data)[k] = (uint32_t)(k * 2654435761u);
            EXPECT_EQ(vel_vm_save(p, nullptr, h, format, 0, vm), -1);
        } else {
            EXPECT_EQ(vel_vm_save(n, nullptr, h, format, 0, vm), -1) << format;
        }
        bfs_close(h);
    }
}

// A failed save by name removes what it wrote, but never a device.
TEST_F(LoadSave, FailedSaveToADeviceLeavesTheDevice)
{
    if (!test_file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::vector<int16_t> v(65536, 5);
    const int32_t n = make<int16_t>(65536, 1, VEL_INT16, v);
    // Saving by name brings in the clean-up of a failed save, which the handles of the test above
    // do not reach.
    EXPECT_EQ(save(n, "/dev/full", FORMAT_RAW), -1);
    EXPECT_TRUE(test_file_exists("/dev/full"));
}

TEST(JpegOptions, OptionsWordGivesTheEncoderParameters)
{
    // Only a word of 0 gives the default quality, 85. A word with a subsampling flag and no
    // quality gives 1, and 127 is cut to 100. Without a subsampling flag the result is 3, the same
    // as for JPEG_H2V2.
    struct {
        uint32_t options;
        int32_t quality, subsampling;
        uint8_t two_pass;
    } cases[] = {
        {0, 85, 3, 0},
        {90, 90, 3, 0},
        {JPEG_H1V1, 1, 1, 0},
        {JPEG_H2V1 | 50, 50, 2, 0},
        {JPEG_H2V2 | JPEG_TWOPASS | 70, 70, 3, 1},
        {127, 100, 3, 0},
    };
    for (const auto &c : cases) {
        // Left unset on purpose of the check: the values compared below can come only from the
        // conversion.
        jpeg_save_params p;
        vel_vm_jpeg_params_from_options(c.options, &p);
        EXPECT_EQ(p.quality, c.quality) << c.options;
        EXPECT_EQ(p.subsampling, c.subsampling) << c.options;
        EXPECT_EQ(p.two_pass, c.two_pass) << c.options;
        EXPECT_EQ(p.pixel_format, JPEG_PIXELS_32);
    }
}

} // namespace
