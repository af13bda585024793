// Audio rendering: a compiled program's audio callback driven through a
// user-controlled sound stream, checked sample by sample.
#include "lang/vm/vm_audio.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "tests/engine/sound/sound_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The program's callback writes left[i] = LEFT and right[i] = RIGHT, where
// the expressions may use the running sample counter n; it records what it
// was called with in globals.
std::string program(const std::string &left, const std::string &right, const std::string &args,
                    int result = 1)
{
    // The text goes into the script as it stands, so args must start with ", " and left and right
    // must be valid script expressions. A line such as "calls + 1" adds to the variable in place.
    // The guards on $r and $input are needed because a mono program gets -1 as its second channel,
    // and a call without input gets -1 for $input. The globals are set before the callback is
    // registered, so var() can read them even if cb was never called.
    return "n = 0\ncalls = 0\nlast_frames = 0\nch1 = 0\ninc = 0\nlast_latency = 0\n"
           "in0 = 0\nin1 = 0\nin_last = 0\nresult = " +
           std::to_string(result) +
           "\n"
           "fn cb($stream, $user, $channels, $frames, $time, $input, $latency) {\n"
           "    calls + 1\n"
           "    last_frames = $frames\n"
           "    last_latency = $latency\n"
           "    ch1 = $channels[1]\n"
           "    inc = $input\n"
           "    $l = $channels[0]\n"
           "    $r = $channels[1]\n"
           "    $i = 0\n"
           "    while $i < $frames {\n"
           "        $l[$i] = " +
           left +
           "\n"
           "        if $r >= 0 { $r[$i] = " +
           right +
           " }\n"
           "        n + 1\n"
           "        $i + 1\n"
           "    }\n"
           "    if $input >= 0 {\n"
           "        $a = $input[0]\n"
           "        $b = $input[1]\n"
           "        in0 = $a[0]\n"
           "        in1 = $b[$frames - 1]\n"
           "        in_last = $a[$frames - 1]\n"
           "    }\n"
           "    ret(result)\n"
           "}\n"
           "r = set_audio_callback(cb" +
           args + ")\n";
}

// Each test gets a fresh VM with the built-ins installed, but no sound stream yet: start() or the
// test itself opens one. SetUp and TearDown can be run again inside a test, which the table tests
// use to give each case an untouched VM and stream.
class AudioTest : public file_layer_test {
  protected:
    // Owned by the fixture: allocated in SetUp, freed in TearDown. The memory comes from bmem_new
    // with a cast, so no constructor runs and it has to be zeroed before vel_vm_init.
    vel_vm *vm = nullptr;
    // Handed to the compiler's init, to every compile and to the compiler's deinit; these must all
    // get the same mutex.
    bmutex lock;
    // Borrowed from the sound layer and not freed here. It is set only after a successful
    // sound_stream_init, stays null in the tests that let the VM open the stream, and is stale
    // after TearDown until start() sets it again.
    sound_stream *ss = nullptr;

    void SetUp() override
    {
        file_layer_test::SetUp();
        test_log_to_file(work.file("log.txt"));
        profile_new(nullptr);
        ASSERT_EQ(vel_compiler_init(&lock), 0);
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        bmem_zero(vm);
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
    }

    void TearDown() override
    {
        // The VM is shut down before its memory is freed and while the compiler, stream and
        // profile still exist. Everything SetUp made has to go here, since the table tests call
        // SetUp again straight afterwards.
        vel_vm_deinit(vm);
        bmem_free(vm);
        vel_compiler_deinit(&lock);
        sound_stream_deinit();
        profile_close(nullptr);
        // The next test's home has another .asoundrc.
        snd_config_update_free_global();
        file_layer_test::TearDown();
    }

