// The widgets on the X11 window device under a private Xvfb (Mesa's
// software renderer): one full redraw of a list of 10,000 items filling
// 480 x 320, scrollbar included, against drawing the same visible rows with
// win_draw_box and win_draw_string directly; and the time from show_dialog
// to its first presented frame.
#include <GL/gl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "engine/base/list.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_tree.h"
#include "tests/support/xvfb.h"

namespace {

// Times widget drawing in one X server, window manager and list, which start() builds on its first
// call and the benchmarks share. The two list benchmarks redraw the same list state, one through
// draw_window and one by hand from the list's own model. The dialog benchmark puts a copy of the
// X11 device table in place whose swap records when the first frame was shown and then queues the
// key that closes the dialog. Teardown runs at process exit through stop().
constexpr int ITEMS = 10000;

struct widgets_bench {
    test_xvfb xvfb = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    wmanager wm{};
    window *list = nullptr;
};

// Set once start() has succeeded, because the atexit handler takes no arguments and has to find
// the bench here.
widgets_bench *g_bench = nullptr;

// Takes things down in reverse order of creation: the windows while their manager still runs, then
// the manager, and the X server last because the manager's device is its client.
void stop()
{
    if (!g_bench) return;
    remove_window(g_bench->wm.root, &g_bench->wm);
    win_deinit(&g_bench->wm);
    test_xvfb_stop(&g_bench->xvfb);
}

// The static local runs the setup once and keeps its result, a null one included, so after a
// failure later benchmarks skip at once instead of trying to start the server again.
widgets_bench *start()
{
    static widgets_bench *b = [] {
        widgets_bench *g = new widgets_bench();
        std::string why;
        if (test_xvfb_start_server(&g->xvfb, &why) != TEST_XVFB_OK) {
            std::printf("bench_widgets: no X server (%s)\n", why.c_str());
            delete g;
            return static_cast<widgets_bench *>(nullptr);
        }
        // Has to come before win_init, since an X client picks its server from DISPLAY; display 99
        // gives ":99".
        setenv("DISPLAY", (":" + std::to_string(g->xvfb.display_number)).c_str(), 1);
        bmem_init();
        profile_new(nullptr);
        if (win_init("bench", 480, 320, 1, 0, nullptr, &g->wm) != 0) {
            std::printf("bench_widgets: the window manager did not start\n");
            test_xvfb_stop(&g->xvfb);
            delete g;
            return static_cast<widgets_bench *>(nullptr);
        }
        wmanager *wm = &g->wm;
        window *root = new_window("Desktop", 0, 0, (int16_t)wm->screen_xsize,
                                  (int16_t)wm->screen_ysize, wm->color_window, nullptr,
                                  desktop_handler, wm);
        g->list = new_window("list", 0, 0, 480, 320, wm->color_lstback, root, list_handler, wm);
        char text[32];
        for (int i = 0; i < ITEMS; i++) {
            // The product is taken before the remainder, so item 9999 gives 69993 % 1000 = 993 KB.
            // That longest text is 27 characters and fits the 32-byte buffer.
            std::snprintf(text, sizeof text, "item number %d.txt\t%d KB", i, i * 7 % 1000);
            list_add_item(text, i % 5 == 0 ? 1 : 0, list_get_data(g->list));
        }
        show_window(root, wm);
        recalc_regions(wm);
        wm->drawing_now = 1;
        draw_window(root, wm);
        wm->drawing_now = 0;
        list_select_item(g->list, ITEMS / 2, wm);
        g_bench = g;
        std::atexit(stop);
        return g;
    }();
    return b;
}

void BM_list_redraw_ours(benchmark::State &state)
{
    widgets_bench *g = start();
    if (!g) {
        state.SkipWithError("no X server");
        return;
    }
    wmanager *wm = &g->wm;
    for (auto _ : state) {
        wm->drawing_now = 1;
        draw_window(g->list, wm);
        wm->drawing_now = 0;
        // Waits until the GL commands have been carried out; without it the loop could time little
        // more than queueing them. The peer ends its pass the same way.
        glFinish();
    }
}

// The visible rows as the list draws them: background, stripes, the
// selected row, the first column and the right-aligned second one.
void BM_list_redraw_peer(benchmark::State &state)
{
    widgets_bench *g = start();
    if (!g) {
        state.SkipWithError("no X server");
        return;
    }
    wmanager *wm = &g->wm;
    window *win = g->list;
    list_data *model = list_get_data(win);
    const int32_t ih = wm->list_item_ysize;
    char first[64];
    for (auto _ : state) {
        screen_lock(nullptr, wm);
        win_draw_begin(win);
        win_draw_box(0, 0, win->xsize, win->ysize, win->color);
        // Splits the scroll offset into a first item and a partial row. With rows of 16 and a
        // scroll of 40, top is 2 and y starts at -8, so item 2 is drawn with its upper half cut
        // off.
        const int32_t top = model->scroll / ih;
        for (int32_t r = 0, y = -(model->scroll % ih); y < win->ysize; r++, y += ih) {
            const int32_t i = top + r;
            const char *text = list_get_item(i, model);
            // A null text marks the end of the items, so a list shorter than the window stops
            // here.
            if (!text) break;
            // The stripe follows the item index rather than the screen row, so it stays with its
            // item when the list scrolls. The selection box comes next and covers it.
            if (i & 1) win_draw_box(0, y, win->xsize, ih, blend(win->color, wm->color_text, 16));
            if (i == model->selected) win_draw_box(0, y, win->xsize, ih, wm->color_frame);
            const char *tab = text;
            while (*tab && *tab != '\t')
                tab++;
            // The byte count before the tab, or the whole length when there is no tab. It limits
            // the copy into first, which snprintf also cuts at 63 characters.
            const int32_t n = (int32_t)(tab - text);
            std::snprintf(first, sizeof first, "%.*s", n, text);
            wm->draw_color = wm->color_text;
            win_draw_string(first, 0, y + 1);
            if (*tab) win_draw_string(tab + 1, win->xsize - 60, y + 1);
        }
        draw_end_hook();
        win_draw_end();
        screen_unlock(nullptr, wm);
        glFinish();
    }
}

// A dialog's first frame: from the call to the return of the first swap
// that shows it; Enter then closes it. Manual time: the part after the
// frame is not counted.
int g_swaps = 0;
long long g_first_swap_ns = 0;
std::chrono::steady_clock::time_point g_dialog_start;
wm_device_ops g_counting_ops;

// Calls the X11 table's swap directly, since going through the selected table would come back
// here. The clock is read after the swap returns, and key 13 is queued on the first swap alone, so
// later frames of the same dialog change nothing.
void counting_swap(wmanager *wm)
{
    device_x11_ops.swap(wm);
    if (g_swaps++ == 0) {
        g_first_swap_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - g_dialog_start)
                              .count();
        send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 13, 1024, wm);
    }
}

void BM_dialog_first_frame(benchmark::State &state)
{
    widgets_bench *g = start();
    if (!g) {
        state.SkipWithError("no X server");
        return;
    }
    // Copying the whole table first leaves the other operations as they are; swap alone is
    // replaced.
    g_counting_ops = device_x11_ops;
    g_counting_ops.swap = counting_swap;
    device_select(&g_counting_ops);
    for (auto _ : state) {
        // Must be reset before each dialog, or counting_swap would neither take a new time nor
        // send the key that closes it.
        g_swaps = 0;
        g_dialog_start = std::chrono::steady_clock::now();
        show_dialog("ERROR (line 12)\nin program.velm:\nmissing }", "Close");
        // The manual time is given in seconds, so 16,000,000 ns becomes 0.016.
        state.SetIterationTime((double)g_first_swap_ns / 1e9);
    }
    device_select(nullptr);
}

} // namespace

BENCHMARK(BM_list_redraw_ours)->Name("list_redraw_10000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_list_redraw_peer)->Name("list_redraw_10000/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dialog_first_frame)
    ->Name("dialog_first_frame")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
