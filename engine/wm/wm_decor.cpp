// wm_decor: the decorator frame of decorated windows.
#include "engine/wm/wm_decor.h"

#include "engine/wm/wm_button.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

namespace {

// Builds and runs the frame around a window: it creates the pair, works out both rectangles,
// paints border and caption, and turns mouse input into moving, resizing, maximising and
// minimising. Creation and layout fill the frame's decorator_data record, which the event handler
// and the two button actions then share. A press stores the starting geometry and a drag mode, and
// later moves are computed from that snapshot until the release or a focus loss clears the mode.
// Whoever changes the frame's size through drag, toggle or minimise must then call fit_inner and
// relayout, in that order.
enum {
    EDGE_GRIP = 8, // how far inside the border a press still takes an edge
};

// The inner window is the frame's first child; once it is gone the first
// child may be one of the frame's own buttons.
window *inner_of(const window *frame)
{
    if (!frame || frame->child_count == 0) return nullptr;
    window *first = frame->children[0];
    const decorator_data *d = static_cast<const decorator_data *>(frame->data);
    if (d && (first == d->close_button || first == d->minimize_button)) return nullptr;
    return first;
}

// The inner window follows the frame's size. A frame shrunk below its
// border and header (minimised, or dragged small) leaves it empty, never of
// a negative size.
void fit_inner(window *frame, const decorator_data *d)
{
    window *inner = inner_of(frame);
    if (!inner) return;
    const int32_t w = frame->xsize - 2 * d->border;
    const int32_t h = frame->ysize - 2 * d->border - d->header;
    inner->x = (int16_t)d->border;
    inner->y = (int16_t)(d->border + d->header);
    inner->xsize = (int16_t)(w > 0 ? w : 0);
    inner->ysize = (int16_t)(h > 0 ? h : 0);
}

// The regions are recalculated before drawing because the frame's geometry has just changed.
// Drawing starts at the root so that whatever the frame uncovered is repainted too.
void relayout(wmanager *wm)
{
    recalc_regions(wm);
    draw_window(wm->root, wm);
}

// Needs d->border and d->header already set by the layout, since they give the button its height.
// g is the gap in pixels between the frame's right edge and the button's.
window *make_button(window *frame, const char *caption, window_action_handler action,
                    decorator_data *d, int32_t g, wmanager *wm)
{
    const int32_t sb = wm->scrollbar_size;
    // This is a one-shot creation option: it must be set before new_window, and the new button
    // resets it.
    button_next_frame_style = BUTTON_NO_FRAME;
    window *b = new_window(caption, 0, 0, (int16_t)sb, (int16_t)(d->border + d->header),
                           frame->color, frame, button_handler, wm);
    if (!b) return nullptr;
    set_window_action_handler(b, action, d, wm);
    // The two controllers tie both side edges to the frame's right edge, so the button follows
    // when the frame is resized. With g = 6 and a scrollbar size of 16 it spans from xsize - 22 to
    // xsize - 6.
    set_window_controller(b, CTL_EDGE_X1, wm, CTL_PERC, 100, CTL_SUB, g + sb, CTL_END);
    set_window_controller(b, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, g, CTL_END);
    return b;
}

// Records the pointer and the frame's geometry, then picks the drag mode from where the press
// fell. The snapshot lets drag compute from fixed starting values, so rounding or clamping in one
// step does not add up over the next.
void press(window_event *e, window *frame, decorator_data *d, wmanager *wm)
{
    bring_window_to_front(frame, wm);
    recalc_regions(wm);
    d->press_x = e->x;
    d->press_y = e->y;
    d->drag_x = frame->x;
    d->drag_y = frame->y;
    d->drag_xsize = frame->xsize;
    d->drag_ysize = frame->ysize;
    d->drag_mode = DECOR_DRAG;
    const int32_t rx = e->x - frame->screen_x, ry = e->y - frame->screen_y;
    const int32_t b = d->border;
    // A press in the top border strip gets no edge bits and so moves the frame, as does any press
    // when resizing or the border is off.
    if (!(ry < b || (d->flags & (DECOR_NO_BORDER | DECOR_NO_RESIZE)))) {
        // Side and bottom bits combine, so a corner resizes both ways. With a border of 4 and a
        // frame 200 wide, rx 0 to 11 takes the left edge and rx 188 and up the right one.
        if (rx <= b + EDGE_GRIP - 1) d->drag_mode |= DECOR_DRAG_LEFT;
        if (rx >= frame->xsize - b - EDGE_GRIP) d->drag_mode |= DECOR_DRAG_RIGHT;
        if (ry >= frame->ysize - b - EDGE_GRIP) d->drag_mode |= DECOR_DRAG_BOTTOM;
    }
    draw_window(frame, wm);
}

// Changes the frame's own rectangle and nothing else; the caller refits the inner window and
// redraws. The frame, not the inner window, gets the parent's size, so border and header stay
// within the parent.
void toggle_maximized(window *frame, decorator_data *d)
{
    if (d->maximized) {
        frame->x = (int16_t)d->saved_x;
        frame->y = (int16_t)d->saved_y;
        frame->xsize = (int16_t)d->saved_xsize;
        frame->ysize = (int16_t)d->saved_ysize;
        d->maximized = 0;
    } else {
        d->saved_x = frame->x;
        d->saved_y = frame->y;
        d->saved_xsize = frame->xsize;
        d->saved_ysize = frame->ysize;
        frame->x = frame->y = 0;
        if (frame->parent) {
            frame->xsize = frame->parent->xsize;
            frame->ysize = frame->parent->ysize;
        }
        d->maximized = 1;
    }
}

// Applies the pointer's total travel since the press to the geometry saved there. DECOR_DRAG alone
// moves the frame; with edge bits the sizes change instead.
void drag(window_event *e, window *frame, decorator_data *d)
{
    const int32_t dx = e->x - d->press_x, dy = e->y - d->press_y;
    if (d->drag_mode == DECOR_DRAG) {
        const int32_t x = d->drag_x + dx, y = d->drag_y + dy;
        // Moving a maximised frame gives it its old size back. The position test keeps a click
        // without movement, such as the first half of a double click, from undoing the maximised
        // state.
        if ((x != frame->x || y != frame->y) && d->maximized) {
            d->maximized = 0;
            frame->xsize = (int16_t)d->saved_xsize;
            frame->ysize = (int16_t)d->saved_ysize;
        }
        frame->x = (int16_t)x;
        frame->y = (int16_t)y;
    }
    if (d->flags & DECOR_NO_BORDER) return;
    int32_t x = frame->x, w = frame->xsize, h = frame->ysize;
    if (d->drag_mode & DECOR_DRAG_LEFT) {
        x = d->drag_x + dx;
        w = d->drag_xsize - dx;
    }
    if (d->drag_mode & DECOR_DRAG_RIGHT) w = d->drag_xsize + dx;
    if (d->drag_mode & DECOR_DRAG_BOTTOM) h = d->drag_ysize + dy;
    // Comparing with the current size leaves the maximised flag alone when this dimension did not
    // change.
    if (w != frame->xsize) {
        frame->xsize = (int16_t)(w < DECOR_MIN_SIZE ? DECOR_MIN_SIZE : w);
        d->maximized = 0;
    }
    if (h != frame->ysize) {
        frame->ysize = (int16_t)(h < DECOR_MIN_SIZE ? DECOR_MIN_SIZE : h);
        d->maximized = 0;
    }
    frame->x = (int16_t)x;
}

// Dereferences the inner window unchecked, so the caller must have made sure that it exists, as
// the EV_DRAW case does.
void draw(window *frame, decorator_data *d, wmanager *wm)
{
    window *inner = inner_of(frame);
    const int32_t b = d->border, h = d->header;
    win_draw_begin(frame);
    wm->draw_color = wm->color_header;
    const int32_t line_h = char_y_size();
    if (d->flags & DECOR_NO_BORDER) {
        win_draw_box(0, 0, frame->xsize, frame->ysize, inner->color);
        if (inner->name) win_draw_string(inner->name, 2, (h - line_h) / 2);
    } else {
        win_draw_box(b, 0, frame->xsize - 2 * b, frame->ysize, inner->color);
        // The caption is centred in border plus header: with a border of 4, a header of 20 and a
        // line height of 16 it starts at y = 4.
        if (inner->name) win_draw_string(inner->name, b + 2, (b + h - line_h) / 2);
        win_draw_box(0, 0, b, frame->ysize, wm->color_decbord);
        win_draw_box(frame->xsize - b, 0, b, frame->ysize, wm->color_decbord);
    }
    draw_end_hook();
    win_draw_end();
}

} // namespace

