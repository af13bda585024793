// wm_dialog: the modal dialog, its items and the blink of attention
// dialogs.
#include "engine/wm/wm_dialog.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "engine/base/text.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_text.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Runs a modal dialog from call to answer. show_dialog parks its arguments in file-level
// variables, and while the frame is being made dialog_handler gets EV_CREATED and create moves
// them into the body's dialog_data. Item callbacks then write each edit straight into the caller's
// array, and a button stores its index through d->result and removes the body, which ends the
// modal loop. The caller sets dialog_next_items just before show_dialog, which uses it up even
// when no window opens, and keeps the array alive until the call returns.
dialog_item *dialog_next_items = nullptr;

namespace {

enum {
    TITLED_FLAGS = DECOR_CENTER | DECOR_KEEP_INSIDE,
    UNTITLED_FLAGS = DECOR_CENTER | DECOR_KEEP_INSIDE | DECOR_NO_HEADER,
    // A provisional height for creating the frame; layout_decorated_window sets the real one once
    // text and items are measured.
    FIRST_BODY_YSIZE = 64,
    KEY_YES = 'y',
    KEY_NO = 'n',
};

// The options show_dialog hands to the body it creates.
const char *next_text = nullptr;
const char *next_buttons = nullptr;
// Points at a local variable of show_dialog, so it must be null again before that call returns.
int32_t *next_result = nullptr;

int32_t open_dialogs = 0;

dialog_data *record_of(window *win)
{
    return win ? static_cast<dialog_data *>(win->data) : nullptr;
}

// The height an item takes in the body; 0 for types without a window.
int32_t item_ysize(const dialog_item *item, int32_t font, wmanager *wm)
{
    // create stacks the items by these heights and show_dialog sums them for the body, so a type
    // that make_item builds needs its height here too.
    switch (item->type) {
    case DIALOG_ITEM_DECIMAL:
    case DIALOG_ITEM_HEX:
    case DIALOG_ITEM_TEXT:
        return wm->text_ysize;
    case DIALOG_ITEM_SLIDER:
        return wm->item_slider_ysize;
    case DIALOG_ITEM_LABEL:
        return font_char_y_size(font);
    case DIALOG_ITEM_MENU:
        return wm->item_button_ysize;
    default:
        return 0;
    }
}

// The widest line of the text (4 plus its characters; a CR counts
// nothing) and the height of all its lines.
void measure_text(const char *text, int32_t font, int32_t *width, int32_t *height)
{
    // The body draws its text at x = 2, so the 4 leaves two pixels on either side.
    int32_t line = 4;
    *width = 4;
    *height = font_char_y_size(font);
    // With characters 8 wide and 16 high, "ab\nc" takes line through 4, 12, 20, back to 4 and then
    // 12, giving width 20 and height 32. An empty text still measures one line.
    for (const char *p = text; *p;) {
        if (*p == '\n') {
            *height += font_char_y_size(font);
            line = 4;
            p++;
            continue;
        }
        uint32_t code = 0;
        const int32_t n = utf8_char_to_utf32(p, &code);
        if (code != '\r') line += font_char_x_size(code, font);
        if (line > *width) *width = line;
        // Bytes the decoder cannot use advance by one, otherwise the loop would never end on them.
        p += n > 0 ? n : 1;
    }
}

void place_across(window *w, wmanager *wm)
{
    // The edges follow the body's width, which is not final yet when the items are made: in a body
    // 200 wide an item runs from 2 to 198, whatever width it was created with.
    set_window_controller(w, CTL_EDGE_X1, wm, 2, CTL_END);
    set_window_controller(w, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, 2, CTL_END);
}

window *make_item(window *body, dialog_data *d, dialog_item *item, int32_t index, int32_t y,
                  wmanager *wm)
{
    const int16_t h = (int16_t)item_ysize(item, body->font, wm);
    window *w = nullptr;
    switch (item->type) {
    case DIALOG_ITEM_DECIMAL:
    case DIALOG_ITEM_HEX:
        // The text_next_ values apply to the next text field made, so they are set before
        // new_window.
        text_next_notify_each_edit = 1;
        text_next_format = item->type == DIALOG_ITEM_DECIMAL ? TEXT_FORMAT_DECIMAL : TEXT_FORMAT_HEX;
        text_next_min = item->min;
        text_next_max = item->max;
        w = new_window("d.item.num", 0, (int16_t)y, 8, h, wm->color_txtback, body, text_handler,
                       wm);
        text_set_value(w, item->value, wm);
        break;
    case DIALOG_ITEM_SLIDER:
        scrollbar_next_compact = 1;
        w = new_window("d.item.slider", 0, (int16_t)y, 8, h, wm->color_scroll, body,
                       scrollbar_handler, wm);
        if (!w) break;
        w->font = 0;
        scrollbar_set_name(w, item->text, wm);
        // The scrollbar counts from zero. With min 10, max 50 and value 30 it stands at 20 of 40;
        // the offset of 10 is for the number shown, and dialog_item_handler adds min again when it
        // reads the position back.
        scrollbar_set(w, item->value - item->min, item->max - item->min, 1, 1, wm);
        scrollbar_set_value_offset(w, item->min);
        scrollbar_set_normal_value(w, item->normal - item->min);
        break;
    case DIALOG_ITEM_TEXT:
        // Every edit frees the item's text and stores a new block, so only
        // an engine block can be taken.
        if (item->text && !bmem_is_block(item->text)) {
            log_printf("show_dialog(): the text of item %d is not an engine block; the item "
                       "starts empty\n",
                       index);
            // The pointer is dropped, not freed, because the block is not the engine's to free;
            // the caller's array loses it here.
            item->text = nullptr;
        }
        text_next_notify_each_edit = 1;
        w = new_window("d.item.txt", 0, (int16_t)y, 8, h, wm->color_txtback, body, text_handler,
                       wm);
        if (item->text) text_set_text(w, item->text, wm);
        break;
    case DIALOG_ITEM_LABEL:
        w = new_window(item->text, 0, (int16_t)y, 8, h, body->color, body, label_handler, wm);
        break;
    case DIALOG_ITEM_MENU:
        button_next_menu = item->menu;
        button_next_frame_style = BUTTON_NO_FRAME;
        button_next_flags = BUTTON_FLAG_MENU_DISPLAY;
        w = new_window(item->text, 0, (int16_t)y, 8, h, wm->color_btn, body, button_handler, wm);
        button_set_menu_item(w, item->value);
        break;
    default:
        return nullptr;
    }
    if (!w) return nullptr;
    place_across(w, wm);
    // Attached after the starting value is in place, so filling the item in does not count as an
    // edit by the user.
    set_window_action_handler(w, dialog_item_handler, d, wm);
    return w;
}

void make_buttons(window *body, dialog_data *d, const char *buttons, wmanager *wm)
{
    // One more than the separators: "Yes;No" gives 2, and an empty string still gives one button,
    // with an empty name.
    int32_t n = 1;
    for (const char *p = buttons; *p; p++)
        if (*p == ';') n++;
    d->button_names = static_cast<char **>(bmem_new(n * sizeof(char *), "dialog_handler"));
    d->buttons = static_cast<window **>(bmem_new(n * sizeof(window *), "dialog_handler"));
    // Both arrays exist or neither does; without them button_count stays 0 and the dialog can
    // still be left with Escape.
    if (!d->button_names || !d->buttons) {
        bmem_free(d->button_names);
        bmem_free(d->buttons);
        d->button_names = nullptr;
        d->buttons = nullptr;
        return;
    }
    d->button_count = n;
    const char *start = buttons;
    for (int32_t k = 0; k < n; k++) {
        const char *end = start;
        while (*end && *end != ';')
            end++;
        char *name = static_cast<char *>(bmem_new((uint64_t)(end - start) + 1, "dialog_handler"));
        if (name) {
            bmem_copy(name, start, (uint64_t)(end - start));
            name[end - start] = 0;
        }
        // The copy belongs to the record and is freed at EV_CLOSING, even if no button could be
        // made for it.
        d->button_names[k] = name;
        start = *end ? end + 1 : end;
        window *b = new_window(name, 0, 0, 8, 8, wm->color_btn, body, button_handler, wm);
        d->buttons[k] = b;
        // A failed button keeps its slot, so the index of each later one still matches its place
        // in the string.
        if (!b) continue;
        set_window_action_handler(b, dialog_button_handler, d, wm);
        // Buttons hang from the bottom edge: in a body 100 high with button_ysize 20 they span 78
        // to 98.
        set_window_controller(b, CTL_EDGE_Y1, wm, CTL_PERC, 100, CTL_SUB, wm->button_ysize + 2,
                              CTL_END);
        set_window_controller(b, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_SUB, 2, CTL_END);
        if (n <= 2) {
            // One or two buttons keep their normal width at the left. With button_xsize 80 the
            // first spans 2 to 82 and the second 83 to 163.
            const int32_t x = 2 + k * (wm->button_xsize + 1);
            set_window_controller(b, CTL_EDGE_X1, wm, x, CTL_END);
            set_window_controller(b, CTL_EDGE_X2, wm, x + wm->button_xsize, CTL_END);
            continue;
        }
        // Three or more share the whole width by percentages: for n = 3 the bounds are 0, 33, 66
        // and 100. The added 1 keeps a button off its left neighbour's edge, and the outer two
        // keep the margin of 2.
        const int32_t from = 100 * k / n, to = 100 * (k + 1) / n;
        if (k == 0)
            set_window_controller(b, CTL_EDGE_X1, wm, 2, CTL_END);
        else
            set_window_controller(b, CTL_EDGE_X1, wm, CTL_PERC, from, CTL_ADD, 1, CTL_END);
        if (k == n - 1)
            set_window_controller(b, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, 2, CTL_END);
        else
            set_window_controller(b, CTL_EDGE_X2, wm, CTL_PERC, to, CTL_END);
    }
}

void create(window *body, dialog_data *d, wmanager *wm)
{
    d->window = body;
    d->result = next_result;
    // The text is borrowed, not copied: it has to stay valid as long as the body can be drawn.
    d->text = next_text ? next_text : "";
    d->items = dialog_next_items;
    // -1 means no timer is running; EV_CLOSING relies on it.
    d->blink_timer = -1;
    d->blink_start = 0;
    d->saved_color = body->color;
    d->button_names = nullptr;
    d->buttons = nullptr;
    d->button_count = 0;
    const char *buttons = next_buttons ? next_buttons : "";
    // A leading '!' asks for attention and is not shown: "!Disk full" reads "Disk full" and
    // blinks.
    if (d->text[0] == '!') {
        d->text++;
        d->blink_timer = add_timer(dialog_blink_timer, d, 0, wm);
        d->blink_start = device_ticks_ms();
    }
    // The body takes the focus unless an item asks for it, so that Enter and Escape reach
    // key_down; of several flagged items the last wins.
    window *focus = body;
    if (d->items) {
        int32_t y = 2;
        for (int32_t i = 0; d->items[i].type != DIALOG_ITEM_END; i++) {
            dialog_item *item = &d->items[i];
            item->window = make_item(body, d, item, i, y, wm);
            if (!item->window) continue;
            if (item->flags & DIALOG_ITEM_FLAG_FOCUS) focus = item->window;
            y += item_ysize(item, body->font, wm) + 2;
        }
    }
    make_buttons(body, d, buttons, wm);
    // Cleared as soon as they are taken, so that no later dialog can inherit them.
    dialog_next_items = nullptr;
    next_text = nullptr;
    next_buttons = nullptr;
    next_result = nullptr;
    set_focus_window(focus, wm);
}

void press_button(dialog_data *d, int32_t k, wmanager *wm)
{
    // A key goes the same way as a click; if that button could not be made, the key does nothing.
    if (d->buttons && k < d->button_count && d->buttons[k])
        dialog_button_handler(d, d->buttons[k], wm);
}

int key_down(window_event *e, dialog_data *d, wmanager *wm)
{
    switch (e->key) {
    case 27: // Escape
        // No button matches null, so Escape gives the result -1.
        dialog_button_handler(d, nullptr, wm);
        return 1;
    case 13: // Enter
    case KEY_YES:
        // With three or more buttons Enter and 'y' choose nothing, yet the key still counts as
        // handled.
        if (d->button_count <= 2) press_button(d, 0, wm);
        return 1;
    case KEY_NO:
        if (d->button_count == 2) press_button(d, 1, wm);
        return 1;
    default:
        return 0;
    }
}

} // namespace

