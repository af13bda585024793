// The sound stream driven by the test itself as a user-controlled stream:
// mixing, the play/stop handshake, input counting and the names.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "tests/engine/sound/sound_fixture.h"

namespace {

// What a test slot does when called: write value into every sample (when it
// returns non-zero) and record the calls it got.
struct slot_plan {
    // Returned by the callback as it is: 0 means nothing was written, 1 and 2 both get mixed, but
    // slots that return only 2 leave the whole call with result 0.
    int32_t result;
    int32_t value; // 16-bit sample value
    float fvalue;  // float sample value
    // One entry per call in these four lists, made even when the result is 0. They have no lock,
    // so while another thread renders a test reads only the atomic counter.
    std::vector<int32_t> frames;
    std::vector<int32_t> times;
    std::vector<void *> outputs;
    std::vector<void *> inputs;
    std::atomic<int> calls{0};
};

int32_t plan_callback(sound_stream *ss, int32_t slot)
{
    sound_slot *s = &ss->slots[slot];
    slot_plan *p = static_cast<slot_plan *>(s->user_data);
    p->calls++;
    p->frames.push_back(s->frames);
    p->times.push_back(s->output_time);
    p->outputs.push_back(s->output);
    p->inputs.push_back(s->input);
    // Leaves the output as it was, so a test can see what the stream itself puts there for a
    // silent slot.
    if (p->result == 0) return 0;
    const int32_t samples = s->frames * ss->output_channels;
    if (ss->output_type == SOUND_TYPE_INT16) {
        int16_t *o = static_cast<int16_t *>(s->output);
        for (int32_t i = 0; i < samples; i++)
            o[i] = (int16_t)p->value;
    } else {
        float *o = static_cast<float *>(s->output);
        for (int32_t i = 0; i < samples; i++)
            o[i] = p->fvalue;
    }
    return p->result;
}

class SoundStreamTest : public sound_test {
  protected:
    sound_stream *ss = nullptr;

    // No device thread exists here, as the test calls the render function itself. By default the
    // handshake is off, since nothing could acknowledge a command while the test is inside play or
    // stop; passing 0 turns it on.
    void start(int32_t type, int32_t flags = SOUND_STREAM_FLAG_NO_HANDSHAKE)
    {
        ASSERT_EQ(sound_stream_init(type, 44100, 2, SOUND_STREAM_FLAG_USER_CONTROLLED | flags), 0);
        ss = sound_stream_get();
    }

