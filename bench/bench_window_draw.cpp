// Window drawing on the recording window device with a drawing device that
// only counts: text through the glyph mapping, measures and clipping, and a
// box across a region of many rectangles, each against a plain loop that
// does the same clipping over a plain array and calls the same device.
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/region.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_device_record.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_image.h"
#include "engine/wm/wm_tree.h"

namespace {

// Compares the window drawing calls with hand-written loops, with the final output replaced by
// stubs so that the cost of mapping and clipping stands out. Each benchmark builds its own
// bench_draw, which selects the recording window device and the sink drawing device and opens one
// 640 x 400 window over the root. Text ends in sink_image on both sides. The box peer fills
// through device_fill_rect, and the fill count of the recording device is what both box benchmarks
// hand to the optimizer barrier.
int64_t g_quads = 0;
// Summing the coordinates gives the stub a visible result, which the text benchmarks pass to
// DoNotOptimize.
float g_sum = 0;

void sink_line(int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, void *) {}
void sink_points(const int16_t *, int32_t, uint32_t, int32_t, void *) {}
void sink_fan(const polygon_vertex *, int32_t, int32_t, void *) {}
void sink_image(int32_t x, int32_t, int32_t, int32_t, const image *, float sx, float, float, float,
                void *)
{
    g_quads++;
    g_sum += sx + (float)x;
}
uint32_t sink_texture(void *)
{
    return 1;
}
void sink_upload(uint32_t, int32_t, int32_t, int32_t, const void *, void *) {}
void sink_delete(uint32_t, void *) {}

const wm_draw_ops sink_ops = {"sink",       sink_line,   sink_points, sink_fan, sink_image,
                              sink_texture, sink_upload, sink_delete, nullptr};

const char TEXT[] = "The quick brown fox jumps over the lazy dog, 0123456789 times!!";
// Leaves out the terminating zero: 63 characters, the number of items counted per pass.
constexpr int TEXT_LEN = sizeof(TEXT) - 1;
constexpr int GRID = 8; // the region of the box benchmark: GRID x GRID rectangles

struct bench_draw {
    wmanager wm{};
    wm_record_device dev{};
    window *win = nullptr;

