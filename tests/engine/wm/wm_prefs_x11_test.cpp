// The colour theme window on the X11/GLX device under a private Xvfb: each
// of the 25 swatches shows its theme's four colours, read back from the
// window on the server.
#include <gtest/gtest.h>

#include "tests/support/wm_xvfb.h"

#include "engine/wm/wm_prefs_ui.h"
#include "engine/wm/wm_theme.h"

#include <X11/Xutil.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class prefs_x11_test : public wm_xvfb_test {
  protected:
    prefs_x11_test()
    {
        config.title = "Velmoran theme test";
        config.width = 480;
        config.height = 320;
        config.root_handler = wm_xvfb_counting_root;
        wm_xvfb_root_draws = 0;
        config.drawn = [] { return wm_xvfb_root_draws > 0; };
    }
};

// Where a swatch's stripe is probed and the colour it must show there.
struct probe {
    int32_t theme;
    int32_t stripe;
    int32_t x, y; // in the X window
    uint32_t want; // 0xRRGGBB
    int32_t slack; // per channel, what the overlay may add at that row
};

// Each swatch is four stripes of its theme's colours under two gradients
// that are fully transparent only on the cell's middle line: in the window's
// colour from there down, in the text colour from there up. The row just
// below the line keeps the stripes' colours but for half a row's share of
// the lower gradient, which is what each channel may differ by (and one
// for rounding).
std::vector<probe> swatch_probes(const window *inner, const wmanager &wm)
{
    std::vector<probe> probes;
    const int32_t columns = 5, rows = 5;
    const double cw = (double)(inner->xsize - 4) / columns;
    const double ch = (double)(inner->ysize - wm.button_ysize - 6) / rows;
    for (int32_t k = 0; k < WM_THEME_COUNT; k++) {
        const int32_t r = k / columns, c = k % columns;
        const double fx = c * cw + 2, fy = r * ch + 2;
        const int32_t x = (int32_t)fx, y = (int32_t)fy;
        const int32_t w = c == columns - 1 ? inner->xsize - x - 2 : (int32_t)(fx - x + cw) - 1;
        const int32_t h =
            r == rows - 1 ? inner->ysize - wm.button_ysize - y - 4 : (int32_t)(fy - y + ch) - 1;
        const int32_t q = w / 4;
        const double share = 180.0 / 255.0 * 0.5 / (h - h / 2);
        for (int32_t s = 0; s < 4; s++) {
            const uint8_t *rgb = wm_builtin_themes[k] + 3 * s;
            const int32_t width = s == 3 ? w - 3 * q : q;
            int32_t slack = 0;
            for (int32_t i = 0; i < 3; i++) {
                const int32_t back = (int32_t)(inner->color >> (8 * i) & 0xFF);
                const int32_t gap = std::abs(back - (int32_t)rgb[i]);
                if ((int32_t)(share * gap) + 1 > slack) slack = (int32_t)(share * gap) + 1;
            }
            probes.push_back({k, s, inner->screen_x + x + s * q + width / 2,
                              inner->screen_y + y + h / 2,
                              (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2], slack});
        }
    }
    return probes;
}

bool close_to(uint32_t got, uint32_t want, int32_t slack)
{
    for (int shift = 0; shift < 24; shift += 8) {
        const int32_t d = (int32_t)(got >> shift & 0xFF) - (int32_t)(want >> shift & 0xFF);
        if (std::abs(d) > slack) return false;
    }
    return true;
}

TEST_F(prefs_x11_test, each_swatch_shows_its_themes_four_colours)
{
    open_color_theme_window(&wm);
    ASSERT_NE(color_theme_window(), nullptr);
    recalc_regions(&wm);
    const window *inner = color_theme_window()->children[0];
    const std::vector<probe> probes = swatch_probes(inner, wm);

    // The server's pixels, read once the window is there: the first read
    // in which every probe holds its colour ends the wait.
    std::vector<uint32_t> got(probes.size(), 0);
    auto read_back = [&] {
        XImage *img = XGetImage(peer, (Window)wm.x_window, 0, 0, (unsigned)wm.device_xsize,
                                (unsigned)wm.device_ysize, AllPlanes, ZPixmap);
        if (!img) return false;
        bool all = true;
        for (size_t i = 0; i < probes.size(); i++) {
            got[i] = (uint32_t)XGetPixel(img, probes[i].x, probes[i].y) & 0xFFFFFF;
            all = all && close_to(got[i], probes[i].want, probes[i].slack);
        }
        XDestroyImage(img);
        return all;
    };
    long next_read = 0;
    pump(WM_XVFB_BUDGET_MS, [&] {
        if (wm_xvfb_now_ms() < next_read) return false;
        next_read = wm_xvfb_now_ms() + 20;
        return read_back();
    });
    for (size_t i = 0; i < probes.size(); i++) {
        const probe &p = probes[i];
        EXPECT_TRUE(close_to(got[i], p.want, p.slack))
            << "theme " << p.theme << " stripe " << p.stripe << " at (" << p.x << ", " << p.y
            << "): 0x" << std::hex << got[i] << ", want 0x" << p.want << std::dec << " within "
            << p.slack;
    }
    color_theme_cancel(nullptr, nullptr, &wm);
}

} // namespace
