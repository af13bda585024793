// The file layer's handles: disk and memory files, their reads, writes and
// seeks, directory search with masks, and the disk list.
#include "engine/base/fs.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

// Every test runs with its own home and working directory, and ends with no
// engine block left behind.
class FsTest : public file_layer_test {
  protected:
    // A memory-manager block holding the bytes 0, 1, 2 ...
    static uint8_t *counting_block(uint64_t n)
    {
        // The caller owns the block. A memory file opened on it only borrows it, so every test
        // that calls this must free the block itself after closing the handle.
        uint8_t *b = static_cast<uint8_t *>(bmem_new(n, "test"));
        for (uint64_t i = 0; i < n; i++)
            b[i] = (uint8_t)i;
        return b;
    }
};

// Handles run from 1 to 256, so 0 and 257 sit just outside the table, -1 is negative, and the
// closed handle names a slot that nothing has taken again since. Each call must return its own
// failure value and leave the caller's buffer alone.
TEST_F(FsTest, InvalidHandlesGiveTheirFailureValues)
{
    const bfs_handle closed = bfs_open("1:/closed.txt", "wb");
    ASSERT_NE(closed, 0);
    ASSERT_EQ(bfs_close(closed), 0);

    for (bfs_handle h : {0, 257, closed, -1}) {
        SCOPED_TRACE(h);
        uint8_t buf[4] = {7, 7, 7, 7};
        EXPECT_EQ(bfs_read(buf, 1, 4, h), 0u);
        EXPECT_EQ(buf[0], 7);
        EXPECT_EQ(bfs_write(buf, 1, 4, h), 0u);
        EXPECT_EQ(bfs_tell(h), 0);
        EXPECT_EQ(bfs_getc(h), 0);
        EXPECT_EQ(bfs_putc('a', h), -1);
        EXPECT_EQ(bfs_seek(h, 3, 0), 0);
        EXPECT_EQ(bfs_eof(h), 0);
        EXPECT_EQ(bfs_flush(h), 0);
        EXPECT_EQ(bfs_get_type(h), 0);
        EXPECT_EQ(bfs_get_data(h), nullptr);
        EXPECT_EQ(bfs_get_data_size(h), 0u);
        // The setter reports nothing, so the getter on the next line shows that the value was
        // dropped.
        bfs_set_user_data(h, 99);
        EXPECT_EQ(bfs_get_user_data(h), 0u);
        bfs_rewind(h);
        // Closing an invalid handle returns 0, just as a successful close does, so the result
        // cannot tell the two apart.
        EXPECT_EQ(bfs_close(h), 0);
    }
}

