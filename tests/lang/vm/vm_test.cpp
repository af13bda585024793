// The VM record: initial state, release, variable arrays, program paths,
// system-information containers, native-record closers and hidden data.
#include "lang/vm/vm.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_convert.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_resize.h"
#include "tests/support/test_support.h"

namespace {

// A VM over a fresh file layer, with the engine log in the working
// directory so that a test can read what reached it. Teardown releases the
// VM (unless the test did) and checks that no engine block is left.
class VmTest : public file_layer_test {
protected:
    vel_vm vm;
    bool live = false;
    std::string log_path;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("engine_log.txt"));
        ASSERT_EQ(vel_vm_init(&vm), 0);
        live = true;
    }
    void TearDown() override
    {
        if (live) {
            EXPECT_EQ(vel_vm_deinit(&vm), 0);
        }
        file_layer_test::TearDown();
    }
    void release()
    {
        ASSERT_EQ(vel_vm_deinit(&vm), 0);
        live = false;
    }
    std::string engine_log() const { return test_read_file(log_path); }
    std::string take(char *s)
    {
        std::string r = s ? s : "<null>";
        bmem_free(s);
        return r;
    }
    // A container's optional record, as the container store makes it.
    vel_vm_container_opt *opt_of(int32_t n)
    {
        vel_vm_container *c = vel_vm_get_container(n, &vm);
        if (!c->opt) {
            c->opt = static_cast<vel_vm_container_opt *>(bmem_new(sizeof(vel_vm_container_opt), "t"));
            std::memset(c->opt, 0, sizeof(vel_vm_container_opt));
        }
        return c->opt;
    }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST_F(VmTest, FreshVmHasItsInitialState)
{
    EXPECT_EQ(vm.running, 1);
    EXPECT_EQ(vm.transp, 255);
    EXPECT_EQ(vm.zbuf, -1);
    EXPECT_EQ(vm.gl_callback, -1);
    EXPECT_EQ(vm.audio_callback, -1);
    EXPECT_EQ(vm.quit_action, QA_CLOSE_VM);
    EXPECT_EQ(vm.event_container, -1);
    for (int32_t n : {vm.current_path_container, vm.user_path_container, vm.temp_path_container,
                      vm.os_name_container, vm.arch_name_container})
        EXPECT_EQ(n, -1);
    for (int32_t n : {vm.audio_channels_container, vm.audio_input_channels_container,
                      vm.audio_channel_views[0], vm.audio_channel_views[1],
                      vm.audio_input_channel_views[0], vm.audio_input_channel_views[1]})
        EXPECT_EQ(n, -1);
    EXPECT_EQ(vm.screen, 0);
    EXPECT_EQ(vm.screen_ptr, nullptr);
    EXPECT_EQ(vm.t_enable, 0);
    EXPECT_EQ(vm.t_matrix_sp, 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(vm.t_matrix[0][i], i % 5 == 0 ? 1.0f : 0.0f) << i;

    // An empty log: nothing in the ring, and the previous message is "".
    ASSERT_NE(vm.log_buffer, nullptr);
    EXPECT_EQ(bmem_get_size(vm.log_buffer), (uint64_t)VEL_LOG_SIZE);
    EXPECT_EQ(vm.log_filled, 0u);
    EXPECT_EQ(vm.log_pos, 0u);
    ASSERT_NE(vm.log_prev_msg, nullptr);
    EXPECT_STREQ(vm.log_prev_msg, "");
    EXPECT_EQ(take(vel_vm_get_log_text(&vm)), "");

    ASSERT_NE(vm.containers, nullptr);
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++) ASSERT_EQ(vm.containers[n], nullptr) << n;
    for (int n = 0; n < VEL_THREADS; n++) EXPECT_EQ(vm.threads[n], nullptr);
}

TEST_F(VmTest, DeinitOfNullIsRefused)
{
    EXPECT_EQ(vel_vm_deinit(nullptr), 2);
}

