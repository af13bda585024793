// Drawing, text and images through OpenGL under a private Xvfb, read back
// from the window: boxes cut by a window on top, the turned projection, the
// tinted glyph images of both fonts, and opaque RGBA images.
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/region.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_image.h"
#include "engine/wm/wm_tree.h"
#include "tests/support/test_support.h"
#include "tests/support/wm_xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Colours in the program hold red in the low byte, while the pixels read back hold it in bits 16
// to 23, so expected values go through this. Colours with equal red and blue, such as 0x00FF00 or
// 0xFFFFFF, are the same in both orders and are sometimes compared directly.
const auto rgb = wm_xvfb_rgb;

// The three channels differ, so a swapped channel order shows up in the background as well.
const uint32_t BACKGROUND = 0x402010; // the root's colour

// Draws real frames and reads them back. A test creates its windows, recalculates the regions,
// calls draw_and_shoot and then looks at the pixels with at() or expect_glyph(), which read the
// latest picture.
class draw_x11_test : public wm_xvfb_test {
  protected:
    // Owned by the fixture and null until the first picture. The next draw_and_shoot or TearDown
    // destroys it.
    XImage *shot = nullptr;

    // The configuration is filled in here because the constructor runs before SetUp, where the
    // base class uses it.
    draw_x11_test()
    {
        config.title = "Velmoran drawing test";
        config.root_color = BACKGROUND;
        config.root_handler = wm_xvfb_counting_root;
        config.drawn = [] { return wm_xvfb_root_draws > 0; };
    }

    void SetUp() override
    {
        // The counter outlives a single test. Without the reset before the base set-up, draws from
        // an earlier test would make config.drawn true too soon.
        wm_xvfb_root_draws = 0;
        wm_xvfb_test::SetUp();
    }

    void TearDown() override
    {
        if (shot) XDestroyImage(shot);
        wm_xvfb_test::TearDown();
    }

    // Draws the root's background and then what the test draws into the
    // window, presents the frame and takes the window's pixels.
    template <typename F> void draw_and_shoot(window *win, F draw)
    {
        wm.drawing_now = 1;
        screen_lock(nullptr, &wm);
        // Repaints the background first, so pixels left by an earlier picture cannot be taken for
        // the new drawing.
        draw_window_box(wm.root, 0, 0, wm.root->xsize, wm.root->ysize, BACKGROUND, &wm);
        win_draw_begin(win);
        draw();
        // Runs before win_draw_end, while the drawing target is still set.
        draw_end_hook();
        win_draw_end();
        screen_unlock(nullptr, &wm);
        device_present_frame();
        // Waits until the X server has handled the requests sent on this connection. False keeps
        // the events that are queued.
        XSync(peer, False);
        if (shot) XDestroyImage(shot);
        // The picture is always 200 x 150, so at() may be asked for x 0 to 199 and y 0 to 149.
        shot = XGetImage(peer, (Window)wm.x_window, 0, 0, 200, 150, AllPlanes, ZPixmap);
        ASSERT_NE(shot, nullptr);
    }

    // Keeps the 24 colour bits, as the top byte of a pixel is not part of the colour.
    uint32_t at(int x, int y) const { return (uint32_t)XGetPixel(shot, x, y) & 0xFFFFFF; }

    // Checks every glyph pixel of a glyph drawn at device pixel (x, y) with
    // each glyph pixel scale x scale device pixels, sampling the centre of
    // every block.
    void expect_glyph(int font, int glyph, int x, int y, int scale, uint32_t ink)
    {
        const int h = wm_font_data[font][0];
        // Font 0 has a fixed width of 8, while font 1 has a width per glyph after the height
        // entry. The rows start at entry 257, behind the height and 256 widths.
        const int w = font ? wm_font_data[1][1 + glyph] : 8;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                // One byte per glyph row with the leftmost pixel in the highest bit, so column 0
                // is bit 7.
                const bool set = (wm_font_data[font][257 + glyph * h + r] >> (7 - c)) & 1;
                const uint32_t want = set ? ink : BACKGROUND;
                // Clear glyph pixels must show the background, which proves that the cell around
                // the ink is not painted. At scale 4 the sample lies 2 pixels into the block, away
                // from its edges.
                ASSERT_EQ(at(x + c * scale + scale / 2, y + r * scale + scale / 2), rgb(want))
                    << "font " << font << " glyph " << glyph << " row " << r << " column " << c;
            }
    }
};

