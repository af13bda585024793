// Texture images on the recording devices: texture sizes, copies and
// uploads, drawing whole, in part and scaled with clipping, and texture work
// asked for by threads without the GL context.
#include "tests/engine/wm/draw_fixture.h"

#include "engine/wm/wm_image.h"

#include <thread>
#include <vector>

namespace {

TEST(image_texture_size, is_the_next_power_of_two)
{
    // Zero and negative sizes give 1, so a texture always has a size. Exact powers such as 256
    // stay as they are, and 4097 shows that sizes above 4096 are still rounded up.
    const int32_t cases[][2] = {{-5, 1},    {0, 1},     {1, 1},     {2, 2},      {3, 4},
                                {200, 256}, {256, 256}, {300, 512}, {4097, 8192}};
    for (const auto &c : cases)
        EXPECT_EQ(image_texture_size(c[0]), c[1]) << c[0];
}

class image_test : public draw_test {};

TEST_F(image_test, a_300_by_200_image_uses_the_top_left_of_a_512_by_256_texture)
{
    std::vector<uint32_t> src(300 * 200, 0x00112233);
    image *img = new_image(300, 200, src.data(), 0, 0, 300, 200, IMAGE_RGBA);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->texture_xsize, 512);
    EXPECT_EQ(img->texture_ysize, 256);
    ASSERT_EQ(rec.upload_count, 1);
    EXPECT_EQ(rec.uploads[0].texture_xsize, 512);
    EXPECT_EQ(rec.uploads[0].flags & IMAGE_RGBA, IMAGE_RGBA);
    // The region, not the window's own size, bounds the drawing, so the whole screen is opened for
    // a picture wider than the window.
    set_region(win, {{0, 0, 320, 200}});
    win_draw_image(win, 0, 0, img, &wm);
    ASSERT_EQ(rec.image_count, 1);
    const wm_record_image &q = rec.images[0];
    // The picture starts at the window's origin (10, 20). Its right edge at 310 fits the region,
    // but its bottom would be at 220, so 20 of the 200 rows are cut.
    EXPECT_EQ(std::make_tuple(q.x, q.y, q.width, q.height), std::make_tuple(10, 20, 300, 180));
    // Texture coordinates reach 300 / 512 across and 180 / 256 down.
    EXPECT_FLOAT_EQ(q.source_x + q.source_width, 300.0f);
    EXPECT_FLOAT_EQ(q.source_y + q.source_height, 180.0f);
    EXPECT_EQ(q.texture, img->texture);
    remove_image(img);
    // On the thread that owns the GL context the texture is deleted at once, without waiting for a
    // screen lock.
    ASSERT_EQ(rec.delete_count, 1);
    EXPECT_EQ(rec.deleted[0], q.texture);
}

TEST_F(image_test, copies_start_at_the_source_position_and_a_negative_one_is_clipped)
{
    // A 4 x 3 source of distinct alpha bytes.
    uint8_t src[12];
    // The byte at column x and row y is y * 4 + x + 1, so each value tells where it was copied
    // from.
    for (int i = 0; i < 12; i++)
        src[i] = (uint8_t)(i + 1);
    image *a = new_image(2, 2, src, 1, 1, 4, 3, IMAGE_ALPHA | IMAGE_CLEAR);
    ASSERT_NE(a, nullptr);
    const uint8_t *p = static_cast<const uint8_t *>(a->pixels);
    // The copy starts at source (1, 1), which holds 4 + 1 + 1 = 6. The next image row comes from
    // one source row further down, 4 higher: 10 and 11.
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(p[1], 7);
    EXPECT_EQ(p[2], 10);
    EXPECT_EQ(p[3], 11);
    // From (-1, -2): the source's first pixel lands at (1, 2); nothing is
    // read before the source (the sanitizer build checks the reads).
    image *b = new_image(4, 4, src, -1, -2, 4, 3, IMAGE_ALPHA | IMAGE_CLEAR);
    ASSERT_NE(b, nullptr);
    const uint8_t *q = static_cast<const uint8_t *>(b->pixels);
    // Pixels that no source pixel reaches must read 0. Row 2 then holds 1 to 3 from column 1 on,
    // and row 3 starts with 5.
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[2 * 4 + 1], 1);
    EXPECT_EQ(q[2 * 4 + 3], 3);
    EXPECT_EQ(q[3 * 4 + 1], 5);
    remove_image(a);
    remove_image(b);
}