// Release frees everything the VM owns; the fixture's leak check at the end
// sees every block made here.
TEST_F(VmTest, DeinitFreesEverythingTheVmOwns)
{
    vm.vars_num = 140;
    vel_vm_resize_variables(&vm);
    ASSERT_NE(vel_vm_get_variable_name(&vm, 'x'), nullptr);
    vm.var_names[135] = bmem_strdup(".prop");
    vm.base_path = bmem_strdup("1:/prog/");
    vm.code = static_cast<uint32_t *>(bmem_new(64, "t"));
    vm.code_size = vm.code_pos = 16;
    vm.draw_text_buf1 = bmem_new(10, "t");
    vm.effector_buf3 = bmem_new(10, "t");
    for (int i = 0; i < 3; i++) ASSERT_GE(vel_vm_new_container(-1, 8, 8, VEL_INT32, nullptr, &vm), 0);
    vel_vm_set_systeminfo_containers(&vm);
    vel_vm_logf(&vm, "a message %d\n", 1);

    release();
    EXPECT_EQ(vm.running, 0);
    EXPECT_EQ(vm.containers, nullptr);
    EXPECT_EQ(vm.log_buffer, nullptr);
    EXPECT_EQ(vm.log_prev_msg, nullptr);
    EXPECT_EQ(vm.var_values, nullptr);
    EXPECT_EQ(vm.var_names, nullptr);
    EXPECT_EQ(vm.vars_num, 0u);
    EXPECT_EQ(vm.code, nullptr);
    EXPECT_EQ(vm.code_size, 0u);
    EXPECT_EQ(vm.code_pos, 0u);
    EXPECT_EQ(vm.base_path, nullptr);
}

// Containers are removed after the ring is gone, so the messages of their
// removal still reach the engine log.
TEST_F(VmTest, MessagesDuringReleaseReachTheEngineLog)
{
    vm.mem_debug = 1;
    ASSERT_EQ(vel_vm_new_container(-1, 4, 2, VEL_INT16, nullptr, &vm), 0);
    release();
    EXPECT_NE(engine_log().find("Container removed: 0; size:8; type:1;\n"), std::string::npos);
}

TEST_F(VmTest, VariableNamesAreMadeForOneLetterVariablesOnly)
{
    EXPECT_EQ(vel_vm_get_variable_name(&vm, 65), nullptr);  // no names array yet
    vm.vars_num = 250;
    vel_vm_resize_variables(&vm);
    const char *a = vel_vm_get_variable_name(&vm, 65);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "A");
    EXPECT_EQ(vm.var_names[65], a);
    EXPECT_EQ(vel_vm_get_variable_name(&vm, 65), a);  // stored, not made again
    EXPECT_EQ(bmem_get_size(a), 2u);
    EXPECT_EQ(vel_vm_get_variable_name(&vm, 200), nullptr);
    EXPECT_EQ(vm.var_names[200], nullptr);
    EXPECT_EQ(vel_vm_get_variable_name(&vm, 250), nullptr);  // not below vars_num
    vm.var_names[200] = bmem_strdup(".size");
    EXPECT_STREQ(vel_vm_get_variable_name(&vm, 200), ".size");
}

TEST_F(VmTest, VariableArraysGrowBySixtyFourPastTheCount)
{
    vm.vars_num = 133;
    vel_vm_resize_variables(&vm);
    ASSERT_EQ(bmem_get_size(vm.var_values), 133 * sizeof(vel_vm_value));
    EXPECT_EQ(bmem_get_size(vm.var_types), 133u);
    EXPECT_EQ(bmem_get_size(vm.var_names), 133 * sizeof(char *));
    for (size_t i = 0; i < 133; i++) {
        ASSERT_EQ(vm.var_values[i].raw, 0) << i;
        ASSERT_EQ(vm.var_types[i], 0) << i;
        ASSERT_EQ(vm.var_names[i], nullptr) << i;
        vm.var_values[i].raw = (int64_t)i + 1;
        vm.var_types[i] = 1;
    }

    vm.vars_num = 134;
    vel_vm_resize_variables(&vm);
    ASSERT_EQ(bmem_get_size(vm.var_values), 198 * sizeof(vel_vm_value));
    ASSERT_EQ(bmem_get_size(vm.var_types), 198u);
    ASSERT_EQ(bmem_get_size(vm.var_names), 198 * sizeof(char *));
    for (size_t i = 0; i < 133; i++) {
        ASSERT_EQ(vm.var_values[i].raw, (int64_t)i + 1) << i;
        ASSERT_EQ(vm.var_types[i], 1) << i;
    }
    for (size_t i = 133; i < 198; i++) {
        ASSERT_EQ(vm.var_values[i].raw, 0) << i;
        ASSERT_EQ(vm.var_types[i], 0) << i;
        ASSERT_EQ(vm.var_names[i], nullptr) << i;
    }

    const vel_vm_value *values = vm.var_values;
    vm.vars_num = 150;
    vel_vm_resize_variables(&vm);
    EXPECT_EQ(vm.var_values, values);
    EXPECT_EQ(bmem_get_size(vm.var_values), 198 * sizeof(vel_vm_value));
}