TEST_F(FsTest, StandardStreamsStandInTheTopSlots)
{
    EXPECT_EQ(bfs_get_type(BFS_STDOUT), BFS_DISK_FILE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bfs_write("out:", 1, 4, BFS_STDOUT), 4u);
    EXPECT_EQ(bfs_putc('!', BFS_STDOUT), '!');
    EXPECT_EQ(bfs_flush(BFS_STDOUT), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out:!");

    // The lowest empty slot still comes first.
    const bfs_handle h = bfs_open_in_memory(nullptr, 0);
    EXPECT_EQ(h, 1);
    bfs_close(h);

    // Closing a standard stream frees its handle but keeps the system stream
    // open for everyone else.
    EXPECT_EQ(bfs_close(BFS_STDERR), 0);
    // Once the slot is empty there is no stream behind the handle, so a later put fails with -1
    // instead of reaching stderr.
    EXPECT_EQ(bfs_get_file(BFS_STDERR), nullptr);
    EXPECT_EQ(bfs_putc('x', BFS_STDERR), -1);
    EXPECT_NE(std::fputs("", stderr), EOF);
}

TEST_F(FsTest, AllSlotsInUseAndHandle256)
{
    // The standard streams give their slots up first, so that the whole
    // table can be filled with files.
    for (bfs_handle h : {BFS_STDIN, BFS_STDOUT, BFS_STDERR})
        EXPECT_EQ(bfs_close(h), 0);
    // With the table empty, handles come out in order: opening number i gives i + 1, so 255 memory
    // files fill 1 to 255 and leave just slot 256.
    std::vector<bfs_handle> handles;
    for (int i = 0; i < 255; i++)
        handles.push_back(bfs_open_in_memory(nullptr, 0));
    for (int i = 0; i < 255; i++)
        ASSERT_EQ(handles[i], i + 1);

    const bfs_handle last = bfs_open("1:/last.txt", "wb");
    ASSERT_EQ(last, 256);
    // A full table makes both kinds of open return 0. The check for a free slot has to come before
    // the disk file is opened, because mode "wb" would otherwise leave an empty more.txt behind.
    EXPECT_EQ(bfs_open("1:/more.txt", "wb"), 0);
    EXPECT_EQ(bfs_open_in_memory(nullptr, 0), 0);
    EXPECT_FALSE(test_file_exists(work.file("more.txt")));

    // The three bytes wait in the stream's buffer, so reading the file by another route finds it
    // empty until the flush. It also shows that the highest handle works like the others.
    EXPECT_EQ(bfs_write("abc", 1, 3, last), 3u);
    EXPECT_EQ(test_read_file(work.file("last.txt")), "");
    EXPECT_EQ(bfs_flush(256), 0);
    EXPECT_EQ(test_read_file(work.file("last.txt")), "abc");

    // The lowest empty slot is taken again.
    EXPECT_EQ(bfs_close(10), 0);
    EXPECT_EQ(bfs_open_in_memory(nullptr, 0), 10);

    // Handle 10 was reopened above and 256 is the disk file, so this loop covers every slot in the
    // table. The memory files had no data, so there are no blocks to free.
    for (int h = 1; h <= 256; h++)
        bfs_close(h);
}

// Three ways to fail: a missing file to read, a missing directory to write in, and a null path. If
// one of them kept its slot, the memory file opened next would get 2 or more instead of 1.
TEST_F(FsTest, FailedOpenLeavesNoSlotTaken)
{
    EXPECT_EQ(bfs_open("1:/missing.txt", "rb"), 0);
    EXPECT_EQ(bfs_open("1:/no/such/dir/f.txt", "wb"), 0);
    EXPECT_EQ(bfs_open(nullptr, "rb"), 0);
    const bfs_handle h = bfs_open_in_memory(nullptr, 0);
    EXPECT_EQ(h, 1);
    bfs_close(h);
}

TEST_F(FsTest, DiskFileRoundTrip)
{
    const bfs_handle w = bfs_open("1:/a.bin", "wb");
    ASSERT_NE(w, 0);
    EXPECT_EQ(bfs_get_type(w), BFS_DISK_FILE);
    // The result counts items, not bytes: 12 bytes in items of 4 give 3. The put below adds one
    // byte, which is why the position becomes 13.
    EXPECT_EQ(bfs_write("0123456789AB", 4, 3, w), 3u);
    // Only the low byte is written and returned: 'x' | 0x100 is 0x178, which is cut to 0x78.
    EXPECT_EQ(bfs_putc('x' | 0x100, w), 'x');
    EXPECT_EQ(bfs_tell(w), 13);
    // A disk file has no memory block to hand out, so a null here does not mean that the handle is
    // invalid.
    EXPECT_EQ(bfs_get_data(w), nullptr);
    EXPECT_EQ(bfs_close(w), 0);
    EXPECT_EQ(test_read_file(work.file("a.bin")), "0123456789ABx");

    const bfs_handle r = bfs_open("1:/a.bin", "rb");
    ASSERT_NE(r, 0);
    EXPECT_EQ(bfs_getc(r), '0');
    // Origin 2 counts from the end, so offset -1 in a file of 13 bytes lands on position 12, the
    // last byte.
    EXPECT_EQ(bfs_seek(r, -1, 2), 0);
    EXPECT_EQ(bfs_getc(r), 'x');
    // Reading the last byte does not set the end flag on a disk file; it takes a read that finds
    // nothing. Memory files differ: they report the end as soon as the position reaches the size.
    EXPECT_EQ(bfs_eof(r), 0);
    EXPECT_EQ(bfs_getc(r), -1);
    EXPECT_NE(bfs_eof(r), 0);
    bfs_rewind(r);
    EXPECT_EQ(bfs_tell(r), 0);
    char buf[16] = {};
    // Thirteen bytes hold two whole items of 5. The three bytes left over do not count as an item,
    // and the buffer has room for the full 15 requested.
    EXPECT_EQ(bfs_read(buf, 5, 3, r), 2u);
    EXPECT_EQ(std::string(buf, 5), "01234");
    EXPECT_EQ(bfs_close(r), 0);
}

// Lines end at a line feed or a carriage return, which are read but not
// stored, or where the room ends, which leaves the next byte (here a line
// feed) unread; disk
// and memory files read alike.
TEST_F(FsTest, ReadLineStopsAtLineEndsAndAtTheRoom)
{
    const std::string text = "ab\ncd\r\nlonger line\nend";
    test_write_file(work.file("lines.txt"), text);
    // The copy has no terminating zero, so reads from the memory file must stop at the size given
    // on opening.
    char *copy = static_cast<char *>(bmem_new(text.size(), "test"));
    std::memcpy(copy, text.data(), text.size());
    const bfs_handle disk = bfs_open("1:/lines.txt", "rb");
    const bfs_handle mem = bfs_open_in_memory(copy, text.size());
    for (const bfs_handle h : {disk, mem}) {
        SCOPED_TRACE(h == disk ? "disk" : "memory");
        ASSERT_NE(h, 0);
        char line[8];
        // Room includes the terminating zero, so room 5 stores "long" and room 8 stores "er line".
        // That second read fills its room and leaves the line feed, which then yields an empty
        // line. The pair "\r\n" also gives an empty line, since each character ends a line by
        // itself. A result of 0 can therefore mean an empty line or the end of the file.
        const struct {
            uint64_t room;
            uint64_t stored;
            const char *text;
        } steps[] = {
            {8, 2, "ab"}, {8, 2, "cd"}, {8, 0, ""}, {5, 4, "long"},
            {8, 7, "er line"}, {8, 0, ""}, {8, 3, "end"}, {8, 0, ""},
        };
        for (const auto &step : steps) {
            // Filling the buffer first proves that each read writes its own terminating zero, also
            // when it stores no characters.
            std::memset(line, '#', sizeof line);
            EXPECT_EQ(bfs_read_line(line, step.room, h), step.stored);
            EXPECT_STREQ(line, step.text);
        }
        // With no room there is no place even for the terminating zero, so the result is 0.
        EXPECT_EQ(bfs_read_line(line, 0, h), 0u);
    }
    bfs_close(disk);
    bfs_close(mem);
    bmem_free(copy);
}

// One read starting at position 8 of a 10-byte memory file: what is asked for, the whole items
// reported, and the position left behind.
struct read_case {
    uint64_t item_size;
    uint64_t count;
    uint64_t items;
    int64_t position_after;
};

TEST_F(FsTest, MemoryReadFromPosition8Of10)
{
    // Two bytes remain, so four items of 1 byte yield 2. Items of size 0 yield 0 and do not move
    // the position. In the last case 2 times 2^63 is 2^64, which wraps to 0 in 64 bits; the read
    // must still deliver the two remaining bytes as one item.
    const read_case cases[] = {
        {1, 4, 2, 10},
        {4, 1, 0, 10}, // the incomplete item's bytes are consumed, not counted
        {0, 4, 0, 8},
        {2, 1, 1, 10},
        // A byte count beyond 64 bits asks for more than is left.
        {2, (uint64_t)1 << 63, 1, 10},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.item_size * 1000 + c.count);
        uint8_t *block = counting_block(10);
        const bfs_handle h = bfs_open_in_memory(block, 10);
        ASSERT_NE(h, 0);
        EXPECT_EQ(bfs_get_type(h), BFS_MEMORY_FILE);
        ASSERT_EQ(bfs_seek(h, 8, 0), 0);
        uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(bfs_read(dest, c.item_size, c.count, h), c.items);
        EXPECT_EQ(bfs_tell(h), c.position_after);
        // A position of 10 means that both remaining bytes were delivered, even where they made no
        // whole item. The third byte of the destination must stay untouched.
        if (c.position_after == 10) {
            EXPECT_EQ(dest[0], 8);
            EXPECT_EQ(dest[1], 9);
            EXPECT_EQ(dest[2], 0xEE);
        }
        EXPECT_EQ(bfs_read(dest, 1, 1, h), c.position_after == 10 ? 0u : 1u);
        bfs_close(h);
        bmem_free(block);
    }
}

