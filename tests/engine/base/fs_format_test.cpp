// File-format detection from the first 12 bytes, by name and through an open
// handle, and the MIME types of the formats.
#include "engine/base/fs.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;

// Adds nothing to the shared fixture; a file written to work.file("probe") is the one that
// "1:/probe" names.
class FsFormatTest : public file_layer_test {};

// The bytes are a std::string because many signatures hold NUL bytes, and the length decides the
// cases that are cut short.
struct format_case {
    const char *label;
    std::string bytes;
    int format;
};

// Takes the length explicitly, since building a string from the bare literal would stop at its
// first NUL. The count must match the literal: the PNG case has 8 signature bytes, 3 zeros and
// 0x0D, so 12.
std::string b(const char *s, size_t n)
{
    return std::string(s, n);
}

// Near misses stand beside the matches, such as GIF88a or a PNG signature one byte short. Some
// literals are split because a hex escape takes every hex digit that follows: "\x00AVI" in one
// piece would read the A as part of the escape.
const format_case CASES[] = {
    {"empty", "", BFS_FORMAT_UNKNOWN},
    {"two bytes", "ab", BFS_FORMAT_UNKNOWN},
    {"jpeg only FF D8 FF", b("\xFF\xD8\xFF", 3), BFS_FORMAT_JPEG},
    {"jpeg FF D8 FF E0", b("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01", 13), BFS_FORMAT_JPEG},
    {"IF.", "IF.xyz", BFS_FORMAT_JPEG},
    {"if.", "if.", BFS_FORMAT_JPEG},
    {"IFF.", "IFF.", BFS_FORMAT_JPEG},
    {"FF D8 alone", b("\xFF\xD8", 2), BFS_FORMAT_UNKNOWN},
    {"gif87a", "GIF87a....", BFS_FORMAT_GIF},
    {"gif89a", "GIF89a", BFS_FORMAT_GIF},
    {"gif88a", "GIF88a", BFS_FORMAT_UNKNOWN},
    {"png", b("\x89PNG\r\n\x1A\n\0\0\0\x0D", 12), BFS_FORMAT_PNG},
    {"png cut", b("\x89PNG\r\n\x1A", 7), BFS_FORMAT_UNKNOWN},
    {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, BFS_FORMAT_WAVE},
    {"avi",
     "RIFF\x10\x00\x00\x00"
     "AVI LIST"s,
     BFS_FORMAT_AVI},
    {"riff other", "RIFF\x10\x00\x00\x00WEBPVP8 "s, BFS_FORMAT_UNKNOWN},
    {"riff only", "RIFF", BFS_FORMAT_UNKNOWN},
    {"aiff",
     "FORM\x00\x00\x10\x00"
     "AIFFCOMM"s,
     BFS_FORMAT_AIFF},
    {"aifc",
     "FORM\x00\x00\x10\x00"
     "AIFC"s,
     BFS_FORMAT_AIFF},
    {"form other",
     "FORM\x00\x00\x10\x00"
     "ILBM"s,
     BFS_FORMAT_UNKNOWN},
    {"mp3 frame", b("\xFF\xFB\x90\x00", 4), BFS_FORMAT_MP3},
    {"mp3 id3", "ID3\x03", BFS_FORMAT_MP3},
    {"flac", "fLaC\x00\x00\x00\x22"s, BFS_FORMAT_FLAC},
    {"ogg", "OggS\x00\x02"s, BFS_FORMAT_OGG},
    {"midi", "MThd\x00\x00\x00\x06"s, BFS_FORMAT_MIDI},
    {"zip", b("PK\x03\x04\x14\x00", 6), BFS_FORMAT_ZIP},
    {"zip empty", b("PK\x05\x06\0\0\0\0\0\0\0\0", 12), BFS_FORMAT_ZIP},
    {"zip spanned", b("PK\x07\x08", 4), BFS_FORMAT_ZIP},
    {"pk other", b("PK\x01\x02", 4), BFS_FORMAT_UNKNOWN},
    {"container", "velmCONT\x01\x00"s, BFS_FORMAT_VELMCONTAINER},
    {"container cut", "velmCON", BFS_FORMAT_UNKNOWN},
    {"text", "hello world, this is text", BFS_FORMAT_UNKNOWN},
};

