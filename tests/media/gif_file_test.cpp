// GIF files: stills, transparency, animations with each disposal, interlace
// and delays, files made by giflib and gifsicle and Debian's sample images,
// the writer's palettes, dither and extensions read back with giflib and
// checked by giftext, and damaged files.
#include <dirent.h>
#include <gif_lib.h>

#include "engine/base/profile.h"
#include "tests/media/media_fixture.h"

namespace {

// Places one image on the screen, in pixels from the top left corner. The rows in indices stay in
// display order even when interlace is set, because write_gif does the reordering. It must hold at
// least width x height entries, since write_gif slices rows out of it unchecked.
struct gif_image {
    int left, top, width, height;
    bool interlace;
    std::vector<uint8_t> indices; // width x height, top to bottom
};

// One step of the file's stream. is_gce decides which fields count: packed, delay and index for a
// control extension, image otherwise. An extension applies to the image that follows it, so the
// order of records in a list matters.
struct gif_record {
    bool is_gce;
    int packed, delay, index; // graphic control extension
    gif_image image;
};

// In packed, bit 0 says that index is transparent and bits 2 to 4 hold the disposal; delay is in
// hundredths of a second. So gce(1, 0, 1) makes index 1 transparent, and a packed value of 2 << 2
// = 8 asks for disposal 2.
gif_record gce(int packed, int delay, int index)
{
    gif_record r{};
    r.is_gce = true;
    r.packed = packed;
    r.delay = delay;
    r.index = index;
    return r;
}

gif_record image(int left, int top, int width, int height, std::vector<uint8_t> indices,
                 bool interlace = false)
{
    // Value initialisation leaves is_gce false, which is what marks this record as an image.
    gif_record r{};
    r.image = gif_image{left, top, width, height, interlace, std::move(indices)};
    return r;
}

// The output callback for giflib. UserData is the FILE pointer handed to EGifOpen, and the
// returned count lets giflib notice a short write.
int file_write(GifFileType *g, const GifByteType *b, int n)
{
    return (int)std::fwrite(b, 1, (size_t)n, static_cast<FILE *>(g->UserData));
}

// Writes a GIF with giflib itself: the screen, a global map of the given
// colours (0x00BBGGRR, padded to a power of two), and the records in order.
bool write_gif(const std::string &file, int sw, int sh, std::vector<uint32_t> colours,
               const std::vector<gif_record> &records)
{
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    int err = 0;
    GifFileType *g = EGifOpen(f, file_write, &err);
    // Asks for the GIF89a signature. This must precede EGifPutScreenDesc, which writes the
    // signature together with the screen descriptor.
    EGifSetGifVersion(g, true);
    // A GIF colour map has a power of two entries and GifMakeMapObject refuses other sizes. Five
    // colours would grow to 8 with black padding; an empty list gives two black entries.
    size_t size = 2;
    while (size < colours.size())
        size *= 2;
    colours.resize(size, 0);
    std::vector<GifColorType> c(size);
    // The lowest byte of a colour is red, so 0x0000FF becomes red 255, green 0, blue 0.
    for (size_t k = 0; k < size; k++)
        c[k] = GifColorType{(GifByteType)colours[k], (GifByteType)(colours[k] >> 8),
                            (GifByteType)(colours[k] >> 16)};
    ColorMapObject *map = GifMakeMapObject((int)size, c.data());
    // From here on ok guards each write: after the first failure the remaining writes are skipped,
    // but the loop runs out and the clean-up below still happens.
    bool ok = EGifPutScreenDesc(g, sw, sh, 8, 0, map) == GIF_OK;
    for (const gif_record &r : records) {
        if (r.is_gce) {
            // The payload of the graphic control extension, with the delay low byte first: a delay
            // of 300 is stored as 0x2C, 0x01.
            const GifByteType b[4] = {(GifByteType)r.packed, (GifByteType)(r.delay & 0xFF),
                                      (GifByteType)(r.delay >> 8), (GifByteType)r.index};
            ok = ok && EGifPutExtension(g, 0xF9, 4, b) == GIF_OK;
            continue;
        }
        const gif_image &im = r.image;
        ok = ok && EGifPutImageDesc(g, im.left, im.top, im.width, im.height, im.interlace,
                                    nullptr) == GIF_OK;
        // giflib sets the interlace flag but writes lines in the order it gets them, so the four
        // passes are laid out here. For 11 rows the order is 0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9.
        std::vector<int> order;
        if (im.interlace) {
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; p++)
                for (int y = start[p]; y < im.height; y += step[p])
                    order.push_back(y);
        } else {
            for (int y = 0; y < im.height; y++)
                order.push_back(y);
        }
        for (int y : order) {
            // EGifPutLine takes a pointer to writable pixels, so each row goes out as a copy and
            // the record stays const.
            std::vector<GifPixelType> line(im.indices.begin() + y * im.width,
                                           im.indices.begin() + (y + 1) * im.width);
            ok = ok && EGifPutLine(g, line.data(), im.width) == GIF_OK;
        }
    }
    // giflib made its own copy of the map for the screen descriptor, so this one is still ours to
    // free.
    GifFreeMapObject(map);
    // The close stands before && ok so that it runs even after a failed write. It also writes the
    // trailer through file_write, which is why the FILE is closed after it.
    ok = EGifCloseFile(g, &err) == GIF_OK && ok;
    std::fclose(f);
    return ok;
}