TEST_F(image_test, part_drawing_with_a_negative_source_x_moves_and_narrows_the_destination)
{
    image *img = new_image(64, 64, nullptr, 0, 0, 0, 0, IMAGE_RGBA | IMAGE_CLEAR);
    ASSERT_NE(img, nullptr);
    set_region(win, {{0, 0, 320, 200}});
    win_draw_image_ext(win, 0, 0, 50, 20, -10, 0, img, &wm);
    ASSERT_EQ(rec.image_count, 1);
    // The 10 columns before the picture are skipped on both sides: x moves from 10 to 20 and the
    // width falls from 50 to 40.
    EXPECT_EQ(std::make_tuple(rec.images[0].x, rec.images[0].width), std::make_tuple(20, 40));
    EXPECT_FLOAT_EQ(rec.images[0].source_x, 0.0f);
    // Widths past the picture are cut; a source outside draws nothing.
    win_draw_image_ext(win, 0, 0, 50, 90, 30, 40, img, &wm);
    ASSERT_EQ(rec.image_count, 2);
    // From source (30, 40) the 64 x 64 picture has 64 - 30 = 34 columns and 64 - 40 = 24 rows
    // left.
    EXPECT_EQ(std::make_tuple(rec.images[1].width, rec.images[1].height), std::make_tuple(34, 24));
    EXPECT_FLOAT_EQ(rec.images[1].source_x, 30.0f);
    // Source x 64 is the first column past the picture. In the next call, -60 plus a width of 50
    // ends at -10, still before it.
    win_draw_image_ext(win, 0, 0, 50, 20, 64, 0, img, &wm);
    win_draw_image_ext(win, 0, 0, 50, 20, -60, 0, img, &wm);
    EXPECT_EQ(rec.image_count, 2);
    remove_image(img);
}

TEST_F(image_test, part_drawing_is_cut_per_rectangle_with_its_source_offset)
{
    image *img = new_image(64, 64, nullptr, 0, 0, 0, 0, IMAGE_ALPHA | IMAGE_CLEAR);
    // The two rectangles leave a gap from 30 to 40, and the destination, 15 to 55, crosses it.
    set_region(win, {{10, 20, 30, 70}, {40, 20, 110, 70}});
    win_draw_image_ext(win, 5, 0, 40, 10, 8, 2, img, &wm);
    ASSERT_EQ(rec.image_count, 2);
    EXPECT_EQ(std::make_tuple(rec.images[0].x, rec.images[0].width), std::make_tuple(15, 15));
    EXPECT_FLOAT_EQ(rec.images[0].source_x, 8.0f);
    // The second piece runs from 40 to 55. It starts 25 units into the destination, so its source
    // starts 25 pixels later as well; without that offset the picture would shift behind the gap.
    EXPECT_EQ(std::make_tuple(rec.images[1].x, rec.images[1].width), std::make_tuple(40, 15));
    EXPECT_FLOAT_EQ(rec.images[1].source_x, 8.0f + 25.0f);
    EXPECT_FLOAT_EQ(rec.images[1].source_y, 2.0f);
    // The counter goes up once per quad sent, not once per call.
    EXPECT_EQ(wm.change_counter, 2);
    remove_image(img);
}

TEST_F(image_test, scaled_drawing_cuts_the_source_in_proportion)
{
    image *img = new_image(32, 32, nullptr, 0, 0, 0, 0, IMAGE_RGBA | IMAGE_CLEAR);
    set_region(win, {{30, 20, 110, 70}});
    win_draw_begin(win);
    wm.draw_transparency = 100;
    // The 16 x 16 source at (4, 4) doubled into 32 x 32 at window (0, 0):
    // the 20 units cut on the left remove 10 source pixels.
    win_draw_image_scaled(4 * 2048, 4 * 2048, 16 * 2048, 16 * 2048, 0, 0, 32, 32, img);
    // A source width of 0 draws nothing, so the count below stays at 1.
    win_draw_image_scaled(0, 0, 0, 2048, 0, 0, 32, 32, img);
    win_draw_end();
    ASSERT_EQ(rec.image_count, 1);
    const wm_record_image &q = rec.images[0];
    // The destination spans 10 to 42 and the region starts at 30, which leaves 12 units. They show
    // 6 source pixels from 4 + 10 = 14.
    EXPECT_EQ(std::make_tuple(q.x, q.y, q.width, q.height), std::make_tuple(30, 20, 12, 32));
    EXPECT_FLOAT_EQ(q.source_x, 14.0f);
    EXPECT_FLOAT_EQ(q.source_width, 6.0f);
    EXPECT_FLOAT_EQ(q.source_height, 16.0f);
    EXPECT_EQ(q.transparency, 100);
    remove_image(img);
}

TEST_F(image_test, scaled_drawing_never_reaches_before_the_picture)
{
    image *img = new_image(32, 32, nullptr, 0, 0, 0, 0, IMAGE_RGBA | IMAGE_CLEAR);
    set_region(win, {{0, 0, 320, 200}});
    win_draw_begin(win);
    win_draw_image_scaled(-8 * 2048, 0, 16 * 2048, 16 * 2048, 0, 0, 32, 32, img);
    win_draw_end();
    ASSERT_EQ(rec.image_count, 1);
    EXPECT_FLOAT_EQ(rec.images[0].source_x, 0.0f);
    EXPECT_FLOAT_EQ(rec.images[0].source_width, 8.0f);
    // Half of the 16 source pixels lie before the picture. At scale 2 the missing 8 take 16 units
    // off the left, so x becomes 10 + 16 = 26 and 16 units remain.
    EXPECT_EQ(std::make_tuple(rec.images[0].x, rec.images[0].width), std::make_tuple(26, 16));
    remove_image(img);
}

