// gifcompat: the giflib calls of the 4.1 interface over the giflib of this
// platform (5.x), where opening and closing report their error through an
// out argument, colour maps have new names, and an extension is written as
// leader, blocks and trailer.
#pragma once

#include <gif_lib.h>

// Opens a decoder on the user's input function; null on failure.
inline GifFileType *gifcompat_dgif_open(void *user, InputFunc read_fn)
{
    int error = 0;
    return DGifOpen(user, read_fn, &error);
}

inline int gifcompat_dgif_close(GifFileType *gif)
{
    int error = 0;
    return DGifCloseFile(gif, &error);
}

// Opens an encoder on the user's output function; null on failure. With
// gif89 set the file is written as "GIF89a", the version that extensions
// need; otherwise as "GIF87a".
inline GifFileType *gifcompat_egif_open(void *user, OutputFunc write_fn, bool gif89)
{
    int error = 0;
    GifFileType *gif = EGifOpen(user, write_fn, &error);
    if (gif) EGifSetGifVersion(gif, gif89);
    return gif;
}

inline int gifcompat_egif_close(GifFileType *gif)
{
    int error = 0;
    return EGifCloseFile(gif, &error);
}

inline ColorMapObject *gifcompat_make_map_object(int count, const GifColorType *colors)
{
    return GifMakeMapObject(count, colors);
}

inline void gifcompat_free_map_object(ColorMapObject *map)
{
    GifFreeMapObject(map);
}

// An extension in pieces: the first block with the code, further blocks,
// and the last block, after which the extension is closed.
inline int gifcompat_egif_put_extension_first(GifFileType *gif, int code, int len,
                                              const void *block)
{
    if (EGifPutExtensionLeader(gif, code) == GIF_ERROR) return GIF_ERROR;
    return EGifPutExtensionBlock(gif, len, block);
}

inline int gifcompat_egif_put_extension_next(GifFileType *gif, int len, const void *block)
{
    return EGifPutExtensionBlock(gif, len, block);
}

inline int gifcompat_egif_put_extension_last(GifFileType *gif, int len, const void *block)
{
    if (EGifPutExtensionBlock(gif, len, block) == GIF_ERROR) return GIF_ERROR;
    return EGifPutExtensionTrailer(gif);
}