    // Both devices are selected before win_init so that the manager starts on them and not on a
    // real display.
    bench_draw()
    {
        bmem_init();
        profile_new(nullptr);
        device_record_select(&dev);
        draw_device_select(&sink_ops);
        win_init("bench", 640, 400, 1, 0, nullptr, &wm);
        window *root = new_window("root", 0, 0, 640, 400, 0, nullptr, nullptr, &wm);
        win = new_window("w", 0, 0, 640, 400, 0, root, nullptr, &wm);
        // The same font number that text_peer uses for its image and its widths.
        win->font = 1;
        show_window(root, &wm);
        recalc_regions(&wm);
    }
    // The windows go while the manager still exists. The devices are deselected in the body
    // because dev is a member and is destroyed right after it.
    ~bench_draw()
    {
        remove_window(wm.root, &wm);
        win_deinit(&wm);
        profile_close(nullptr);
        draw_device_select(nullptr);
        device_select(nullptr);
        bmem_free_all();
        bmem_deinit();
    }
    // A grid of separate rectangles, 40 x 30 with gaps of 10.
    void grid_region()
    {
        // Empties the region that recalc_regions computed, so the grid alone remains. The scratch
        // region is then set to one cell at a time and merged in; the last cell, r = c = 7, covers
        // 350,280 to 390,310.
        region_set_rect(win->region, 0, 0, 0, 0);
        region *one = region_alloc_rect(0, 0, 0, 0);
        for (int r = 0; r < GRID; r++)
            for (int c = 0; c < GRID; c++) {
                region_set_rect(one, c * 50, r * 40, c * 50 + 40, r * 40 + 30);
                region_union(win->region, win->region, one);
            }
        region_destroy(one);
    }
};

void text_ours(benchmark::State &state)
{
    bench_draw b;
    // Begin and end stay outside the loop, so their cost is not part of the time per string.
    win_draw_begin(b.win);
    for (auto _ : state)
        win_draw_string(TEXT, 2, 2);
    win_draw_end();
    benchmark::DoNotOptimize(g_sum);
    state.SetItemsProcessed(state.iterations() * TEXT_LEN);
}

// The peer: ASCII only, the widths table read directly, one rectangle, and
// the same device call through the selected drawing device.
void text_peer(benchmark::State &state)
{
    bench_draw b;
    const wm_draw_ops *ops = draw_device();
    image *img = font_image(1);
    // The widths start one byte into the font data and are indexed by character code.
    const uint8_t *widths = wm_font_data[1] + 1;
    const region_rect clip = b.win->region->rects[0];
    for (auto _ : state) {
        int32_t x = 2;
        for (int i = 0; i < TEXT_LEN; i++) {
            const int g = (unsigned char)TEXT[i];
            const int32_t w = widths[g];
            // Spaces and characters of zero width draw nothing, but x still moves on by their
            // width below.
            if (g != ' ' && w > 0) {
                const int32_t x1 = x > clip.x1 ? x : clip.x1,
                              x2 = x + w < clip.x2 ? x + w : clip.x2;
                const int32_t y1 = 2 > clip.y1 ? 2 : clip.y1, y2 = 14 < clip.y2 ? 14 : clip.y2;
                if (x1 < x2 && y1 < y2) {
                    b.wm.change_counter++;
                    // The font image is read as 16 glyphs per row in cells of 8 x 16. 'T' is 84,
                    // so its cell is column 4, row 5, at 32,80. The 12 rows drawn match the 2 to
                    // 14 range above.
                    ops->draw_image(x1, y1, x2 - x1, y2 - y1, img, (float)(8 * (g % 16)),
                                    (float)(16 * (g / 16)), (float)w, 12.0f, ops->user);
                }
            }
            x += w;
        }
    }
    benchmark::DoNotOptimize(g_sum);
    state.SetItemsProcessed(state.iterations() * TEXT_LEN);
}

void boxes_ours(benchmark::State &state)
{
    bench_draw b;
    b.grid_region();
    win_draw_begin(b.win);
    for (auto _ : state)
        win_draw_box(5, 5, 600, 300, 0x336699);
    win_draw_end();
    benchmark::DoNotOptimize(b.dev.fill_count);
    state.SetItemsProcessed(state.iterations() * GRID * GRID);
}

void boxes_peer(benchmark::State &state)
{
    bench_draw b;
    b.grid_region();
    // Copied out before timing, so the loop walks a plain array and not the region.
    std::vector<region_rect> rects(b.win->region->rects,
                                   b.win->region->rects + b.win->region->count);
    for (auto _ : state) {
        const int32_t bx1 = 5, by1 = 5, bx2 = 605, by2 = 305;
        for (const region_rect &r : rects) {
            const int32_t x1 = bx1 > r.x1 ? bx1 : r.x1, y1 = by1 > r.y1 ? by1 : r.y1;
            const int32_t x2 = bx2 < r.x2 ? bx2 : r.x2, y2 = by2 < r.y2 ? by2 : r.y2;
            // Strict comparisons drop empty overlaps, including rectangles that merely touch the
            // box's edge.
            if (x1 < x2 && y1 < y2) {
                device_fill_rect(x1, y1, x2, y2, 0x336699, 255);
                b.wm.change_counter++;
            }
        }
    }
    benchmark::DoNotOptimize(b.dev.fill_count);
    state.SetItemsProcessed(state.iterations() * GRID * GRID);
}

} // namespace

BENCHMARK(text_ours)->Name("draw_text/ours");
BENCHMARK(text_peer)->Name("draw_text/peer");
BENCHMARK(boxes_ours)->Name("draw_boxes_region/ours");
BENCHMARK(boxes_peer)->Name("draw_boxes_region/peer");
