// wm_files_ops: the Edit menu of the file browser and its clipboard. Every
// operation that could lose data checks what the name is first: a file
// operation never reaches a directory, and a tree goes only by the explicit
// "Delete current directory", whose removal never follows a link.
#include "engine/wm/wm_files_ops.h"

#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_files.h"
#include "engine/wm/wm_text.h"
#include "engine/wm/wm_tree.h"

// Carries out the browser's Edit menu and keeps a one-file clipboard in globals that every browser
// shares. files_edit_operation turns the chosen index into a path where one is needed and hands it
// to an op_ function, which does the asking and reporting in dialogs; the files_ functions below
// do the work and answer with result codes. Cut and Copy only record a path, and the file is
// copied, and for Cut removed, at Paste. The menu's lines must stay in the order of the FILES_OP_
// values, because the item's index is the operation code.
const char *const files_edit_menu =
    "Delete\nRename\nCut\nCopy\nPaste\nCreate directory\nDelete current directory";

namespace {

// Path and name are engine blocks owned here, set together and freed together, so a non-null path
// means that the name is there too.
char *g_clip_path = nullptr;
char *g_clip_name = nullptr;
uint8_t g_clip_cut = 0;

const char *current_dir(const files_data *fd)
{
    const char *p = fd->paths[fd->current_disk];
    return p ? p : "";
}

// disk + directory + name into out; false when it would not fit.
bool join(const files_data *fd, const char *name, char *out, size_t room)
{
    const int n = std::snprintf(out, room, "%s%s%s", bfs_get_disk_name(fd->current_disk),
                                current_dir(fd), name ? name : "");
    return n >= 0 && (size_t)n < room;
}

// A dialog whose text is built from a format; longer texts are cut.
void tell(const char *buttons, const char *format, const char *arg)
{
    char text[FILES_RESULT_SIZE + 128];
    std::snprintf(text, sizeof text, format, arg);
    show_dialog(text, buttons);
}

// Returns the index of the button, so 0 is "Yes"; callers treat any other value as a refusal.
int ask(const char *format, const char *arg)
{
    char text[FILES_RESULT_SIZE + 128];
    std::snprintf(text, sizeof text, format, arg);
    return show_dialog(text, "Yes;No");
}

// One text item's dialog; the text the user left, an engine block or null.
char *ask_text(const char *title, const char *initial)
{
    dialog_item items[2];
    std::memset(items, 0, sizeof items);
    items[0].type = DIALOG_ITEM_TEXT;
    items[0].text = initial ? bmem_strdup(initial) : nullptr;
    items[0].flags = DIALOG_ITEM_FLAG_FOCUS;
    dialog_next_items = items;
    const int r = show_dialog(title, "OK;Cancel");
    // The text is taken from the item only after the dialog has ended, since the block there may
    // no longer be the one passed in. On any answer but OK it is freed here; otherwise the caller
    // must free it.
    if (r != 0) {
        bmem_free(items[0].text);
        return nullptr;
    }
    return items[0].text;
}

void op_delete(files_data *fd, const char *path, const char *name, wmanager *wm)
{
    if (!path[0]) return;
    if (bfs_get_kind(path) == BFS_KIND_DIRECTORY) {
        tell("OK", "!%s is a directory.\nOpen it and use \"Delete current directory\".", name);
        return;
    }
    if (ask("!Delete %s?", name) != 0) return;
    log_printf("Deleting file: %s\n", path);
    const int r = files_delete_entry(path);
    log_printf("Ret.val = %d\n", r);
    files_refresh_list(fd->window, wm);
}

void op_rename(files_data *fd, const char *path, const char *name, wmanager *wm)
{
    char *text = ask_text("Rename file", name);
    // Cancel, an empty text and an unchanged name all end here without touching the disk.
    if (text && text[0] && std::strcmp(text, name) != 0) {
        char to[FILES_RESULT_SIZE];
        if (!join(fd, text, to, sizeof to)) {
            log_printf("Rename: the new path is too long\n");
        } else {
            const int r = files_rename_entry(path, to);
            if (r == FILES_EXISTS)
                tell("OK", "!%s exists already.\nNothing was renamed.", text);
            else
                files_refresh_list(fd->window, wm);
        }
    }
    bmem_free(text);
}

void op_clip(const char *path, const char *name, int cut)
{
    // Only the directory refusal gets a dialog; a missing entry or failed allocation leaves the
    // old clipboard without a message.
    const int r = files_clipboard_set(path, name, cut);
    if (r == FILES_IS_DIRECTORY)
        tell("OK", "!%s is a directory.\nCut and Copy take files only.", name);
}

void op_paste(files_data *fd, wmanager *wm)
{
    if (!files_clipboard_path()) return;
    char dir[FILES_RESULT_SIZE];
    if (!join(fd, "", dir, sizeof dir)) return;
    char name[FILES_RESULT_SIZE];
    // Copied first because files_paste_into empties the clipboard, which frees g_clip_name before
    // the messages below need it.
    std::snprintf(name, sizeof name, "%s", g_clip_name ? g_clip_name : "");
    const int r = files_paste_into(dir, nullptr, 0);
    if (r == FILES_FAILED)
        tell("OK", "!%s could not be pasted.\nNothing was removed.", name);
    else if (r == FILES_IS_DIRECTORY)
        tell("OK", "!%s is a directory.\nIt was not pasted.", name);
    files_refresh_list(fd->window, wm);
}

void op_mkdir(files_data *fd, wmanager *wm)
{
    char *text = ask_text("Create directory", nullptr);
    if (text && text[0]) {
        char path[FILES_RESULT_SIZE];
        if (join(fd, text, path, sizeof path)) bfs_mkdir(path, 0777);
        files_refresh_list(fd->window, wm);
    }
    bmem_free(text);
}

// Works on the directory shown, not on the name field. For "docs/old/" the slash is dropped, "old"
// is what the question shows, and disk name plus "docs/old" is what is removed.
void op_delete_dir(files_data *fd, wmanager *wm)
{
    const char *cur = current_dir(fd);
    char copy[FILES_RESULT_SIZE];
    std::snprintf(copy, sizeof copy, "%s", cur);
    size_t len = std::strlen(copy);
    if (len > 0 && copy[len - 1] == '/') copy[--len] = 0;
    // An empty path is the disk's root, which is never removed.
    if (len == 0) return;
    const char *slash = std::strrchr(copy, '/');
    const char *component = slash ? slash + 1 : copy;
    if (ask("!Delete directory %s\nrecursively?", component) != 0) return;
    char full[FILES_RESULT_SIZE + 8];
    std::snprintf(full, sizeof full, "%s%s", bfs_get_disk_name(fd->current_disk), copy);
    log_printf("Deleting directory: %s\n", full);
    // The removal empties the tree depth first and removes links as links,
    // so nothing outside the directory is reached.
    const int r = bfs_get_kind(full) == BFS_KIND_DIRECTORY ? bfs_remove(full) : -1;
    log_printf("Ret.val = %d\n", r);
    // The directory shown is gone, so the browser steps up before the list is read again; after a
    // failure it stays where it is.
    if (r == 0) files_disk_button_handler(fd, fd->up_button, wm);
    files_refresh_list(fd->window, wm);
}

} // namespace