struct compose_case {
    int32_t disk0;
    const char *base;
    const char *name;
    const char *expected;
};

TEST_F(VmTest, ComposeFullPath)
{
    const compose_case cases[] = {
        {3, nullptr, "0:/img.png", "vfs3:/img.png"},
        {3, "1:/prog", "0:/img.png", "vfs3:/img.png"},
        {0, nullptr, "0:/img.png", "0:/img.png"},
        {0, "1:/prog", "0:/img.png", "0:/img.png"},
        {0, "1:/prog", "a.png", "1:/prog/a.png"},
        {0, "1:/prog/", "a.png", "1:/prog/a.png"},
        {3, "1:/prog", "0:/", "0:/"},  // no member name: not an archive path
        {0, "1:/prog", "/abs/a.png", "/abs/a.png"},
        {0, "1:/prog", "2:/a.png", "2:/a.png"},
        {0, "1:/prog", "ab", "1:/prog/ab"},
        {0, "1:/prog", "a", "1:/prog/a"},
        {0, "1:/prog", "/", "1:/prog//"},  // one character skips the absolute test
        {0, "1:/prog", "", "1:/prog/"},
        {0, "", "a.png", "a.png"},
        {0, nullptr, "a.png", "a.png"},
        {0, nullptr, "", ""},
        {12345, nullptr, "0:/dir/long member name.txt", "vfs12345:/dir/long member name.txt"},
    };
    for (const compose_case &c : cases) {
        vm.disk0 = c.disk0;
        char *s = vel_compose_full_path(c.base, c.name, &vm);
        ASSERT_NE(s, nullptr) << c.name;
        // Every result is a block of exactly its text.
        EXPECT_EQ(bmem_get_size(s), std::strlen(s) + 1) << c.name;
        EXPECT_EQ(take(s), c.expected) << "base " << (c.base ? c.base : "null") << " name '"
                                       << c.name << "' disk0 " << c.disk0;
    }
    vm.disk0 = 0;
    // Without a VM there is no disk 0.
    EXPECT_EQ(take(vel_compose_full_path(nullptr, "0:/img.png", nullptr)), "0:/img.png");
    EXPECT_EQ(vel_compose_full_path("1:/", nullptr, &vm), nullptr);
}

TEST_F(VmTest, BasePathIsTheDirectoryWithItsSlash)
{
    const std::pair<const char *, const char *> cases[] = {
        {"dir/prog.txt", "dir/"}, {"prog.txt", ""}, {"/prog.txt", ""},  {"1:/a/b/c.txt", "1:/a/b/"},
        {"a/", "a/"},             {"", ""},         {"/", ""},          {"ab", ""},
        {"a/b", "a/"},            {"//", "//"},     {"abc", ""},
    };
    for (const auto &c : cases) {
        char *s = vel_get_base_path(c.first);
        ASSERT_NE(s, nullptr) << c.first;
        EXPECT_EQ(bmem_get_size(s), std::strlen(s) + 1) << c.first;
        EXPECT_EQ(take(s), c.second) << "'" << c.first << "'";
    }
    EXPECT_EQ(take(vel_get_base_path(nullptr)), "");
}

