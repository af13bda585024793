// The registered names of the language: keywords, built-ins, constants and fixed variables.
#include <GL/gl.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <zlib.h>

#include "engine/base/mem.h"
#include "engine/midi/midi.h"
#include "engine/video/video.h"
#include "lang/builtins/builtin_list.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/option_numbers.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/symtab.h"
#include "lang/ops/generator.h"
#include "lang/ops/op_cc.h"
#include "lang/ops/op_cn.h"
#include "lang/ops/sampler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_audio.h"
#include "lang/vm/vm_container.h"
#include "tests/support/test_support.h"

namespace {

// Container numbers the VM record claims for its own containers. They are
// distinct, so a constant that reads the wrong field shows.
constexpr int32_t EVENT_CONTAINER = 17;
constexpr int32_t OS_NAME_CONTAINER = 23;
constexpr int32_t ARCH_NAME_CONTAINER = 29;
constexpr int32_t CURRENT_PATH_CONTAINER = 31;
constexpr int32_t USER_PATH_CONTAINER = 37;
constexpr int32_t TEMP_PATH_CONTAINER = 41;

std::unique_ptr<vel_vm> make_vm_record(int32_t base)
{
    std::unique_ptr<vel_vm> vm(new vel_vm());
    vm->event_container = base + EVENT_CONTAINER;
    vm->os_name_container = base + OS_NAME_CONTAINER;
    vm->arch_name_container = base + ARCH_NAME_CONTAINER;
    vm->current_path_container = base + CURRENT_PATH_CONTAINER;
    vm->user_path_container = base + USER_PATH_CONTAINER;
    vm->temp_path_container = base + TEMP_PATH_CONTAINER;
    return vm;
}

uint32_t hash_of(const char *name)
{
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = h * 31u + *p;
    return h;
}

// The registered name as a compilation into vm sees it, or false.
bool lookup(const char *name, const vel_vm *vm, vel_sym *out)
{
    const vel_registered_name *r = vel_compiler_find_name(name, hash_of(name));
    if (!r) return false;
    out->name = const_cast<char *>(r->name);
    out->kind = r->kind;
    out->value = vel_compiler_name_value(r, vm);
    out->next = nullptr;
    return true;
}

// Every registered name as name -> (kind, value bits), and how many there
// are, a name listed twice counting twice.
std::map<std::string, std::pair<int32_t, int32_t>> contents(const vel_vm *vm, int32_t *count)
{
    std::map<std::string, std::pair<int32_t, int32_t>> out;
    const vel_registered_name *names = vel_compiler_names(count);
    for (int32_t i = 0; i < *count; i++)
        out[names[i].name] = {names[i].kind, vel_compiler_name_value(&names[i], vm).i};
    return out;
}

class NamesTest : public ::testing::Test {
  protected:
    std::unique_ptr<vel_vm> vm = make_vm_record(0);
    vel_sym found = {};

    void SetUp() override { test_base_start(); }
    void TearDown() override { EXPECT_EQ(test_base_stop(), 0); }

    const vel_sym *find(const char *name)
    {
        return lookup(name, vm.get(), &found) ? &found : nullptr;
    }

