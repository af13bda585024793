// wm_widget: the shared widget checks and the modal loop.
#include "engine/wm/wm_widget.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_keyboard.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_text.h"
#include "engine/wm/wm_tree.h"

namespace {

// A watched window counts as gone once it is hidden or removed, or once its
// record carries another window (its id changes when a trash record is
// reused).
bool gone(const window *w, uint16_t id)
{
    // A null window never counts as gone, so an omitted watch cannot end the modal loop. Reading a
    // removed window here relies on its record staying allocated in the trash.
    return w && (!w->visible || (w->flags & WIN_FLAG_REMOVED) || w->id != id);
}

} // namespace

int window_data_check(window_event *event)
{
    // EV_DATA_SIZE passes without a record because its answer sizes the block that does not exist
    // yet.
    if (event->type == EV_DATA_SIZE || event->window->data) return 0;
    log_printf("ERROR: Event to window (%s) without data\n",
               event->window->name ? event->window->name : "");
    return 1;
}

void widget_call_action(window *win, wmanager *wm)
{
    if (!win || !win->data) return;
    // Reads the start of the record as a window pointer, so a record used here must keep that
    // pointer as its first member.
    window *own = *static_cast<window **>(win->data);
    if (!own || !own->action_handler) return;
    own->action_handler(own->action_user_data, win, wm);
}

int widget_default_answer(const window_event *event)
{
    // A range test: it relies on the touch event values being contiguous from EV_TOUCH_BEGIN to
    // EV_TOUCH_MOVE.
    return event->type >= EV_TOUCH_BEGIN && event->type <= EV_TOUCH_MOVE ? 1 : 0;
}

int widget_pointer_answer(const window_event *event)
{
    return event->type == EV_MOUSE_DOWN || event->type == EV_MOUSE_MOVE
               ? 1
               : widget_default_answer(event);
}

void widget_show_in_front(window *win, wmanager *wm)
{
    // Visibility and stacking change first, since the regions are computed from them.
    show_window(win, wm);
    bring_window_to_front(win, wm);
    recalc_regions(wm);
    screen_changed();
}

char *widget_strdup(const char *text, const char *tag)
{
    // Counts the terminator too: "abc" gives 4 bytes.
    const uint64_t n = bmem_strlen(text) + 1;
    char *copy = static_cast<char *>(bmem_new(n, tag));
    if (copy) bmem_copy(copy, text, n);
    return copy;
}

int widget_modal_loop(window *watched, window *also_watched, const volatile int32_t *end_flag,
                      wmanager *wm)
{
    // Taken before the first step, because a handler run by the loop may free the record for reuse
    // under a new id.
    const uint16_t id = watched ? watched->id : 0;
    const uint16_t also_id = also_watched ? also_watched->id : 0;
    window_event event;
    for (;;) {
        event_loop_step(&event, wm);
        // Tested first, so an exit request wins over an end flag set in the same step.
        if (event_loop_idle(wm)) return WIDGET_MODAL_EXIT;
        if (end_flag && *end_flag) return WIDGET_MODAL_DONE;
        if (gone(watched, id) || gone(also_watched, also_id)) return WIDGET_MODAL_DONE;
    }
}

void widgets_reset(wmanager *)
{
    button_reset_options();
    scrollbar_reset_options();
    text_reset_options();
    list_reset_options();
    dialog_reset();
    virt_kbd_reset();
}