// Writing 5 bytes at position 8 of 10 overwrites two and adds three, so the size becomes 13. The
// block grows to the needed size plus 4096 spare bytes: 13 + 4096 = 4109.
TEST_F(FsTest, MemoryWritePastTheEndGrowsTheBlock)
{
    uint8_t *block = counting_block(10);
    const bfs_handle h = bfs_open_in_memory(block, 10);
    ASSERT_EQ(bfs_seek(h, 8, 0), 0);
    EXPECT_EQ(bfs_write("ABCDE", 1, 5, h), 5u);
    EXPECT_EQ(bfs_get_data_size(h), 13u);
    EXPECT_EQ(bfs_tell(h), 13);
    // Growing may move the block, so the old pointer must not be used from here on. The current
    // one comes from the handle, and it is the one freed at the end.
    uint8_t *data = static_cast<uint8_t *>(bfs_get_data(h));
    EXPECT_EQ(bmem_get_size(data), 4109u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(data[i], i);
    EXPECT_EQ(std::memcmp(data + 8, "ABCDE", 5), 0);

    // A write inside the block's room keeps the block.
    ASSERT_EQ(bfs_seek(h, 0, 2), 0);
    // One item of 2 bytes takes the size from 13 to 15, well inside the 4109 bytes available, so
    // the pointer stays valid.
    EXPECT_EQ(bfs_write("xy", 2, 1, h), 1u);
    EXPECT_EQ(bfs_get_data(h), data);
    EXPECT_EQ(bfs_get_data_size(h), 15u);

    // The lent block is not freed on close; the caller takes it back.
    EXPECT_EQ(bfs_close(h), 0);
    EXPECT_EQ(bmem_get_size(data), 4109u);
    bmem_free(data);
}

TEST_F(FsTest, MemoryPutcOverwritesThenExtends)
{
    uint8_t *block = counting_block(4);
    const bfs_handle h = bfs_open_in_memory(block, 4);
    // The low byte 0xFF replaces byte 0 at the start of the file, so neither the size nor the
    // block changes.
    EXPECT_EQ(bfs_putc(0x1FF, h), 0xFF);
    EXPECT_EQ(bfs_get_data_size(h), 4u);
    EXPECT_EQ(bfs_get_data(h), block);
    ASSERT_EQ(bfs_seek(h, 0, 2), 0);
    EXPECT_EQ(bfs_putc('z', h), 'z');
    uint8_t *data = static_cast<uint8_t *>(bfs_get_data(h));
    // A put at the end needs one more byte and grows by the same rule as a write: 4 + 1 + 4096 =
    // 4101. The next put uses the spare room and keeps the block.
    EXPECT_EQ(bmem_get_size(data), 4u + 4097u);
    EXPECT_EQ(bfs_get_data_size(h), 5u);
    EXPECT_EQ(bfs_putc('!', h), '!');
    EXPECT_EQ(bfs_get_data(h), data);
    EXPECT_EQ(bfs_get_data_size(h), 6u);
    bfs_rewind(h);
    // The stored byte 0xFF must come back as 255, not as -1, which is kept for the end of the
    // file.
    const int expect[] = {0xFF, 1, 2, 3, 'z', '!', -1};
    for (int e : expect)
        EXPECT_EQ(bfs_getc(h), e);
    bfs_close(h);
    bmem_free(data);
}

// One seek from position 3 of a 10-byte memory file, with the expected return value and the
// position afterwards. Origin 0 counts from the start, 1 from the current position, 2 from the
// end.
struct seek_case {
    int64_t offset;
    int origin;
    int result;
    int64_t position;
};

TEST_F(FsTest, MemorySeekFromPosition3Of10)
{
    // The limits are exact: from the end, INT64_MAX - 9 + 10 is one more than a signed position
    // can hold and is refused, while INT64_MAX from the start is accepted. The sum must be checked
    // before it is formed, since signed overflow is undefined.
    const seek_case cases[] = {
        {-4, 2, 0, 6},
        {5, 7, 0, 3}, // unknown origin: nothing changes
        {2, 0, 0, 2},
        {4, 1, 0, 7},
        {-3, 1, 0, 0},
        {25, 0, 0, 25}, // past the end is allowed
        {0, 2, 0, 10},
        // Results below 0 or beyond a signed position are refused.
        {-1, 0, -1, 3},
        {-4, 1, -1, 3},
        {-11, 2, -1, 3},
        {INT64_MIN, 0, -1, 3},
        {INT64_MIN, 1, -1, 3},
        {INT64_MAX, 1, -1, 3},
        {INT64_MAX - 9, 2, -1, 3},
        {INT64_MAX, 0, 0, INT64_MAX},
    };
    for (const seek_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " origin " << c.origin);
        uint8_t *block = counting_block(10);
        const bfs_handle h = bfs_open_in_memory(block, 10);
        ASSERT_EQ(bfs_seek(h, 3, 0), 0);
        EXPECT_EQ(bfs_seek(h, c.offset, c.origin), c.result);
        EXPECT_EQ(bfs_tell(h), c.position);
        // Seeking alone does not change the data size, even to 25 or INT64_MAX; it takes a write
        // to extend the file.
        EXPECT_EQ(bfs_get_data_size(h), 10u);
        bfs_close(h);
        bmem_free(block);
    }
}