    // The name is registered with that kind and integer value.
    void expect_name(const char *name, int32_t kind, int32_t value)
    {
        const vel_sym *s = find(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->kind, kind) << name;
        EXPECT_EQ(s->value.i, value) << name;
    }
};

TEST_F(NamesTest, KeywordsHaveTheirKinds)
{
    const struct {
        const char *name;
        int32_t kind;
    } cases[] = {{"while", 4},  {"break", 5},    {"break2", 6},    {"break3", 7},
                 {"break4", 8}, {"breakall", 9}, {"continue", 10}, {"if", 11},
                 {"else", 12},  {"go", 13},      {"goto", 13},     {"ret", 14},
                 {"div", 15},   {"halt", 19},    {"fn", 17},       {"include", 18}};
    for (const auto &c : cases) {
        const vel_sym *s = find(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->kind, c.kind) << c.name;
    }
}

TEST_F(NamesTest, NamesCarryTheirKindAndValue)
{
    const struct {
        const char *name;
        int32_t kind;
        int32_t value;
    } cases[] = {
        // Built-ins at the start, the middle (89 is out of its group) and the end.
        {"new", SYM_BUILTIN, 0},
        {"remove", SYM_BUILTIN, 1},
        {"num_to_str", SYM_BUILTIN, 23},
        {"num2str", SYM_BUILTIN, 23},
        {"str_to_num", SYM_BUILTIN, 24},
        {"str2num", SYM_BUILTIN, 24},
        {"strcat", SYM_BUILTIN, 25},
        {"fbox", SYM_BUILTIN, 88},
        {"velm", SYM_BUILTIN, 89},
        {"triangles3d", SYM_BUILTIN, 90},
        {"set_key_color", SYM_BUILTIN, 92},
        {"exit", SYM_BUILTIN, 220},
        {"set_audio_play_status", SYM_BUILTIN, 226},
        {"get_audio_event", SYM_BUILTIN, 227},
        // Integer constants, at least one from each family.
        {"FOPEN_MAX", SYM_INT, 253},
        {"EOF", SYM_INT, -1},
        {"STDIN", SYM_INT, 256},
        {"Z_DEFAULT_COMPRESSION", SYM_INT, -1},
        {"Z_BEST_COMPRESSION", SYM_INT, 9},
        {"GL_NO_ALPHA", SYM_INT, 256},
        {"CFLAG_INTERP", SYM_INT, 1024},
        {"RESIZE_UNSIGNED_INTERP2", SYM_INT, 34},
        {"RESIZE_COLOR_INTERP2", SYM_INT, 18},
        {"ORANGE", SYM_INT, 0x1080FF},
        {"WHITE", SYM_INT, 16777215},
        {"SNEG", SYM_INT, 16777215},
        {"RED", SYM_INT, 255},
        {"BLUE", SYM_INT, 16711680},
        {"RIGHT", SYM_INT, 8},
        {"EFF_VBLUR", SYM_INT, 6},
        {"EFF_HBLUR", SYM_INT, 5},
        {"VIDEO_FOCUS_MODE_INFINITY", SYM_INT, 3},
        {"GL_LINE_STRIP", SYM_INT, 3},
        {"GL_SRC_ALPHA", SYM_INT, 770},
        {"GL_SRC_ALPHA_SATURATE", SYM_INT, 776},
        {"FORMAT_VELMCONTAINER", SYM_INT, 6},
        {"JPEG_H2V2", SYM_INT, 384},
        {"MIDI_NO_DEVICE", SYM_INT, 4},
        {"QA_CLOSE_VM", SYM_INT, 1},
        {"EVT_UNICODE", SYM_INT, 8},
        {"EVT_QUIT", SYM_INT, 10},
        {"EVT_FLAG_MODS", SYM_INT, 31},
        {"EVT_FLAGS_NUM", SYM_INT, 7},
        {"KEY_MOUSE_SCROLLDOWN", SYM_INT, 16},
        {"KEY_F1", SYM_INT, 128},
        {"KEY_UNKNOWN", SYM_INT, 157},
        {"SMP_INFO_SIZE", SYM_INT, 13},
        {"SMP_FLAG_REVERSE", SYM_INT, 16},
        {"CCONV_WIN64", SYM_INT, 4},
        {"INT_MAX", SYM_INT, 2147483647},
        {"PIXEL", SYM_INT, 2},
        {"INT", SYM_INT, 2},
        {"FLOAT", SYM_INT, 4},
        {"VELMORAN_VERSION", SYM_INT, 0x03050000},
        {"GL_SCREEN", SYM_INT, -2},
        {"GL_ZBUF", SYM_INT, -3},
        {"OP_MIN", SYM_INT, 0},
        {"OP_MAXMOD", SYM_INT, 2},
        {"OP_MAXABS", SYM_INT, 2},
        {"OP_SUM", SYM_INT, 3},
        {"OP_ADD", SYM_INT, 16},
        {"OP_COPY", SYM_INT, 36},
        {"OP_COMPARE", SYM_INT, 41},
        {"OP_MUL_DIV", SYM_INT, 42},
        {"OP_SIN", SYM_INT, 44},
        {"OP_RAND", SYM_INT, 46},
        // The fixed variables are globals 128 to 132.
        {"WINDOW_XSIZE", SYM_VAR, 128},
        {"WINDOW_YSIZE", SYM_VAR, 129},
        {"FPS", SYM_VAR, 130},
        {"PPI", SYM_VAR, 131},
        {"UI_SCALE", SYM_VAR, 132},
    };
    for (const auto &c : cases)
        expect_name(c.name, c.kind, c.value);
}

// The constants whose numbers other modules define carry those numbers, so a
// number changed where it is defined changes what programs see with it (the
// key codes are checked beside the window manager's in their own test).
TEST_F(NamesTest, ConstantsCarryTheNumbersWhereTheyAreDefined)
{
    const struct {
        const char *name;
        int32_t value;
    } cases[] = {
        {"Z_BEST_SPEED", Z_BEST_SPEED},
        {"Z_DEFAULT_COMPRESSION", Z_DEFAULT_COMPRESSION},
        {"VIDEO_PROP_FRAME_WIDTH", BVIDEO_PROP_WIDTH},
        {"VIDEO_PROP_FPS", BVIDEO_PROP_FPS},
        {"GL_TRIANGLE_FAN", GL_TRIANGLE_FAN},
        {"GL_ONE_MINUS_DST_ALPHA", GL_ONE_MINUS_DST_ALPHA},
        {"AUDIO_FLAG_INTERP2", AUDIO_FLAG_INTERP2},
        {"MIDI_PORT_WRITE", MIDI_PORT_WRITE},
        {"SMP_LOOP_LEN", SMP_LOOP_LEN},
        {"SMP_FLAG_PINGPONG", SMP_FLAG_PINGPONG},
        {"CCONV_STDCALL", CCONV_STDCALL},
        {"OP_MAXABS", VEL_OP_MAXABS},
        {"OP_MUL_RSHIFT15", VEL_OP_MUL_RSHIFT15},
        {"OP_EXCHANGE", VEL_OP_EXCHANGE},
        {"OP_SIN8", VEL_OP_SIN8},
    };
    for (const auto &c : cases)
        expect_name(c.name, SYM_INT, c.value);
}

TEST_F(NamesTest, EveryEntryOfTheBuiltinListIsRegisteredWithItsNumber)
{
    const struct {
        const char *name;
        int32_t number;
    } list[] = {
#define ENTRY(number, name, failure, handler) {#name, number},
        VEL_BUILTIN_LIST(ENTRY)
#undef ENTRY
#define ALIAS(number, name) {#name, number},
            VEL_BUILTIN_ALIAS_LIST(ALIAS)
#undef ALIAS
    };
    for (const auto &b : list)
        expect_name(b.name, SYM_BUILTIN, b.number);
}

TEST_F(NamesTest, FloatConstantsAreTheMathematicalConstantsAsFloats)
{
    const double pi = std::acos(-1.0);
    const struct {
        const char *name;
        float value;
    } cases[] = {{"M_E", (float)std::exp(1.0)},
                 {"M_LOG2E", (float)(1.0 / std::log(2.0))},
                 {"M_LOG10E", (float)(1.0 / std::log(10.0))},
                 {"M_LN2", (float)std::log(2.0)},
                 {"M_LN10", (float)std::log(10.0)},
                 {"M_PI", (float)pi},
                 {"M_2_SQRTPI", (float)(2.0 / std::sqrt(pi))},
                 {"M_SQRT2", (float)std::sqrt(2.0)},
                 {"M_SQRT1_2", (float)std::sqrt(0.5)}};
    for (const auto &c : cases) {
        const vel_sym *s = find(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->kind, SYM_FLOAT) << c.name;
        EXPECT_EQ(s->value.f, c.value) << c.name;
    }
    EXPECT_EQ(find("M_PI")->value.f, 3.1415927f);
}

TEST_F(NamesTest, ContainerConstantsCarryTheNumbersOfTheVmBeingCompiled)
{
    const struct {
        const char *name;
        int32_t value;
    } cases[] = {{"EVT", EVENT_CONTAINER},           {"OS_NAME", OS_NAME_CONTAINER},
                 {"ARCH_NAME", ARCH_NAME_CONTAINER}, {"CURRENT_PATH", CURRENT_PATH_CONTAINER},
                 {"USER_PATH", USER_PATH_CONTAINER}, {"TEMP_PATH", TEMP_PATH_CONTAINER}};

    // A compilation into another VM sees that VM's numbers.
    std::unique_ptr<vel_vm> other = make_vm_record(1000);

    for (const auto &c : cases) {
        const vel_sym *s = find(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->kind, SYM_INT) << c.name;
        EXPECT_EQ(s->value.i, c.value) << c.name;
        vel_sym o;
        ASSERT_TRUE(lookup(c.name, other.get(), &o)) << c.name;
        EXPECT_EQ(o.value.i, 1000 + c.value) << c.name;
    }
}

TEST_F(NamesTest, WithoutVmTheContainerConstantsNameNoContainer)
{
    vel_sym s;
    for (const char *name :
         {"EVT", "OS_NAME", "ARCH_NAME", "CURRENT_PATH", "USER_PATH", "TEMP_PATH"}) {
        ASSERT_TRUE(lookup(name, nullptr, &s)) << name;
        EXPECT_EQ(s.value.i, -1) << name;
    }
    ASSERT_TRUE(lookup("VELMORAN_VERSION", nullptr, &s));
    EXPECT_EQ(s.value.i, 0x03050000);
}

// Each family holds as many distinct names as its list: a name listed twice
// (which the build also refuses) or one missing from a table shows up as a
// difference here.
TEST_F(NamesTest, EveryListedNameIsRegisteredOnceUnderItsFamily)
{
    constexpr int keywords = 16;
    constexpr int builtins = VEL_BUILTINS_NUM + 2; // num2str and str2num besides
    constexpr int int_family_sizes[] = {8,  4, 7,  6,  11, 4, 8,  10, 18,
                                        14, 7, 27, 38, 18, 5, 13, 9,  48};
    int integers = 0;
    for (int n : int_family_sizes)
        integers += n;
    constexpr int floats = 9;
    constexpr int fixed = 5;
    ASSERT_EQ(integers, 255);

    std::map<int32_t, int> per_kind;
    int32_t count = 0;
    const auto all = contents(vm.get(), &count);
    EXPECT_EQ((size_t)count, all.size()) << "names registered twice";
    for (const auto &e : all)
        per_kind[e.second.first]++;
    int keyword_names = 0;
    for (int32_t kind = SYM_WHILE; kind <= SYM_HALT; kind++)
        if (kind != SYM_BUILTIN) keyword_names += per_kind[kind];

    EXPECT_EQ(keyword_names, keywords);
    EXPECT_EQ(per_kind[SYM_BUILTIN], builtins);
    EXPECT_EQ(per_kind[SYM_INT], integers);
    EXPECT_EQ(per_kind[SYM_FLOAT], floats);
    EXPECT_EQ(per_kind[SYM_VAR], fixed);
    EXPECT_EQ(per_kind[SYM_LOCAL], 0);
    EXPECT_EQ((int)all.size(), keywords + builtins + integers + floats + fixed);

    // Every built-in number has a name; only 23 and 24 have two.
    std::map<int32_t, int> names_per_number;
    for (const auto &e : all)
        if (e.second.first == SYM_BUILTIN) names_per_number[e.second.second]++;
    ASSERT_EQ((int)names_per_number.size(), VEL_BUILTINS_NUM);
    for (int32_t n = 0; n < VEL_BUILTINS_NUM; n++)
        EXPECT_EQ(names_per_number[n], n == 23 || n == 24 ? 2 : 1) << n;
}

TEST_F(NamesTest, NamesAreCaseSensitive)
{
    for (const char *name :
         {"While", "WHILE", "Goto", "Break", "New", "VELM", "evt", "m_pi", "Red", "window_xsize"})
        EXPECT_EQ(find(name), nullptr) << name;
    EXPECT_NE(find("while"), nullptr);
    EXPECT_NE(find("RED"), nullptr);
}

// The names stand in registration order (the keywords first, the fixed
// variables last), and the index finds each at its own entry and nothing
// for names it does not hold, also those that share a slot with one.
TEST_F(NamesTest, TheIndexFindsEveryNameAtItsEntry)
{
    int32_t count = 0;
    const vel_registered_name *names = vel_compiler_names(&count);
    ASSERT_EQ(count, 515);
    EXPECT_STREQ(names[0].name, "while");
    EXPECT_STREQ(names[16].name, "new");
    EXPECT_STREQ(names[count - 1].name, "UI_SCALE");
    for (int32_t i = 0; i < count; i++)
        ASSERT_EQ(vel_compiler_find_name(names[i].name, hash_of(names[i].name)), &names[i])
            << names[i].name;
    for (const char *name : {"", "x", "whilee", "whil", "REDD", "new_", "M_PI2", "EVT "})
        EXPECT_EQ(vel_compiler_find_name(name, hash_of(name)), nullptr) << name;
    // A name with the very hash of a registered one, so the same slot: one
    // letter of "while" up by one and the next down by 31.
    EXPECT_EQ(hash_of("whjMe"), hash_of("while"));
    EXPECT_EQ(vel_compiler_find_name("whjMe", hash_of("whjMe")), nullptr);
    EXPECT_EQ(vel_compiler_find_name(nullptr, 0), nullptr);
}

// A VM set up as the compiler sets it up before it registers the names: the
// constants name the containers that really exist in it.
class NamesInVmTest : public file_layer_test {
  protected:
    vel_vm vm;

