// The VM log ring with its repeat filter, and the VM's event queue.
#include "lang/vm/vm_log.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/vm/vm_container.h"
#include "tests/support/test_support.h"

namespace {

// The fixture starts the engine base with a log file in the test's own directory and then a VM on
// top of it, so a test can compare two outputs of one call: the VM's ring and the engine log file.
class VmLogTest : public ::testing::Test {
protected:
    test_dir dir;
    std::string log_path;
    vel_vm vm;

    void SetUp() override
    {
        log_path = dir.file("engine_log.txt");
        test_base_start(log_path.c_str());
        ASSERT_EQ(vel_vm_init(&vm), 0);
    }
    void TearDown() override
    {
        // The VM goes down before the base, because the base's stop result reports engine blocks
        // still allocated and the VM's own would otherwise count.
        EXPECT_EQ(vel_vm_deinit(&vm), 0);
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }
    std::string engine_log() const { return test_read_file(log_path); }
    // The log text comes back as an engine block that the caller owns. It is copied and freed
    // here, since a block kept until TearDown would fail the leak check.
    std::string ring()
    {
        char *t = vel_vm_get_log_text(&vm);
        std::string s = t ? t : "<null>";
        bmem_free(t);
        return s;
    }
};

// Checks only the shape "dd:dd:dd " of nine characters, not the ranges, so "99:99:99 " passes too.
bool is_stamp(const std::string &s)
{
    if (s.size() != 9) return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (!std::isdigit((unsigned char)s[i])) return false;
    return s[2] == ':' && s[5] == ':' && s[8] == ' ';
}

// Splits ring text made of whole entries into their messages, checking each
// entry's time stamp on the way.
std::vector<std::string> entries(const std::string &text, const std::vector<size_t> &lengths)
{
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t len : lengths) {
        if (p + 9 + len > text.size() || !is_stamp(text.substr(p, 9))) break;
        out.push_back(text.substr(p + 9, len));
        p += 9 + len;
    }
    if (p != text.size()) out.push_back("<trailing bytes>");
    return out;
}

struct repeat_case {
    std::vector<std::string> sent;
    std::vector<std::string> kept;
};

TEST_F(VmLogTest, RepeatedAndEmptyMessagesAreDroppedFromBothLogs)
{
    const repeat_case cases[] = {
        {{"a\n", "a\n"}, {"a\n"}},
        {{"a\n", "b\n", "a\n"}, {"a\n", "b\n", "a\n"}},
        {{"", "x\n", "x\n", ""}, {"x\n", ""}},  // only the first "" equals the start
    };
    for (const repeat_case &c : cases) {
        // A fresh VM per case gives an empty ring and a repeat filter with no earlier message. The
        // engine log file carries on across cases, hence the saved prefix. The loop leaves the VM
        // initialised, as TearDown needs.
        ASSERT_EQ(vel_vm_deinit(&vm), 0);
        ASSERT_EQ(vel_vm_init(&vm), 0);
        const std::string before = engine_log();
        for (const std::string &m : c.sent) vel_vm_log(m.c_str(), &vm);

        std::vector<size_t> lengths;
        std::string joined;
        for (const std::string &m : c.kept) {
            lengths.push_back(m.size());
            joined += m;
        }
        EXPECT_EQ(entries(ring(), lengths), c.kept) << c.sent.size() << " sent";
        // The file gets the bare messages without stamps, so a kept "" adds nothing here, while in
        // the ring it still adds a nine-byte stamp.
        EXPECT_EQ(engine_log().substr(before.size()), joined);
    }
}

TEST_F(VmLogTest, TheRingKeepsTheNewest4096Bytes)
{
    std::string all;
    for (int i = 0; i < 400; i++) {
        char msg[32];
        std::snprintf(msg, sizeof msg, "#message number %03d\n", i);
        ASSERT_EQ(std::strlen(msg), 20u);
        vel_vm_log(msg, &vm);
        // The placeholder is as wide as a real stamp, so offsets in this copy match those in the
        // ring: 9 + 20 = 29 bytes per entry.
        all += std::string("XX:XX:XX ") + msg;
    }
    EXPECT_EQ(vm.log_filled, 4096u);
    // 400 entries make 11600 bytes, so the write position ends at 11600 - 2 * 4096 = 3408.
    EXPECT_EQ(vm.log_pos, (400u * 29u) % 4096u);
    const std::string text = ring();
    ASSERT_EQ(text.size(), 4096u);

    // Every byte but the stamps equals the newest 4096 bytes of what was
    // logged: 141 whole entries and the last 7 bytes of the one before.
    const std::string newest = all.substr(all.size() - 4096);
    for (size_t i = 0; i < 4096; i++) {
        // The offset inside the 29-byte entry. For i = 0 it is 7504 % 29 = 22, which leaves 7
        // bytes of entry 258 before the first whole stamp.
        const size_t in_entry = (all.size() - 4096 + i) % 29;
        if (in_entry < 9) continue;
        ASSERT_EQ(text[i], newest[i]) << "byte " << i;
    }
    for (size_t p = 7; p < 4096; p += 29) EXPECT_TRUE(is_stamp(text.substr(p, 9))) << p;
    EXPECT_EQ(text.substr(4096 - 20), "#message number 399\n");
    EXPECT_EQ(text.substr(0, 7), "er 258\n");
}