int32_t open_dialog_count()
{
    return open_dialogs;
}

void dialog_reset()
{
    // Forgets what was parked and the count, but closes no window.
    dialog_next_items = nullptr;
    next_text = nullptr;
    next_buttons = nullptr;
    next_result = nullptr;
    open_dialogs = 0;
}

// Returns the index of the pressed button or -1 for Escape. 0 is the first button, but also the
// answer when no dialog could be shown or the engine is asked to exit.
int show_dialog(const char *text, const char *buttons)
{
    wmanager *wm = g_wm;
    if (!text) text = "";
    if (!buttons) buttons = "";
    if (!wm || !wm->initialised || !wm->root) {
        // Without windows the message still reaches the log.
        log_printf("%s\n", text);
        dialog_next_items = nullptr;
        return 0;
    }
    open_dialogs++;
    window *old_focus = wm->focus_window;
    // The id is kept beside the pointer so that the end can tell whether the window is still the
    // same one.
    const uint16_t old_focus_id = wm->focus_id;
    int32_t result = 0;
    next_result = &result;
    next_text = text;
    next_buttons = buttons;
    dialog_item *items = dialog_next_items;
    const int32_t font = wm->default_font;
    // With items the text moves into the header, leaving the body to them. A text that is empty or
    // a lone "!" has nothing to put there and gets the form without a header.
    const bool titled = items && text[0] && !(text[0] == '!' && !text[1]);
    int32_t width = wm->normal_window_xsize, height = 0;
    window *frame;
    if (titled) {
        frame = new_decorated_window(text[0] == '!' ? text + 1 : text, width, FIRST_BODY_YSIZE,
                                     wm->color_dlg, wm->root, dialog_handler, TITLED_FLAGS, wm);
    } else {
        int32_t text_w = 0;
        // Measured without the '!', just as create will show it.
        measure_text(text[0] == '!' ? text + 1 : text, font, &text_w, &height);
        if (text_w > width) width = text_w;
        frame = new_decorated_window("", width, FIRST_BODY_YSIZE, wm->color_dlg, wm->root,
                                     dialog_handler, UNTITLED_FLAGS, wm);
    }
    // create has normally cleared these already; this covers a frame that failed before its body
    // was created.
    next_result = nullptr;
    next_text = nullptr;
    next_buttons = nullptr;
    dialog_next_items = nullptr;
    // A frame without a child has no body to answer the dialog, so waiting on it would never end;
    // the text goes to the log instead.
    if (!frame || frame->child_count == 0) {
        if (frame) remove_window(frame, wm);
        open_dialogs--;
        log_printf("%s\n", text);
        return 0;
    }
    window *body = frame->children[0];
    if (items) {
        int32_t sum = 0;
        for (int32_t i = 0; items[i].type != DIALOG_ITEM_END; i++)
            sum += item_ysize(&items[i], font, wm) + 2;
        // The gap after the last item comes off again: two items of 20 give 22 + 22 - 2 = 42.
        height += sum - 2;
    }
    // The 6 is three gaps of 2: above the content, between it and the buttons, and below them.
    // Content of 42 with button_ysize 20 makes a body of 68, with items from 2 to 44 and buttons
    // from 46 to 66.
    layout_decorated_window(frame, 0, 0, width, height + wm->button_ysize + 6,
                            titled ? TITLED_FLAGS : UNTITLED_FLAGS);
    show_window(frame, wm);
    recalc_regions(wm);
    // The dialog shows at once rather than after the loop's first idle
    // sleep: the whole tree is drawn now and the frame presented.
    const uint8_t was_drawing = wm->drawing_now;
    wm->drawing_now = 1;
    draw_window(wm->root, wm);
    // Restored rather than cleared, since the dialog may have been opened from inside a draw.
    wm->drawing_now = was_drawing;
    screen_changed();
    device_present_frame();

    // Noted before the wait, because afterwards either window may be gone and only flag and id
    // together show that it is still ours.
    const uint16_t frame_id = frame->id, body_id = body->id;
    // The wait ends when a button removes the body (or the frame goes).
    const int ended = widget_modal_loop(frame, body, nullptr, wm);
    if (ended == WIDGET_MODAL_EXIT) {
        result = 0;
        if (!(body->flags & WIN_FLAG_REMOVED) && body->id == body_id) {
            if (dialog_data *d = record_of(body)) {
                // result and the items belong to this call and its caller. With both pointers
                // null, the button and item handlers leave them alone if they still run for this
                // body.
                d->result = nullptr;
                d->items = nullptr;
            }
        }
    }
    // The frame would go at its next draw, which a hidden tree never makes;
    // after the exit request it must not outlive this call's result and the
    // caller's items either. It goes now rather than at the shutdown.
    if (!(frame->flags & WIN_FLAG_REMOVED) && frame->id == frame_id) {
        remove_window(frame, wm);
        recalc_regions(wm);
        screen_changed();
    }
    set_focus_window(old_focus && old_focus->id == old_focus_id ? old_focus : nullptr, wm);
    open_dialogs--;
    return result;
}

