// wm_tree: the window tree, its trash, focus, visible regions and drawing.
#include "engine/wm/wm_tree.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/region.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_place.h"

namespace {

enum {
    TRASH_STEP = 16,
    CHILDREN_STEP = 4,
    POINTER_INDEX_FIRST = 16,
};

// Counts every change of the tree's shape (children, root, removals) and of
// the visible regions. The tree lives on the main thread only, so a plain
// counter serves; one count for every window manager is enough, since a
// change can only make an index be remade sooner.
uint64_t g_tree_version = 1;

void tree_changed()
{
    g_tree_version++;
}

// Calls a handler directly with an event that carries only its type and
// its window.
int call_direct(window *win, uint16_t type, wmanager *wm)
{
    if (!win->handler) return 0;
    window_event e = {};
    e.type = type;
    e.window = win;
    return win->handler(&e, wm);
}

int trash_capacity(wmanager *wm)
{
    return (int)(bmem_get_size(wm->trash) / sizeof(window *));
}

// A focus event through the same dispatch as queued events, the
// application hook first.
void send_focus_event(window *win, uint16_t type, uint16_t busy_flag, wmanager *wm)
{
    win->flags |= busy_flag;
    window_event e = {};
    e.type = type;
    e.time = device_ticks_hires();
    e.window = win;
    dispatch_own_event(&e, wm);
    win->flags &= (uint16_t)~busy_flag;
}

void region_of(window *win, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t px, int32_t py,
               region *covered, wmanager *wm)
{
    if (!win->visible) {
        region_destroy(win->region);
        win->region = nullptr;
        return;
    }
    if (win->has_controllers && !win->controllers_applied) apply_window_controllers(win, wm);
    win->screen_x = (int16_t)(px + win->x);
    win->screen_y = (int16_t)(py + win->y);
    const int32_t sx1 = win->screen_x, sy1 = win->screen_y;
    const int32_t sx2 = sx1 + win->xsize, sy2 = sy1 + win->ysize;
    const int32_t cx1 = x1 > sx1 ? x1 : sx1, cy1 = y1 > sy1 ? y1 : sy1;
    const int32_t cx2 = x2 < sx2 ? x2 : sx2, cy2 = y2 < sy2 ? y2 : sy2;
    const bool inverted = cx2 < cx1 || cy2 < cy1;
    // Windows above come first: the last child is the top of the stack.
    if (win->child_count > 0 && !inverted) {
        for (int32_t i = win->child_count - 1; i >= 0; i--)
            region_of(win->children[i], cx1, cy1, cx2, cy2, win->screen_x, win->screen_y, covered,
                      wm);
    }
    if (!win->region) win->region = GdAllocRegion();
    if (!win->region) return;
    if (inverted)
        region_set_rect(win->region, 0, 0, 0, 0);
    else
        region_set_rect(win->region, cx1, cy1, cx2, cy2);
    region_subtract(win->region, win->region, covered);
    region_union(covered, covered, win->region);
}

// Appends the subtree's windows with a visible region to the pointer index,
// each parent before its children and the children in their order: the
// order of find_window_at_pointer. False when the index could not grow.
bool index_subtree(const window *win, wmanager *wm)
{
    const region *r = win->region;
    if (r && r->count > 0) {
        const uint64_t have = bmem_get_size(wm->pointer_index) / sizeof(wm_pointer_entry);
        if ((uint64_t)wm->pointer_index_count >= have) {
            const uint64_t want = have ? have * 2 : (uint64_t)POINTER_INDEX_FIRST;
            void *grown = wm->pointer_index
                              ? bmem_resize(wm->pointer_index, want * sizeof(wm_pointer_entry))
                              : bmem_new(want * sizeof(wm_pointer_entry), "index_subtree");
            if (!grown) return false;
            wm->pointer_index = static_cast<wm_pointer_entry *>(grown);
        }
        wm_pointer_entry &e = wm->pointer_index[wm->pointer_index_count++];
        e.win = const_cast<window *>(win);
        e.x1 = r->extents.x1;
        e.y1 = r->extents.y1;
        e.x2 = r->extents.x2;
        e.y2 = r->extents.y2;
        const region_rect &only = r->rects[0];
        e.one_rect = r->count == 1 && only.x1 == e.x1 && only.y1 == e.y1 && only.x2 == e.x2 &&
                     only.y2 == e.y2;
    }
    for (int32_t i = 0; i < win->child_count; i++)
        if (!index_subtree(win->children[i], wm)) return false;
    return true;
}

// Makes the pointer index match the tree when it is out of date; false
// when it could not be made (the caller then walks the tree).
bool pointer_index_ready(wmanager *wm)
{
    if (wm->pointer_index_version == g_tree_version && wm->pointer_index_root == wm->root)
        return true;
    wm->pointer_index_count = 0;
    wm->pointer_index_version = 0;
    if (wm->root && !index_subtree(wm->root, wm)) return false;
    wm->pointer_index_version = g_tree_version;
    wm->pointer_index_root = wm->root;
    return true;
}

} // namespace