// The message buffer is written with a bounded formatter: a longer text is
// cut at the buffer's end instead of running past it.
TEST_F(VmLogTest, LongFormattedMessagesAreCutToTheBuffer)
{
    const std::string big(10000, 'z');
    vel_vm_logf(&vm, "%s%d", big.c_str(), 42);
    // The full text would be 10002 characters. The terminator takes the buffer's last byte, and
    // the "42" is cut off with the surplus z's.
    EXPECT_EQ(std::strlen(vm.log_msg), (size_t)VEL_LOG_SIZE - 1);
    EXPECT_EQ(vm.log_filled, 4096u);
    // Stamp and text make 4104 bytes, so the position wraps to 8 and the first 8 stamp bytes are
    // overwritten.
    EXPECT_EQ(vm.log_pos, (9u + 4095u) % 4096u);
    // The newest 4096 bytes: the stamp's last blank and the 4095 kept bytes.
    EXPECT_TRUE(ring() == " " + std::string(4095, 'z'));
    EXPECT_EQ(engine_log().size(), 4095u);
}

// A message longer than the ring wraps over its own beginning.
TEST_F(VmLogTest, MessagesLongerThanTheRingWrap)
{
    std::string m;
    // The pattern repeats every 26 bytes and 4096 is no multiple of 26, so text read from a wrong
    // starting point would not match.
    for (int i = 0; i < 5000; i++) m += (char)('a' + i % 26);
    vel_vm_log(m.c_str(), &vm);
    EXPECT_EQ(vm.log_filled, 4096u);
    EXPECT_EQ(vm.log_pos, 5009u % 4096u);
    // Of the 5009 bytes the oldest 913 are gone: the 9 of the stamp and the first 904 of the
    // message.
    EXPECT_TRUE(ring() == m.substr(5000 - 4096));
}

TEST_F(VmLogTest, FormattedMessagesReachBothLogs)
{
    const std::string m = "Thread 3 is not responding. Forcibly removed.\n";
    vel_vm_logf(&vm, "Thread %d is not responding. Forcibly removed.\n", 3);
    EXPECT_EQ(entries(ring(), {m.size()}), std::vector<std::string>{m});
    EXPECT_EQ(engine_log(), m);
    // The same formatted text again leaves both logs as they were, so the repeat filter covers
    // this path as well.
    vel_vm_logf(&vm, "Thread %d is not responding. Forcibly removed.\n", 3);
    EXPECT_EQ(entries(ring(), {m.size()}), std::vector<std::string>{m});
    // With a null VM there is no ring to write to, but the engine log still receives the line.
    vel_vm_logf(nullptr, "no vm %d\n", 7);
    EXPECT_EQ(engine_log(), m + "no vm 7\n");
}

// Adds an int32 container with EVT_PARAMS fields and names it as the VM's event container. Taking
// an event copies its fields there, and the tests read them back through field().
class VmEventTest : public VmLogTest {
protected:
    int32_t evt = -1;
    void SetUp() override
    {
        VmLogTest::SetUp();
        evt = vel_vm_new_container(-1, EVT_PARAMS, 1, VEL_INT32, nullptr, &vm);
        ASSERT_GE(evt, 0);
        vm.event_container = evt;
    }
    int32_t field(int i) { return vel_vm_get_container_int_value(evt, i, &vm); }
    // Only the key varies, so it serves as the event's serial number. The result is 0 when queued
    // and 1 when the queue is full.
    int32_t send_key(uint16_t key) { return vel_vm_send_event(1, 0, 0, 0, key, 0, 0, 0, &vm); }
};

TEST_F(VmEventTest, TheQueueHolds64AndKeepsTheirOrder)
{
    for (int i = 0; i < 64; i++) ASSERT_EQ(send_key((uint16_t)i), 0) << i;
    EXPECT_EQ(send_key(64), 1);  // the 65th is lost
    EXPECT_EQ(vm.events_count, 64);

    ASSERT_EQ(vel_vm_get_event(&vm), 1);
    EXPECT_EQ(field(EVT_KEY), 0);
    EXPECT_EQ(send_key(100), 0);  // room for one more, behind the 63
    EXPECT_EQ(send_key(101), 1);

    for (int i = 1; i < 64; i++) {
        ASSERT_EQ(vel_vm_get_event(&vm), 1);
        ASSERT_EQ(field(EVT_KEY), i);
    }
    ASSERT_EQ(vel_vm_get_event(&vm), 1);
    EXPECT_EQ(field(EVT_KEY), 100);
    EXPECT_EQ(vel_vm_get_event(&vm), 0);
    EXPECT_EQ(vm.events_count, 0);
}