TEST_F(FsTest, SeekPastTheEndReadsNothingAndWriteFillsTheGapWithZeros)
{
    uint8_t *block = static_cast<uint8_t *>(bmem_new(64, "test"));
    // The block has 64 bytes but the file starts with 10. The 0xAA filling makes any gap byte that
    // was not cleared show up, and the spare room lets the later writes keep the block.
    std::memset(block, 0xAA, 64);
    const bfs_handle h = bfs_open_in_memory(block, 10);
    ASSERT_EQ(bfs_seek(h, 20, 0), 0);
    uint8_t b = 0;
    EXPECT_EQ(bfs_read(&b, 1, 1, h), 0u);
    EXPECT_EQ(bfs_getc(h), -1);
    EXPECT_EQ(bfs_eof(h), 1);
    EXPECT_EQ(bfs_write("Z", 1, 1, h), 1u);
    // One byte at position 20 makes the size 21. Bytes 10 to 19 are cleared, while byte 9, the
    // last one of the old data, keeps its value.
    EXPECT_EQ(bfs_get_data_size(h), 21u);
    EXPECT_EQ(bfs_eof(h), 1);
    EXPECT_EQ(bfs_get_data(h), block);
    for (int i = 10; i < 20; i++)
        EXPECT_EQ(block[i], 0) << i;
    EXPECT_EQ(block[20], 'Z');
    EXPECT_EQ(block[9], 0xAA);

    ASSERT_EQ(bfs_seek(h, 30, 0), 0);
    // A put follows the same gap rule as a write: bytes 21 to 29 become zero and the size becomes
    // 31.
    EXPECT_EQ(bfs_putc('Q', h), 'Q');
    EXPECT_EQ(bfs_get_data_size(h), 31u);
    for (int i = 21; i < 30; i++)
        EXPECT_EQ(block[i], 0) << i;
    bfs_close(h);
    bmem_free(block);
}

