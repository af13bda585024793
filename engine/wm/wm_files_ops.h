// wm_files_ops: the file browser's Edit menu and its one-entry clipboard.
//
// The seven operations work on the directory the browser shows: Delete
// (files and links only, never a directory), Rename (never onto an existing
// name), Cut and Copy (files only; nothing moves until Paste), Paste (a
// free name with "_" added, a copy checked to its close, the cut source
// removed only after a whole copy), Create directory, and Delete current
// directory, the one way to remove a tree, which never follows a link out
// of it. The clipboard outlives the browser. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

struct files_data;

// The Edit menu's items, in the menu's order.
enum {
    FILES_OP_DELETE = 0,
    FILES_OP_RENAME = 1,
    FILES_OP_CUT = 2,
    FILES_OP_COPY = 3,
    FILES_OP_PASTE = 4,
    FILES_OP_MKDIR = 5,
    FILES_OP_DELETE_DIR = 6,
};

// The results of the operations below.
enum {
    FILES_DONE = 0,
    FILES_FAILED = -1,        // the file layer failed; nothing was lost
    FILES_IS_DIRECTORY = 1,   // refused: the name is a directory
    FILES_EXISTS = 2,         // refused: the new name is taken
    FILES_NOTHING = 3,        // nothing to do (empty clipboard, same name, ...)
};

extern const char *const files_edit_menu;

// Runs the Edit menu's item (the button's action code) in the browser:
// asks with show_dialog, changes the files, refreshes the list and leaves
// the result buffer empty.
void files_edit_operation(files_data *fd, int32_t index, wmanager *wm);

// The operations without their dialogs.
//
// Puts a file on the clipboard (copies of path and name); refuses a
// directory (FILES_IS_DIRECTORY) and a missing entry (FILES_FAILED), which
// leave the clipboard as it was.
int files_clipboard_set(const char *path, const char *name, int cut);
// The clipboard's path, null when empty.
const char *files_clipboard_path();
void files_clipboard_clear();
// Pastes the clipboard into dir (ending in "/"); the destination's path
// goes to dest (room bytes) when given. The clipboard is emptied.
int files_paste_into(const char *dir, char *dest, int32_t room);
// Removes a file or a link; a directory is refused.
int files_delete_entry(const char *path);
// Renames; an existing destination is refused, the same name does nothing.
int files_rename_entry(const char *from, const char *to);
// Changes the path until no entry has it: "_" before the last "." of the
// last component, else at the end. FILES_FAILED when it would not fit.
int files_free_name(char *path, int32_t room);