std::string container_text(int32_t n, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(n, vm);
    if (!c || !c->data) return "<none>";
    return std::string(static_cast<const char *>(c->data), (size_t)c->size);
}

std::string real_path(const char *path)
{
    char *r = bfs_make_filename(path);
    std::string s = r ? r : "";
    bmem_free(r);
    return s;
}

TEST_F(VmTest, SystemInfoContainersHoldTheirTextsAndAreRefreshed)
{
    vm.base_path = bmem_strdup("1:/prog/");
    vel_vm_set_systeminfo_containers(&vm);

    const std::pair<int32_t, std::string> expected[] = {
        {vm.os_name_container, "linux"},
        {vm.arch_name_container, "x86_64"},
        {vm.current_path_container, real_path("1:/prog/")},
        {vm.user_path_container, real_path(bfs_get_home_path())},
        {vm.temp_path_container, real_path(bfs_get_temp_path())},
    };
    EXPECT_EQ(expected[2].second, cwd + "/prog/");
    for (const auto &e : expected) {
        vel_vm_container *c = vel_vm_get_container(e.first, &vm);
        ASSERT_NE(c, nullptr) << e.second;
        EXPECT_EQ(c->type, VEL_INT8);
        EXPECT_EQ(c->ysize, 1);
        EXPECT_EQ(c->xsize, (int32_t)e.second.size()) << e.second;
        EXPECT_TRUE(c->flags & CFLAG_SYSTEM);
        EXPECT_EQ(container_text(e.first, &vm), e.second);
    }

    // A second call refreshes the same numbers; an empty path becomes one
    // zero element.
    const int32_t current = vm.current_path_container;
    const int32_t os = vm.os_name_container;
    bmem_free(vm.base_path);
    vm.base_path = nullptr;
    vel_vm_set_systeminfo_containers(&vm);
    EXPECT_EQ(vm.current_path_container, current);
    EXPECT_EQ(vm.os_name_container, os);
    EXPECT_EQ(container_text(current, &vm), std::string(1, '\0'));
    EXPECT_TRUE(vel_vm_get_container(current, &vm)->flags & CFLAG_SYSTEM);
    EXPECT_EQ(container_text(os, &vm), "linux");

    vm.base_path = bmem_strdup("1:/other/dir/");
    vel_vm_set_systeminfo_containers(&vm);
    EXPECT_EQ(vm.current_path_container, current);
    EXPECT_EQ(container_text(current, &vm), cwd + "/other/dir/");
}

// What a closer saw when it was called.
struct closer_call {
    void *record;
    int32_t container;
    bool vm_whole;  // ring, container table and thread slot still there
};
std::vector<closer_call> g_calls;

void recording_closer(void *record, int32_t container, vel_vm *vm)
{
    const bool whole = vm->log_buffer && vm->containers && vm->containers[container] &&
                       vm->threads[0] && vm->threads[0]->active;
    g_calls.push_back({record, container, whole});
}

TEST_F(VmTest, DeinitClosesNativeRecordsBeforeAnythingIsReleased)
{
    g_calls.clear();
    vel_vm_set_record_closer(VEL_RECORD_VIDEO, recording_closer);
    vel_vm_set_record_closer(VEL_RECORD_KINDS, recording_closer);  // refused
    vel_vm_set_record_closer(VEL_RECORD_NONE, recording_closer);   // refused

    // A claimed slot that runs on no engine thread of its own, as a
    // callback slot is between runs.
    vm.threads[0] = static_cast<vel_vm_thread *>(bmem_new(sizeof(vel_vm_thread), "t"));
    std::memset(vm.threads[0], 0, sizeof(vel_vm_thread));
    vm.threads[0]->active = 1;

    const int32_t plain = vel_vm_new_container(-1, 64, 1, VEL_INT8, nullptr, &vm);
    const int32_t video1 = vel_vm_new_container(-1, 64, 1, VEL_INT8, nullptr, &vm);
    const int32_t midi = vel_vm_new_container(-1, 64, 1, VEL_INT8, nullptr, &vm);
    const int32_t video2 = vel_vm_new_container(-1, 64, 1, VEL_INT8, nullptr, &vm);
    ASSERT_GE(plain, 0);
    vel_vm_set_container_record_kind(video1, VEL_RECORD_VIDEO, &vm);
    vel_vm_set_container_record_kind(midi, VEL_RECORD_MIDI_CLIENT, &vm);  // no closer
    vel_vm_set_container_record_kind(video2, VEL_RECORD_VIDEO, &vm);
    void *r1 = vel_vm_get_container_data(video1, &vm);
    void *r2 = vel_vm_get_container_data(video2, &vm);

    release();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].record, r1);
    EXPECT_EQ(g_calls[0].container, video1);
    EXPECT_TRUE(g_calls[0].vm_whole);
    EXPECT_EQ(g_calls[1].record, r2);
    EXPECT_EQ(g_calls[1].container, video2);
    EXPECT_TRUE(g_calls[1].vm_whole);
    vel_vm_set_record_closer(VEL_RECORD_VIDEO, nullptr);
}

