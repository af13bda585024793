// url: the desktop's URL opener and the platform services this platform
// does not have (clipboard, e-mail, picture gallery).
#pragma once

#include <cstdint>

// Runs xdg-open with the URL (or path) as its one argument, without a shell,
// and waits for it; when xdg-open cannot start or exits with a non-zero
// status, runs sensible-browser the same way. A text starting with "-" is
// passed as "./" + text, so that no opener takes it for an option. Nothing
// is reported or logged; a null or empty text does nothing.
void open_url(const char *url);

// The services below do not exist on this platform. Each logs once per run
// that it is not available and returns its failure value; the path is
// converted with bfs_make_filename as a working service would.
int32_t platform_system_copy(const char *path);         // -1
char *platform_system_paste();                          // null: no text
int32_t platform_send_file_to_email(const char *path);   // -1
int32_t platform_send_file_to_gallery(const char *path); // -1