TEST_F(FsTest, MemoryWritesThatWouldOverflowAreRefused)
{
    uint8_t *block = counting_block(10);
    const bfs_handle h = bfs_open_in_memory(block, 10);
    const uint8_t src[4] = {1, 2, 3, 4};

    // Item size times count does not fit 64 bits.
    EXPECT_EQ(bfs_write(src, (uint64_t)1 << 32, (uint64_t)1 << 33, h), 0u);
    EXPECT_EQ(bfs_write(src, UINT64_MAX, 2, h), 0u);
    EXPECT_EQ(bfs_tell(h), 0);

    // Position plus the byte count passes what a position may hold.
    ASSERT_EQ(bfs_seek(h, INT64_MAX, 0), 0);
    EXPECT_EQ(bfs_write(src, 1, 1, h), 0u);
    EXPECT_EQ(bfs_putc('a', h), -1);
    // Here the start position is valid but the end is not: INT64_MAX - 2 + 4 passes the limit by
    // 2. Nothing may be written in part, as the checks on size, block and contents below confirm.
    ASSERT_EQ(bfs_seek(h, INT64_MAX - 2, 0), 0);
    EXPECT_EQ(bfs_write(src, 1, 4, h), 0u);

    EXPECT_EQ(bfs_get_data_size(h), 10u);
    EXPECT_EQ(bfs_get_data(h), block);
    EXPECT_EQ(bmem_get_size(block), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(block[i], i);
    bfs_close(h);
    bmem_free(block);
}

TEST_F(FsTest, MemoryFileWithoutData)
{
    const bfs_handle h = bfs_open_in_memory(nullptr, 0);
    ASSERT_NE(h, 0);
    uint8_t b;
    EXPECT_EQ(bfs_read(&b, 1, 1, h), 0u);
    EXPECT_EQ(bfs_getc(h), -1);
    // A put does not create a block when the file has none, unlike a write, which does so a few
    // lines below.
    EXPECT_EQ(bfs_putc('a', h), -1);
    EXPECT_EQ(bfs_eof(h), 1);
    EXPECT_EQ(bfs_flush(h), 0);
    // A write makes a block, which the caller takes back.
    EXPECT_EQ(bfs_write("abc", 1, 3, h), 3u);
    void *data = bfs_get_data(h);
    ASSERT_NE(data, nullptr);
    // The first block follows the growth rule as well: 3 bytes written plus 4096 spare.
    EXPECT_EQ(bmem_get_size(data), 3u + 4096u);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    EXPECT_EQ(bfs_close(h), 0);
    bmem_free(data);
}

TEST_F(FsTest, OpenInMemoryRefusesASizeBeyondTheBlock)
{
    uint8_t *block = counting_block(8);
    // The size is checked against what the memory manager knows of the block, so 9 of 8 bytes is
    // refused, as is any size without a block. Neither refusal takes a slot, which is why the next
    // open gets handle 1.
    EXPECT_EQ(bfs_open_in_memory(block, 9), 0);
    EXPECT_EQ(bfs_open_in_memory(nullptr, 1), 0);
    const bfs_handle h = bfs_open_in_memory(block, 8);
    EXPECT_EQ(h, 1);
    bfs_close(h);
    bmem_free(block);
}

TEST_F(FsTest, UserValueIsKeptPerHandle)
{
    const bfs_handle a = bfs_open_in_memory(nullptr, 0);
    const bfs_handle b = bfs_open_in_memory(nullptr, 0);
    EXPECT_EQ(bfs_get_user_data(a), 0u);
    // The value needs more than 32 bits, so a narrower field would cut it. The second handle must
    // still read 0.
    bfs_set_user_data(a, 0x123456789ABCull);
    EXPECT_EQ(bfs_get_user_data(a), 0x123456789ABCull);
    EXPECT_EQ(bfs_get_user_data(b), 0u);
    bfs_close(a);
    bfs_close(b);
}

struct mask_case {
    const char *mask;
    const char *name;
    int accepted;
};

// The name's extension is lowered before it is compared, but the mask is not, so masks must be
// written in lower case. A name without a dot, or with nothing after it, fails any mask given
// here. An empty mask accepts none of these names, whereas a null mask accepts everything, even an
// empty name.
TEST_F(FsTest, MaskTest)
{
    const mask_case cases[] = {
        {"png/jpg", "A.PNG", 1},  {"png/jpg", "b.jpg", 1}, {"png/jpg", "c.jpeg", 0},
        {"png/jpg", "png", 0},    {"png/jpg", "a.PnG", 1}, {"png/jpg", "photo.tar.jpg", 1},
        {"png/jpg", "a.xpng", 0}, {"png/jpg", "a.", 0},    {"png/jpg", "", 0},
        {"png/jpg", ".png", 1},   {"jpeg", "x.peg", 1}, // a final part of an extension passes
        {"jpeg", "x.jpeg", 1},    {"PNG", "a.PNG", 0},  // the mask is compared as it stands
        {"gif", "a.png", 0},      {"", "a.png", 0},        {nullptr, "anything", 1},
        {nullptr, "", 1},
    };
    for (const mask_case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mask ? c.mask : "(null)") << " " << c.name);
        bfs_find_record fs = {};
        fs.mask = c.mask;
        EXPECT_EQ(bfs_check_mask(c.name, &fs), c.accepted);
    }
}