void add_child(window *parent, window *child)
{
    if (!parent || !child) return;
    tree_changed();
    const int32_t capacity = (int32_t)(bmem_get_size(parent->children) / sizeof(window *));
    if (!parent->children) {
        parent->children =
            static_cast<window **>(bmem_new(CHILDREN_STEP * sizeof(window *), "add_child"));
        if (!parent->children) return;
    } else if (parent->child_count >= capacity) {
        window **grown = static_cast<window **>(
            bmem_resize(parent->children, (uint64_t)(capacity + CHILDREN_STEP) * sizeof(window *)));
        if (!grown) return;
        parent->children = grown;
    }
    parent->children[parent->child_count++] = child;
    child->parent = parent;
}

void remove_child(window *parent, window *child)
{
    if (!parent || !child) return;
    tree_changed();
    for (int32_t i = 0; i < parent->child_count; i++) {
        if (parent->children[i] != child) continue;
        for (int32_t j = i + 1; j < parent->child_count; j++)
            parent->children[j - 1] = parent->children[j];
        parent->child_count--;
        child->parent = nullptr;
        return;
    }
}

void move_to_trash(window *win, wmanager *wm)
{
    win->flags |= WIN_FLAG_REMOVED;
    win->visible = 0;
    int capacity = trash_capacity(wm);
    for (int i = 0; i < capacity; i++) {
        if (!wm->trash[i]) {
            wm->trash[i] = win;
            return;
        }
    }
    window **grown;
    if (!wm->trash)
        grown = static_cast<window **>(bmem_new(TRASH_STEP * sizeof(window *), "move_to_trash"));
    else
        grown = static_cast<window **>(
            bmem_resize(wm->trash, (uint64_t)(capacity + TRASH_STEP) * sizeof(window *)));
    if (!grown) {
        // Without room in the trash the record cannot be reused or freed at
        // shutdown; freeing it now is the only way not to lose it.
        bmem_free(win);
        return;
    }
    if (!wm->trash) bmem_zero(grown);
    wm->trash = grown;
    wm->trash[capacity] = win;
}

window *take_window_from_trash(wmanager *wm)
{
    const int capacity = trash_capacity(wm);
    for (int i = 0; i < capacity; i++) {
        window *w = wm->trash[i];
        // A record removed during the dispatch or draw in progress may still
        // be read by a handler up the stack: it waits until that returns.
        if (!w || (w->flags & WIN_FLAG_DATA_PENDING)) continue;
        wm->trash[i] = nullptr;
        w->id++;
        return w;
    }
    return nullptr;
}