int files_clipboard_set(const char *path, const char *name, int cut)
{
    if (!path) return FILES_FAILED;
    const int kind = bfs_get_kind(path);
    if (kind == BFS_KIND_DIRECTORY) return FILES_IS_DIRECTORY;
    if (kind == BFS_KIND_NONE) return FILES_FAILED;
    // Both copies are made before the old clipboard is cleared. A failed allocation thus keeps the
    // old entry, and path may even point into the clipboard itself.
    char *p = bmem_strdup(path);
    char *n = bmem_strdup(name ? name : bfs_get_filename_without_dir(path));
    if (!p || !n) {
        bmem_free(p);
        bmem_free(n);
        return FILES_FAILED;
    }
    files_clipboard_clear();
    g_clip_path = p;
    g_clip_name = n;
    g_clip_cut = cut ? 1 : 0;
    return FILES_DONE;
}

const char *files_clipboard_path()
{
    return g_clip_path;
}

void files_clipboard_clear()
{
    bmem_free(g_clip_path);
    bmem_free(g_clip_name);
    g_clip_path = nullptr;
    g_clip_name = nullptr;
    g_clip_cut = 0;
}

// Adds one "_" per round until the name is unused: "b.txt" becomes "b_.txt", then "b__.txt";
// "notes" becomes "notes_". The path is changed in place, and may already be longer when
// FILES_FAILED is returned.
int files_free_name(char *path, int32_t room)
{
    if (!path) return FILES_FAILED;
    while (bfs_get_kind(path) != BFS_KIND_NONE) {
        const size_t len = std::strlen(path);
        // One more character and the terminating zero must fit.
        if ((int64_t)len + 2 > room) return FILES_FAILED;
        const char *slash = std::strrchr(path, '/');
        char *dot = std::strrchr(path, '.');
        // A dot before the last slash belongs to a directory: "a.b/c" becomes "a.b/c_", not
        // "a_.b/c".
        if (dot && (!slash || dot > slash)) {
            // Shifts the extension with its dot and terminating zero one place right; the ranges
            // overlap, hence memmove.
            std::memmove(dot + 1, dot, std::strlen(dot) + 1);
            *dot = '_';
        } else {
            path[len] = '_';
            path[len + 1] = 0;
        }
    }
    return FILES_DONE;
}