// A VM record used, released and initialised again starts as a fresh one:
// its container table is empty up to the last number, the walks of the
// release reached a container with a number far above all others, and a
// thread slot's new record has a clear stack where the previous record's
// program left values.
TEST_F(VmTest, AReinitialisedVmKeepsNothingOfItsLastRun)
{
    constexpr int32_t HIGH = VEL_MAX_CONTAINERS - 3;
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(vel_vm_new_container(-1, 8, 8, VEL_INT32, nullptr, &vm), 0);
        ASSERT_EQ(vel_vm_new_container(HIGH, 4, 4, VEL_INT8, nullptr, &vm), HIGH);
        vel_vm_set_container_record_kind(HIGH, VEL_RECORD_VIDEO, &vm);
        g_calls.clear();
        vel_vm_set_record_closer(VEL_RECORD_VIDEO, recording_closer);

        ASSERT_EQ(vel_vm_create_active_thread(3, &vm), 3);
        vel_vm_thread *t = vm.threads[3];
        for (size_t i = 0; i < VEL_STACK_SIZE; i++) {
            EXPECT_EQ(t->stack[i].raw, 0u) << "run " << run << " slot " << i;
            EXPECT_EQ(t->stack_types[i], 0) << "run " << run << " slot " << i;
            if (::testing::Test::HasFailure()) break;
        }
        for (size_t i = 0; i < VEL_STACK_SIZE; i++) {
            t->stack[i].raw = 0x1234567890ull + i;
            t->stack_types[i] = 1;
        }

        release();
        vel_vm_set_record_closer(VEL_RECORD_VIDEO, nullptr);
        ASSERT_EQ(g_calls.size(), 1u) << "the closer never saw container " << HIGH;
        EXPECT_EQ(g_calls[0].container, HIGH);

        ASSERT_EQ(vel_vm_init(&vm), 0);
        live = true;
        for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++) ASSERT_EQ(vm.containers[n], nullptr) << n;
        for (int n = 0; n < VEL_THREADS; n++) EXPECT_EQ(vm.threads[n], nullptr) << n;
        EXPECT_EQ(vel_vm_get_container(HIGH, &vm), nullptr);
    }
}

// The hooks of the modules above the container store, as they are called.
std::vector<std::string> g_hook_calls;

void record_screen(int32_t number, vel_vm *)
{
    g_hook_calls.push_back("screen " + std::to_string(number));
}
void record_gl(int32_t number, vel_vm *)
{
    g_hook_calls.push_back("gl " + std::to_string(number));
}
void record_audio(vel_vm *vm)
{
    // The ring, released after the thread slots, is still there.
    g_hook_calls.push_back(vm->log_buffer ? "audio" : "audio after the slots");
}
void record_release_gl(vel_vm *vm)
{
    g_hook_calls.push_back(vm->containers ? "release gl before the containers" : "release gl");
}