int dialog_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *body = event->window;
    dialog_data *d = record_of(body);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(dialog_data);
    case EV_CREATED:
        create(body, d, wm);
        return 1;
    case EV_CLOSING:
        // The button names go before the array that holds them. Item texts stay, because the
        // caller reads them after the dialog.
        for (int32_t k = 0; k < d->button_count && d->button_names; k++)
            bmem_free(d->button_names[k]);
        bmem_free(d->button_names);
        bmem_free(d->buttons);
        d->button_names = nullptr;
        d->buttons = nullptr;
        d->button_count = 0;
        // The timer carries d as its user data and must not fire once the record is gone.
        if (d->blink_timer != -1) remove_timer(d->blink_timer, wm);
        d->blink_timer = -1;
        return 1;
    case EV_DRAW:
        win_draw_begin(body);
        win_draw_box(0, 0, body->xsize, body->ysize, body->color);
        // The untitled form shows the text in the body; the titled one in
        // the frame's header.
        if (!body->name || !body->name[0]) {
            wm->draw_color = wm->color_text;
            win_draw_string(d->text, 2, 2);
        }
        draw_end_hook();
        win_draw_end();
        return 1;
    case EV_KEY_DOWN:
        return key_down(event, d, wm);
    case EV_FOCUS:
    case EV_UNFOCUS:
    case EV_MOUSE_DOWN:
    case EV_MOUSE_UP:
    case EV_MOUSE_MOVE:
        return 1;
    default:
        return widget_default_answer(event);
    }
}

