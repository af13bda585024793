// wm_theme: built-in and profile colour themes, derived colours and the UI
// metrics.
#include "engine/wm/wm_theme.h"

#include "engine/base/log.h"
#include "engine/base/profile.h"
#include "engine/wm/wm.h"

// Fills the colour and size fields of a wmanager that the rest of the user interface reads.
// Colours go through fixed stages: a table row, the profile's base keys, the colours computed from
// those, then the profile's remaining keys, so a changed base colour also reaches the computed
// ones. Sizes are worked out separately, the scrollbar first, because fitting it to the screen may
// lower the scale and text zoom that the later sizes use.
const uint8_t wm_builtin_themes[WM_THEME_COUNT][12] = {
    {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x78, 0xC8, 0x78, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0x96, 0x91, 0x8C, 0x3C, 0x32, 0x28, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x0E, 0x18, 0x0E, 0x82, 0xDC, 0x82, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x14, 0x14, 0x14, 0xB4, 0xB4, 0xB4, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0xF0, 0x82, 0x82, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x8C, 0x8C, 0xF0, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0x8C, 0x8C, 0x8C, 0x32, 0x32, 0x32, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0x82, 0x8C, 0x96, 0x28, 0x32, 0x3C, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0x82, 0x6E, 0x64, 0x50, 0x14, 0x0A, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x0A, 0x0A, 0x28, 0x78, 0x78, 0xDC, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x14, 0x00, 0x14, 0xC8, 0x78, 0xC8, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x14, 0x14, 0x00, 0x00, 0xD2, 0x64, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x28, 0x28, 0x28, 0xBE, 0xBE, 0xBE, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0x50, 0x50, 0x5A, 0x10, 0x10, 0x20, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0x50, 0x5A, 0x50, 0x10, 0x20, 0x10, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0x46, 0x64, 0x64, 0x10, 0x28, 0x28, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0x46, 0x64, 0xB4, 0x10, 0x28, 0x28, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x0A, 0x14, 0x14, 0xB4, 0xBE, 0xC8, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x0A, 0x1E, 0x1E, 0xC8, 0x78, 0x64, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x1C, 0x1C, 0x1C, 0xC8, 0xC8, 0x32, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0x50, 0x8C, 0xD2, 0x10, 0x28, 0x50, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0x50, 0xD2, 0xD2, 0x20, 0x50, 0x50, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xDC, 0xDC, 0x96, 0x50, 0x50, 0x20, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xDC, 0xDC, 0xDC, 0x50, 0x50, 0x50, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xDC, 0xD2, 0xC8, 0x50, 0x28, 0x20, 0x00, 0x00, 0x00},
};

namespace {

constexpr uint32_t WHITE = 0x00FFFFFF;

inline uint32_t channel(uint32_t c, int shift)
{
    return (c >> shift) & 0xFF;
}

// Mixes two colours channel by channel as (a * wa + b * wb) / 256.
uint32_t mix(uint32_t a, uint32_t wa, uint32_t b, uint32_t wb)
{
    // Both callers pass weights that add up to 256, so a channel cannot exceed 255. With the
    // default theme's panel 0x14 and text 0xFF at 244 and 12, each channel is (20 * 244 + 255 *
    // 12) / 256 = 31.
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t v = (channel(a, shift) * wa + channel(b, shift) * wb) / 256;
        out |= (v & 0xFF) << shift;
    }
    return out;
}

uint32_t theme_color(const uint8_t *rgb)
{
    // Red lands in the lowest byte: 3C 32 28 becomes 0x0028323C.
    return (uint32_t)rgb[0] | (uint32_t)rgb[1] << 8 | (uint32_t)rgb[2] << 16;
}

int32_t hex_digit(char c)
{
    // The unsigned cast keeps bytes above 127 from turning negative and being taken for digits.
    // Characters are not validated, so 'G' yields 16 and a blank -16; the caller masks the
    // combined value.
    const int32_t code = (unsigned char)c;
    if (code <= '9') return code - 48;
    if (code >= 'A' && code <= 'Z') return code - 55;
    return code - 87;
}

// Replaces the colour when the profile holds the key.
void profile_color(const char *key, uint32_t *color)
{
    // A missing key leaves the colour from the earlier stage in place, while a value of the wrong
    // length still replaces it, with white.
    const char *value = profile_get_str_value(key, nullptr, nullptr);
    if (value) *color = wm_theme_parse_color(value);
}

struct color_key {
    const char *key;
    uint32_t wmanager::*field;
};

// These must be read before derive_colors, which builds on them.
constexpr color_key base_keys[] = {
    {"c_0", &wmanager::color_window},      {"c_1", &wmanager::color_panel},
    {"c_2", &wmanager::color_frame},       {"c_3", &wmanager::color_text},
    {"c_yellow", &wmanager::color_yellow}, {"c_green", &wmanager::color_green},
    {"c_red", &wmanager::color_red},       {"c_blue", &wmanager::color_blue},
};