window *new_decorated_window(const char *name, int32_t xsize, int32_t ysize, uint32_t color,
                             window *parent, window_handler handler, int32_t flags,
                             wmanager *wm)
{
    return new_decorated_window_at(name, 0, 0, xsize, ysize, color, parent, handler, flags, wm);
}

window *new_decorated_window_at(const char *name, int32_t x, int32_t y, int32_t xsize,
                                int32_t ysize, uint32_t color, window *parent,
                                window_handler handler, int32_t flags, wmanager *wm)
{
    window *frame =
        new_window("decorator", 0, 0, 1, 1, wm->color_dec, parent, decorator_handler, wm);
    if (!frame) return nullptr;
    // The inner window must be created before the buttons, because inner_of takes the frame's
    // first child for it.
    window *inner = new_window(name, 0, 0, 1, 1, color, frame, handler, wm);
    if (!inner) {
        remove_window(frame, wm);
        return nullptr;
    }
    // The layout runs before the buttons are made, as it sets the border and header they are sized
    // from.
    layout_decorated_window(frame, x, y, xsize, ysize, flags);
    decorator_data *d = static_cast<decorator_data *>(frame->data);
    if (!d) return frame;
    d->close_button = d->minimize_button = nullptr;
    int32_t g = d->border + 2;
    if (flags & DECOR_CLOSE_BUTTON) {
        d->close_button = make_button(frame, "x", decorator_close_action, d, g, wm);
        // The minimise button goes left of the close button with one pixel between them. With a
        // border of 4 and a scrollbar size of 16, g goes from 6 to 23; without a close button it
        // stays 6.
        g = d->border + wm->scrollbar_size + 3;
    }
    if (flags & DECOR_MINIMIZE_BUTTON)
        d->minimize_button = make_button(frame, "_", decorator_minimize_action, d, g, wm);
    return frame;
}