// Runs a whole search and collects name -> is-directory flag.
std::map<std::string, int> search(const char *path, const char *mask)
{
    // The map sorts by name, so the tests do not depend on the order in which the system lists a
    // directory.
    std::map<std::string, int> found;
    bfs_find_record fs = {};
    fs.path = const_cast<char *>(path);
    fs.mask = mask;
    for (int more = bfs_find_first(&fs); more; more = bfs_find_next(&fs))
        found[fs.name] = fs.is_directory;
    // The record is closed even when the first find failed, and closing must clear its path and
    // directory pointers in both cases.
    bfs_find_close(&fs);
    EXPECT_EQ(fs.path, nullptr);
    EXPECT_EQ(fs.dir, nullptr);
    return found;
}

class FsSearchTest : public FsTest {
  protected:
    void SetUp() override
    {
        // The base set-up comes first because the paths below lie in the working directory it
        // prepares.
        FsTest::SetUp();
        ASSERT_EQ(mkdir(work.file("scan").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.file("scan/data").c_str(), 0755), 0);
        // The names cover an upper-case match, a plain match, an extension outside the mask, and a
        // name that equals a mask entry but has no dot.
        for (const char *n : {"A.PNG", "b.jpg", "c.jpeg", "png"})
            test_write_file(work.file("scan/") + n, "x");
    }
};