// A whole file read by giflib.
struct slurped {
    GifFileType *g = nullptr;
    explicit slurped(const std::string &file)
    {
        int err = 0;
        g = DGifOpenFileName(file.c_str(), &err);
        // DGifSlurp decodes all images into SavedImages. On failure the handle is closed here and
        // cleared, which keeps the destructor from closing it again.
        if (g && DGifSlurp(g) != GIF_OK) {
            DGifCloseFile(g, &err);
            g = nullptr;
        }
    }
    ~slurped()
    {
        int err = 0;
        if (g) DGifCloseFile(g, &err);
    }
    // The graphic control extension before image k, as packed/delay/index.
    bool control(int k, int *packed, int *delay, int *index) const
    {
        const SavedImage &s = g->SavedImages[k];
        for (int e = 0; e < s.ExtensionBlockCount; e++) {
            const ExtensionBlock &b = s.ExtensionBlocks[e];
            if (b.Function == 0xF9 && b.ByteCount >= 4) {
                *packed = b.Bytes[0];
                *delay = b.Bytes[1] | b.Bytes[2] << 8;
                *index = b.Bytes[3];
                return true;
            }
        }
        return false;
    }
    // The loop count of the NETSCAPE2.0 extension, -1 without one.
    int loops() const
    {
        const SavedImage &s = g->SavedImages[0];
        // The count sits in the sub-block after the application name, which giflib stores as the
        // next entry. Stopping one short of the end keeps e + 1 in range.
        for (int e = 0; e + 1 < s.ExtensionBlockCount; e++) {
            const ExtensionBlock &b = s.ExtensionBlocks[e];
            if (b.Function == 0xFF && b.ByteCount == 11 &&
                std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
                // Byte 0 of the sub-block is its identifier; the count follows, low byte first.
                const ExtensionBlock &d = s.ExtensionBlocks[e + 1];
                return d.Bytes[1] | d.Bytes[2] << 8;
            }
        }
        return -1;
    }
};

// Eight entries, so write_gif adds no padding. Entry 6 is 0x000001, the value that loaded
// containers use to mark transparent pixels, and tests rely on its position.
const std::vector<uint32_t> COLOURS = {0x000000, 0x0000FF, 0x00FF00, 0xFF0000,
                                       0xFFFFFF, 0x808080, 0x000001, 0x123456};

using Gif = MediaTest;