TEST_F(draw_x11_test, a_box_is_cut_by_the_window_on_top)
{
    window *under = new_window("under", 20, 20, 100, 60, 0, wm.root, nullptr, &wm);
    window *over = new_window("over", 60, 0, 20, 150, 0, wm.root, nullptr, &wm);
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    // The upper window covers x 60 to 80 over the full height and splits the lower one, x 20 to
    // 120, into two rectangles. The regions are valid only after recalc_regions.
    ASSERT_EQ(under->region->count, 2);
    (void)over;
    wm.change_counter = 0;
    draw_and_shoot(under, [&] { win_draw_box(0, 0, 100, 60, 0x00FF00); });
    EXPECT_EQ(at(25, 25), 0x00FF00u);
    // Samples sit on both sides of each cut: 59 is the last column of the left piece, 80 the first
    // of the right one, and 60 and 79 are the covered strip's outer columns.
    EXPECT_EQ(at(59, 79), 0x00FF00u);
    EXPECT_EQ(at(80, 50), 0x00FF00u);
    EXPECT_EQ(at(119, 79), 0x00FF00u);
    EXPECT_EQ(at(60, 50), rgb(BACKGROUND)) << "the window on top keeps its pixels";
    EXPECT_EQ(at(79, 50), rgb(BACKGROUND));
    EXPECT_EQ(at(120, 50), rgb(BACKGROUND));
    EXPECT_EQ(at(50, 80), rgb(BACKGROUND));
}

TEST_F(draw_x11_test, lines_frames_and_a_polygon)
{
    window *win = new_window("w", 10, 10, 180, 130, 0, wm.root, nullptr, &wm);
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    polygon_vertex v[4] = {{100, 20, 0x0000FF, 255},
                           {160, 20, 0x0000FF, 255},
                           {160, 80, 0x0000FF, 255},
                           {100, 80, 0x0000FF, 255}};
    const polygon p = {4, v};
    draw_and_shoot(win, [&] {
        win_draw_frame(10, 10, 9, 9, 0xFFFFFF);
        win_draw_line(10, 40, 60, 40, 0x00FFFF);
        // Set explicitly, because a gradient leaves its flat-colour flag behind.
        wm.draw_polygon_flags = 0;
        win_draw_polygon(&p);
    });
    // The frame's corners and sides, and its inside left alone.
    EXPECT_EQ(at(20, 20), 0xFFFFFFu);
    // With the window at (10, 10) the frame covers 20 to 29 inclusive, so 29 is drawn and 30 is
    // not.
    EXPECT_EQ(at(29, 29), 0xFFFFFFu);
    EXPECT_EQ(at(25, 20), 0xFFFFFFu);
    EXPECT_EQ(at(29, 25), 0xFFFFFFu);
    EXPECT_EQ(at(25, 25), rgb(BACKGROUND));
    EXPECT_EQ(at(30, 25), rgb(BACKGROUND));
    // Both end points of the line.
    EXPECT_EQ(at(20, 50), rgb(0x00FFFF));
    EXPECT_EQ(at(70, 50), rgb(0x00FFFF));
    EXPECT_EQ(at(71, 50), rgb(BACKGROUND));
    // The square's centre, where its diagonals meet. A gap between the triangles of the fan would
    // show here.
    EXPECT_EQ(at(140, 60), rgb(0x0000FF));
    EXPECT_EQ(at(115, 35), rgb(0x0000FF));
    EXPECT_EQ(at(171, 35), rgb(BACKGROUND));
}

TEST_F(draw_x11_test, glyphs_of_both_fonts_are_tinted_cells_of_the_font_images)
{
    window *win0 = new_window("font 0", 0, 0, 200, 60, 0, wm.root, nullptr, &wm);
    window *win1 = new_window("font 1", 0, 60, 200, 90, 0, wm.root, nullptr, &wm);
    win0->font = 0;
    win1->font = 1;
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    draw_and_shoot(win0, [&] {
        wm.draw_color = 0x00FFFF; // yellow
        // A scale of 256 is one to one, so 1024 makes each glyph pixel 4 x 4. The second letter
        // then starts at 4 + 8 * 4 = 36.
        wm.draw_font_scale = 1024;
        win_draw_string("Ag", 4, 4);
    });
    expect_glyph(0, 'A', 4, 4, 4, 0x00FFFF);
    expect_glyph(0, 'g', 36, 4, 4, 0x00FFFF);
    draw_and_shoot(win1, [&] {
        wm.draw_color = 0xFF00FF;
        wm.draw_font_scale = 768;
        // Two UTF-8 bytes make one character, glyph 223. The @ can follow the escape directly
        // because it is not a hexadecimal digit. It is expected at x 28, which is 8 glyph pixels
        // times 3 further on.
        win_draw_string("\xD0\xAF@", 4, 2); // Я@
    });
    expect_glyph(1, 223, 4, 62, 3, 0xFF00FF);
    expect_glyph(1, '@', 28, 62, 3, 0xFF00FF);
}

