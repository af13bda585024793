// The file and stream built-ins: memory streams over containers, file
// lists, and extended attributes.
#include "lang/builtins/fn_file.h"

#include <cerrno>
#include <sys/xattr.h>

#include "tests/support/builtin_call.h"

namespace {

// Each number is passed next to its handler function in the calls below, so the two have to be
// kept matching by hand.
enum : uint32_t {
    NEW_FLIST = 40,
    REMOVE_FLIST = 41,
    GET_FLIST_NAME = 42,
    GET_FLIST_TYPE = 43,
    FLIST_NEXT = 44,
    FOPEN_MEM = 53,
    FCLOSE = 54,
    FPUTC = 55,
    FWRITE = 57,
    SETXATTR = 65,
};

// A FLOAT below the parameters shows a call without parameters that leaves
// its INT result unwritten.
class FileBuiltinTest : public builtin_call_test {
  protected:
    // GoogleTest constructs the fixture before it calls SetUp, so the setting is already in place
    // by then.
    FileBuiltinTest() { config.checks.below_type = VEL_TYPE_FLOAT; }
};

TEST_F(FileBuiltinTest, MemoryStreamKeepsItsContainerOnTheLiveBlock)
{
    const int32_t c = text("0123456789");
    const int32_t h = call_int(fn_fopen_mem, FOPEN_MEM, {I(c)});
    ASSERT_GT(h, 0);
    EXPECT_EQ(bfs_get_user_data(h), (uint64_t)c);
    const int32_t src = vel_vm_new_container(-1, 3000, 1, VEL_INT8, nullptr, vm);
    vel_vm_clean_container(src, 0, 'z', 0, -1, vm);

    // Writing starts behind the ten digits; from position 0 the first write would cover them.
    ASSERT_EQ(bfs_seek(h, 0, 2), 0);
    // Each write may move the block; after each one the container holds
    // the block the stream writes to and the bytes it has.
    uint64_t expected = 10;
    // The size grows from 10 to 3010, 6010 and so on up to 18010, far past the block that the
    // container began with.
    for (int round = 0; round < 6; round++) {
        ASSERT_EQ(call_int(fn_fwrite, FWRITE, {I(src), I(3000), I(h)}), 3000);
        expected += 3000;
        EXPECT_EQ(get(c)->data, bfs_get_data(h)) << round;
        EXPECT_EQ((uint64_t)get(c)->xsize, expected) << round;
        EXPECT_EQ(get(c)->ysize, 1);
    }
    call(fn_fputc, FPUTC, {I('!'), I(h)});
    EXPECT_EQ(get(c)->data, bfs_get_data(h));
    EXPECT_EQ(call_int(fn_fclose, FCLOSE, {I(h)}), 0);
    const std::string b = bytes(c);
    ASSERT_EQ(b.size(), expected + 1);
    // Ten digits and then the first 'z' show that the first write landed directly behind the old
    // content, with no gap or overlap.
    EXPECT_EQ(b.substr(0, 11), "0123456789z");
    EXPECT_EQ(b.back(), '!');
}

// The container is removed while its stream is open and its number is used again, so a close that
// went by the number alone would hand the stream's ten bytes to the newcomer.
TEST_F(FileBuiltinTest, FcloseGivesTheBlockOnlyToTheContainerItCameFrom)
{
    const int32_t c = text("abcd");
    const int32_t h = call_int(fn_fopen_mem, FOPEN_MEM, {I(c)});
    ASSERT_GT(h, 0);
    vel_vm_remove_container(c, vm);
    // A newcomer of another shape takes the number (and perhaps the freed
    // record's and block's addresses).
    const int32_t n = vel_vm_new_container(c, 2, 1, VEL_INT8, nullptr, vm);
    // Without the same number the checks after the close would prove nothing about mixing up the
    // two containers.
    ASSERT_EQ(n, c);
    std::memcpy(get(n)->data, "xy", 2);
    const void *own = get(n)->data;

    // The stream goes on as an empty memory file of its own.
    const int32_t src = text("0123456789");
    EXPECT_EQ(call_int(fn_fwrite, FWRITE, {I(src), I(10), I(h)}), 10);
    EXPECT_NE(bfs_get_data(h), own);
    EXPECT_EQ(call_int(fn_fclose, FCLOSE, {I(h)}), 0);
    EXPECT_EQ(get(n)->data, own);
    EXPECT_EQ(get(n)->xsize, 2);
    EXPECT_EQ(bytes(n), "xy");
}

// A refusal is the result 0, whereas a stream that opened has a handle above 0.
TEST_F(FileBuiltinTest, FopenMemLendsOnlyDataTheContainerOwns)
{
    static char outside[8] = "static";
    const int32_t s = vel_vm_new_container(-1, 8, 1, VEL_INT8, outside, vm);
    vel_vm_set_container_flags(s, CFLAG_STATIC, vm);
    EXPECT_EQ(call_int(fn_fopen_mem, FOPEN_MEM, {I(s)}), 0);
    const int32_t r = text("record");
    vel_vm_set_container_record_kind(r, VEL_RECORD_MUTEX, vm);
    EXPECT_EQ(call_int(fn_fopen_mem, FOPEN_MEM, {I(r)}), 0);
    // The bytes are plain text that was only labelled a mutex, so the label comes off before the
    // container is released.
    vel_vm_set_container_record_kind(r, VEL_RECORD_NONE, vm);
    vel_vm_remove_container(s, vm);
}

TEST_F(FileBuiltinTest, FileListBuiltinsRefuseOtherContainers)
{
    const int32_t plain = text("not a list at all, but long enough to be mistaken for one");
    // This container has exactly the size of a file list record, so its size cannot give it away
    // and the record kind has to.
    const int32_t mutex = text(std::string(sizeof(vel_vm_flist), 'm'));
    vel_vm_set_container_record_kind(mutex, VEL_RECORD_MUTEX, vm);
    for (int32_t n : {plain, mutex, -1}) {
        EXPECT_EQ(call_int(fn_get_flist_name, GET_FLIST_NAME, {I(n)}), -1) << n;
        EXPECT_EQ(call_int(fn_get_flist_type, GET_FLIST_TYPE, {I(n)}), -1) << n;
        EXPECT_EQ(call_int(fn_flist_next, FLIST_NEXT, {I(n)}), 0) << n;
        call(fn_remove_flist, REMOVE_FLIST, {I(n)});
    }
    // Removing a list gives no result that the loop could check; that both containers still exist
    // shows the calls were refused.
    EXPECT_NE(get(plain), nullptr);
    EXPECT_NE(get(mutex), nullptr);
    vel_vm_set_container_record_kind(mutex, VEL_RECORD_NONE, vm);
}

TEST_F(FileBuiltinTest, FileListLeftOpenIsClosedWithTheVm)
{
    test_write_file(work.file("a.txt"), "a");
    const int32_t l = call_int(fn_new_flist, NEW_FLIST, {I(text("1:/"))});
    ASSERT_GE(l, 0);
    EXPECT_EQ(call_int(fn_get_flist_type, GET_FLIST_TYPE, {I(l)}) >= 0, true);
    // TearDown releases the VM and checks that no block is left.
}

TEST_F(FileBuiltinTest, SetxattrTakesNoMoreThanTheDataHolds)
{
    test_write_file(work.file("x.txt"), "x");
    const int32_t name = text("x.txt");
    const int32_t attr = text(std::string("user.velmoran_test") + '\0');
    const int32_t data = text("12345");
    // The data holds five bytes, so a length of 6 is one too many; the next call tries a negative
    // length.
    EXPECT_EQ(call_int(fn_setxattr, SETXATTR, {I(name), I(attr), I(data), I(6), I(0)}), -1);
    EXPECT_EQ(call_int(fn_setxattr, SETXATTR, {I(name), I(attr), I(data), I(-1), I(0)}), -1);
    char got[16];
    // A negative result means that neither refused call stored the attribute.
    EXPECT_LT(getxattr(work.file("x.txt").c_str(), "user.velmoran_test", got, sizeof got), 0);

    vm->base_path = bmem_strdup((work.path + "/").c_str());
    const int32_t r = call_int(fn_setxattr, SETXATTR, {I(name), I(attr), I(data), I(5), I(0)});
    // errno has to be read before another call can change it. Only these two errors skip the test;
    // any other failure reaches the assertion below.
    if (r != 0 && (errno == ENOTSUP || errno == EPERM))
        GTEST_SKIP() << "the file system keeps no user attributes";
    ASSERT_EQ(r, 0);
    ASSERT_EQ(getxattr(work.file("x.txt").c_str(), "user.velmoran_test", got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "12345");
}

} // namespace