// Resizing, conversion and the release reach the screen, OpenGL and audio
// through the hooks only: the screen hears of its own container alone, the
// OpenGL data of every change, and the release stops audio before the slots
// go and deletes OpenGL objects once the containers are gone.
TEST_F(VmTest, ContainerChangesAndTheReleaseReachTheRegisteredHooks)
{
    const vel_vm_hooks saved = *vel_vm_get_hooks();
    vel_vm_hooks hooks = {};
    hooks.screen_changed = record_screen;
    hooks.gl_data_stale = record_gl;
    hooks.stop_audio = record_audio;
    hooks.release_gl = record_release_gl;
    vel_vm_set_hooks(&hooks);
    g_hook_calls.clear();

    const int32_t screen = vel_vm_new_container(-1, 4, 4, VEL_INT32, nullptr, &vm);
    const int32_t other = vel_vm_new_container(-1, 4, 4, VEL_INT32, nullptr, &vm);
    ASSERT_GE(other, 0);
    vm.screen = screen;
    EXPECT_EQ(vel_vm_resize_container(screen, 8, 8, -1, 0, &vm), 0);
    EXPECT_EQ(vel_vm_resize_container(other, 2, 2, -1, 0, &vm), 0);
    EXPECT_EQ(vel_vm_convert_container_type(other, VEL_INT8, &vm), 0);
    release();

    const std::vector<std::string> want = {
        "screen " + std::to_string(screen), "gl " + std::to_string(screen),
        "gl " + std::to_string(other),      "gl " + std::to_string(other),
        "audio",                            "release gl",
    };
    EXPECT_EQ(g_hook_calls, want);
    vel_vm_set_hooks(&saved);
}

// Code of a main program that never ends: word 0 HALT, word 1 jumps to
// itself.
void load_code(vel_vm *vm, uint32_t word1)
{
    vm->code = static_cast<uint32_t *>(bmem_new(2 * sizeof(uint32_t), "t"));
    vm->code[0] = vel_op_make(OPCODE_HALT, 0);
    vm->code[1] = word1;
    vm->code_pos = vm->code_size = 2;
}

TEST_F(VmTest, ReleaseHaltsThreadsThatNeverEndWithinTheSharedBudget)
{
    load_code(&vm, vel_op_make(OPCODE_JMP_i, 0));
    ASSERT_EQ(vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, &vm), 0);
    ASSERT_EQ(vel_vm_run(1, 1, nullptr, VEL_RUN_MAIN, &vm), 1);
    time_sleep(50);
    ASSERT_TRUE(vm.threads[0]->active);
    ASSERT_TRUE(vm.threads[1]->active);

    // The time of slot 0's removal, as a watcher sees it in the log.
    const uint32_t t0 = time_ticks();
    std::atomic<uint32_t> first_seen{0};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done && first_seen == 0) {
            if (engine_log().find("Thread 0 is not responding") != std::string::npos)
                first_seen = time_ticks();
            else
                time_sleep(1);
        }
    });
    release();
    const uint32_t t1 = time_ticks();
    done = true;
    watcher.join();

    // The whole budget goes to slot 0 (80 waiting steps of at least 25 ms);
    // slot 1 is then halted at once. A budget of its own would make slot 1
    // take as long as slot 0 did; the comparison of the two spans holds
    // however much a loaded machine stretches both.
    ASSERT_NE(first_seen.load(), 0u);
    const uint32_t slot0 = first_seen - t0, slot1 = t1 - first_seen;
    EXPECT_GE(slot0, 2000u);
    EXPECT_LT(slot1 * 2, slot0);
    // Each slot is reported once, in slot order. A halted loop normally
    // ends within the 100 ms it is given ("via halt"); a virtual machine
    // whose processor the host takes away for longer can still leave it to
    // be cancelled, which is the other line, so either is right here (the
    // exit_thread program checks the halted form with threads that sleep).
    const std::string log = engine_log();
    const size_t first = log.find("Thread 0 is not responding. Forcibly removed");
    const size_t second = log.find("Thread 1 is not responding. Forcibly removed");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
    EXPECT_EQ(count_of(log, "is not responding"), 2u) << log;
}