void layout_decorated_window(window *frame, int32_t x, int32_t y, int32_t xsize, int32_t ysize,
                             int32_t flags)
{
    wmanager *wm = g_wm;
    if (!frame || !inner_of(frame) || !frame->data || !wm) return;
    decorator_data *d = static_cast<decorator_data *>(frame->data);
    d->flags = flags;
    // The request is stored before any flag alters it, so that a screen resize can lay the frame
    // out again from the original wish and not from a cut result.
    d->request_x = x;
    d->request_y = y;
    d->request_xsize = xsize;
    d->request_ysize = ysize;
    d->maximized = 0;
    const int32_t b = (flags & DECOR_NO_BORDER) ? 0 : wm->decor_border_size;
    const int32_t h = (flags & DECOR_NO_HEADER) ? 0 : wm->decor_header_size;
    window *parent = frame->parent;
    if ((flags & DECOR_FULL_PARENT) && parent) {
        x = y = 0;
        xsize = parent->xsize;
        ysize = parent->ysize;
    }
    // The frame is grown around the inner rectangle. With a border of 4 and a header of 20, an
    // inner 300 x 200 at 50, 60 gives a frame of 308 x 228 at 46, 36.
    int32_t fw = xsize + 2 * b, fh = ysize + h + 2 * b;
    int32_t fx = x - b, fy = y - b - h;
    if ((flags & DECOR_CENTER) && parent) {
        fx = (parent->xsize - fw) / 2;
        fy = (parent->ysize - fh) / 2;
    }
    // Cutting comes after centring, so a centred frame that is too big is cut as well. Width 260
    // in a parent of 200 is centred at -30, then becomes position 0 and size 200.
    if ((flags & DECOR_KEEP_INSIDE) && parent) {
        int32_t *pos[2] = {&fx, &fy};
        int32_t *size[2] = {&fw, &fh};
        const int32_t psize[2] = {parent->xsize, parent->ysize};
        for (int axis = 0; axis < 2; axis++) {
            const int32_t a = *pos[axis], s = *size[axis], p = psize[axis];
            *pos[axis] = a > 0 ? a : 0;
            if (p < a + s)
                *size[axis] = p - *pos[axis];
            else if (a < 0)
                *size[axis] = s + a;
        }
    }
    frame->x = (int16_t)fx;
    frame->y = (int16_t)fy;
    frame->xsize = (int16_t)fw;
    frame->ysize = (int16_t)fh;
    // fit_inner reads these two fields, so they must be stored before it is called.
    d->border = b;
    d->header = h;
    fit_inner(frame, d);
}