// Read after derive_colors, which would otherwise overwrite them. Each key replaces just its own
// field: "c_btn" does not change color_scroll, which has already been copied.
constexpr color_key derived_keys[] = {
    {"c_header", &wmanager::color_header},   {"c_alt", &wmanager::color_alt},
    {"c_dlg", &wmanager::color_dlg},         {"c_dec", &wmanager::color_dec},
    {"c_decbord", &wmanager::color_decbord}, {"c_btn", &wmanager::color_btn},
    {"c_menu", &wmanager::color_menu},       {"c_sel", &wmanager::color_sel},
    {"c_txtback", &wmanager::color_txtback}, {"c_lstback", &wmanager::color_lstback},
    {"c_scroll", &wmanager::color_scroll},   {"c_scrollback", &wmanager::color_scrollback},
};

void derive_colors(wmanager *wm)
{
    wm->color_header = wm->color_frame;
    wm->color_alt = wm->color_yellow;
    wm->color_dlg = wm->color_panel;
    wm->color_dec = wm->color_panel;
    wm->color_decbord = wm->color_frame;
    wm->color_btn = mix(wm->color_panel, 244, wm->color_text, 12);
    wm->color_menu = wm->color_panel;
    wm->color_sel = mix(wm->color_green, 145, WHITE, 111);
    wm->color_txtback = wm->color_panel;
    wm->color_lstback = wm->color_panel;
    // Needs color_btn from above, so the order of these two assignments matters.
    wm->color_scroll = wm->color_btn;
    wm->color_scrollback = wm->color_panel;
}

// s x k: a length of k inches at the UI scale, in UI units.
int32_t scaled(double k, const wmanager *wm)
{
    // The fraction is cut off, not rounded: 0.175 inches at 96 PPI and scale 1 is 16.8, giving 16.
    return (int32_t)((double)wm->ui_scale * k * (double)wm->ppi);
}

inline int32_t max32(int32_t a, int32_t b)
{
    return a > b ? a : b;
}

int32_t char_y_size(const wm_font_measure *fonts, int32_t font, const wmanager *wm)
{
    if (fonts && fonts->char_y_size) return fonts->char_y_size(font, fonts->user);
    return (font ? 12 : 8) * wm->text_zoom;
}

// The width of the caption that sets the smallest button, in font 1.
int32_t caption_x_size(const wm_font_measure *fonts, const wmanager *wm)
{
    static const char caption[] = "Button ||23";
    if (fonts && fonts->string_x_size) return fonts->string_x_size(caption, 1, fonts->user);
    // The sum of font 1's glyph widths for the caption: B 8, u t t o n 7
    // each, the blank 8, | 2 twice, 2 8, 3 7.
    return 70 * wm->text_zoom;
}

int32_t scrollbar_size(const wm_font_measure *fonts, const wmanager *wm)
{
    const int32_t h1 = char_y_size(fonts, 1, wm);
    // Fonts up to 16 high share a bar of 18; a 24 high font gives 26.
    const int32_t by_font = h1 <= 16 ? 18 : h1 + 2;
    // Single precision on purpose: the reduction below divides by the same
    // float, so a reduced scale lands the size just on the screen's sixth.
    const float inches = (float)(wm->ppi * 0.245);
    // The font sets a lower limit that no scale can go below. At 96 PPI and scale 1 the physical
    // size is 23, which wins over 18.
    return max32(by_font, (int32_t)(inches * wm->ui_scale));
}

} // namespace

uint32_t wm_theme_parse_color(const char *value)
{
    if (!value) return WHITE;
    int32_t len = 0;
    // Counting stops at 8, enough to tell a value that is too long without scanning all of it.
    while (value[len] && len < 8)
        len++;
    if (len != 7) return WHITE;
    uint32_t out = 0;
    for (int i = 0; i < 3; i++) {
        const int32_t v = hex_digit(value[1 + 2 * i]) * 16 + hex_digit(value[2 + 2 * i]);
        // The mask keeps an out-of-range value from bad digits inside its own channel. "#FF8000"
        // gives 0xFF, then 0x80 shifted by 8, then 0, together 0x000080FF.
        out |= ((uint32_t)v & 0xFF) << (8 * i);
    }
    return out;
}