// Handle 0 means that no handle is given, so the name is used.
TEST_F(FsFormatTest, ByName)
{
    for (const format_case &c : CASES) {
        SCOPED_TRACE(c.label);
        test_write_file(work.file("probe"), c.bytes);
        EXPECT_EQ(bfs_get_file_format("1:/probe", 0), c.format);
    }
    // The detector closed every file it opened.
    const bfs_handle h = bfs_open_in_memory(nullptr, 0);
    // Number 1 is free again only if none of the opens in the loop still holds it.
    EXPECT_EQ(h, 1);
    bfs_close(h);
}

// The handle stays the caller's: detection must leave it open and at position 0, wherever it stood
// before.
TEST_F(FsFormatTest, ThroughAMemoryHandleLeftOpenAtZero)
{
    for (const format_case &c : CASES) {
        SCOPED_TRACE(c.label);
        void *block = bmem_new(c.bytes.size(), "test");
        // The empty case has no bytes to copy, so the block is left alone.
        if (!c.bytes.empty()) std::memcpy(block, c.bytes.data(), c.bytes.size());
        const bfs_handle h = bfs_open_in_memory(block, c.bytes.size());
        ASSERT_NE(h, 0);
        // Starts halfway, at byte 6 of a 12-byte case, so a detector that read from the current
        // position would miss the signature.
        bfs_seek(h, (int64_t)c.bytes.size() / 2, 0);
        EXPECT_EQ(bfs_get_file_format(nullptr, h), c.format);
        EXPECT_EQ(bfs_get_type(h), BFS_MEMORY_FILE);
        EXPECT_EQ(bfs_tell(h), 0);
        EXPECT_EQ(bfs_close(h), 0);
        // Closing a handle on a caller's block does not free the block, so it is freed here, after
        // the close.
        bmem_free(block);
    }
}

TEST_F(FsFormatTest, ThroughADiskHandleLeftOpenAtZero)
{
    test_write_file(work.file("img"), b("\x89PNG\r\n\x1A\n\0\0\0\x0D"
                                        "IHDR",
                                        16));
    const bfs_handle h = bfs_open("1:/img", "rb");
    ASSERT_NE(h, 0);
    bfs_seek(h, 9, 0);
    // Position 9 lies behind the 8-byte signature, and the name belongs to no file, so only a
    // rewound handle can give PNG.
    EXPECT_EQ(bfs_get_file_format("1:/ignored-when-a-handle-is-given", h), BFS_FORMAT_PNG);
    EXPECT_EQ(bfs_tell(h), 0);
    // The byte comes back as 137, not sign-extended to a negative number that could be taken for
    // the end of the file.
    EXPECT_EQ(bfs_getc(h), 0x89);
    bfs_close(h);
}

// A missing file, no source at all and a handle number never opened here all give the unknown
// format instead of an error code.
TEST_F(FsFormatTest, NothingToRead)
{
    EXPECT_EQ(bfs_get_file_format("1:/missing", 0), BFS_FORMAT_UNKNOWN);
    EXPECT_EQ(bfs_get_file_format(nullptr, 0), BFS_FORMAT_UNKNOWN);
    EXPECT_EQ(bfs_get_file_format(nullptr, 200), BFS_FORMAT_UNKNOWN);
}

// The container format shares the general type with unknown files, and so do numbers such as 13
// and -1 that name no format in this table.
TEST_F(FsFormatTest, MimeTypes)
{
    const struct {
        int format;
        const char *mime;
    } cases[] = {
        {BFS_FORMAT_UNKNOWN, "application/octet-stream"},
        {BFS_FORMAT_WAVE, "audio/vnd.wave"},
        {BFS_FORMAT_AIFF, "audio/x-aiff"},
        {BFS_FORMAT_OGG, "audio/ogg"},
        {BFS_FORMAT_MP3, "audio/mpeg"},
        {BFS_FORMAT_FLAC, "audio/flac"},
        {BFS_FORMAT_MIDI, "audio/midi"},
        {BFS_FORMAT_JPEG, "image/jpeg"},
        {BFS_FORMAT_PNG, "image/png"},
        {BFS_FORMAT_GIF, "image/gif"},
        {BFS_FORMAT_AVI, "video/avi"},
        {BFS_FORMAT_ZIP, "application/zip"},
        {BFS_FORMAT_VELMCONTAINER, "application/octet-stream"},
        {13, "application/octet-stream"},
        {-1, "application/octet-stream"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(bfs_get_mime_type(c.format), c.mime) << c.format;
}

} // namespace