TEST_F(FsSearchTest, MaskKeepsDirectoriesAndMatchingFiles)
{
    // Directories pass whatever the mask says, so "data" stays although it has no extension. Files
    // must match, which drops c.jpeg and png.
    const std::map<std::string, int> expect = {
        {".", 1}, {"..", 1}, {"A.PNG", 0}, {"b.jpg", 0}, {"data", 1}};
    EXPECT_EQ(search("1:/scan/", "png/jpg"), expect);
}

TEST_F(FsSearchTest, NullMaskListsEverything)
{
    // This search uses the full system path where others use "1:/", and both must reach the same
    // directory.
    const std::map<std::string, int> expect = {
        {".", 1}, {"..", 1}, {"A.PNG", 0}, {"b.jpg", 0}, {"c.jpeg", 0}, {"png", 0}, {"data", 1}};
    EXPECT_EQ(search(work.file("scan/").c_str(), nullptr), expect);
}

// A link counts as what it points at: a link to a directory is listed as a
// directory, one to a file or to nothing as a file (the mask then decides).
TEST_F(FsSearchTest, LinksAreFlaggedByTheirTargets)
{
    ASSERT_EQ(symlink(work.file("scan/data").c_str(), work.file("scan/to_dir").c_str()), 0);
    ASSERT_EQ(symlink(work.file("scan/b.jpg").c_str(), work.file("scan/to_file.jpg").c_str()), 0);
    // The target is never created. The link is flagged as a file, and its own name ends in .jpg,
    // so the mask lets it through.
    ASSERT_EQ(symlink(work.file("scan/gone").c_str(), work.file("scan/dangling.jpg").c_str()), 0);
    const std::map<std::string, int> expect = {
        {".", 1},     {"..", 1},           {"A.PNG", 0},         {"b.jpg", 0},
        {"data", 1},  {"to_dir", 1},       {"to_file.jpg", 0},   {"dangling.jpg", 0}};
    EXPECT_EQ(search("1:/scan/", "png/jpg"), expect);
}