TEST_F(draw_x11_test, a_half_transparent_glyph_blends_with_the_background)
{
    window *win = new_window("w", 0, 0, 200, 150, 0, wm.root, nullptr, &wm);
    win->font = 1;
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    draw_and_shoot(win, [&] {
        wm.draw_font_scale = 1024;
        wm.draw_transparency = 128;
        win_draw_char('I', 10, 10); // one column, rows 1 to 9
    });
    // The centre of row 5 in the single column: the glyph starts at (10, 10) and each of its
    // pixels is 4 wide.
    const uint32_t p = at(12, 10 + 4 * 5 + 2);
    const int red = (int)(p >> 16), green = (int)(p >> 8 & 0xFF), blue = (int)(p & 0xFF);
    // White over 0x10, 0x20, 0x40 at alpha 128 / 255.
    EXPECT_NEAR(red, 0x10 + (255 - 0x10) * 128 / 255, 2);
    EXPECT_NEAR(green, 0x20 + (255 - 0x20) * 128 / 255, 2);
    EXPECT_NEAR(blue, 0x40 + (255 - 0x40) * 128 / 255, 2);
}

// Every pixel's fourth byte is 0, as in the program's screen, and yet the
// image covers what was below it; drawn at one pixel per unit and scaled.
TEST_F(draw_x11_test, an_rgba_image_is_drawn_opaque_whole_and_scaled)
{
    window *win = new_window("w", 0, 0, 200, 150, 0, wm.root, nullptr, &wm);
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    uint32_t pixels[12];
    // Red rises and green falls by 20 per pixel, so all twelve differ and a shifted or mirrored
    // image is noticed.
    for (int i = 0; i < 12; i++)
        pixels[i] = (uint32_t)(i * 20) | (uint32_t)(255 - i * 20) << 8 | 0x80u << 16;
    image *img = new_image(4, 3, pixels, 0, 0, 4, 3, IMAGE_RGBA);
    ASSERT_NE(img, nullptr);
    draw_and_shoot(win, [&] {
        win_draw_image(win, 10, 10, img, &wm);
        // The source size is given in 2048ths of an image pixel, so 4 * 2048 is the full width.
        // Drawn 40 wide, each image pixel becomes a 10 x 10 block, sampled at its centre below.
        win_draw_image_scaled(0, 0, 4 * 2048, 3 * 2048, 50, 50, 40, 30, img);
    });
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(at(10 + x, 10 + y), rgb(pixels[y * 4 + x])) << x << "," << y;
            EXPECT_EQ(at(50 + x * 10 + 5, 50 + y * 10 + 5), rgb(pixels[y * 4 + x]))
                << x << "," << y;
        }
    EXPECT_EQ(at(14, 10), rgb(BACKGROUND)) << "the texture's padding is not drawn";
    EXPECT_EQ(at(10, 13), rgb(BACKGROUND));
    remove_image(img);
}

class draw_x11_turned_test : public draw_x11_test {
  protected:
    // Selects the turned screen through the profile. The test first checks that it arrived as
    // wm.screen_angle 2, since its coordinates depend on that.
    void configure() override { profile_set_str_value("rotate", "180", nullptr); }
};

TEST_F(draw_x11_turned_test, turned_by_180_degrees_text_and_images_are_drawn_upside_down)
{
    ASSERT_EQ(wm.screen_angle, 2);
    window *win = new_window("w", 0, 0, 200, 150, 0, wm.root, nullptr, &wm);
    win->font = 0;
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    uint32_t pixels[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};
    image *img = new_image(2, 2, pixels, 0, 0, 2, 2, IMAGE_RGBA);
    draw_and_shoot(win, [&] {
        win_draw_box(0, 0, 10, 10, 0x00FF00);
        win_draw_image(win, 20, 0, img, &wm);
        wm.draw_font_scale = 256 * 2;
        win_draw_char('A', 40, 0);
    });
    // Unit (x, y) is device pixel (199 - x, 149 - y).
    EXPECT_EQ(at(195, 145), rgb(0x00FF00));
    // Without the turn the box would be here.
    EXPECT_EQ(at(5, 5), rgb(BACKGROUND));
    EXPECT_EQ(at(199 - 20, 149), rgb(0x0000FF));
    EXPECT_EQ(at(199 - 21, 149), rgb(0x00FF00));
    EXPECT_EQ(at(199 - 20, 148), rgb(0xFF0000));
    const int h = 8;
    for (int r = 0; r < h; r++)
        for (int c = 0; c < 8; c++) {
            const bool set = (wm_font_data[0][257 + 'A' * h + r] >> (7 - c)) & 1;
            // expect_glyph reads unturned positions, so the glyph is checked here by hand. At
            // scale 512 / 256 = 2, glyph pixel (c, r) starts at unit (40 + 2c, 2r), which is then
            // mirrored in both directions.
            ASSERT_EQ(at(199 - (40 + c * 2), 149 - (r * 2)), set ? 0xFFFFFFu : rgb(BACKGROUND))
                << r << "," << c;
        }
    remove_image(img);
}

} // namespace