window *new_window(const char *name, int16_t x, int16_t y, int16_t xsize, int16_t ysize,
                   uint32_t color, window *parent, window_handler handler, wmanager *wm)
{
    window *win = take_window_from_trash(wm);
    if (win) {
        const uint16_t id = win->id;
        *win = window{};
        win->id = id;
    } else {
        win = static_cast<window *>(bmem_new(sizeof(window), "new_window"));
        if (!win) return nullptr;
        *win = window{};
        win->id = (uint16_t)wm->next_window_id++;
    }
    win->name = name;
    win->x = x;
    win->y = y;
    win->xsize = xsize;
    win->ysize = ysize;
    win->color = color;
    win->parent = parent;
    win->handler = handler;
    win->last_press_time = device_ticks_hires() - EV_PRESS_LONG_AGO;
    win->font = wm->default_font;
    if (handler) {
        const int size = call_direct(win, EV_DATA_SIZE, wm);
        if (size > 0) win->data = bmem_new((uint64_t)size, "new_window");
        call_direct(win, EV_CREATED, wm);
    }
    if (!wm->root) wm->root = win;
    if (parent) add_child(parent, win);
    tree_changed();
    return win;
}

void remove_window(window *win, wmanager *wm)
{
    if (!win) return;
    if (win->flags & WIN_FLAG_REMOVED) {
        log_printf("ERROR: can't remove already removed window (%s)\n", win->name ? win->name : "");
        return;
    }
    call_direct(win, EV_CLOSING, wm);
    tree_changed();
    // Always the current first child: a child's closing handler may remove
    // its siblings.
    while (win->child_count > 0) {
        window *child = win->children[0];
        remove_window(child, wm);
        // A child already in the trash (removed by someone else but still
        // listed) must not stop the loop.
        if (win->child_count > 0 && win->children[0] == child) remove_child(win, child);
    }
    bmem_free(win->children);
    win->children = nullptr;
    if (wm->busy_depth > 0) {
        if (!(win->flags & WIN_FLAG_DATA_PENDING)) wm->data_pending_count++;
        win->flags |= WIN_FLAG_DATA_PENDING;
    } else {
        bmem_free(win->data);
        win->data = nullptr;
    }
    region_destroy(win->region);
    win->region = nullptr;
    wm_place_free_programs(win);
    // Every pointer the window manager keeps to this window goes with it,
    // so no later event or focus change reaches a record in the trash.
    if (wm->focus_window == win) wm->focus_window = nullptr;
    if (wm->previous_focus_window == win) wm->previous_focus_window = nullptr;
    if (wm->capture_window == win) wm->capture_window = nullptr;
    if (wm->default_window == win) wm->default_window = nullptr;
    if (wm->draw_target == win) wm->draw_target = nullptr;
    if (wm->root == win) {
        wm->root = nullptr;
        move_to_trash(win, wm);
        return;
    }
    remove_child(win->parent, win);
    move_to_trash(win, wm);
}

void remove_window_later(window *win, wmanager *wm)
{
    if (!win || (win->flags & WIN_FLAG_REMOVED)) return;
    if (wm->draw_depth > 0) {
        for (int32_t i = 0; i < wm->deferred_removal_count; i++)
            if (wm->deferred_removals[i] == win && wm->deferred_removal_ids[i] == win->id) return;
        if (wm->deferred_removal_count < WM_DEFERRED_REMOVALS) {
            wm->deferred_removals[wm->deferred_removal_count] = win;
            wm->deferred_removal_ids[wm->deferred_removal_count] = win->id;
            wm->deferred_removal_count++;
            return;
        }
    }
    remove_window(win, wm);
    recalc_regions(wm);
    screen_changed();
}

void wm_busy_begin(wmanager *wm)
{
    wm->busy_depth++;
}

void wm_busy_end(wmanager *wm)
{
    if (wm->busy_depth > 1) {
        wm->busy_depth--;
        return;
    }
    wm->busy_depth = 0;
    if (wm->data_pending_count == 0) return;
    wm->data_pending_count = 0;
    const int capacity = trash_capacity(wm);
    for (int i = 0; i < capacity; i++) {
        window *w = wm->trash[i];
        if (!w || !(w->flags & WIN_FLAG_DATA_PENDING)) continue;
        bmem_free(w->data);
        w->data = nullptr;
        w->flags &= (uint16_t)~WIN_FLAG_DATA_PENDING;
    }
}

