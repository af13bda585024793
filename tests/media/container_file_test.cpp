// The container file: the exact bytes written, properties of both types and
// animation frames read back, and damaged or unusual files.
#include "engine/base/profile.h"
#include "media/media_io.h"
#include "tests/media/media_fixture.h"

namespace {

std::string chunk(const std::string &name, const std::string &payload)
{
    std::string s = name;
    s.push_back('\0');
    const uint64_t n = payload.size();
    for (int k = 0; k < 8; k++)
        s.push_back((char)(n >> (8 * k)));
    return s + payload;
}

// The head of a file for an INT8 container of x by 1 holding data.
std::string head(const std::string &data, int32_t xsize, int32_t type = VEL_INT8)
{
    return chunk("velmCONT", "") + chunk("floatlen", std::string(1, 4)) +
           chunk("type", std::string(1, (char)type)) + chunk("flags", le32s(0)) +
           chunk("xsize", le32s((uint32_t)xsize)) + chunk("ysize", le32s(1)) + chunk("data", data);
}

std::string int_prop(const std::string &name, int32_t v)
{
    return chunk("P" + name, std::string(1, 0) + le32s((uint32_t)v) + le32s(0));
}

int32_t count_containers(vel_vm *vm)
{
    int32_t n = 0;
    for (int32_t k = 0; k < VEL_MAX_CONTAINERS; k++)
        if (vel_vm_get_container(k, vm)) n++;
    return n;
}

using ContainerFile = MediaTest;

TEST_F(ContainerFile, WritesTheChunksOfATwoPixelContainer)
{
    const int32_t n = make<uint32_t>(2, 1, VEL_INT32, {0x00112233, 0x00445566});
    ASSERT_EQ(save(n, path("a.vc"), FORMAT_VELMCONTAINER), 0);
    const std::string bytes = test_read_file(path("a.vc"));
    EXPECT_EQ(bytes.size(), 194u);
    const std::string expected = chunk("velmCONT", "") + chunk("colorlen", "\x04") +
                                 chunk("intlen", "\x04") + chunk("floatlen", "\x04") +
                                 chunk("type", "\x02") + chunk("flags", le32s(0)) +
                                 chunk("xsize", le32s(2)) + chunk("ysize", le32s(1)) +
                                 chunk("data", le32s(0x00112233) + le32s(0x00445566)) +
                                 chunk("key color", std::string(3, 0)) + chunk("create", "");
    EXPECT_EQ(bytes, expected);

    set_prop(n, "fps", 25);
    ASSERT_EQ(save(n, path("b.vc"), FORMAT_VELMCONTAINER), 0);
    EXPECT_EQ(test_read_file(path("b.vc")), expected + int_prop("fps", 25));
}

TEST_F(ContainerFile, RoundTripKeepsDataPropertiesKeyColourAndFrames)
{
    std::vector<int16_t> v(12);
    for (int k = 0; k < 12; k++)
        v[k] = (int16_t)(k * 300 - 1000);
    const int32_t n = make<int16_t>(4, 3, VEL_INT16, v);
    set_prop(n, "fps", 25);
    set_fprop(n, "gain", 0.5f);
    set_prop(n, "file_format", 99);
    vel_vm_set_container_key_color(n, 0x00A0B0C0, vm);
    // Internal marks of the VM are stored but never taken over.
    get(n)->flags |= CFLAG_SYSTEM | GL_MIN_LINEAR;
    // Three frames, each packed from its own pattern.
    ASSERT_EQ(vel_vm_create_container_hdata(n, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm), 0);
    vel_vm_anim_hdata *a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(n, vm));
    a->frames = bmem_new_array<vel_vm_anim_frame>(3, "test");
    bmem_zero(a->frames);
    a->frames_num = 3;
    std::vector<std::vector<int16_t>> frames;
    for (int f = 0; f < 3; f++) {
        std::vector<int16_t> p(12);
        for (int k = 0; k < 12; k++)
            p[k] = (int16_t)(f * 100 + k);
        frames.push_back(p);
        ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, f, p.data(), VEL_INT16, 4, 3, vm),
                  0);
    }
    ASSERT_EQ(save(n, path("r.vc"), FORMAT_VELMCONTAINER), 0);

    const int32_t m = load(path("r.vc"));
    ASSERT_GE(m, 0);
    EXPECT_EQ(get(m)->type, VEL_INT16);
    EXPECT_EQ(get(m)->xsize, 4);
    EXPECT_EQ(get(m)->ysize, 3);
    EXPECT_EQ(values<int16_t>(m), v);
    EXPECT_EQ(prop(m, "file_format"), FORMAT_VELMCONTAINER);
    EXPECT_EQ(prop(m, "fps"), 25);
    const vel_sym *g = vel_vm_get_container_property(m, "gain", -1, vm);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, VEL_SYM_KIND_FLOAT);
    EXPECT_EQ(g->value.f, 0.5f);
    EXPECT_EQ(get(m)->key, 0x00A0B0C0u);
    EXPECT_EQ(get(m)->flags, CFLAG_KEY);
    ASSERT_EQ(vel_vm_get_container_hdata_frames(m, vm), 3);
    for (int f = 0; f < 3; f++) {
        std::vector<int16_t> out(12);
        ASSERT_EQ(vel_vm_container_hdata_unpack_frame_to_buf(m, f, out.data(), vm), 0);
        EXPECT_EQ(out, frames[f]);
    }
}