// With no control extension and one image, the load has to give a plain container: neither
// animation properties nor the key flag.
TEST_F(Gif, StillImage)
{
    ASSERT_TRUE(write_gif(path("s.gif"), 3, 2, COLOURS, {image(0, 0, 3, 2, {0, 1, 2, 3, 4, 5})}));
    const int32_t n = load(path("s.gif"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_GIF);
    EXPECT_EQ(get(n)->xsize, 3);
    EXPECT_EQ(get(n)->ysize, 2);
    EXPECT_EQ(values<uint32_t>(n),
              (std::vector<uint32_t>{0, 0xFF, 0xFF00, 0xFF0000, 0xFFFFFF, 0x808080}));
    EXPECT_FALSE(has_prop(n, "frames"));
    EXPECT_FALSE(get(n)->flags & CFLAG_KEY);
}

TEST_F(Gif, TransparentIndexAndTheMarkColour)
{
    // A smaller image leaves the rest of the screen transparent.
    ASSERT_TRUE(
        write_gif(path("t.gif"), 3, 2, COLOURS, {gce(1, 0, 1), image(0, 0, 3, 1, {1, 6, 7})}));
    const int32_t n = load(path("t.gif"));
    ASSERT_GE(n, 0);
    // Index 1 is transparent and reads as the mark 1. Index 6 really has the colour 1 and must
    // read as 2, or it would turn transparent. The second row lies outside the image and stays at
    // the mark.
    EXPECT_EQ(values<uint32_t>(n), (std::vector<uint32_t>{1, 2, 0x123456, 1, 1, 1}));
    EXPECT_EQ(get(n)->key, 1u);
    EXPECT_TRUE(get(n)->flags & CFLAG_KEY);
    EXPECT_FALSE(has_prop(n, "frames"));
}

// The same picture is stored in both row orders and must load alike.
TEST_F(Gif, InterlacedRowsLandInPlace)
{
    // Eleven rows put pixels in all four interlace passes, with passes of unequal length. Each row
    // starts five indices after the one above, modulo 8, so a row landing in its neighbour's place
    // changes the result.
    std::vector<uint8_t> idx(4 * 11);
    for (size_t k = 0; k < idx.size(); k++)
        idx[k] = (uint8_t)((k / 4 + k) % 8);
    ASSERT_TRUE(write_gif(path("i.gif"), 4, 11, COLOURS, {image(0, 0, 4, 11, idx, true)}));
    ASSERT_TRUE(write_gif(path("p.gif"), 4, 11, COLOURS, {image(0, 0, 4, 11, idx, false)}));
    const int32_t a = load(path("i.gif"));
    const int32_t b = load(path("p.gif"));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(values<uint32_t>(a), values<uint32_t>(b));
    // Checks one pixel against the source, since two loads could agree and both be wrong. The last
    // pixel is k = 43 in row 10: (10 + 43) % 8 = 5, which is 0x808080.
    EXPECT_EQ(values<uint32_t>(a)[4 * 10 + 3], COLOURS[(10 + 43) % 8]);
}

// Unpacks frame f as 32-bit pixels. A missing frame or a failed unpack gives an empty vector, so
// that a comparison with the expected picture fails instead of reading stale data.
std::vector<uint32_t> frame_pixels(int32_t n, int32_t f, vel_vm *vm)
{
    const int64_t bytes = vel_vm_get_container_hdata_frame_bytes(n, f, vm);
    std::vector<uint32_t> out(bytes > 0 ? (size_t)bytes / 4 : 0);
    if (bytes <= 0 || vel_vm_container_hdata_unpack_frame_to_buf(n, f, out.data(), vm) != 0)
        out.clear();
    return out;
}

// Each frame is expected as the whole canvas after its image is drawn, not as the image alone. The
// second image covers the right column and the third the bottom row, so each later frame mixes old
// and new pixels.
TEST_F(Gif, AnimationFramesAndProperties)
{
    const std::vector<gif_record> recs = {
        gce(0, 10, 0), image(0, 0, 2, 2, {1, 1, 1, 1}), gce(0, 10, 0), image(1, 0, 1, 2, {2, 2}),
        gce(0, 10, 0), image(0, 1, 2, 1, {3, 3}),
    };
    ASSERT_TRUE(write_gif(path("a.gif"), 2, 2, COLOURS, recs));
    const int32_t n = load(path("a.gif"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "frames"), 3);
    // Ten hundredths of a second per frame give 100 / 10 = 10.
    EXPECT_EQ(prop(n, "fps"), 10);
    EXPECT_EQ(prop(n, "frame"), 0);
    // No loop extension was written, and that reads as -1.
    EXPECT_EQ(prop(n, "repeat"), -1);
    ASSERT_EQ(vel_vm_get_container_hdata_frames(n, vm), 3);
    // These are entries 1, 2 and 3 of COLOURS. The low byte is red, so B is full red and R is full
    // blue on screen.
    const uint32_t B = 0xFF, G = 0xFF00, R = 0xFF0000;
    EXPECT_EQ(frame_pixels(n, 0, vm), (std::vector<uint32_t>{B, B, B, B}));
    // The container's own data must show frame 0 after the load.
    EXPECT_EQ(values<uint32_t>(n), frame_pixels(n, 0, vm));
    EXPECT_EQ(frame_pixels(n, 1, vm), (std::vector<uint32_t>{B, G, B, G}));
    EXPECT_EQ(frame_pixels(n, 2, vm), (std::vector<uint32_t>{B, G, R, R}));

    // With this flag the same file has to load as a still, without the properties or storage of an
    // animation.
    const int32_t first = load(path("a.gif"), LOAD_FIRST_FRAME);
    ASSERT_GE(first, 0);
    EXPECT_EQ(values<uint32_t>(first), (std::vector<uint32_t>{B, B, B, B}));
    EXPECT_FALSE(has_prop(first, "frames"));
    EXPECT_EQ(vel_vm_get_container_hdata_frames(first, vm), 0);
}

TEST_F(Gif, DisposalModes)
{
    // Frame 1 draws a 1 x 1 image at (1, 0) with the given disposal; frame 2
    // draws nothing visible (a transparent pixel) and shows the canvas.
    const uint32_t B = 0xFF, G = 0xFF00;
    // The third frame shows what the disposal left at (1, 0): mode 1 keeps the green pixel, mode 2
    // clears it to the mark 1, and mode 3 brings back the pixel from before the image was drawn.
    struct {
        int disposal;
        std::vector<uint32_t> third;
    } cases[] = {
        {1, {B, G, B, B}},
        {2, {B, 1, B, B}},
        {3, {B, B, B, B}},
    };
    for (const auto &c : cases) {
        // The disposal goes into bits 2 to 4 of packed, so 3 becomes 12. The last image is a
        // single pixel of index 7, which its own control extension makes transparent, so it adds
        // nothing to the canvas.
        const std::vector<gif_record> recs = {
            gce(0, 5, 0),
            image(0, 0, 2, 2, {1, 1, 1, 1}),
            gce(c.disposal << 2, 5, 0),
            image(1, 0, 1, 1, {2}),
            gce(1, 5, 7),
            image(0, 0, 1, 1, {7}),
        };
        ASSERT_TRUE(write_gif(path("d.gif"), 2, 2, COLOURS, recs));
        const int32_t n = load(path("d.gif"));
        ASSERT_GE(n, 0);
        ASSERT_EQ(prop(n, "frames"), 3) << c.disposal;
        EXPECT_EQ(prop(n, "fps"), 20);
        // Disposal takes effect after a frame has been shown, so frame 1 is the same for all three
        // modes.
        EXPECT_EQ(frame_pixels(n, 1, vm), (std::vector<uint32_t>{B, G, B, B})) << c.disposal;
        EXPECT_EQ(frame_pixels(n, 2, vm), c.third) << c.disposal;
        EXPECT_EQ(get(n)->key, 1u);
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(Gif, DelaysGiveFps)
{
    // The rate is 100 / delay in whole numbers: 3 gives 33. A delay of 300 would give 0 and is
    // expected as 1, and a delay of 0 is expected as 100.
    const struct {
        int delay, fps;
    } cases[] = {{0, 100}, {300, 1}, {10, 10}, {3, 33}};
    for (const auto &c : cases) {
        // The second image has a delay of 1, which alone would mean 100. The expected 1, 10 and 33
        // therefore show that the first frame's delay sets the rate.
        ASSERT_TRUE(write_gif(
            path("f.gif"), 1, 1, COLOURS,
            {gce(0, c.delay, 0), image(0, 0, 1, 1, {1}), gce(0, 1, 0), image(0, 0, 1, 1, {2})}));
        const int32_t n = load(path("f.gif"));
        ASSERT_GE(n, 0);
        EXPECT_EQ(prop(n, "fps"), c.fps) << c.delay;
        vel_vm_remove_container(n, vm);
    }
}

// A control extension is what starts a new frame here. Without one, both images are drawn on the
// same canvas and the result is a still.
TEST_F(Gif, ImagesWithoutControlExtensionShareAFrame)
{
    ASSERT_TRUE(write_gif(path("two.gif"), 2, 1, COLOURS,
                          {image(0, 0, 1, 1, {1}), image(1, 0, 1, 1, {2})}));
    const int32_t n = load(path("two.gif"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(values<uint32_t>(n), (std::vector<uint32_t>{0xFF, 0xFF00}));
    EXPECT_FALSE(has_prop(n, "frames"));
}

TEST_F(Gif, ImageOutsideTheScreenEndsLoading)
{
    // The second image starts at (1, 1) and is 2 x 2, so it reaches column and row 3 on a screen
    // of 2. The third image is valid and would change pixel (0, 0) if loading went on.
    ASSERT_TRUE(
        write_gif(path("o.gif"), 2, 2, COLOURS,
                  {gce(0, 10, 0), image(0, 0, 2, 2, {1, 1, 1, 1}), gce(0, 10, 0),
                   image(1, 1, 2, 2, {2, 2, 2, 2}), gce(0, 10, 0), image(0, 0, 1, 1, {3})}));
    const int32_t n = load(path("o.gif"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_GIF);
    EXPECT_NE(log_text().find("GIF loading error: image is not confined to screen dimension.\n"),
              std::string::npos);
    EXPECT_EQ(values<uint32_t>(n), std::vector<uint32_t>(4, 0xFF));
    // The refused image still leaves a second frame, which repeats the canvas unchanged. A third
    // frame would mean that the loader had carried on.
    EXPECT_EQ(prop(n, "frames"), 2);
    EXPECT_EQ(frame_pixels(n, 1, vm), std::vector<uint32_t>(4, 0xFF));
}

// A two-colour map with an image that uses index 3: the index reads as
// black, not as bytes past the map.
TEST_F(Gif, IndexPastTheColourMapReadsBlack)
{
    // The pieces that contain zero bytes are given an explicit length, because a plain literal
    // would end at the first zero.
    std::string g = "GIF89a" + le16s(2) + le16s(1) + std::string("\x80\x00\x00", 3) +
                    std::string("\xff\xff\xff\x10\x20\x30", 6) + "\x2c" + le16s(0) + le16s(0) +
                    le16s(2) + le16s(1) + std::string("\x00\x02", 2);
    // LZW, 3-bit codes: clear, 3, 1, end.
    g += std::string("\x02\x5c\x0a\x00\x3b", 5);
    const int32_t n = load_bytes(g);
    ASSERT_GE(n, 0);
    ASSERT_EQ(prop(n, "file_format"), FORMAT_GIF);
    // Index 3 gives 0. Index 1 gives the second map entry, whose bytes 10 20 30 read as 0x302010
    // with red lowest.
    EXPECT_EQ(values<uint32_t>(n), (std::vector<uint32_t>{0, 0x302010}));
}

TEST_F(Gif, DamagedFiles)
{
    ASSERT_TRUE(
        write_gif(path("s.gif"), 8, 8, COLOURS, {image(0, 0, 8, 8, std::vector<uint8_t>(64, 2))}));
    std::string good = test_read_file(path("s.gif"));
    // A screen of 65535 x 65535 is refused and the file loads as bytes.
    std::string huge = good;
    // The screen's width and height follow the six-byte signature, two bytes each, so replacing
    // four bytes at offset 6 leaves the rest of the file as it was.
    huge.replace(6, 4, le16s(65535) + le16s(65535));
    int32_t n = load_bytes(huge);
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
    // Cut inside the image: the container keeps the rows that were decoded
    // and shows the empty canvas in the others, never unwritten memory.
    std::vector<uint8_t> noise(64 * 64);
    // A fixed seed gives the same noise on each run. Noise packs poorly, so the image data make up
    // most of the file. The modulus 6 leaves out index 6, whose colour is the mark, so a 1 in the
    // result can only be an undecoded pixel.
    uint32_t seed = 99;
    for (size_t k = 0; k < noise.size(); k++) {
        seed = seed * 1103515245u + 12345u;
        noise[k] = (uint8_t)((seed >> 16) % 6);
    }
    // Cutting an interlaced file leaves gaps between the decoded rows, while the plain order loses
    // the bottom of the picture. Both need the empty canvas under them.
    for (bool interlace : {false, true}) {
        ASSERT_TRUE(
            write_gif(path("n.gif"), 64, 64, COLOURS, {image(0, 0, 64, 64, noise, interlace)}));
        const std::string whole = test_read_file(path("n.gif"));
        // Dropping the last third also removes the trailer and lands inside the image data.
        n = load_bytes(whole.substr(0, whole.size() * 2 / 3));
        ASSERT_GE(n, 0);
        EXPECT_EQ(prop(n, "file_format"), FORMAT_GIF);
        const std::vector<uint32_t> px = values<uint32_t>(n);
        int decoded = 0;
        for (size_t k = 0; k < px.size(); k++) {
            if (px[k] == COLOURS[noise[k]])
                decoded++;
            else
                EXPECT_EQ(px[k], 1u) << k;
        }
        // More than eight rows' worth of pixels must have been decoded, and not all of them.
        // Without these bounds the loop above would also accept an entirely empty canvas or a file
        // that had not really been cut.
        EXPECT_GT(decoded, 64 * 8) << interlace;
        EXPECT_LT(decoded, 64 * 64) << interlace;
        vel_vm_remove_container(n, vm);
    }
}

// Data that end inside the images. A first image without one whole row,
// or a file that ends before its first image, has no picture: the load
// fails with a line and the file loads as bytes. A later frame cut short
// ends the animation with the last complete frame, with one line.
TEST_F(Gif, FilesCutShortInsideTheirImages)
{
    std::vector<uint8_t> noise(64 * 64);
    uint32_t seed = 7;
    for (size_t k = 0; k < noise.size(); k++) {
        seed = seed * 1103515245u + 12345u;
        noise[k] = (uint8_t)((seed >> 16) % 6);
    }
    ASSERT_TRUE(write_gif(path("one.gif"), 64, 64, COLOURS, {image(0, 0, 64, 64, noise)}));
    const std::string one = test_read_file(path("one.gif"));
    // The header, screen descriptor and colour map take 13 + 3 * 8 bytes;
    // the image descriptor 10 more and the code size one.
    const struct {
        const char *what;
        size_t keep;
        const char *line;
    } firsts[] = {
        {"before the first image", 13 + 24 + 4, "GIF loading error: the file ends before its first image"},
        {"in the first row", 13 + 24 + 10 + 1 + 1 + 8,
         "GIF loading error: the first image ends before its first row"},
    };
    for (const auto &c : firsts) {
        const std::string cut = one.substr(0, c.keep);
        const int32_t n = load_bytes(cut);
        ASSERT_GE(n, 0) << c.what;
        EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW) << c.what;
        // As raw bytes the container has one element for each byte of the cut file.
        EXPECT_EQ(get(n)->xsize, (int32_t)cut.size()) << c.what;
        // The log still holds the lines of the earlier case, which does no harm since the two
        // messages differ.
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.what << "\n" << log_text();
        vel_vm_remove_container(n, vm);
    }

    // Three frames, the third cut in the middle of its data.
    const std::vector<gif_record> recs = {gce(0, 10, 0), image(0, 0, 64, 64, noise),
                                          gce(0, 10, 0), image(0, 0, 64, 64, std::vector<uint8_t>(64 * 64, 2)),
                                          gce(0, 10, 0), image(0, 0, 64, 64, noise)};
    ASSERT_TRUE(write_gif(path("three.gif"), 64, 64, COLOURS, recs));
    const std::string three = test_read_file(path("three.gif"));
    // The 4096 pixels of noise take far more than 400 bytes when packed, so the cut falls inside
    // the third image and leaves the first two whole.
    const int32_t n = load_bytes(three.substr(0, three.size() - 400));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_GIF);
    EXPECT_EQ(prop(n, "frames"), 2);
    ASSERT_EQ(vel_vm_get_container_hdata_frames(n, vm), 2);
    EXPECT_EQ(frame_pixels(n, 1, vm), std::vector<uint32_t>(64 * 64, COLOURS[2]));
    // The message counts frames from 0, so ending at frame 1 agrees with the two frames expected
    // above.
    EXPECT_NE(log_text().find("GIF loading: frame 2 is cut short; the animation ends at frame 1"),
              std::string::npos)
        << log_text();
}

// Every frame's storage counts against the load limit before it is made. A
// screen of noise followed by many frames that change one pixel each, or by
// a run of graphic control extensions (each repeats the last frame), is a
// small file whose frames pack to far more than it holds. The animation
// ends with the last frame that fits, with one line naming the file and
// the size, as it ends before a frame cut short; with the limit raised,
// every frame loads.
TEST_F(Gif, FramesBeyondTheLoadLimitEndTheAnimation)
{
    // A frame is 256 x 256 x 4 = 262144 bytes unpacked. Even at that size 151 frames take 39583744
    // bytes, which is below 64 MB, while 2 MB holds just eight of them. more must stay below side,
    // as each added pixel gets its own column in row 0.
    const int side = 256, more = 150;
    std::vector<uint8_t> noise((size_t)side * side);
    uint32_t seed = 11;
    for (size_t k = 0; k < noise.size(); k++) {
        seed = seed * 1103515245u + 12345u;
        noise[k] = (uint8_t)((seed >> 16) % 6);
    }
    // The noise image opens the first frame without a control extension, and each of the 150 that
    // follow starts another, which makes more + 1 frames.
    std::vector<gif_record> pixels = {image(0, 0, side, side, noise)};
    // Here the first image has its own control extension, so this list also comes to more + 1
    // frames.
    std::vector<gif_record> controls = {gce(0, 10, 0), image(0, 0, side, side, noise)};
    for (int k = 0; k < more; k++) {
        pixels.push_back(gce(0, 10, 0));
        pixels.push_back(image(k, 0, 1, 1, {(uint8_t)(k % 6)}));
        controls.push_back(gce(0, 10, 0));
    }
    // Gives the last control extension an image to apply to. It redraws pixel (0, 0) in its own
    // colour, so every frame of this file shows the plain noise.
    controls.push_back(image(0, 0, 1, 1, {noise[0]}));
    // Frame k of either file: the noise, with the pixels drawn before it.
    auto picture = [&](bool drawn, int k) {
        std::vector<uint32_t> p(noise.size());
        for (size_t i = 0; i < p.size(); i++)
            p[i] = COLOURS[noise[i]];
        for (int j = 0; drawn && j < k; j++)
            p[(size_t)j] = COLOURS[j % 6];
        return p;
    };
    // records is a reference, so the two lists must outlive this table and are not copied into it.
    const struct {
        const char *what;
        const std::vector<gif_record> &records;
        bool drawn;
    } cases[] = {{"one pixel per frame", pixels, true}, {"graphic controls alone", controls, false}};
    profile_new(nullptr);
    for (const auto &c : cases) {
        ASSERT_TRUE(write_gif(path("many.gif"), side, side, COLOURS, c.records)) << c.what;
        const std::string file = test_read_file(path("many.gif"));
        // The file itself is far below the 2 MB limit, so it can only be the frames that exceed
        // it.
        ASSERT_LT(file.size(), 100000u) << c.what;
        for (const int32_t limit_mb : {2, 64}) {
            profile_set_int_value("max_load_mb", limit_mb, nullptr);
            // Only what this load logs counts.
            const std::string mark = "-- " + std::string(c.what) + " " + std::to_string(limit_mb);
            vel_vm_logf(vm, "%s\n", mark.c_str());
            const int32_t n = load_bytes(file);
            ASSERT_GE(n, 0) << c.what;
            EXPECT_EQ(prop(n, "file_format"), FORMAT_GIF) << c.what;
            const int32_t frames = vel_vm_get_container_hdata_frames(n, vm);
            EXPECT_EQ(prop(n, "frames"), frames) << c.what;
            std::string log = log_text();
            log = log.substr(log.rfind(mark));
            const std::string line = "bytes is more than the load limit of ";
            if (limit_mb == 64) {
                EXPECT_EQ(frames, more + 1) << c.what;
                EXPECT_EQ(log.find(line), std::string::npos) << c.what << "\n" << log;
            } else {
                // At least one frame beyond the first must fit, and the animation must still stop
                // early; otherwise the limit would not have been tried in the middle of the run.
                EXPECT_GE(frames, 2) << c.what;
                EXPECT_LT(frames, more) << c.what;
                const size_t at = log.find("bytes.bin: ");
                ASSERT_NE(at, std::string::npos) << c.what << "\n" << log;
                // The limit is reported in bytes, 2 << 20 = 2097152, and must come after the file
                // name found above.
                EXPECT_NE(log.find(line + "2097152 bytes", at), std::string::npos) << log;
                // Searching again just past the first match shows that the message was logged once
                // and not for each dropped frame.
                EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
                // What the load left behind fits the limit.
                const vel_vm_anim_hdata *a =
                    static_cast<const vel_vm_anim_hdata *>(vel_vm_get_container_hdata(n, vm));
                // The total is the container's own data plus the packed data of each frame, as the
                // two are stored separately.
                uint64_t bytes = bmem_get_size(get(n)->data);
                for (int32_t k = 0; k < frames; k++)
                    bytes += bmem_get_size(a->frames[k].data);
                EXPECT_LE(bytes, 2u << 20) << c.what;
            }
            // The last frame kept is whole.
            if (frames > 0) {
                // Stopping at the limit must not leave a half-built frame, so the last one is
                // compared pixel by pixel with the picture worked out for its number.
                EXPECT_EQ(frame_pixels(n, frames - 1, vm), picture(c.drawn, frames - 1)) << c.what;
            }
            vel_vm_remove_container(n, vm);
        }
    }
    profile_close(nullptr);
}

// Debian's sample GIFs against giflib's own reading of them.
TEST_F(Gif, RealImagesMatchGiflib)
{
    std::vector<std::string> files;
    const std::string flags = "/usr/share/flags/countries/16x11/";
    // The directory may be absent; then nothing is collected from it, and the test is skipped if
    // no other sample exists either.
    if (DIR *d = opendir(flags.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // The length check comes first, so that the subtraction cannot wrap for names shorter
            // than the suffix.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".gif")
                files.push_back(flags + name);
        }
        closedir(d);
    }
    const std::string py = "/usr/lib/python3.11/test/imghdrdata/python.gif";
    if (test_file_exists(py)) files.push_back(py);
    if (files.empty()) GTEST_SKIP() << "no sample images installed";
    for (const std::string &file : files) {
        slurped s(file);
        ASSERT_NE(s.g, nullptr) << file;
        ASSERT_EQ(s.g->ImageCount, 1) << file;
        const SavedImage &im = s.g->SavedImages[0];
        int packed = 0, delay = 0, tindex = -1;
        const bool has_gce = s.control(0, &packed, &delay, &tindex);
        // The index byte counts only when bit 0 of packed is set. Otherwise -1 is used, which no
        // pixel index can equal.
        if (!has_gce || !(packed & 1)) tindex = -1;
        // An image's own colour map takes precedence over the global one.
        const ColorMapObject *map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : s.g->SColorMap;
        // Starts as all mark colour, so pixels outside the image or with the transparent index
        // keep the value 1.
        std::vector<uint32_t> want((size_t)s.g->SWidth * s.g->SHeight, 1);
        for (int y = 0; y < im.ImageDesc.Height; y++)
            for (int x = 0; x < im.ImageDesc.Width; x++) {
                // DGifSlurp has already put interlaced rows in display order, so y can be used as
                // it is.
                const int i = im.RasterBits[y * im.ImageDesc.Width + x];
                if (i == tindex) continue;
                const GifColorType c = map->Colors[i];
                uint32_t v = c.Red | c.Green << 8 | c.Blue << 16;
                // Mirrors the loader's rule that a real colour of 1 moves to 2 to stay apart from
                // the mark.
                if (v == 1) v = 2;
                want[(size_t)(im.ImageDesc.Top + y) * s.g->SWidth + im.ImageDesc.Left + x] = v;
            }
        const int32_t n = load(file);
        ASSERT_GE(n, 0) << file;
        ASSERT_EQ(prop(n, "file_format"), FORMAT_GIF) << file;
        EXPECT_EQ(values<uint32_t>(n), want) << file;
        EXPECT_EQ((get(n)->flags & CFLAG_KEY) != 0, tindex >= 0) << file;
        vel_vm_remove_container(n, vm);
    }
}

// gifsicle assembles, interlaces and sets disposal and delay itself.
TEST_F(Gif, AnimationMadeByGifsicle)
{
    if (!test_have("gifsicle")) GTEST_SKIP() << "gifsicle is not installed";
    // Two patterns that differ in most places: at k = 1 the indices are 1 and 3. The second also
    // uses index 6, whose colour loads as 2 from both the single file and the animation.
    std::vector<uint8_t> a(6 * 9), b(6 * 9);
    for (size_t k = 0; k < a.size(); k++) {
        a[k] = (uint8_t)(k % 5);
        b[k] = (uint8_t)((k * 3) % 7);
    }
    ASSERT_TRUE(write_gif(path("a.gif"), 6, 9, COLOURS, {image(0, 0, 6, 9, a)}));
    ASSERT_TRUE(write_gif(path("b.gif"), 6, 9, COLOURS, {image(0, 0, 6, 9, b)}));
    ASSERT_TRUE(test_run("gifsicle --no-warnings -i --delay 25 --loopcount=0 -D background " +
                         path("a.gif") + " " + path("b.gif") + " -o " + path("ab.gif")));
    // The single images are loaded as the reference, so both sides of the comparison go through
    // the same colour rules.
    const int32_t sa = load(path("a.gif"));
    const int32_t sb = load(path("b.gif"));
    const int32_t n = load(path("ab.gif"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "frames"), 2);
    // The delay of 25 given to gifsicle makes 100 / 25 = 4.
    EXPECT_EQ(prop(n, "fps"), 4);
    EXPECT_EQ(frame_pixels(n, 0, vm), values<uint32_t>(sa));
    // gifsicle may crop the second image to what changes; the picture is
    // the same.
    EXPECT_EQ(frame_pixels(n, 1, vm), values<uint32_t>(sb));
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(Gif, WriterPalettesAndVersion)
{
    // White, black and full red sit on exact palette entries, which keeps the expected indices
    // free of rounding. No key colour or animation is set, so the older signature is enough.
    const int32_t n = make<uint32_t>(3, 1, VEL_INT32, {0x000000, 0xFFFFFF, 0x0000FF});
    ASSERT_EQ(save(n, path("c.gif"), FORMAT_GIF), 0);
    EXPECT_EQ(test_read_file(path("c.gif")).substr(0, 6), "GIF87a");
    slurped s(path("c.gif"));
    ASSERT_NE(s.g, nullptr);
    const GifColorType *m = s.g->SColorMap->Colors;
    EXPECT_EQ(s.g->SColorMap->ColorCount, 256);
    EXPECT_EQ((int)m[255].Red + m[255].Green + m[255].Blue, 765);
    EXPECT_EQ((int)m[0].Red + m[0].Green + m[0].Blue, 0);
    EXPECT_EQ((int)m[7].Red, 255);
    EXPECT_EQ((int)m[7].Green + m[7].Blue, 0);
    // The index holds red in bits 0 to 2, green in bits 3 to 5 and blue in bits 6 and 7. So 9 = 1
    // + 8 is one step of 32 in both red and green, and 7 is full red.
    EXPECT_EQ((int)m[9].Red, 32);
    EXPECT_EQ((int)m[9].Green, 32);
    const uint8_t *px = s.g->SavedImages[0].RasterBits;
    EXPECT_EQ(std::vector<uint8_t>(px, px + 3), (std::vector<uint8_t>{0, 255, 7}));

    ASSERT_EQ(save(n, path("g.gif"), FORMAT_GIF, GIF_GRAYSCALE), 0);
    slurped grey(path("g.gif"));
    ASSERT_NE(grey.g, nullptr);
    EXPECT_EQ((int)grey.g->SColorMap->Colors[100].Green, 100);
    const uint8_t *gp = grey.g->SavedImages[0].RasterBits;
    // Full red alone becomes (255 + 0 + 0) / 3 = 85, an equal-weight average.
    EXPECT_EQ(std::vector<uint8_t>(gp, gp + 3), (std::vector<uint8_t>{0, 255, 85}));
}

TEST_F(Gif, OrderedDither)
{
    // Both values lie between the red levels 32 and 64. At 8 above the lower level, 40 keeps index
    // 1 everywhere; at 28 above, 60 moves up to index 2 at half of the positions.
    std::vector<uint32_t> red40(16, 40), red60(16, 60);
    for (int pass = 0; pass < 2; pass++) {
        const int32_t n = make<uint32_t>(4, 4, VEL_INT32, pass ? red60 : red40);
        ASSERT_EQ(save(n, path("d.gif"), FORMAT_GIF, GIF_DITHER), 0);
        slurped s(path("d.gif"));
        ASSERT_NE(s.g, nullptr);
        const uint8_t *px = s.g->SavedImages[0].RasterBits;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                // Red 60 becomes 92 (index 2) where x + y is odd.
                const int want = pass && ((x + y) & 1) ? 2 : 1;
                EXPECT_EQ(px[y * 4 + x], want) << pass << " " << x << "," << y;
            }
    }
}

TEST_F(Gif, AnimationExtensionsAndRoundTrip)
{
    const bool giftext = test_have("giftext");
    // The delay is 100 / fps in whole numbers, so 30 gives 3, and without the property 5 is
    // expected. A repeat of -1 and a missing repeat are both written as 0, which means endless in
    // the loop extension. The marker for a missing one is -2 because -1 is a real value.
    struct {
        int repeat; // -2: no property
        int fps;    // 0: no property
        bool key;
        int loops, delay;
    } cases[] = {
        {-1, 30, false, 0, 3},
        {3, 0, false, 3, 5},
        {-2, 10, true, 0, 10},
    };
    for (const auto &c : cases) {
        const int32_t n = make<uint32_t>(3, 2, VEL_INT32, {0, 0xFF, 0xFF00, 0xFF0000, 0, 0});
        ASSERT_EQ(vel_vm_create_container_hdata(n, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm),
                  0);
        // The order matters: the animation data must exist before the frame array can be hung on
        // it, and the array is zeroed and counted before the pack calls address frames 0 and 1.
        vel_vm_anim_hdata *a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(n, vm));
        a->frames = bmem_new_array<vel_vm_anim_frame>(2, "test");
        bmem_zero(a->frames);
        a->frames_num = 2;
        const std::vector<uint32_t> f0 = {0, 0xFF, 0xFF00, 0xFF0000, 0xFFFFFF, 0};
        const std::vector<uint32_t> f1 = {0xFFFFFF, 0xFF0000, 0x00FF00, 0xFF, 0x123456, 0};
        ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 0, f0.data(), VEL_INT32, 3, 2, vm),
                  0);
        ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 1, f1.data(), VEL_INT32, 3, 2, vm),
                  0);
        if (c.repeat > -2) set_prop(n, "repeat", c.repeat);
        if (c.fps) set_prop(n, "fps", c.fps);
        if (c.key) vel_vm_set_container_key_color(n, 0x123456, vm);
        ASSERT_EQ(save(n, path("an.gif"), FORMAT_GIF), 0);
        EXPECT_EQ(test_read_file(path("an.gif")).substr(0, 6), "GIF89a");
        if (giftext) {
            EXPECT_TRUE(test_run("giftext " + path("an.gif")));
        }
        slurped s(path("an.gif"));
        ASSERT_NE(s.g, nullptr);
        ASSERT_EQ(s.g->ImageCount, 2);
        EXPECT_EQ(s.loops(), c.loops);
        for (int k = 0; k < 2; k++) {
            int packed = -1, delay = -1, index = -1;
            ASSERT_TRUE(s.control(k, &packed, &delay, &index));
            // With a key colour packed is 2 << 2 | 1 = 9: clear the frame's area afterwards, and
            // treat index 1 as transparent.
            EXPECT_EQ(packed, c.key ? 9 : 0);
            EXPECT_EQ(delay, c.delay);
            EXPECT_EQ(index, c.key ? 1 : 0);
        }
        const int32_t back = load(path("an.gif"));
        ASSERT_GE(back, 0);
        EXPECT_EQ(prop(back, "frames"), 2);
        // Pure colours survive the 3-3-2 palette.
        const std::vector<uint32_t> w1 =
            c.key ? std::vector<uint32_t>{0xFFFFFF, 0xFF0000, 0xFF00, 0xFF, 1, 0}
                  : std::vector<uint32_t>{0xFFFFFF, 0xFF0000, 0xFF00, 0xFF, 0x002040, 0};
        EXPECT_EQ(frame_pixels(back, 1, vm), w1);
        vel_vm_remove_container(n, vm);
        vel_vm_remove_container(back, vm);
    }
}