void wm_free_trash(wmanager *wm)
{
    tree_changed();
    const int capacity = trash_capacity(wm);
    for (int i = 0; i < capacity; i++) {
        window *w = wm->trash[i];
        if (!w) continue;
        bmem_free(w->data);
        w->data = nullptr;
        wm_place_free_programs(w);
        bmem_free(w);
    }
    bmem_free(wm->trash);
    wm->trash = nullptr;
    wm->data_pending_count = 0;
}

void show_window(window *win, wmanager *wm)
{
    if (!win || (win->flags & WIN_FLAG_KEEP_HIDDEN)) return;
    if (!win->visible) call_direct(win, EV_SHOWING, wm);
    win->visible = 1;
    for (int32_t i = 0; i < win->child_count; i++)
        show_window(win->children[i], wm);
}

void hide_window(window *win, wmanager *wm)
{
    if (!win) return;
    win->visible = 0;
    if (wm->focus_window == win) wm->focus_window = nullptr;
    for (int32_t i = 0; i < win->child_count; i++)
        hide_window(win->children[i], wm);
}

void set_focus_window(window *win, wmanager *wm)
{
    if (win && (win->flags & WIN_FLAG_REMOVED)) win = nullptr;
    const uint16_t id = win ? win->id : 0;
    window *old = wm->focus_window;
    const uint16_t old_id = wm->focus_id;
    const bool changed = win != old || id != old_id;
    if (changed && old && !(old->flags & WIN_FLAG_REMOVED) && !(old->flags & WIN_FLAG_UNFOCUSING))
        send_focus_event(old, EV_UNFOCUS, WIN_FLAG_UNFOCUSING, wm);
    wm->focus_window = win;
    wm->focus_id = id;
    if (!changed) return;
    wm->previous_focus_window = old;
    wm->previous_focus_id = old_id;
    if (win && !(win->flags & WIN_FLAG_FOCUSING))
        send_focus_event(win, EV_FOCUS, WIN_FLAG_FOCUSING, wm);
}

void bring_window_to_front(window *win, wmanager *)
{
    if (!win || !win->parent) return;
    window *p = win->parent;
    if (p->child_count > 0 && p->children[p->child_count - 1] == win) return;
    remove_child(p, win);
    add_child(p, win);
}

int is_window_visible(const window *win)
{
    return win && win->visible && win->region && win->region->count > 0 ? 1 : 0;
}

void set_window_action_handler(window *win, window_action_handler handler, void *user_data,
                               wmanager *)
{
    if (!win) return;
    win->action_handler = handler;
    win->action_user_data = user_data;
}

void reset_window_regions(window *win, wmanager *wm)
{
    if (!win) return;
    tree_changed();
    for (int32_t i = 0; i < win->child_count; i++)
        reset_window_regions(win->children[i], wm);
    if (win->region) region_set_rect(win->region, 0, 0, 0, 0);
    win->controllers_applied = 0;
}

void recalc_regions(wmanager *wm)
{
    window *root = wm->root;
    if (!root) return;
    region *covered = GdAllocRegion();
    if (!covered) return;
    // Windows that stay on top go to the end of the root's children; one
    // pass, so a second such window right behind a moved one waits for the
    // next recalculation.
    const int32_t count = root->child_count;
    for (int32_t i = 0; i < count && i < root->child_count; i++) {
        window *c = root->children[i];
        if ((c->flags & WIN_FLAG_ON_TOP) && i != root->child_count - 1) {
            remove_child(root, c);
            add_child(root, c);
        }
    }
    reset_window_regions(root, wm);
    region_of(root, 0, 0, wm->screen_xsize, wm->screen_ysize, 0, 0, covered, wm);
    region_destroy(covered);
    // Placement programs run during the walk; whatever they changed is
    // counted once the regions are final.
    tree_changed();
}