    // The stream is started by the test as a user-controlled one, so that
    // the VM finds it running and only attaches its slot.
    void start(const std::string &source, int32_t type = SOUND_TYPE_INT16, int32_t rate = 44100,
               int32_t channels = 2)
    {
        // The stream has to be running before the program is, because the program's last line
        // registers the callback and the VM would otherwise open a stream itself. ASSERT macros
        // return only from this helper, which is also why it returns void.
        ASSERT_EQ(
            sound_stream_init(type, rate, channels,
                              SOUND_STREAM_FLAG_USER_CONTROLLED | SOUND_STREAM_FLAG_NO_HANDSHAKE),
            0);
        ss = sound_stream_get();
        ASSERT_EQ(vel_compile_from_memory(source.c_str(), (int32_t)source.size(), "audio.velm", "",
                                          nullptr, vm, &lock),
                  0);
        // With 0 as second argument the main program has finished when this returns, so the tests
        // read its globals at once without waiting. A refused set_audio_callback does not fail the
        // run; it shows only in the script's r.
        ASSERT_GE(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    }

    // Reads the integer member of the value, so it suits only globals that hold integers or
    // handles. An unknown name fails the test but still returns 0, so the test goes on.
    int32_t var(const char *name)
    {
        for (size_t i = 0; i < vm->vars_num; i++) {
            const char *v = vel_vm_get_variable_name(vm, i);
            if (v && std::strcmp(v, name) == 0) return vm->var_values[i].i;
        }
        ADD_FAILURE() << "no variable " << name;
        return 0;
    }

    // Plays the part of the device for one buffer. The size assumes a stereo INT16 stream. The
    // 0x5555 filling makes samples that the callback did not write stand out from both silence and
    // the expected values.
    std::vector<int16_t> render16(int32_t frames, int32_t *result = nullptr)
    {
        std::vector<int16_t> out((size_t)frames * 2, 0x5555);
        const int32_t r = user_controlled_sound_callback(out.data(), frames, 0, 0);
        if (result) *result = r;
        return out;
    }
};

TEST_F(AudioTest, EqualRateRendersTwoAheadThenOneBufferEachCall)
{
    // Opposite signs on the two channels show up swapped or doubled channels, which equal values
    // would hide.
    start(program("n", "0 - n", ", 0, 44100, INT16, 2"));
    EXPECT_EQ(var("r"), 0);
    EXPECT_EQ(ss->slots[0].callback, vel_vm_render_piece_of_sound);
    EXPECT_EQ(ss->slots[0].user_data, vm);
    std::vector<int16_t> a = render16(512);
    // The first call asks the program for two samples more than the 512 played. Samples 512 and
    // 513 are kept and open the next buffer, so the second call needs only 512 new ones, numbers
    // 514 to 1025.
    EXPECT_EQ(var("last_frames"), 514);
    std::vector<int16_t> b = render16(512);
    EXPECT_EQ(var("last_frames"), 512);
    EXPECT_EQ(var("calls"), 2);
    // The output continues sample by sample across the calls.
    for (int j = 0; j < 512; j++) {
        ASSERT_EQ(a[2 * j], j);
        ASSERT_EQ(a[2 * j + 1], -j);
        ASSERT_EQ(b[2 * j], 512 + j);
    }
    // What the script got as $channels[1] is the VM's own view container, so the handle can be
    // compared directly.
    EXPECT_EQ(var("ch1"), vm->audio_channel_views[1]);
    // Between calls the views show nothing.
    EXPECT_EQ(vel_vm_get_container(vm->audio_channel_views[0], vm)->data, nullptr);
}

TEST_F(AudioTest, HalfRateStepsOfHalfASample)
{
    // The stream runs at 44100, so 512 device frames use up 256 program samples; the two extra
    // ones make the first request 258.
    start(program("n * 10", "n * 10", ", 0, 22050, INT16, 1"));
    EXPECT_EQ(vm->audio_freq, 22050);
    render16(512);
    EXPECT_EQ(var("last_frames"), 258);
    std::vector<int16_t> b = render16(512);
    EXPECT_EQ(var("last_frames"), 256);
    // Each program sample is heard for two device frames; a mono program on
    // both channels.
    for (int j = 0; j < 512; j++) {
        // The second buffer starts at program sample 256. For j = 3 that is 256 + 1 = 257, so 2570
        // is expected; the last frame, j = 511, gives 511 * 10 = 5110.
        ASSERT_EQ(b[2 * j], (256 + j / 2) * 10) << j;
        ASSERT_EQ(b[2 * j + 1], b[2 * j]);
    }
    // A mono program is given -1 instead of a second view, which is what the script's test on $r
    // relies on.
    EXPECT_EQ(var("ch1"), -1);
}

TEST_F(AudioTest, InterpolationMixesNeighbours)
{
    // At half the device rate, odd frames fall midway between two program samples and even frames
    // fall on one, so both kinds of weighting are met within four frames.
    start(program("n * 1000", "0", ", 0, 22050, INT16, 1, AUDIO_FLAG_INTERP2"));
    std::vector<int16_t> a = render16(8);
    // (s0 * (16383 - f) + s1 * f) >> 14: half way f is 8192, and on a
    // sample the weight 16383 of 16384 gives one less.
    EXPECT_EQ(a[0], 0);
    // The index counts interleaved samples, so a[2] is the left channel of frame 1. The three
    // expected values come to 500, 999 and 1499.
    EXPECT_EQ(a[2], (0 * 8191 + 1000 * 8192) >> 14);
    EXPECT_EQ(a[4], (1000 * 16383) >> 14);
    EXPECT_EQ(a[6], (1000 * 8191 + 2000 * 8192) >> 14);
}

// The type, value and flags are pasted into the script as text, while stream_type is the device
// side of the conversion. A double holds both the integer and the float results exactly.
struct conversion_case {
    const char *name;
    const char *type;
    const char *value;
    const char *flags;
    int32_t stream_type;
    double expect;
};

TEST_F(AudioTest, ConversionTable)
{
    // Integer samples are scaled to 16 bits and limited before they are interpolated: -40000 is
    // first cut to the 16-bit range, and the weight 16383 of 16384 then gives -32766. Limiting
    // last would have ended on the limit itself. Float samples times 32767 are cut towards zero,
    // so 0.5 gives 16383, and going to a float stream 16384 / 32768 gives 0.5.
    const conversion_case cases[] = {
        {"float 1.0", "FLOAT32", "1.0", "0", SOUND_TYPE_INT16, 32767},
        {"float 1.0 interpolated", "FLOAT32", "1.0", "1", SOUND_TYPE_INT16, 32767},
        {"float -2.0", "FLOAT32", "-2.0", "0", SOUND_TYPE_INT16, -32767},
        {"float 0.5", "FLOAT32", "0.5", "0", SOUND_TYPE_INT16, 16383},
        {"int8 100", "INT8", "100", "0", SOUND_TYPE_INT16, 25600},
        {"int32 limited", "INT32", "40000", "0", SOUND_TYPE_INT16, 32767},
        {"int32 limited low", "INT32", "-40000", "1", SOUND_TYPE_INT16, -32766},
        {"int16 to float", "INT16", "16384", "0", SOUND_TYPE_FLOAT32, 0.5},
        {"int8 to float", "INT8", "64", "0", SOUND_TYPE_FLOAT32, 0.5},
        {"int32 to float", "INT32", "-16384", "0", SOUND_TYPE_FLOAT32, -0.5},
        {"float to float unlimited", "FLOAT32", "3.0", "0", SOUND_TYPE_FLOAT32, 3.0},
        // Unsupported types are rendered as INT16.
        {"int64 becomes int16", "INT64", "1234", "0", SOUND_TYPE_INT16, 1234},
    };
    for (const conversion_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already run SetUp once, so each case first undoes the previous
        // one. The last SetUp is matched by the framework's own TearDown.
        TearDown();
        SetUp();
        start(program(c.value, c.value, std::string(", 0, 44100, ") + c.type + ", 2, " + c.flags),
              c.stream_type);
        // Room for 16 stereo frames of the wider format; an INT16 stream fills only the first half
        // of the bytes. 99.0 is not an expected value, so an unwritten float sample fails.
        std::vector<float> out(16 * 2, 99.0f);
        user_controlled_sound_callback(out.data(), 16, 0, 0);
        // After the first frame an interpolated value has equal neighbours.
        if (c.stream_type == SOUND_TYPE_INT16) {
            const int16_t *s = reinterpret_cast<const int16_t *>(out.data());
            EXPECT_EQ(s[2], (int16_t)c.expect);
            EXPECT_EQ(s[3], (int16_t)c.expect);
        } else {
            EXPECT_FLOAT_EQ(out[2], (float)c.expect);
            EXPECT_FLOAT_EQ(out[3], (float)c.expect);
        }
    }
}

// At the device rate every output frame is the program's next sample,
// converted for the stream: checked sample by sample on the second call,
// which starts after the kept tail, for each program type, mono and stereo
// programs, and streams of one, two and three channels.
TEST_F(AudioTest, EqualRateOutputIsEachSampleInTurn)
{
    // Expected values are computed from the sample number and channel instead of being listed, so
    // a lost, repeated or shifted sample fails at the exact frame.
    struct equal_rate_case {
        const char *name;
        const char *args; // type, channels
        const char *left;
        const char *right;
        int32_t stream_type;
        int32_t stream_channels;
        // The expected output sample of program sample n on channel ch.
        double (*expect)(int32_t n, int32_t ch);
    };
    // The expressions stay within their type over the checked samples 64 to 127: n % 100 fits INT8
    // and its 256-fold fits INT16. The float cases need n / 1000 to be a fraction in the script:
    // sample 64 is 0.064, which on an INT16 stream becomes 0.064 * 32767 = 2097. A mono stream
    // gets the left channel only, not a mix.
    const equal_rate_case cases[] = {
        {"int16 stereo", "INT16, 2", "n * 3", "0 - n", SOUND_TYPE_INT16, 2,
         [](int32_t n, int32_t ch) { return ch == 0 ? 3.0 * n : -1.0 * n; }},
        {"int8 mono on both channels", "INT8, 1", "n % 100", "0", SOUND_TYPE_INT16, 2,
         [](int32_t n, int32_t) { return (n % 100) * 256.0; }},
        {"int32 stereo to float", "INT32, 2", "n * 100", "0 - n * 100", SOUND_TYPE_FLOAT32, 2,
         [](int32_t n, int32_t ch) {
             return (double)((float)(ch == 0 ? n * 100 : -n * 100) / 32768.0f);
         }},
        {"float32 stereo to int16", "FLOAT32, 2", "n / 1000", "0 - n / 1000", SOUND_TYPE_INT16,
         2,
         [](int32_t n, int32_t ch) {
             const float v = (ch == 0 ? 1.0f : -1.0f) * ((float)n / 1000.0f);
             const float x = v * 32767.0f;
             return (double)(int16_t)(x > 32767.0f ? 32767.0f : (x < -32767.0f ? -32767.0f : x));
         }},
        {"float32 mono to float", "FLOAT32, 1", "n / 1000", "0", SOUND_TYPE_FLOAT32, 2,
         [](int32_t n, int32_t) { return (double)((float)n / 1000.0f); }},
        {"stereo program on a mono stream", "INT16, 2", "n * 3", "0 - n", SOUND_TYPE_INT16, 1,
         [](int32_t n, int32_t) { return 3.0 * n; }},
        {"third channel silent", "INT16, 2", "n * 3", "0 - n", SOUND_TYPE_INT16, 3,
         [](int32_t n, int32_t ch) { return ch == 0 ? 3.0 * n : (ch == 1 ? -1.0 * n : 0.0); }},
    };
    constexpr int32_t FRAMES = 64;
    for (const equal_rate_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string source = program(c.left, c.right, std::string(", 0, 44100, ") + c.args);
        start(source, c.stream_type, 44100, c.stream_channels);
        const int32_t ch = c.stream_channels;
        std::vector<float> out((size_t)FRAMES * ch, 99.0f);
        // The first buffer only moves the program on and is overwritten by the second call. The
        // return value 1 is the script's own result, passed through.
        ASSERT_EQ(user_controlled_sound_callback(out.data(), FRAMES, 0, 0), 1);
        ASSERT_EQ(user_controlled_sound_callback(out.data(), FRAMES, 0, 0), 1);
        ASSERT_EQ(var("last_frames"), FRAMES);
        const int16_t *s16 = reinterpret_cast<const int16_t *>(out.data());
        for (int32_t j = 0; j < FRAMES; j++)
            for (int32_t k = 0; k < ch; k++) {
                // The second buffer starts at program sample 64 although 66 have already been
                // made, so its first two frames must come from the kept samples.
                const double want = c.expect(FRAMES + j, k);
                const size_t at = (size_t)j * ch + k;
                if (c.stream_type == SOUND_TYPE_INT16)
                    ASSERT_EQ(s16[at], (int16_t)want) << "frame " << j << " channel " << k;
                else
                    ASSERT_FLOAT_EQ(out[at], (float)want) << "frame " << j << " channel " << k;
            }
    }
}

TEST_F(AudioTest, SilentCallbackLeavesTheStreamSilentAndAdvances)
{
    // The last argument makes the callback return 0. It still writes 1000 to both channels, so
    // silence in the output shows that the return value decides and not the buffer's content.
    start(program("1000", "1000", ", 0, 44100, INT16, 2", 0));
    int32_t r = -1;
    std::vector<int16_t> a = render16(64, &r);
    EXPECT_EQ(r, 0);
    for (int16_t s : a)
        ASSERT_EQ(s, 0);
    // The position is in fixed point with 16384 to a frame. It has to move on by the 64 frames
    // even though nothing was heard, or the next call would start at the wrong sample.
    EXPECT_EQ(vm->audio_buffer_pos, 64u * 16384);
}

TEST_F(AudioTest, LatencyIsGivenInProgramFrames)
{
    start(program("0", "0", ", 0, 22050, INT16, 2"));
    std::vector<int16_t> out(64 * 2);
    // The third argument is the latency in device frames: 1024 at 44100 is 1024 * 22050 / 44100 =
    // 512 frames of the program.
    user_controlled_sound_callback(out.data(), 64, 1024, 0);
    EXPECT_EQ(var("last_latency"), 512);
}

TEST_F(AudioTest, MonoInputIsSeenInBothViews)
{
    start(program("0", "0", ", 0, 22050, INT16, 2"));
    // The script does not ask for input itself, so the request and the stream's input fields are
    // set by hand. The stream only points at the vector, which has to live until input_data is
    // cleared.
    vm->audio_input_requests = 1;
    sound_stream_input(true);
    ss->input_channels = 1;
    ss->input_type = SOUND_TYPE_INT16;
    std::vector<int16_t> in(64);
    for (int i = 0; i < 64; i++)
        in[i] = (int16_t)(i * 100);
    ss->input_data = in.data();
    std::vector<int16_t> out(64 * 2);
    user_controlled_sound_callback(out.data(), 64, 0, 0);
    EXPECT_EQ(var("inc"), vm->audio_input_channels_container);
    EXPECT_EQ(var("in0"), 0);
    // This is read through the second view, while in_last below is read through the first. Both
    // giving 6200, which is in[62], shows that the single input channel is behind both.
    EXPECT_EQ(var("in1"), 6200);
    // 34 program samples over 64 input frames: the last one is frame
    // (33 * (64 * 32768 / 34)) >> 15 = 62.
    EXPECT_EQ(var("last_frames"), 34);
    EXPECT_EQ(var("in_last"), 6200);
    // The input views are emptied after the call, just as the output views are, so a script that
    // keeps a handle cannot reach the device's buffer later.
    EXPECT_EQ(vel_vm_get_container(vm->audio_input_channel_views[1], vm)->data, nullptr);
    // Without input data the callback gets -1.
    ss->input_data = nullptr;
    user_controlled_sound_callback(out.data(), 64, 0, 0);
    EXPECT_EQ(var("inc"), -1);
}

TEST_F(AudioTest, InputConversionTable)
{
    // The input value is a float so that one field can serve both stream formats; for INT16 it is
    // cast to the sample.
    struct input_case {
        int32_t vm_type;
        int32_t input_type;
        float in;
        double expect;
    };
    // INT16 input is divided by 256 for INT8 (-32768 gives -128) and by 32768 for FLOAT32. Float
    // input beyond the range from -1 to 1 is limited for integer programs: 2.0 gives 127 and -1.5
    // gives -32767.
    const input_case cases[] = {
        {VEL_INT8, SOUND_TYPE_INT16, -32768, -128},
        {VEL_INT8, SOUND_TYPE_FLOAT32, 2.0f, 127},
        {VEL_INT16, SOUND_TYPE_FLOAT32, -1.5f, -32767},
        {VEL_INT32, SOUND_TYPE_INT16, 1234, 1234},
        {VEL_FLOAT32, SOUND_TYPE_INT16, 16384, 0.5},
        {VEL_FLOAT32, SOUND_TYPE_FLOAT32, 0.25f, 0.25},
    };
    // No program is compiled here. The test fills in the stream's slot and the VM's audio fields
    // itself and calls the copy routine directly.
    ASSERT_EQ(sound_stream_init(0, 44100, 1, SOUND_STREAM_FLAG_USER_CONTROLLED), 0);
    ss = sound_stream_get();
    ss->input_channels = 1;
    int16_t in16[4];
    float inf[4];
    for (const input_case &c : cases) {
        ss->input_type = c.input_type;
        for (int i = 0; i < 4; i++) {
            in16[i] = (int16_t)c.in;
            inf[i] = c.in;
        }
        ss->slots[0].input = c.input_type == SOUND_TYPE_INT16 ? (void *)in16 : (void *)inf;
        // Four input frames for four program frames, so samples are copied one to one and only the
        // conversion matters.
        ss->slots[0].frames = 4;
        vm->audio_type = c.vm_type;
        // 16 bytes hold four samples of the widest type in the table, at 4 bytes each.
        vm->audio_input_buffers[0] = bmem_new(16, "test");
        vel_vm_copy_audio_input(ss, 0, vm, 0, 4);
        double got = 0;
        // The buffer is untyped, so it has to be read with the type the VM was told to use. Index
        // 3 is the last sample, which shows that the whole length was converted.
        switch (c.vm_type) {
        case VEL_INT8:
            got = static_cast<int8_t *>(vm->audio_input_buffers[0])[3];
            break;
        case VEL_INT16:
            got = static_cast<int16_t *>(vm->audio_input_buffers[0])[3];
            break;
        case VEL_INT32:
            got = static_cast<int32_t *>(vm->audio_input_buffers[0])[3];
            break;
        default:
            got = static_cast<float *>(vm->audio_input_buffers[0])[3];
            break;
        }
        EXPECT_DOUBLE_EQ(got, c.expect) << c.vm_type << " " << c.input_type;
        bmem_free(vm->audio_input_buffers[0]);
        // The field belongs to the VM, which TearDown still shuts down, so it must not be left
        // pointing at freed memory.
        vm->audio_input_buffers[0] = nullptr;
    }
}

TEST_F(AudioTest, WrongValuesAreRefusedOrClamped)
{
    // A rate of 0 is refused and leaves no callback set. Channels and type are treated more
    // gently: they are brought to a usable value and the call succeeds.
    start(program("0", "0", ", 0, 0, INT16, 2"));
    EXPECT_EQ(var("r"), -1);
    EXPECT_EQ(vm->audio_callback, -1);
    vel_vm_value u;
    u.raw = 0;
    // 7 channels become 2 and the unsupported FLOAT64 becomes INT16; below, -3 channels become 1.
    // A negative rate is refused like 0.
    EXPECT_EQ(vel_vm_set_audio_callback(1, u, VEL_TYPE_INT, 44100, VEL_FLOAT64, 7, 0, vm), 0);
    EXPECT_EQ(vm->audio_channels, 2);
    EXPECT_EQ(vm->audio_type, VEL_INT16);
    EXPECT_EQ(vel_vm_set_audio_callback(1, u, VEL_TYPE_INT, 44100, VEL_INT8, -3, 0, vm), 0);
    EXPECT_EQ(vm->audio_channels, 1);
    EXPECT_EQ(vel_vm_set_audio_callback(1, u, VEL_TYPE_INT, -5, VEL_INT8, 1, 0, vm), -1);
}

TEST_F(AudioTest, RemovingTheCallbackClearsTheSlotAndStopsTheStream)
{
    start(program("1", "1", ", 0, 44100, INT16, 2"));
    render16(64);
    vel_vm_value u;
    u.raw = 0;
    // A callback of -1 means removal, and the rate is not checked then: 0 is accepted here, though
    // it is refused when setting a callback.
    EXPECT_EQ(vel_vm_set_audio_callback(-1, u, VEL_TYPE_INT, 0, VEL_INT16, 1, 0, vm), 0);
    EXPECT_EQ(ss->slots[0].callback, nullptr);
    EXPECT_EQ(ss->slots[0].user_data, nullptr);
    EXPECT_FALSE(sound_stream_initialised());
    EXPECT_EQ(vm->audio_buffers[0], nullptr);
}

TEST_F(AudioTest, StreamThatCannotStartResetsTheAudioKeys)
{
    // Every way to a working device has to be closed, or the VM would find one on a machine with
    // sound: the default ALSA devices point to card 99, SDL gets an unknown driver name and JACK
    // no server.
    test_write_file(home.file(".asoundrc"),
                    "pcm.!default { type hw card 99 }\npcm.!pulse { type hw card 99 }\n");
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    test_jack_use_no_server();
    // The settings expected to be dropped after the failure. They are all given a value first, so
    // that a missing key afterwards means it was removed.
    const char *keys[] = {"audiodriver", "audiodevice", "audiodevice_in", "buffer", "frequency"};
    for (const char *k : keys)
        profile_set_str_value(k, "x", nullptr);
    profile_set_str_value("audiodevice", work.file("no_dsp").c_str(), nullptr);
    profile_set_str_value("keep", "1", nullptr);
    const std::string source = program("0", "0", ", 0, 44100, INT16, 2");
    // start() cannot be used here, since it opens a stream that the VM would simply attach to.
    // This time the VM has to try to open one and fail.
    ASSERT_EQ(vel_compile_from_memory(source.c_str(), (int32_t)source.size(), "audio.velm", "",
                                      nullptr, vm, &lock),
              0);
    ASSERT_GE(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    // The environment belongs to the whole process, so the variable is removed before the checks
    // and cannot reach later tests.
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(var("r"), -1);
    EXPECT_EQ(vm->audio_callback, -1);
    for (const char *k : keys)
        EXPECT_STREQ(profile_get_str_value(k, "gone", nullptr), "gone") << k;
    EXPECT_STREQ(profile_get_str_value("keep", "gone", nullptr), "1");
}

// A sine program run on its own thread through the real ALSA driver into a
// WAV file that sox then measures.
TEST_F(AudioTest, ProgramToneThroughAlsa)
{
    const std::string wav = work.file("out.wav");
    // The file plugin writes all it is sent as WAV and passes it to the null device, so the test
    // needs no sound card. The default devices are disabled so that nothing but the named device
    // can be opened.
    test_write_file(home.file(".asoundrc"),
                    "pcm.!default { type hw card 99 }\npcm.!pulse { type hw card 99 }\n"
                    "pcm.velmoran_out {\n type file\n slave.pcm \"null\"\n file \"" +
                        wav + "\"\n format \"wav\"\n}\n");
    profile_set_str_value("audiodriver", "alsa", nullptr);
    profile_set_str_value("audiodevice", "velmoran_out", nullptr);
    profile_set_int_value("buffer", 1024, nullptr);
    // The phase wraps every 100 samples, which at 44100 makes 44100 / 100 = 441 Hz, and it is kept
    // in a global so that the wave runs on between calls. The main program waits for 88200 frames,
    // two seconds, and then removes the callback, which closes the stream.
    const std::string source =
        "// A 441 Hz sine on both channels through the audio callback.\n"
        "phase = 0\n"
        "rendered = 0\n"
        "fn audio_cb($stream, $userdata, $channels, $frames, $output_time, $input, $latency) {\n"
        "    $l = $channels[0]\n"
        "    $r = $channels[1]\n"
        "    $i = 0\n"
        "    while $i < $frames {\n"
        "        $v = sin(phase * 2 * M_PI / 100) * 16000\n"
        "        $l[$i] = $v\n"
        "        $r[$i] = $v\n"
        "        phase = (phase + 1) % 100\n"
        "        $i + 1\n"
        "    }\n"
        "    rendered + $frames\n"
        "    ret(1)\n"
        "}\n"
        "set_audio_callback(audio_cb, 0, 44100, INT16, 2)\n"
        "while rendered < 88200 { sleep(5) }\n"
        "set_audio_callback(-1)\n";
    ASSERT_EQ(vel_compile_from_memory(source.c_str(), (int32_t)source.size(), "sine.velm", "",
                                      nullptr, vm, &lock),
              0);
    // With 1 as second argument the program runs on a thread of its own, so the test has to wait
    // for its end before it reads globals or the file.
    ASSERT_GE(vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, vm), 0);
    ASSERT_TRUE(wait_for([&] { return vel_vm_main_ended(vm); }));
    vel_vm_destroy_thread(0, -1, vm);
    EXPECT_EQ(var("rendered") >= 88200, true);
    EXPECT_FALSE(sound_stream_initialised());
    // 441 Hz at 16000 of 32768 on both channels for the two seconds made,
    // after the silence the device wrote before the callback was playing.
    for (int ch = 1; ch <= 2; ch++) {
        // The sox effects pick one channel, drop the leading silence and keep two seconds, so
        // silence does not pull the measured frequency down.
        const std::string fx = "remix " + std::to_string(ch) + " silence 1 0 0.1% trim 0 2";
        // The label has to match sox's output exactly, including its three spaces.
        EXPECT_NEAR(sox_stat(wav, fx, "Rough   frequency"), 441, 5) << ch;
        EXPECT_NEAR(sox_stat(wav, fx, "Maximum amplitude"), 16000.0 / 32768, 0.005) << ch;
    }
    // Closing the stream drops what is still on its way: at most one piece
    // rendered but not yet written (1024 frames) and the device's buffer
    // (2048), which the silence before the first piece usually, but not on
    // a loaded machine, makes up for.
    EXPECT_GE(sox_stat(wav, "", "Length (seconds)"), 2.0 - (1024 + 2048) / 44100.0);
}

} // namespace