// Changes inner window and frame by the same amount, so fit_inner is not needed. The handler test
// proves that the parent is a decorator before its data is used as a decorator_data.
void resize_decorated_window(window *inner, int32_t xsize, int32_t ysize, wmanager *)
{
    window *frame = inner ? inner->parent : nullptr;
    if (!frame || !frame->data || frame->handler != decorator_handler) return;
    decorator_data *d = static_cast<decorator_data *>(frame->data);
    window *parent = frame->parent;
    if (xsize > 0) {
        // dw is old minus new size, negative when growing. Inner 100 in a frame of 108, asked for
        // 300 in a parent of 250 with DECOR_KEEP_INSIDE: the frame reaches 308, loses 58, the
        // inner window ends at 242 and dw at -142. With DECOR_CENTER the frame then moves 71 to
        // the left, which keeps its middle in place.
        int32_t dw = inner->xsize - xsize;
        inner->xsize = (int16_t)xsize;
        frame->xsize = (int16_t)(frame->xsize - dw);
        if ((d->flags & DECOR_KEEP_INSIDE) && parent && frame->xsize > parent->xsize) {
            const int32_t excess = frame->xsize - parent->xsize;
            frame->xsize = (int16_t)(frame->xsize - excess);
            inner->xsize = (int16_t)(inner->xsize - excess);
            dw += excess;
        }
        if (d->flags & DECOR_CENTER) frame->x = (int16_t)(frame->x + dw / 2);
    }
    if (ysize > 0) {
        if ((d->flags & DECOR_KEEP_INSIDE) && parent && ysize > parent->ysize)
            ysize = parent->ysize;
        int32_t dh = inner->ysize - ysize;
        inner->ysize = (int16_t)ysize;
        frame->ysize = (int16_t)(frame->ysize - dh);
        if ((d->flags & DECOR_KEEP_INSIDE) && parent && frame->ysize > parent->ysize) {
            const int32_t excess = frame->ysize - parent->ysize;
            frame->ysize = (int16_t)(frame->ysize - excess);
            inner->ysize = (int16_t)(inner->ysize - excess);
            dh += excess;
        }
        if (d->flags & DECOR_CENTER) frame->y = (int16_t)(frame->y + dh / 2);
    }
}