int find_window_at_pointer(window *win, window **found, wmanager *wm)
{
    if (!win) return 0;
    if (win->region && region_point_in(win->region, wm->pointer_x, wm->pointer_y)) {
        *found = win;
        return 1;
    }
    for (int32_t i = 0; i < win->child_count; i++)
        if (find_window_at_pointer(win->children[i], found, wm)) return 1;
    return 0;
}

window *wm_window_under_pointer(wmanager *wm)
{
    window *found = nullptr;
    if (!pointer_index_ready(wm)) {
        find_window_at_pointer(wm->root, &found, wm);
        return found;
    }
    const int32_t x = wm->pointer_x, y = wm->pointer_y;
    const wm_pointer_entry *e = wm->pointer_index;
    for (int32_t i = 0; i < wm->pointer_index_count; i++, e++) {
        if (x < e->x1 || x >= e->x2 || y < e->y1 || y >= e->y2) continue;
        if (e->one_rect || region_point_in(e->win->region, x, y)) return e->win;
    }
    return nullptr;
}

void wm_free_pointer_index(wmanager *wm)
{
    bmem_free(wm->pointer_index);
    wm->pointer_index = nullptr;
    wm->pointer_index_count = 0;
    wm->pointer_index_version = 0;
    wm->pointer_index_root = nullptr;
}

void draw_window(window *win, wmanager *wm)
{
    if (!wm->drawing_now) {
        if (g_wm) g_wm->change_counter++;
        return;
    }
    // A window destroyed from outside has nothing left to draw on.
    if (!win || !win->visible || !win->region || device_window_lost()) return;
    wm->draw_transparency = 255;
    wm_busy_begin(wm);
    wm->draw_depth++;
    screen_lock(nullptr, wm);
    if (win->region->count > 0 || (win->flags & WIN_FLAG_DRAW_ALWAYS)) {
        if (!call_direct(win, EV_DRAW, wm))
            draw_window_box(win, 0, 0, win->xsize, win->ysize, win->color, wm);
    }
    // The count is read again on every pass: a drawing handler may remove
    // windows.
    for (int32_t i = 0; i < win->child_count; i++)
        draw_window(win->children[i], wm);
    screen_unlock(nullptr, wm);
    // The removals asked for during the walk run at its end, inside the
    // busy bracket, so the closing handlers they call are covered too.
    bool removed = false;
    if (--wm->draw_depth == 0) {
        while (wm->deferred_removal_count > 0) {
            const int32_t n = --wm->deferred_removal_count;
            window *w = wm->deferred_removals[n];
            if (!(w->flags & WIN_FLAG_REMOVED) && w->id == wm->deferred_removal_ids[n]) {
                remove_window(w, wm);
                removed = true;
            }
        }
    }
    // What the removed windows covered is drawn again by a walk of its own.
    if (removed) {
        recalc_regions(wm);
        draw_window(wm->root, wm);
    }
    wm_busy_end(wm);
}

int desktop_handler(window_event *event, wmanager *wm)
{
    window *win = event->window;
    if (event->type >= EV_MOUSE_DOWN && event->type <= EV_TOUCH_MOVE) return 1;
    if (event->type == EV_SCREEN_RESIZE) {
        win->x = win->y = 0;
        win->xsize = (int16_t)wm->screen_xsize;
        win->ysize = (int16_t)wm->screen_ysize;
    }
    return 0;
}

int fullsize_window_handler(window_event *event, wmanager *)
{
    window *win = event->window;
    switch (event->type) {
    case EV_SHOWING:
    case EV_SCREEN_RESIZE:
        win->x = win->y = 0;
        if (win->parent) {
            win->xsize = win->parent->xsize;
            win->ysize = win->parent->ysize;
        }
        return 1;
    case EV_CREATED:
        return 1;
    default:
        return 0;
    }
}

int null_window_handler(window_event *, wmanager *)
{
    return 0;
}
