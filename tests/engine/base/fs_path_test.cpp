// Virtual-disk paths, the start-up write test, TAR archive members and the
// operations on whole files.
#include "engine/base/fs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

// Helpers for the path and archive tests. FsTarTest derives from this class to use them too.
class FsPathTest : public file_layer_test {
  protected:
    // Copies the result and frees the block, so callers have nothing to release. A refused path
    // comes back as "(null)", which makes a failed comparison readable.
    static std::string real(const char *path)
    {
        char *r = bfs_make_filename(path);
        std::string s = r ? r : "(null)";
        bmem_free(r);
        return s;
    }

    // Reads a handle's remaining bytes.
    static std::string read_all(bfs_handle h)
    {
        std::string out;
        char buf[4096];
        uint64_t n;
        // With an item size of 1 the result counts bytes, so a short last read is appended at its
        // true length. The loop starts at the handle's current position and ends at the first read
        // of 0.
        while ((n = bfs_read(buf, 1, sizeof buf, h)) > 0)
            out.append(buf, n);
        return out;
    }
};

// Disks 1, 2 and 3 stand for the working directory, the home directory and /tmp. Other numbers, a
// disk without its "/" and paths that are not on a disk come back unchanged, yet still as a new
// block that the caller frees.
TEST_F(FsPathTest, MakeFilename)
{
    struct {
        const char *path;
        std::string expect;
    } cases[] = {
        {"1:/a/b.txt", cwd + "/a/b.txt"},
        {"1:/", cwd + "/"},
        {"2:/x", home.path + "/x"},
        {"3:/x", "/tmp/x"},
        {"4:/x", "4:/x"},
        {"9:/x", "9:/x"},
        {"0:/x", "0:/x"},
        {"1:", "1:"},
        {"1:x", "1:x"},
        {"abc", "abc"},
        {"", ""},
        {"/abs/path", "/abs/path"},
        {"vfs3:/img/a.png", "vfs3:/img/a.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        char *r = bfs_make_filename(c.path);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), c.expect);
        // The block is exactly as large as the text and its terminator: "/tmp/x" takes 7 bytes.
        EXPECT_EQ(bmem_get_size(r), c.expect.size() + 1);
        EXPECT_STREQ(bmem_get_name(r), "bfs_make_filena"); // tags keep 15 characters
        bmem_free(r);
    }
    EXPECT_EQ(bfs_make_filename(nullptr), nullptr);
    // Both base paths end in "/", which cwd and home.path do not.
    EXPECT_EQ(std::string(bfs_get_work_path()), cwd + "/");
    EXPECT_EQ(std::string(bfs_get_home_path()), home.path + "/");
}

// The base directories are looked up at each call, not kept from the start, so a later chdir or a
// changed HOME takes effect at once.
TEST_F(FsPathTest, DirectoriesAreMadeAgainOnEveryCall)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(chdir("sub"), 0);
    EXPECT_EQ(real("1:/x"), cwd + "/sub/x");
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(real("2:/x"), "/elsewhere/x");
    unsetenv("HOME");
    // Without HOME the base is empty, and disk 2 becomes the root directory.
    EXPECT_EQ(real("2:/x"), "/x");
    EXPECT_STREQ(bfs_get_home_path(), "/");
}

// The start-up test writes file_write_test to the working directory. After a pass the file is gone
// and disk 1 stays on that directory.
TEST_F(FsPathTest, PassedWriteTestLeavesNoFile)
{
    EXPECT_FALSE(test_file_exists(work.file("file_write_test")));
    EXPECT_EQ(real("1:/a/b.txt"), cwd + "/a/b.txt");
}

TEST_F(FsPathTest, FailedWriteTestMakesDiskOneTheHomeDirectory)
{
    // Not even root may create a file in /proc.
    ASSERT_EQ(chdir("/proc"), 0);
    // The write test runs during bfs_init, so the layer must be stopped and started again after
    // the chdir for the new directory to be tried.
    bfs_deinit();
    bfs_init();
    EXPECT_EQ(real("1:/a/b.txt"), home.path + "/a/b.txt");
    EXPECT_EQ(std::string(bfs_get_work_path()), home.path + "/");
    EXPECT_FALSE(test_file_exists(home.file("file_write_test")));

    // A later start in a writable directory uses it again.
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    // The fallback to the home directory lasts only until the next start, which tests the working
    // directory afresh.
    bfs_deinit();
    bfs_init();
    EXPECT_EQ(real("1:/a/b.txt"), cwd + "/a/b.txt");
}