int decorator_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *frame = event->window;
    decorator_data *d = static_cast<decorator_data *>(frame->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(decorator_data);
    case EV_CREATED:
        d->window = frame;
        d->maximized = d->minimized = 0;
        d->drag_mode = 0;
        d->flags = 0;
        d->border = d->header = 0;
        d->close_button = d->minimize_button = nullptr;
        d->request_x = d->request_y = d->request_xsize = d->request_ysize = 0;
        d->saved_x = d->saved_y = d->saved_xsize = d->saved_ysize = 0;
        return 1;
    // Losing the focus ends a drag, so later mouse moves no longer shift the frame.
    case EV_UNFOCUS:
        d->drag_mode = 0;
        return 1;
    case EV_DRAW:
        // An inner window that went away takes the frame with it; the
        // removal waits for the end of the drawing walk.
        if (!inner_of(frame)) {
            remove_window_later(frame, wm);
            return 1;
        }
        draw(frame, d, wm);
        return 1;
    case EV_MOUSE_DOWN:
        // A fixed frame ignores the press altogether, so it is not brought to the front here
        // either.
        if ((d->flags & DECOR_FIXED) || event->key != EV_MOUSE_LEFT) return 1;
        press(event, frame, d, wm);
        return 1;
    case EV_MOUSE_UP:
        // A release counts only after a press that this frame took, so a double click ending here
        // without one does not maximise it.
        if (d->drag_mode == 0) return 1;
        d->drag_mode = 0;
        if (!(d->flags & (DECOR_FIXED | DECOR_NO_BORDER)) && event->key == EV_MOUSE_LEFT &&
            (event->flags & EV_FLAG_DOUBLE_CLICK)) {
            toggle_maximized(frame, d);
            fit_inner(frame, d);
            relayout(wm);
        }
        return 1;
    case EV_MOUSE_MOVE:
        if (event->key == EV_MOUSE_LEFT && !(d->flags & DECOR_FIXED) && d->drag_mode) {
            drag(event, frame, d);
            fit_inner(frame, d);
            relayout(wm);
        }
        return 1;
    case EV_SCREEN_RESIZE:
        if (wm->flags & WM_FLAG_FULLSCREEN)
            layout_decorated_window(frame, d->request_x, d->request_y, d->request_xsize,
                                    d->request_ysize, d->flags);
        return 0;
    default:
        return widget_default_answer(event);
    }
}

// Only asks: the inner window receives EV_CLOSE_REQUEST and decides for itself. If it gets
// removed, the frame follows at its next draw.
int decorator_close_action(void *user_data, window *, wmanager *wm)
{
    decorator_data *d = static_cast<decorator_data *>(user_data);
    window *inner = d ? inner_of(d->window) : nullptr;
    if (inner) send_simple_event(inner, EV_CLOSE_REQUEST, 0, 0, 0, 0, 0, wm);
    return 0;
}

int decorator_minimize_action(void *user_data, window *, wmanager *wm)
{
    decorator_data *d = static_cast<decorator_data *>(user_data);
    window *frame = d ? d->window : nullptr;
    // inner_of answers null for a null frame, so this also covers a missing record and protects
    // the uses of d below.
    if (!inner_of(frame)) return 0;
    if (d->minimized) {
        frame->xsize = (int16_t)d->saved_xsize;
        frame->ysize = (int16_t)d->saved_ysize;
        d->minimized = 0;
    } else {
        d->saved_xsize = frame->xsize;
        d->saved_ysize = frame->ysize;
        const int32_t sb = wm->scrollbar_size;
        // The collapsed frame has room for its buttons and one more scrollbar size. With a border
        // of 4, a scrollbar size of 16 and both buttons that is 8 + 16 + 32 = 56.
        int32_t w = 2 * d->border + sb;
        if (d->close_button) w += sb;
        if (d->minimize_button) w += sb;
        frame->xsize = (int16_t)w;
        // This height leaves no room below the header, so fit_inner gives the inner window a
        // height of 0.
        frame->ysize = (int16_t)(d->border + d->header);
        d->minimized = 1;
    }
    fit_inner(frame, d);
    relayout(wm);
    return 0;
}