TEST_F(ContainerFile, KeyColourIsSwitchedOnOnlyByFlagBitZero)
{
    const std::string key = chunk("key color", "\x01\x02\x03");
    std::string off = head("ab", 2) + key + chunk("create", "");
    const int32_t n = load_bytes(off);
    ASSERT_GE(n, 0);
    EXPECT_EQ(get(n)->key, 0x030201u);
    EXPECT_EQ(get(n)->flags & CFLAG_KEY, 0);
}

TEST_F(ContainerFile, EightByteFloatsBecomeFloat32)
{
    double d = -2.25;
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    std::string payload(1, 1);
    for (int k = 0; k < 8; k++)
        payload.push_back((char)(bits >> (8 * k)));
    std::string file = chunk("velmCONT", "") + chunk("floatlen", std::string(1, 8)) +
                       chunk("type", "\x00") + chunk("xsize", le32s(1)) + chunk("ysize", le32s(1)) +
                       chunk("data", "q") + chunk("create", "") + chunk("Pwide", payload);
    const int32_t n = load_bytes(file);
    ASSERT_GE(n, 0);
    const vel_sym *s = vel_vm_get_container_property(n, "wide", -1, vm);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value.f, -2.25f);
}

TEST_F(ContainerFile, UnusualButReadableFiles)
{
    struct {
        const char *what;
        std::string file;
        std::string data;
        int32_t fps; // -1: no property
    } cases[] = {
        {"ends after create", head("xyz", 3) + chunk("create", ""), "xyz", -1},
        {"unknown chunks between known ones",
         chunk("velmCONT", "") + chunk("future", "12345") + chunk("type", "\x00") +
             chunk("xsize", le32s(2)) + chunk("odd one", "") + chunk("ysize", le32s(1)) +
             chunk("data", "hi") + chunk("data types", "abc") + chunk("create", "") +
             int_prop("fps", 7) + chunk("trailer", std::string(9, 'x')),
         "hi", 7},
        {"property before create has no effect",
         head("ok", 2) + int_prop("fps", 3) + chunk("create", ""), "ok", -1},
        {"damage after create keeps what came before",
         head("ok", 2) + chunk("create", "") + int_prop("fps", 4) + "Pcut\0\x09\x00", "ok", 4},
    };
    for (const auto &c : cases) {
        const int32_t n = load_bytes(c.file);
        ASSERT_GE(n, 0) << c.what;
        EXPECT_EQ(prop(n, "file_format"), FORMAT_VELMCONTAINER) << c.what;
        EXPECT_EQ(std::string(static_cast<char *>(get(n)->data), get(n)->size), c.data) << c.what;
        if (c.fps < 0)
            EXPECT_FALSE(has_prop(n, "fps")) << c.what;
        else
            EXPECT_EQ(prop(n, "fps"), c.fps) << c.what;
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(ContainerFile, UnusableFilesLoadAsRawBytes)
{
    const std::string cases[] = {
        // No create chunk.
        head("abc", 3),
        // A chunk that claims more than the file holds, before create.
        head("abc", 3) + "big" + std::string(1, 0) + le32s(1000) + le32s(0) + "x" +
            chunk("create", ""),
        // A size the VM refuses.
        head("", 0) + chunk("create", ""),
    };
    for (const std::string &file : cases) {
        const int32_t n = load_bytes(file);
        ASSERT_GE(n, 0);
        EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
        EXPECT_EQ(get(n)->xsize, (int32_t)file.size());
        vel_vm_remove_container(n, vm);
    }
}

// A data chunk of the wrong length is never taken as the container's data
// (the container would be read past that block): the file loads as bytes.
// Without any data chunk the container starts cleared.
TEST_F(ContainerFile, DataOfTheWrongLengthIsNotAdopted)
{
    const std::string file = head("ab", 5, VEL_INT32) + chunk("create", "");
    const int32_t n = load_bytes(file);
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
    EXPECT_EQ(get(n)->xsize, (int32_t)file.size());
    EXPECT_NE(log_text().find("Container file loading: data of 2 bytes for 5 x 1 elements"),
              std::string::npos);

    const int32_t m =
        load_bytes(chunk("velmCONT", "") + chunk("type", "\x02") + chunk("xsize", le32s(3)) +
                   chunk("ysize", le32s(1)) + chunk("create", ""));
    ASSERT_GE(m, 0);
    EXPECT_EQ(prop(m, "file_format"), FORMAT_VELMCONTAINER);
    EXPECT_EQ(values<uint32_t>(m), std::vector<uint32_t>(3, 0));
}

// Sizes without data: a file of about a hundred bytes whose sizes claim
// 2 x 620757056 INT16 elements (2.48 GB) is refused before anything is
// allocated, with one line naming the file and the size, and loads as its
// bytes. The profile key raises the limit for a size just above it.
TEST_F(ContainerFile, SizesBeyondTheLoadLimitAreRefusedBeforeAllocating)
{
    const std::string huge = chunk("velmCONT", "") + chunk("type", "\x01") +
                             chunk("xsize", le32s(2)) + chunk("ysize", le32s(620757056)) +
                             chunk("create", "");
    const int32_t n = load_bytes(huge);
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
    EXPECT_EQ(get(n)->xsize, (int32_t)huge.size());
    EXPECT_NE(log_text().find("bytes.bin: 2483028224 bytes is more than the load limit of "
                              "268435456 bytes"),
              std::string::npos)
        << log_text();

    // The profile key sets the limit in MiB: 2 MiB of INT8 pass a limit of
    // 4 and not one of 1.
    const std::string two_mb = chunk("velmCONT", "") + chunk("type", "\x00") +
                               chunk("xsize", le32s(2 << 20)) + chunk("ysize", le32s(1)) +
                               chunk("create", "");
    profile_new(nullptr);
    for (const int32_t limit : {1, 4}) {
        profile_set_int_value("max_load_mb", limit, nullptr);
        const int32_t k = load_bytes(two_mb);
        ASSERT_GE(k, 0);
        EXPECT_EQ(prop(k, "file_format"), limit == 1 ? FORMAT_RAW : FORMAT_VELMCONTAINER);
        if (limit == 4) {
            EXPECT_EQ(get(k)->xsize, 2 << 20);
        }
        vel_vm_remove_container(k, vm);
    }
    profile_close(nullptr);
}

// Only the first create makes a container: a second one would share the
// data block with the first.
TEST_F(ContainerFile, OnlyTheFirstCreateCounts)
{
    const int32_t before = count_containers(vm);
    const int32_t n =
        load_bytes(head("abcd", 4) + chunk("create", "") + chunk("create", "") + int_prop("k", 1));
    ASSERT_GE(n, 0);
    EXPECT_EQ(count_containers(vm), before + 1);
    EXPECT_EQ(prop(n, "k"), 1);
}

TEST_F(ContainerFile, DamagedHiddenDataEndsReadingAndKeepsTheContainer)
{
    // Kind 0 claiming two frames but holding none.
    const std::string hdata = std::string(1, 0) + le32s(2);
    const int32_t n = load_bytes(head("ab", 2) + chunk("create", "") + chunk("hdata", hdata) +
                                 int_prop("after", 1));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_VELMCONTAINER);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 0);
    EXPECT_FALSE(has_prop(n, "after"));
}

TEST(ContainerFileHelpers, NullSafeCompare)
{
    EXPECT_EQ(null_safe_strcmp(nullptr, "a"), 0);
    EXPECT_EQ(null_safe_strcmp("a", nullptr), 0);
    EXPECT_EQ(null_safe_strcmp("data", "data"), 0);
    EXPECT_NE(null_safe_strcmp("data", "dat"), 0);
}

} // namespace