// The limit applies to the base directory itself, however short the rest of the path is. Both ways
// in are tried: making the name gives null and opening gives handle 0.
TEST_F(FsPathTest, TooLongBaseDirectoriesAreRefused)
{
    // With the leading "/" this makes 2101 characters, over the limit of 2047.
    setenv("HOME", ("/" + std::string(2100, 'h')).c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bfs_make_filename("2:/x"), nullptr);
    EXPECT_EQ(bfs_open("2:/x", "wb"), 0);
    // Reading the captured text also ends the capture. This has to happen before the second
    // CaptureStdout below, as only one may run at a time.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);

    // A working directory of more than 2047 characters.
    const std::string part(240, 'd');
    // Nine levels of 241 characters, the "/" included, add 2169, so the limit is passed wherever
    // the test started. Each single name stays below the usual 255 characters for a file name.
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(mkdir(part.c_str(), 0755), 0);
        ASSERT_EQ(chdir(part.c_str()), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(bfs_make_filename("1:/x"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
    // Paths that are not on a disk still pass.
    EXPECT_EQ(real("x"), "x");
}

// The helpers return pointers into their argument, not copies, so the results live only as long as
// the path does.
TEST_F(FsPathTest, FileNameHelpers)
{
    const char *a = "archive.tar.gz";
    // Only the last dot counts: it is at index 11, so the extension "gz" starts at 12. A name
    // without a dot, as below, comes back whole.
    EXPECT_EQ(bfs_get_filename_extension(a), a + 12);
    const char *b = "README";
    EXPECT_EQ(bfs_get_filename_extension(b), b);
    const char *c = "1:/dir/file";
    EXPECT_EQ(bfs_get_filename_without_dir(c), c + 7);
    const char *d = "c:\\x\\y.txt";
    // A backslash separates directories as well as "/" does.
    EXPECT_STREQ(bfs_get_filename_without_dir(d), "y.txt");
    const char *e = "plain";
    EXPECT_EQ(bfs_get_filename_without_dir(e), e);
    const char *f = "dir/";
    EXPECT_STREQ(bfs_get_filename_without_dir(f), "");
}

// ---- TAR archives ----

// One member: a 512-byte header (name, mode, owner, group, size as 11 octal
// digits with leading zeros and a trailing blank) and the data padded to a
// multiple of 512 bytes. The name is copied without its terminator when it
// fills the field.
std::string tar_member(const std::string &name, const std::string &data, const char *size = nullptr)
{
    // Starting from zeros terminates the shorter fields. The checksum field also stays zero, so
    // these archives suit only a reader that does not verify it.
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[108], "0000000", 7);
    std::memcpy(&h[116], "0000000", 7);
    char field[16];
    // For 1000 bytes this gives "00000001750 ": 11 octal digits and the blank, 12 characters, with
    // room in the buffer for the terminator.
    std::snprintf(field, sizeof field, "%011o ", (unsigned)data.size());
    // Twelve bytes are copied whatever the source, so a size passed in must have at least 12
    // characters. It may contradict the data, which the huge-size test uses.
    std::memcpy(&h[124], size ? size : field, 12);
    std::memcpy(&h[136], "00000000000", 11);
    h[156] = '0';
    std::memcpy(&h[257], "ustar", 5);
    std::string padded = data;
    // Rounds up to whole blocks: 700 bytes become 1024, and 0 bytes stay 0, so an empty member is
    // a header alone.
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return h + padded;
}

// Two blocks of zeros, the usual end mark of a TAR archive.
std::string tar_end()
{
    return std::string(1024, '\0');
}

// As 31 is odd, each run of 256 bytes holds every byte value once, NUL and line ends included. Two
// seeds that differ modulo 256 give different bytes at every position, so data taken from the
// wrong member shows.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed) & 0xFF);
    return s;
}

// Where the archive's bytes are kept; each FsTarTest case runs once with either value.
enum archive_kind { ON_DISK, IN_MEMORY };

// Opens the same archive bytes through a disk handle or a memory handle, so that member lookup is
// held to the same results on both.
class FsTarTest : public FsPathTest, public ::testing::WithParamInterface<archive_kind> {
  protected:
    // Opens the bytes as an archive on handle 3, on disk or in memory.
    bfs_handle open_archive(const std::string &bytes)
    {
        // The two empty handles take numbers 1 and 2. The archive then gets 3, which the tests
        // write into their "vfs3:" paths, and the first member opened gets 4.
        pad[0] = bfs_open_in_memory(nullptr, 0);
        pad[1] = bfs_open_in_memory(nullptr, 0);
        bfs_handle h;
        if (GetParam() == ON_DISK) {
            test_write_file(work.file("arch.tar"), bytes);
            h = bfs_open("1:/arch.tar", "rb");
        } else {
            // The memory handle reads this block in place of a file, so it is kept in a field
            // until TearDown has closed the handle.
            block = static_cast<char *>(bmem_new(bytes.size(), "test"));
            std::memcpy(block, bytes.data(), bytes.size());
            h = bfs_open_in_memory(block, bytes.size());
        }
        EXPECT_EQ(h, 3);
        return h;
    }
    // Closes the handles before freeing the block that one of them may still read. Closing every
    // number spares the tests their own closes, so numbers that are not open are passed too.
    void TearDown() override
    {
        for (bfs_handle h = 1; h <= BFS_MAX_HANDLES; h++)
            bfs_close(h);
        bmem_free(block);
        FsPathTest::TearDown();
    }
    bfs_handle pad[2] = {0, 0};
    // Stays null in the on-disk runs.
    char *block = nullptr;
};

// The first member takes 512 bytes of header and 1024 of padded data, so the second header is at
// 1536 and its data at 2048. A reader that skipped only the 700 real bytes would miss it.
TEST_P(FsTarTest, SecondMemberIsFoundAfterTheFirstMembersPaddedData)
{
    const std::string readme = pattern(700, 1);
    const std::string png = pattern(1000, 2);
    // The size field holds 1750 octal with leading zeros and a trailing blank.
    open_archive(tar_member("readme.txt", readme) + tar_member("img/a.png", png, "00000001750 ") +
                 tar_end());

    const bfs_handle m = bfs_open("vfs3:/img/a.png", "rb");
    ASSERT_NE(m, 0);
    EXPECT_EQ(bfs_get_type(m), BFS_MEMORY_FILE);
    // Octal 1750 is 512 + 448 + 40 = 1000; read as decimal it would give 1750.
    EXPECT_EQ(bfs_get_data_size(m), 1000u);
    EXPECT_EQ(bfs_tell(m), 0);
    // The tag shows that bfs_open allocated a block of its own for the member's data.
    EXPECT_STREQ(bmem_get_name(bfs_get_data(m)), "bfs_open");

    // The member's copy outlives the archive.
    bfs_close(3);
    EXPECT_EQ(read_all(m), png);
    EXPECT_EQ(bfs_close(m), 0);
}

// The wanted names differ from the stored one by case, by a missing last letter or by a trailing
// blank; the last two are an absent name and an empty one.
TEST_P(FsTarTest, NamesAreComparedExactly)
{
    open_archive(tar_member("readme.txt", pattern(700, 1)) +
                 tar_member("img/a.png", pattern(1000, 2)) + tar_end());
    const char *missing[] = {"vfs3:/IMG/a.png", "vfs3:/img/a.pn", "vfs3:/img/a.png ",
                             "vfs3:/nothing", "vfs3:/"};
    for (const char *p : missing)
        EXPECT_EQ(bfs_open(p, "rb"), 0) << p;
    // No failed open kept a slot.
    const bfs_handle m = bfs_open("vfs3:/readme.txt", "wb");
    // The pads and the archive hold 1 to 3, so 4 is the next free number. The mode "wb" does not
    // empty the member: its data can still be read.
    EXPECT_EQ(m, 4);
    EXPECT_EQ(read_all(m), pattern(700, 1));
}

// A name of 100 characters leaves no room for a terminator, so the comparison has to stop at the
// end of the field.
TEST_P(FsTarTest, NameFillingThe100ByteField)
{
    const std::string name100(100, 'n');
    open_archive(tar_member(name100, "full") + tar_end());
    const std::string wanted = "vfs3:/" + name100;
    const bfs_handle m = bfs_open(wanted.c_str(), "rb");
    ASSERT_NE(m, 0);
    EXPECT_EQ(read_all(m), "full");
    // The mode field right after the name begins with "0". A comparison that ran on past the 100
    // bytes would accept this longer name.
    EXPECT_EQ(bfs_open((wanted + "0").c_str(), "rb"), 0);
    // The first 99 characters alone must not match either.
    EXPECT_EQ(bfs_open(wanted.substr(0, wanted.size() - 1).c_str(), "rb"), 0);
}

// The empty member has no data block, so the next block follows its header directly. A single
// block of zeros does not end the search: "late" is found behind it.
TEST_P(FsTarTest, EmptyMemberAndMembersAfterZeroBlocks)
{
    open_archive(tar_member("empty", "") + std::string(512, '\0') + tar_member("late", "tail") +
                 tar_end());
    const bfs_handle e = bfs_open("vfs3:/empty", "rb");
    ASSERT_NE(e, 0);
    EXPECT_EQ(bfs_get_data_size(e), 0u);
    EXPECT_EQ(bfs_getc(e), -1);
    const bfs_handle l = bfs_open("vfs3:/late", "rb");
    ASSERT_NE(l, 0);
    EXPECT_EQ(read_all(l), "tail");
}

TEST_P(FsTarTest, MemberCutShortByTheArchiveEndFailsTheOpen)
{
    // The header says 1000 bytes, 600 follow.
    std::string bytes = tar_member("short.bin", std::string(1000, 's'));
    // Keeps the header and 600 of the 1000 data bytes, and drops the padding as well.
    bytes.resize(512 + 600);
    open_archive(tar_member("first", "1") + bytes);
    EXPECT_EQ(bfs_open("vfs3:/short.bin", "rb"), 0);
    const bfs_handle ok = bfs_open("vfs3:/first", "rb");
    // The intact member before it still opens, and number 4 shows that the failed open gave its
    // slot back.
    EXPECT_EQ(ok, 4);
}

// Eleven octal sevens claim 8589934591 bytes, one less than 8 GiB. The size has to be checked
// against the archive before memory is requested.
TEST_P(FsTarTest, HugeSizeFieldFailsWithoutAllocating)
{
    open_archive(tar_member("big", "abc", "77777777777 ") + tar_end());
    // Taken after the archive is open, so its own memory is already counted. The failed open may
    // raise the peak by less than 64 KiB.
    const uint64_t before = bmem_get_peak();
    testing::internal::CaptureStdout();
    EXPECT_EQ(bfs_open("vfs3:/big", "rb"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cut short"), std::string::npos);
    EXPECT_LT(bmem_get_peak(), before + 65536);
}

// The 300 bytes include the whole name field, yet a header that is not complete gives no member,
// even when the name matches.
TEST_P(FsTarTest, HeaderCutShort)
{
    const std::string m = tar_member("half", "data");
    open_archive(m.substr(0, 300));
    EXPECT_EQ(bfs_open("vfs3:/half", "rb"), 0);
    EXPECT_EQ(bfs_open("vfs3:/other", "rb"), 0);
}

// Functions that take a file name accept archive members too, as the source of a copy for
// instance, without the caller opening the member.
TEST_P(FsTarTest, SizeAndCopyOfAMember)
{
    const std::string png = pattern(1000, 2);
    open_archive(tar_member("img/a.png", png) + tar_end());
    EXPECT_EQ(bfs_get_file_size("vfs3:/img/a.png"), 1000u);
    EXPECT_EQ(bfs_copy_file("1:/copy.png", "vfs3:/img/a.png"), 0);
    EXPECT_EQ(test_read_file(work.file("copy.png")), png);
}

INSTANTIATE_TEST_SUITE_P(Archives, FsTarTest, ::testing::Values(ON_DISK, IN_MEMORY),
                         [](const testing::TestParamInfo<archive_kind> &i) {
                             // Names the runs in the test output; only letters, digits and
                             // underscores are fit for this.
                             return std::string(i.param == ON_DISK ? "OnDisk" : "InMemory");
                         });

// A number that is out of range, not open or not a number makes the whole text an ordinary
// relative path. The opens below fail just because no such file exists.
TEST_F(FsPathTest, UnusableArchiveNumbersOpenThePathAsAnOrdinaryFile)
{
    const bfs_handle closed = bfs_open_in_memory(nullptr, 0);
    bfs_close(closed);
    // vfs1 stands for a handle that was open and is closed again; the others never were handles
    // here.
    for (const char *p : {"vfs0:/x", "vfs257:/x", "vfs-3:/x", "vfs1:/x", "vfsabc:/x"})
        EXPECT_EQ(bfs_open(p, "rb"), 0) << p;

    // A real directory named like an archive path is then opened as such.
    ASSERT_EQ(mkdir("vfs9:", 0755), 0);
    test_write_file(work.file("vfs9:/x"), "plain");
    // Handle 9 is not open, so the directory of that name is used, and the type confirms a disk
    // file.
    const bfs_handle h = bfs_open("vfs9:/x", "rb");
    ASSERT_NE(h, 0);
    EXPECT_EQ(bfs_get_type(h), BFS_DISK_FILE);
    EXPECT_EQ(read_all(h), "plain");
    bfs_close(h);
}

// Reads headers written by the tar program itself, so the reader is not measured only against
// tar_member above.
TEST_F(FsPathTest, ArchiveMadeByTar)
{
    if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "tar not installed";
    ASSERT_EQ(mkdir("src", 0755), 0);
    ASSERT_EQ(mkdir("src/sub", 0755), 0);
    const std::string big = pattern(3000, 7);
    test_write_file(work.file("src/hello.txt"), "hello, archive\n");
    test_write_file(work.file("src/sub/data.bin"), big);
    // Packing from inside src keeps that directory out of the member names.
    ASSERT_EQ(std::system("cd src && tar cf ../real.tar hello.txt sub/data.bin"), 0);

    const bfs_handle a = bfs_open("1:/real.tar", "rb");
    ASSERT_NE(a, 0);
    char path[64];
    // No pads are opened here, so the archive's number is put into the path at run time.
    std::snprintf(path, sizeof path, "vfs%d:/%s", a, "sub/data.bin");
    const bfs_handle d = bfs_open(path, "rb");
    ASSERT_NE(d, 0);
    EXPECT_EQ(read_all(d), big);
    std::snprintf(path, sizeof path, "vfs%d:/%s", a, "hello.txt");
    const bfs_handle t = bfs_open(path, "rb");
    ASSERT_NE(t, 0);
    EXPECT_EQ(read_all(t), "hello, archive\n");
    bfs_close(t);
    bfs_close(d);
    bfs_close(a);
}

// ---- whole files ----

TEST_F(FsPathTest, FileSize)
{
    test_write_file(work.file("f1234"), std::string(1234, 'a'));
    test_write_file(work.file("empty"), "");
    EXPECT_EQ(bfs_get_file_size("1:/f1234"), 1234u);
    EXPECT_EQ(bfs_get_file_size(work.file("f1234").c_str()), 1234u);
    EXPECT_EQ(bfs_get_file_size("1:/empty"), 0u);
    // A missing file and a null path give 0 just as an empty file does, so the size alone cannot
    // tell whether a file exists.
    EXPECT_EQ(bfs_get_file_size("1:/missing"), 0u);
    EXPECT_EQ(bfs_get_file_size(nullptr), 0u);
}

// The destination comes first. When the source cannot be opened, no destination file may be left
// behind.
TEST_F(FsPathTest, CopyFile)
{
    const std::string bytes = pattern(200000, 3);
    test_write_file(work.file("src.bin"), bytes);
    EXPECT_EQ(bfs_copy_file("1:/dst.bin", "1:/src.bin"), 0);
    EXPECT_EQ(test_read_file(work.file("dst.bin")), bytes);

    EXPECT_EQ(bfs_copy_file("1:/never.bin", "1:/missing.bin"), -1);
    EXPECT_FALSE(test_file_exists(work.file("never.bin")));
    EXPECT_EQ(bfs_copy_file("1:/no/dir/x.bin", "1:/src.bin"), -1);
    // Both opens closed again.
    EXPECT_EQ(bfs_open_in_memory(nullptr, 0), 1);
    bfs_close(1);
}

// Opening the destination for writing would empty the source before a byte was read, so the copy
// must be refused first. The second call spells the same file differently, so comparing the two
// texts is not enough.
TEST_F(FsPathTest, CopyOntoItselfIsRefusedAndKeepsTheFile)
{
    test_write_file(work.file("same.bin"), "keep me");
    EXPECT_EQ(bfs_copy_file("1:/same.bin", "1:/same.bin"), -1);
    EXPECT_EQ(bfs_copy_file(work.file("same.bin").c_str(), "1:/same.bin"), -1);
    EXPECT_EQ(test_read_file(work.file("same.bin")), "keep me");
}

TEST_F(FsPathTest, CopyToAFullDeviceFails)
{
    // This Linux device opens normally, but each write to it fails for lack of space.
    if (!test_file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A small copy fails when the stream is closed, a large one while
    // writing.
    test_write_file(work.file("small"), "tiny");
    test_write_file(work.file("large"), pattern(200000, 5));
    EXPECT_EQ(bfs_copy_file("/dev/full", "1:/small"), -1);
    EXPECT_EQ(bfs_copy_file("/dev/full", "1:/large"), -1);
}

// The kind of an entry is that of the entry itself: a link to a directory
// is a link, a dangling link still exists.
TEST_F(FsPathTest, EntryKindsDoNotFollowLinks)
{
    test_write_file(work.file("f"), "F");
    ASSERT_EQ(mkdir(work.file("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(work.file("d").c_str(), work.file("ld").c_str()), 0);
    ASSERT_EQ(symlink(work.file("gone").c_str(), work.file("dangling").c_str()), 0);
    const struct {
        const char *path;
        int kind;
    } cases[] = {{"1:/f", BFS_KIND_FILE},      {"1:/d", BFS_KIND_DIRECTORY},
                 {"1:/d/", BFS_KIND_DIRECTORY}, {"1:/ld", BFS_KIND_LINK},
                 {"1:/ld/", BFS_KIND_LINK},     {"1:/dangling", BFS_KIND_LINK},
                 {"1:/gone", BFS_KIND_NONE},    {"/dev/null", BFS_KIND_OTHER},
                 {nullptr, BFS_KIND_NONE}};
    // The trailing "/" in "1:/ld/" would make the system look at the directory behind the link;
    // the answer must still be a link.
    for (const auto &c : cases)
        EXPECT_EQ(bfs_get_kind(c.path), c.kind) << (c.path ? c.path : "null");
}

// Removing a file never takes a directory, and a link goes as a link.
TEST_F(FsPathTest, RemoveFileKeepsDirectoriesAndLinkTargets)
{
    ASSERT_EQ(mkdir(work.file("d").c_str(), 0755), 0);
    test_write_file(work.file("d/inside"), "keep");
    ASSERT_EQ(symlink(work.file("d").c_str(), work.file("ld").c_str()), 0);
    EXPECT_EQ(bfs_remove_file("1:/d"), -1);
    // The link is removed although the "/" points through it, and the file inside its target
    // survives.
    EXPECT_EQ(bfs_remove_file("1:/ld/"), 0);
    EXPECT_EQ(bfs_get_kind("1:/ld"), BFS_KIND_NONE);
    EXPECT_EQ(test_read_file(work.file("d/inside")), "keep");
    test_write_file(work.file("f"), "F");
    EXPECT_EQ(bfs_remove_file("1:/f"), 0);
    EXPECT_FALSE(test_file_exists(work.file("f")));
}

// A directory is no file to copy: no empty copy is left behind.
TEST_F(FsPathTest, CopyOfADirectoryIsRefused)
{
    // On Linux a directory can be opened for reading and only the read fails, by which time an
    // empty destination could already exist.
    ASSERT_EQ(mkdir(work.file("d").c_str(), 0755), 0);
    test_write_file(work.file("d/inside"), "keep");
    EXPECT_EQ(bfs_copy_file("1:/copy", "1:/d"), -1);
    EXPECT_EQ(bfs_get_kind("1:/copy"), BFS_KIND_NONE);
    EXPECT_EQ(test_read_file(work.file("d/inside")), "keep");
}

// Making a directory that exists is an error, and missing parents are not created. A rename may
// move a file into another directory; its old name is then gone, so renaming it again fails.
TEST_F(FsPathTest, RenameAndMkdir)
{
    EXPECT_EQ(bfs_mkdir("1:/d", 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(work.file("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(bfs_mkdir("1:/d", 0755), -1);
    EXPECT_EQ(bfs_mkdir("1:/x/y", 0755), -1);
    EXPECT_EQ(bfs_mkdir(nullptr, 0755), -1);

    test_write_file(work.file("a"), "A");
    EXPECT_EQ(bfs_rename("1:/a", "1:/d/b"), 0);
    EXPECT_EQ(test_read_file(work.file("d/b")), "A");
    EXPECT_FALSE(test_file_exists(work.file("a")));
    EXPECT_EQ(bfs_rename("1:/a", "1:/c"), -1);
    EXPECT_EQ(bfs_rename(nullptr, "1:/c"), -1);
}

TEST_F(FsPathTest, RemoveFilesAndWholeTrees)
{
    test_write_file(work.file("f"), "x");
    EXPECT_EQ(bfs_remove("1:/f"), 0);
    EXPECT_FALSE(test_file_exists(work.file("f")));
    EXPECT_EQ(bfs_remove("1:/f"), -1);
    EXPECT_EQ(bfs_remove(nullptr), -1);

    // Parents come before their children, as each mkdir makes one level.
    for (const char *d : {"t", "t/sub", "t/sub/deeper", "t/empty"})
        ASSERT_EQ(mkdir(work.file(d).c_str(), 0755), 0);
    for (const char *f : {"t/1", "t/sub/2", "t/sub/deeper/3"})
        test_write_file(work.file(f), f);
    // Files, nested directories and an empty one go in a single call, and the trailing "/" does no
    // harm.
    EXPECT_EQ(bfs_remove("1:/t/"), 0);
    EXPECT_FALSE(test_file_exists(work.file("t")));
}

// Covers a link inside a removed tree and links given as the path itself. The target is in the
// home directory, outside the tree, and its file is checked once after all the removals.
TEST_F(FsPathTest, RemoveNeverFollowsALinkToADirectory)
{
    ASSERT_EQ(mkdir(home.file("keep").c_str(), 0755), 0);
    test_write_file(home.file("keep/precious"), "p");
    ASSERT_EQ(mkdir(work.file("t").c_str(), 0755), 0);
    test_write_file(work.file("t/f"), "f");
    ASSERT_EQ(symlink(home.file("keep").c_str(), work.file("t/link").c_str()), 0);
    ASSERT_EQ(symlink(home.file("keep").c_str(), work.file("toplink").c_str()), 0);

    EXPECT_EQ(bfs_remove("1:/t"), 0);
    EXPECT_FALSE(test_file_exists(work.file("t")));
    EXPECT_EQ(bfs_remove("1:/toplink"), 0);
    EXPECT_FALSE(test_file_exists(work.file("toplink")));
    // With a trailing "/" the system would resolve the link; the link goes,
    // what it points at stays.
    ASSERT_EQ(symlink(home.file("keep").c_str(), work.file("slashlink").c_str()), 0);
    EXPECT_EQ(bfs_remove("1:/slashlink/"), 0);
    EXPECT_FALSE(test_file_exists(work.file("slashlink")));
    EXPECT_EQ(test_read_file(home.file("keep/precious")), "p");
}

TEST_F(FsPathTest, RemoveRefusesChildPathsTooLongForItsBuffer)
{
    // Nine levels of 240 characters pass the 2047 characters a child path
    // may have.
    std::string p = work.file("deep");
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    // Nine levels add 9 * 241 = 2169 characters to the start directory, so the limit is passed
    // before the file at the bottom is reached.
    for (int i = 0; i < 9; i++) {
        p += "/" + std::string(240, 'd');
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    }
    test_write_file(p + "/bottom", "b");
    testing::internal::CaptureStdout();
    EXPECT_EQ(bfs_remove("1:/deep"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
    // A path cut to fit the buffer could name some other entry, so the removal reports failure and
    // the deepest file stays.
    EXPECT_TRUE(test_file_exists(p + "/bottom"));
}

} // namespace
