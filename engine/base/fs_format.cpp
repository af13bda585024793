// bfs: telling a file's format from its first 12 bytes, and the MIME type of
// each format.
#include "engine/base/fs.h"
#include "engine/base/mem.h"

namespace {

constexpr int HEADER_LEN = 12;

// One signature: bytes at offset 0 and, for the container formats that name
// their content at offset 8, bytes there too. A length of 0 means nothing is
// looked at that offset.
struct signature {
    uint8_t len0;
    uint8_t at0[8];
    uint8_t len8;
    uint8_t at8[4];
    int8_t format;
};

// Tested in this order; the first row that matches decides. A RIFF or FORM
// file whose content is neither listed here goes on to the later rows.
constexpr signature SIGNATURES[] = {
    {3, {'I', 'F', '.'}, 0, {}, BFS_FORMAT_JPEG},
    {3, {'i', 'f', '.'}, 0, {}, BFS_FORMAT_JPEG},
    {4, {'I', 'F', 'F', '.'}, 0, {}, BFS_FORMAT_JPEG},
    {3, {0xFF, 0xD8, 0xFF}, 0, {}, BFS_FORMAT_JPEG},
    {6, {'G', 'I', 'F', '8', '7', 'a'}, 0, {}, BFS_FORMAT_GIF},
    {6, {'G', 'I', 'F', '8', '9', 'a'}, 0, {}, BFS_FORMAT_GIF},
    {8, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 0, {}, BFS_FORMAT_PNG},
    {4, {'R', 'I', 'F', 'F'}, 4, {'W', 'A', 'V', 'E'}, BFS_FORMAT_WAVE},
    {4, {'R', 'I', 'F', 'F'}, 4, {'A', 'V', 'I', ' '}, BFS_FORMAT_AVI},
    {4, {'F', 'O', 'R', 'M'}, 4, {'A', 'I', 'F', 'F'}, BFS_FORMAT_AIFF},
    {4, {'F', 'O', 'R', 'M'}, 4, {'A', 'I', 'F', 'C'}, BFS_FORMAT_AIFF},
    {2, {0xFF, 0xFB}, 0, {}, BFS_FORMAT_MP3},
    {3, {'I', 'D', '3'}, 0, {}, BFS_FORMAT_MP3},
    {4, {'f', 'L', 'a', 'C'}, 0, {}, BFS_FORMAT_FLAC},
    {4, {'O', 'g', 'g', 'S'}, 0, {}, BFS_FORMAT_OGG},
    {4, {'M', 'T', 'h', 'd'}, 0, {}, BFS_FORMAT_MIDI},
    {4, {'P', 'K', 0x03, 0x04}, 0, {}, BFS_FORMAT_ZIP},
    {4, {'P', 'K', 0x05, 0x06}, 0, {}, BFS_FORMAT_ZIP},
    {4, {'P', 'K', 0x07, 0x08}, 0, {}, BFS_FORMAT_ZIP},
    {8, {'v', 'e', 'l', 'm', 'C', 'O', 'N', 'T'}, 0, {}, BFS_FORMAT_VELMCONTAINER},
};

bool matches(const signature &s, const uint8_t *header)
{
    if (bmem_cmp(header, s.at0, s.len0) != 0) return false;
    return s.len8 == 0 || bmem_cmp(header + 8, s.at8, s.len8) == 0;
}

} // namespace

int bfs_get_file_format(const char *name, bfs_handle f)
{
    bfs_handle h = f;
    if (!h) {
        if (!name) return BFS_FORMAT_UNKNOWN;
        h = bfs_open(name, "rb");
        if (!h) return BFS_FORMAT_UNKNOWN;
    }

    // A shorter file leaves the rest of the header zero, which no signature
    // ends in.
    uint8_t header[HEADER_LEN] = {};
    bfs_rewind(h);
    bfs_read(header, 1, HEADER_LEN, h);
    bfs_rewind(h);

    int format = BFS_FORMAT_UNKNOWN;
    for (const signature &s : SIGNATURES) {
        if (matches(s, header)) {
            format = s.format;
            break;
        }
    }
    if (!f) bfs_close(h);
    return format;
}

const char *bfs_get_mime_type(int format)
{
    switch (format) {
    case BFS_FORMAT_WAVE:
        return "audio/vnd.wave";
    case BFS_FORMAT_AIFF:
        return "audio/x-aiff";
    case BFS_FORMAT_OGG:
        return "audio/ogg";
    case BFS_FORMAT_MP3:
        return "audio/mpeg";
    case BFS_FORMAT_FLAC:
        return "audio/flac";
    case BFS_FORMAT_MIDI:
        return "audio/midi";
    case BFS_FORMAT_JPEG:
        return "image/jpeg";
    case BFS_FORMAT_PNG:
        return "image/png";
    case BFS_FORMAT_GIF:
        return "image/gif";
    case BFS_FORMAT_AVI:
        return "video/avi";
    case BFS_FORMAT_ZIP:
        return "application/zip";
    default:
        return "application/octet-stream";
    }
}