    // The callback has to be set first, because play on a slot without one does nothing.
    void attach(int32_t slot, slot_plan *p)
    {
        sound_stream_set_callback(slot, plan_callback, p);
        sound_stream_play(slot);
    }
};

struct mix_case {
    const char *name;
    int32_t r0, v0; // slot 0 result and value; r0 < 0: slot 0 not playing
    int32_t r1, v1; // slot 1
    // Expected in every sample of the output, and 0 where no slot renders.
    int32_t expect_sample;
    int32_t expect_result;
};

TEST_F(SoundStreamTest, MixesSixteenBitSlotsWithClamping)
{
    // The clamp is symmetric: 20000 + 20000 = 40000 becomes 32767 and -40000 becomes -32767, not
    // -32768. With results 1 and 2 the sum 100 + 50 = 150 comes with result 1; with 2 and 2 the
    // sum is the same but the result is 0.
    const mix_case cases[] = {
        {"nothing playing", -1, 0, -1, 0, 0, 0},
        {"one slot", 1, 1000, -1, 0, 1000, 1},
        {"first silent, second renders", 0, 0, 1, 500, 500, 1},
        {"sum clamps high", 1, 20000, 1, 20000, 32767, 1},
        {"sum clamps low at -32767", 1, -20000, 1, -20000, -32767, 1},
        {"later result 2 still mixed", 1, 100, 2, 50, 150, 1},
        {"only results 2", 2, 100, 2, 50, 150, 0},
        {"first returns 2 alone", 2, 7, -1, 0, 7, 0},
    };
    for (const mix_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A second init on an open stream changes nothing, so each case opens its own and closes
        // it at the end.
        start(0);
        slot_plan p0, p1;
        p0.result = c.r0;
        p0.value = c.v0;
        p1.result = c.r1;
        p1.value = c.v1;
        if (c.r0 >= 0) attach(0, &p0);
        if (c.r1 >= 0) attach(1, &p1);
        // The filler 0x5555 is 21845, which no case expects: a sample the stream fails to write,
        // silence included, shows up.
        std::vector<int16_t> out(16 * 2, 0x5555);
        EXPECT_EQ(user_controlled_sound_callback(out.data(), 16, 0, 1234), c.expect_result);
        for (int16_t s : out)
            ASSERT_EQ(s, c.expect_sample);
        // The first slot that renders writes into the device buffer itself.
        if (c.r0 == 0 && c.r1 > 0) {
            EXPECT_EQ(p1.outputs[0], out.data());
        }
        if (c.r0 > 0) {
            EXPECT_EQ(p0.outputs[0], out.data());
        }
        if (c.r0 > 0 && c.r1 > 0) {
            // The second renderer gets the mix buffer, from which its samples are added to what
            // the first left in the device buffer.
            EXPECT_EQ(p1.outputs[0], ss->mix_buffer);
        }
        // The slots hold the addresses of p0 and p1, which end with this round of the loop, so the
        // stream is closed before that.
        sound_stream_deinit();
    }
}

TEST_F(SoundStreamTest, FloatOutputIsNotClamped)
{
    start(SOUND_TYPE_FLOAT32);
    slot_plan p0, p1;
    p0.result = p1.result = 1;
    p0.fvalue = 0.75f;
    p1.fvalue = 0.75f;
    attach(0, &p0);
    attach(1, &p1);
    // Filled with 9.0 to show that the first slot replaces the old contents: the result is 0.75 +
    // 0.75 = 1.5, above full scale and left so.
    std::vector<float> out(8 * 2, 9.0f);
    EXPECT_EQ(user_controlled_sound_callback(out.data(), 8, 0, 0), 1);
    for (float f : out)
        EXPECT_FLOAT_EQ(f, 1.5f);
}

TEST_F(SoundStreamTest, LongBufferIsMixedInPiecesWithOneTime)
{
    start(0);
    slot_plan p0, p1;
    p0.result = p1.result = 1;
    p0.value = 1;
    p1.value = 2;
    attach(0, &p0);
    attach(1, &p1);
    sound_stream_input(true);
    // 10000 frames are more than the 8192 the mix buffer holds, so the slots are called twice, for
    // 8192 and then 1808 frames.
    std::vector<int16_t> in(10000 * 2, 0);
    ss->input_data = in.data();
    std::vector<int16_t> out(10000 * 2, 0);
    EXPECT_EQ(user_controlled_sound_callback(out.data(), 10000, 0, 777), 1);
    ASSERT_EQ(p1.frames.size(), 2u);
    EXPECT_EQ(p1.frames[0], 8192);
    EXPECT_EQ(p1.frames[1], 1808);
    EXPECT_EQ(p1.times[0], 777);
    // The time is that of the whole call; it does not advance by the 8192 frames already done.
    EXPECT_EQ(p1.times[1], 777);
    // Each piece sees the input frames aligned with its part of the output.
    EXPECT_EQ(p1.inputs[0], (void *)in.data());
    EXPECT_EQ(p1.inputs[1], (void *)(in.data() + 8192 * 2));
    EXPECT_EQ(p0.inputs[0], (void *)in.data());
    EXPECT_EQ(out[0], 3);
    // The last sample lies in the second piece, so 1 + 2 = 3 here shows that the short rest is
    // mixed too.
    EXPECT_EQ(out[10000 * 2 - 1], 3);
}

TEST_F(SoundStreamTest, NoInputWithoutInputUsers)
{
    start(0);
    slot_plan p0;
    p0.result = 1;
    attach(0, &p0);
    std::vector<int16_t> in(4 * 2, 0);
    // The test supplies the input that a device would. The slot gets to see it only while the
    // count of input users is above 0, which is the case for the middle one of the three calls.
    ss->input_data = in.data();
    std::vector<int16_t> out(4 * 2, 0);
    user_controlled_sound_callback(out.data(), 4, 0, 0);
    sound_stream_input(true);
    user_controlled_sound_callback(out.data(), 4, 0, 0);
    sound_stream_input(false);
    user_controlled_sound_callback(out.data(), 4, 0, 0);
    ASSERT_EQ(p0.inputs.size(), 3u);
    EXPECT_EQ(p0.inputs[0], nullptr);
    EXPECT_EQ(p0.inputs[1], (void *)in.data());
    EXPECT_EQ(p0.inputs[2], nullptr);
}

// A host thread that keeps rendering until told to stop.
struct host_thread {
    // Written by the test and read by the host thread, hence atomic.
    std::atomic<bool> stop{false};
    bthread th;
    static void *body(void *user)
    {
        host_thread *h = static_cast<host_thread *>(user);
        std::vector<int16_t> out(64 * 2);
        while (!h->stop) {
            user_controlled_sound_callback(out.data(), 64, 0, 0);
            time_sleep(1);
        }
        return nullptr;
    }
};

TEST_F(SoundStreamTest, PlayAndStopWaitForTheRenderThread)
{
    start(0, 0);
    slot_plan p0;
    p0.result = 1;
    sound_stream_set_callback(0, plan_callback, &p0);
    host_thread host;
    // The host must be rendering before play is called, since the render call is what acknowledges
    // the command. The slot is not playing yet, so its callback does not run.
    ASSERT_EQ(bthread_create(&host.th, host_thread::body, &host), 0);
    sound_stream_play(0);
    sound_slot *s = &ss->slots[0];
    EXPECT_EQ(s->playing, 1);
    EXPECT_EQ(s->acknowledged_command, s->command);
    // A command holds its kind in the upper 16 bits and a running number in the lower 16. Play was
    // number 1, so the stop below carries number 2.
    EXPECT_EQ(s->command >> 16, SOUND_COMMAND_PLAY);
    while (p0.calls == 0)
        time_sleep(1);
    sound_stream_stop(0);
    EXPECT_EQ(s->playing, 0);
    EXPECT_EQ(s->command >> 16, SOUND_COMMAND_STOP);
    EXPECT_EQ(s->command & 0xFFFF, 2);
    // Once stop has returned the callback is never called again.
    const int after_stop = p0.calls;
    // The host renders about once a millisecond, so a slot still in play would be called many
    // times in this pause.
    time_sleep(30);
    EXPECT_EQ(p0.calls.load(), after_stop);
    host.stop = true;
    // The thread uses host, which lives on this stack, so it has to end before the test returns.
    bthread_destroy(&host.th, 2147483647);
}

TEST_F(SoundStreamTest, PlayWithoutRenderThreadDoesNotHang)
{
    start(0, 0);
    slot_plan p0;
    p0.result = 1;
    sound_stream_set_callback(0, plan_callback, &p0);
    // The handshake is on but nobody renders, so no acknowledgement can come; play must still
    // return and mark the slot as playing.
    sound_stream_play(0);
    EXPECT_EQ(ss->slots[0].playing, 1);
    sound_stream_remove(0);
    EXPECT_EQ(ss->slots[0].playing, 0);
    EXPECT_EQ(ss->slots[0].callback, nullptr);
    // Removing a slot clears its callback but leaves the user pointer.
    EXPECT_EQ(ss->slots[0].user_data, &p0);
}

TEST_F(SoundStreamTest, PlayAndStopWithoutEffectReturnAtOnce)
{
    start(0, 0);
    // No callback: nothing happens, no command is written.
    sound_stream_play(1);
    EXPECT_EQ(ss->slots[1].command, 0);
    slot_plan p;
    p.result = 1;
    sound_stream_set_callback(1, plan_callback, &p);
    // The slot has a callback but never played, so stop has nothing to wait for and the command
    // stays 0.
    sound_stream_stop(1);
    EXPECT_EQ(ss->slots[1].command, 0);
}

TEST_F(SoundStreamTest, InitTwiceChangesNothingAndLowRateIsRaised)
{
    ASSERT_EQ(sound_stream_init(0, 22050, 1, SOUND_STREAM_FLAG_USER_CONTROLLED), 0);
    ss = sound_stream_get();
    EXPECT_EQ(ss->sample_rate, 44100);
    EXPECT_EQ(ss->output_type, SOUND_TYPE_INT16);
    EXPECT_EQ(ss->output_channels, 1);
    EXPECT_EQ(ss->mix_frames, 8192);
    // 8192 frames of one channel at 2 bytes each.
    EXPECT_EQ(bmem_get_size(ss->mix_buffer), 16384u);
    // Returns 0 as for a success, but the type, rate and channels of the open stream stay as they
    // were.
    EXPECT_EQ(sound_stream_init(SOUND_TYPE_FLOAT32, 96000, 2, SOUND_STREAM_FLAG_USER_CONTROLLED),
              0);
    EXPECT_EQ(ss->sample_rate, 44100);
    EXPECT_EQ(ss->output_channels, 1);
    EXPECT_NE(log_text().find("WARNING. Wrong sampling frequency 22050 (must be >= 44100). "
                              "Using 44100.\n"),
              std::string::npos);
}

TEST_F(SoundStreamTest, RateComesFromTheProfile)
{
    profile_set_int_value("frequency", 48000, nullptr);
    // -1 leaves the choice to the stream: the rate comes from the profile and the channels become
    // 2.
    ASSERT_EQ(sound_stream_init(0, -1, -1, SOUND_STREAM_FLAG_USER_CONTROLLED), 0);
    EXPECT_EQ(sound_stream_get()->sample_rate, 48000);
    EXPECT_EQ(sound_stream_get()->output_channels, 2);
}

TEST_F(SoundStreamTest, InputRequestsTurnInputOnOnceAndOffOnce)
{
    start(0);
    // Requests are only counted here and take effect when they are handled. The count goes 2, 3,
    // 1, 0 over the four handlings, while the stream stays a single input user until the count is
    // back at 0.
    sound_stream_input_request(true);
    sound_stream_input_request(true);
    sound_stream_handle_input_requests();
    EXPECT_EQ(ss->input_users, 1);
    sound_stream_input_request(true);
    sound_stream_handle_input_requests();
    EXPECT_EQ(ss->input_users, 1);
    sound_stream_input_request(false);
    sound_stream_input_request(false);
    sound_stream_handle_input_requests();
    EXPECT_EQ(ss->input_users, 1);
    sound_stream_input_request(false);
    sound_stream_handle_input_requests();
    EXPECT_EQ(ss->input_users, 0);
    EXPECT_EQ(ss->applied_input_requests, 0);
}

TEST_F(SoundStreamTest, NamesFollowTheStreamState)
{
    EXPECT_STREQ(sound_stream_get_driver_name(), "");
    EXPECT_STREQ(sound_stream_get_driver_info(), "");
    start(0);
    EXPECT_STREQ(sound_stream_get_driver_name(), "unknown");
    EXPECT_STREQ(sound_stream_get_driver_info(), "Unknown (User Controlled)");
    EXPECT_EQ(sound_stream_reinit_device(), 0);
    sound_stream_deinit();
    EXPECT_NE(
        log_text().find("SOUND: sound_stream_deinit() begin\nSOUND: sound_stream_deinit() end\n"),
        std::string::npos);
}

TEST_F(SoundStreamTest, InertWhileNotInitialised)
{
    slot_plan p;
    sound_stream_set_callback(0, plan_callback, &p);
    sound_stream_play(0);
    sound_stream_input(true);
    sound_stream_input_request(true);
    EXPECT_EQ(sound_stream_get()->input_users, 0);
    EXPECT_EQ(sound_stream_get()->input_requests, 0);
    // The null buffer must not be touched: without an open stream the call returns 0 before it
    // renders.
    EXPECT_EQ(user_controlled_sound_callback(nullptr, 4, 0, 0), 0);
    // p is local to this test, so no slot may keep its address.
    sound_stream_set_callback(0, nullptr, nullptr);
}

} // namespace