TEST_F(VmEventTest, FieldsReadBackWithTheirSigns)
{
    const uint32_t before = time_ticks();
    // The values are picked to expose narrowing: as a signed 16-bit number 40000 would read back
    // as -25536 and 65535 as -1, and 0x1F600 does not fit in 16 bits at all.
    ASSERT_EQ(vel_vm_send_event(7, 0x8001, -300, -5, 40000, 65535, 1024, 0x1F600, &vm), 0);
    const uint32_t after = time_ticks();
    // Filled before the take, so any field the event does not write still shows -77 afterwards.
    vel_vm_clean_container(evt, 0, -77, 0, -1, &vm);
    ASSERT_EQ(vel_vm_get_event(&vm), 1);
    EXPECT_EQ(field(EVT_TYPE), 7);
    EXPECT_EQ(field(EVT_FLAGS), 0x8001);
    EXPECT_EQ(field(EVT_X), -300);
    EXPECT_EQ(field(EVT_Y), -5);
    EXPECT_EQ(field(EVT_KEY), 40000);
    EXPECT_EQ(field(EVT_SCANCODE), 65535);
    EXPECT_EQ(field(EVT_PRESSURE), 1024);
    EXPECT_EQ(field(EVT_UNICODE), 0x1F600);
    EXPECT_GE((uint32_t)field(EVT_TIME), before);
    EXPECT_LE((uint32_t)field(EVT_TIME), after);
    for (int i = EVT_UNICODE + 1; i < EVT_PARAMS; i++) EXPECT_EQ(field(i), -77) << i;
}

// Without a suitable event container the event is still taken, and lost.
TEST_F(VmEventTest, AnUnsuitableContainerLosesTheEvent)
{
    // Each container fails for one reason: this one has 15 fields, one too few, and the next has
    // 16 but of the wrong type.
    const int32_t small = vel_vm_new_container(-1, 15, 1, VEL_INT32, nullptr, &vm);
    const int32_t floats = vel_vm_new_container(-1, 16, 1, VEL_FLOAT32, nullptr, &vm);
    for (int32_t target : {-1, small, floats, (int32_t)VEL_MAX_CONTAINERS, 999}) {
        vel_vm_clean_container(small, 0, 0, 0, -1, &vm);
        vel_vm_clean_container(floats, 0, 0, 0, -1, &vm);
        vm.event_container = target;
        ASSERT_EQ(send_key(9), 0);
        // The take still reports 1 and empties the queue, so the next target starts from zero
        // events. Key 9 is nonzero, so a stray write into either cleared container would show.
        EXPECT_EQ(vel_vm_get_event(&vm), 1) << target;
        EXPECT_EQ(vm.events_count, 0) << target;
        EXPECT_EQ(vel_vm_get_container_int_value(small, EVT_KEY, &vm), 0);
        EXPECT_EQ(vel_vm_get_container_float_value(floats, EVT_KEY, &vm), 0.0f);
    }
    EXPECT_EQ(vel_vm_send_event(1, 0, 0, 0, 0, 0, 0, 0, nullptr), 2);
    EXPECT_EQ(vel_vm_get_event(nullptr), 0);
}

// The host queues from its own thread while a VM thread takes: nothing is
// lost or taken twice, and the order stays.
TEST_F(VmEventTest, SenderAndTakerOnTwoThreads)
{
    const int total = 20000;
    std::thread host([this] {
        for (int i = 0; i < total;) {
            // The index moves on only after a successful send, so a key refused by the full queue
            // is sent again and the sequence has no gaps.
            if (send_key((uint16_t)(i & 0xFFFF)) == 0)
                i++;
            else
                std::this_thread::yield();
        }
    });
    int taken = 0;
    bool in_order = true;
    const uint32_t t0 = time_ticks();
    // The unsigned difference stays right even if the tick counter wraps; the limit ends the loop
    // should events go missing.
    while (taken < total && time_ticks() - t0 < 60000) {
        if (vel_vm_get_event(&vm) == 1) {
            // A flag instead of an ASSERT, which would return from the test while the thread is
            // still joinable, and destroying such a std::thread ends the program.
            if (field(EVT_KEY) != (taken & 0xFFFF)) in_order = false;
            taken++;
        }
    }
    host.join();
    EXPECT_EQ(taken, total);
    EXPECT_TRUE(in_order);
    // After the join nothing more can be sent, so an empty queue here shows that no event was
    // queued twice.
    EXPECT_EQ(vel_vm_get_event(&vm), 0);
}

}  // namespace