// A still image with a key colour gets its control extension, and real
// pixels that reduce to the transparent index are kept visible.
TEST_F(Gif, StillImageWithKeyColour)
{
    const int32_t n = make<uint32_t>(4, 1, VEL_INT32, {0x00FF00, 40, 50, 0x0000FF});
    vel_vm_set_container_key_color(n, 0x00FF00, vm);
    ASSERT_EQ(save(n, path("k.gif"), FORMAT_GIF), 0);
    if (test_have("giftext")) {
        EXPECT_TRUE(test_run("giftext " + path("k.gif")));
    }
    slurped s(path("k.gif"));
    ASSERT_NE(s.g, nullptr);
    ASSERT_EQ(s.g->ImageCount, 1);
    int packed = 0, delay = 0, index = 0;
    ASSERT_TRUE(s.control(0, &packed, &delay, &index));
    EXPECT_EQ(packed & 1, 1);
    EXPECT_EQ(index, 1);
    const uint8_t *px = s.g->SavedImages[0].RasterBits;
    // The key pixel takes index 1. Red 40 and 50 would both reduce to 1 as well and vanish, so 40
    // goes down to 0 and 50 up to 2. Full red keeps index 7.
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{1, 0, 2, 7}));
    const int32_t back = load(path("k.gif"));
    ASSERT_GE(back, 0);
    // Read back, the moved pixels are 0 and 64, visible but shifted by one red level, and the key
    // pixel is the mark.
    EXPECT_EQ(values<uint32_t>(back), (std::vector<uint32_t>{1, 0, 64, 0xFF}));
    EXPECT_EQ(get(back)->key, 1u);
}

TEST_F(Gif, WriteErrorsAreReported)
{
    // On this device opening succeeds and writing fails for lack of space, which exercises the
    // write path and not the open.
    if (!test_file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::vector<uint32_t> px(256 * 256);
    // The multiplier scatters the values, so the picture packs poorly and gives plenty of output.
    // The failure has to show while vel_vm_save runs, as its result is checked before the handle
    // is closed.
    for (size_t k = 0; k < px.size(); k++)
        px[k] = (uint32_t)(k * 2654435761u);
    const int32_t n = make<uint32_t>(256, 256, VEL_INT32, px);
    const int32_t h = bfs_open("/dev/full", "wb");
    ASSERT_NE(h, 0);
    EXPECT_EQ(vel_vm_save(n, nullptr, h, FORMAT_GIF, 0, vm), -1);
    // The test opened the handle, so it closes it even though the save failed.
    bfs_close(h);
}

} // namespace