void load_color_theme(wmanager *wm)
{
    log_printf("MAIN: system palette init\n");
    // Only the presence of the key counts here; its value is not used.
    const bool custom = profile_get_str_value("theme", nullptr, nullptr) != nullptr;

    // A theme number from an old or edited profile that names no built-in
    // theme would index past the table.
    if (wm->builtin_theme < 0 || wm->builtin_theme >= WM_THEME_COUNT)
        wm->builtin_theme = WM_THEME_DEFAULT;
    const uint8_t *row = wm_builtin_themes[wm->builtin_theme];
    wm->color_window = theme_color(row);
    wm->color_panel = theme_color(row + 3);
    wm->color_frame = theme_color(row + 6);
    wm->color_text = theme_color(row + 9);
    // These four do not depend on the chosen theme; only the profile can change them.
    wm->color_yellow = 0x0000FFFF;
    wm->color_green = 0x0000FF00;
    wm->color_red = 0x000000FF;
    wm->color_blue = 0x00FF0000;

    if (custom) {
        log_printf("MAIN: color theme loading (base colors)\n");
        for (const color_key &k : base_keys)
            profile_color(k.key, &(wm->*k.field));
    }
    derive_colors(wm);
    if (custom) {
        log_printf("MAIN: color theme loading (other colors)\n");
        for (const color_key &k : derived_keys)
            profile_color(k.key, &(wm->*k.field));
    }

    const uint32_t p = wm->color_panel;
    // The average distance of the panel's channels from 255, taken after any profile override: 0
    // for a white panel, 255 for a black one, and 235 for the default theme's 0x14 grey.
    wm->dialog_darkness =
        (765 - (int32_t)channel(p, 0) - (int32_t)channel(p, 8) - (int32_t)channel(p, 16)) / 3;
}

void wm_theme_compute_metrics(const wm_font_measure *fonts, wmanager *wm)
{
    // A zoom of 0 would make the fallback font sizes zero.
    if (wm->text_zoom < 1) wm->text_zoom = 1;

    // Six scrollbars must fit across the screen's smaller side; otherwise
    // the scale (and the text zoom) is reduced for this run. The loop makes
    // at most two reductions and keeps the size measured before the last.
    const int32_t side = wm->screen_xsize < wm->screen_ysize ? wm->screen_xsize : wm->screen_ysize;
    int32_t sb = 0;
    for (int pass = 0; pass < 2; pass++) {
        sb = scrollbar_size(fonts, wm);
        if (6 * sb <= side) break;
        // Without a positive PPI the size comes from the font alone and no
        // scale can shrink it.
        const float inches = (float)(wm->ppi * 0.245);
        // Written as a negated comparison so that a NaN also ends the loop, before the division
        // below.
        if (!(inches > 0.0f)) break;
        log_printf("MAIN: PPI or Scale is too large! They will be reduced temporary.\n");
        // With a side of 480 and 400 PPI, inches is 98 and six bars need 588, so the scale drops
        // to about 0.816 and a bar to about 80.
        wm->ui_scale = (float)side / (6.0f * inches);
        // The zoom is halved too because the font's lower limit may be what makes the bar too
        // wide. Integer halving takes 3 to 1, and the test keeps it from reaching 0.
        if (wm->text_zoom > 1) wm->text_zoom /= 2;
    }
    wm->scrollbar_size = sb;

    // Measured only now, since the loop may have changed the text zoom.
    const int32_t h0 = char_y_size(fonts, 0, wm);
    const int32_t h1 = char_y_size(fonts, 1, wm);
    int32_t border = scaled(0.07, wm);
    // Halved before the minimum is applied, so touch control cannot bring the border below 4: at
    // 96 PPI and scale 1, 6 becomes 3 and is raised to 4.
    if (wm->touch_control) border /= 2;
    wm->decor_border_size = max32(border, 4);
    wm->decor_header_size = max32(h1 + 2, scaled(0.175, wm));
    wm->button_xsize = max32(2 * wm->scrollbar_size, caption_x_size(fonts, wm));
    wm->button_ysize = max32(2 * h1, scaled(0.29, wm));
    wm->normal_window_xsize = (int32_t)(wm->button_xsize * 4.5);
    // Multiplying first keeps the precision: a button 70 wide gives a window 315 wide and 3465 /
    // 16 = 216 high.
    wm->normal_window_ysize = wm->normal_window_xsize * 11 / 16;
    wm->large_window_xsize = wm->button_xsize * 7;
    wm->large_window_ysize = wm->large_window_xsize * 11 / 16;
    wm->list_item_ysize = max32(h1, scaled(0.14, wm));
    wm->text_ysize = max32(h1 + 2, scaled(0.175, wm));
    // Leaves room for two lines of font 0 plus 2 units.
    wm->item_button_ysize = max32(2 * h0 + 2, scaled(0.2, wm));
    wm->item_slider_ysize = max32(2 * h0 + 2, scaled(0.2, wm));

    // Adding 0.5 rounds to the nearest unit, unlike scaled. At 96 PPI and scale 1 this gives 1,
    // raised to the minimum of 2 below.
    wm->corner_line_size = (int32_t)(2.0 * wm->ui_scale * wm->ppi * 0.00625 + 0.5);
    if (wm->corner_line_size <= 1) wm->corner_line_size = 2;
    wm->corner_length = (int32_t)(4.0 * wm->ui_scale * wm->ppi * 0.00625 + 0.5);
    if (wm->corner_length <= 3) wm->corner_length = 4;
}