int dialog_button_handler(void *user_data, window *button, wmanager *wm)
{
    dialog_data *d = static_cast<dialog_data *>(user_data);
    if (!d) return 0;
    int32_t index = -1;
    for (int32_t k = 0; k < d->button_count && d->buttons; k++)
        if (button && d->buttons[k] == button) index = k;
    // The answer is stored before the body goes, because its removal is what lets show_dialog
    // return.
    if (d->result) *d->result = index;
    window *body = d->window;
    // A second press on a body already being removed must not remove it twice.
    if (body->flags & WIN_FLAG_REMOVED) return 0;
    remove_window(body, wm);
    recalc_regions(wm);
    draw_window(wm->root, wm);
    return 0;
}

int dialog_item_handler(void *user_data, window *item_window, wmanager *wm)
{
    dialog_data *d = static_cast<dialog_data *>(user_data);
    if (!d || !d->items) return 0;
    for (dialog_item *item = d->items; item->type != DIALOG_ITEM_END; item++) {
        // Items are found by window, so the edit lands in the array entry that create paired with
        // it.
        if (item->window != item_window) continue;
        switch (item->type) {
        case DIALOG_ITEM_DECIMAL:
        case DIALOG_ITEM_HEX:
            item->value = dialog_num_item_value(item_window, wm);
            break;
        case DIALOG_ITEM_SLIDER:
            item->value = scrollbar_get_value(item_window, wm) + item->min;
            break;
        case DIALOG_ITEM_TEXT: {
            // The old block is freed at each edit, so the caller must read item->text anew after
            // the dialog and not keep an earlier pointer.
            bmem_free(item->text);
            item->text = nullptr;
            const char *now = text_get_text(item_window, wm);
            if (now) item->text = widget_strdup(now, "dialog_item_handler");
            break;
        }
        case DIALOG_ITEM_MENU:
            item->value = item_window ? button_get_menu_item(item_window) : -1;
            break;
        default:
            break;
        }
        return 0;
    }
    return 0;
}