// The free name is sought while the source still exists, so cutting "a.txt" and pasting it into
// its own directory leaves "a_.txt".
int files_paste_into(const char *dir, char *dest, int32_t room)
{
    if (!g_clip_path || !dir) return FILES_NOTHING;
    char target[FILES_RESULT_SIZE];
    const int n = std::snprintf(target, sizeof target, "%s%s", dir, g_clip_name);
    int r = FILES_FAILED;
    const int kind = bfs_get_kind(g_clip_path);
    if (n < 0 || n >= (int)sizeof target || files_free_name(target, sizeof target) != 0) {
        log_printf("Paste: no free name for %s in %s\n", g_clip_name, dir);
    } else if (kind == BFS_KIND_DIRECTORY) {
        // The clipboard took a file; a directory of that name now is not it.
        r = FILES_IS_DIRECTORY;
    } else if (bfs_copy_file(target, g_clip_path) != 0) {
        // The copy removed what it wrote; the source is untouched.
        log_printf("Paste: copying %s to %s failed\n", g_clip_path, target);
    } else {
        r = FILES_DONE;
        // The source goes only after the copy succeeded. If it cannot be removed, both files
        // remain and the result is still FILES_DONE.
        if (g_clip_cut && bfs_remove_file(g_clip_path) != 0)
            log_printf("Paste: %s was copied but could not be removed\n", g_clip_path);
        if (dest && room > 0) std::snprintf(dest, (size_t)room, "%s", target);
    }
    // Reached on failure as well, so a failed paste cannot be repeated without a new Cut or Copy.
    files_clipboard_clear();
    return r;
}

int files_delete_entry(const char *path)
{
    if (!path) return FILES_FAILED;
    const int kind = bfs_get_kind(path);
    if (kind == BFS_KIND_DIRECTORY) return FILES_IS_DIRECTORY;
    if (kind == BFS_KIND_NONE) return FILES_FAILED;
    return bfs_remove_file(path) == 0 ? FILES_DONE : FILES_FAILED;
}

int files_rename_entry(const char *from, const char *to)
{
    if (!from || !to) return FILES_FAILED;
    // Must come before the existence test, which would otherwise report the file's own name as
    // taken.
    if (std::strcmp(from, to) == 0) return FILES_NOTHING;
    if (bfs_get_kind(to) != BFS_KIND_NONE) return FILES_EXISTS;
    return bfs_rename(from, to) == 0 ? FILES_DONE : FILES_FAILED;
}

void files_edit_operation(files_data *fd, int32_t index, wmanager *wm)
{
    if (!fd || index < 0 || index > FILES_OP_DELETE_DIR) return;
    char path[FILES_RESULT_SIZE] = "";
    char name[FILES_RESULT_SIZE] = "";
    // Delete, Rename, Cut and Copy, numbered 0 to 3, need a name from the field; the later
    // operations use only the directory shown or the clipboard.
    if (index <= FILES_OP_COPY) {
        const char *text = text_get_text(fd->name_field, wm);
        if (!text || !text[0]) {
            show_dialog("!Please enter the file name", "OK");
            return;
        }
        files_name_handler(fd, fd->name_field, wm);
        // Read again after files_name_handler has run, so that name and the path built next come
        // from the same text.
        std::snprintf(name, sizeof name, "%s", text_get_text(fd->name_field, wm));
        if (!files_make_result_path(fd, wm)) return;
        // Copied out so that the operation keeps its path whatever is later written to the result
        // buffer.
        std::snprintf(path, sizeof path, "%s", fd->result);
    }
    switch (index) {
    case FILES_OP_DELETE:
        op_delete(fd, path, name, wm);
        break;
    case FILES_OP_RENAME:
        op_rename(fd, path, name, wm);
        break;
    case FILES_OP_CUT:
    case FILES_OP_COPY:
        op_clip(path, name, index == FILES_OP_CUT);
        break;
    case FILES_OP_PASTE:
        op_paste(fd, wm);
        break;
    case FILES_OP_MKDIR:
        op_mkdir(fd, wm);
        break;
    default:
        op_delete_dir(fd, wm);
        break;
    }
    // A path built for an operation is never the dialog's answer.
    if (fd->result) fd->result[0] = 0;
    draw_window(wm->root, wm);
}