TEST_F(image_test, borrowed_pixels_are_padded_for_upload_and_never_resized_or_freed)
{
    std::vector<uint8_t> pixels(3 * 2, 9);
    image *img = new_image(3, 2, pixels.data(), 0, 0, 3, 2, IMAGE_ALPHA | IMAGE_BORROWED);
    ASSERT_NE(img, nullptr);
    // The image points at the caller's buffer instead of a copy, so the buffer must outlive the
    // image.
    EXPECT_EQ(img->pixels, pixels.data());
    ASSERT_EQ(rec.upload_count, 1);
    // The rows are 3 bytes long but the texture is 4 wide, so each row needs padding in the upload
    // and row 1 starts at byte 4.
    EXPECT_EQ(rec.uploads[0].texture_xsize, 4);
    EXPECT_EQ(rec.uploads[0].first_bytes[0], 9);
    EXPECT_EQ(rec.uploads[0].first_bytes[2], 9);
    EXPECT_EQ(rec.uploads[0].first_bytes[4], 9) << "row 1 starts at texture column 0";
    // The refused resize returns null but leaves the image as it was, and it must still be
    // removed.
    EXPECT_EQ(resize_image(nullptr, 8, 8, img), nullptr);
    EXPECT_EQ(img->xsize, 3);
    remove_image(img);
    // The caller's buffer is still whole: the vector frees it at the end.
    EXPECT_EQ(pixels[5], 9);
}

TEST_F(image_test, resize_keeps_the_top_left_of_the_picture)
{
    uint32_t src[4] = {1, 2, 3, 4};
    image *img = new_image(2, 2, src, 0, 0, 2, 2, IMAGE_RGBA | IMAGE_CLEAR);
    // From here on the returned image takes the place of img, and it alone is removed.
    image *big = resize_image(nullptr, 5, 3, img);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->texture_xsize, 8);
    const uint32_t *p = static_cast<const uint32_t *>(big->pixels);
    EXPECT_EQ(p[0], 1u);
    EXPECT_EQ(p[1], 2u);
    // The texture is now 8 wide, so the second row starts at index 8 instead of 2; the old rows
    // have to be moved, not just copied as one block.
    EXPECT_EQ(p[8], 3u);
    EXPECT_EQ(p[9], 4u);
    EXPECT_EQ(image_is_valid(big), 1);
    EXPECT_EQ(image_is_valid(nullptr), 0);
    remove_image(big);
    // Removing a null image is allowed.
    remove_image(nullptr);
}

// Another thread makes, flushes and removes images: the texture is made and
// uploaded by the main thread when it draws, and the removed texture is
// deleted at the next screen lock.
TEST_F(image_test, texture_work_of_other_threads_is_done_by_the_main_thread)
{
    image *img = nullptr;
    // The join makes the thread's write to img visible before the main thread reads it.
    std::thread([&] {
        img = new_image(8, 8, nullptr, 0, 0, 0, 0, IMAGE_RGBA | IMAGE_CLEAR);
    }).join();
    ASSERT_NE(img, nullptr);
    // Texture 0 means that none has been made yet.
    EXPECT_EQ(img->texture, 0u);
    EXPECT_EQ(rec.upload_count, 0);
    set_region(win, {{0, 0, 320, 200}});
    win_draw_image(win, 0, 0, img, &wm);
    EXPECT_EQ(rec.upload_count, 1);
    ASSERT_EQ(rec.image_count, 1);
    // The number is kept because img may not be read once it has been removed.
    const uint32_t texture = img->texture;
    EXPECT_NE(texture, 0u);

    // The flush by itself uploads nothing. The next draw sends the pixels again into the same
    // texture.
    std::thread([&] { flush_image(img); }).join();
    EXPECT_EQ(rec.upload_count, 1);
    win_draw_image(win, 0, 0, img, &wm);
    EXPECT_EQ(rec.upload_count, 2);
    EXPECT_EQ(rec.uploads[1].texture, texture);

    std::thread([&] { remove_image(img); }).join();
    EXPECT_EQ(rec.delete_count, 0);
    // The texture waits in a queue until the main thread takes the screen lock.
    EXPECT_EQ(images_queued(), 1);
    screen_lock(nullptr, &wm);
    screen_unlock(nullptr, &wm);
    ASSERT_EQ(rec.delete_count, 1);
    EXPECT_EQ(rec.deleted[0], texture);
    EXPECT_EQ(images_queued(), 0);
}

} // namespace