    void SetUp() override
    {
        file_layer_test::SetUp();
        ASSERT_EQ(vel_vm_init(&vm), 0);
        vm.event_container = vel_vm_new_container(-1, 16, 1, VEL_INT32, nullptr, &vm);
        vel_vm_set_systeminfo_containers(&vm);
    }
    void TearDown() override
    {
        EXPECT_EQ(vel_vm_deinit(&vm), 0);
        file_layer_test::TearDown();
    }
};

TEST_F(NamesInVmTest, ContainerConstantsNameTheContainersMadeAtSetUp)
{
    const struct {
        const char *name;
        int32_t number;
    } cases[] = {{"EVT", vm.event_container},           {"OS_NAME", vm.os_name_container},
                 {"ARCH_NAME", vm.arch_name_container}, {"CURRENT_PATH", vm.current_path_container},
                 {"USER_PATH", vm.user_path_container}, {"TEMP_PATH", vm.temp_path_container}};
    std::map<int32_t, std::string> seen;
    for (const auto &c : cases) {
        vel_sym s;
        ASSERT_TRUE(lookup(c.name, &vm, &s)) << c.name;
        EXPECT_EQ(s.kind, SYM_INT) << c.name;
        EXPECT_EQ(s.value.i, c.number) << c.name;
        EXPECT_NE(vel_vm_get_container(s.value.i, &vm), nullptr) << c.name;
        EXPECT_TRUE(seen.emplace(s.value.i, c.name).second)
            << c.name << " shares its container with " << seen[s.value.i];
    }
}

} // namespace