// A caller that relies on the directory flag must end the path with a slash. Without it the
// entries are still listed, but "data" comes back flagged 0. The null mask keeps it in the list
// despite that.
TEST_F(FsSearchTest, PathWithoutTrailingSlashFlagsOnlyDotEntries)
{
    const std::map<std::string, int> expect = {
        {".", 1}, {"..", 1}, {"A.PNG", 0}, {"b.jpg", 0}, {"c.jpeg", 0}, {"png", 0}, {"data", 0}};
    EXPECT_EQ(search("1:/scan", nullptr), expect);
}

TEST_F(FsSearchTest, EmptyPathSearchesTheCurrentDirectory)
{
    bfs_find_record fs = {};
    fs.path = const_cast<char *>("");
    bool saw_scan = false;
    for (int more = bfs_find_first(&fs); more; more = bfs_find_next(&fs)) {
        // An empty path is replaced by "./", so the record holds a usable directory for every
        // entry found.
        EXPECT_STREQ(fs.dir_path, "./");
        if (std::strcmp(fs.name, "scan") == 0) saw_scan = fs.is_directory == 1;
    }
    bfs_find_close(&fs);
    EXPECT_TRUE(saw_scan);
}

TEST_F(FsSearchTest, FailedSearchesStillCloseCleanly)
{
    EXPECT_TRUE(search("1:/missing/", nullptr).empty());
    // A file is no directory.
    EXPECT_TRUE(search("1:/scan/png", nullptr).empty());
    // A directory path too long for the record is refused, not cut.
    const std::string long_path = "/" + std::string(2100, 'a') + "/";
    // The refusal is reported on standard output, so the output is captured to tell it from a
    // directory that merely does not exist.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(search(long_path.c_str(), nullptr).empty());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
    // An empty directory still lists "." and "..".
    ASSERT_EQ(mkdir(work.file("empty").c_str(), 0755), 0);
    // Both entries are directories and so pass the "png" mask, which means that an empty result
    // stands for a failed search, not for an empty directory.
    EXPECT_EQ(search("1:/empty/", "png").size(), 2u);
}

TEST_F(FsTest, DiskList)
{
    // The list is refreshed before the count and names are read. It then holds one disk, the root,
    // at index 0; an index outside the list gives an empty string rather than null.
    bfs_refresh_disks();
    EXPECT_EQ(bfs_disk_count, 1);
    EXPECT_STREQ(bfs_get_disk_name(0), "/");
    EXPECT_STREQ(bfs_get_disk_name(1), "");
    EXPECT_STREQ(bfs_get_disk_name(-1), "");
    EXPECT_EQ(bfs_get_current_disk(), 0);
    EXPECT_STREQ(bfs_get_temp_path(), "/tmp/");
}

} // namespace
