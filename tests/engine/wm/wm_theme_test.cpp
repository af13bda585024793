// Colour themes (built-in rows, derived colours, profile keys) and the UI
// metrics with their reduction on small screens.
#include "engine/wm/wm_theme.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "tests/support/test_support.h"

namespace {

// Needs no display: the theme and metrics functions work on a plain wmanager and the default
// profile. Each test gets a new wmanager and an empty profile, changes some inputs, calls
// load_color_theme or wm_theme_compute_metrics and checks the fields they wrote.
class WmThemeTest : public ::testing::Test {
  protected:
    std::unique_ptr<wmanager> wm{new wmanager()};

    void SetUp() override
    {
        test_base_start();
        profile_new(nullptr);
        // The common starting point: the default theme and a 480 x 320 screen at 110 PPI, where
        // the metrics need no reduction.
        wm->builtin_theme = WM_THEME_DEFAULT;
        wm->ppi = 110;
        wm->ui_scale = 1.0f;
        wm->text_zoom = 1;
        wm->screen_xsize = 480;
        wm->screen_ysize = 320;
    }
    void TearDown() override
    {
        profile_close(nullptr);
        // The profile has to be closed before the base is stopped. The result is checked too, so a
        // nonzero one fails the test.
        EXPECT_EQ(test_base_stop(), 0);
    }
};

// "#RRGGBB" as a colour word 0x00BBGGRR.
uint32_t rgb(const char *hex)
{
    // Skips the "#" and swaps red and blue: "#123456" is read as 0x123456 and becomes 0x00563412.
    const uint32_t v = (uint32_t)std::stoul(hex + 1, nullptr, 16);
    return (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16;
}

// Walks through the whole table and recomputes the derived colours from each row, so a changed row
// or a changed formula shows up with its theme number in the trace.
TEST_F(WmThemeTest, EveryBuiltinThemeAndItsDerivedColours)
{
    // The four colours of each theme as the theme window lists them.
    const char *themes[WM_THEME_COUNT][4] = {
        {"#000000", "#001000", "#78C878", "#FFFFFF"}, {"#FFFFFF", "#96918C", "#3C3228", "#000000"},
        {"#000000", "#0E180E", "#82DC82", "#FFFFFF"}, {"#000000", "#141414", "#B4B4B4", "#FFFFFF"},
        {"#000000", "#140000", "#F08282", "#FFFFFF"}, {"#000000", "#000014", "#8C8CF0", "#FFFFFF"},
        {"#FFFFFF", "#8C8C8C", "#323232", "#000000"}, {"#FFFFFF", "#828C96", "#28323C", "#000000"},
        {"#FFFFFF", "#826E64", "#50140A", "#000000"}, {"#000000", "#0A0A28", "#7878DC", "#FFFFFF"},
        {"#000000", "#140014", "#C878C8", "#FFFFFF"}, {"#000000", "#141400", "#00D264", "#FFFFFF"},
        {"#000000", "#282828", "#BEBEBE", "#FFFFFF"}, {"#FFFFFF", "#50505A", "#101020", "#000000"},
        {"#FFFFFF", "#505A50", "#102010", "#000000"}, {"#FFFFFF", "#466464", "#102828", "#000000"},
        {"#FFFFFF", "#4664B4", "#102828", "#000000"}, {"#000000", "#0A1414", "#B4BEC8", "#FFFFFF"},
        {"#000000", "#0A1E1E", "#C87864", "#FFFFFF"}, {"#000000", "#1C1C1C", "#C8C832", "#FFFFFF"},
        {"#FFFFFF", "#508CD2", "#102850", "#000000"}, {"#FFFFFF", "#50D2D2", "#205050", "#000000"},
        {"#FFFFFF", "#DCDC96", "#505020", "#000000"}, {"#FFFFFF", "#DCDCDC", "#505050", "#000000"},
        {"#FFFFFF", "#DCD2C8", "#502820", "#000000"},
    };
    for (int t = 0; t < WM_THEME_COUNT; t++) {
        SCOPED_TRACE(t);
        wm->builtin_theme = t;
        load_color_theme(wm.get());
        // The columns are window, panel, frame and text, the same order as the profile keys c_0 to
        // c_3.
        const uint32_t panel = rgb(themes[t][1]), frame = rgb(themes[t][2]),
                       text = rgb(themes[t][3]);
        EXPECT_EQ(wm->color_window, rgb(themes[t][0]));
        EXPECT_EQ(wm->color_panel, panel);
        EXPECT_EQ(wm->color_frame, frame);
        EXPECT_EQ(wm->color_text, text);
        // These four do not depend on the theme. Red is the lowest byte, so yellow, red plus
        // green, is 0x0000FFFF.
        EXPECT_EQ(wm->color_yellow, 0x0000FFFFu);
        EXPECT_EQ(wm->color_green, 0x0000FF00u);
        EXPECT_EQ(wm->color_red, 0x000000FFu);
        EXPECT_EQ(wm->color_blue, 0x00FF0000u);
        // From here on the colours are copies: the header and the decorator's border take the
        // frame colour, and the dialog, menu, text and list backgrounds take the panel colour.
        EXPECT_EQ(wm->color_header, frame);
        EXPECT_EQ(wm->color_alt, 0x0000FFFFu);
        EXPECT_EQ(wm->color_dlg, panel);
        EXPECT_EQ(wm->color_dec, panel);
        EXPECT_EQ(wm->color_decbord, frame);
        EXPECT_EQ(wm->color_menu, panel);
        EXPECT_EQ(wm->color_txtback, panel);
        EXPECT_EQ(wm->color_lstback, panel);
        EXPECT_EQ(wm->color_scrollback, panel);
        // The button colour moves the panel 12/256 of the way to the text.
        uint32_t btn = 0;
        int32_t sum = 0;
        // Goes through the three channels by their shifts 0, 8 and 16, and adds up the panel's
        // channels for the darkness below.
        for (int s = 0; s <= 16; s += 8) {
            const uint32_t p = panel >> s & 0xFF, x = text >> s & 0xFF;
            // The weights 244 and 12 add up to 256. For a panel channel of 20 and white text this
            // is (20 x 244 + 255 x 12) / 256 = 31, or 0x1F.
            btn |= ((p * 244 + x * 12) / 256) << s;
            sum += (int32_t)p;
        }
        EXPECT_EQ(wm->color_btn, btn);
        EXPECT_EQ(wm->color_scroll, btn);
        // The same for light and dark themes, because it is derived from the fixed green and not
        // from the panel or the text.
        EXPECT_EQ(wm->color_sel, rgb("#6EFF6E"));
        // 765 is three times 255, so this is the panel's average distance from white: 0 for a
        // white panel, 255 for a black one.
        EXPECT_EQ(wm->dialog_darkness, (765 - sum) / 3);
        // A valid number must come through the load unchanged.
        EXPECT_EQ(wm->builtin_theme, t);
    }
}

TEST_F(WmThemeTest, DefaultThemeValues)
{
    load_color_theme(wm.get());
    // Written out as constants, so an error shared by the formulas of the test above and the code
    // would still be noticed. The panel is #141414, so the darkness is (765 - 60) / 3 = 235.
    EXPECT_EQ(wm->color_btn, rgb("#1F1F1F"));
    EXPECT_EQ(wm->color_sel, rgb("#6EFF6E"));
    EXPECT_EQ(wm->dialog_darkness, 235);
}

TEST_F(WmThemeTest, ThemeNumbersOutsideTheTableFallBackToTheDefault)
{
    // The table has 25 rows, so 25 is the first number past its end; -1 and INT32_MIN are below
    // its start.
    for (int32_t t : {-1, 25, 1000, INT32_MIN}) {
        SCOPED_TRACE(t);
        wm->builtin_theme = t;
        load_color_theme(wm.get());
        // The number itself is corrected in the wmanager, not just the colours.
        EXPECT_EQ(wm->builtin_theme, WM_THEME_DEFAULT);
        EXPECT_EQ(wm->color_panel, rgb("#141414"));
        EXPECT_EQ(wm->color_frame, rgb("#B4B4B4"));
    }
}

TEST_F(WmThemeTest, ProfileColoursNeedTheThemeKey)
{
    // Both colours are stored before the theme key exists, and the first load has to ignore them.
    profile_set_str_value("c_0", "#ff0000", nullptr);
    profile_set_str_value("c_btn", "#123456", nullptr);
    testing::internal::CaptureStdout();
    load_color_theme(wm.get());
    // The log shows which steps ran: without the theme key only the palette is set up, and with it
    // both loading steps follow.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MAIN: system palette init\n");
    EXPECT_EQ(wm->color_window, 0u);
    EXPECT_EQ(wm->color_btn, rgb("#1F1F1F"));

    // An empty value is enough, because the presence of the key counts and not its text.
    profile_set_str_value("theme", "", nullptr);
    testing::internal::CaptureStdout();
    load_color_theme(wm.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MAIN: system palette init\n"
                                                      "MAIN: color theme loading (base colors)\n"
                                                      "MAIN: color theme loading (other colors)\n");
    // "#ff0000" is red, which is the low byte of the colour word.
    EXPECT_EQ(wm->color_window, 0x000000FFu);
    EXPECT_EQ(wm->color_btn, rgb("#123456"));
    // The scrollbar keeps the derived mix: only its own key replaces it.
    EXPECT_EQ(wm->color_scroll, rgb("#1F1F1F"));
}

TEST_F(WmThemeTest, DerivedColoursFollowReplacedBaseColours)
{
    // The name is not that of a built-in theme; the key only switches the profile colours on.
    profile_set_str_value("theme", "mine", nullptr);
    // The panel becomes white and the text black, the reverse of the default theme, so a colour
    // derived from the old values would stand out.
    profile_set_str_value("c_1", "#FFFFFF", nullptr);
    profile_set_str_value("c_3", "#000000", nullptr);
    profile_set_str_value("c_green", "#000000", nullptr);
    profile_set_str_value("c_2", "ABCDEF", nullptr); // six characters: white
    load_color_theme(wm.get());
    EXPECT_EQ(wm->color_panel, 0x00FFFFFFu);
    EXPECT_EQ(wm->color_frame, 0x00FFFFFFu);
    // The header and the dialog have no keys of their own here, so they must follow the replaced
    // frame and panel.
    EXPECT_EQ(wm->color_header, 0x00FFFFFFu);
    EXPECT_EQ(wm->color_dlg, 0x00FFFFFFu);
    // 255 x 244 / 256 = 243 in each channel.
    EXPECT_EQ(wm->color_btn, rgb("#F3F3F3"));
    // 255 x 111 / 256 = 110 in each channel of a black green.
    EXPECT_EQ(wm->color_sel, rgb("#6E6E6E"));
    // The white panel has a channel sum of 765, which leaves nothing of the darkness.
    EXPECT_EQ(wm->dialog_darkness, 0);
}

TEST_F(WmThemeTest, ColourValues)
{
    // A valid value has exactly seven characters, with digits in either case. Any other length,
    // the empty string included, gives white.
    const struct {
        const char *value;
        uint32_t color;
    } cases[] = {
        {"#FF0000", 0x000000FF}, {"#00ff80", 0x0080FF00}, {"#abcdef", 0x00EFCDAB},
        {"x0A0b0C", 0x000C0B0A}, // the first character is not looked at
        {"", 0x00FFFFFF},        {"#12345", 0x00FFFFFF},  {"#1234567", 0x00FFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wm_theme_parse_color(c.value), c.color) << c.value;
    // Null is treated like a malformed value.
    EXPECT_EQ(wm_theme_parse_color(nullptr), 0x00FFFFFFu);
}

TEST_F(WmThemeTest, MetricsAtTheDefaults)
{
    // With no font measures the fixed sizes are used. Fractions are cut off, not rounded: the
    // scrollbar is 110 x 0.245 = 26.95, so 26.
    wm_theme_compute_metrics(nullptr, wm.get());
    // An unchanged scale shows that no reduction took place: six scrollbars take 156, well within
    // the height of 320.
    EXPECT_FLOAT_EQ(wm->ui_scale, 1.0f);
    const struct {
        const char *name;
        int32_t got, want;
    } cases[] = {
        {"scrollbar_size", wm->scrollbar_size, 26},
        {"decor_border_size", wm->decor_border_size, 7},
        {"decor_header_size", wm->decor_header_size, 19},
        {"button_xsize", wm->button_xsize, 70},
        {"button_ysize", wm->button_ysize, 31},
        {"normal_window_xsize", wm->normal_window_xsize, 315},
        {"normal_window_ysize", wm->normal_window_ysize, 216},
        {"large_window_xsize", wm->large_window_xsize, 490},
        {"large_window_ysize", wm->large_window_ysize, 336},
        {"list_item_ysize", wm->list_item_ysize, 15},
        {"text_ysize", wm->text_ysize, 19},
        {"item_button_ysize", wm->item_button_ysize, 22},
        {"item_slider_ysize", wm->item_slider_ysize, 22},
        {"corner_line_size", wm->corner_line_size, 2},
        {"corner_length", wm->corner_length, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(WmThemeTest, DenseScreensTouchControlAndFontMeasures)
{
    // At 220 PPI on a large screen the physical sizes double; touch control
    // halves the decorator border.
    wm->ppi = 220;
    // The screen is enlarged together with the PPI; on 480 x 320 six scrollbars of 53 would take
    // 318 and leave hardly any room before the reduction starts.
    wm->screen_xsize = 1920;
    wm->screen_ysize = 1080;
    wm->touch_control = 1;
    wm_theme_compute_metrics(nullptr, wm.get());
    EXPECT_EQ(wm->scrollbar_size, 53);   // 220 x 0.245 = 53.9
    EXPECT_EQ(wm->decor_border_size, 7); // 15 halved
    EXPECT_EQ(wm->button_xsize, 106);    // two scrollbars beat the caption
    EXPECT_EQ(wm->corner_line_size, 3);  // 2.75 + 0.5
    EXPECT_EQ(wm->corner_length, 6);     // 5.5 + 0.5

    // The fonts' own measures replace the fixed sizes.
    struct measure {
        // Stands in for the fonts with fixed answers: heights of 10 for font 0 and 20 for the
        // others, and a width of 300 for every text. The last text and font asked for are kept so
        // that the test can check the question as well.
        std::string asked;
        static int32_t height(int32_t font, void *) { return font ? 20 : 10; }
        static int32_t width(const char *text, int32_t font, void *user)
        {
            static_cast<measure *>(user)->asked = std::string(text) + "/" + std::to_string(font);
            return 300;
        }
    } m;
    // The address of m travels along as the user pointer, which is how the static width function
    // reaches the asked string.
    const wm_font_measure fonts = {measure::height, measure::width, &m};
    // The same wmanager is used again, so the PPI and touch control go back to their defaults. The
    // screen stays large, which keeps the reduction out of this part.
    wm->ppi = 110;
    wm->touch_control = 0;
    wm_theme_compute_metrics(&fonts, wm.get());
    // The button's width is measured from this exact caption in font 1, so a change of either one
    // changes the button size.
    EXPECT_EQ(m.asked, "Button ||23/1");
    // The measured 300 beats two scrollbars, which would be 52.
    EXPECT_EQ(wm->button_xsize, 300);
    EXPECT_EQ(wm->scrollbar_size, 26); // 22 from the font, 26 from the PPI
    EXPECT_EQ(wm->text_ysize, 22);     // 20 + 2 beats 19
    EXPECT_EQ(wm->item_button_ysize, 22);
    // Two text lines of 20 beat the 31 that the PPI alone gives.
    EXPECT_EQ(wm->button_ysize, 40); // 2 x 20
}

TEST_F(WmThemeTest, TooLargeUiIsReducedToFitTheScreen)
{
    // 440 PPI on 320 x 240: the scrollbar would be 107 and six of them 642.
    wm->ppi = 440;
    wm->text_zoom = 3;
    wm->screen_xsize = 320;
    wm->screen_ysize = 240;
    testing::internal::CaptureStdout();
    wm_theme_compute_metrics(nullptr, wm.get());
    // A single message means that one reduction was enough.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MAIN: PPI or Scale is too large! They will be reduced temporary.\n");
    // The scale needed is about 240 / 642 = 0.374. The scrollbar then comes to 0.374 x 107.8 = 40,
    // and six of them just fit the height of 240.
    EXPECT_LT(wm->ui_scale, 0.38f);
    EXPECT_GT(wm->ui_scale, 0.36f);
    // The reduction also sets the text zoom back to 1.
    EXPECT_EQ(wm->text_zoom, 1);
    EXPECT_LE(6 * wm->scrollbar_size, 240);
    EXPECT_GE(wm->scrollbar_size, 39);
    // The other metrics follow the reduced scale, not the profile's.
    EXPECT_EQ(wm->decor_header_size, (int32_t)((double)wm->ui_scale * 0.175 * 440));
    EXPECT_EQ(wm->button_ysize, (int32_t)((double)wm->ui_scale * 0.29 * 440));
    EXPECT_EQ(wm->button_xsize, 2 * wm->scrollbar_size);

    // A screen too small even for the font-sized minimum: the loop gives up
    // after two reductions instead of spinning.
    wm->ppi = 110;
    // The scale and the zoom were overwritten by the call above, so both are set again.
    wm->ui_scale = 1.0f;
    wm->text_zoom = 4;
    // Six scrollbars would have to fit into 60, which allows only 10 for each.
    wm->screen_xsize = 60;
    wm->screen_ysize = 60;
    testing::internal::CaptureStdout();
    wm_theme_compute_metrics(nullptr, wm.get());
    const std::string reduced =
        "MAIN: PPI or Scale is too large! They will be reduced temporary.\n";
    // The message comes once for each reduction, so two copies show that the loop ran twice and
    // then stopped.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), reduced + reduced);
    EXPECT_EQ(wm->text_zoom, 1);
    // Giving up must still leave a usable scale: smaller than before, but above zero.
    EXPECT_GT(wm->ui_scale, 0.0f);
    EXPECT_LT(wm->ui_scale, 1.0f);
}

} // namespace