TEST_F(VmTest, ReleaseOfEndedThreadsIsQuickAndQuiet)
{
    load_code(&vm, vel_op_make(OPCODE_HALT, 0));
    ASSERT_EQ(vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, &vm), 0);
    ASSERT_EQ(vel_vm_run(5, 1, nullptr, VEL_RUN_MAIN, &vm), 5);
    const uint32_t t0 = time_ticks();
    while ((vm.threads[0]->active || vm.threads[5]->active) && time_ticks() - t0 < 2000)
        time_sleep(1);
    const uint32_t t1 = time_ticks();
    release();
    EXPECT_LT(time_ticks() - t1, 1500u);
    EXPECT_EQ(count_of(engine_log(), "is not responding"), 0u);
}

// Hidden data of kind 0 owns its frame array and every frame's stream.
TEST_F(VmTest, RemovingHiddenDataFreesFramesAndBlock)
{
    const int32_t n = vel_vm_new_container(-1, 4, 4, VEL_INT8, nullptr, &vm);
    vel_vm_anim_hdata *h = static_cast<vel_vm_anim_hdata *>(bmem_new(sizeof(vel_vm_anim_hdata), "t"));
    h->kind = VEL_HDATA_ANIM;
    h->frames_num = 3;
    h->frames = static_cast<vel_vm_anim_frame *>(bmem_new(3 * sizeof(vel_vm_anim_frame), "t"));
    for (int i = 0; i < 3; i++) h->frames[i] = {-1, -1, -1, bmem_new(10 + i, "t")};
    opt_of(n)->hdata = h;

    vel_vm_remove_container_hdata(n, &vm);
    EXPECT_EQ(opt_of(n)->hdata, nullptr);
    vel_vm_remove_container_hdata(n, &vm);  // nothing left to free
    vel_vm_remove_container_hdata(-1, &vm);
    vel_vm_remove_container_hdata(VEL_MAX_CONTAINERS, &vm);
    // The fixture's leak check proves the streams and the array are gone.
}

// Counts from loaded files are not trusted: only entries that exist are
// freed, and a block of another kind is freed as the opaque block it is.
TEST_F(VmTest, RemovingHiddenDataStaysInsideItsBlocks)
{
    const uint64_t usage = bmem_get_usage();
    const int32_t a = vel_vm_new_container(-1, 4, 4, VEL_INT8, nullptr, &vm);
    vel_vm_anim_hdata *h = static_cast<vel_vm_anim_hdata *>(bmem_new(sizeof(vel_vm_anim_hdata), "t"));
    h->kind = VEL_HDATA_ANIM;
    h->frames_num = 1000;
    h->frames = static_cast<vel_vm_anim_frame *>(bmem_new(2 * sizeof(vel_vm_anim_frame), "t"));
    h->frames[0] = {-1, -1, -1, bmem_new(10, "t")};
    h->frames[1] = {-1, -1, -1, bmem_new(10, "t")};
    opt_of(a)->hdata = h;

    const int32_t b = vel_vm_new_container(-1, 4, 4, VEL_INT8, nullptr, &vm);
    uint8_t *opaque = static_cast<uint8_t *>(bmem_new(3, "t"));
    opaque[0] = 7;
    opaque[1] = opaque[2] = 0xFF;
    opt_of(b)->hdata = opaque;

    const int32_t c = vel_vm_new_container(-1, 4, 4, VEL_INT8, nullptr, &vm);
    uint8_t *short_anim = static_cast<uint8_t *>(bmem_new(2, "t"));  // kind 0, too short
    short_anim[0] = VEL_HDATA_ANIM;
    short_anim[1] = 0xFF;
    opt_of(c)->hdata = short_anim;

    // Removal of the containers takes their hidden data with them: every
    // block made since the start is gone, before the VM's own release could
    // sweep anything up.
    vel_vm_remove_container(a, &vm);
    vel_vm_remove_container(b, &vm);
    vel_vm_remove_container(c, &vm);
    for (const int32_t n : {a, b, c})
        EXPECT_EQ(vel_vm_get_container(n, &vm), nullptr) << n;
    EXPECT_EQ(bmem_get_usage(), usage);
}

}  // namespace