int32_t dialog_num_item_value(window *field, wmanager *wm)
{
    return field ? text_get_number(field, wm) : 0;
}

int dialog_blink_timer(void *user_data, window_timer *, wmanager *wm)
{
    dialog_data *d = static_cast<dialog_data *>(user_data);
    if (!d) return 0;
    // 256 steps to the second, so 500 ms give 128.
    const uint32_t p = (device_ticks_ms() - d->blink_start) * 256u / 1000u;
    // Starting 384 steps in puts the first tick at the negative peak, where the colour is
    // unchanged. If the table peaks at 256, w is 0 at the start, 64 after 500 ms and 128 after
    // 1000 ms, then falls back; a full blink of 512 steps takes two seconds.
    const uint32_t i = p + 384;
    int32_t s = half_sine_table[i & 255];
    if (i & 256) s = -s;
    const int32_t w = (s / 2 + 128) / 2;
    window *body = d->window;
    // Each blend starts from the saved colour, not the current one, so the tint cannot build up
    // from tick to tick.
    body->color = w == 0 ? d->saved_color : blend(d->saved_color, wm->color_frame, w);
    const uint32_t button = w == 0 ? wm->color_btn : blend(wm->color_btn, wm->color_frame, w);
    for (int32_t k = 0; k < d->button_count && d->buttons; k++)
        if (d->buttons[k]) d->buttons[k]->color = button;
    // Drawn from the parent down, so that body and buttons change colour in the same pass.
    if (body->parent) draw_window(body->parent, wm);
    return 0;
}
